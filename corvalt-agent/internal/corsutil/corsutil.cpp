#include "corvalt-agent/internal/corsutil/corsutil.h"

#include "foundation/base/strings.h"
#include "foundation/net/cors.h"

namespace corvalt::agent::corsutil {

namespace {

const net::OriginPolicy& Policy() {
  static const net::OriginPolicy policy{
      .origins = {},
      .domains = {std::string(kWebAppDomain)},
      .local_hosts = {"localhost", "127.0.0.1"},
  };
  return policy;
}

}  // namespace

Option WithExposeHeaders(std::string headers) {
  return [headers = std::move(headers)](Settings& s) { s.expose_headers = headers; };
}

bool AllowedOrigin(std::string_view origin) { return Policy().Allows(origin); }

std::shared_ptr<net::Handler> Wrap(std::shared_ptr<net::Handler> next,
                                   std::initializer_list<Option> options) {
  Settings settings;
  for (const auto& opt : options) opt(settings);
  net::CorsOptions cors;
  cors.allowed = Policy();
  cors.expose_headers = std::move(settings.expose_headers);
  cors.refuse_foreign_origins = true;
  return net::Wrap(std::move(next), std::move(cors));
}

std::shared_ptr<net::Handler> NormalizeBase(std::shared_ptr<net::Handler> next) {
  return net::MakeHandler([next = std::move(next)](net::Request& req, net::ResponseWriter& w) {
    if (StartsWith(req.path, "/api/v")) {
      req.path = "/agent" + req.path;
      if (!req.raw_path.empty()) req.raw_path = "/agent" + req.raw_path;
      if (StartsWith(req.target, "/api/v")) req.target = "/agent" + req.target;
    }
    next->Serve(req, w);
  });
}

}  // namespace corvalt::agent::corsutil
