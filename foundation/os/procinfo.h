// What the system tells about a running process that is not necessarily our child: the program
// file it runs, when it started, how many threads it runs and the ports its process tree listens
// on. Used to make sure that a process named in a pid file is still the program that wrote it
// there before it is ended, and that a started driver itself answers on its port.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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

// How many threads the process runs now, or nullopt when it is gone.
std::optional<int> ProcessThreads(int pid);

}  // namespace corvalt::os
