// The RPC client's HttpTransport on the shared HTTP client (foundation/net/client.h): HTTP/2
// over TLS when the server offers it, HTTP/1.1 otherwise, h2c when the client is set up for it.
#pragma once

#include <memory>

#include "foundation/net/client.h"
#include "foundation/rpc/client.h"

namespace corvalt::rpc {

std::shared_ptr<HttpTransport> NewHttpTransport(std::shared_ptr<net::Client> client);

}  // namespace corvalt::rpc
