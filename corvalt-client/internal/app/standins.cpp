#include "corvalt-client/internal/app/standins.h"

#include <filesystem>
#include <system_error>

namespace corvalt::client::app {

StandIn::StandIn(std::string name, EnabledFn enabled, log::Logger logger)
    : name_(std::move(name)), enabled_(std::move(enabled)), log_(std::move(logger)) {}

bool StandIn::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon() && enabled_(cfg, *m);
}

Status StandIn::Start(const Context&) {
  log_.Debug("module not built yet; nothing to run", log::String("module", name_));
  return Ok();
}

Status StandIn::Stop(const Context&) { return Ok(); }

bool Always(const config::Config&, mode::Mode) { return true; }
bool MobileOn(const config::Config& cfg, mode::Mode) { return !cfg.IsMobileDisabled; }
bool BothOnly(const config::Config&, mode::Mode m) { return m.RoutesJava(); }

}  // namespace corvalt::client::app
