// The proxy settings of the process environment, for the few outgoing calls that must honour
// them (the client itself never reads them; see client.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/net/client.h"

namespace corvalt::net {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> LookupProcessEnv(std::string_view name);

// A proxy choice made from the environment the way command-line tools read it:
// - "https" URLs use HTTPS_PROXY (else https_proxy), "http" URLs HTTP_PROXY (else http_proxy);
//   HTTP_PROXY is ignored when REQUEST_METHOD is set (a CGI request may have set it from a
//   "Proxy:" header). A value without a scheme is taken as "http://" plus the value.
// - "localhost" (in any case) and loopback addresses (IPv4-mapped ones too) are always reached
//   directly.
// - NO_PROXY (else no_proxy) lists what is reached directly, separated by commas: "*" for
//   everything; a host name ("example.com" covers it and its subdomains, ".example.com" and
//   "*.example.com" only the subdomains); an IP address or a CIDR range; each with an optional
//   ":port" that must then match too.
// The variables are read once, when the function is made.
ProxyFunc ProxyFromEnvironment(const EnvLookup& lookup = LookupProcessEnv);

// Whether a URL is to be reached directly under a NO_PROXY list as read above (comma-separated
// entries with the same rules; "localhost" and loopback addresses always match), for callers
// that hold such a list apart from the environment. A URL that cannot be parsed never matches.
using BypassFunc = std::function<bool(std::string_view url)>;
BypassFunc NoProxyMatcher(std::string_view list);

}  // namespace corvalt::net
