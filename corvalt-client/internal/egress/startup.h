// The start-up glue of the cloud link: the shared HTTP client with its egress selector, the
// start-up calibration, the egress probe, and the self-correction loop that runs as the
// background task "proxy-selfcorrect".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/egress/egress.h"
#include "corvalt-client/internal/httpclient/httpclient.h"
#include "foundation/base/backoff.h"
#include "foundation/base/context.h"
#include "foundation/log/log.h"

namespace corvalt::client::egress {

inline constexpr char kUserAgent[] = "CorvaltAgent";
inline constexpr char kRecalTaskName[] = "proxy-selfcorrect";
inline constexpr std::chrono::seconds kProbeTimeout{6};
inline constexpr std::chrono::seconds kRecalSpacing{30};

struct HTTPSetup {
  Flags proxy;               // the configured proxy settings
  bool self_correct = true;  // CV_PROXY_SELF_CORRECT
  // The machine's host name; read from the system when unset.
  std::optional<std::string> hostname;
  Platform platform;
  // Trusted roots instead of the machine's (tests); certificates are verified either way.
  std::optional<httpclient::TLSConfig> tls;
  // Back-off waits of the shared client (tests).
  Wait wait;
};

// The shared client and the selector behind it. The selector outlives the client.
struct HTTPStack {
  std::shared_ptr<Selector> selector;
  std::shared_ptr<httpclient::Client> client;
  bool self_correct = true;
  std::optional<httpclient::TLSConfig> tls;
};

// Builds the selector (candidates per the settings) and the one shared client whose requests
// take their proxy from it; with self-correction the client's outcomes feed the failure count.
HTTPStack NewHTTPClient(const HTTPSetup& setup);

// The proxy settings of the client's configuration.
Flags FlagsFromConfig(const config::Config& cfg);
// NewHTTPClient with the configuration's proxy settings and CV_PROXY_SELF_CORRECT.
HTTPStack NewHTTPClient(const config::Config& cfg);

// Whether the web application at `app_server_url` (as configured) answers through `strategy`:
// one GET on a fresh transport, any reply counts.
bool ReachVia(const Context& ctx, const Strategy& strategy, std::string_view app_server_url,
              const std::optional<httpclient::TLSConfig>& tls,
              std::chrono::milliseconds timeout = kProbeTimeout);

// ReachVia bound to the web application's address.
ReachFunc ReachOf(std::string app_server_url, std::optional<httpclient::TLSConfig> tls);

// The start-up calibration (only with self-correction): logs "egress proxy calibrated" or the
// warning that no candidate reached the server. The start goes on either way.
void CalibrateProxy(const Context& ctx, const HTTPStack& stack, const ReachFunc& reach,
                    const log::Logger& logger);

// The self-correction loop: waits for a recalibration request, at most one calibration per
// kRecalSpacing, and logs "egress self-corrected" when the active strategy changed. The start-up
// road runs it as the background task kRecalTaskName, only with self-correction and only in the
// execution modes "go" and "both", once the control server serves; in "java" no loop runs and a
// queued request simply stays.
class ProxyRecalLoop {
 public:
  using Clock = std::function<SteadyTime()>;
  ProxyRecalLoop(std::shared_ptr<Selector> selector, ReachFunc reach, log::Logger logger,
                 Clock clock = SteadyClock::now);

  // Until the context ends.
  void Run(const Context& ctx);
  // One request: false when the context ended; `calibrated` tells whether a calibration ran.
  bool Step(const Context& ctx, bool* calibrated = nullptr);
  // One request when one is queued, taken without waiting (a loop on the shared timer, woken
  // by the selector's listener): false when none was queued.
  bool StepIfQueued(const Context& ctx, bool* calibrated = nullptr);

 private:
  std::shared_ptr<Selector> selector_;
  ReachFunc reach_;
  log::Logger logger_;
  Clock clock_;
  std::optional<SteadyTime> last_;

  void Handle(const Context& ctx, bool* calibrated);
};

}  // namespace corvalt::client::egress
