// Modules and helpers of the module table that this build does not have yet. Each keeps its
// module name, its place in the table and its enablement test, so the start order, the stop
// order and the control server's routes are already those of the finished client; starting one
// runs nothing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/dispatch/dispatch.h"
#include "corvalt-client/internal/mode/mode.h"
#include "corvalt-client/internal/module/module.h"
#include "corvalt-client/internal/nuvo/nuvo.h"
#include "corvalt-client/internal/provisioning/provisioning.h"
#include "corvalt-client/internal/session/session.h"
#include "corvalt-client/internal/stream/stream.h"

namespace corvalt::client::app {

class StandIn : public module::Module {
 public:
  // The test beyond the mode: every module runs only in the modes "go" and "both".
  using EnabledFn = std::function<bool(const config::Config&, mode::Mode)>;
  StandIn(std::string name, EnabledFn enabled);

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return name_; }
  Status Start(const Context& ctx, const module::Deps& deps) override;
  Status Stop(const Context& ctx) override;

 private:
  std::string name_;
  EnabledFn enabled_;
};

bool Always(const config::Config&, mode::Mode);
bool MobileOn(const config::Config& cfg, mode::Mode);
bool BothOnly(const config::Config&, mode::Mode m);

class AppiumServer final : public StandIn, public control::AppiumURLProvider {
 public:
  AppiumServer(std::string root_dir, std::string data_dir, bool delegate_ssl);
  std::string URL() const override { return {}; }
};

// The adb program over which the Android listener works: the configured path, else the install
// root's android/platform-tools/adb. "adb binary not found at <path>" when nothing is there.
extern const Error kErrADBNotFound;  // "adb binary not found"
Result<std::string> NewBridge(const std::string& root_dir, const std::string& adb_path);

class WdaSupervisor final : public module::WdaResetter, public session::WDAStarter {
 public:
  int MjpegPortFor(const std::string&) override { return 0; }
  Result<std::string> Restart(const Context&, const std::string& udid,
                              const devices::IosWdaDetails&) override;
  Result<std::string> Start(const Context&, const std::string&,
                            const devices::IosWdaDetails&) override;
  Result<std::string> StartInstalled(const Context&, const std::string&) override;
  void Stop(const std::string&) override {}
};

class Sidecar final : public StandIn, public session::SidecarProvider {
 public:
  Sidecar();
  std::string Addr() const override { return {}; }
};

class WinAppDriverModule final : public StandIn {
 public:
  explicit WinAppDriverModule(int64_t port);
  Result<session::WindowsProvider::WinAppDriver> StartForRun(const Context& ctx);
};

class Tarnwick final : public StandIn, public control::TWKEnsurer {
 public:
  explicit Tarnwick(int64_t port);
  Result<Started> StartForRun(const Context& ctx) override;
};

// Forwards the run-time start of the Windows drivers to their modules.
class WindowsProvider final : public session::WindowsProvider {
 public:
  WindowsProvider(std::shared_ptr<WinAppDriverModule> wad, std::shared_ptr<Tarnwick> twk)
      : wad_(std::move(wad)), twk_(std::move(twk)) {}
  Result<WinAppDriver> StartWinAppDriver(const Context& ctx) override {
    return wad_->StartForRun(ctx);
  }
  Result<control::TWKEnsurer::Started> StartTarnwick(const Context& ctx) override {
    return twk_->StartForRun(ctx);
  }

 private:
  std::shared_ptr<WinAppDriverModule> wad_;
  std::shared_ptr<Tarnwick> twk_;
};

using Provisioning = provisioning::Module;

// The execution push stream; the heartbeat switches it with SetEnabled.
using ExecutionStream = stream::Subscriber;

// Stops the run or closes the session of a device that stays gone past the grace period. Not
// built yet: it only notes the events it receives.
class DisconnectCoordinator {
 public:
  DisconnectCoordinator(std::shared_ptr<dispatch::Dispatcher> stopper,
                        std::shared_ptr<session::Host> closer, log::Logger logger,
                        std::chrono::seconds grace);
  void OnAdded(const devices::Device& d) const;
  void OnRemoved(const devices::Device& d) const;

 private:
  // Weak: the device registry holds the coordinator through its hooks, and the session host
  // reaches the registry through the shared resources.
  std::weak_ptr<dispatch::Dispatcher> stopper_;
  std::weak_ptr<session::Host> closer_;
  log::Logger log_;
  std::chrono::seconds grace_;
};

}  // namespace corvalt::client::app
