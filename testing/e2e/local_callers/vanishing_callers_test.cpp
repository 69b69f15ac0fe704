// Callers that send, close and vanish before they are judged, on the real kernel of the test
// program's namespace (netns.sh): their socket dropped by a kernel with no room for closing
// sockets, and their address removed, so that nothing of them is found and the route to them
// leaves the machine, as to a neighbour's. Once such a caller has closed, only what came with its
// SYN can place it: one whose SYN was not kept (answered with a cookie) or whose SYN came from the
// link address of one of this machine's own interfaces is this machine's, and refused. Another
// machine's callers that wait for their reply are served even when no SYN is kept.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/net/internal/kept_syns.h"
#include "foundation/net/internal/sockets.h"
#include "foundation/net/peer.h"
#include "testing/e2e/local_callers/sockets.h"
#include "testing/support/eventually.h"
#include "testing/support/other_user.h"

// A namespace of its own (the test sources of the program are compiled as one), within that of
// sockets.h, whose names it takes as they are.
namespace corvalt::local_callers::sockets::vanishing_test {
namespace {

using corvalt::testing::kNobodyUid;

// Judgements per kind of caller: every one must hold.
constexpr int kTries = 10;

constexpr const char* kNoCv0 =
    "no link cv0 (run under the folder's netns.sh as root, on a system with veth links), so no "
    "address could be taken away from under a caller";

// The sysctls a test sets, each put back as the test ends; false (and a failure recorded) when
// one could not be set.
bool SetAll(std::vector<std::unique_ptr<Sysctl>>& set,
            const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [path, value] : values) {
    set.push_back(std::make_unique<Sysctl>(path, value));
    if (!set.back()->ok()) {
      ADD_FAILURE() << path << " could not be set to " << value;
      return false;
    }
  }
  return true;
}

// The link-layer address of the interface `name`, as the kernel gives it.
std::optional<net::LinkAddress> LinkAddressOf(const std::string& name) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(s.fd, SIOCGIFHWADDR, &req) != 0) return std::nullopt;
  net::LinkAddress address;
  address.size = 6;
  std::memcpy(address.bytes.data(), req.ifr_hwaddr.sa_data, 6);
  return address;
}

std::string Text(const std::optional<net::LinkAddress>& address) {
  if (!address) return "none";
  std::ostringstream out;
  for (uint8_t b : address->view()) {
    if (out.tellp() > 0) out << ':';
    out << std::hex << (b >> 4) << (b & 15);
  }
  return out.str();
}

// A caller of the other user's that comes from an address added for the call and removed once
// it is gone, to one of cv0's own addresses.
struct Vanishing {
  std::string name;
  std::string listen;  // our listener's address
  std::string from;    // added to `holder` for the call, then removed
  std::string prefix;
  std::string holder;
  std::string device;  // the caller's socket is bound to it; empty: to none
  std::string to;      // an address of cv0's, with the caller's zone when it is link-local
};

// One call of `c` to `listener` (on `port`): the caller sends a request and closes, and the kernel,
// which has no room for closing sockets here, drops its socket at the ACK of its FIN; then its
// address is removed, and the route to it leaves the machine. The server's end, accepted once the
// caller is gone (our end then closed by its caller alone); nothing, with a failure recorded, when
// that could not be set up.
std::optional<Accepted> CallAndVanish(const Fd& listener, int port, const Vanishing& c) {
  const std::string bare = c.from.substr(0, c.from.find('%'));
  std::vector<std::string> add = {"addr", "add", bare + c.prefix, "dev", c.holder};
  if (FamilyOf(bare) == AF_INET6) add.push_back("nodad");
  if (!Ip(add)) return std::nullopt;
  Fd caller = SocketOf(kNobodyUid, FamilyOf(bare));
  const bool dialed = Dial(caller, c.device, c.from, 0, c.to, port, false);
  const char request[] = "POST /run HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  if (dialed) (void)!::send(caller.fd, request, sizeof request - 1, MSG_NOSIGNAL);
  caller = Fd();
  auto server = AcceptNext(listener);
  if (server) {
    EXPECT_TRUE(testing::Eventually([&] {
      auto found = net::internal::FindSocketByNetlink(*server->local, *server->remote,
                                                      ::if_nametoindex(c.holder.c_str()));
      return found && !found->Found();
    })) << c.name
        << ": the caller's socket is still there";
    EXPECT_EQ(TcpState(server->conn), TCP_CLOSE_WAIT) << c.name << ": our end";
  }
  const bool removed = Ip({"addr", "del", bare + c.prefix, "dev", c.holder});
  if (!dialed || !server || !removed) {
    ADD_FAILURE() << c.name << ": no call from an address that went";
    return std::nullopt;
  }
  auto route = net::internal::RouteTo(*server->remote, server->remote->zone);
  EXPECT_TRUE(route && route->LeavesThisMachine())
      << c.name << ": the address is gone, its route leaves the machine ("
      << (route ? "it does not" : route.error().Message()) << ")";
  return server;
}

