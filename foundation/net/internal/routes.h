// The kernel's routes, asked for where a packet to a caller's address would end: on this machine
// or beyond it.
#pragma once

#include <cstdint>

#include "foundation/base/error.h"
#include "foundation/net/socket_end.h"

namespace corvalt::net::internal {

// The kernel's route to an address, as far as it tells where a packet to it ends.
struct Route {
  enum class Kind {
    kUnicast,      // to a gateway or a neighbour, through the route's device
    kLocal,        // an address of this machine's
    kAnycast,      // an anycast address this machine answers (IPv6's subnet-router ones)
    kBroadcast,    // delivered here as well as on the link
    kMulticast,    // likewise
    kUnreachable,  // no route, or one that ends nowhere: unreachable, blackhole, prohibit
    kOther,        // any other type the kernel may give
  };
  Kind kind = Kind::kOther;
  // The device of a unicast route is a loopback one: what is sent on it comes back here.
  bool through_loopback = false;

  // Whether a packet to the address leaves this machine: only on a unicast route through a
  // device that is not loopback. On every other route the address is this machine's, or
  // reaches no other machine.
  bool LeavesThisMachine() const { return kind == Kind::kUnicast && !through_loopback; }
};

// The kernel's route to the address of `to`, asked of the routing table over netlink: through
// the interface `device`, or wherever the kernel would send it when 0 (an address that any
// interface of this machine holds is then local). A route that ends nowhere is an answer
// (kUnreachable), not an error.
Result<Route> RouteTo(const SocketEnd& to, uint32_t device);

// The interface that holds the address of `end` as one of this machine's (the device of its
// local route); 0 when no interface holds it.
Result<uint32_t> DeviceHolding(const SocketEnd& end);

}  // namespace corvalt::net::internal
