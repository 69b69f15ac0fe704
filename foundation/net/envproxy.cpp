/*
 * Decides for each URL which proxy to use, if any, from environment variables or a list of
 * exceptions. The list is parsed once into rule objects, and the returned functions share these
 * settings as constant data. For a URL they extract scheme, host and port, read the host as an
 * address where possible, and let loopback hosts and matching rules go direct. Host names are
 * compared as text and never looked up.
 */
#include "foundation/net/envproxy.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "foundation/base/strings.h"
#include "foundation/net/loopback.h"

namespace corvalt::net {

namespace {

namespace ip = boost::asio::ip;

struct HostPort {
  std::string host;  // lower case, without IPv6 brackets
  std::string port;  // "" when none was given
};

// "host", "host:port", "[v6]", "[v6]:port"; a bare IPv6 address has no port.
HostPort SplitHostPort(std::string_view s) {
  HostPort out;
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    if (close == std::string_view::npos) {
      out.host = ToLower(s);
      return out;
    }
    out.host = ToLower(s.substr(1, close - 1));
    std::string_view rest = s.substr(close + 1);
    if (rest.starts_with(':')) out.port = std::string(rest.substr(1));
    return out;
  }
  size_t colon = s.rfind(':');
  // Exactly one colon separates a port, as in "example.com:80"; with more, as in "::1", the whole
  // text is the host.
  if (colon != std::string_view::npos && s.find(':') == colon) {
    out.host = ToLower(s.substr(0, colon));
    out.port = std::string(s.substr(colon + 1));
  } else {
    out.host = ToLower(s);
  }
  return out;
}

// Scheme and authority of an absolute URL; nullopt when it has none.
struct URLParts {
  std::string scheme;
  HostPort hp;
};
std::optional<URLParts> ParseURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URLParts u;
  u.scheme = ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  u.hp = SplitHostPort(rest);
  if (u.hp.port.empty()) u.hp.port = u.scheme == "https" ? "443" : "80";
  return u;
}

std::optional<ip::address> ParseIP(const std::string& s) {
  boost::system::error_code ec;
  auto a = ip::make_address(s, ec);
  if (ec) return std::nullopt;
  return a;
}

// Whether a URL's host (as SplitHostPort gives it) is this machine's loopback, which is always
// reached directly. `addr` is the host read as an address, zone and all; a zone ("[::1%25lo]")
// does not change where an address leads, and IsLoopbackHost reads only a numeric one, so it is
// left out. Anything else with a colon is neither a name nor an address.
bool IsLoopback(std::string_view host, const std::optional<ip::address>& addr) {
  if (addr) return IsLoopbackHost(host.substr(0, host.find('%')));
  return host.find(':') == std::string_view::npos && IsLoopbackHost(host);
}

// One entry of the exception list. Match expects the host in lower case without brackets, a port
// that is already filled in, and addr only when the host is a literal address. The virtual
// destructor is needed because Settings owns rules through this base type.
class NoProxyRule {
 public:
  virtual ~NoProxyRule() = default;
  virtual bool Match(const std::string& host, const std::string& port,
                     const std::optional<ip::address>& addr) const = 0;
};

// Matches one literal address. A host name never matches, even if it would resolve to that
// address; an empty port_ admits every port.
class IPRule final : public NoProxyRule {
 public:
  IPRule(ip::address a, std::string port) : a_(a), port_(std::move(port)) {}
  bool Match(const std::string&, const std::string& port,
             const std::optional<ip::address>& addr) const override {
    return addr && *addr == a_ && (port_.empty() || port_ == port);
  }

 private:
  ip::address a_;
  std::string port_;
};

// Matches literal addresses within a network, on any port. Each constructor fills one of the two
// optionals, so an address of the other family falls through to false.
class CIDRRule final : public NoProxyRule {
 public:
  explicit CIDRRule(ip::network_v4 n) : v4_(n) {}
  explicit CIDRRule(ip::network_v6 n) : v6_(n) {}
  bool Match(const std::string&, const std::string&,
             const std::optional<ip::address>& addr) const override {
    if (!addr) return false;
    if (v4_ && addr->is_v4()) {
      return (addr->to_v4().to_uint() & v4_->netmask().to_uint()) == v4_->network().to_uint();
    }
    if (v6_ && addr->is_v6()) {
      auto bytes = addr->to_v6().to_bytes();
      auto net = v6_->network().to_bytes();
      int bits = v6_->prefix_length();
      // Compares whole bytes, then the remaining bits. A prefix of 60 takes seven bytes with mask
      // 0xFF, leaves 4 bits for the eighth with mask 0xF0, and ends there. A prefix of 0 compares
      // nothing and matches every IPv6 address.
      for (size_t i = 0; i < bytes.size() && bits > 0; ++i, bits -= 8) {
        const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
        if ((bytes[i] & mask) != (net[i] & mask)) return false;
      }
      return true;
    }
    return false;
  }

 private:
  std::optional<ip::network_v4> v4_;
  std::optional<ip::network_v6> v6_;
};

class DomainRule final : public NoProxyRule {
 public:
  // `suffix` starts with "."; `match_host` also admits the domain itself.
  DomainRule(std::string suffix, bool match_host, std::string port)
      : suffix_(std::move(suffix)), match_host_(match_host), port_(std::move(port)) {}
  bool Match(const std::string& host, const std::string& port,
             const std::optional<ip::address>&) const override {
    if (!port_.empty() && port_ != port) return false;
    // The leading dot keeps the match on label borders: ".example.com" fits "a.example.com" but
    // not "badexample.com". substr(1) drops the dot to compare with the domain itself.
    return host.ends_with(suffix_) || (match_host_ && host == suffix_.substr(1));
  }

