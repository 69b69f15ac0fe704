// A bare TCP connection check: whether something accepts connections at an address, for callers
// that must wait for a local service to come up before handing its address to another program.
#pragma once

#include <chrono>
#include <string_view>

#include "foundation/base/context.h"
#include "foundation/base/error.h"

namespace corvalt::net {

// Opens a TCP connection to "host:port" ("[::1]:port" for IPv6) and closes it again at once.
// Fails like "dial tcp 127.0.0.1:9: connect: connection refused" (satisfying Is() with
// kErrConnectionRefused), "dial tcp 127.0.0.1:9: i/o timeout" after `timeout`, or with the
// context's error when it ends first.
Status DialTCP(const Context& ctx, std::string_view address, std::chrono::milliseconds timeout);

// The local address of the interface through which this machine would reach `address` ("ip:port",
// "[v6]:port"; a literal address, never a name to look up): a UDP socket is connected towards it,
// which sends nothing and only makes the system choose the route, and its own address is read
// back ("192.168.1.20"). Fails when the address does not parse or no route leads there.
Result<std::string> LocalAddressToward(std::string_view address);

}  // namespace corvalt::net
