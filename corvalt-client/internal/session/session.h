// The interactive-session host: recorder sessions opened from the web application's pages, each
// served by a child (corvalt-agent in recorder mode, or the Java test engine in session mode),
// and the shared resources that run and session payloads draw on.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/module/module.h"
#include "corvalt-client/internal/payload/payload.h"
#include "corvalt-client/internal/wda/webdriveragent.h"
#include "corvalt-client/internal/webapp/webapp.h"

namespace corvalt::client::session {

// One open session as "/session/start" answers it and "/session/list" lists it.
using Session = control::SessionInfo;
// What "/session/start" asks for; `Runtime` is the runtime hint.
using StartSpec = control::SessionOpenRequest;

// "requested session runtime not available": the hint names an engine this client cannot start.
extern const Error& kErrRuntimeUnavailable;
// "too many open sessions": the client's bound on open sessions (CV_MAX_SESSIONS) is reached.
extern const Error& kErrTooManySessions;
// The bound on open sessions when the configuration sets none.
inline constexpr int64_t kDefaultMaxSessions = 4;
// "session payload builder not initialized": the session is kept without a child.
extern const Error kErrSessionSpawnNotReady;
// A Close reached the session while its child was being started: nothing of it remains.
extern const Error kErrSessionClosedWhileOpening;

// A spawner of session children (corvalt-agent in recorder mode, or the Java test engine).
class Spawner {
 public:
  virtual ~Spawner() = default;
  virtual bool Enabled() const = 0;
  // Called with the session id on the reaper's task once a child has ended.
  virtual void SetCompletionHandler(std::function<void(const std::string& session_id)> fn) = 0;
  // Starts the child of the session with its payload and tracks it.
  virtual Status Spawn(const std::string& session_id, const std::string& payload_path) = 0;
  // Asks the session's child to stop, if it has one; does not wait.
  virtual void Stop(const std::string& session_id) = 0;
};

// The address of the API-step sidecar, for run and session payloads.
class SidecarProvider {
 public:
  virtual ~SidecarProvider() = default;
  virtual std::string Addr() const = 0;
};

// What a run's preparation started: Cleanup stops it all, in reverse order of start. Never empty
// after a successful preparation, even when nothing was started.
struct Prepared {
  std::function<void()> Cleanup;
};

// The one record of local resources that every run and session payload draws on; filled by the
// application's registration steps on the main task before any module starts, read afterwards
// (only the session-wide Windows drivers and the debugger files change later, under their own
// guards).
struct SharedResources {
  std::shared_ptr<devices::Registry> Devices;
  config::Config Config;
  std::string TempDir;
  std::string DebuggerCertPEM;
  std::string DebuggerKeyPEM;  // secret: never logged
  std::shared_ptr<control::AppiumURLProvider> Appium;
  std::shared_ptr<wda::WebDriverAgent> WDA;
  std::shared_ptr<SidecarProvider> Sidecar;
  // The Windows desktop drivers, started on demand (mode "both").
  std::shared_ptr<control::WindowsDriver> WinAppDriver;
  std::shared_ptr<control::WindowsDriver> Tarnwick;
  // How installed browsers are found for runs without a device (tests inject the lookups).
  devices::DetectOptions BrowserDetect;

  void SetDebuggerCert(std::string cert_pem, std::string key_pem) {
    DebuggerCertPEM = std::move(cert_pem);
    DebuggerKeyPEM = std::move(key_pem);
  }
  void SetMobile(std::shared_ptr<control::AppiumURLProvider> appium,
                 std::shared_ptr<wda::WebDriverAgent> wda) {
    Appium = std::move(appium);
    WDA = std::move(wda);
  }
  void SetSidecar(std::shared_ptr<SidecarProvider> sidecar) { Sidecar = std::move(sidecar); }
  void SetWindows(std::shared_ptr<control::WindowsDriver> winappdriver,
                  std::shared_ptr<control::WindowsDriver> tarnwick) {
    WinAppDriver = std::move(winappdriver);
    Tarnwick = std::move(tarnwick);
  }

  // The helpers' addresses common to runs and sessions.
  payload::Sources HostSources() const;

  // Starts the run's helpers (WebDriverAgent, WinAppDriver, Tarnwick), edits the execution JSON
  // (Appium URL, browser version, driver folder), adds `shared_resources` and writes the payload
  // to `payload_path`. `for_agent` is true when the run goes to corvalt-agent. The helpers are
  // started on a context of the run's own, which Cleanup ends: they outlive `ctx`, whose
  // cancellation only cuts short a start still in progress (and then fails the preparation). On
  // failure everything started is stopped again and no payload file is written; only a failed
  // rename leaves its "<path>.tmp" behind.
  Result<Prepared> PreparePayload(const Context& ctx, const webapp::Environment& env,
                                  const std::filesystem::path& payload_path, bool for_agent);

