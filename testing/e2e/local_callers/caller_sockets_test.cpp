// Which socket of this machine is a caller's, on the real kernel of the test program's namespace
// (netns.sh): a socket that took the caller's two ends after the caller connected is still
// connecting and never the caller; a caller whose socket is found after its program let go of it
// is this machine's, whatever the route to its address says by then.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "foundation/net/internal/sockets.h"
#include "foundation/net/peer.h"
#include "testing/support/eventually.h"
#include "testing/support/other_user.h"
#include "testing/support/run_program.h"

// A namespace of its own: the test sources of the program are compiled as one.
namespace corvalt::local_callers::sockets_test {
namespace {

using corvalt::testing::kNobodyUid;

// Judgements per kind of caller: every one must hold.
constexpr int kTries = 10;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// An address of either family with a port ("127.0.0.1", "fd00:99::9").
sockaddr_storage Address(const std::string& ip, int port, socklen_t* len) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &a->sin_addr), 1) << ip;
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr), 1) << ip;
    *len = sizeof *a;
  }
  return ss;
}

int PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

Fd Listen(const std::string& ip) {
  socklen_t len = 0;
  sockaddr_storage a = Address(ip, 0, &len);
  Fd l(::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), len), 0) << ip << ": " << strerror(errno);
  EXPECT_EQ(::listen(l.fd, 16), 0);
  return l;
}

// A TCP socket owned by `uid`: the kernel gives a socket the file-system user of the thread that
// makes it (this thread's alone, for the call).
Fd SocketOf(uint32_t uid, int family) {
  const int before = ::setfsuid(uid);
  Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setfsuid(before);
  return s;
}

// A caller's socket `s` set up as asked (bound to the interface `device` when one is named, to
// `from` with the port `port`, SO_REUSEADDR when `share`) and connected to `to`:`to_port`, at once
// or (`wait` false) in the background.
bool Dial(const Fd& s, const std::string& device, const std::string& from, int port,
          const std::string& to, int to_port, bool share, bool wait = true) {
  const int on = 1;
  if (share) ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!device.empty() &&
      ::setsockopt(s.fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(), device.size()) != 0) {
    ADD_FAILURE() << "bind to " << device << ": " << strerror(errno);
    return false;
  }
  socklen_t len = 0;
  sockaddr_storage src = Address(from, port, &len);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&src), len) != 0) {
    ADD_FAILURE() << "bind " << from << ":" << port << ": " << strerror(errno);
    return false;
  }
  sockaddr_storage dst = Address(to, to_port, &len);
  if (!wait) ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&dst), len) != 0 &&
      !(!wait && errno == EINPROGRESS)) {
    ADD_FAILURE() << from << " -> " << to << ": " << strerror(errno);
    return false;
  }
  return true;
}

// The server's end of the next connection on `listener`, with the ends the system gave it.
struct Accepted {
  Fd conn;
  std::optional<net::SocketEnd> local, remote;
};
std::optional<Accepted> AcceptNext(const Fd& listener) {
  Accepted a;
  boost::system::error_code ec;
  const bool got = testing::Eventually([&] {
    a.conn = Fd(net::internal::AcceptSocket(listener.fd, ec, &a.remote));
    return a.conn.fd >= 0;
  });
  if (!got || !a.remote) return std::nullopt;
  a.local = net::internal::LocalEnd(a.conn.fd);
  if (!a.local) return std::nullopt;
  return a;
}

int TcpState(const Fd& s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(s.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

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

// `ip` with its arguments; false (and a failure recorded) when it fails.
bool Ip(std::vector<std::string> args) {
  auto run = testing::RunProgram({.program = "ip",
                                  .args = std::move(args),
                                  .stdout_mode = os::Stdio::kPipe,
                                  .stderr_mode = os::Stdio::kPipe});
  if (!run) {
    ADD_FAILURE() << "ip: " << run.error().Message();
    return false;
  }
  EXPECT_TRUE(run->status.Success()) << "ip: " << run->err;
  return run->status.Success();
}

// A caller from an address of this machine that sent its request and closed: its socket is still
// there, let go of by its program, when the server asks. Root then removes the address (a lease
// that ran out, a VPN taken down) and the route to it leaves the machine through cv0, as to a
// neighbour's: the caller is still this machine's, and refused. Over IPv4 and IPv6, its socket
// bound to no device (found by the exact look-up) and to cv0 (found among the sockets bound to a
// device).
TEST(CallerSockets, ACallerThatClosedIsThisMachinesWhateverItsRouteSaysSince) {
  if (::if_nametoindex("cv0") == 0) {
    GTEST_SKIP() << "no link cv0 (run under the folder's netns.sh as root, on a system with veth "
                    "links), so no address could be taken away from under a caller";
  }
  const net::LocalUserPolicy policy{.self = 0};
  const struct {
    const char* name;
    std::string listen;
    std::string from;  // added to cv0 for the caller, then removed
    std::string prefix;
    std::string to;  // cv0's own address
    std::string device;
  } cases[] = {
      {"IPv4", "0.0.0.0", "10.9.8.77", "/32", "10.9.8.9", ""},
      {"IPv4 bound to cv0", "0.0.0.0", "10.9.8.78", "/32", "10.9.8.9", "cv0"},
      {"IPv6", "::", "fd00:99::77", "/128", "fd00:99::9", ""},
      {"IPv6 bound to cv0", "::", "fd00:99::78", "/128", "fd00:99::9", "cv0"},
  };
  for (const auto& c : cases) {
    Fd listener = Listen(c.listen);
    const int port = PortOf(listener.fd);
    for (int i = 0; i < kTries; ++i) {
      std::vector<std::string> add = {"addr", "add", c.from + c.prefix, "dev", "cv0"};
      if (c.prefix == "/128") add.push_back("nodad");
      ASSERT_TRUE(Ip(add)) << c.name;
      Fd caller(::socket(c.from.find(':') == std::string::npos ? AF_INET : AF_INET6,
                         SOCK_STREAM | SOCK_CLOEXEC, 0));
      const bool dialed = Dial(caller, c.device, c.from, 0, c.to, port, false);
      const char request[] = "POST /run HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
      if (dialed) (void)!::send(caller.fd, request, sizeof request - 1, MSG_NOSIGNAL);
      caller = Fd();
      auto server = AcceptNext(listener);
      ASSERT_TRUE(Ip({"addr", "del", c.from + c.prefix, "dev", "cv0"})) << c.name;
      ASSERT_TRUE(dialed && server) << c.name;
      auto route = net::internal::RouteTo(*server->remote, 0);
      ASSERT_TRUE(route) << c.name << ": " << route.error().Message();
      EXPECT_TRUE(route->LeavesThisMachine()) << c.name << ": the address is gone";

      net::PeerAnswer answer = net::JudgePeer(server->local, server->remote);
      EXPECT_TRUE(answer.local) << c.name << " #" << i << ": " << server->remote->Text();
      EXPECT_EQ(answer.uid, std::nullopt) << c.name;
      EXPECT_FALSE(policy.Allows(answer)) << c.name << " #" << i;
    }
  }
}

}  // namespace
}  // namespace corvalt::local_callers::sockets_test
