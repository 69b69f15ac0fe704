/*
 * Allow takes the Origin header, has AllowedOrigin judge it through a net::OriginPolicy, and
 * touches the response only when that agrees.
 */
#include "corvalt-client/internal/corsutil/corsutil.h"

#include <string>

#include "foundation/net/cors.h"

namespace corvalt::client::corsutil {

bool AllowedOrigin(std::string_view origin, std::string_view domain) {
  if (origin.empty() || domain.empty()) return false;
  net::OriginPolicy policy;
  policy.domains = {std::string(domain)};
  return policy.Allows(origin);
}

bool Allow(net::ResponseWriter& w, const net::Request& req, std::string_view domain) {
  auto origin = req.headers.Get("Origin");
  if (origin && AllowedOrigin(*origin, domain)) {
    auto& h = w.Header();
    h.Set("Access-Control-Allow-Origin", *origin);
    h.Set("Access-Control-Allow-Methods", "*");
    h.Set("Access-Control-Allow-Headers", "*");
    h.Set("Access-Control-Expose-Headers", "X-Page-Source-Hash");
    // Add, unlike Set, keeps values already in Vary. Caches need Origin there because the echoed
    // header differs from one origin to the next.
    h.Add("Vary", "Origin");
  }
  return req.method == "OPTIONS";
}

bool HasOrigin(const net::Request& req) { return req.headers.Has("Origin"); }

}  // namespace corvalt::client::corsutil
