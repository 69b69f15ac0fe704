// Which socket of this machine is a caller's, on the real kernel of the test program's namespace
// (netns.sh): a socket that took the caller's two ends after the caller connected is still
// connecting and never the caller; a caller whose socket is found after its program let go of it
// is this machine's, whatever the route to its address says by then, and so is one whose SYN came
// through the loopback device and whose socket is gone; a connection that a socket taking its
// caller's ends reset is closed unread; and another machine's callers (another network namespace
// behind a veth pair) are served.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/net/internal/kept_syns.h"
#include "foundation/net/internal/sockets.h"
#include "foundation/net/peer.h"
#include "testing/e2e/local_callers/sockets.h"
#include "testing/support/eventually.h"
#include "testing/support/other_user.h"

// A namespace of its own (the test sources of the program are compiled as one), within that of
// sockets.h, whose names it takes as they are.
namespace corvalt::local_callers::sockets::caller_sockets_test {
namespace {

using corvalt::testing::kNobodyUid;

// Judgements per kind of caller: every one must hold.
constexpr int kTries = 10;

// The kernel lets a socket bound to no device take the two ends of one bound to a device (its
// check that a connection is unique counts the device): here another user's caller bound to
// loopback connects, and then a socket of ours takes the same ends (SO_REUSEADDR on both, as a
// narrow range of ephemeral ports would make the kernel pick them). Ours is still connecting
// (the listener's end answers its SYN as the other user's), and is not the caller: the caller is
// found among the sockets bound to a device, and refused every time. A plain caller of ours is
// still ours.
TEST(CallerSockets, ASocketStillConnectingIsNeverTheCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "the other user's socket is made as root makes it";
  const net::LocalUserPolicy policy{.self = 0};
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    const int family = ip == "::1" ? AF_INET6 : AF_INET;
    for (int i = 0; i < kTries; ++i) {
      Fd listener = Listen(ip);
      const int port = PortOf(listener.fd);
      Fd theirs = SocketOf(kNobodyUid, family);
      ASSERT_TRUE(Dial(theirs, "lo", ip, 0, ip, port, true)) << ip;
      auto server = AcceptNext(listener);
      ASSERT_TRUE(server) << ip;
      // No later caller completes a connection to the listener.
      listener = Fd();
      Fd ours(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(Dial(ours, "", ip, PortOf(theirs.fd), ip, port, true, false)) << ip;

      net::PeerAnswer answer = net::JudgePeer(server->local, server->remote);
      EXPECT_TRUE(answer.local) << ip << " #" << i;
      EXPECT_EQ(answer.uid, std::optional<uint32_t>(kNobodyUid))
          << ip << " #" << i << ": " << answer.error << " (ours is in state " << TcpState(ours)
          << ")";
      EXPECT_FALSE(policy.Allows(answer)) << ip << " #" << i;
    }
    Fd listener = Listen(ip);
    Fd plain(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(Dial(plain, "", ip, 0, ip, PortOf(listener.fd), false)) << ip;
    auto server = AcceptNext(listener);
    ASSERT_TRUE(server) << ip;
    net::PeerAnswer answer = net::JudgePeer(server->local, server->remote);
    EXPECT_EQ(answer.uid, std::optional<uint32_t>(0)) << ip << ": " << answer.error;
  }
}

// The callers of the tests below come from an address of this machine that is added to cv0 for
// the call and removed once the caller is done (a lease that ran out, a VPN taken down), to cv0's
// own address: the route to it then leaves the machine through cv0, as to a neighbour's. Over
// IPv4 and IPv6, the caller's socket bound to no device (found by the exact look-up) and to cv0
// (found among the sockets bound to a device).
struct FromCv0 {
  const char* name;
  const char* listen;
  const char* from;  // added to cv0 for the caller, then removed
  const char* prefix;
  const char* to;  // cv0's own address
  const char* device;
};
constexpr FromCv0 kFromCv0[] = {
    {"IPv4", "0.0.0.0", "10.9.8.77", "/32", "10.9.8.9", ""},
    {"IPv4 bound to cv0", "0.0.0.0", "10.9.8.78", "/32", "10.9.8.9", "cv0"},
    {"IPv6", "::", "fd00:99::77", "/128", "fd00:99::9", ""},
    {"IPv6 bound to cv0", "::", "fd00:99::78", "/128", "fd00:99::9", "cv0"},
};
constexpr const char* kNoCv0 =
    "no link cv0 (run under the folder's netns.sh as root, on a system with veth links), so no "
    "address could be taken away from under a caller";

// How such a caller goes once it has sent its request.
enum class Going {
  kClose,  // a FIN: its socket, let go of by its program, stays a while
  kReset,  // SO_LINGER 0: no socket is left
  kDrop,   // a FIN where the kernel has no room for closing sockets: it drops it
};

// One call of `c` to `listener` (on `port`) that goes as `going`; the server's end, accepted once
// the caller is done (and, unless it closed, once nothing of its socket is left), with the
// address removed and its route off the machine. Nothing, with a failure recorded, when that
// could not be set up.
std::optional<Accepted> CallFromAnAddressThatGoes(const Fd& listener, int port, const FromCv0& c,
                                                  Going going) {
  const std::string from = std::string(c.from) + c.prefix;
  std::vector<std::string> add = {"addr", "add", from, "dev", "cv0"};
  if (std::string_view(c.prefix) == "/128") add.push_back("nodad");
  if (!Ip(add)) return std::nullopt;
  Fd caller(
      ::socket(std::string_view(c.from).find(':') == std::string_view::npos ? AF_INET : AF_INET6,
               SOCK_STREAM | SOCK_CLOEXEC, 0));
  const bool dialed = Dial(caller, c.device, c.from, 0, c.to, port, false);
  const char request[] = "POST /run HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  if (dialed) (void)!::send(caller.fd, request, sizeof request - 1, MSG_NOSIGNAL);
  if (going == Going::kReset) {
    linger l{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(caller.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  caller = Fd();
  auto server = AcceptNext(listener);
  if (server && going != Going::kClose) {
    EXPECT_TRUE(testing::Eventually([&] {
      auto found = net::internal::FindSocketByNetlink(*server->local, *server->remote,
                                                      ::if_nametoindex("cv0"));
      return found && !found->Found();
    })) << c.name
        << ": the caller's socket is still there";
  }
  const bool removed = Ip({"addr", "del", from, "dev", "cv0"});
  if (!dialed || !server || !removed) {
    ADD_FAILURE() << c.name << ": no call from an address that went";
    return std::nullopt;
  }
  auto route = net::internal::RouteTo(*server->remote, 0);
  EXPECT_TRUE(route && route->LeavesThisMachine())
      << c.name << ": the address is gone, its route leaves the machine ("
      << (route ? "it does not" : route.error().Message()) << ")";
  return server;
}

// A caller that sent its request and closed: its socket is still there, let go of by its
// program, when the server asks, whatever the route to its address says by then: the caller is
// this machine's, and refused. Judged by the sockets alone.
TEST(CallerSockets, ACallerThatClosedIsThisMachinesWhateverItsRouteSaysSince) {
  if (::if_nametoindex("cv0") == 0) GTEST_SKIP() << kNoCv0;
  const net::LocalUserPolicy policy{.self = 0};
  for (const auto& c : kFromCv0) {
    Fd listener = Listen(c.listen);
    const int port = PortOf(listener.fd);
    for (int i = 0; i < kTries; ++i) {
      auto server = CallFromAnAddressThatGoes(listener, port, c, Going::kClose);
      ASSERT_TRUE(server) << c.name;
      net::PeerAnswer answer = net::JudgePeer(server->local, server->remote);
      EXPECT_TRUE(answer.local) << c.name << " #" << i << ": " << server->remote->Text();
      EXPECT_EQ(answer.uid, std::nullopt) << c.name;
      EXPECT_FALSE(policy.Allows(answer)) << c.name << " #" << i;
    }
  }
}

// A caller that goes without leaving a socket behind: it resets, or it closes while the kernel
// has no room for closing sockets (its table of TIME_WAIT sockets is full: here it holds none),
// which it then drops at once. Nothing at all is found, but its SYN came through the loopback
// device, so it is this machine's, and refused.
TEST(CallerSockets, ACallerWhoseSocketIsGoneCameThroughLoopbackWhateverItsRouteSaysSince) {
  if (::if_nametoindex("cv0") == 0) GTEST_SKIP() << kNoCv0;
  if (Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      !net::internal::KeepSyns(probe.fd)) {
    GTEST_SKIP() << "this kernel keeps no SYN with its link header (before Linux 5.10)";
  }
  const net::LocalUserPolicy policy{.self = 0};
  for (const Going going : {Going::kReset, Going::kDrop}) {
    std::optional<Sysctl> no_room;
    if (going == Going::kDrop) {
      no_room.emplace("/proc/sys/net/ipv4/tcp_max_tw_buckets", "0");
      ASSERT_TRUE(no_room->ok()) << "the table of closing sockets could not be emptied";
    }
    for (const auto& c : kFromCv0) {
      const std::string name =
          std::string(c.name) + (going == Going::kReset ? ", reset" : ", closed, dropped");
      Fd listener = Listen(c.listen);
      const int port = PortOf(listener.fd);
      for (int i = 0; i < kTries; ++i) {
        auto server = CallFromAnAddressThatGoes(listener, port, c, going);
        ASSERT_TRUE(server) << name;
        EXPECT_EQ(server->arrival.syn, net::SynPath::kLoopback) << name;
        net::PeerAnswer answer = server->Judge();
        EXPECT_TRUE(answer.local) << name << " #" << i << ": " << server->remote->Text();
        EXPECT_EQ(answer.uid, std::nullopt) << name;
        EXPECT_FALSE(policy.Allows(answer)) << name << " #" << i;
      }
    }
  }
}

// While another user's caller bound to loopback waits to be accepted, its request sent, a socket
// of root's bound to no device takes the same two ends (as a connect picks them from a narrow or
// spent range of ports). Its SYN meets the waiting connection, whose challenge it answers with a
// reset; its next SYN makes a connection of its own. The first connection, accepted late (a busy
// program), holds the other user's request, and root's socket is found at its ends: it was reset
// before its judgement, and is closed unread. Root's own connection is root's.
TEST(CallerSockets, AConnectionTakenOverBeforeItsJudgementIsClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "the other user's socket is made as root makes it";
  const net::LocalUserPolicy policy{.self = 0};
  constexpr int kTakeovers = 3;  // each waits a second for the second SYN
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    const int family = ip == "::1" ? AF_INET6 : AF_INET;
    for (int i = 0; i < kTakeovers; ++i) {
      Fd listener = Listen(ip);
      const int port = PortOf(listener.fd);
      Fd theirs = SocketOf(kNobodyUid, family);
      ASSERT_TRUE(Dial(theirs, "lo", ip, 0, ip, port, true)) << ip;
      const char request[] = "POST /run HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
      ASSERT_EQ(::send(theirs.fd, request, sizeof request - 1, MSG_NOSIGNAL),
                static_cast<ssize_t>(sizeof request - 1));
      Fd ours(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(Dial(ours, "", ip, PortOf(theirs.fd), ip, port, true, false)) << ip;
      ASSERT_TRUE(testing::Eventually([&] { return TcpState(ours) == TCP_ESTABLISHED; }))
          << ip << ": root's socket never connected (state " << TcpState(ours) << ")";

      auto first = AcceptNext(listener);
      ASSERT_TRUE(first) << ip;
      net::PeerAnswer answer = first->Judge();
      EXPECT_TRUE(answer.close_unread) << ip << " #" << i << ": uid "
                                << (answer.uid ? std::to_string(*answer.uid) : "none") << ", "
                                << answer.error;
      EXPECT_FALSE(policy.Allows(answer)) << ip << " #" << i;
      char byte = 0;
      EXPECT_EQ(::recv(first->conn.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT), 1)
          << ip << ": the other user's request is still there to read";

      auto second = AcceptNext(listener);
      ASSERT_TRUE(second) << ip;
      answer = second->Judge();
      EXPECT_EQ(answer.uid, std::optional<uint32_t>(0)) << ip << ": " << answer.error;
      EXPECT_TRUE(policy.Allows(answer)) << ip;
    }
  }
}

// Callers of another machine (another network namespace, behind a veth pair) that send a request
// and close at once, to a server on every interface: their sockets are not this machine's, their
// SYNs came through the link, and the routes to their addresses leave the machine: each is
// another machine's, and served.
TEST(CallerSockets, AnotherMachinesCallersThatSendAndCloseAreServed) {
  if (::geteuid() != 0 || ::if_nametoindex("cv0") == 0) {
    GTEST_SKIP() << "no veth links here (run under the folder's netns.sh as root), so no other "
                    "machine could be put behind one";
  }
  OtherMachine other;
  if (!other.ready()) GTEST_SKIP() << "no second network namespace behind a veth pair here";
  GatedServer server;
  ASSERT_TRUE(server.Start());
  const int port = server.Port();
  std::set<std::string> sent;
  for (const std::string to : {"10.9.7.9", "fd00:97::9"}) {
    for (int i = 0; i < kTries; ++i) {
      const std::string path = "/" + to + "/" + std::to_string(i);
      const std::string failed = other.Run([&]() -> std::string {
        Fd caller(::socket(to.find(':') == std::string::npos ? AF_INET : AF_INET6,
                           SOCK_STREAM | SOCK_CLOEXEC, 0));
        socklen_t len = 0;
        sockaddr_storage dst = Address(to, port, &len);
        if (::connect(caller.fd, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
          return std::string("connect: ") + strerror(errno);
        }
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " +
                                    (to.find(':') == std::string::npos ? to : "[" + to + "]") +
                                    "\r\nConnection: close\r\n\r\n";
        if (::send(caller.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
          return std::string("send: ") + strerror(errno);
        }
        return "";
      });
      ASSERT_EQ(failed, "") << path;
      sent.insert(path);
    }
  }
  EXPECT_TRUE(testing::Eventually([&] { return server.Seen() == sent; }))
      << "served " << server.Seen().size() << " of " << sent.size();
  server.Close();
}

}  // namespace
}  // namespace corvalt::local_callers::sockets::caller_sockets_test
