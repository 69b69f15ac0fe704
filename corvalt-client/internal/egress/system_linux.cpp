// The system proxy resolver on Linux. The per-URL answer comes from the process's proxy
// variables when they name a proxy (they are what a user sets for a session), else from
// libproxy, which follows the desktop's settings, automatic detection and configuration
// scripts. The static settings that child programs get as variables are the desktop's manual
// proxy settings ("org.gnome.system.proxy"), when they can be read.
#include <proxy.h>

#include <mutex>

#include <fmt/format.h>

#include "corvalt-client/internal/egress/egress.h"
#include "corvalt-client/internal/egress/system.h"
#include "foundation/base/strings.h"
#include "foundation/os/run.h"

namespace corvalt::client::egress {

namespace {

constexpr std::chrono::seconds kGsettingsTimeout{3};
constexpr size_t kGsettingsMaxOutput = 64 << 10;

// Text of a GVariant string literal ('...' with backslash escapes); "" when not one.
std::string UnquoteVariant(std::string_view v) {
  v = TrimSpace(v);
  if (v.size() < 2 || (v.front() != '\'' && v.front() != '"') || v.back() != v.front()) return "";
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

// The strings of a GVariant string array: ['a', 'b'].
std::vector<std::string> VariantStrings(std::string_view v) {
  std::vector<std::string> out;
  v = TrimSpace(v);
  if (v.starts_with("@as ")) v = TrimSpace(v.substr(4));
  if (!v.starts_with('[') || !v.ends_with(']')) return out;
  v = v.substr(1, v.size() - 2);
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == ',')) ++i;
    if (i >= v.size()) break;
    const char quote = v[i];
    if (quote != '\'' && quote != '"') break;
    size_t j = i + 1;
    std::string item;
    for (; j < v.size() && v[j] != quote; ++j) {
      if (v[j] == '\\' && j + 1 < v.size()) ++j;
      item.push_back(v[j]);
    }
    out.push_back(std::move(item));
    i = j + 1;
  }
  return out;
}

class LinuxResolver final : public SystemResolver {
 public:
  explicit LinuxResolver(SystemResolverOptions o) : o_(std::move(o)) {}
  ~LinuxResolver() override {
    if (factory_ != nullptr) px_proxy_factory_free(factory_);
  }

  Result<std::optional<std::string>> ProxyForURL(std::string_view url) override {
    std::call_once(env_once_, [this] {
      if (!o_.follow_env || !o_.env) return;
      for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
        if (auto v = o_.env(name); v && !TrimSpace(*v).empty()) {
          env_proxy_ = net::ProxyFromEnvironment(o_.env);
          return;
        }
      }
    });
    if (env_proxy_) {
      std::string p = env_proxy_(url);
      if (p.empty()) return std::nullopt;
      return p;
    }
    return AskLibproxy(url);
  }

  StaticProxySettings Static() override {
    std::call_once(static_once_, [this] { static_ = ReadGsettings(); });
    return static_;
  }

 private:
  Result<std::optional<std::string>> AskLibproxy(std::string_view url) {
    // libproxy's factory reads the configuration when made and is shared by all lookups; one
    // lookup at a time keeps its configuration modules from being driven concurrently.
    std::lock_guard lock(mu_);
    if (factory_ == nullptr) factory_ = px_proxy_factory_new();
    if (factory_ == nullptr) return Failf("system proxy: libproxy unavailable");
    const std::string u(url);
    char** proxies = px_proxy_factory_get_proxies(factory_, u.c_str());
    if (proxies == nullptr) return Failf("system proxy: no answer for {}", net::RedactURL(url));
    std::string first = proxies[0] != nullptr ? proxies[0] : "direct://";
    px_proxy_factory_free_proxies(proxies);
    if (first.empty() || first == "direct://") return std::nullopt;
    return first;
  }

  StaticProxySettings ReadGsettings() const {
    StaticProxySettings out;
    if (o_.gsettings.empty()) return out;
    os::RunOutput run;
    // A settings daemon that does not answer must not hold up the start, and cut settings are no
    // settings: a cut "ignore-hosts" list would send traffic the wrong way. A program that
    // cannot start means no desktop settings on this machine.
    if (auto st =
            os::RunWithLimit(Context::Background(),
                             {.process = {.program = o_.gsettings,
                                          .args = {"list-recursively", "org.gnome.system.proxy"},
                                          .stderr_mode = os::Stdio::kNull},
                              .limit = kGsettingsTimeout,
                              .max_output = kGsettingsMaxOutput},
                             run);
        !st || !run.status.Success()) {
      return out;
    }
    const std::string& text = run.out;

    std::string mode, http_host, http_port, https_host, https_port;
    std::vector<std::string> ignore;
    for (std::string_view rest = text; !rest.empty();) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      // "<schema> <key> <value>"
      size_t a = line.find(' ');
      if (a == std::string_view::npos) continue;
      size_t b = line.find(' ', a + 1);
      if (b == std::string_view::npos) continue;
      std::string_view schema = line.substr(0, a);
      std::string_view key = line.substr(a + 1, b - a - 1);
      std::string_view value = line.substr(b + 1);
      if (schema == "org.gnome.system.proxy" && key == "mode") mode = UnquoteVariant(value);
      if (schema == "org.gnome.system.proxy" && key == "ignore-hosts") {
        ignore = VariantStrings(value);
      }
      if (schema == "org.gnome.system.proxy.http" && key == "host") {
        http_host = UnquoteVariant(value);
      }
      if (schema == "org.gnome.system.proxy.http" && key == "port") {
        http_port = TrimSpace(value);
      }
      if (schema == "org.gnome.system.proxy.https" && key == "host") {
        https_host = UnquoteVariant(value);
      }
      if (schema == "org.gnome.system.proxy.https" && key == "port") {
        https_port = TrimSpace(value);
      }
    }
    if (mode != "manual") return out;
    out.enabled = true;
    auto entry = [](const std::string& host, const std::string& port) -> std::string {
      if (host.empty()) return "";
      if (port.empty() || port == "0") return host;
      if (host.find(':') != std::string::npos && !host.starts_with('[')) {
        return fmt::format("[{}]:{}", host, port);
      }
      return fmt::format("{}:{}", host, port);
    };
    if (auto v = entry(http_host, http_port); !v.empty()) out.per_scheme["http"] = v;
    if (auto v = entry(https_host, https_port); !v.empty()) out.per_scheme["https"] = v;
    for (const auto& h : ignore) {
      if (h.empty()) continue;
      if (!out.bypass.empty()) out.bypass.push_back(',');
      out.bypass.append(h);
    }
    return out;
  }

  const SystemResolverOptions o_;
  std::once_flag env_once_;
  net::ProxyFunc env_proxy_;
  std::once_flag static_once_;
  StaticProxySettings static_;
  std::mutex mu_;
  pxProxyFactory* factory_ = nullptr;  // guarded by mu_
};

}  // namespace

std::shared_ptr<SystemResolver> NewSystemResolver(SystemResolverOptions options) {
  return std::make_shared<LinuxResolver>(std::move(options));
}

std::shared_ptr<SystemResolver> NewSystemResolver(net::EnvLookup env) {
  SystemResolverOptions o;
  o.env = std::move(env);
  return NewSystemResolver(std::move(o));
}

}  // namespace corvalt::client::egress
