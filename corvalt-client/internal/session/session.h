// The interactive-session host: recorder sessions opened from the web application's pages, each
// run by a recorder-mode child. This build opens no sessions: the host exists so that the
// control server, the busy reporter and the disconnect coordinator have their counterpart, and
// it lists none.
#pragma once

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
#include "corvalt-client/internal/webapp/webapp.h"

namespace corvalt::client::session {

struct Session {
  std::string ID;
  std::string DeviceUUID;
  std::string Kind;
  std::string Runtime;
  std::string StartedAt;
};

// A spawner of session children (corvalt-agent in recorder mode, or the Java test engine).
class Spawner {
 public:
  virtual ~Spawner() = default;
  virtual std::string Name() const = 0;
  virtual void SetCompletionHandler(std::function<void(const std::string& session_id)> fn) = 0;
};

// Stands for a spawner that this build does not have; keeps its completion handler.
class NamedSpawner final : public Spawner {
 public:
  explicit NamedSpawner(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  void SetCompletionHandler(std::function<void(const std::string&)> fn) override {
    on_complete_ = std::move(fn);
  }
  // Runs the completion handler as a child's end would.
  void Complete(const std::string& session_id) const {
    if (on_complete_) on_complete_(session_id);
  }

 private:
  std::string name_;
  std::function<void(const std::string&)> on_complete_;
};

// The WebDriverAgent supervisor as runs and sessions use it. A started WebDriverAgent lives until
// Stop or until the context it was started with ends.
class WDAStarter {
 public:
  virtual ~WDAStarter() = default;
  // The loopback port forwarded to the device's screen broadcast; 0 when none.
  virtual int MjpegPortFor(const std::string& udid) = 0;
  // Installs (from the details' links) and starts WebDriverAgent; returns its loopback URL.
  virtual Result<std::string> Start(const Context& ctx, const std::string& udid,
                                    const devices::IosWdaDetails& details) = 0;
  // Starts the WebDriverAgent already installed on the device.
  virtual Result<std::string> StartInstalled(const Context& ctx, const std::string& udid) = 0;
  virtual void Stop(const std::string& udid) = 0;
};

// The address of the API-step sidecar, for run and session payloads.
class SidecarProvider {
 public:
  virtual ~SidecarProvider() = default;
  virtual std::string Addr() const = 0;
};

// The Windows desktop drivers, started on demand for a run (mode "both").
class WindowsProvider {
 public:
  virtual ~WindowsProvider() = default;
  struct WinAppDriver {
    std::string url;
    std::function<void()> release;
  };
  virtual Result<WinAppDriver> StartWinAppDriver(const Context& ctx) = 0;
  virtual Result<control::TWKEnsurer::Started> StartTarnwick(const Context& ctx) = 0;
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
  std::shared_ptr<WDAStarter> WDA;
  std::shared_ptr<SidecarProvider> Sidecar;
  std::shared_ptr<WindowsProvider> Windows;
  // How installed browsers are found for runs without a device (tests inject the lookups).
  devices::DetectOptions BrowserDetect;

  void SetDebuggerCert(std::string cert_pem, std::string key_pem) {
    DebuggerCertPEM = std::move(cert_pem);
    DebuggerKeyPEM = std::move(key_pem);
  }
  void SetMobile(std::shared_ptr<control::AppiumURLProvider> appium,
                 std::shared_ptr<WDAStarter> wda) {
    Appium = std::move(appium);
    WDA = std::move(wda);
  }
  void SetSidecar(std::shared_ptr<SidecarProvider> sidecar) { Sidecar = std::move(sidecar); }
  void SetWindows(std::shared_ptr<WindowsProvider> windows) { Windows = std::move(windows); }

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

class Host final : public module::Module {
 public:
  explicit Host(std::shared_ptr<devices::Reservations> reservations);

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return "interactive-sessions"; }
  Status Start(const Context& ctx, const module::Deps& deps) override;
  Status Stop(const Context& ctx) override;

  void SetSharedResources(std::shared_ptr<SharedResources> resources);
  void SetSpawners(std::shared_ptr<Spawner> go, std::shared_ptr<Spawner> java);
  std::shared_ptr<Spawner> GoSpawner() const;
  std::shared_ptr<Spawner> JavaSpawner() const;

  // A copy of the open sessions.
  std::vector<Session> List() const;
  // Closes one session; an unknown id changes nothing.
  void Close(const std::string& id);

 private:
  std::shared_ptr<devices::Reservations> reservations_;
  mutable std::mutex mu_;
  std::shared_ptr<SharedResources> resources_;
  std::shared_ptr<Spawner> go_;
  std::shared_ptr<Spawner> java_;
  std::vector<Session> sessions_;
};

}  // namespace corvalt::client::session
