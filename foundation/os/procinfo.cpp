#include "foundation/os/procinfo.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "foundation/os/file.h"
#include "foundation/os/netlink.h"
#include "foundation/os/proc_net.h"
#include "foundation/os/process.h"
#include "foundation/os/unique_fd.h"

namespace corvalt::os {

std::optional<std::string> ProcessExecutable(int pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  return target.string();
}

std::optional<std::chrono::system_clock::time_point> ProcessStartedAt(int pid) {
  if (pid <= 0) return std::nullopt;
  // The start time counts clock ticks since boot and the uptime seconds since boot, on the same
  // clock: their difference is the process's age, which the wall clock turns into a moment.
  const auto ticks = ProcessStartTime(pid);
  const auto uptime_text = ReadFile("/proc/uptime", 256);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !uptime_text || hz <= 0) return std::nullopt;
  double uptime = 0;
  try {
    uptime = std::stod(*uptime_text);
  } catch (...) {
    return std::nullopt;
  }
  const double age = uptime - static_cast<double>(*ticks) / static_cast<double>(hz);
  const auto now = std::chrono::system_clock::now();
  if (age <= 0) return now;
  return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::duration<double>(age));
}

namespace {

// The address a caller dials, as the kernel's socket reports hold addresses: 4 bytes for IPv4
// (an IPv4-mapped IPv6 literal dials the IPv4 address it maps), 16 for IPv6.
struct DialedAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
};

// The first 12 bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<DialedAddress> ParseDialedAddress(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string text(host);
  DialedAddress a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
  if (std::memcmp(a.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    return a;
  }
  a.v6 = true;
  return a;
}

// Whether a connection to `to` reaches `l`. The IPv6 wildcard takes IPv4 connections only
// without IPV6_V6ONLY.
bool TakesConnectionsTo(const ReportedListener& l, const DialedAddress& to) {
  static constexpr unsigned char kZero[16] = {};
  const unsigned char* a = l.address.data();
  if (to.v6) {
    return l.family == AF_INET6 &&
           (std::memcmp(a, to.bytes.data(), 16) == 0 || std::memcmp(a, kZero, 16) == 0);
  }
  if (l.family == AF_INET) {
    return std::memcmp(a, to.bytes.data(), 4) == 0 || std::memcmp(a, kZero, 4) == 0;
  }
  if (l.family != AF_INET6) return false;
  // An IPv6 socket bound to an IPv4-mapped address takes that IPv4 address (or, for
  // ::ffff:0.0.0.0, every one); binding one is refused to a v6-only socket.
  if (std::memcmp(a, kMappedPrefix, 12) == 0) {
    return std::memcmp(a + 12, to.bytes.data(), 4) == 0 || std::memcmp(a + 12, kZero, 4) == 0;
  }
  return std::memcmp(a, kZero, 16) == 0 && l.v6_only.has_value() && !*l.v6_only;
}

// Listeners on one port before a dump is given up as unbounded: the kernel leaves out those on
// other ports, and a port has few listeners (more than one only with SO_REUSEPORT).
constexpr size_t kMaxListenersOnAPort = 1024;

// The TCP listeners of `family` on `port`, from a dump of the kernel's socket diagnostics.
Result<std::vector<ReportedListener>> DumpTcpListeners(int family, int port) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_flags = NLM_F_DUMP;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << TCP_LISTEN;
  // No extensions are asked for: the kernel reports IPV6_V6ONLY (INET_DIAG_SKV6ONLY) of every
  // IPv6 socket unasked.
  msg.req.idiag_ext = 0;
  // The kernel leaves out listeners on other ports; the port is checked here again all the same.
  msg.req.id.idiag_sport = htons(static_cast<uint16_t>(port));
  std::vector<ReportedListener> out;
  auto asked = AskSockDiag(&msg.nlh, "sock_diag listeners", [&](const nlmsghdr& h) -> Result<bool> {
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(&h));
    if (m->idiag_family != family || m->idiag_state != TCP_LISTEN ||
        ntohs(m->id.idiag_sport) != port) {
      return false;
    }
    if (out.size() >= kMaxListenersOnAPort) return Failf("sock_diag listeners: too many");
    ReportedListener l;
    l.family = family;
    std::memcpy(l.address.data(), m->id.idiag_src, family == AF_INET6 ? 16 : 4);
    l.inode = m->idiag_inode;
    int attrs_len = static_cast<int>(h.nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(m) +
                                                   NLMSG_ALIGN(sizeof(inet_diag_msg)));
         RTA_OK(a, attrs_len); a = RTA_NEXT(a, attrs_len)) {
      if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
        l.v6_only = *static_cast<const uint8_t*>(RTA_DATA(a)) != 0;
      }
    }
    out.push_back(l);
    return false;
  });
  if (!asked) return Fail(asked.error());
  return out;
}

// The TCP listeners of `family` on `port`, from the kernel's /proc tables, for where its socket
// diagnostics cannot tell.
Result<std::vector<ReportedListener>> ReadTcpListeners(int family, int port) {
  std::vector<ReportedListener> out;
  bool too_many = false;
  auto read = ReadProcNetTcp(family == AF_INET6, [&](const ProcNetSocket& s) {
    if (s.state != kProcNetListen || s.local_port != port || too_many) return;
    if (out.size() >= kMaxListenersOnAPort) {
      too_many = true;
      return;
    }
    // The tables do not show IPV6_V6ONLY: a listener on [::] is taken to take IPv4 connections
    // too, as one does unless it asked otherwise (or the system's net.ipv6.bindv6only does). A
    // v6-only listener of ours on [::] then passes for one that takes 127.0.0.1, also while
    // another program listens there at the same port; only the diagnostics tell them apart.
    out.push_back({.family = family, .address = s.local, .v6_only = false, .inode = s.inode});
  });
  if (!read) return Fail(read.error());
  if (too_many) return Failf("/proc/net listeners on port {}: too many", port);
  return out;
}

