// Sockets that no child program inherits. Every socket the net layer opens (listeners,
// accepted connections, outgoing connections, libcurl's) is close-on-exec from its creation,
// so that a program started later from any thread cannot hold a connection or a port open.
#pragma once

#include <boost/system/error_code.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/net/arrival.h"
#include "foundation/net/socket_end.h"

namespace corvalt::net::internal {

#ifdef _WIN32
using NativeSocket = unsigned long long;  // SOCKET
#else
using NativeSocket = int;
#endif

// A new socket, close-on-exec; -1 and `ec` on failure.
NativeSocket OpenSocket(int family, int type, int protocol, boost::system::error_code& ec);

// Accepts one connection from a non-blocking listener, close-on-exec; -1 and `ec` (would_block
// when none is waiting) on failure. `remote`, when given, receives the caller's end as accept(2)
// returned it, or nothing when it gave none that is an IPv4 or IPv6 address. That end is the one
// to go by: asked later, the system no longer tells it once the caller has reset the connection.
// `arrival`, when given, receives how the connection came (the SYN the kernel kept for it, where
// the listener keeps them: KeepSyns) and the socket.
NativeSocket AcceptSocket(NativeSocket listener, boost::system::error_code& ec,
                          std::optional<SocketEnd>* remote = nullptr, Arrival* arrival = nullptr);

// This end of a connected socket; nothing when it cannot be read.
std::optional<SocketEnd> LocalEnd(NativeSocket socket);

// Answers a caller refused before anything was read from it, for the socket to be closed next:
// `response` is written as far as the socket takes it at once, our side is shut down, and what
// the caller sent already is dropped (a close with unread data would reset the connection, and
// could destroy the answer before the caller reads it).
void RefuseUnread(NativeSocket socket, std::string_view response);

// Runs `create`, which makes descriptors it cannot mark itself (libcurl's multi handle makes a
// socket pair of its own), and marks the sockets that appeared meanwhile close-on-exec.
void MarkNewSocketsCloseOnExec(const std::function<void()>& create);

}  // namespace corvalt::net::internal