 private:
  std::string suffix_;
  bool match_host_;
  std::string port_;
};

// Filled while a matcher is being built and only read afterwards through a pointer to const.
struct Settings {
  std::string http_proxy;
  std::string https_proxy;
  bool all_direct = false;
  std::vector<std::unique_ptr<NoProxyRule>> rules;
};

// A variable set to the empty string counts as unset, so an empty upper-case name still lets the
// lower-case one apply.
std::string FirstSet(const EnvLookup& lookup, std::string_view upper, std::string_view lower) {
  if (auto v = lookup(upper); v && !v->empty()) return *v;
  if (auto v = lookup(lower); v && !v->empty()) return *v;
  return "";
}

std::string WithScheme(std::string proxy) {
  proxy = std::string(TrimSpace(proxy));
  if (proxy.empty() || proxy.find("://") != std::string::npos) return proxy;
  return "http://" + proxy;
}

// Turns a comma-separated list into rules, adding to those already in the settings. Each entry is
// tried as "*", a network, an address, an address with a port and last as a domain; the first form
// that fits wins.
void ParseNoProxy(std::string_view list, Settings& s) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = ToLower(TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      s.all_direct = true;
      continue;
    }
    if (entry.find('/') != std::string::npos) {
      boost::system::error_code ec;
      auto n4 = ip::make_network_v4(entry, ec);
      if (!ec) {
        s.rules.push_back(std::make_unique<CIDRRule>(n4));
        continue;
      }
      auto n6 = ip::make_network_v6(entry, ec);
      if (!ec) s.rules.push_back(std::make_unique<CIDRRule>(n6));
      // An entry with a slash that is neither kind of network is dropped and never read as a
      // domain.
      continue;
    }
    if (auto a = ParseIP(entry)) {
      s.rules.push_back(std::make_unique<IPRule>(*a, ""));
      continue;
    }
    HostPort hp = SplitHostPort(entry);
    if (auto a = ParseIP(hp.host)) {
      s.rules.push_back(std::make_unique<IPRule>(*a, hp.port));
      continue;
    }
    std::string host = hp.host;
    // "*.example.com" and ".example.com" both end up as ".example.com" and cover subdomains only,
    // while "example.com" also covers the domain itself.
    if (host.starts_with("*.")) host.erase(0, 1);
    bool match_host = false;
    if (!host.starts_with('.')) {
      // Not insert(0, "."): at -O3 GCC 12 sees an overlapping copy in it (-Wrestrict).
      host = "." + host;
      match_host = true;
    }
    // An entry such as ":80" or "." leaves only the dot, which as a suffix would match a host with
    // a trailing dot.
    if (host.size() > 1) {
      s.rules.push_back(std::make_unique<DomainRule>(host, match_host, hp.port));
    }
  }
}

}  // namespace

std::optional<std::string> LookupProcessEnv(std::string_view name) {
  // getenv needs a terminated string, which a view does not promise; the temporary copy lives
  // until the call returns.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The variables are read once, here, so later changes to the environment do not affect the
// returned function. An empty string from that function means a direct connection.
ProxyFunc ProxyFromEnvironment(const EnvLookup& lookup) {
  auto s = std::make_shared<Settings>();
  s->https_proxy = WithScheme(FirstSet(lookup, "HTTPS_PROXY", "https_proxy"));
  // REQUEST_METHOD marks a CGI program, where HTTP_PROXY can hold the Proxy header of a request
  // instead of a setting. Plain http URLs then go direct, while the https proxy still applies.
  const bool cgi = lookup("REQUEST_METHOD").has_value();
  if (!cgi) s->http_proxy = WithScheme(FirstSet(lookup, "HTTP_PROXY", "http_proxy"));
  ParseNoProxy(FirstSet(lookup, "NO_PROXY", "no_proxy"), *s);
  return [s = std::shared_ptr<const Settings>(s)](std::string_view url) -> std::string {
    auto u = ParseURL(url);
    if (!u) return "";
    // Points into the shared settings, which the closure keeps alive; for a scheme other than http
    // and https it stays empty and the URL goes direct.
    std::string_view proxy;
    if (u->scheme == "https") proxy = s->https_proxy;
    if (u->scheme == "http") proxy = s->http_proxy;
    if (proxy.empty() || s->all_direct) return "";
    const auto addr = ParseIP(u->hp.host);
    if (IsLoopback(u->hp.host, addr)) return "";
    // A rule can only make a URL go direct, so the order of the rules does not change the answer.
    for (const auto& rule : s->rules) {
      if (rule->Match(u->hp.host, u->hp.port, addr)) return "";
    }
    return std::string(proxy);
  };
}

// Applies the same exceptions without any proxy setting, so the scheme matters only for the
// default port. A URL that does not parse gives false, even when the list is "*".
BypassFunc NoProxyMatcher(std::string_view list) {
  auto s = std::make_shared<Settings>();
  ParseNoProxy(list, *s);
  return [s = std::shared_ptr<const Settings>(s)](std::string_view url) {
    auto u = ParseURL(url);
    if (!u) return false;
    if (s->all_direct) return true;
    const auto addr = ParseIP(u->hp.host);
    if (IsLoopback(u->hp.host, addr)) return true;
    for (const auto& rule : s->rules) {
      if (rule->Match(u->hp.host, u->hp.port, addr)) return true;
    }
    return false;
  };
}

}  // namespace corvalt::net
