// Cross-origin wrapper for the execution agent's loopback servers (the local debugger server and
// the recording front), whose routes are called by the platform's web pages in the user's
// browser, and the path normaliser that lets those pages use the short "/api/v..." paths.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log/log.h"
#include "foundation/net/guard.h"
#include "foundation/net/http.h"

namespace corvalt::agent::corsutil {

// The registrable domain under which the platform serves its web application; its pages' origins
// are this domain or a subdomain of it (the build setting CORVALT_WEBAPP_DOMAIN, shared with the
// client's local servers).
inline constexpr std::string_view kWebAppDomain = CORVALT_WEBAPP_DOMAIN;

struct Settings {
  std::string expose_headers;
  std::vector<std::string> extra_origins;
};
using Option = std::function<void(Settings&)>;

// Sets "Access-Control-Expose-Headers" for accepted origins (one comma-separated list).
Option WithExposeHeaders(std::string headers);
// Accepts these exact origins too (see AllowedOrigin).
Option WithExtraOrigins(std::vector<std::string> origins);

// Adds the cross-origin headers for accepted origins and answers every preflight (OPTIONS) with
// 204 without calling `next`. A request whose Origin is not accepted is refused with 403; a
// request without an Origin (not from a browser page) reaches `next` unchanged.
std::shared_ptr<net::Handler> Wrap(std::shared_ptr<net::Handler> next,
                                   std::initializer_list<Option> options = {});

// Whether a browser origin may use the agent's loopback servers: the web application's domain
// or a subdomain of it over https (the web application is only served over https; a plain-http
// page claiming its host may have been injected on the way), or one of the exact origins in
// `extra` (the CV_ALLOWED_ORIGINS setting, for a developer's own pages). Pages on this machine
// ("http://localhost:1234") are foreign unless named there: any local program can serve one.
// Exact, case-sensitive comparison.
bool AllowedOrigin(std::string_view origin, const std::vector<std::string>& extra = {});

// The guard of a loopback server that the web application's pages call (the local debugger
// server, the recording front): a Host that is a loopback name or address or one of
// `local_hosts` (the names of the server's certificate, under which the pages reach it), the
// origins of AllowedOrigin with `extra_origins`, and a JSON body on the routes `json_route`
// names. A caller on this machine must run as the agent's user, root or one of the users of
// `callers` (an Origin proves nothing: any local program can send one).
struct LocalCallers {
  log::Logger log;                // where refused callers are logged
  std::vector<uint32_t> allowed;  // CV_ALLOWED_LOCAL_USERS
  std::string listener;           // the server's name in those entries
};
std::shared_ptr<net::Handler> Guard(std::shared_ptr<net::Handler> next,
                                    std::vector<std::string> extra_origins,
                                    std::vector<std::string> local_hosts,
                                    std::function<bool(const net::Request&)> json_route,
                                    LocalCallers callers);

// Puts "/agent" in front of request paths that begin with "/api/v" before calling `next`.
std::shared_ptr<net::Handler> NormalizeBase(std::shared_ptr<net::Handler> next);

}  // namespace corvalt::agent::corsutil
