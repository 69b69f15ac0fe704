#include "foundation/net/peer.h"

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

bool IsLoopbackAddr(std::string_view addr) {
  auto end = SocketEnd::ParseHost(addr);
  return end && end->IsLoopback();
}

bool IsLoopbackHost(std::string_view host) {
  return EqualFold(host, "localhost") || IsLoopbackAddr(host);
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

namespace internal {

namespace {

// A socket's two ends as the tables key them: the addresses as an IPv6 socket shows them (IPv4
// mapped: an IPv6 socket connected to an IPv4 address is the same connection) and the ports.
// Zones are left out: the kernel keys a connection by its addresses and ports, whatever the
// link.
std::string PairKey(const SocketEnd& local, const SocketEnd& remote) {
  std::string key(36, '\0');
  auto a = local.Mapped();
  auto b = remote.Mapped();
  std::memcpy(key.data(), a.data(), 16);
  key[16] = static_cast<char>(local.port >> 8);
  key[17] = static_cast<char>(local.port & 0xff);
  std::memcpy(key.data() + 18, b.data(), 16);
  key[34] = static_cast<char>(remote.port >> 8);
  key[35] = static_cast<char>(remote.port & 0xff);
  return key;
}

// An address as /proc/net/tcp{,6} prints it: `words` 32-bit words of the address, each as 8
// hex digits of its value in host order, then ":" and the port as 4.
std::optional<SocketEnd> ProcNetEnd(std::string_view text, size_t words) {
  if (text.size() != words * 8 + 5 || text[words * 8] != ':') return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (size_t i = 0; i < words; ++i) {
    uint32_t w = 0;
    auto [ptr, ec] = std::from_chars(text.data() + 8 * i, text.data() + 8 * i + 8, w, 16);
    if (ec != std::errc() || ptr != text.data() + 8 * i + 8) return std::nullopt;
    std::memcpy(bytes.data() + 4 * i, &w, 4);
  }
  uint16_t port = 0;
  std::string_view p = text.substr(words * 8 + 1);
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port, 16);
  if (ec != std::errc() || ptr != p.data() + p.size()) return std::nullopt;
  return SocketEnd::FromBytes(words == 4, bytes.data(), port);
}

void AddProcNet(std::string_view table, size_t words, std::vector<SocketRow>& rows) {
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
    auto local = ProcNetEnd(f[1], words);
    auto remote = ProcNetEnd(f[2], words);
    if (!local || !remote) continue;
    // A socket its program has let go of: the kernel's TIME_WAIT and orphaned FIN_WAIT2
    // mini-sockets, and closed sockets still sending, have no inode, and the mini-sockets report
    // uid 0 whoever owned them.
    rows.push_back({*local, *remote, inode == 0 ? std::nullopt : std::optional<uint32_t>(uid)});
  }
}

Result<std::string> ReadProcFile(const char* path) {
  std::ifstream in(path);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

void SocketTable::Add(const SocketRow& row) {
  auto [it, added] = by_pair_.try_emplace(PairKey(row.local, row.remote), Entry{row.owner});
  if (!added && it->second.owner != row.owner) it->second.ambiguous = true;
}

Result<SocketOwner> SocketTable::Find(const SocketEnd& ours, const SocketEnd& theirs) const {
  // The caller's socket: its local end is our remote.
  auto it = by_pair_.find(PairKey(theirs, ours));
  if (it == by_pair_.end()) return SocketOwner::Absent();
  if (it->second.ambiguous) {
    return Failf("several sockets of this machine, of two owners, have the caller's address {}",
                 theirs.Text());
  }
  if (!it->second.owner) return SocketOwner::Released();
  return SocketOwner::Owned(*it->second.owner);
}

std::vector<SocketRow> ParseProcNet(std::string_view tcp, std::string_view tcp6) {
  std::vector<SocketRow> rows;
  AddProcNet(tcp, 1, rows);
  AddProcNet(tcp6, 4, rows);
  return rows;
}

Result<std::vector<SocketRow>> ReadProcNet() {
  auto tcp = ReadProcFile("/proc/net/tcp");
  auto tcp6 = ReadProcFile("/proc/net/tcp6");
  if (!tcp && !tcp6) return Fail(tcp.error());
  return ParseProcNet(tcp ? *tcp : "", tcp6 ? *tcp6 : "");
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

  // The kernel sizes the parts of a dump to the reads it sees; a message longer than the buffer
  // would be cut, and is an error (MSG_TRUNC tells its real length).
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n;
    do {
      n = ::recv(fd.get(), buf, sizeof buf, MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Failf("{} reply: {}", what, std::strerror(errno));
    if (n == 0) return Failf("{} reply: empty", what);
    if (static_cast<size_t>(n) > sizeof buf) return Failf("{} reply: {} bytes, cut", what, n);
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

// A socket's two ends as the kernel reported them.
internal::SocketRow ReportedRow(const inet_diag_msg& m) {
  const bool v6 = m.idiag_family == AF_INET6;
  return {
      .local = SocketEnd::FromBytes(v6, reinterpret_cast<const unsigned char*>(m.id.idiag_src),
                                    ntohs(m.id.idiag_sport)),
      .remote = SocketEnd::FromBytes(v6, reinterpret_cast<const unsigned char*>(m.id.idiag_dst),
                                     ntohs(m.id.idiag_dport)),
      .owner = m.idiag_inode == 0 ? std::nullopt : std::optional<uint32_t>(m.idiag_uid),
  };
}

// The kernel's route to `to` through `device` (0: wherever it would send it), as the reply's
// routing message is handed to `take`; `flags` go into the request (RTM_F_FIB_MATCH).
Status AskRoute(const SocketEnd& to, uint32_t device, unsigned flags, std::string_view what,
                const std::function<Result<bool>(const nlmsghdr&)>& take) {
  struct {
    nlmsghdr nlh;
    rtmsg rt;
    alignas(RTA_ALIGNTO) unsigned char attr[RTA_SPACE(16) + RTA_SPACE(sizeof(uint32_t))];
  } msg{};
  const size_t addr_len = to.v6 ? 16 : 4;
  msg.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(addr_len);
  msg.nlh.nlmsg_type = RTM_GETROUTE;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.rt.rtm_family = to.v6 ? AF_INET6 : AF_INET;
  msg.rt.rtm_dst_len = static_cast<unsigned char>(addr_len * 8);
  msg.rt.rtm_flags = flags;
  auto* rta = reinterpret_cast<rtattr*>(msg.attr);
  rta->rta_type = RTA_DST;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(addr_len));
  std::memcpy(RTA_DATA(rta), to.addr.data(), addr_len);
  if (device != 0) {
    auto* oif = reinterpret_cast<rtattr*>(msg.attr + RTA_SPACE(addr_len));
    oif->rta_type = RTA_OIF;
    oif->rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof device));
    std::memcpy(RTA_DATA(oif), &device, sizeof device);
    msg.nlh.nlmsg_len += RTA_SPACE(sizeof device);
  }
  return AskNetlink(NETLINK_ROUTE, &msg.nlh, what, take);
}

// The output device of a routing message (RTA_OIF); 0 when it names none.
uint32_t RouteDevice(const nlmsghdr& h) {
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
  int left = static_cast<int>(RTM_PAYLOAD(&h));
  uint32_t device = 0;
  for (auto* a = RTM_RTA(rt); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
      std::memcpy(&device, RTA_DATA(a), sizeof device);
    }
  }
  return device;
}

// Whether the device with index `index` is a loopback one, as the kernel's link table says.
Result<bool> DeviceIsLoopback(uint32_t index) {
  struct {
    nlmsghdr nlh;
    ifinfomsg ifi;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = RTM_GETLINK;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.ifi.ifi_family = AF_UNSPEC;
  msg.ifi.ifi_index = static_cast<int>(index);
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

internal::Route::Kind RouteKindOf(unsigned char type) {
  using Kind = internal::Route::Kind;
  switch (type) {
    case RTN_UNICAST:
      return Kind::kUnicast;
    case RTN_LOCAL:
      return Kind::kLocal;
    case RTN_ANYCAST:
      return Kind::kAnycast;
    case RTN_BROADCAST:
      return Kind::kBroadcast;
    case RTN_MULTICAST:
      return Kind::kMulticast;
    case RTN_UNREACHABLE:
    case RTN_BLACKHOLE:
    case RTN_PROHIBIT:
    case RTN_THROW:
      return Kind::kUnreachable;
    default:
      return Kind::kOther;
  }
}

// A route that leads nowhere may be answered with the error a packet on it would meet (IPv4
// always, IPv6 for some): none or an unreachable one (ENETUNREACH, EHOSTUNREACH), prohibit
// (EACCES), blackhole (EINVAL).
bool RouteErrorMeansNowhere(int error) {
  return error == -ENETUNREACH || error == -EHOSTUNREACH || error == -EACCES || error == -EINVAL;
}

}  // namespace

namespace internal {

Result<SocketOwner> FindSocketByNetlink(const SocketEnd& ours, const SocketEnd& theirs,
                                        uint32_t device) {
  if (ours.v6 != theirs.v6) return SocketOwner::Absent();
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
  // The kernel matches a socket bound to this device, or to none.
  msg.req.id.idiag_if = device;

  SocketOwner found;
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
        // answers the question.
        if (m->idiag_state == TCP_LISTEN) return true;
        const SocketRow row = ReportedRow(*m);
        if (PairKey(row.local, row.remote) == PairKey(theirs, ours)) {
          found = row.owner ? SocketOwner::Owned(*row.owner) : SocketOwner::Released();
        }
        return true;
      });
  if (!asked) return Fail(asked.error());
  return found;
}

Result<std::vector<SocketRow>> ReadBoundSockets() {
  // The kernel's request sockets of a listener's half-open connections (not in netinet/tcp.h).
  constexpr unsigned kTcpNewSynRecv = 12;
  std::vector<SocketRow> rows;
  // An IPv6 socket connected to an IPv4 address is of the IPv6 family: both are dumped.
  for (int family : {AF_INET, AF_INET6}) {
    // Kept by the kernel's filter: sockets whose device is not 0. The device test jumps to the
    // end (kept) when it fails, and on to an unconditional jump past the end (dropped) when it
    // holds.
    struct Filter {
      inet_diag_bc_op device;
      uint32_t unbound;
      inet_diag_bc_op drop;
    };
    static_assert(sizeof(Filter) == 12);
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
      nlattr bytecode;
      Filter filter;
    } msg{};
    static_assert(sizeof msg == NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + NLA_HDRLEN + 12);
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = static_cast<uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // A caller's socket in any state a live program holds; TIME_WAIT mini-sockets (no owner: a
    // caller in one is gone whether listed or not, and any user can leave thousands), listeners
    // and a server's half-open connections are left out.
    msg.req.idiag_states = ~((1u << TCP_LISTEN) | (1u << TCP_TIME_WAIT) | (1u << TCP_SYN_RECV) |
                             (1u << kTcpNewSynRecv));
    msg.bytecode.nla_len = NLA_HDRLEN + sizeof(Filter);
    msg.bytecode.nla_type = INET_DIAG_REQ_BYTECODE;
    msg.filter.device = {.code = INET_DIAG_BC_DEV_COND, .yes = 8, .no = 12};
    msg.filter.unbound = 0;
    msg.filter.drop = {.code = INET_DIAG_BC_JMP, .yes = 4, .no = 8};
    auto asked = AskNetlink(NETLINK_SOCK_DIAG, &msg.nlh, "sock_diag dump",
                            [&](const nlmsghdr& h) -> Result<bool> {
                              if (h.nlmsg_type == NLMSG_DONE) {
                                // A dump cut short says why in its end.
                                if (h.nlmsg_len >= NLMSG_LENGTH(sizeof(int))) {
                                  int error = 0;
                                  std::memcpy(&error, NLMSG_DATA(&h), sizeof error);
                                  if (error < 0)
                                    return Failf("sock_diag dump: {}", std::strerror(-error));
                                }
                                return true;
                              }
                              if (h.nlmsg_type == NLMSG_ERROR) {
                                return Failf("sock_diag dump: {}", std::strerror(-NetlinkError(h)));
                              }
                              if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY) return false;
                              if (h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                                return Failf("sock_diag dump: short reply");
                              }
                              const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
                              if (m->idiag_family == AF_INET || m->idiag_family == AF_INET6) {
                                rows.push_back(ReportedRow(*m));
                              }
                              return false;
                            });
    if (!asked) return Fail(asked.error());
  }
  return rows;
}

