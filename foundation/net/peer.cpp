#include "foundation/net/peer.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>

#include "fmt/format.h"
#include "foundation/base/strings.h"
#include "foundation/net/internal/sockets.h"
#include "foundation/os/unique_fd.h"

#ifdef __linux__
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace corvalt::net {

namespace {

// The address of "ip", "ip:port" or "[ipv6]:port", IPv4-mapped IPv6 ones as the IPv4 address
// they carry; nothing for what does not parse. A link-local address keeps its zone
// ("[fe80::1%3]:80", as the kernel tells the interface of such a caller), which says on which
// link it is: the same address on two links is two addresses.
std::optional<boost::asio::ip::address> HostAddress(std::string_view addr) {
  std::string_view host = addr;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (host.find(':') == host.rfind(':') && host.find(':') != std::string_view::npos) {
    host = host.substr(0, host.find(':'));  // "a.b.c.d:port"
  }
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::address(
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()));
  }
  return ip;
}

}  // namespace

bool IsLoopbackAddr(std::string_view addr) {
  auto ip = HostAddress(addr);
  return ip && ip->is_loopback();
}

std::shared_ptr<Handler> RequireLoopback(std::shared_ptr<Handler> next) {
  return MakeHandler([next = std::move(next)](Request& req, ResponseWriter& w) {
    if (!IsLoopbackPeer(req)) {
      WriteError(w, "forbidden", 403);
      return;
    }
    next->Serve(req, w);
  });
}

namespace {

// One end of a connection as the kernel keeps it: an IPv4 address (also for IPv4-mapped IPv6
// ones, which live in the IPv4 tables) or an IPv6 one, and the port.
struct SocketEnd {
  bool v6 = false;
  std::array<unsigned char, 16> addr{};  // v4: the first 4 bytes
  uint16_t port = 0;
  uint32_t zone = 0;  // the interface of a link-local address; 0 for any other
};

Result<SocketEnd> ParseSocketEnd(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Failf("malformed address {:?}", std::string(text));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Failf("malformed address {:?}", std::string(text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  SocketEnd e;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) {
    return Failf("malformed address {:?}", std::string(text));
  }
  e.port = static_cast<uint16_t>(value);
  boost::system::error_code bec;
  auto ip = boost::asio::ip::make_address(std::string(host), bec);
  if (bec) return Failf("malformed address {:?}", std::string(text));
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    std::memcpy(e.addr.data(), b.data(), b.size());
  } else {
    e.v6 = true;
    auto b = ip.to_v6().to_bytes();
    std::memcpy(e.addr.data(), b.data(), b.size());
    e.zone = static_cast<uint32_t>(ip.to_v6().scope_id());
  }
  return e;
}

// A socket its program has let go of: the kernel's TIME_WAIT and orphaned FIN_WAIT2
// mini-sockets, and closed sockets still sending, have no inode, and the mini-sockets report
// uid 0 whoever owned them.
bool OwnerReleased(uint64_t inode) { return inode == 0; }

// The IPv4-mapped form of a v4 end, as an IPv6 socket connected to an IPv4 peer shows it.
std::array<unsigned char, 16> V4Mapped(const SocketEnd& e) {
  std::array<unsigned char, 16> m{};
  m[10] = 0xff;
  m[11] = 0xff;
  std::memcpy(m.data() + 12, e.addr.data(), 4);
  return m;
}

// An address as /proc/net/tcp{,6} prints it: the 32-bit words of the address in host order,
// each as 8 hex digits, then ":" and the port as 4.
std::string ProcNetAddr(const std::array<unsigned char, 16>& addr, size_t words, uint16_t port) {
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    uint32_t w = 0;
    std::memcpy(&w, addr.data() + 4 * i, 4);
    out += fmt::format("{:08X}", w);
  }
  out += fmt::format(":{:04X}", port);
  return out;
}

