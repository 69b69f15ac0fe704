// Egress proxy selection: turns the configured proxy settings into an ordered list of
// strategies (explicit proxy, the system's proxy, the standard proxy variables, direct), keeps
// one of them active for every request of the shared cloud client, and corrects itself: a
// calibration probes the strategies in order and keeps the first that reaches the web
// application, and three consecutive failed calls ask for a new calibration. It also derives
// what child programs get: proxy variables for execution-agent runs and Java system properties.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/net/envproxy.h"

namespace corvalt::client::egress {

// The proxy settings as configured.
struct Flags {
  std::string use_system_proxy;  // CV_USE_SYSTEM_PROXY, read as a boolean
  bool auto_detect = false;      // CV_AUTO_DETECT_PROXY
  std::string non_proxy_hosts;   // CV_NON_PROXY_HOSTS
  std::string http_proxy_host;   // CV_HTTP_PROXY_HOST
  std::string http_proxy_port;   // CV_HTTP_PROXY_PORT
  std::string https_proxy_host;  // CV_HTTPS_PROXY_HOST
  std::string https_proxy_port;  // CV_HTTPS_PROXY_PORT
  std::string username;          // CV_PROXY_USERNAME
  std::string password;          // CV_PROXY_PASSWORD (a secret: never logged)
};

struct Config {
  bool use_system = false;
  bool auto_detect = false;
  std::string non_proxy_hosts;  // as configured
  std::string http_proxy;       // proxy URLs; "" when not configured
  std::string https_proxy;
};

Config FromFlags(const Flags& flags);

// "http://" + percent-encoded user information (":" even for an empty password) + host and
// port ("[v6]:port" for IPv6). "" when the trimmed host is empty.
std::string ProxyURL(std::string_view host, std::string_view port, std::string_view username,
                     std::string_view password);
// A proxy URL for messages and logs: the password replaced by "xxxxx".
std::string MaskedProxyURL(std::string_view url);

// "|" and ";" become ","; entries trimmed, empty ones dropped.
std::string NormalizeNoProxy(std::string_view text);
// `existing` + "," + normalised `extra` (`existing` as it is).
std::string MergeNoProxy(std::string_view existing, std::string_view extra);

// The static proxy settings of the machine, as the system proxy resolver reports them.
struct StaticProxySettings {
  bool enabled = false;
  // By scheme ("http", "https"); "" holds the entry for every scheme.
  std::map<std::string, std::string> per_scheme;
  std::string bypass;  // comma-separated
};

// The machine's proxy configuration. Linux: the process's proxy variables when they name a
// proxy, else libproxy's per-URL answer; the static settings come from the desktop's manual
// proxy settings. Read once per process.
class SystemResolver {
 public:
  virtual ~SystemResolver() = default;
  // The proxy for a URL, or nullopt for a direct connection.
  virtual Result<std::optional<std::string>> ProxyForURL(std::string_view url) = 0;
  virtual StaticProxySettings Static() = 0;
};

// The resolver of this machine.
std::shared_ptr<SystemResolver> NewSystemResolver(net::EnvLookup env = net::LookupProcessEnv);

// What the strategies read from the machine: the environment and the system resolver.
struct Platform {
  net::EnvLookup env = net::LookupProcessEnv;
  std::shared_ptr<SystemResolver> system;  // made on first use when empty
};

enum class StrategyKind : int { kEnv = 0, kSystem = 1, kExplicit = 2, kDirect = 3 };

struct Strategy {
  std::string name;  // "env", "system", "explicit", "direct"; "" for none
  // An empty strategy reads as env: the child programs inherit this process's variables.
  StrategyKind kind = StrategyKind::kEnv;
  httpclient::ProxyFunc proxy;
  std::string http_proxy;   // explicit only
  std::string https_proxy;  // explicit only
  // What the child-program helpers read for the env and system kinds.
  net::EnvLookup env = net::LookupProcessEnv;
  std::shared_ptr<SystemResolver> system;
};

Strategy ExplicitStrategy(const Config& config);
Strategy SystemStrategy(std::string_view non_proxy_hosts, const Platform& platform);
Strategy EnvStrategy(std::string_view non_proxy_hosts, const Platform& platform);
Strategy DirectStrategy();

// explicit when a proxy URL is set; else system when the system proxy or automatic detection
// is asked for; else env.
Strategy ConfiguredStrategy(const Config& config, const Platform& platform);
// The configured strategy alone, or with self-correction every kind once, direct last.
std::vector<Strategy> Candidates(const Config& config, bool self_correct, const Platform& platform);

inline constexpr int64_t kFailureThreshold = 3;

// Tells whether the web application answers through a strategy.
using ReachFunc = std::function<bool(const Context& ctx, const Strategy& strategy)>;

// The active strategy of the shared client. Requests read it when they are sent; calibration
// replaces it. Thread-safe.
class Selector {
 public:
  explicit Selector(std::vector<Strategy> candidates);
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  // For each request: the active strategy's answer, or direct without one. The selector must
  // outlive the function.
  httpclient::ProxyFunc ProxyFunc() const;
  // A copy of the active strategy (an empty one when there is none).
  Strategy Active() const;
  const std::vector<Strategy>& Candidates() const { return candidates_; }

  // Tries the candidates in order; the first that `reach` accepts becomes active and resets the
  // failure count. Without one, nothing changes and the active strategy is returned with false.
  std::pair<Strategy, bool> Calibrate(const Context& ctx, const ReachFunc& reach);

  // The outcome hook of the shared client: a transport failure counts, anything else resets.
  void NoteFailure();
  void NoteSuccess();
  void OnResult(bool transport_failure) { transport_failure ? NoteFailure() : NoteSuccess(); }
  int64_t Failures() const { return failures_.load(); }

  // The receiving side of the one-slot recalibration queue: waits for a request (true) or the
  // end of the context (false).
  bool Recalibrate(const Context& ctx);
  // Takes a queued request without waiting; false when none is queued.
  bool TryRecalibrate();
  // Called, outside the selector's lock, each time a request is queued: how a loop that does not
  // wait in Recalibrate (one on the shared timer) learns of it. Null removes it.
  void SetRecalListener(std::function<void()> listener);

 private:
  const std::vector<Strategy> candidates_;
  std::atomic<int64_t> failures_{0};
  mutable std::mutex mu_;
  std::shared_ptr<const Strategy> active_;  // guarded by mu_
  bool recal_ = false;                      // guarded by mu_
  std::function<void()> recal_listener_;    // guarded by mu_
  std::condition_variable cv_;
};

// "NAME=value" entries for the environment of an execution-agent run (upper-case name first
// in each pair).
std::vector<std::string> ProxyEnvFor(const Strategy& strategy, std::string_view non_proxy_hosts);
// Java system properties for the Java test engine and agent. User and password never appear.
std::vector<std::string> JVMArgs(const Strategy& strategy, std::string_view non_proxy_hosts,
                                 std::string_view trust_store_type);
// JVMArgs of the configured strategy, without calibration.
std::vector<std::string> JVMArgsFromFlags(std::string_view trust_store_type, const Flags& flags,
                                          const Platform& platform = {});

}  // namespace corvalt::client::egress
