#include "corvalt-client/internal/app/standins.h"

#include <filesystem>
#include <system_error>

namespace corvalt::client::app {

StandIn::StandIn(std::string name, EnabledFn enabled)
    : name_(std::move(name)), enabled_(std::move(enabled)) {}

bool StandIn::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon() && enabled_(cfg, *m);
}

Status StandIn::Start(const Context&, const module::Deps& deps) {
  deps.Log.Debug("module not built yet; nothing to run", log::String("module", name_));
  return Ok();
}

Status StandIn::Stop(const Context&) { return Ok(); }

bool Always(const config::Config&, mode::Mode) { return true; }
bool MobileOn(const config::Config& cfg, mode::Mode) { return !cfg.IsMobileDisabled; }
bool BothOnly(const config::Config&, mode::Mode m) { return m.RoutesJava(); }

AppiumServer::AppiumServer(std::string, std::string, bool) : StandIn("appium-server", MobileOn) {}

const Error kErrADBNotFound = Error::New("adb binary not found");

namespace {

bool IsFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

Result<std::string> NewBridge(const std::string& root_dir, const std::string& adb_path) {
  std::string path = adb_path;
  if (path.empty()) {
    path = (std::filesystem::path(root_dir) / "android" / "platform-tools" / "adb").string();
  }
  if (!IsFile(path)) {
    return Fail(Error::WrapWithMessage(kErrADBNotFound, "adb binary not found at " + path));
  }
  return path;
}

Result<std::string> WdaSupervisor::Restart(const Context&, const std::string&,
                                           const devices::IosWdaDetails&) {
  return Failf("WebDriverAgent restart is not available in this build");
}

Result<std::string> WdaSupervisor::Start(const Context&, const std::string&,
                                         const devices::IosWdaDetails&) {
  return Failf("WebDriverAgent start is not available in this build");
}

Result<std::string> WdaSupervisor::StartInstalled(const Context&, const std::string&) {
  return Failf("WebDriverAgent start is not available in this build");
}

Sidecar::Sidecar()
    : StandIn("api-step-sidecar",
              [](const config::Config& cfg, mode::Mode) { return !cfg.APIStepSidecar.empty(); }) {}

WinAppDriverModule::WinAppDriverModule(int64_t) : StandIn("winappdriver", BothOnly) {}

Result<session::WindowsProvider::WinAppDriver> WinAppDriverModule::StartForRun(const Context&) {
  return Failf("winappdriver is not available in this build");
}

Tarnwick::Tarnwick(int64_t) : StandIn("tarnwick", BothOnly) {}

Result<control::TWKEnsurer::Started> Tarnwick::StartForRun(const Context&) {
  return Failf("tarnwick is not available in this build");
}

DisconnectCoordinator::DisconnectCoordinator(std::shared_ptr<dispatch::Dispatcher> stopper,
                                             std::shared_ptr<session::Host> closer,
                                             log::Logger logger, std::chrono::seconds grace)
    : stopper_(std::move(stopper)),
      closer_(std::move(closer)),
      log_(std::move(logger)),
      grace_(grace) {}

void DisconnectCoordinator::OnAdded(const devices::Device& d) const {
  log_.Debug("disconnect coordinator: device attached", log::String("udid", d.UniqueID));
}

void DisconnectCoordinator::OnRemoved(const devices::Device& d) const {
  log_.Debug("disconnect coordinator: device detached", log::String("udid", d.UniqueID),
             log::Duration("grace", grace_));
}

}  // namespace corvalt::client::app
