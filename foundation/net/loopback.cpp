/*
 * Accepts the name localhost by a case-insensitive comparison and leaves any other text to the
 * SocketEnd address parser.
 */
#include "foundation/net/loopback.h"

#include "foundation/base/strings.h"
#include "foundation/net/socket_end.h"

namespace corvalt::net {

bool IsLoopbackAddr(std::string_view addr) {
  auto end = SocketEnd::ParseHost(addr);
  return end && end->IsLoopback();
}

bool IsLoopbackHost(std::string_view host) {
  return ToLower(host) == "localhost" || IsLoopbackAddr(host);
}

}  // namespace corvalt::net
