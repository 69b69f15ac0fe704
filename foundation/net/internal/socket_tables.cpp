#include "foundation/net/internal/socket_tables.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "fmt/format.h"
#include "foundation/os/netlink.h"
#include "foundation/os/proc_net.h"
#include "foundation/os/unique_fd.h"

#ifdef __linux__
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

namespace corvalt::net::internal {

namespace {

// The TCP states of the kernel's that netinet/tcp.h does not name: a listener's request socket
// of a half-open connection.
constexpr unsigned kTcpSynSent = 2;
constexpr unsigned kTcpSynRecv = 3;
constexpr unsigned kTcpListen = 10;
constexpr unsigned kTcpNewSynRecv = 12;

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

Error TwoOwners(const SocketEnd& theirs) {
  return Error::New(
      fmt::format("several sockets of this machine, of two owners, have the caller's address {}",
                  theirs.Text()));
}

// Takes the sockets of the /proc tables that can be a caller into `rows`.
auto CallersInto(std::vector<SocketRow>& rows) {
  return [&rows](const os::ProcNetSocket& s) {
    if (!CanBeACaller(s.state)) return;
    // A socket its program has let go of: the kernel's TIME_WAIT and orphaned FIN_WAIT2
    // mini-sockets, and closed sockets still sending, have no inode, and the mini-sockets report
    // uid 0 whoever owned them.
    rows.push_back({SocketEnd::FromBytes(s.v6, s.local.data(), s.local_port),
                    SocketEnd::FromBytes(s.v6, s.remote.data(), s.remote_port),
                    s.inode == 0 ? std::nullopt : std::optional<uint32_t>(s.uid)});
  };
}

}  // namespace

bool CanBeACaller(unsigned state) {
  return state != kTcpListen && state != kTcpSynSent && state != kTcpSynRecv &&
         state != kTcpNewSynRecv;
}

void SocketTable::Add(const SocketRow& row) {
  auto [it, added] = by_pair_.try_emplace(PairKey(row.local, row.remote), Entry{row.owner});
  if (!added && it->second.owner != row.owner) it->second.ambiguous = true;
}

Result<SocketOwner> SocketTable::Find(const SocketEnd& ours, const SocketEnd& theirs) const {
  // The caller's socket: its local end is our remote.
  auto it = by_pair_.find(PairKey(theirs, ours));
  if (it == by_pair_.end()) return SocketOwner::Absent();
  if (it->second.ambiguous) return Fail(TwoOwners(theirs));
  if (!it->second.owner) return SocketOwner::Released();
  return SocketOwner::Owned(*it->second.owner);
}

Result<SocketOwner> SocketTable::FindBeside(const SocketEnd& ours, const SocketEnd& theirs,
                                            const SocketOwner& elsewhere) const {
  auto here = Find(ours, theirs);
  if (!here || !elsewhere.Found()) return here;
  if (here->Found() && here->Uid() != elsewhere.Uid()) return Fail(TwoOwners(theirs));
  return elsewhere;
}

std::vector<SocketRow> ParseProcNet(std::string_view tcp, std::string_view tcp6) {
  std::vector<SocketRow> rows;
  os::ParseProcNetTcp(tcp, false, CallersInto(rows));
  os::ParseProcNetTcp(tcp6, true, CallersInto(rows));
  return rows;
}

Result<std::vector<SocketRow>> ReadProcNet() {
  std::vector<SocketRow> rows;
  // Both tables or none: the sockets of a table not read would pass for no sockets, and a caller
  // among them for one of another machine. A kernel without IPv6 has no tcp6, and no socket
  // there to miss (ReadProcNetTcp reads it as empty).
  if (auto tcp = os::ReadProcNetTcp(false, CallersInto(rows)); !tcp) return Fail(tcp.error());
  if (auto tcp6 = os::ReadProcNetTcp(true, CallersInto(rows)); !tcp6) return Fail(tcp6.error());
  return rows;
}

#ifdef __linux__

namespace {

// A socket's two ends as the kernel reported them.
SocketRow ReportedRow(const inet_diag_msg& m) {
  const bool v6 = m.idiag_family == AF_INET6;
  return {
      .local = SocketEnd::FromBytes(v6, reinterpret_cast<const unsigned char*>(m.id.idiag_src),
                                    ntohs(m.id.idiag_sport)),
      .remote = SocketEnd::FromBytes(v6, reinterpret_cast<const unsigned char*>(m.id.idiag_dst),
                                     ntohs(m.id.idiag_dport)),
      .owner = m.idiag_inode == 0 ? std::nullopt : std::optional<uint32_t>(m.idiag_uid),
  };
}

// A connection of our own to a listener of ours on the loopback address of `family`, looked up
// with `find`; an error when it cannot be made.
Result<bool> ProbeOn(
    int family,
    const std::function<Result<SocketOwner>(const SocketEnd&, const SocketEnd&, uint32_t)>& find) {
  os::UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  os::UniqueFd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0 || client.get() < 0) return Failf("socket: {}", std::strerror(errno));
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
    return Failf("listen: {}", std::strerror(errno));
  }
  len = sizeof server_end;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&server_end), &len) != 0) {
    return Failf("listener's address: {}", std::strerror(errno));
  }
  // A connection to a listener on loopback is made at once; the time-out bounds it anyway.
  struct timeval tv {
    .tv_sec = 2, .tv_usec = 0
  };
  (void)::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&server_end), len) != 0) {
    return Failf("connect: {}", std::strerror(errno));
  }
  sockaddr_storage client_end{};
  socklen_t client_len = sizeof client_end;
  if (::getsockname(client.get(), reinterpret_cast<sockaddr*>(&client_end), &client_len) != 0) {
    return Failf("connection's address: {}", std::strerror(errno));
  }
  auto ours = SocketEnd::FromSockaddr(server_end, len);
  auto theirs = SocketEnd::FromSockaddr(client_end, client_len);
  if (!ours || !theirs) return Failf("a loopback connection's ends do not read");
  auto found = find(*ours, *theirs, 0);
  if (!found) return Fail(found.error());
  return found->Found();
}

}  // namespace

