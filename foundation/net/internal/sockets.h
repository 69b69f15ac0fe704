// Sockets that no child program inherits. Every socket the net layer opens (listeners,
// accepted connections, outgoing connections, libcurl's) is close-on-exec from its creation,
// so that a program started later from any thread cannot hold a connection or a port open.
#pragma once

#include <boost/system/error_code.hpp>
#include <functional>
#include <string>

struct sockaddr_storage;

namespace corvalt::net::internal {

#ifdef _WIN32
using NativeSocket = unsigned long long;  // SOCKET
#else
using NativeSocket = int;
#endif

// A new socket, close-on-exec; -1 and `ec` on failure.
NativeSocket OpenSocket(int family, int type, int protocol, boost::system::error_code& ec);

// Accepts one connection from a non-blocking listener, close-on-exec; -1 and `ec` (would_block
// when none is waiting) on failure.
NativeSocket AcceptSocket(NativeSocket listener, boost::system::error_code& ec);

// Runs `create`, which makes descriptors it cannot mark itself (libcurl's multi handle makes a
// socket pair of its own), and marks the sockets that appeared meanwhile close-on-exec.
void MarkNewSocketsCloseOnExec(const std::function<void()>& create);

// An IPv4 or IPv6 socket address as the net layer writes addresses: "1.2.3.4:80", "[::1]:80".
std::string SocketAddressText(const sockaddr_storage& address);

}  // namespace corvalt::net::internal
