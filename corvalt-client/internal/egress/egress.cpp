#include "corvalt-client/internal/egress/egress.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "foundation/base/strings.h"

namespace corvalt::client::egress {

namespace {

bool ParseBool(std::string_view s) {
  s = TrimSpace(s);
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

// URL user information escaping: letters, digits, "-._~" and the sub-delimiters "$&+,;=" stay;
// everything else (":", "@", "/", "?" among them) becomes %XX.
std::string EscapeUserInfo(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) ||
        std::string_view("-._~$&+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string_view Scheme(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  return url.substr(0, sep);
}

bool SchemeIs(std::string_view url, std::string_view scheme) {
  std::string_view s = Scheme(url);
  if (s.size() != scheme.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != scheme[i]) return false;
  }
  return true;
}

using ProxyAnswer = Result<std::optional<std::string>>;

std::optional<std::string> NoneIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Host and port of a proxy value as Java takes them; nullopt when it does not parse.
struct HostPort {
  std::string host;  // IPv6 without brackets
  std::string port;
};
std::optional<HostPort> ParseProxyHostPort(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  HostPort hp;
  std::string_view port;
  if (auth.starts_with('[')) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = std::string(auth.substr(1, close - 1));
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    size_t colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      if (auth.find(':') != colon) return std::nullopt;  // a bare IPv6 address is no URL host
      hp.host = std::string(auth.substr(0, colon));
      port = auth.substr(colon + 1);
    } else {
      hp.host = std::string(auth);
    }
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  hp.port = std::string(port);
  return hp;
}

std::string WithHTTPScheme(std::string_view value) {
  if (value.find("://") != std::string_view::npos) return std::string(value);
  return "http://" + std::string(value);
}

std::string FirstNonEmpty(const net::EnvLookup& env, std::string_view upper,
                          std::string_view lower) {
  if (!env) return "";
  if (auto v = env(upper); v && !v->empty()) return *v;
  if (auto v = env(lower); v && !v->empty()) return *v;
  return "";
}

void AppendPair(std::vector<std::string>& out, std::string_view upper, std::string_view lower,
                std::string_view value) {
  out.push_back(fmt::format("{}={}", upper, value));
  out.push_back(fmt::format("{}={}", lower, value));
}

void AppendProxyHostPort(std::vector<std::string>& out, std::string_view scheme,
                         std::string_view value) {
  value = TrimSpace(value);
  if (value.empty()) return;
  auto hp = ParseProxyHostPort(WithHTTPScheme(value));
  if (!hp || hp->host.empty()) return;
  out.push_back(fmt::format("-D{}.proxyHost={}", scheme, hp->host));
  if (!hp->port.empty()) out.push_back(fmt::format("-D{}.proxyPort={}", scheme, hp->port));
}

std::shared_ptr<SystemResolver> ResolverOf(const Platform& platform) {
  return platform.system ? platform.system : NewSystemResolver(platform.env);
}

}  // namespace

Config FromFlags(const Flags& f) {
  Config c;
  c.use_system = ParseBool(f.use_system_proxy);
  c.auto_detect = f.auto_detect;
  c.non_proxy_hosts = f.non_proxy_hosts;
  c.http_proxy = ProxyURL(f.http_proxy_host, f.http_proxy_port, f.username, f.password);
  c.https_proxy = ProxyURL(f.https_proxy_host, f.https_proxy_port, f.username, f.password);
  return c;
}

std::string ProxyURL(std::string_view host, std::string_view port, std::string_view username,
                     std::string_view password) {
  host = TrimSpace(host);
  if (host.empty()) return "";
  port = TrimSpace(port);
  std::string hostpart(host);
  if (!port.empty()) {
    // An address already in brackets keeps them; a bare IPv6 address gets them.
    if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
      hostpart = fmt::format("[{}]:{}", host, port);
    } else {
      hostpart = fmt::format("{}:{}", host, port);
    }
  }
  std::string userinfo;
  if (!username.empty()) {
    userinfo = EscapeUserInfo(username) + ":" + EscapeUserInfo(password) + "@";
  }
  return "http://" + userinfo + hostpart;
}

std::string MaskedProxyURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  size_t at = rest.substr(0, end).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = rest.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return fmt::format("{}{}:xxxxx{}", url.substr(0, sep + 3), userinfo.substr(0, colon),
                     rest.substr(at));
}

std::string NormalizeNoProxy(std::string_view text) {
  std::string out;
  while (true) {
    size_t cut = text.find_first_of(",|;");
    std::string_view entry = TrimSpace(text.substr(0, cut));
    if (!entry.empty()) {
      if (!out.empty()) out.push_back(',');
      out.append(entry);
    }
    if (cut == std::string_view::npos) break;
    text = text.substr(cut + 1);
  }
  return out;
}

