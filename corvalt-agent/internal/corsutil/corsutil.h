// Cross-origin wrapper for the execution agent's loopback servers (the local debugger server and
// the recording front), whose routes are called by the platform's web pages in the user's
// browser, and the path normaliser that lets those pages use the short "/api/v..." paths.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/net/http.h"

namespace corvalt::agent::corsutil {

// The registrable domain under which the platform serves its web application; its pages' origins
// are this domain or a subdomain of it (the build setting CORVALT_WEBAPP_DOMAIN, shared with the
// client's local servers).
inline constexpr std::string_view kWebAppDomain = CORVALT_WEBAPP_DOMAIN;

struct Settings {
  std::string expose_headers;
};
using Option = std::function<void(Settings&)>;

// Sets "Access-Control-Expose-Headers" for accepted origins (one comma-separated list).
Option WithExposeHeaders(std::string headers);

// Adds the cross-origin headers for accepted origins and answers every preflight (OPTIONS) with
// 204 without calling `next`. A request whose Origin is not accepted is refused with 403; a
// request without an Origin (not from a browser page) reaches `next` unchanged.
std::shared_ptr<net::Handler> Wrap(std::shared_ptr<net::Handler> next,
                                   std::initializer_list<Option> options = {});

// Whether a browser origin may use the agent's loopback servers: its host (port ignored) is
// "localhost" or "127.0.0.1" (any scheme), or the web application's domain or a subdomain of it
// over https (the web application is only served over https; a plain-http page claiming its
// host may have been injected on the way). Exact, case-sensitive comparison.
bool AllowedOrigin(std::string_view origin);

// Puts "/agent" in front of request paths that begin with "/api/v" before calling `next`.
std::shared_ptr<net::Handler> NormalizeBase(std::shared_ptr<net::Handler> next);

}  // namespace corvalt::agent::corsutil
