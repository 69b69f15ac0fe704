// The single-host reverse proxy of the execution agent's loopback fronts (the debugger's
// page-context and session-action routes): streams the upstream's reply, drops its own
// cross-origin headers so that only the local CORS wrapper decides, and answers an unreachable
// or failing upstream with 502 "upstream error: ..." after logging the owner's warning.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/net/client.h"
#include "foundation/net/http.h"

namespace corvalt::agent::proxyutil {

// `warning` is logged with `path` and `error` for each failed upstream call. `client` may be
// shared between proxies (one per front); a private one is made when it is null.
Result<std::shared_ptr<net::Handler>> NewReverseProxy(std::string_view target, std::string warning,
                                                      const log::Logger& logger,
                                                      std::shared_ptr<net::Client> client = {});

}  // namespace corvalt::agent::proxyutil
