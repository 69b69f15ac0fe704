// Single-host reverse proxy: forwards every request to one upstream and streams the answer
// back, pushing each piece to the client as soon as it arrives (event streams and long polls
// pass through unbuffered).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "foundation/base/error.h"
#include "foundation/net/client.h"
#include "foundation/net/http.h"

namespace corvalt::net {

struct ReverseProxyOptions {
  // The client that talks to the upstream; a private one (no time-out, no redirects followed
  // by the proxy's requests) when unset.
  std::shared_ptr<Client> client;
  // Told of each request whose upstream call failed, just before the 502 goes out, so that the
  // owner can log it in its own words.
  std::function<void(const Request&, const Error&)> on_error;
};

// `target` is the upstream's base URL ("http://127.0.0.1:4723/base"); a request's path is
// joined to the target's path and the two queries are combined. Hop-by-hop header fields are
// not forwarded in either direction, "X-Forwarded-For" gains the client's address, and the
// upstream's own "Access-Control-*" fields are dropped so that the proxy's CORS wrapper alone
// decides cross-origin access. When the upstream cannot be reached the client gets 502 with
// "upstream error: " and the error. Fails when `target` is not an http(s) URL.
Result<std::shared_ptr<Handler>> NewReverseProxy(std::string_view target,
                                                 ReverseProxyOptions options = {});

}  // namespace corvalt::net
