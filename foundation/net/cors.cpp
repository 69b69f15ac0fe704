/*
 * Decides whether a browser origin may call a handler, and answers CORS requests in front of that
 * handler. The wrapper asks the policy about the Origin header, writes the response headers for an
 * accepted one, then either ends the request itself with 204 or 403 or passes it on. The policy
 * splits the origin into scheme and host before it tries exact origins, local hosts and https
 * domains, in that order.
 */
#include "foundation/net/cors.h"

#include <algorithm>
#include <cctype>

namespace corvalt::net {

namespace {

// Both views point into the text given to ParseOrigin and are valid only as long as that text is.
struct Origin {
  std::string_view scheme;
  std::string_view host;  // without brackets for IPv6 literals
};

// Splits "scheme://host[:port]"; fails for every other shape.
bool ParseOrigin(std::string_view text, Origin* out) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view scheme = text.substr(0, sep);
  bool scheme_ok = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
  if (!scheme_ok) return false;
  std::string_view authority = text.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@\\ ") != std::string_view::npos) {
    return false;
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:443" close is 4, so host becomes "::1" and port "443".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  if (!std::all_of(port.begin(), port.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return false;
  }
  out->scheme = scheme;
  out->host = host;
  return true;
}

bool HostInDomain(std::string_view host, std::string_view domain) {
  // Without this check an empty domain would match a host that ends in a dot.
  if (domain.empty()) return false;
  if (host == domain) return true;
  // The character before the suffix must be a dot. "app.corvalt.test" and "evilcorvalt.test" both
  // have 16 characters and end in the 12 of "corvalt.test", but index 3 holds '.' in the first and
  // 'l' in the second.
  return host.size() > domain.size() + 1 && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool OriginPolicy::Allows(std::string_view origin) const {
  Origin o;
  if (!ParseOrigin(origin, &o)) return false;
  if (std::find(origins.begin(), origins.end(), origin) != origins.end()) return true;
  // Tested before the https rule, so that plain http pages from these hosts pass.
  if (std::find(local_hosts.begin(), local_hosts.end(), o.host) != local_hosts.end()) return true;
  if (o.scheme != "https") return false;
  return std::any_of(domains.begin(), domains.end(),
                     [&](const std::string& d) { return HostInDomain(o.host, d); });
}

std::shared_ptr<Handler> Wrap(std::shared_ptr<Handler> next, CorsOptions options) {
  return MakeHandler(
      [next = std::move(next), options = std::move(options)](Request& req, ResponseWriter& w) {
        auto origin = req.headers.Get("Origin");
        bool has_origin = origin && !origin->empty();
        bool accepted = has_origin && options.allowed.Allows(*origin);
        if (accepted) {
          w.Header().Set("Access-Control-Allow-Origin", *origin);
          // Added rather than set, so that other Vary values stay in place.
          w.Header().Add("Vary", "Origin");
          if (!options.expose_headers.empty()) {
            w.Header().Set("Access-Control-Expose-Headers", options.expose_headers);
          }
        }
        // Must precede the 403 branch: a foreign preflight gets 204 too, but without
        // Access-Control-Allow-Origin, which makes the browser hold back the real request.
        if (req.method == "OPTIONS") {
          w.Header().Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
          if (auto h = req.headers.Get("Access-Control-Request-Headers"); h && !h->empty()) {
            w.Header().Set("Access-Control-Allow-Headers", *h);
          }
          w.Header().Set("Access-Control-Max-Age", "600");
          w.WriteHeader(204);
          return;
        }
        // A request without an Origin header is not foreign and goes on to the handler.
        if (has_origin && !accepted && options.refuse_foreign_origins) {
          WriteError(w, "origin not allowed", 403);
          return;
        }
        next->Serve(req, w);
      });
}

}  // namespace corvalt::net
