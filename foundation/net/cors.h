// Cross-origin wrapper for local servers that the platform's web pages call from the browser.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/net/http.h"

namespace corvalt::net {

// Which browser origins may call a wrapped handler. An origin is accepted only in its plain
// form "scheme://host[:port]"; anything else (a path, user info, "null") is foreign.
struct OriginPolicy {
  // Exact origins, e.g. "https://app.example.com".
  std::vector<std::string> origins;
  // Hosts whose https pages are accepted on any port, together with every subdomain:
  // "example.com" admits "https://example.com" and "https://a.b.example.com:8443".
  std::vector<std::string> domains;
  // Hosts accepted with any scheme and port, exactly: pages served from this machine
  // ("localhost", "127.0.0.1").
  std::vector<std::string> local_hosts;

  bool Allows(std::string_view origin) const;
};

struct CorsOptions {
  OriginPolicy allowed;
  // "Access-Control-Expose-Headers" for accepted origins; not sent when empty.
  std::string expose_headers;
  // Requests that carry an Origin the policy refuses are answered 403 "origin not allowed"
  // without reaching the handler, so that a foreign page cannot drive the server with simple
  // requests that need no preflight. Preflights are still answered.
  bool refuse_foreign_origins = true;
};

// Answers preflights ("OPTIONS", whatever the origin) with 204, the allowed methods "GET, POST,
// DELETE, OPTIONS", the requested headers and a max age of 600 s; for an accepted Origin sets
// "Access-Control-Allow-Origin" to it and adds "Origin" to "Vary". Never allows credentials.
std::shared_ptr<Handler> Wrap(std::shared_ptr<Handler> next, CorsOptions options);

}  // namespace corvalt::net
