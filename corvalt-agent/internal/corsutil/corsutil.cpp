/*
 * Builds one origin policy and uses it for a plain check, for a guard in front of a server and for
 * the CORS wrapper, so the three agree on an origin when given the same extra list. Wrap runs its
 * options over a fresh Settings and then moves the fields into the CORS options. NormalizeBase
 * works apart from the policy and rewrites request paths on their way to the next handler.
 */
#include "corvalt-agent/internal/corsutil/corsutil.h"

#include "foundation/base/strings.h"
#include "foundation/net/cors.h"

namespace corvalt::agent::corsutil {

namespace {

// No local hosts are listed, so a loopback page gets in only through extra.
net::OriginPolicy Policy(std::vector<std::string> extra) {
  return net::OriginPolicy{
      .origins = std::move(extra),
      .domains = {std::string(kWebAppDomain)},
      .local_hosts = {},
  };
}

}  // namespace

Option WithExposeHeaders(std::string headers) {
  return [headers = std::move(headers)](Settings& s) { s.expose_headers = headers; };
}

Option WithExtraOrigins(std::vector<std::string> origins) {
  return [origins = std::move(origins)](Settings& s) { s.extra_origins = origins; };
}

bool AllowedOrigin(std::string_view origin, const std::vector<std::string>& extra) {
  return Policy(extra).Allows(origin);
}

std::shared_ptr<net::Handler> Guard(std::shared_ptr<net::Handler> next,
                                    std::vector<std::string> extra_origins,
                                    std::vector<std::string> local_hosts,
                                    std::function<bool(const net::Request&)> json_route,
                                    LocalCallers callers) {
  net::LocalGuardOptions opts;
  net::HoldToLocalUsers(opts, callers.log, std::move(callers.allowed), std::move(callers.listener));
  opts.local_hosts = std::move(local_hosts);
  // The policy is built once and lives in the closure, not once per request.
  opts.allowed_origin = [policy = Policy(std::move(extra_origins))](std::string_view origin) {
    return policy.Allows(origin);
  };
  opts.json_route = std::move(json_route);
  return net::GuardLocal(std::move(next), std::move(opts));
}

std::shared_ptr<net::Handler> Wrap(std::shared_ptr<net::Handler> next,
                                   std::initializer_list<Option> options) {
  Settings settings;
  for (const auto& opt : options) opt(settings);
  net::CorsOptions cors;
  cors.allowed = Policy(std::move(settings.extra_origins));
  cors.expose_headers = std::move(settings.expose_headers);
  cors.refuse_foreign_origins = true;
  return net::Wrap(std::move(next), std::move(cors));
}

std::shared_ptr<net::Handler> NormalizeBase(std::shared_ptr<net::Handler> next) {
  return net::MakeHandler([next = std::move(next)](net::Request& req, net::ResponseWriter& w) {
    if (StartsWith(req.path, "/api/v")) {
      req.path = "/agent" + req.path;
      if (!req.raw_path.empty()) req.raw_path = "/agent" + req.raw_path;
      // Tested separately, because a target may be a full URL while the path begins with "/api/v";
      // such a target stays as it is.
      if (StartsWith(req.target, "/api/v")) req.target = "/agent" + req.target;
    }
    next->Serve(req, w);
  });
}

}  // namespace corvalt::agent::corsutil