Result<Route> RouteTo(const SocketEnd& to, uint32_t device) {
  Route route;
  uint32_t route_device = 0;
  auto asked = AskRoute(to, device, 0, "route", [&](const nlmsghdr& h) -> Result<bool> {
    if (h.nlmsg_type == NLMSG_ERROR) {
      // Nothing leaves the machine for such an address.
      if (RouteErrorMeansNowhere(NetlinkError(h))) {
        route.kind = Route::Kind::kUnreachable;
        return true;
      }
      return Failf("route: {}", std::strerror(-NetlinkError(h)));
    }
    if (h.nlmsg_type != RTM_NEWROUTE) return false;
    if (h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return Failf("route: short reply");
    route.kind = RouteKindOf(static_cast<const rtmsg*>(NLMSG_DATA(&h))->rtm_type);
    route_device = RouteDevice(h);
    return true;
  });
  if (!asked) return Fail(asked.error());
  // Only a unicast route says more through its device: one through loopback ends here.
  if (route.kind == Route::Kind::kUnicast) {
    if (route_device == 0) return Failf("route to {}: no device", to.AddressText());
    auto loopback = DeviceIsLoopback(route_device);
    if (!loopback) return Fail(loopback.error());
    route.through_loopback = *loopback;
  }
  return route;
}

Result<uint32_t> DeviceHolding(const SocketEnd& end) {
  // The routing entry that matches the address rather than the route a packet would take: for an
  // address of this machine's, its local route, on the interface that holds it (a packet to it
  // would go through loopback).
  uint32_t device = 0;
  auto asked =
      AskRoute(end, 0, RTM_F_FIB_MATCH, "route entry", [&](const nlmsghdr& h) -> Result<bool> {
        if (h.nlmsg_type == NLMSG_ERROR) {
          if (RouteErrorMeansNowhere(NetlinkError(h))) return true;
          return Failf("route entry: {}", std::strerror(-NetlinkError(h)));
        }
        if (h.nlmsg_type != RTM_NEWROUTE) return false;
        if (h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return Failf("route entry: short reply");
        if (static_cast<const rtmsg*>(NLMSG_DATA(&h))->rtm_type == RTN_LOCAL) {
          device = RouteDevice(h);
        }
        return true;
      });
  if (!asked) return Fail(asked.error());
  return device;
}

}  // namespace internal

namespace {

std::optional<bool> ProbeNetlinkOn(int family, const internal::PeerLookup::Options& options) {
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
  socklen_t client_len = sizeof client_end;
  if (::getsockname(client.get(), reinterpret_cast<sockaddr*>(&client_end), &client_len) != 0) {
    return std::nullopt;
  }
  auto ours = SocketEnd::FromSockaddr(server_end, len);
  auto theirs = SocketEnd::FromSockaddr(client_end, client_len);
  if (!ours || !theirs) return std::nullopt;
  auto found = options.find_socket(*ours, *theirs, 0);
  if (!found) return std::nullopt;
  return found->Found();
}

// Whether netlink finds a connection of our own on loopback, which the kernel certainly has;
// nothing when no such connection could be made or netlink gave no answer.
std::optional<bool> ProbeNetlinkSeesTcp(const internal::PeerLookup::Options& options) {
  for (int family : {AF_INET, AF_INET6}) {
    if (auto sees = ProbeNetlinkOn(family, options)) return sees;
  }
  return std::nullopt;
}

}  // namespace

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
Result<SocketOwner> FindSocketByNetlink(const SocketEnd&, const SocketEnd&, uint32_t) {
  return Failf("the owner of a connection's peer is not known on this system");
}
Result<std::vector<SocketRow>> ReadBoundSockets() {
  return Failf("the owner of a connection's peer is not known on this system");
}
Result<Route> RouteTo(const SocketEnd&, uint32_t) {
  return Failf("this system's routes are not known");
}
Result<uint32_t> DeviceHolding(const SocketEnd&) {
  return Failf("this system's routes are not known");
}
}  // namespace internal