// An address pair as the index keeps it: upper-case, as the kernel prints the digits.
std::string ProcNetKey(std::string_view local, std::string_view remote) {
  std::string key;
  key.reserve(local.size() + 1 + remote.size());
  for (char c : local) key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  key += ' ';
  for (char c : remote) key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace

namespace internal {

// The sockets of /proc/net/tcp and tcp6 by address pair, read once and asked for many
// connections. Listeners are left out.
class ProcNetIndex {
 public:
  ProcNetIndex(std::string_view tcp, std::string_view tcp6) {
    Add(tcp);
    Add(tcp6);
  }

  Result<std::optional<uint32_t>> Uid(std::string_view local, std::string_view remote) const {
    auto ours = ParseSocketEnd(local);
    if (!ours) return Fail(ours.error());
    auto theirs = ParseSocketEnd(remote);
    if (!theirs) return Fail(theirs.error());
    if (ours->v6 != theirs->v6) return std::optional<uint32_t>();
    // The caller's line: its local address is our remote.
    if (!theirs->v6) {
      if (const auto* hit = Find(ProcNetAddr(theirs->addr, 1, theirs->port),
                                 ProcNetAddr(ours->addr, 1, ours->port))) {
        return *hit;
      }
      // An IPv6 socket that connected to an IPv4 address is listed in tcp6, mapped.
      if (const auto* hit = Find(ProcNetAddr(V4Mapped(*theirs), 4, theirs->port),
                                 ProcNetAddr(V4Mapped(*ours), 4, ours->port))) {
        return *hit;
      }
      return std::optional<uint32_t>();
    }
    if (const auto* hit = Find(ProcNetAddr(theirs->addr, 4, theirs->port),
                               ProcNetAddr(ours->addr, 4, ours->port))) {
      return *hit;
    }
    return std::optional<uint32_t>();
  }

 private:
  void Add(std::string_view table) {
    size_t pos = 0;
    bool header = true;
    std::vector<std::string_view> f;
    while (pos < table.size()) {
      size_t eol = table.find('\n', pos);
      if (eol == std::string_view::npos) eol = table.size();
      std::string_view line = table.substr(pos, eol - pos);
      pos = eol + 1;
      if (header) {
        header = false;
        continue;
      }
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
      f.clear();
      size_t i = 0;
      while (i < line.size() && f.size() < 10) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) f.push_back(line.substr(start, i - start));
      }
      if (f.size() < 10) continue;
      if (f[3] == "0A") continue;  // a listener
      uint32_t uid = 0;
      uint64_t inode = 0;
      auto r1 = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
      auto r2 = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
      if (r1.ec != std::errc() || r2.ec != std::errc()) continue;
      // Nothing: listed, but let go of by its program. The first line of a pair stands.
      by_pair_.emplace(ProcNetKey(f[1], f[2]),
                       OwnerReleased(inode) ? std::nullopt : std::optional<uint32_t>(uid));
    }
  }

  // The owner on the line with these addresses; null when no line has them.
  const std::optional<uint32_t>* Find(const std::string& local, const std::string& remote) const {
    auto it = by_pair_.find(ProcNetKey(local, remote));
    return it == by_pair_.end() ? nullptr : &it->second;
  }

  std::unordered_map<std::string, std::optional<uint32_t>> by_pair_;
};

Result<std::optional<uint32_t>> PeerUidInProcNet(std::string_view local, std::string_view remote,
                                                 std::string_view tcp, std::string_view tcp6) {
  return ProcNetIndex(tcp, tcp6).Uid(local, remote);
}

void SleepUntil(SteadyTime when) { std::this_thread::sleep_until(when); }

}  // namespace internal

#ifdef __linux__

