// The RPC client's HttpTransport on the HTTP/2 stream client (foundation/net/h2client.h), for
// server streams that must notice a dead connection by themselves.
#pragma once

#include <memory>

#include "foundation/net/h2client.h"
#include "foundation/rpc/client.h"

namespace corvalt::rpc {

std::shared_ptr<HttpTransport> NewH2Transport(std::shared_ptr<net::H2Client> client);

}  // namespace corvalt::rpc
