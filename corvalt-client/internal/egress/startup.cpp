/*
 * Wires the proxy selector to the shared HTTP client and keeps the choice of proxy current. The
 * client asks the selector for a proxy on its requests, and with self-correction it reports
 * outcomes back to it. CalibrateProxy tries the candidates once through a ReachFunc, and
 * ProxyRecalLoop does so again when the selector has a request for it. Client and loop both hold
 * the selector by shared pointer, so neither depends on the other's lifetime.
 */
#include "corvalt-client/internal/egress/startup.h"

#include <utility>

#include "foundation/os/host.h"

namespace corvalt::client::egress {

HTTPStack NewHTTPClient(const HTTPSetup& setup) {
  std::string hostname;
  if (setup.hostname) {
    // A host name that is set but empty is taken as it is, without asking the system. If the
    // system lookup fails too, the name stays empty and the client leaves out its X-Agent-Hostname
    // header.
    hostname = *setup.hostname;
  } else if (auto h = os::Hostname()) {
    hostname = *h;
  }

  Platform platform = setup.platform;
  if (!platform.system) platform.system = NewSystemResolver(platform.env);

  HTTPStack stack;
  stack.self_correct = setup.self_correct;
  stack.tls = setup.tls;
  stack.selector =
      std::make_shared<Selector>(Candidates(FromFlags(setup.proxy), setup.self_correct, platform));

  httpclient::Options o;
  o.headers.agent_hostname = hostname;
  o.headers.user_agent = kUserAgent;
  // The client's functions keep the selector alive however long the client is kept.
  o.proxy = [selector = stack.selector, pick = stack.selector->ProxyFunc()](std::string_view url) {
    return pick(url);
  };
  o.tls = setup.tls;
  o.wait = setup.wait;
  if (setup.self_correct) {
    // Without self-correction the callback stays empty, and the client then reports nothing.
    o.on_result = [selector = stack.selector](bool transport_failure) {
      selector->OnResult(transport_failure);
    };
  }
  stack.client = std::make_shared<httpclient::Client>(std::move(o));
  return stack;
}

Flags FlagsFromConfig(const config::Config& cfg) {
  return Flags{.use_system_proxy = cfg.UseSystemProxy,
               .auto_detect = cfg.AutoDetectProxy,
               .non_proxy_hosts = cfg.NonProxyHosts,
               .http_proxy_host = cfg.HTTPProxyHost,
               .http_proxy_port = cfg.HTTPProxyPort,
               .https_proxy_host = cfg.HTTPSProxyHost,
               .https_proxy_port = cfg.HTTPSProxyPort,
               .username = cfg.ProxyUsername,
               .password = cfg.ProxyPassword};
}

HTTPStack NewHTTPClient(const config::Config& cfg) {
  return NewHTTPClient(
      HTTPSetup{.proxy = FlagsFromConfig(cfg), .self_correct = cfg.SelfCorrectProxy});
}

bool ReachVia(const Context& ctx, const Strategy& strategy, std::string_view app_server_url,
              const std::optional<httpclient::TLSConfig>& tls, std::chrono::milliseconds timeout) {
  auto probe = httpclient::Prober::NewProbe(timeout, strategy.proxy, tls);
  return probe->Reachable(ctx, app_server_url);
}

ReachFunc ReachOf(std::string app_server_url, std::optional<httpclient::TLSConfig> tls) {
  // The function owns its copies of the address and the TLS settings, so it may outlive the
  // caller's. Each call gets the default kProbeTimeout of 6 seconds.
  return [url = std::move(app_server_url), tls = std::move(tls)](
             const Context& ctx, const Strategy& s) { return ReachVia(ctx, s, url, tls); };
}

void CalibrateProxy(const Context& ctx, const HTTPStack& stack, const ReachFunc& reach,
                    const log::Logger& logger) {
  if (!stack.self_correct || !stack.selector) return;
  auto [strategy, ok] = stack.selector->Calibrate(ctx, reach);
  if (ok) {
    logger.Info("egress proxy calibrated", log::String("strategy", strategy.name));
  } else {
    logger.Warn("egress proxy: no candidate reached the server; using configured path",
                log::String("strategy", strategy.name));
  }
}

ProxyRecalLoop::ProxyRecalLoop(std::shared_ptr<Selector> selector, ReachFunc reach,
                               log::Logger logger, Clock clock)
    : selector_(std::move(selector)),
      reach_(std::move(reach)),
      logger_(std::move(logger)),
      clock_(std::move(clock)) {}

void ProxyRecalLoop::Run(const Context& ctx) {
  while (Step(ctx)) {
  }
}

bool ProxyRecalLoop::Step(const Context& ctx, bool* calibrated) {
  if (calibrated != nullptr) *calibrated = false;
  // True means that a request was taken, not that a calibration ran: Handle may still drop it,
  // which only `calibrated` shows.
  if (!selector_->Recalibrate(ctx)) return false;
  Handle(ctx, calibrated);
  return true;
}

bool ProxyRecalLoop::StepIfQueued(const Context& ctx, bool* calibrated) {
  if (calibrated != nullptr) *calibrated = false;
  if (!selector_->TryRecalibrate()) return false;
  Handle(ctx, calibrated);
  return true;
}

void ProxyRecalLoop::Handle(const Context& ctx, bool* calibrated) {
  const SteadyTime now = clock_();
  // Calibrations are spaced: a burst of failures right after one is dropped.
  if (last_ && now - *last_ < kRecalSpacing) return;
  // Set before the calibration, so the spacing counts from its start: after one begun at second 0,
  // a request at second 29 is dropped and one at second 30 runs. Dropped requests do not move the
  // mark.
  last_ = now;
  // Read before Calibrate, which may change the active strategy; afterwards there would be nothing
  // to compare with.
  const std::string before = selector_->Active().name;
  auto [strategy, ok] = selector_->Calibrate(ctx, reach_);
  if (calibrated != nullptr) *calibrated = true;
  if (ok && strategy.name != before) {
    logger_.Warn("egress self-corrected", log::String("from", before),
                 log::String("to", strategy.name));
  }
}

}  // namespace corvalt::client::egress