namespace {

// The error a netlink error message carries (0 for an acknowledgement, -ERANGE when it is cut).
int NetlinkError(const nlmsghdr& h) {
  if (h.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -ERANGE;
  return static_cast<const nlmsgerr*>(NLMSG_DATA(&h))->error;
}

// Sends `request` on a new netlink socket of `protocol` and hands the messages of its reply to
// `take` until it has its answer (true). Acknowledgements are passed over; `what` names the
// exchange in its errors ("sock_diag socket: Too many open files"). Bounded by a time-out.
Status AskNetlink(int protocol, nlmsghdr* request, std::string_view what,
                  const std::function<Result<bool>(const nlmsghdr&)>& take) {
  os::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol));
  if (fd.get() < 0) return Failf("{} socket: {}", what, std::strerror(errno));
  struct timeval tv {
    .tv_sec = 2, .tv_usec = 0
  };
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  request->nlmsg_seq = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Failf("{} request: {}", what, std::strerror(errno));

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n;
    do {
      n = ::recv(fd.get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Failf("{} reply: {}", what, std::strerror(errno));
    if (n == 0) return Failf("{} reply: empty", what);
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_ERROR && NetlinkError(*h) == 0) continue;
      auto done = take(*h);
      if (!done) return Fail(done.error());
      if (*done) return Ok();
    }
  }
}

// Whether the address the kernel reported (family `family`, 16 bytes) is `e`'s.
bool SameSocketAddr(int family, const uint32_t* words, const SocketEnd& e) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(words);
  if (family == AF_INET) return !e.v6 && std::memcmp(bytes, e.addr.data(), 4) == 0;
  if (e.v6) return std::memcmp(bytes, e.addr.data(), 16) == 0;
  return std::memcmp(bytes, V4Mapped(e).data(), 16) == 0;
}

// The owner of the caller's socket, looked up by its exact address pair (its local end is our
// remote) on the interface `device` (0: a socket bound to none).
Result<std::optional<uint32_t>> AskSocketOwner(const SocketEnd& ours, const SocketEnd& theirs,
                                               uint32_t device) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = theirs.v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(theirs.port);
  msg.req.id.idiag_dport = htons(ours.port);
  std::memcpy(msg.req.id.idiag_src, theirs.addr.data(), theirs.v6 ? 16 : 4);
  std::memcpy(msg.req.id.idiag_dst, ours.addr.data(), ours.v6 ? 16 : 4);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_if = device;

  std::optional<uint32_t> owner;
  auto asked =
      AskNetlink(NETLINK_SOCK_DIAG, &msg.nlh, "sock_diag", [&](const nlmsghdr& h) -> Result<bool> {
        if (h.nlmsg_type == NLMSG_DONE) return true;
        if (h.nlmsg_type == NLMSG_ERROR) {
          if (NetlinkError(h) == -ENOENT) return true;
          return Failf("sock_diag: {}", std::strerror(-NetlinkError(h)));
        }
        if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;
        if (h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          return Failf("sock_diag: short reply");
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
        // The exact look-up falls back to a listener on the address; only the connection itself
        // answers the question. A socket its program let go of has no owner.
        if (m->idiag_state != TCP_LISTEN && ntohs(m->id.idiag_sport) == theirs.port &&
            ntohs(m->id.idiag_dport) == ours.port &&
            SameSocketAddr(m->idiag_family, m->id.idiag_src, theirs) &&
            SameSocketAddr(m->idiag_family, m->id.idiag_dst, ours) &&
            !OwnerReleased(m->idiag_inode)) {
          owner = m->idiag_uid;
        }
        return true;
      });
  if (!asked) return Fail(asked.error());
  return owner;
}

bool LinkLocal(const SocketEnd& e) {
  return e.v6 && e.addr[0] == 0xfe && (e.addr[1] & 0xc0) == 0x80;
}

}  // namespace