std::string MergeNoProxy(std::string_view existing, std::string_view extra) {
  std::string norm = NormalizeNoProxy(extra);
  if (existing.empty()) return norm;
  if (norm.empty()) return std::string(existing);
  return std::string(existing) + "," + norm;
}

// ---------------------------------------------------------------------------------------------
// Strategies

Strategy ExplicitStrategy(const Config& config) {
  Strategy s;
  s.name = "explicit";
  s.kind = StrategyKind::kExplicit;
  s.http_proxy = config.http_proxy;
  s.https_proxy = config.https_proxy;
  // Loopback and "localhost" are direct even with an empty list.
  auto bypass = net::NoProxyMatcher(NormalizeNoProxy(config.non_proxy_hosts));
  s.proxy = [http = s.http_proxy, https = s.https_proxy,
             bypass](std::string_view url) -> ProxyAnswer {
    std::string proxy;
    if (SchemeIs(url, "https")) proxy = https;
    if (SchemeIs(url, "http")) proxy = http;
    if (proxy.empty() || bypass(url)) return std::nullopt;
    return proxy;
  };
  return s;
}

Strategy SystemStrategy(std::string_view non_proxy_hosts, const Platform& platform) {
  Strategy s;
  s.name = "system";
  s.kind = StrategyKind::kSystem;
  s.env = platform.env;
  s.system = ResolverOf(platform);
  auto bypass = net::NoProxyMatcher(NormalizeNoProxy(non_proxy_hosts));
  s.proxy = [system = s.system, bypass](std::string_view url) -> ProxyAnswer {
    if (bypass(url)) return std::nullopt;
    return system->ProxyForURL(url);
  };
  return s;
}

Strategy EnvStrategy(std::string_view non_proxy_hosts, const Platform& platform) {
  Strategy s;
  s.name = "env";
  s.kind = StrategyKind::kEnv;
  s.env = platform.env;
  const std::string no_proxy =
      MergeNoProxy(FirstNonEmpty(platform.env, "NO_PROXY", "no_proxy"), non_proxy_hosts);
  // The variables are read now, once; NO_PROXY is the merged list.
  net::EnvLookup env = platform.env;
  net::ProxyFunc from_env = net::ProxyFromEnvironment(
      [env, no_proxy](std::string_view name) -> std::optional<std::string> {
        if (name == "NO_PROXY") return no_proxy;
        if (name == "no_proxy") return std::nullopt;
        return env ? env(name) : std::nullopt;
      });
  s.proxy = [from_env](std::string_view url) -> ProxyAnswer { return NoneIfEmpty(from_env(url)); };
  return s;
}

Strategy DirectStrategy() {
  Strategy s;
  s.name = "direct";
  s.kind = StrategyKind::kDirect;
  s.proxy = [](std::string_view) -> ProxyAnswer { return std::nullopt; };
  return s;
}

Strategy ConfiguredStrategy(const Config& config, const Platform& platform) {
  if (!config.http_proxy.empty() || !config.https_proxy.empty()) return ExplicitStrategy(config);
  if (config.use_system || config.auto_detect) {
    return SystemStrategy(config.non_proxy_hosts, platform);
  }
  return EnvStrategy(config.non_proxy_hosts, platform);
}

std::vector<Strategy> Candidates(const Config& config, bool self_correct, const Platform& given) {
  Platform platform = given;
  // One resolver for every candidate, so the machine's settings are read once.
  if (!platform.system) platform.system = NewSystemResolver(platform.env);
  std::vector<Strategy> out;
  out.push_back(ConfiguredStrategy(config, platform));
  if (!self_correct) return out;
  auto add = [&out](Strategy s) {
    for (const auto& have : out) {
      if (have.kind == s.kind) return;
    }
    out.push_back(std::move(s));
  };
  if (!config.http_proxy.empty() || !config.https_proxy.empty()) add(ExplicitStrategy(config));
  add(SystemStrategy(config.non_proxy_hosts, platform));
  add(EnvStrategy(config.non_proxy_hosts, platform));
  add(DirectStrategy());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Selector

Selector::Selector(std::vector<Strategy> candidates) : candidates_(std::move(candidates)) {
  if (!candidates_.empty()) active_ = std::make_shared<const Strategy>(candidates_.front());
}

httpclient::ProxyFunc Selector::ProxyFunc() const {
  return [this](std::string_view url) -> ProxyAnswer {
    std::shared_ptr<const Strategy> active;
    {
      std::lock_guard lock(mu_);
      active = active_;
    }
    if (!active || !active->proxy) return std::nullopt;
    return active->proxy(url);
  };
}

Strategy Selector::Active() const {
  std::lock_guard lock(mu_);
  return active_ ? *active_ : Strategy{.name = ""};
}

std::pair<Strategy, bool> Selector::Calibrate(const Context& ctx, const ReachFunc& reach) {
  for (const auto& candidate : candidates_) {
    if (reach(ctx, candidate)) {
      {
        std::lock_guard lock(mu_);
        active_ = std::make_shared<const Strategy>(candidate);
      }
      failures_.store(0);
      return {candidate, true};
    }
  }
  return {Active(), false};
}

void Selector::NoteFailure() {
  if (failures_.fetch_add(1) + 1 < kFailureThreshold) return;
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    if (recal_) return;
    recal_ = true;
    listener = recal_listener_;
  }
  cv_.notify_all();
  if (listener) listener();
}

