#include "corvalt-client/internal/nuvo/nuvo.h"

#include "corvalt-client/internal/mode/mode.h"

namespace corvalt::client::nuvo {

Agent::Agent(std::chrono::seconds health_interval) : health_interval_(health_interval) {}

bool Agent::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon() && !cfg.NuvoManifestURL.empty() &&
         !cfg.NuvoBrowserBaseURL.empty();
}

Status Agent::Start(const Context&, const module::Deps& deps) {
  {
    std::lock_guard lock(mu_);
    base_url_ = deps.Config.NuvoBrowserBaseURL;
    log_ = deps.Log;
  }
  started_ = true;
  return Ok();
}

Status Agent::Stop(const Context&) {
  started_ = false;
  return Ok();
}

std::string Agent::URL() const {
  std::lock_guard lock(mu_);
  return base_url_;
}

void Agent::StopForInstall(const Context&) {
  if (!started_) return;
  log::Logger log;
  {
    std::lock_guard lock(mu_);
    log = log_;
  }
  log.Info("stopping nuvo browser agent for install");
}

void Agent::Restart() {}

std::shared_ptr<Agent> New(std::chrono::seconds health_interval) {
  return std::make_shared<Agent>(health_interval);
}

}  // namespace corvalt::client::nuvo
