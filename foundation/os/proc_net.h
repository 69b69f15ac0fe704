// The kernel's tables of TCP sockets, /proc/net/tcp and /proc/net/tcp6: what can be known of the
// machine's sockets where netlink's socket diagnostics cannot be asked (a kernel or sandbox
// without them). They show less than the diagnostics do: neither IPV6_V6ONLY nor the device a
// socket is bound to. A kernel without IPv6 (built without it, or booted with ipv6.disable=1)
// has no tcp6 table, and no IPv6 socket to list there.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "foundation/base/error.h"

namespace corvalt::os {

// One socket of the tables, as the kernel prints it.
struct ProcNetSocket {
  bool v6 = false;  // of tcp6: IPv6 addresses (an IPv4 one mapped, ::ffff:a.b.c.d)
  // Addresses in network byte order: 4 bytes used for IPv4.
  std::array<unsigned char, 16> local{};
  uint16_t local_port = 0;
  std::array<unsigned char, 16> remote{};
  uint16_t remote_port = 0;
  unsigned state = 0;  // the kernel's TCP state (kProcNetListen for a listener)
  uint32_t uid = 0;
  uint64_t inode = 0;  // 0 for a socket its program has let go of
};

// The kernel's number of the listening state ("0A" in the tables).
inline constexpr unsigned kProcNetListen = 10;

// Hands each socket of a table's text (of tcp6 when `v6`) to `take`. The first line names the
// columns; lines that do not read are passed over.
void ParseProcNetTcp(std::string_view table, bool v6,
                     const std::function<void(const ProcNetSocket&)>& take);

// Reads /proc/net/tcp (tcp6 when `v6`) line by line, as ParseProcNetTcp does its text: a busy
// machine's table is never held whole. An error when it cannot be opened or read to its end;
// tcp6 missing where the kernel has no IPv6 (KernelHasIPv6) is an empty table. `dir` is where
// the tables are, another folder only for tests.
Status ReadProcNetTcp(bool v6, const std::function<void(const ProcNetSocket&)>& take,
                      std::string_view dir = "/proc/net");

// Whether the kernel makes IPv6 sockets: false where it refuses the family (EAFNOSUPPORT), as a
// kernel built without IPv6 or booted with ipv6.disable=1 does.
bool KernelHasIPv6();

}  // namespace corvalt::os
