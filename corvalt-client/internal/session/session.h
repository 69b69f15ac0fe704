// The interactive-session host: recorder sessions opened from the web application's pages, each
// run by a recorder-mode child. This build opens no sessions: the host exists so that the
// control server, the busy reporter and the disconnect coordinator have their counterpart, and
// it lists none.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/module/module.h"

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

// The one record of local resources that every run and session payload draws on; filled by the
// application's registration steps on the main task before any module starts, read afterwards.
struct SharedResources {
  std::shared_ptr<devices::Registry> Devices;
  config::Config Config;
  std::string TempDir;
  std::string DebuggerCertPEM;
  std::string DebuggerKeyPEM;  // secret: never logged
  std::shared_ptr<control::AppiumURLProvider> Appium;
  std::shared_ptr<module::WdaResetter> WDAStarter;
  std::shared_ptr<SidecarProvider> Sidecar;
  std::shared_ptr<WindowsProvider> Windows;

  void SetDebuggerCert(std::string cert_pem, std::string key_pem) {
    DebuggerCertPEM = std::move(cert_pem);
    DebuggerKeyPEM = std::move(key_pem);
  }
  void SetMobile(std::shared_ptr<control::AppiumURLProvider> appium,
                 std::shared_ptr<module::WdaResetter> wda) {
    Appium = std::move(appium);
    WDAStarter = std::move(wda);
  }
  void SetSidecar(std::shared_ptr<SidecarProvider> sidecar) { Sidecar = std::move(sidecar); }
  void SetWindows(std::shared_ptr<WindowsProvider> windows) { Windows = std::move(windows); }
};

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
