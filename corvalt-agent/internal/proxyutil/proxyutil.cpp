#include "corvalt-agent/internal/proxyutil/proxyutil.h"

#include "foundation/net/proxy.h"

namespace corvalt::agent::proxyutil {

Result<std::shared_ptr<net::Handler>> NewReverseProxy(std::string_view target, std::string warning,
                                                      const log::Logger& logger,
                                                      std::shared_ptr<net::Client> client) {
  net::ReverseProxyOptions opts;
  opts.client = std::move(client);
  opts.on_error = [warning = std::move(warning), logger](const net::Request& req,
                                                         const Error& err) {
    logger.Warn(warning, log::String("path", req.path), log::Err(err));
  };
  return net::NewReverseProxy(target, std::move(opts));
}

}  // namespace corvalt::agent::proxyutil