  // "CV_DEBUGGER_ENABLED=true" and the paths of the TLS key pair written under
  // "<temp>/debugger"; made once per process, every later call returns the first outcome.
  Result<std::vector<std::string>> DebuggerEnv();

  // Starts a session's helpers and returns the block for its envelope. The session's Windows
  // drivers become the session-wide ones (stopping those of the session that held them); a
  // session without Windows drivers leaves them alone.
  Result<payload::SharedResources> SessionShared(
      const Context& ctx, const std::string& session_id, const std::string& udid,
      const std::string& platform, const std::string& app_type,
      const std::optional<devices::IosWdaDetails>& details);
  // Stops the session-wide Windows drivers when `session_id` owns them.
  void StopSessionWindows(const std::string& session_id);
  // Stops the WebDriverAgent a session started on the device.
  void StopSessionWDA(const std::string& udid);

 private:
  struct SessionWindows {
    std::string owner;
    std::function<void()> stop;
  };
  std::mutex win_mu_;
  SessionWindows win_;
  std::map<std::string, std::function<void()>> session_wda_cancel_;  // guarded by win_mu_

  std::once_flag debug_once_;
  Result<std::vector<std::string>> debug_env_ = std::vector<std::string>{};
};

// True when the execution JSON's top-level "runInWebDebug" or "runInMobileDebug" is true.
bool IsDebugRun(std::string_view raw);

std::shared_ptr<SharedResources> NewResources(std::shared_ptr<devices::Registry> devices,
                                              const config::Config& cfg, std::string temp_dir);

class PayloadBuilder;

// The module "interactive-sessions": opens, lists and closes the interactive sessions. A session
// stays open, its device reserved, until it is closed (by request, by its device's disconnect or
// at the module's stop); its child's own end only clears the child's announced endpoint.
// What the session host reads; `web` and `identity` may be absent (no session can then start).
struct HostDeps {
  config::Config cfg;
  log::Logger log;
  std::shared_ptr<webapp::Client> web;
  std::shared_ptr<identity::Service> identity;
};

class Host final : public module::Module, public control::SessionHost {
 public:
  Host(std::shared_ptr<devices::Reservations> reservations, HostDeps deps);
  ~Host() override;

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return "interactive-sessions"; }
  // Creates the payload builder when the constructor got the web application and an identity
  // and the shared resources are set.
  Status Start(const Context& ctx) override;
  // Closes every open session.
  Status Stop(const Context& ctx) override;

  void SetSharedResources(std::shared_ptr<SharedResources> resources);
  void SetSpawners(std::shared_ptr<Spawner> go, std::shared_ptr<Spawner> java);
  std::shared_ptr<Spawner> GoSpawner() const;
  std::shared_ptr<Spawner> JavaSpawner() const;

  // Chooses the engine, numbers the session, fetches its driver settings, reserves its device,
  // records it and starts its child. `ctx` bounds the settings request only. Fails with
  // kErrTooManySessions when the sessions open and being opened reach the bound, and with
  // devices::kErrDeviceBusy when another session holds the device.
  Result<Session> Open(const Context& ctx, const StartSpec& spec) override;
  // Closes one session: its child stopped, its helpers stopped, its device released, its payload
  // removed. An unknown id changes nothing. A session whose child is still being started is
  // marked, and its opening ends it as soon as the start returns.
  void Close(const std::string& id) override;
  // Closes the first session that holds the device; its id, or "" when none does.
  std::string CloseByDevice(const std::string& udid);
  // A copy of the open sessions, in no fixed order.
  std::vector<Session> List() const override;

 private:
  struct Entry {
    Session session;
    std::string runtime;  // "go" or "java"
    std::string payload_path;
    bool spawning = false;  // its child is being started by Open
    bool closing = false;   // a Close came while it was spawning
  };
  struct Selected {
    std::shared_ptr<Spawner> spawner;
    std::string runtime;
  };
  Result<Selected> Select(const std::string& hint) const;
  Status Spawn(const Selected& sel, const std::string& id, int64_t number,
               const std::string& settings, const StartSpec& spec,
               const std::shared_ptr<PayloadBuilder>& payloads, std::string* payload_path);
  static void RemoveStalePayloads(const std::string& any_path);
  // Everything of a session that was taken out of the table: its child, helpers, device, file.
  void Finish(const Entry& e, bool stop_child);
  log::Logger Log() const;

  std::shared_ptr<devices::Reservations> reservations_;
  const HostDeps deps_;
  mutable std::mutex mu_;
  log::Logger log_;
  std::shared_ptr<Spawner> go_;
  std::shared_ptr<Spawner> java_;
  std::shared_ptr<SharedResources> shared_;
  std::shared_ptr<PayloadBuilder> payloads_;
  std::map<std::string, Entry> sessions_;
  int64_t max_sessions_ = kDefaultMaxSessions;
  int64_t opening_ = 0;  // opens that hold a place but are not in sessions_ yet
  std::atomic<int64_t> seq_{0};
};

}  // namespace corvalt::client::session
