// Whether an address or a host names this machine's loopback: the rule of every listener that
// must stay on this machine and of every cleartext URL allowed only to it. Small on purpose, so
// that a component that needs only this links neither the servers nor the checks on callers.
#pragma once

#include <string_view>

namespace corvalt::net {

// True for a loopback address: 127.0.0.0/8, ::1, and IPv4-mapped ::ffff:127.x.y.z. Accepts
// "ip", "ip:port" and "[ipv6]:port" (the form of Request::remote_addr); anything that does not
// parse as an address is not loopback.
bool IsLoopbackAddr(std::string_view addr);

// True for a host that keeps a listener, or a peer, to this machine: the name "localhost" (in any
// case) or a loopback address as IsLoopbackAddr reads it. "" (every interface) is not.
bool IsLoopbackHost(std::string_view host);

}  // namespace corvalt::net
