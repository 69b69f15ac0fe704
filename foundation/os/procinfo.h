// What the system tells about a running process that is not necessarily our child: the program
// file it runs, when it started, how many threads it runs and the ports its process tree listens
// on. Used to make sure that a process named in a pid file is still the program that wrote it
// there before it is ended, and that a started driver itself answers on its port.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"

namespace corvalt::os {

// The path of the program file the process runs, or nullopt when it cannot be read (the process
// is gone, or belongs to someone we may not inspect). A program file that was removed or
// replaced since the start reads "<path> (deleted)".
std::optional<std::string> ProcessExecutable(int pid);

// When the process started, on the system clock (to about a hundredth of a second), or nullopt
// when it is gone.
std::optional<std::chrono::system_clock::time_point> ProcessStartedAt(int pid);

// Whether process `pid`, a descendant of it, or a member of the process group it leads holds open
// a TCP socket that listens on `port` and takes the connections a caller makes to `host`, an IP
// literal ("127.0.0.1", "::1", "[::1]"): for an IPv4 address, an IPv4 listener on it or on
// 0.0.0.0, or an IPv6 one on it mapped (::ffff:a.b.c.d) or on :: without IPV6_V6ONLY; for an
// IPv6 address, an IPv6 listener on it or on ::. Tells a supervised program's own listener apart
// from another program that took its port for the address the program is dialed at. Where the
// kernel's socket diagnostics cannot be asked (no netlink), its /proc tables tell, which do not
// show IPV6_V6ONLY: an IPv6 listener on :: is then taken to take IPv4 connections too. False when
// it cannot be found out (a name rather than an address, no readable socket report).
bool ProcessTreeListensOn(int pid, std::string_view host, int port);

// A TCP listener as the kernel reports it (its socket diagnostics or its /proc tables).
struct ReportedListener {
  int family = 0;                           // AF_INET or AF_INET6
  std::array<unsigned char, 16> address{};  // 4 bytes used for AF_INET
  // IPV6_V6ONLY of an IPv6 listener; unknown when the report did not carry it.
  std::optional<bool> v6_only;
  uint64_t inode = 0;
};

// Where ProcessTreeListensOn learns the listeners on a port; a test gives its own.
struct ListenerReports {
  // The listeners of a family on a port, from a dump of the kernel's socket diagnostics; an
  // error when the dump cannot be read whole (no netlink socket, a failed request or reply).
  std::function<Result<std::vector<ReportedListener>>(int family, int port)> dump;
  // The same from the kernel's /proc tables; a kernel without IPv6 has none of that family.
  std::function<Result<std::vector<ReportedListener>>(int family, int port)> read_table;
  // Whether the socket diagnostics see TCP sockets here at all: a listener of our own, looked
  // for with `dump`.
  std::function<Result<bool>()> sees_tcp;
};

// The kernel's own ways of telling.
ListenerReports SystemListenerReports();

// The TCP listeners of `families` on `port`: from the socket diagnostics, or from the /proc
// tables where they cannot tell: a family whose dump failed, and every family when no dump
// found a listener and the diagnostics are not known to see TCP sockets here (some sandboxes
// answer every dump empty). A port without listeners costs one look for our own listener, never
// a reading of the tables where the diagnostics see sockets. An error when a table needed
// cannot be read.
Result<std::vector<ReportedListener>> ListTcpListeners(const std::vector<int>& families, int port,
                                                       const ListenerReports& reports);

// How many threads the process runs now, or nullopt when it is gone.
std::optional<int> ProcessThreads(int pid);

}  // namespace corvalt::os