Result<SocketOwner> FindSocketByNetlink(const SocketEnd& ours, const SocketEnd& theirs,
                                        uint32_t device) {
  if (ours.v6 != theirs.v6) return SocketOwner::Absent();
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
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
  const std::string wanted = PairKey(theirs, ours);
  auto asked = os::AskSockDiag(&msg.nlh, "sock_diag", [&](const nlmsghdr& h) -> Result<bool> {
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
    // The exact look-up falls back to a listener on the address; only the connection itself
    // answers the question, and only once it has connected.
    if (!CanBeACaller(m->idiag_state)) return true;
    const SocketRow row = ReportedRow(*m);
    if (PairKey(row.local, row.remote) == wanted) {
      found = row.owner ? SocketOwner::Owned(*row.owner) : SocketOwner::Released();
    }
    return true;
  });
  if (!asked) return Fail(asked.error());
  return found;
}

Result<std::vector<SocketRow>> ReadBoundSockets(uint16_t port) {
  std::vector<SocketRow> rows;
  // An IPv6 socket connected to an IPv4 address is of the IPv6 family: both are dumped.
  for (int family : {AF_INET, AF_INET6}) {
    // Kept by the kernel's filter: sockets connected to `port` (the destination port between
    // its two bounds) whose device is not 0. The kernel checks a filter along the path of the
    // conditions that hold, which must end exactly at its end; a jump past the end (by 4)
    // drops the socket. The device test holds for a socket bound to no device, and goes on to
    // an unconditional jump past the end; when it fails, it jumps to the end (kept).
    struct Filter {
      inet_diag_bc_op port_at_least, at_least;
      inet_diag_bc_op port_at_most, at_most;
      inet_diag_bc_op device;
      uint32_t unbound;
      inet_diag_bc_op drop;
    };
    static_assert(sizeof(Filter) == 28);
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
      nlattr bytecode;
      Filter filter;
    } msg{};
    static_assert(sizeof msg == NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + NLA_HDRLEN + 28);
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_flags = NLM_F_DUMP;
    msg.req.sdiag_family = static_cast<uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // A caller's socket in any state a live program holds once connected; TIME_WAIT
    // mini-sockets (no owner: a caller in one is gone, its connection closed at both ends, and
    // any user can leave thousands), listeners, sockets still connecting and a server's
    // half-open connections are left out.
    msg.req.idiag_states = ~((1u << kTcpListen) | (1u << TCP_TIME_WAIT) | (1u << kTcpSynSent) |
                             (1u << kTcpSynRecv) | (1u << kTcpNewSynRecv));
    msg.bytecode.nla_len = NLA_HDRLEN + sizeof(Filter);
    msg.bytecode.nla_type = INET_DIAG_REQ_BYTECODE;
    msg.filter.port_at_least = {.code = INET_DIAG_BC_D_GE, .yes = 8, .no = 32};
    msg.filter.at_least = {.code = 0, .yes = 0, .no = port};
    msg.filter.port_at_most = {.code = INET_DIAG_BC_D_LE, .yes = 8, .no = 24};
    msg.filter.at_most = {.code = 0, .yes = 0, .no = port};
    msg.filter.device = {.code = INET_DIAG_BC_DEV_COND, .yes = 8, .no = 12};
    msg.filter.unbound = 0;
    msg.filter.drop = {.code = INET_DIAG_BC_JMP, .yes = 4, .no = 8};
    auto asked =
        os::AskSockDiag(&msg.nlh, "sock_diag dump", [&](const nlmsghdr& h) -> Result<bool> {
          const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
          if ((m->idiag_family == AF_INET || m->idiag_family == AF_INET6) &&
              CanBeACaller(m->idiag_state)) {
            rows.push_back(ReportedRow(*m));
          }
          return false;
        });
    if (!asked) return Fail(asked.error());
  }
  return rows;
}

Result<bool> ProbeOwnConnection(
    const std::function<Result<SocketOwner>(const SocketEnd&, const SocketEnd&, uint32_t)>& find) {
  // IPv6 where the machine has no IPv4 loopback. Where both fail, the IPv4 reason is told: a
  // kernel without IPv6 refuses the second probe's socket, whatever stopped the first.
  auto sees = ProbeOn(AF_INET, find);
  if (sees) return sees;
  if (auto v6 = ProbeOn(AF_INET6, find)) return v6;
  return sees;
}

#else  // !__linux__

Result<SocketOwner> FindSocketByNetlink(const SocketEnd&, const SocketEnd&, uint32_t) {
  return Failf("the owner of a connection's peer is not known on this system");
}

Result<std::vector<SocketRow>> ReadBoundSockets(uint16_t) {
  return Failf("the owner of a connection's peer is not known on this system");
}

Result<bool> ProbeOwnConnection(
    const std::function<Result<SocketOwner>(const SocketEnd&, const SocketEnd&, uint32_t)>&) {
  return Failf("netlink is not known on this system");
}

#endif

}  // namespace corvalt::net::internal
