#include "foundation/net/arrival.h"

#include <algorithm>
#include <vector>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#endif

namespace corvalt::net {

namespace {

constexpr size_t kEthernetHeader = 14;
constexpr unsigned kEthertypeIPv4 = 0x0800;
constexpr unsigned kEthertypeIPv6 = 0x86dd;

}  // namespace

SynPath SynPathOf(std::span<const unsigned char> saved) {
  if (saved.empty()) return SynPath::kNotKept;
  // Both addresses zero, and an ethertype that the IP header after it bears out.
  if (saved.size() <= kEthernetHeader ||
      !std::all_of(saved.begin(), saved.begin() + 12, [](unsigned char b) { return b == 0; })) {
    return SynPath::kDevice;
  }
  const unsigned ethertype = (unsigned{saved[12]} << 8) | saved[13];
  const unsigned version = saved[kEthernetHeader] >> 4;
  if ((ethertype == kEthertypeIPv4 && version == 4) ||
      (ethertype == kEthertypeIPv6 && version == 6)) {
    return SynPath::kLoopback;
  }
  return SynPath::kDevice;
}

namespace internal {

#ifdef __linux__

bool KeepSyns(std::intptr_t listener) {
  // 2: the link-layer header too (Linux 5.10); 1 would keep the IP header alone, which cannot
  // tell the path, and costs the kernel memory for nothing.
  const int full = 2;
  return ::setsockopt(static_cast<int>(listener), IPPROTO_TCP, TCP_SAVE_SYN, &full, sizeof full) ==
         0;
}

SynPath TakeSynPath(std::intptr_t socket) {
  // A SYN's headers: a link header, 60 bytes of IPv4 header at most and 60 of TCP. IPv6
  // extension headers, which a sender may add, can make them longer: the kernel then says how
  // long, and they are read again whole (a SYN not read would pass for one not kept).
  unsigned char saved[512];
  socklen_t len = sizeof saved;
  const int fd = static_cast<int>(socket);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_SAVED_SYN, saved, &len) == 0) {
    return SynPathOf(std::span<const unsigned char>(saved, std::min<size_t>(len, sizeof saved)));
  }
  if (errno != EINVAL || len <= sizeof saved || len > 65536) return SynPath::kNotKept;
  std::vector<unsigned char> longer(len);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_SAVED_SYN, longer.data(), &len) != 0) {
    return SynPath::kNotKept;
  }
  longer.resize(std::min<size_t>(len, longer.size()));
  return SynPathOf(longer);
}

bool ConnectionReset(std::intptr_t socket) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < sizeof info.tcpi_state) {
    return false;
  }
  // Ours is neither closed nor closing: a connection closed by its caller only is CLOSE_WAIT.
  return info.tcpi_state == TCP_CLOSE;
}

#else

bool KeepSyns(std::intptr_t) { return false; }
SynPath TakeSynPath(std::intptr_t) { return SynPath::kNotKept; }
bool ConnectionReset(std::intptr_t) { return false; }

#endif

}  // namespace internal

}  // namespace corvalt::net