namespace internal {

Result<std::optional<uint32_t>> PeerUidByNetlink(std::string_view local, std::string_view remote) {
  auto ours = ParseSocketEnd(local);
  if (!ours) return Fail(ours.error());
  auto theirs = ParseSocketEnd(remote);
  if (!theirs) return Fail(theirs.error());
  if (ours->v6 != theirs->v6) return std::optional<uint32_t>();

  // A connection on a link-local address is bound to its interface, and the kernel finds it
  // only on that one. A link-local caller's zone names it; for any other connection it is 0,
  // which matches.
  const uint32_t zone = theirs->zone != 0 ? theirs->zone : ours->zone;
  if (zone != 0 || !(LinkLocal(*ours) || LinkLocal(*theirs))) {
    return AskSocketOwner(*ours, *theirs, zone);
  }
  // A caller that called our link-local address from an address of wider scope: neither end
  // tells the link its socket is bound to, so each interface is asked (a rare connection: a
  // caller's own choice of source picks a link-local one for a link-local address).
  std::unique_ptr<struct if_nameindex, void (*)(struct if_nameindex*)> links(::if_nameindex(),
                                                                             ::if_freenameindex);
  if (!links) return Failf("interfaces: {}", std::strerror(errno));
  for (auto* l = links.get(); l->if_index != 0; ++l) {
    auto owner = AskSocketOwner(*ours, *theirs, l->if_index);
    if (!owner || owner->has_value()) return owner;
  }
  return std::optional<uint32_t>();
}

namespace {

// Whether the device with index `index` is a loopback one, as the kernel's link table says.
Result<bool> DeviceIsLoopback(int index) {
  struct {
    nlmsghdr nlh;
    ifinfomsg ifi;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = RTM_GETLINK;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.ifi.ifi_family = AF_UNSPEC;
  msg.ifi.ifi_index = index;
  bool loopback = false;
  auto asked = AskNetlink(NETLINK_ROUTE, &msg.nlh, "link", [&](const nlmsghdr& h) -> Result<bool> {
    if (h.nlmsg_type == NLMSG_ERROR) {
      return Failf("link {}: {}", index, std::strerror(-NetlinkError(h)));
    }
    if (h.nlmsg_type != RTM_NEWLINK) return false;
    if (h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return Failf("link: short reply");
    loopback = (static_cast<const ifinfomsg*>(NLMSG_DATA(&h))->ifi_flags & IFF_LOOPBACK) != 0;
    return true;
  });
  if (!asked) return Fail(asked.error());
  return loopback;
}

Route::Kind RouteKindOf(unsigned char type) {
  switch (type) {
    case RTN_UNICAST:
      return Route::Kind::kUnicast;
    case RTN_LOCAL:
      return Route::Kind::kLocal;
    case RTN_ANYCAST:
      return Route::Kind::kAnycast;
    case RTN_BROADCAST:
      return Route::Kind::kBroadcast;
    case RTN_MULTICAST:
      return Route::Kind::kMulticast;
    case RTN_UNREACHABLE:
    case RTN_BLACKHOLE:
    case RTN_PROHIBIT:
    case RTN_THROW:
      return Route::Kind::kUnreachable;
    default:
      return Route::Kind::kOther;
  }
}

}  // namespace

Result<Route> RouteTo(std::string_view addr) {
  auto ip = HostAddress(addr);
  if (!ip) return Failf("malformed address {:?}", std::string(addr));

  // The route the kernel would take to the address, on the caller's link for a link-local one
  // (without the interface the kernel would answer for whichever link it finds first).
  struct {
    nlmsghdr nlh;
    rtmsg rt;
    alignas(RTA_ALIGNTO) unsigned char attr[RTA_SPACE(16) + RTA_SPACE(sizeof(uint32_t))];
  } msg{};
  const bool v6 = ip->is_v6();
  const size_t addr_len = v6 ? 16 : 4;
  const uint32_t zone = v6 ? static_cast<uint32_t>(ip->to_v6().scope_id()) : 0;
  msg.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(addr_len);
  msg.nlh.nlmsg_type = RTM_GETROUTE;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.rt.rtm_family = v6 ? AF_INET6 : AF_INET;
  msg.rt.rtm_dst_len = static_cast<unsigned char>(addr_len * 8);
  auto* rta = reinterpret_cast<rtattr*>(msg.attr);
  rta->rta_type = RTA_DST;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(addr_len));
  if (v6) {
    auto b = ip->to_v6().to_bytes();
    std::memcpy(RTA_DATA(rta), b.data(), b.size());
  } else {
    auto b = ip->to_v4().to_bytes();
    std::memcpy(RTA_DATA(rta), b.data(), b.size());
  }
  if (zone != 0) {
    auto* oif = reinterpret_cast<rtattr*>(msg.attr + RTA_SPACE(addr_len));
    oif->rta_type = RTA_OIF;
    oif->rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof zone));
    std::memcpy(RTA_DATA(oif), &zone, sizeof zone);
    msg.nlh.nlmsg_len += RTA_SPACE(sizeof zone);
  }

