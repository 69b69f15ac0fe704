#include "foundation/net/arrival.h"

#include <algorithm>
#include <vector>

#include "foundation/net/internal/kept_syns.h"
#include "foundation/os/netlink.h"

#ifdef __linux__
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#endif

namespace corvalt::net {

namespace {

constexpr size_t kEthernetHeader = 14;
constexpr size_t kEthernetAddress = 6;
constexpr unsigned kEthertypeIPv4 = 0x0800;
constexpr unsigned kEthertypeIPv6 = 0x86dd;
constexpr unsigned kEthertypeVlan = 0x8100;

// Whether the bytes at `at` begin the IP header the ethertype `type` names.
bool IpHeaderAt(std::span<const unsigned char> saved, size_t at, unsigned type) {
  if (saved.size() <= at) return false;
  const unsigned version = saved[at] >> 4;
  return (type == kEthertypeIPv4 && version == 4) || (type == kEthertypeIPv6 && version == 6);
}

unsigned TypeAt(std::span<const unsigned char> saved, size_t at) {
  return (unsigned{saved[at]} << 8) | saved[at + 1];
}

// The source of an Ethernet header before the IP header (a VLAN tag the device left in it
// between them); nothing when the header is not one.
std::optional<LinkAddress> EthernetSource(std::span<const unsigned char> saved) {
  if (saved.size() <= kEthernetHeader) return std::nullopt;
  size_t type_at = 2 * kEthernetAddress;
  if (TypeAt(saved, type_at) == kEthertypeVlan && saved.size() > kEthernetHeader + 4) type_at += 4;
  if (!IpHeaderAt(saved, type_at + 2, TypeAt(saved, type_at))) return std::nullopt;
  LinkAddress source;
  source.size = kEthernetAddress;
  std::copy_n(saved.begin() + kEthernetAddress, kEthernetAddress, source.bytes.begin());
  return source;
}

}  // namespace

Arrival ArrivalOf(std::span<const unsigned char> saved) {
  Arrival arrival;
  if (saved.empty()) return arrival;
  arrival.syn = SynPath::kDevice;
  arrival.syn_source = EthernetSource(saved);
  if (arrival.syn_source) {
    // Both addresses zero, and an ethertype that the IP header after it bears out: loopback.
    if (std::all_of(saved.begin(), saved.begin() + 2 * kEthernetAddress,
                    [](unsigned char b) { return b == 0; }) &&
        IpHeaderAt(saved, kEthernetHeader, TypeAt(saved, 2 * kEthernetAddress))) {
      arrival.syn = SynPath::kLoopback;
    }
    return arrival;
  }
  // No link header: the IP header comes first (a TUN device, a tunnel), and the device has no
  // link addresses. Any other header is of a shape not known here, its source not read.
  const unsigned version = saved[0] >> 4;
  if (version == 4 || version == 6) arrival.syn_source = LinkAddress{};
  return arrival;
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

Arrival TakeArrival(std::intptr_t socket) {
  // A SYN's headers: a link header, 60 bytes of IPv4 header at most and 60 of TCP. IPv6
  // extension headers, which a sender may add, can make them longer: the kernel then says how
  // long, and they are read again whole (a SYN not read would pass for one not kept).
  Arrival arrival;
  unsigned char saved[512];
  socklen_t len = sizeof saved;
  const int fd = static_cast<int>(socket);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_SAVED_SYN, saved, &len) == 0) {
    arrival = ArrivalOf(std::span<const unsigned char>(saved, std::min<size_t>(len, sizeof saved)));
  } else if (errno == EINVAL && len > sizeof saved && len <= 65536) {
    std::vector<unsigned char> longer(len);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_SAVED_SYN, longer.data(), &len) == 0) {
      longer.resize(std::min<size_t>(len, longer.size()));
      arrival = ArrivalOf(longer);
    }
  }
  arrival.socket = socket;
  return arrival;
}

EndState StateOf(std::intptr_t socket) {
  if (socket < 0) return EndState::kUnknown;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < sizeof info.tcpi_state) {
    return EndState::kUnknown;
  }
  return EndStateOf(info.tcpi_state);
}

EndState EndStateOf(uint8_t tcp_state) {
  switch (tcp_state) {
    case TCP_ESTABLISHED:
      return EndState::kOpen;
    case TCP_CLOSE_WAIT:
      return EndState::kCallerClosed;
    default:
      return EndState::kEnded;
  }
}

Result<std::vector<LinkAddress>> LinkAddresses() {
  // One dump of the link table, without the counters (most of each message otherwise), and not
  // of the addresses too, as getifaddrs would ask for.
  struct {
    nlmsghdr nlh;
    ifinfomsg ifi;
    alignas(RTA_ALIGNTO) unsigned char attr[RTA_SPACE(sizeof(uint32_t))];
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = RTM_GETLINK;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.ifi.ifi_family = AF_UNSPEC;
  auto* mask = reinterpret_cast<rtattr*>(msg.attr);
  mask->rta_type = IFLA_EXT_MASK;
  mask->rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof(uint32_t)));
  const uint32_t skip_stats = RTEXT_FILTER_SKIP_STATS;
  std::memcpy(RTA_DATA(mask), &skip_stats, sizeof skip_stats);
  std::vector<LinkAddress> out;
  auto asked = os::AskNetlink(
      NETLINK_ROUTE, &msg.nlh, "link dump", [&](const nlmsghdr& h) -> Result<bool> {
        if (h.nlmsg_type == NLMSG_DONE) return true;
        if (h.nlmsg_type == NLMSG_ERROR) {
          return Failf("link dump: {}", std::strerror(-os::NetlinkError(h)));
        }
        if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
          return false;
        }
        const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
        int left = static_cast<int>(IFLA_PAYLOAD(&h));
        for (auto* a = IFLA_RTA(ifi); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
          if (a->rta_type != IFLA_ADDRESS) continue;
          LinkAddress address;
          address.size =
              static_cast<uint8_t>(std::min<size_t>(RTA_PAYLOAD(a), address.bytes.size()));
          std::memcpy(address.bytes.data(), RTA_DATA(a), address.size);
          if (!address.empty()) out.push_back(address);
        }
        return false;
      });
  if (!asked) return Fail(Error::Wrap(asked.error(), "this machine's link addresses"));
  return out;
}

#else

bool KeepSyns(std::intptr_t) { return false; }
Arrival TakeArrival(std::intptr_t socket) { return {.socket = socket}; }
EndState StateOf(std::intptr_t) { return EndState::kUnknown; }
EndState EndStateOf(uint8_t) { return EndState::kUnknown; }
Result<std::vector<LinkAddress>> LinkAddresses() {
  return Failf("the interfaces' link addresses are not known on this system");
}

#endif

}  // namespace internal

}  // namespace corvalt::net