// Each call of `c` judged as our servers judge it: the caller is this machine's and refused.
// `arrived` checks how its connection came, which the test is about.
void ExpectRefused(const Vanishing& c, const std::function<void(const net::Arrival&)>& arrived) {
  const net::LocalUserPolicy policy{.self = 0};
  Fd listener = Listen(c.listen);
  const int port = PortOf(listener.fd);
  for (int i = 0; i < kTries; ++i) {
    auto server = CallAndVanish(listener, port, c);
    ASSERT_TRUE(server) << c.name;
    arrived(server->arrival);
    net::PeerAnswer answer = server->Judge();
    EXPECT_TRUE(answer.local) << c.name << " #" << i << ": " << server->remote->Text()
                              << " taken for another machine's";
    EXPECT_EQ(answer.uid, std::nullopt) << c.name;
    EXPECT_FALSE(policy.Allows(answer)) << c.name << " #" << i;
  }
}

// Every SYN answered with a cookie (syncookies 2, as the kernel does for every listener whose
// queue of half-open connections a flood has filled): no SYN is kept, and nothing tells where a
// caller that is gone came from. Another user's caller that sent its request and closed, whose
// socket the kernel dropped and whose address went, looks like a neighbour's to the routes alone;
// since it closed before its judgement, it is this machine's, and refused. Over IPv4 and IPv6,
// its socket bound to no device and to cv0.
TEST(VanishingCallers, ACallerWhoseSynWasNotKeptIsRefusedOnceItHasClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "the other user's socket is made as root makes it";
  if (::if_nametoindex("cv0") == 0) GTEST_SKIP() << kNoCv0;
  std::vector<std::unique_ptr<Sysctl>> set;
  ASSERT_TRUE(SetAll(set, {{"/proc/sys/net/ipv4/tcp_syncookies", "2"},
                           {"/proc/sys/net/ipv4/tcp_max_tw_buckets", "0"}}));
  const std::vector<Vanishing> callers = {
      {"IPv4", "0.0.0.0", "10.9.8.77", "/32", "cv0", "", "10.9.8.9"},
      {"IPv4 bound to cv0", "0.0.0.0", "10.9.8.78", "/32", "cv0", "cv0", "10.9.8.9"},
      {"IPv6", "::", "fd00:99::77", "/128", "cv0", "", "fd00:99::9"},
      {"IPv6 bound to cv0", "::", "fd00:99::78", "/128", "cv0", "cv0", "fd00:99::9"},
  };
  for (const auto& c : callers) {
    ExpectRefused(c, [&](const net::Arrival& arrival) {
      EXPECT_EQ(arrival.syn, net::SynPath::kNotKept) << c.name << ": a SYN was kept after all";
      EXPECT_FALSE(arrival.syn_source) << c.name << ": " << Text(arrival.syn_source);
    });
  }
}

// A caller of this machine that leaves by the wire and comes back through another of its
// interfaces: bound to cv1, it calls cv0's address on the link that joins the two, and its SYN
// comes in through cv0 from cv1's link address, as another machine's would. It sends and closes,
// its socket is dropped and its address removed from cv1, after which the route to it leaves the
// machine through cv0. The link address its SYN came from is one of this machine's: it is this
// machine's, and refused. Over IPv4 (to cv0's address, which cv0 takes from an address of this
// machine only with accept_local) and IPv6 (link-local, to cv0's address with cv1's zone).
TEST(VanishingCallers, ACallerFromAnotherInterfaceOfThisMachineIsRefusedOnceItHasClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "the other user's socket is made as root makes it";
  if (::if_nametoindex("cv0") == 0) GTEST_SKIP() << kNoCv0;
  if (Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      !net::internal::KeepSyns(probe.fd)) {
    GTEST_SKIP() << "this kernel keeps no SYN with its link header (before Linux 5.10)";
  }
  std::optional<std::string> cv0_link_local;
  ASSERT_TRUE(testing::Eventually([&] {
    cv0_link_local = testing::LinkLocalAddressOf("cv0");
    return cv0_link_local.has_value();
  })) << "cv0 has no link-local address";
  const auto cv1 = LinkAddressOf("cv1");
  ASSERT_TRUE(cv1) << "cv1's link address: " << strerror(errno);
  std::vector<std::unique_ptr<Sysctl>> set;
  ASSERT_TRUE(SetAll(set, {{"/proc/sys/net/ipv4/tcp_max_tw_buckets", "0"},
                           {"/proc/sys/net/ipv4/conf/cv0/accept_local", "1"}}));
  const std::vector<Vanishing> callers = {
      {"IPv4 from cv1", "0.0.0.0", "10.9.8.66", "/32", "cv1", "cv1", "10.9.8.9"},
      {"IPv6 link-local from cv1", "::", "fe80::66%cv1", "/64", "cv1", "cv1",
       *cv0_link_local + "%cv1"},
  };
  for (const auto& c : callers) {
    ExpectRefused(c, [&](const net::Arrival& arrival) {
      EXPECT_EQ(arrival.syn, net::SynPath::kDevice) << c.name << ": its SYN came by the wire";
      EXPECT_EQ(Text(arrival.syn_source), Text(cv1)) << c.name << ": sent by cv1";
    });
  }
}

