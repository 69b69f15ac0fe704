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

const Error kErrCLINotFound = Error::New("go-ios binary not found");
const Error kErrSimctlUnavailable = Error::New("xcrun simctl unavailable");

namespace {

bool IsFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

Result<std::string> NewCLI(const std::string& root_dir) {
  std::string path = (std::filesystem::path(root_dir) / "ios" / "ios").string();
  if (!IsFile(path)) {
    return Fail(Error::WrapWithMessage(kErrCLINotFound, "go-ios binary not found at " + path));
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

}  // namespace corvalt::client::app