// Whether the socket diagnostics see TCP sockets here: a listener of our own on loopback (IPv6
// where the machine has no IPv4 loopback), found by a dump of its port.
Result<bool> DiagnosticsSeeTcp() {
  std::optional<Error> failed;
  for (int family : {AF_INET, AF_INET6}) {
    UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    struct stat st {};
    if (listener.get() < 0 ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), len) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &len) != 0 ||
        ::fstat(listener.get(), &st) != 0) {
      // The first family's reason is the one told.
      if (!failed)
        failed = Error::New(fmt::format("a listener of our own: {}", std::strerror(errno)));
      continue;
    }
    const int port =
        ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    auto dumped = DumpTcpListeners(family, port);
    if (!dumped) return Fail(dumped.error());
    return std::any_of(dumped->begin(), dumped->end(),
                       [&](const ReportedListener& l) { return l.inode == st.st_ino; });
  }
  return Fail(*failed);
}

// The inodes of the TCP sockets that listen on `port` and take connections to `to`; nullopt
// when the kernel's reports cannot be read.
std::optional<std::set<uint64_t>> ListenerInodesFor(const DialedAddress& to, int port) {
  // IPv6 listeners take IPv4 connections too; IPv4 listeners never take IPv6 ones.
  const std::vector<int> families =
      to.v6 ? std::vector<int>{AF_INET6} : std::vector<int>{AF_INET, AF_INET6};
  auto listeners = ListTcpListeners(families, port, SystemListenerReports());
  if (!listeners) return std::nullopt;
  std::set<uint64_t> inodes;
  for (const auto& l : *listeners) {
    if (l.inode != 0 && TakesConnectionsTo(l, to)) inodes.insert(l.inode);
  }
  return inodes;
}

struct StatIds {
  int ppid = 0;
  int pgrp = 0;
};

std::optional<StatIds> ReadStatIds(int pid) {
  auto stat = ReadFile(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid pgrp ...": the command may hold blanks and parentheses.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  std::string state;
  StatIds ids;
  if (!(rest >> state >> ids.ppid >> ids.pgrp)) return std::nullopt;
  return ids;
}

// `pid`, its descendants and, when it leads a process group, the group's members.
std::vector<int> ProcessTree(int pid) {
  auto root = ReadStatIds(pid);
  if (!root) return {};
  std::multimap<int, int> children;
  std::vector<int> tree = {pid};
  // Processes come and go while /proc is read: an entry that vanished is skipped, never thrown.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int other = 0;
    try {
      other = std::stoi(name);
    } catch (...) {
      continue;
    }
    if (other == pid) continue;
    auto ids = ReadStatIds(other);
    if (!ids) continue;
    if (root->pgrp == pid && ids->pgrp == pid) {
      tree.push_back(other);
    } else {
      children.emplace(ids->ppid, other);
    }
  }
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
    children.erase(from, to);
  }
  return tree;
}

}  // namespace

ListenerReports SystemListenerReports() {
  return {.dump = DumpTcpListeners, .read_table = ReadTcpListeners, .sees_tcp = DiagnosticsSeeTcp};
}

Result<std::vector<ReportedListener>> ListTcpListeners(const std::vector<int>& families, int port,
                                                       const ListenerReports& reports) {
  std::vector<ReportedListener> out;
  std::vector<int> from_tables;
  for (int family : families) {
    auto dumped = reports.dump(family, port);
    if (dumped) {
      out.insert(out.end(), dumped->begin(), dumped->end());
    } else {
      from_tables.push_back(family);
    }
  }
  // An empty answer may come from diagnostics that see no TCP sockets at all: it stands only
  // once they are known to see ours. A dump that found a listener needs no such proof, and an
  // IPv6 dump that is empty beside an IPv4 listener (a kernel without IPv6 has no IPv6 socket to
  // report) is an answer like any other.
  if (out.empty() && from_tables.size() < families.size()) {
    auto sees = reports.sees_tcp();
    if (!sees || !*sees) from_tables = families;
  }
  for (int family : from_tables) {
    auto read = reports.read_table(family, port);
    if (!read) return Fail(read.error());
    out.insert(out.end(), read->begin(), read->end());
  }
  return out;
}

bool ProcessTreeListensOn(int pid, std::string_view host, int port) {
  if (pid <= 0 || port <= 0 || port > 65535) return false;
  const auto to = ParseDialedAddress(host);
  if (!to) return false;
  const auto inodes = ListenerInodesFor(*to, port);
  if (!inodes || inodes->empty()) return false;
  for (int member : ProcessTree(pid)) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", member), ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
      if (link_ec || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
      try {
        if (inodes->contains(std::stoull(target.substr(8, target.size() - 9)))) return true;
      } catch (...) {
      }
    }
  }
  return false;
}

std::optional<int> ProcessThreads(int pid) {
  if (pid <= 0) return std::nullopt;
  const auto status = ReadFile(fmt::format("/proc/{}/status", pid), 64 << 10);
  if (!status) return std::nullopt;
  constexpr std::string_view kField = "\nThreads:";
  const auto at = status->find(kField);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + kField.size();
  while (i < status->size() && ((*status)[i] == ' ' || (*status)[i] == '\t')) ++i;
  int n = 0;
  bool digits = false;
  for (; i < status->size() && (*status)[i] >= '0' && (*status)[i] <= '9' && n < 1'000'000; ++i) {
    n = n * 10 + ((*status)[i] - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  return n;
}

}  // namespace corvalt::os