  Route route;
  int device = 0;
  auto asked = AskNetlink(NETLINK_ROUTE, &msg.nlh, "route", [&](const nlmsghdr& h) -> Result<bool> {
    if (h.nlmsg_type == NLMSG_ERROR) {
      // A route that leads nowhere may be answered with the error a packet on it would meet
      // (IPv4 always, IPv6 for some): none or an unreachable one (ENETUNREACH, EHOSTUNREACH),
      // prohibit (EACCES), blackhole (EINVAL). Nothing leaves the machine for such an address.
      const int error = NetlinkError(h);
      if (error == -ENETUNREACH || error == -EHOSTUNREACH || error == -EACCES || error == -EINVAL) {
        route.kind = Route::Kind::kUnreachable;
        return true;
      }
      return Failf("route: {}", std::strerror(-error));
    }
    if (h.nlmsg_type != RTM_NEWROUTE) return false;
    if (h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return Failf("route: short reply");
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
    route.kind = RouteKindOf(rt->rtm_type);
    int left = static_cast<int>(RTM_PAYLOAD(&h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
      if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
        uint32_t oif = 0;
        std::memcpy(&oif, RTA_DATA(a), sizeof oif);
        device = static_cast<int>(oif);
      }
    }
    return true;
  });
  if (!asked) return Fail(asked.error());
  // Only a unicast route says more through its device: one through loopback ends here.
  if (route.kind == Route::Kind::kUnicast) {
    if (device == 0) return Failf("route to {}: no device", ip->to_string());
    auto loopback = DeviceIsLoopback(device);
    if (!loopback) return Fail(loopback.error());
    route.through_loopback = *loopback;
  }
  return route;
}

}  // namespace internal

namespace {

Result<std::string> ReadProcFile(const char* path) {
  std::ifstream in(path);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<bool> ProbeNetlinkOn(int family, const internal::PeerLookup::ByNetlink& by_netlink) {
  os::UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  os::UniqueFd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0 || client.get() < 0) return std::nullopt;
  sockaddr_storage server_end{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&server_end);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&server_end);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&server_end), len) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    return std::nullopt;
  }
  len = sizeof server_end;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&server_end), &len) != 0) {
    return std::nullopt;
  }
  // A connection to a listener on loopback is made at once; the time-out bounds it anyway.
  struct timeval tv {
    .tv_sec = 2, .tv_usec = 0
  };
  (void)::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&server_end), len) != 0) {
    return std::nullopt;
  }
  sockaddr_storage client_end{};
  len = sizeof client_end;
  if (::getsockname(client.get(), reinterpret_cast<sockaddr*>(&client_end), &len) != 0) {
    return std::nullopt;
  }
  auto found =
      by_netlink(internal::SocketAddressText(server_end), internal::SocketAddressText(client_end));
  if (!found) return std::nullopt;
  return found->has_value();
}

// Whether netlink finds a connection of our own on loopback, which the kernel certainly has;
// nothing when no such connection could be made or netlink gave no answer.
std::optional<bool> ProbeNetlinkSeesTcp(const internal::PeerLookup::ByNetlink& by_netlink) {
  for (int family : {AF_INET, AF_INET6}) {
    if (auto sees = ProbeNetlinkOn(family, by_netlink)) return sees;
  }
  return std::nullopt;
}

}  // namespace

