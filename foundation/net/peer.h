// Checks on who is calling: whether a request's peer is this machine.
#pragma once

#include <memory>
#include <string_view>

#include "foundation/net/http.h"

namespace corvalt::net {

// True for a loopback address: 127.0.0.0/8, ::1, and IPv4-mapped ::ffff:127.x.y.z. Accepts
// "ip", "ip:port" and "[ipv6]:port" (the form of Request::remote_addr); anything that does not
// parse as an address is not loopback.
bool IsLoopbackAddr(std::string_view addr);

// Whether the request came from this machine.
inline bool IsLoopbackPeer(const Request& req) { return IsLoopbackAddr(req.remote_addr); }

// Wraps `next` so that only loopback peers reach it; others get 403 "forbidden".
std::shared_ptr<Handler> RequireLoopback(std::shared_ptr<Handler> next);

}  // namespace corvalt::net
