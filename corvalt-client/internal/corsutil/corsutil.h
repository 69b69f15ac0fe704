// Cross-origin headers for the routes of the client's local servers that the web application's
// pages call from the user's browser ("/agent/ports", "/session/start", "/session/stop" and the
// agent web server's page routes).
#pragma once

#include <string_view>

#include "foundation/net/http.h"

namespace corvalt::client::corsutil {

// The registrable domain under which the platform serves its web application (the build setting
// CORVALT_WEBAPP_DOMAIN, shared with the execution agent's loopback servers).
inline constexpr std::string_view kWebAppDomain = CORVALT_WEBAPP_DOMAIN;

// Whether `origin` is one of the web application's pages: an https origin whose host (port
// ignored) is `domain` or a subdomain of it, compared byte for byte. The web application is only
// served over https; a plain-http page claiming its host may have been injected on the way.
bool AllowedOrigin(std::string_view origin, std::string_view domain = kWebAppDomain);

// Adds the cross-origin headers for an allowed Origin (echoed as received, methods and headers
// "*", "X-Page-Source-Hash" exposed, "Origin" added to "Vary") and answers whether the request is
// a preflight (method "OPTIONS"), whatever its origin. It refuses nothing itself: the caller
// answers a preflight 204 and handles everything else.
bool Allow(net::ResponseWriter& w, const net::Request& req,
           std::string_view domain = kWebAppDomain);

// True when the request carries an Origin header (a browser page made it).
bool HasOrigin(const net::Request& req);

}  // namespace corvalt::client::corsutil