namespace internal {

Result<ProcNetTables> ReadProcNetTables() {
  auto tcp = ReadProcFile("/proc/net/tcp");
  auto tcp6 = ReadProcFile("/proc/net/tcp6");
  if (!tcp && !tcp6) return Fail(tcp.error());
  return ProcNetTables{.tcp = tcp ? std::move(*tcp) : "", .tcp6 = tcp6 ? std::move(*tcp6) : ""};
}

}  // namespace internal

Result<std::vector<uint32_t>> ParseLocalUsers(std::string_view list) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || list[i] == ' ' || list[i] == '\t')) ++i;
    size_t start = i;
    while (i < list.size() && list[i] != ',' && list[i] != ' ' && list[i] != '\t') ++i;
    if (i == start) break;
    std::string name(list.substr(start, i - start));
    uint32_t uid = 0;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), uid);
    if (ec == std::errc() && ptr == name.data() + name.size()) {
      out.push_back(uid);
      continue;
    }
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || found == nullptr) return Failf("no such user {:?}", name);
    out.push_back(static_cast<uint32_t>(pw.pw_uid));
  }
  return out;
}

uint32_t ProcessUid() { return static_cast<uint32_t>(::geteuid()); }

#else  // !__linux__

namespace internal {
Result<std::optional<uint32_t>> PeerUidByNetlink(std::string_view, std::string_view) {
  return Failf("the owner of a connection's peer is not known on this system");
}
Result<ProcNetTables> ReadProcNetTables() {
  return Failf("the owner of a connection's peer is not known on this system");
}
Result<Route> RouteTo(std::string_view) { return Failf("this system's routes are not known"); }
}  // namespace internal

namespace {
std::optional<bool> ProbeNetlinkSeesTcp(const internal::PeerLookup::ByNetlink&) {
  return std::nullopt;
}
}  // namespace

Result<std::vector<uint32_t>> ParseLocalUsers(std::string_view list) {
  if (TrimSpace(list).empty()) return std::vector<uint32_t>();
  return Failf("local users are not known on this system");
}

uint32_t ProcessUid() { return 0; }

#endif