namespace {
std::optional<bool> ProbeNetlinkSeesTcp(const internal::PeerLookup::Options&) {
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

// Readings of the machine's sockets shared by the connections that ask at once: a reading
// taken at a connection's accept or later has its caller, if still there, and serves every
// connection accepted before it was taken.
class PeerLookup::Readings {
 public:
  struct Reading {
    SteadyTime taken;  // when the reading began: every socket older than that is in it
    Result<SocketTable> table;
  };

  Readings(const Options& options, std::function<Result<std::vector<SocketRow>>()> read)
      : options_(options), read_(std::move(read)) {}

  // A reading taken at `since` or later: the last one, or a new one made no sooner than the
  // interval after it, by one caller while the others wait for it. Null when `wait` is false
  // and there is none yet.
  std::shared_ptr<const Reading> Since(SteadyTime since, bool wait) {
    std::unique_lock lock(mu_);
    // A reading older than the connection cannot have it.
    auto fits = [&] { return last_ != nullptr && last_->taken >= since; };
    if (!wait) return fits() ? last_ : nullptr;
    while (!fits() && reading_) read_cv_.wait(lock);
    if (fits()) return last_;
    reading_ = true;
    std::optional<SteadyTime> not_before;
    if (last_) not_before = last_->taken + options_.interval;
    lock.unlock();

    // Whatever becomes of this reading, the waiting callers go on (and one of them reads).
    struct Publish {
      Readings* self;
      std::shared_ptr<const Reading> reading;
      ~Publish() {
        {
          std::lock_guard lock(self->mu_);
          self->reading_ = false;
          if (reading) self->last_ = reading;
        }
        self->read_cv_.notify_all();
      }
    } publish{this, nullptr};
    if (not_before && options_.now() < *not_before) options_.sleep_until(*not_before);
    const SteadyTime taken = options_.now();
    auto rows = read_();
    Result<SocketTable> table = SocketTable();
    if (rows) {
      for (const auto& row : *rows) table->Add(row);
    } else {
      table = Fail(rows.error());
    }
    publish.reading = std::make_shared<Reading>(Reading{.taken = taken, .table = std::move(table)});
    return publish.reading;
  }

 private:
  const Options& options_;
  const std::function<Result<std::vector<SocketRow>>()> read_;
  std::mutex mu_;  // guards last_ and reading_
  std::condition_variable read_cv_;
  std::shared_ptr<const Reading> last_;
  bool reading_ = false;
};

PeerLookup::PeerLookup(Options options)
    : options_(std::move(options)),
      bound_(std::make_unique<Readings>(options_, options_.read_bound)),
      tables_(std::make_unique<Readings>(options_, options_.read_tables)) {}

PeerLookup::~PeerLookup() = default;

Result<SocketOwner> PeerLookup::FindOnItsLink(const SocketEnd& ours, const SocketEnd& theirs) {
  // The kernel binds our end of a connection from a link-local address to the link it came in
  // on, and both ends carry that link as their zone; any other connection has none, and the
  // look-up on no device finds every socket bound to none.
  const uint32_t zone = theirs.zone != 0 ? theirs.zone : ours.zone;
  if (zone != 0 || !ours.IsLinkLocal()) return options_.find_socket(ours, theirs, zone);
  // Our link-local address called from an address of wider scope: our end is bound to no link,
  // but the caller's socket is bound to the one it dialled, as a rule the link of the interface
  // that holds our address. That interface is kept, as a guess the look-up itself checks.
  const std::string key(reinterpret_cast<const char*>(ours.addr.data()), ours.addr.size());
  uint32_t guess = 0;
  {
    std::lock_guard lock(devices_mu_);
    if (auto it = devices_.find(key); it != devices_.end()) guess = it->second;
  }
  if (guess != 0) {
    auto found = options_.find_socket(ours, theirs, guess);
    if (!found || found->Found()) return found;
  }
  auto holder = options_.device_holding(ours);
  if (!holder) return options_.find_socket(ours, theirs, 0);
  if (*holder != guess) {
    std::lock_guard lock(devices_mu_);
    // Our own addresses, a few per interface: the bound only guards against a surprise.
    if (devices_.size() >= 256) devices_.clear();
    devices_[key] = *holder;
  } else if (guess != 0) {
    return SocketOwner::Absent();  // asked there already
  }
  return options_.find_socket(ours, theirs, *holder);
}

std::optional<Result<SocketOwner>> PeerLookup::Find(const SocketEnd& ours, const SocketEnd& theirs,
                                                    SteadyTime since, bool wait) {
  // Why netlink did not tell, for when the tables cannot either.
  std::optional<Error> netlink_failed;
  if (verdict_.load(std::memory_order_acquire) != kBlind) {
    auto found = FindOnItsLink(ours, theirs);
    if (found && found->Found()) {
      int unknown = kUnknown;
      verdict_.compare_exchange_strong(unknown, kSees, std::memory_order_acq_rel);
      return found;
    }
    if (found && NetlinkSeesTcp()) {
      // Not on its link: a socket bound to another device, or none (the caller is gone, or
      // elsewhere). One dump of the sockets bound to a device tells, shared by the connections
      // that ask meanwhile.
      auto bound = bound_->Since(since, wait);
      if (!bound) return std::nullopt;
      if (bound->table) return bound->table->Find(ours, theirs);
      netlink_failed = bound->table.error();
    } else if (!found) {
      netlink_failed = found.error();
    }
  }
  auto tables = tables_->Since(since, wait);
  if (!tables) return std::nullopt;
  if (!tables->table) {
    return Fail(Error::Wrap(tables->table.error(), netlink_failed ? netlink_failed->Message()
                                                                  : "netlink sees no TCP sockets"));
  }
  return tables->table->Find(ours, theirs);
}

Result<std::optional<uint32_t>> PeerLookup::Uid(const SocketEnd& local, const SocketEnd& remote,
                                                SteadyTime since) {
  auto found = *Find(local, remote, since, true);
  if (!found) return Fail(found.error());
  return found->Uid();
}

std::optional<PeerAnswer> PeerLookup::JudgeIf(const SocketEnd& local, const SocketEnd& remote,
                                              SteadyTime since, bool wait) {
  PeerAnswer answer;
  // A live socket of this machine at the other end settles it, whatever its address.
  auto found = Find(local, remote, since, wait);
  if (!found) return std::nullopt;
  if (!*found) {
    answer.error = found->error().Message();
    return answer;
  }
  answer.uid = (*found)->Uid();
  if (answer.uid) return answer;
  // Why the caller could not be placed, when its route is not known either.
  std::string unplaced;
  if (!local.IsLoopback() && !remote.IsLoopback()) {
    // Every route the kernel gives must leave: wherever it would send the address (an address
    // that any interface of this machine holds is local there, whatever link the connection
    // came in on), and for a caller with a zone, on that link too.
    auto anywhere = options_.route_to(remote, 0);
    if (anywhere && anywhere->LeavesThisMachine() && remote.zone != 0) {
      anywhere = options_.route_to(remote, remote.zone);
    }
    if (anywhere && anywhere->LeavesThisMachine()) {
      answer.local = false;
      return answer;
    }
    if (!anywhere) unplaced = anywhere.error().Message();
  }
  answer.error = unplaced.empty()
                     ? std::string("the caller's socket is gone")
                     : fmt::format(
                           "the caller is not found, and whether it is on this machine "
                           "could not be told: {}",
                           unplaced);
  return answer;
}

PeerAnswer PeerLookup::Judge(const SocketEnd& local, const SocketEnd& remote, SteadyTime since) {
  return *JudgeIf(local, remote, since, true);
}

std::optional<PeerAnswer> PeerLookup::JudgeAtOnce(const SocketEnd& local, const SocketEnd& remote,
                                                  SteadyTime since) {
  return JudgeIf(local, remote, since, false);
}

bool PeerLookup::NetlinkSeesTcp() {
  int verdict = verdict_.load(std::memory_order_acquire);
  if (verdict != kUnknown) return verdict == kSees;
  std::lock_guard lock(probe_mu_);
  verdict = verdict_.load(std::memory_order_acquire);
  if (verdict != kUnknown) return verdict == kSees;
  auto sees = ProbeNetlinkSeesTcp(options_);
  if (!sees) return false;
  verdict_.store(*sees ? kSees : kBlind, std::memory_order_release);
  return *sees;
}

PeerLookup& SystemPeerLookup() {
  // Never destroyed: I/O threads may still ask while the process exits.
  static auto* lookup = new PeerLookup(PeerLookup::Options{});
  return *lookup;
}

}  // namespace internal

Result<std::optional<uint32_t>> PeerUid(const SocketEnd& local, const SocketEnd& remote,
                                        SteadyTime since) {
  return internal::SystemPeerLookup().Uid(local, remote, since);
}

PeerAnswer JudgePeer(const std::optional<SocketEnd>& local, const std::optional<SocketEnd>& remote,
                     SteadyTime since) {
  if (!remote) return PeerAnswer{.error = "the caller's address cannot be read"};
  if (!local) return PeerAnswer{.error = "this end of the connection cannot be read"};
  return internal::SystemPeerLookup().Judge(*local, *remote, since);
}

std::optional<PeerAnswer> JudgePeerAtOnce(const std::optional<SocketEnd>& local,
                                          const std::optional<SocketEnd>& remote,
                                          SteadyTime since) {
  if (!local || !remote) return JudgePeer(local, remote, since);
  return internal::SystemPeerLookup().JudgeAtOnce(*local, *remote, since);
}

PeerOwner::PeerOwner(std::optional<SocketEnd> local, std::optional<SocketEnd> remote, Answer answer)
    : local_(local), remote_(remote), created_(SteadyClock::now()) {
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
