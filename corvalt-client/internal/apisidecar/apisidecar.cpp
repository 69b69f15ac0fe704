#include "corvalt-client/internal/apisidecar/apisidecar.h"

#include "corvalt-client/internal/appcontrol/appcontrol.h"
#include "corvalt-client/internal/lifecycle/timer.h"
#include "corvalt-client/internal/mode/mode.h"

namespace corvalt::client::apisidecar {

sidecar::SupervisorConfig SupervisorConfigFor(const config::Config& cfg) {
  sidecar::SupervisorConfig s;
  s.NodePath = cfg.BTNodePath.empty() ? "node" : cfg.BTNodePath;
  s.EntryPath = cfg.APIStepSidecar;
  s.Host = "127.0.0.1";
  s.InitialBackoff = std::chrono::milliseconds(500);
  s.MaxBackoff = std::chrono::seconds(15);
  s.HealthCheckInterval = std::chrono::seconds(30);
  s.StopGracePeriod = std::chrono::seconds(5);
  s.WrapStartError = [node = s.NodePath](const Error& err) { return appcontrol::Wrap(err, node); };
  // The lives and the waits between them run on the shared timer: no thread sleeps through a
  // back-off for this module.
  s.RunOn = lifecycle::SharedTimer();
  return s;
}

namespace {

sidecar::SupervisorConfig ConfigOn(const config::Config& cfg,
                                   std::shared_ptr<supervise::Timer> timer) {
  sidecar::SupervisorConfig s = SupervisorConfigFor(cfg);
  if (timer) s.RunOn = std::move(timer);
  return s;
}

}  // namespace

Module::Module(const config::Config& cfg, const log::Logger& logger,
               std::shared_ptr<supervise::Timer> timer)
    : config_(ConfigOn(cfg, std::move(timer))), log_(logger.Named("sidecar-supervisor")) {}

Module::~Module() {
  if (auto sup = Supervisor()) sup->Stop();
}

bool Module::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon() && !cfg.APIStepSidecar.empty();
}

Status Module::Start(const Context& ctx) {
  auto sup = std::make_shared<sidecar::SidecarSupervisor>(config_, log_);
  {
    std::lock_guard lock(mu_);
    sup_ = sup;
  }
  sup->Start(ctx);
  return Ok();
}

Status Module::Stop(const Context&) {
  if (auto sup = Supervisor()) sup->Stop();
  return Ok();
}

std::string Module::Address() const {
  auto sup = Supervisor();
  return sup ? sup->Address() : std::string();
}

std::shared_ptr<sidecar::SidecarSupervisor> Module::Supervisor() const {
  std::lock_guard lock(mu_);
  return sup_;
}

void Module::Recheck() {
  if (auto sup = Supervisor()) sup->Recheck();
}

}  // namespace corvalt::client::apisidecar