namespace internal {

struct PeerLookup::Tables {
  SteadyTime taken;  // when the reading began: every socket older than that is in it
  Result<ProcNetIndex> index;
};

Result<std::optional<uint32_t>> PeerLookup::Uid(std::string_view local, std::string_view remote,
                                                SteadyTime since) {
  // Why netlink did not tell, for when the tables cannot either.
  std::optional<Error> netlink_failed;
  if (verdict_.load(std::memory_order_acquire) != kBlind) {
    auto by_netlink = options_.by_netlink(local, remote);
    if (by_netlink && by_netlink->has_value()) {
      int unknown = kUnknown;
      verdict_.compare_exchange_strong(unknown, kSees, std::memory_order_acq_rel);
      return by_netlink;
    }
    // A caller netlink does not find is gone: reading the tables for it would cost every such
    // connection a wait for a fresh reading. Only a kernel whose netlink does not see TCP
    // sockets leaves the question to the tables.
    if (by_netlink && NetlinkSeesTcp()) return by_netlink;
    if (!by_netlink) netlink_failed = by_netlink.error();
  }
  auto tables = TablesSince(since);
  if (!tables->index) {
    return Fail(Error::Wrap(tables->index.error(), netlink_failed ? netlink_failed->Message()
                                                                  : "netlink sees no TCP sockets"));
  }
  return tables->index->Uid(local, remote);
}

PeerAnswer PeerLookup::Judge(std::string_view local, std::string_view remote, SteadyTime since) {
  PeerAnswer answer;
  if (!HostAddress(remote)) {
    answer.error = remote.empty() ? std::string("the caller's address cannot be read")
                                  : fmt::format("malformed caller address {:?}", remote);
    return answer;
  }
  // A live socket of this machine at the other end settles it, whatever its address.
  auto uid = Uid(local, remote, since);
  if (!uid) {
    answer.error = uid.error().Message();
    return answer;
  }
  answer.uid = *uid;
  if (answer.uid) return answer;
  // Why the caller could not be placed, when its route is not known either.
  std::string unplaced;
  if (!IsLoopbackAddr(local) && !IsLoopbackAddr(remote)) {
    auto route = options_.route_to(remote);
    if (route && route->LeavesThisMachine()) {
      answer.local = false;
      return answer;
    }
    if (!route) unplaced = route.error().Message();
  }
  answer.error = unplaced.empty()
                     ? std::string("the caller's socket is gone")
                     : fmt::format(
                           "the caller is not found, and whether it is on this machine "
                           "could not be told: {}",
                           unplaced);
  return answer;
}

bool PeerLookup::NetlinkSeesTcp() {
  int verdict = verdict_.load(std::memory_order_acquire);
  if (verdict != kUnknown) return verdict == kSees;
  std::lock_guard lock(probe_mu_);
  verdict = verdict_.load(std::memory_order_acquire);
  if (verdict != kUnknown) return verdict == kSees;
  auto sees = ProbeNetlinkSeesTcp(options_.by_netlink);
  if (!sees) return false;
  verdict_.store(*sees ? kSees : kBlind, std::memory_order_release);
  return *sees;
}

std::shared_ptr<const PeerLookup::Tables> PeerLookup::TablesSince(SteadyTime since) {
  std::unique_lock lock(mu_);
  // A reading older than the connection cannot have it.
  auto fits = [&] { return tables_ != nullptr && tables_->taken >= since; };
  while (!fits() && reading_) read_cv_.wait(lock);
  if (fits()) return tables_;
  reading_ = true;
  std::optional<SteadyTime> not_before;
  if (tables_) not_before = tables_->taken + options_.interval;
  lock.unlock();

  // Whatever becomes of this reading, the waiting callers go on (and one of them reads).
  struct Publish {
    PeerLookup* self;
    std::shared_ptr<const Tables> tables;
    ~Publish() {
      {
        std::lock_guard lock(self->mu_);
        self->reading_ = false;
        if (tables) self->tables_ = tables;
      }
      self->read_cv_.notify_all();
    }
  } publish{this, nullptr};
  if (not_before && options_.now() < *not_before) options_.sleep_until(*not_before);
  SteadyTime taken = options_.now();
  auto read = options_.read_tables();
  auto tables = std::make_shared<Tables>(Tables{
      .taken = taken,
      .index = read ? Result<ProcNetIndex>(ProcNetIndex(read->tcp, read->tcp6))
                    : Result<ProcNetIndex>(Fail(read.error())),
  });
  publish.tables = tables;
  return tables;
}

PeerLookup& SystemPeerLookup() {
  // Never destroyed: I/O threads may still ask while the process exits.
  static auto* lookup = new PeerLookup(PeerLookup::Options{});
  return *lookup;
}

}  // namespace internal

Result<std::optional<uint32_t>> PeerUid(std::string_view local, std::string_view remote,
                                        SteadyTime since) {
  return internal::SystemPeerLookup().Uid(local, remote, since);
}

PeerAnswer JudgePeer(std::string_view local, std::string_view remote, SteadyTime since) {
  return internal::SystemPeerLookup().Judge(local, remote, since);
}

PeerOwner::PeerOwner(std::string local_addr, std::string remote_addr, Answer answer)
    : local_(std::move(local_addr)), remote_(std::move(remote_addr)), created_(SteadyClock::now()) {
  std::call_once(once_, [&] { answer_ = std::move(answer); });
}

const PeerOwner::Answer& PeerOwner::Get() const {
  std::call_once(once_, [this] { answer_ = JudgePeer(local_, remote_, created_); });
  return answer_;
}

bool LocalUserPolicy::Allows(const PeerOwner::Answer& answer) const {
  if (!answer.local) return true;
  if (!answer.uid) return false;
  uint32_t uid = *answer.uid;
  if (uid == 0 || uid == self.value_or(ProcessUid())) return true;
  for (uint32_t a : allowed) {
    if (a == uid) return true;
  }
  return false;
}

}  // namespace corvalt::net