void Selector::SetRecalListener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  recal_listener_ = std::move(listener);
}

void Selector::NoteSuccess() { failures_.store(0); }

bool Selector::TryRecalibrate() {
  std::lock_guard lock(mu_);
  return std::exchange(recal_, false);
}

bool Selector::Recalibrate(const Context& ctx) {
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (std::exchange(recal_, false)) return true;
    if (ctx.Done()) return false;
    if (auto deadline = ctx.Deadline()) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Child programs

std::vector<std::string> ProxyEnvFor(const Strategy& strategy, std::string_view non_proxy_hosts) {
  std::vector<std::string> out;
  switch (strategy.kind) {
    case StrategyKind::kSystem: {
      if (!strategy.system) break;
      StaticProxySettings st = strategy.system->Static();
      if (!st.enabled) break;
      auto for_scheme = [&st](const std::string& scheme) -> std::string {
        auto it = st.per_scheme.find(scheme);
        std::string v = it != st.per_scheme.end() && !it->second.empty()
                            ? it->second
                            : (st.per_scheme.contains("") ? st.per_scheme.at("") : "");
        return v.empty() ? v : WithHTTPScheme(v);
      };
      if (auto v = for_scheme("https"); !v.empty())
        AppendPair(out, "HTTPS_PROXY", "https_proxy", v);
      if (auto v = for_scheme("http"); !v.empty()) AppendPair(out, "HTTP_PROXY", "http_proxy", v);
      if (auto v = MergeNoProxy(st.bypass, non_proxy_hosts); !v.empty()) {
        AppendPair(out, "NO_PROXY", "no_proxy", v);
      }
      break;
    }
    case StrategyKind::kExplicit:
      if (!strategy.https_proxy.empty()) {
        AppendPair(out, "HTTPS_PROXY", "https_proxy", strategy.https_proxy);
      }
      if (!strategy.http_proxy.empty()) {
        AppendPair(out, "HTTP_PROXY", "http_proxy", strategy.http_proxy);
      }
      if (auto v = NormalizeNoProxy(non_proxy_hosts); !v.empty()) {
        AppendPair(out, "NO_PROXY", "no_proxy", v);
      }
      break;
    case StrategyKind::kDirect:
      AppendPair(out, "NO_PROXY", "no_proxy", "*");
      break;
    case StrategyKind::kEnv:
      break;  // the child inherits this process's variables
  }
  return out;
}

std::vector<std::string> JVMArgs(const Strategy& strategy, std::string_view non_proxy_hosts,
                                 std::string_view trust_store_type) {
  std::vector<std::string> out;
  switch (strategy.kind) {
    case StrategyKind::kEnv:
      AppendProxyHostPort(out, "http", FirstNonEmpty(strategy.env, "HTTP_PROXY", "http_proxy"));
      AppendProxyHostPort(out, "https", FirstNonEmpty(strategy.env, "HTTPS_PROXY", "https_proxy"));
      break;
    case StrategyKind::kSystem:
      out.push_back("-Djava.net.useSystemProxies=true");
      break;
    case StrategyKind::kExplicit:
      AppendProxyHostPort(out, "http", strategy.http_proxy);
      AppendProxyHostPort(out, "https", strategy.https_proxy);
      break;
    case StrategyKind::kDirect:
      break;
  }
  if (std::string list = NormalizeNoProxy(non_proxy_hosts); !list.empty()) {
    std::replace(list.begin(), list.end(), ',', '|');
    out.push_back("-Dhttp.nonProxyHosts=" + list);
    out.push_back("-Dhttps.nonProxyHosts=" + list);
  }
  if (!trust_store_type.empty()) {
    out.push_back(fmt::format("-Djavax.net.ssl.trustStoreType={}", trust_store_type));
  }
  return out;
}

std::vector<std::string> JVMArgsFromFlags(std::string_view trust_store_type, const Flags& flags,
                                          const Platform& platform) {
  return JVMArgs(ConfiguredStrategy(FromFlags(flags), platform), flags.non_proxy_hosts,
                 trust_store_type);
}

}  // namespace corvalt::client::egress