// The handshakes this namespace's listeners completed with a SYN cookie (TcpExt
// SyncookiesRecv); nothing when the kernel's counters cannot be read.
std::optional<long> CookieHandshakes() {
  std::ifstream in("/proc/thread-self/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "SyncookiesRecv") return std::stol(value);
    }
  }
  return std::nullopt;
}

// Another machine's callers (another network namespace, behind a veth pair) that send a request
// and wait for the reply, to a server on every interface that answers every SYN with a cookie:
// no SYN of theirs is kept, but they are still connected when judged, their sockets are not this
// machine's and the routes to their addresses leave it: each is another machine's, and served.
TEST(VanishingCallers, AnotherMachinesCallersThatWaitForTheirReplyAreServedUnderSynCookies) {
  if (::geteuid() != 0 || ::if_nametoindex("cv0") == 0) {
    GTEST_SKIP() << "no veth links here (run under the folder's netns.sh as root), so no other "
                    "machine could be put behind one";
  }
  OtherMachine other;
  if (!other.ready()) GTEST_SKIP() << "no second network namespace behind a veth pair here";
  std::vector<std::unique_ptr<Sysctl>> set;
  ASSERT_TRUE(SetAll(set, {{"/proc/sys/net/ipv4/tcp_syncookies", "2"}}));
  GatedServer server;
  ASSERT_TRUE(server.Start());
  const int port = server.Port();
  const std::optional<long> cookies_before = CookieHandshakes();
  std::set<std::string> sent;
  for (const std::string to : {"10.9.7.9", "fd00:97::9"}) {
    for (int i = 0; i < kTries; ++i) {
      const std::string path = "/" + to + "/" + std::to_string(i);
      const std::string reply = other.Run([&]() -> std::string {
        Fd caller(::socket(FamilyOf(to), SOCK_STREAM | SOCK_CLOEXEC, 0));
        socklen_t len = 0;
        sockaddr_storage dst = Address(to, port, &len);
        if (::connect(caller.fd, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
          return std::string("connect: ") + strerror(errno);
        }
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " +
                                    (FamilyOf(to) == AF_INET ? to : "[" + to + "]") +
                                    "\r\nConnection: close\r\n\r\n";
        if (::send(caller.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
          return std::string("send: ") + strerror(errno);
        }
        // Up to the server's close (Connection: close), or its refusal.
        const timeval limit{.tv_sec = 60, .tv_usec = 0};
        ::setsockopt(caller.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string got;
        char buf[1024];
        for (ssize_t n; (n = ::recv(caller.fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
        return got.substr(0, got.find("\r\n"));
      });
      EXPECT_EQ(reply, "HTTP/1.1 204 No Content") << path;
      sent.insert(path);
    }
  }
  EXPECT_TRUE(testing::Eventually([&] { return server.Seen() == sent; }))
      << "served " << server.Seen().size() << " of " << sent.size();
  // Each came by a cookie: no SYN of theirs was kept.
  const std::optional<long> cookies_after = CookieHandshakes();
  ASSERT_TRUE(cookies_before && cookies_after) << "no TcpExt SyncookiesRecv here";
  EXPECT_GE(*cookies_after - *cookies_before, static_cast<long>(sent.size()));
  server.Close();
}

}  // namespace
}  // namespace corvalt::local_callers::sockets::vanishing_test
