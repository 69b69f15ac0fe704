// Who owns the other end of a connection on this machine: asked of the kernel (socket
// diagnostics over netlink, and the /proc/net/tcp tables) for a caller running as another user,
// for ourselves, for a caller that let go of its socket and for one that is not on the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "fmt/format.h"
#include "foundation/net/guard.h"
#include "foundation/net/internal/sockets.h"
#include "foundation/net/peer.h"
#include "foundation/net/server.h"
#include "foundation/os/process.h"
#include "testing/support/captured_log.h"
#include "testing/support/other_user.h"

namespace corvalt::net {
namespace {
namespace peer_uid_test {

using corvalt::testing::kNobodyUid;

struct Socket {
  int fd = -1;
  Socket() = default;
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// An end as the tests write it; a test's own text always reads.
SocketEnd End(std::string_view text) {
  auto end = SocketEnd::Parse(text);
  EXPECT_TRUE(end) << end.error().Message();
  return end.value_or(SocketEnd{});
}

// A listening socket on a loopback address ("127.0.0.1" or "::1") and a system-chosen port.
Socket Listen(const std::string& ip, int* port) {
  bool v6 = ip.find(':') != std::string::npos;
  Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  EXPECT_EQ(::listen(s.fd, 8), 0);
  len = sizeof ss;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return s;
}

struct Accepted {
  Socket conn;
  SocketEnd local;
  SocketEnd remote;
};

// Waits (bounded) for a connection on `listener`.
std::optional<Accepted> AcceptOne(int listener) {
  pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 60'000) != 1) return std::nullopt;
  Accepted a;
  a.conn = Socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (a.conn.fd < 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(a.conn.fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto local = SocketEnd::FromSockaddr(ss, len);
  len = sizeof ss;
  ::getpeername(a.conn.fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto remote = SocketEnd::FromSockaddr(ss, len);
  if (!local || !remote) return std::nullopt;
  a.local = *local;
  a.remote = *remote;
  return a;
}

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every way of asking, each expected to give `want`.
void ExpectOwner(const Accepted& a, std::optional<uint32_t> want, const std::string& what) {
  auto by_netlink = internal::FindSocketByNetlink(a.local, a.remote, 0);
  ASSERT_TRUE(by_netlink) << what << ": " << by_netlink.error().Message();
  EXPECT_TRUE(by_netlink->Found()) << what << " (netlink)";
  EXPECT_EQ(by_netlink->Uid(), want) << what << " (netlink)";
  internal::SocketTable tables;
  for (const auto& row :
       internal::ParseProcNet(ReadFile("/proc/net/tcp"), ReadFile("/proc/net/tcp6"))) {
    tables.Add(row);
  }
  auto in_tables = tables.Find(a.local, a.remote);
  ASSERT_TRUE(in_tables) << what << ": " << in_tables.error().Message();
  EXPECT_EQ(in_tables->Uid(), want) << what << " (/proc/net)";
  auto uid = PeerUid(a.local, a.remote);
  ASSERT_TRUE(uid) << what << ": " << uid.error().Message();
  EXPECT_EQ(*uid, want) << what;
}

TEST(PeerUid, CallerRunningAsAnotherUser) {
  if (auto why = corvalt::testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  for (std::string ip : {"127.0.0.1", "::1"}) {
    int port = 0;
    Socket listener = Listen(ip, &port);
    std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    os::ProcessOptions o;
    o.program = "/usr/bin/setpriv";
    o.args = {"--reuid=65534",
              "--regid=65534",
              "--clear-groups",
              "/usr/bin/curl",
              "-s",
              "--max-time",
              "60",
              "http://" + host + ":" + std::to_string(port) + "/"};
    o.env = {"http_proxy=", "no_proxy=*"};
    auto caller = os::Process::Start(o);
    ASSERT_TRUE(caller) << caller.error().Message();
    auto a = AcceptOne(listener.fd);
    ASSERT_TRUE(a) << ip;
    ExpectOwner(*a, kNobodyUid, "curl as nobody over " + ip);
    a->conn = Socket();  // curl sees the connection end and exits
    (void)(*caller)->Wait();
  }
}

TEST(PeerUid, OurOwnCallerThenGone) {
  for (std::string ip : {"127.0.0.1", "::1"}) {
    int port = 0;
    Socket listener = Listen(ip, &port);
    bool v6 = ip.find(':') != std::string::npos;
    Socket client(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&ss), &len);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    auto a = AcceptOne(listener.fd);
    ASSERT_TRUE(a);
    ExpectOwner(*a, static_cast<uint32_t>(::geteuid()), "our own socket over " + ip);
    // Closed by its program, the caller's socket lingers in the kernel (FIN_WAIT, then a
    // TIME_WAIT mini-socket) listed as root's: it must read as gone, never as root.
    client = Socket();
    ExpectOwner(*a, std::nullopt, "a closed caller over " + ip);
  }
  // An address pair no socket of this machine has: a caller elsewhere.
  auto elsewhere = PeerUid(End("127.0.0.1:8686"), End("192.0.2.7:50000"));
  ASSERT_TRUE(elsewhere) << elsewhere.error().Message();
  EXPECT_EQ(*elsewhere, std::nullopt);
}

// The tables as the kernel prints them (addresses as 32-bit words in host order, little-endian
// here): the caller 127.0.0.1:54321 -> 127.0.0.1:8080 and [::1]:40000 -> [::1]:8080.
TEST(PeerUid, ProcNetTables) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  const std::string listener =
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 11111 1 0000000000000000 100 0 0 10 0\n";
  const std::string server_end =
      "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        "
      "0 22222 1 0000000000000000 20 4 30 10 -1\n";
  const std::string caller_1000 =
      "   2: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 33333 1 0000000000000000 20 4 30 10 -1\n";
  const std::string caller_time_wait =
      "   2: 0100007F:D431 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        "
      "0 0 3 0000000000000000\n";
  // A socket of root's at the caller's ends that is still connecting (SYN_SENT): the kernel lets
  // one bound to no device take the ends of one bound to a device.
  const std::string connecting_0 =
      "   3: 0100007F:D431 0100007F:1F90 02 00000001:00000000 01:00000064 00000000     0        "
      "0 66666 1 0000000000000000 20 4 30 10 -1\n";
  const std::string mapped_caller_1001 =
      "   0: 0000000000000000FFFF00000100007F:D431 0000000000000000FFFF00000100007F:1F90 01 "
      "00000000:00000000 00:00000000 00000000  1001        0 44444 1 0000000000000000 20 4 30 "
      "10 -1\n";
  const std::string v6_caller_1002 =
      "   1: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1F90 01 "
      "00000000:00000000 00:00000000 00000000  1002        0 55555 1 0000000000000000 20 4 30 "
      "10 -1\n";
  struct Case {
    const char* name;
    const char* local;
    const char* remote;
    std::string tcp;
    std::string tcp6;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"IPv4 caller", "127.0.0.1:8080", "127.0.0.1:54321",
       header + listener + server_end + caller_1000, header, 1000},
      {"caller seen through an IPv4-mapped listener", "[::ffff:127.0.0.1]:8080",
       "[::ffff:127.0.0.1]:54321", header + caller_1000, header, 1000},
      {"IPv4 caller on an IPv6 socket", "127.0.0.1:8080", "127.0.0.1:54321", header,
       header + mapped_caller_1001, 1001},
      {"IPv6 caller", "[::1]:8080", "[::1]:40000", header, header + v6_caller_1002, 1002},
      {"caller in TIME_WAIT (listed as uid 0)", "127.0.0.1:8080", "127.0.0.1:54321",
       header + listener + server_end + caller_time_wait, header, std::nullopt},
      {"a socket still connecting beside the caller", "127.0.0.1:8080", "127.0.0.1:54321",
       header + caller_1000 + connecting_0, header, 1000},
      {"only a socket still connecting", "127.0.0.1:8080", "127.0.0.1:54321",
       header + listener + server_end + connecting_0, header, std::nullopt},
      {"not listed: a caller elsewhere", "127.0.0.1:8080", "192.0.2.7:54321",
       header + listener + server_end + caller_1000, header, std::nullopt},
      {"only our own end listed", "127.0.0.1:8080", "127.0.0.1:54321",
       header + listener + server_end, header, std::nullopt},
  };
  auto find = [](const std::string& tcp, const std::string& tcp6, const char* local,
                 const char* remote) {
    internal::SocketTable table;
    for (const auto& row : internal::ParseProcNet(tcp, tcp6)) table.Add(row);
    return table.Find(End(local), End(remote));
  };
  for (const auto& c : cases) {
    auto got = find(c.tcp, c.tcp6, c.local, c.remote);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Uid(), c.want) << c.name;
  }
  // The same pair twice (two sockets bound to two devices) with two owners: which one called
  // cannot be told. With one owner it can.
  auto twice = find(header + caller_1000 + caller_1000, header + mapped_caller_1001,
                    "127.0.0.1:8080", "127.0.0.1:54321");
  ASSERT_FALSE(twice);
  EXPECT_EQ(
      twice.error().Message(),
      "several sockets of this machine, of two owners, have the caller's address 127.0.0.1:54321");
  auto same = find(header + caller_1000 + caller_1000, header, "127.0.0.1:8080", "127.0.0.1:54321");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->Uid(), 1000u);
}

// A caller on loopback: a socket of ours connected to `listener`, and the server's end.
struct Pair {
  Socket caller;
  Accepted server;
};

std::optional<Pair> ConnectPair(int listener) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len);
  Pair p;
  p.caller = Socket(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(p.caller.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  auto a = AcceptOne(listener);
  if (!a) return std::nullopt;
  p.server = std::move(*a);
  return p;
}

// Where netlink can see TCP sockets, the exact look-up's answer stands: a caller that sent its
// request and closed at once left a socket its program let go of, and is gone; neither the dump
// of the sockets bound to a device nor the tables (which walk every socket of the machine) are
// read for it.
TEST(PeerLookup, NetlinkAnswerStands) {
  const uint32_t self = ::geteuid();
  struct Case {
    const char* name;
    std::string ip;
    bool close_at_once;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"open caller over IPv4", "127.0.0.1", false, self},
      {"open caller over IPv6", "::1", false, self},
      {"caller that sent and closed over IPv4", "127.0.0.1", true, std::nullopt},
      {"caller that sent and closed over IPv6", "::1", true, std::nullopt},
  };
  for (const auto& c : cases) {
    int port = 0;
    Socket listener = Listen(c.ip, &port);
    auto pair = ConnectPair(listener.fd);
    ASSERT_TRUE(pair) << c.name;
    if (c.close_at_once) {
      const char request[] = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
      ASSERT_EQ(::send(pair->caller.fd, request, sizeof request - 1, MSG_NOSIGNAL),
                static_cast<ssize_t>(sizeof request - 1));
      pair->caller = Socket();
    }
    // A lookup of its own each, so that the first answer of each is what decides.
    std::atomic<int> reads{0};
    internal::PeerLookup lookup({
        .read_bound =
            [&](uint16_t port) {
              reads++;
              return internal::ReadBoundSockets(port);
            },
        .read_tables =
            [&] {
              reads++;
              return internal::ReadProcNet();
            },
    });
    auto uid = lookup.Uid(pair->server.local, pair->server.remote, SteadyClock::now());
    ASSERT_TRUE(uid) << c.name << ": " << uid.error().Message();
    EXPECT_EQ(*uid, c.want) << c.name;
    EXPECT_EQ(reads.load(), 0) << c.name;
  }
}

// Over the real kernel: a caller whose socket is bound to a device (SO_BINDTODEVICE, here
// loopback) is not found by the exact look-up on no device, but is in the dump of the sockets
// bound to a device and connected to the listener's port, and judged by its owner; a caller
// bound to none is not in that dump, nor is one bound to a device and connected to another port
// (the kernel filters them out). IPv4, IPv6, and IPv4 from an IPv6 socket.
TEST(PeerLookup, CallersBoundToADeviceAreFound) {
  const uint32_t self = ::geteuid();
  struct Case {
    const char* name;
    std::string listen;
    int family;  // the caller's socket
    std::string to;
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1", AF_INET, "127.0.0.1"},
      {"IPv6", "::1", AF_INET6, "::1"},
      {"IPv4 from an IPv6 socket", "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
  };
  for (const auto& c : cases) {
    int port = 0;
    Socket listener = Listen(c.listen, &port);
    int elsewhere_port = 0;
    Socket elsewhere = Listen(c.listen, &elsewhere_port);
    auto connect = [&](bool bound, int to_port = 0) -> std::optional<Pair> {
      if (to_port == 0) to_port = port;
      Pair p;
      p.caller = Socket(::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (bound) {
        const char lo[] = "lo";
        if (::setsockopt(p.caller.fd, SOL_SOCKET, SO_BINDTODEVICE, lo, sizeof lo - 1) != 0) {
          return std::nullopt;
        }
      }
      sockaddr_storage ss{};
      socklen_t len;
      if (c.family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(to_port));
        ::inet_pton(AF_INET, c.to.c_str(), &a->sin_addr);
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(to_port));
        ::inet_pton(AF_INET6, c.to.c_str(), &a->sin6_addr);
        len = sizeof *a;
      }
      if (::connect(p.caller.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
      auto a = AcceptOne(to_port == port ? listener.fd : elsewhere.fd);
      if (!a) return std::nullopt;
      p.server = std::move(*a);
      return p;
    };
    auto bound = connect(true);
    if (!bound && errno == EPERM) GTEST_SKIP() << "SO_BINDTODEVICE needs privileges here";
    ASSERT_TRUE(bound) << c.name << ": " << std::strerror(errno);
    auto unbound = connect(false);
    ASSERT_TRUE(unbound) << c.name;
    auto bound_elsewhere = connect(true, elsewhere_port);
    ASSERT_TRUE(bound_elsewhere) << c.name;

    auto exact = internal::FindSocketByNetlink(bound->server.local, bound->server.remote, 0);
    ASSERT_TRUE(exact) << c.name << ": " << exact.error().Message();
    EXPECT_FALSE(exact->Found()) << c.name << ": the exact look-up on no device";

    auto rows = internal::ReadBoundSockets(static_cast<uint16_t>(port));
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().Message();
    internal::SocketTable table;
    for (const auto& row : *rows) {
      EXPECT_EQ(row.remote.port, port) << c.name << ": " << row.local.Text() << " -> "
                                       << row.remote.Text() << " is connected elsewhere";
      table.Add(row);
    }
    auto in_dump = table.Find(bound->server.local, bound->server.remote);
    ASSERT_TRUE(in_dump) << c.name << ": " << in_dump.error().Message();
    EXPECT_EQ(in_dump->Uid(), self) << c.name;
    auto not_bound = table.Find(unbound->server.local, unbound->server.remote);
    ASSERT_TRUE(not_bound) << c.name;
    EXPECT_FALSE(not_bound->Found()) << c.name << ": a caller bound to no device";
    auto other_port = table.Find(bound_elsewhere->server.local, bound_elsewhere->server.remote);
    ASSERT_TRUE(other_port) << c.name;
    EXPECT_FALSE(other_port->Found()) << c.name << ": a caller connected to another port";
    auto elsewhere_rows = internal::ReadBoundSockets(static_cast<uint16_t>(elsewhere_port));
    ASSERT_TRUE(elsewhere_rows) << c.name << ": " << elsewhere_rows.error().Message();
    EXPECT_EQ(elsewhere_rows->size(), 1u) << c.name << ": the caller bound to a device there";

    PeerAnswer answer = JudgePeer(bound->server.local, bound->server.remote);
    EXPECT_TRUE(answer.local) << c.name;
    EXPECT_EQ(answer.uid, self) << c.name << ": " << answer.error;
  }
}

// A stand-in for the system where netlink cannot tell: a clock that moves only when a caller
// sleeps, and tables whose content depends on how many readings came before.
struct BlindNetlink {
  std::atomic<SteadyClock::rep> now{SteadyClock::now().time_since_epoch().count()};
  std::mutex mu;
  std::vector<SteadyTime> readings;
  std::vector<SteadyTime> sleeps;
  std::atomic<int> probes{0};
  // The tables of the n-th reading (from 0).
  std::function<std::string(size_t)> tables;
  // What netlink answers for every connection; the probe's included.
  Result<internal::SocketOwner> answer = internal::SocketOwner::Absent();
  // Called as a reading begins, before the tables are returned.
  std::function<void()> on_read = [] {};

  SteadyTime Now() const { return SteadyTime(SteadyClock::duration(now.load())); }
  void Advance(SteadyClock::duration d) { now += d.count(); }

  internal::PeerLookup::Options Options() {
    return {
        .find_socket = [this](const SocketEnd& ours, const SocketEnd&,
                              uint32_t) -> Result<internal::SocketOwner> {
          if (ours.port != 8080) probes++;  // none of the test's
          return answer;
        },
        .read_bound =
            [](uint16_t) {
              ADD_FAILURE() << "netlink cannot dump here";
              return Result<std::vector<internal::SocketRow>>(Failf("no dump"));
            },
        .read_tables = [this]() -> Result<std::vector<internal::SocketRow>> {
          on_read();
          size_t n;
          {
            std::lock_guard lock(mu);
            n = readings.size();
            readings.push_back(Now());
          }
          return internal::ParseProcNet(tables(n), "");
        },
        .now = [this] { return Now(); },
        .sleep_until =
            [this](SteadyTime t) {
              std::lock_guard lock(mu);
              sleeps.push_back(t);
              if (t > Now()) now = t.time_since_epoch().count();
            },
        .interval = std::chrono::milliseconds(50),
    };
  }
};

// Lines of /proc/net/tcp for callers 127.0.0.1:<port> -> 127.0.0.1:8080 run by `uid`.
std::string TcpTable(const std::vector<std::pair<uint16_t, uint32_t>>& callers) {
  std::string t =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  for (const auto& [port, uid] : callers) {
    t += fmt::format(
        "   1: 0100007F:{:04X} 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 {:5} "
        "       0 {} 1 0000000000000000 20 4 30 10 -1\n",
        port, uid, 30000 + port);
  }
  return t;
}

// Where netlink cannot tell (no answer at all, or a kernel whose netlink sees no TCP socket:
// the probe's own connection is not found either), callers asking at once within one interval
// share one reading of the tables, and each finds its owner there; the probe runs once.
TEST(PeerLookup, BlindNetlinkSharesOneReading) {
  struct Case {
    const char* name;
    Result<internal::SocketOwner> answer;
    int probes;
  };
  const Case cases[] = {
      {"netlink answers nothing", Failf("sock_diag socket: Address family not supported"), 0},
      {"netlink sees no TCP socket", internal::SocketOwner::Absent(), 1},
  };
  constexpr int kCallers = 16;
  std::vector<std::pair<uint16_t, uint32_t>> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back(40000 + i, 1000 + i);
  for (const auto& c : cases) {
    BlindNetlink sys;
    sys.answer = c.answer;
    sys.tables = [&](size_t) { return TcpTable(callers); };
    // The reading waits until every caller is on its way, so that they overlap it.
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    sys.on_read = [&] {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kCallers; });
    };
    internal::PeerLookup lookup(sys.Options());
    const SteadyTime accepted = sys.Now();
    std::vector<Result<std::optional<uint32_t>>> got(kCallers, std::optional<uint32_t>());
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kCallers; ++i) {
        threads.emplace_back([&, i] {
          {
            std::lock_guard lock(mu);
            started++;
          }
          cv.notify_all();
          got[i] = lookup.Uid(End("127.0.0.1:8080"), End(fmt::format("127.0.0.1:{}", 40000 + i)),
                              accepted);
        });
      }
    }
    for (int i = 0; i < kCallers; ++i) {
      ASSERT_TRUE(got[i]) << c.name << " #" << i << ": " << got[i].error().Message();
      EXPECT_EQ(*got[i], std::optional<uint32_t>(1000 + i)) << c.name << " #" << i;
    }
    EXPECT_EQ(sys.readings.size(), 1u) << c.name;
    EXPECT_TRUE(sys.sleeps.empty()) << c.name;
    EXPECT_EQ(sys.probes.load(), c.probes) << c.name;
  }
}

// A reading older than a connection cannot have it: the connection waits for the next
// reading, no sooner than the interval after the last one, and is found there. Older
// connections keep using the last reading; after a long quiet time a reading is made at once.
TEST(PeerLookup, NewerConnectionWaitsForTheNextReading) {
  BlindNetlink sys;
  sys.tables = [](size_t n) {
    if (n == 0) return TcpTable({{40000, 1000}});
    return TcpTable({{40000, 1000}, {40001, 1001}});
  };
  internal::PeerLookup lookup(sys.Options());
  const SteadyTime t0 = sys.Now();
  auto ask = [&](uint16_t port, SteadyTime since) {
    auto uid = lookup.Uid(End("127.0.0.1:8080"), End(fmt::format("127.0.0.1:{}", port)), since);
    EXPECT_TRUE(uid) << port << ": " << uid.error().Message();
    return uid.value_or(std::optional<uint32_t>(12345));
  };

  EXPECT_EQ(ask(40000, t0), 1000u);
  sys.Advance(std::chrono::milliseconds(10));
  EXPECT_EQ(ask(40000, t0), 1000u);
  // Not in the first reading, yet not gone: accepted after it.
  EXPECT_EQ(ask(40001, t0 + std::chrono::milliseconds(10)), 1001u);
  EXPECT_EQ(ask(40001, t0 + std::chrono::milliseconds(10)), 1001u);
  // In neither: gone.
  EXPECT_EQ(ask(40002, t0), std::nullopt);
  // In milliseconds after t0.
  auto after_t0 = [&](const std::vector<SteadyTime>& times) {
    std::vector<int64_t> ms;
    for (auto t : times) {
      ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count());
    }
    return ms;
  };
  EXPECT_EQ(after_t0(sys.readings), (std::vector<int64_t>{0, 50}));
  EXPECT_EQ(after_t0(sys.sleeps), (std::vector<int64_t>{50}));

  sys.Advance(std::chrono::milliseconds(4960));
  EXPECT_EQ(ask(40001, sys.Now()), 1001u);
  EXPECT_EQ(after_t0(sys.readings), (std::vector<int64_t>{0, 50, 5010}));
  EXPECT_EQ(after_t0(sys.sleeps), (std::vector<int64_t>{50}));

  // Tables that cannot be read leave the question open: an error, never an owner.
  BlindNetlink unreadable;
  internal::PeerLookup::Options o = unreadable.Options();
  o.read_tables = [] {
    return Result<std::vector<internal::SocketRow>>(Failf("open /proc/net/tcp: gone"));
  };
  internal::PeerLookup no_tables(std::move(o));
  auto uid = no_tables.Uid(End("127.0.0.1:8080"), End("127.0.0.1:40000"), unreadable.Now());
  ASSERT_FALSE(uid);
  EXPECT_EQ(uid.error().Message(), "netlink sees no TCP sockets: open /proc/net/tcp: gone");
}

// Where a connection's caller is, by its two ends and what the system says of them: its socket
// is looked up first, on the connection's link and then among the sockets bound to a device,
// and one found is judged by its owner whatever its address; one not found is another machine's
// only when neither end is loopback and every route the kernel gives to its address leaves the
// machine. Every other caller, and every failed look-up, is refused.
//
// The fake system finds callers on the connection's link by their port: 1xxxx runs as this
// program's user (1000), 2xxxx as another user, 3xxxx let go of its socket, 4xxxx makes netlink
// fail, 5xxxx is not there; 6xxxx is there, as our user, only on the interface 7 (the one that
// holds our fe80::a), ports below 10000 likewise only on 8. Among the sockets bound to a device
// (kBound): some callers of port 51000 (our user), 52000 (another user), 53000 (both) and 54000
// (let go of). Its
// routes, by the caller's address, wherever the kernel would send it / on the link 2:
//   10.9.9.8, 10.9.9.9     local            [fd00:99::]       anycast
//   10.9.9.255             broadcast        224.0.0.9         multicast
//   192.0.2.50             unicast through loopback
//   192.0.2.7, fe80::7     unicast off the machine (also IPv4-mapped)
//   fe80::b                local / unicast off the machine (ours, on the other interface)
//   fe80::                 unicast off the machine / anycast (the link's)
//   198.51.100.9           unreachable      198.51.100.1      the route cannot be asked
class FakeSystem {
 public:
  struct Bound {
    const char* caller;
    const char* ours;
    std::optional<uint32_t> uid;  // nothing: let go of by its program
  };
  static constexpr Bound kBound[] = {
      {"10.9.9.8:51000", "10.9.9.9:8080", 1000},
      {"10.9.9.8:52000", "10.9.9.9:8080", kNobodyUid},
      {"10.9.9.8:53000", "10.9.9.9:8080", 1000},
      {"10.9.9.8:53000", "10.9.9.9:8080", kNobodyUid},
      {"127.0.0.1:51000", "127.0.0.1:8080", 1000},
      {"192.0.2.7:51000", "10.9.9.9:8080", 1000},
      {"[fe80::b%2]:51000", "[fe80::a%2]:8080", 1000},
      {"[fe80::b%2]:52000", "[fe80::a%2]:8080", kNobodyUid},
      {"192.0.2.7:54000", "10.9.9.9:8080", std::nullopt},
      // At the ends of sockets the exact look-up finds too (those of 1000).
      {"10.9.9.8:16000", "10.9.9.9:8080", kNobodyUid},
      {"10.9.9.8:17000", "10.9.9.9:8080", 1000},
      {"10.9.9.8:18000", "10.9.9.9:8080", std::nullopt},
  };

  internal::PeerLookup::Options Options() {
    return {
        .find_socket = [this](const SocketEnd&, const SocketEnd& theirs,
                              uint32_t device) -> Result<internal::SocketOwner> {
          std::lock_guard lock(mu);
          devices_asked.push_back(device);
          switch (theirs.port / 10000) {
            case 1:
              return internal::SocketOwner::Owned(1000);
            case 2:
              return internal::SocketOwner::Owned(kNobodyUid);
            case 3:
              return internal::SocketOwner::Released();
            case 4:
              return Failf("sock_diag socket: Too many open files");
            case 6:
              return device == 7 ? internal::SocketOwner::Owned(1000)
                                 : internal::SocketOwner::Absent();
            case 0:
              return device == 8 ? internal::SocketOwner::Owned(1000)
                                 : internal::SocketOwner::Absent();
            default:
              return internal::SocketOwner::Absent();
          }
        },
        .device_holding = [this](const SocketEnd& end) -> Result<uint32_t> {
          holders_asked++;
          return end.AddressText() == "fe80::a" ? holder.load() : 0u;
        },
        .read_bound = [this](uint16_t port) -> Result<std::vector<internal::SocketRow>> {
          bound_reads++;
          std::vector<internal::SocketRow> rows;
          // As the kernel filters them: connected to the port.
          for (const auto& b : kBound) {
            if (End(b.ours).port == port) rows.push_back({End(b.caller), End(b.ours), b.uid});
          }
          return rows;
        },
        .read_tables =
            [this] {
              table_reads++;
              return Result<std::vector<internal::SocketRow>>(Failf("no tables here"));
            },
        // Netlink sees TCP sockets here.
        .probe = [this](const internal::PeerLookup::Options&) -> Result<bool> {
          probes++;
          return true;
        },
        .route_to = [this](const SocketEnd& to, uint32_t device) -> Result<internal::Route> {
          routes_asked++;
          using Kind = internal::Route::Kind;
          const std::string host = to.AddressText();
          if (host == "10.9.9.8" || host == "10.9.9.9") return internal::Route{Kind::kLocal};
          if (host == "fd00:99::") return internal::Route{Kind::kAnycast};
          if (host == "10.9.9.255") return internal::Route{Kind::kBroadcast};
          if (host == "224.0.0.9") return internal::Route{Kind::kMulticast};
          if (host == "192.0.2.50") return internal::Route{Kind::kUnicast, true};
          if (host == "192.0.2.7" || host == "fe80::7") return internal::Route{Kind::kUnicast};
          if (host == "fe80::b") {
            return internal::Route{device == 0 ? Kind::kLocal : Kind::kUnicast};
          }
          if (host == "fe80::") {
            return internal::Route{device == 0 ? Kind::kUnicast : Kind::kAnycast};
          }
          if (host == "198.51.100.9") return internal::Route{Kind::kUnreachable};
          if (host == "198.51.100.1") return Failf("route socket: Too many open files");
          ADD_FAILURE() << "no route made up for " << to.Text();
          return internal::Route{Kind::kOther};
        },
        // The connections stand.
        .state = [](std::intptr_t) { return internal::EndState::kOpen; },
        .now = [this] { return SteadyTime(SteadyClock::duration(clock.load())); },
        .sleep_until = [this](SteadyTime t) { clock = t.time_since_epoch().count(); },
    };
  }

  SteadyTime Now() const { return SteadyTime(SteadyClock::duration(clock.load())); }
  // A connection accepted later than every reading so far.
  SteadyTime Later() {
    clock += std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(1)).count();
    return Now();
  }
  void Reset() {
    std::lock_guard lock(mu);
    devices_asked.clear();
    holders_asked = bound_reads = table_reads = routes_asked = probes = 0;
  }
  std::vector<uint32_t> Devices() {
    std::lock_guard lock(mu);
    return devices_asked;
  }

  std::atomic<SteadyClock::rep> clock{SteadyClock::now().time_since_epoch().count()};
  std::atomic<uint32_t> holder{7};
  std::mutex mu;
  std::vector<uint32_t> devices_asked;
  std::atomic<int> holders_asked{0};
  std::atomic<int> bound_reads{0};
  std::atomic<int> table_reads{0};
  std::atomic<int> routes_asked{0};
  std::atomic<int> probes{0};
};

TEST(PeerLookup, JudgesWhereTheCallerIs) {
  FakeSystem sys;
  internal::PeerLookup lookup(sys.Options());
  const LocalUserPolicy policy{.self = 1000};
  struct Case {
    const char* name;
    const char* local;
    const char* remote;
    bool local_caller;  // judged a caller on this machine
    bool allowed;
    bool dumped;  // the sockets bound to a device were read
    int routes;   // route questions
  };
  const Case cases[] = {
      // Accepted on loopback: always a local caller, from whatever address.
      {"loopback, our user", "127.0.0.1:8080", "127.0.0.1:15000", true, true, false, 0},
      {"loopback, another user", "127.0.0.1:8080", "127.0.0.1:25000", true, false, false, 0},
      {"loopback, gone (sent and closed)", "127.0.0.1:8080", "127.0.0.1:35000", true, false, false,
       0},
      {"loopback, gone (sent and reset)", "127.0.0.1:8080", "127.0.0.1:55000", true, false, true,
       0},
      {"loopback, bound to loopback, our user", "127.0.0.1:8080", "127.0.0.1:51000", true, true,
       true, 0},
      {"loopback, look-up failed", "127.0.0.1:8080", "127.0.0.1:45000", true, false, false, 0},
      {"own address to loopback, another user", "127.0.0.1:8080", "10.9.9.9:25000", true, false,
       false, 0},
      {"another machine's address on loopback", "127.0.0.1:8080", "192.0.2.7:55000", true, false,
       true, 0},
      {"IPv6 loopback, gone", "[::1]:8080", "[::1]:35000", true, false, false, 0},
      {"IPv4-mapped loopback, our user", "[::ffff:127.0.0.1]:8080", "[::ffff:127.0.0.1]:15000",
       true, true, false, 0},
      {"loopback caller on an own address, another user", "10.9.9.9:8080", "127.0.0.1:25000", true,
       false, false, 0},
      {"loopback caller on an own address, gone", "10.9.9.9:8080", "127.0.0.1:55000", true, false,
       true, 0},

      // The socket look-up goes first: a live socket is judged by its owner, whatever the route
      // to its address says.
      {"own to own, our user", "10.9.9.9:8080", "10.9.9.9:15000", true, true, false, 0},
      {"own to own, another user", "10.9.9.9:8080", "10.9.9.8:25000", true, false, false, 0},
      {"address that leaves, live socket of another user", "10.9.9.9:8080", "192.0.2.7:25000", true,
       false, false, 0},
      {"address that leaves, live socket of our user", "10.9.9.9:8080", "192.0.2.7:15000", true,
       true, false, 0},
      {"address that leaves, socket look-up failed", "10.9.9.9:8080", "192.0.2.7:45000", true,
       false, false, 0},
      // A socket found that its program let go of proves the caller was on this machine, whose
      // address may have left it since (a lease, a VPN taken down): refused, routes unasked.
      {"address that leaves, socket let go of", "10.9.9.9:8080", "192.0.2.7:35000", true, false,
       false, 0},
      {"address that leaves, bound socket let go of", "10.9.9.9:8080", "192.0.2.7:54000", true,
       false, true, 0},
      {"own address, socket let go of", "10.9.9.9:8080", "10.9.9.8:35000", true, false, false, 0},
      {"anycast, another user", "[fd00:99::9]:8080", "[fd00:99::]:25000", true, false, false, 0},
      {"anycast, our user", "[fd00:99::9]:8080", "[fd00:99::]:15000", true, true, false, 0},

      // Not on the connection's link: a socket bound to another device, found among those.
      {"bound to a device, our user", "10.9.9.9:8080", "10.9.9.8:51000", true, true, true, 0},
      {"bound to a device, another user", "10.9.9.9:8080", "10.9.9.8:52000", true, false, true, 0},
      {"address that leaves, bound socket of our user", "10.9.9.9:8080", "192.0.2.7:51000", true,
       true, true, 0},
      {"two bound sockets of two users", "10.9.9.9:8080", "10.9.9.8:53000", true, false, true, 0},
      {"our link-local address through the other interface, another user", "[fe80::a%2]:8080",
       "[fe80::b%2]:52000", true, false, true, 0},
      {"our link-local address through the other interface, our user", "[fe80::a%2]:8080",
       "[fe80::b%2]:51000", true, true, true, 0},

      // Not found at all: the routes to the caller's address decide, and only when every one
      // leaves the machine is the caller another machine's.
      {"route local", "10.9.9.9:8080", "10.9.9.8:55000", true, false, true, 1},
      {"route anycast", "[fd00:99::9]:8080", "[fd00:99::]:55000", true, false, true, 1},
      {"route broadcast", "10.9.9.9:8080", "10.9.9.255:55000", true, false, true, 1},
      {"route multicast", "10.9.9.9:8080", "224.0.0.9:55000", true, false, true, 1},
      {"route unicast through loopback", "10.9.9.9:8080", "192.0.2.50:55000", true, false, true, 1},
      {"route unreachable", "10.9.9.9:8080", "198.51.100.9:55000", true, false, true, 1},
      {"route cannot be asked", "10.9.9.9:8080", "198.51.100.1:55000", true, false, true, 1},
      {"route unicast off the machine", "10.9.9.9:8080", "192.0.2.7:55000", false, true, true, 1},
      {"route unicast off the machine, IPv4-mapped", "[::ffff:10.9.9.9]:8080",
       "[::ffff:192.0.2.7]:55000", false, true, true, 1},
      {"link-local neighbour", "[fe80::9%2]:8080", "[fe80::7%2]:55000", false, true, true, 2},
      {"our link-local address through the other interface, gone", "[fe80::a%2]:8080",
       "[fe80::b%2]:55000", true, false, true, 1},
      {"the link's anycast address, gone", "[fe80::a%2]:8080", "[fe80::%2]:55000", true, false,
       true, 2},
      {"accepted on an address not counted as ours", "203.0.113.9:8080", "192.0.2.7:55000", false,
       true, true, 1},
  };
  for (const auto& c : cases) {
    sys.Reset();
    PeerAnswer answer = lookup.Judge(End(c.local), End(c.remote), sys.Later());
    EXPECT_EQ(answer.local, c.local_caller) << c.name;
    EXPECT_EQ(policy.Allows(answer), c.allowed) << c.name << ": " << answer.error;
    EXPECT_EQ(sys.Devices().size(), 1u) << c.name;
    EXPECT_EQ(sys.bound_reads.load(), c.dumped ? 1 : 0) << c.name;
    EXPECT_EQ(sys.routes_asked.load(), c.routes) << c.name;
    if (c.local_caller && !answer.uid) {
      EXPECT_FALSE(answer.error.empty()) << c.name;
    }
  }
  // What the warning then says of a caller that could not be placed, of one that is gone, and
  // of one whose socket two users have.
  auto unplaced = lookup.Judge(End("10.9.9.9:8080"), End("198.51.100.1:55000"), sys.Later());
  EXPECT_EQ(unplaced.error,
            "the caller is not found, and whether it is on this machine could not be told: "
            "route socket: Too many open files");
  auto anycast = lookup.Judge(End("[fd00:99::9]:8080"), End("[fd00:99::]:55000"), sys.Later());
  EXPECT_EQ(anycast.error, "the caller's socket is gone");
  auto twice = lookup.Judge(End("10.9.9.9:8080"), End("10.9.9.8:53000"), sys.Later());
  EXPECT_EQ(
      twice.error,
      "several sockets of this machine, of two owners, have the caller's address 10.9.9.8:53000");
  // An end the system did not give: nothing is asked.
  sys.Reset();
  for (const auto& [local, remote] :
       {std::pair{std::optional(End("127.0.0.1:8080")), std::optional<SocketEnd>()},
        std::pair{std::optional<SocketEnd>(), std::optional(End("10.9.9.8:15000"))}}) {
    PeerAnswer answer = JudgePeer(local, remote);
    EXPECT_TRUE(answer.local);
    EXPECT_FALSE(policy.Allows(answer));
    EXPECT_FALSE(answer.error.empty());
  }
  EXPECT_TRUE(sys.Devices().empty());
}

// What nothing the caller does later can take back decides what the look-ups cannot: our end's
// state, asked once the look-ups are done (on either way through the judgement), and the SYN the
// kernel kept. A connection neither open nor closed by its caller alone is closed unread, whoever
// the look-ups found at its ends (a socket that took them over). A caller not found on an open
// connection is placed as ever (through loopback: this machine's; otherwise by its route, which
// here leaves the machine). One that closed may have taken its socket and address with it: it is
// another machine's only when its SYN was kept, came through a device, and not from one of this
// machine's link addresses.
TEST(PeerLookup, OurEndsStateAndTheKeptSynDecideWhatTheLookUpsCannot) {
  FakeSystem sys;
  // Our end's socket is its TCP state here (TCP_ESTABLISHED and the rest), -1 none.
  std::mutex mu;
  std::vector<std::string> asked;  // "find", "bound", "state", "links"
  auto note = [&](const char* what) {
    std::lock_guard lock(mu);
    asked.push_back(what);
  };
  auto options = sys.Options();
  options.find_socket = [&, find = options.find_socket](const SocketEnd& ours,
                                                        const SocketEnd& theirs, uint32_t device) {
    note("find");
    return find(ours, theirs, device);
  };
  options.read_bound = [&, read = options.read_bound](uint16_t port) {
    note("bound");
    return read(port);
  };
  options.state = [&](std::intptr_t socket) {
    note("state");
    return socket < 0 ? internal::EndState::kUnknown
                      : internal::EndStateOf(static_cast<uint8_t>(socket));
  };
  const LinkAddress ours{.size = 6, .bytes = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
  const LinkAddress theirs{.size = 6, .bytes = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}};
  options.link_addresses = [&]() -> Result<std::vector<LinkAddress>> {
    note("links");
    return std::vector<LinkAddress>{LinkAddress{.size = 6, .bytes = {0x02, 0, 0, 0, 0, 0x09}},
                                    ours};
  };
  internal::PeerLookup lookup(options);
  const LocalUserPolicy policy{.self = 1000};

  struct Path {
    const char* name;
    SynPath syn;
    std::optional<LinkAddress> source;
  };
  const Path loopback{"loopback", SynPath::kLoopback, LinkAddress{.size = 6}};
  const Path from_ours{"a device, from our link address", SynPath::kDevice, ours};
  const Path from_theirs{"a device, from another link address", SynPath::kDevice, theirs};
  const Path no_link{"a device without link addresses", SynPath::kDevice, LinkAddress{}};
  const Path unread{"a device, its link header unread", SynPath::kDevice, std::nullopt};
  const Path not_kept{"its SYN not kept", SynPath::kNotKept, std::nullopt};
  const Path paths[] = {loopback, from_ours, from_theirs, no_link, unread, not_kept};

  enum Outcome { kAnotherMachine, kRefused, kServed, kClosedUnread };
  struct Case {
    const char* caller;  // its address: not found, our user's (1000), another user's
    int state;           // TCP_ESTABLISHED ..., -1: no socket given
    const Path* path;
    Outcome outcome;
  };
  constexpr const char* kGone = "192.0.2.7:55000";
  constexpr const char* kOurUser = "192.0.2.7:15000";
  constexpr const char* kOtherUser = "10.9.9.8:25000";
  std::vector<Case> cases = {
      // Open: as before the state was asked.
      {kGone, TCP_ESTABLISHED, &loopback, kRefused},
      {kGone, TCP_ESTABLISHED, &from_ours, kAnotherMachine},
      {kGone, TCP_ESTABLISHED, &from_theirs, kAnotherMachine},
      {kGone, TCP_ESTABLISHED, &no_link, kAnotherMachine},
      {kGone, TCP_ESTABLISHED, &unread, kAnotherMachine},
      {kGone, TCP_ESTABLISHED, &not_kept, kAnotherMachine},
      // Closed by its caller: only the SYN places it, failing closed.
      {kGone, TCP_CLOSE_WAIT, &loopback, kRefused},
      {kGone, TCP_CLOSE_WAIT, &from_ours, kRefused},
      {kGone, TCP_CLOSE_WAIT, &from_theirs, kAnotherMachine},
      {kGone, TCP_CLOSE_WAIT, &no_link, kAnotherMachine},
      {kGone, TCP_CLOSE_WAIT, &unread, kRefused},
      {kGone, TCP_CLOSE_WAIT, &not_kept, kRefused},
  };
  for (const Path& path : paths) {
    // Found: judged by its owner while the connection stands, however it came.
    for (int state : {TCP_ESTABLISHED, TCP_CLOSE_WAIT}) {
      cases.push_back({kOurUser, state, &path, kServed});
      cases.push_back({kOtherUser, state, &path, kRefused});
    }
    // Neither open nor closed by its caller alone: closed unread, whoever called.
    for (int state : {TCP_SYN_RECV, TCP_CLOSE, TCP_FIN_WAIT1, TCP_LAST_ACK}) {
      for (const char* caller : {kGone, kOurUser, kOtherUser}) {
        cases.push_back({caller, state, &path, kClosedUnread});
      }
    }
    // Its state not known: a caller not found is this machine's.
    cases.push_back({kGone, -1, &path, kRefused});
    cases.push_back({kOurUser, -1, &path, kServed});
  }
  for (const auto& c : cases) {
    for (bool at_once : {true, false}) {
      const std::string name = fmt::format("{}, state {}, {} ({})", c.caller, c.state,
                                           c.path->name, at_once ? "at once" : "judged");
      const Arrival arrival{.syn = c.path->syn, .syn_source = c.path->source, .socket = c.state};
      sys.Reset();
      {
        std::lock_guard lock(mu);
        asked.clear();
      }
      PeerAnswer answer;
      if (at_once) {
        auto first = lookup.JudgeAtOnce(End("10.9.9.9:8080"), End(c.caller), sys.Later(), arrival);
        auto* pending = std::get_if<PendingJudgement>(&first);
        answer = pending ? lookup.Finish(*pending) : std::get<PeerAnswer>(first);
      } else {
        answer = lookup.Judge(End("10.9.9.9:8080"), End(c.caller), sys.Later(), arrival);
      }
      EXPECT_EQ(answer.local, c.outcome != kAnotherMachine) << name;
      EXPECT_EQ(policy.Allows(answer), c.outcome == kAnotherMachine || c.outcome == kServed)
          << name << ": " << answer.error;
      EXPECT_EQ(answer.close_unread, c.outcome == kClosedUnread) << name;
      // The route is asked only where it decides.
      EXPECT_EQ(sys.routes_asked.load(), c.outcome == kAnotherMachine ? 1 : 0) << name;
      std::lock_guard lock(mu);
      const auto first_state = std::find(asked.begin(), asked.end(), "state");
      ASSERT_NE(first_state, asked.end()) << name;
      EXPECT_EQ(std::count(asked.begin(), asked.end(), "state"), 1) << name;
      EXPECT_EQ(std::count(first_state, asked.end(), "find") +
                    std::count(first_state, asked.end(), "bound"),
                0)
          << name << ": the state is asked once the look-ups are done";
    }
  }
  EXPECT_EQ(lookup
                .Judge(End("10.9.9.9:8080"), End(kGone), sys.Later(),
                       {.syn = SynPath::kLoopback, .socket = TCP_ESTABLISHED})
                .error,
            "the caller's socket is gone (it came through loopback)");
  EXPECT_EQ(lookup
                .Judge(End("10.9.9.9:8080"), End(kGone), sys.Later(),
                       {.syn = SynPath::kNotKept, .socket = TCP_CLOSE_WAIT})
                .error,
            "the caller's socket is gone (it closed, and its SYN was not kept)");
  EXPECT_EQ(lookup
                .Judge(End("10.9.9.9:8080"), End(kGone), sys.Later(),
                       {.syn = SynPath::kDevice, .syn_source = ours, .socket = TCP_CLOSE_WAIT})
                .error,
            "the caller's socket is gone (it came by the wire from an interface of this machine)");
  EXPECT_EQ(lookup
                .Judge(End("127.0.0.1:8080"), End("127.0.0.1:15000"), sys.Later(),
                       {.syn = SynPath::kLoopback, .socket = TCP_CLOSE})
                .error,
            "the connection was reset, is closing or never completed before its caller was "
            "judged");
}

// Our end's TCP state as the judgement reads it.
TEST(PeerLookup, OurEndsTcpStates) {
  using internal::EndState;
  const struct {
    int tcp;
    EndState end;
  } cases[] = {
      {TCP_ESTABLISHED, EndState::kOpen},   {TCP_CLOSE_WAIT, EndState::kCallerClosed},
      {TCP_SYN_RECV, EndState::kEnded},     {TCP_CLOSE, EndState::kEnded},
      {TCP_FIN_WAIT1, EndState::kEnded},    {TCP_FIN_WAIT2, EndState::kEnded},
      {TCP_CLOSING, EndState::kEnded},      {TCP_LAST_ACK, EndState::kEnded},
      {TCP_TIME_WAIT, EndState::kEnded},    {TCP_LISTEN, EndState::kEnded},
      {TCP_SYN_SENT, EndState::kEnded},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::EndStateOf(static_cast<uint8_t>(c.tcp)), c.end) << c.tcp;
  }
  EXPECT_EQ(internal::StateOf(-1), EndState::kUnknown);
}

// The link a caller's socket is looked for on first: the zone either end carries (the kernel
// binds our end of a link-local caller's connection to its link), none for other connections,
// and for our link-local address called from a wider one, the interface that holds our address,
// kept as a guess the look-up checks: a stale one is asked about once, and replaced.
TEST(PeerLookup, LooksForTheCallerOnItsLinkFirst) {
  FakeSystem sys;
  internal::PeerLookup lookup(sys.Options());
  struct Step {
    const char* name;
    const char* local;
    const char* remote;
    uint32_t holder;  // the interface that holds fe80::a now
    std::vector<uint32_t> devices;
    int holders_asked;
    bool dumped;
    std::optional<uint32_t> uid;
  };
  const Step steps[] = {
      {"IPv4", "10.9.9.9:8080", "10.9.9.8:15000", 7, {0}, 0, false, 1000},
      {"link-local to link-local", "[fe80::a%2]:8080", "[fe80::7%2]:15000", 7, {2}, 0, false, 1000},
      {"link-local to the link's own address",
       "[fd00:99::9]:8080",
       "[fe80::7%2]:15000",
       7,
       {2},
       0,
       false,
       1000},
      {"wider to our link-local address",
       "[fe80::a]:8080",
       "[fd00:99::9]:60000",
       7,
       {7},
       1,
       false,
       1000},
      {"again: the interface is known",
       "[fe80::a]:8080",
       "[fd00:99::9]:60001",
       7,
       {7},
       0,
       false,
       1000},
      {"the address moved to another interface",
       "[fe80::a]:8080",
       "[fd00:99::9]:8000",
       8,
       {7, 8},
       1,
       false,
       1000},
      {"and stays there", "[fe80::a]:8080", "[fd00:99::9]:8001", 8, {8}, 0, false, 1000},
      {"not there either: the bound sockets tell",
       "[fe80::a]:8080",
       "[fd00:99::9]:55000",
       8,
       {8},
       1,
       true,
       std::nullopt},
  };
  for (const auto& s : steps) {
    sys.Reset();
    sys.holder = s.holder;
    auto uid = lookup.Uid(End(s.local), End(s.remote), sys.Later());
    ASSERT_TRUE(uid) << s.name << ": " << uid.error().Message();
    EXPECT_EQ(*uid, s.uid) << s.name;
    EXPECT_EQ(sys.Devices(), s.devices) << s.name;
    EXPECT_EQ(sys.holders_asked.load(), s.holders_asked) << s.name;
    EXPECT_EQ(sys.bound_reads.load(), s.dumped ? 1 : 0) << s.name;
  }
}

// A thread that must not wait (a server's I/O thread) gets the judgement when the exact look-up
// found the caller or a reading made since the accept is there, and what is left otherwise. The
// rest, on a thread that may wait, reads the sockets bound to a device and connected to the
// listener's port without asking the exact look-up again (a socket that appeared at the caller's
// ends since is not the caller); that reading serves the connections to that port accepted
// before it was taken, and no other port's.
TEST(PeerLookup, JudgesAtOnceOnlyWithoutANewReading) {
  FakeSystem sys;
  internal::PeerLookup lookup(sys.Options());
  const SteadyTime accepted = sys.Later();
  auto at_once = [&](const char* local, const char* remote, SteadyTime since) {
    return lookup.JudgeAtOnce(End(local), End(remote), since);
  };
  auto found = at_once("10.9.9.9:8080", "10.9.9.8:15000", accepted);
  ASSERT_TRUE(std::holds_alternative<PeerAnswer>(found));
  EXPECT_EQ(std::get<PeerAnswer>(found).uid, std::optional<uint32_t>(1000));
  auto bound = at_once("10.9.9.9:8080", "10.9.9.8:51000", accepted);
  ASSERT_TRUE(std::holds_alternative<PendingJudgement>(bound));
  EXPECT_TRUE(
      std::holds_alternative<PendingJudgement>(at_once("10.9.9.9:8080", "192.0.2.7:55000", accepted)));
  EXPECT_EQ(sys.bound_reads.load(), 0);
  EXPECT_EQ(sys.probes.load(), 0) << "the probe of netlink is no work for a thread that serves";

  sys.Reset();
  auto waited = lookup.Finish(std::get<PendingJudgement>(bound));
  EXPECT_EQ(waited.uid, std::optional<uint32_t>(1000)) << waited.error;
  EXPECT_TRUE(sys.Devices().empty()) << "the exact look-up was asked again";
  EXPECT_EQ(sys.bound_reads.load(), 1);
  auto remote = at_once("10.9.9.9:8080", "192.0.2.7:55000", accepted);
  ASSERT_TRUE(std::holds_alternative<PeerAnswer>(remote));
  EXPECT_FALSE(std::get<PeerAnswer>(remote).local);
  EXPECT_EQ(sys.bound_reads.load(), 1);
  // Another listener's port, and a connection accepted after the reading, wait for one of their
  // own.
  EXPECT_TRUE(
      std::holds_alternative<PendingJudgement>(at_once("10.9.9.9:9090", "192.0.2.7:55000", accepted)));
  EXPECT_TRUE(std::holds_alternative<PendingJudgement>(
      at_once("10.9.9.9:8080", "192.0.2.7:55000", sys.Later())));
}

// A caller the exact look-up found at once is set beside a reading of the sockets bound to a
// device where one taken since its accept is at hand (made for callers that waited): a socket
// there at the same ends of another owner makes two, whichever look-up found each, and the caller
// is refused. No reading is made for a caller found at once.
TEST(PeerLookup, TwoOwnersAreRefusedWhicheverLookUpFoundThem) {
  FakeSystem sys;
  internal::PeerLookup lookup(sys.Options());
  const SteadyTime accepted = sys.Later();
  const SocketEnd ours = End("10.9.9.9:8080");
  auto at_once = [&](const char* remote) {
    auto judged = lookup.JudgeAtOnce(ours, End(remote), accepted);
    EXPECT_TRUE(std::holds_alternative<PeerAnswer>(judged)) << remote << " waits";
    return std::holds_alternative<PeerAnswer>(judged) ? std::get<PeerAnswer>(judged)
                                                      : PeerAnswer{};
  };
  // No reading yet: the exact look-up's finding stands, and none is made for it.
  EXPECT_EQ(at_once("10.9.9.8:16000").uid, std::optional<uint32_t>(1000));
  EXPECT_EQ(sys.bound_reads.load(), 0);

  // A caller bound to a device waits for a reading of port 8080.
  auto pending = lookup.JudgeAtOnce(ours, End("10.9.9.8:51000"), accepted);
  ASSERT_TRUE(std::holds_alternative<PendingJudgement>(pending));
  EXPECT_EQ(lookup.Finish(std::get<PendingJudgement>(pending)).uid, std::optional<uint32_t>(1000));
  ASSERT_EQ(sys.bound_reads.load(), 1);

  struct Case {
    const char* remote;
    std::optional<uint32_t> uid;  // nothing: refused as a caller that cannot be told
  };
  const Case cases[] = {
      {"10.9.9.8:16000", std::nullopt},  // 1000 found at once, 65534 in the reading
      {"10.9.9.8:18000", std::nullopt},  // 1000 found at once, one let go of in the reading
      {"10.9.9.8:17000", 1000},          // the same owner in both
      {"10.9.9.8:15000", 1000},          // in the reading of nothing
  };
  for (const auto& c : cases) {
    auto answer = at_once(c.remote);
    EXPECT_EQ(answer.uid, c.uid) << c.remote;
    EXPECT_TRUE(answer.local) << c.remote;
    if (!c.uid) {
      EXPECT_NE(answer.error.find("two owners"), std::string::npos) << answer.error;
    }
  }
  EXPECT_EQ(sys.bound_reads.load(), 1);
  // A reading older than the connection does not have it, and is not looked at.
  auto later = lookup.JudgeAtOnce(ours, End("10.9.9.8:16000"), sys.Later());
  ASSERT_TRUE(std::holds_alternative<PeerAnswer>(later));
  EXPECT_EQ(std::get<PeerAnswer>(later).uid, std::optional<uint32_t>(1000));
}

// Whether netlink sees TCP sockets here is found out on a thread that may wait, and once: a probe
// that cannot be made (no descriptor left, no netlink) leaves the callers to the tables, and is
// made again no sooner than a second later, not for every connection.
TEST(PeerLookup, AProbeThatCannotBeMadeIsRetriedOnlyAfterAWhile) {
  BlindNetlink sys;
  sys.tables = [](size_t) { return TcpTable({{40000, 1000}}); };
  auto options = sys.Options();
  int probes = 0;
  Result<bool> probe = Failf("socket: Too many open files");
  options.probe = [&](const internal::PeerLookup::Options&) {
    probes++;
    return probe;
  };
  options.read_bound = [](uint16_t) { return Result<std::vector<internal::SocketRow>>(); };
  internal::PeerLookup lookup(std::move(options));
  struct Step {
    const char* name;
    SteadyClock::duration after;  // since the step before
    int probes;                   // probes made in all
    std::optional<uint32_t> uid;
  };
  const Step steps[] = {
      {"the first caller: the probe fails, the tables tell", {}, 1, 1000},
      {"at once after", {}, 1, 1000},
      {"within the second", std::chrono::milliseconds(900), 1, 1000},
      {"a second after the failure", std::chrono::milliseconds(100), 2, 1000},
      {"the probe works: the caller is in no dump", std::chrono::seconds(1), 3, std::nullopt},
      {"known since", std::chrono::seconds(5), 3, std::nullopt},
  };
  for (const auto& step : steps) {
    sys.Advance(step.after);
    if (step.probes == 3) probe = true;
    const int before = probes;
    auto first = lookup.JudgeAtOnce(End("127.0.0.1:8080"), End("127.0.0.1:40000"), sys.Now());
    EXPECT_EQ(probes, before) << step.name << ": probed at once";
    PeerAnswer answer = std::holds_alternative<PeerAnswer>(first)
                            ? std::get<PeerAnswer>(first)
                            : lookup.Finish(std::get<PendingJudgement>(first));
    EXPECT_EQ(probes, step.probes) << step.name;
    EXPECT_EQ(answer.uid, step.uid) << step.name << ": " << answer.error;
  }
}

// Where netlink is blind, a caller from one of the machine's own addresses is looked up in the
// tables like a loopback one, and found there: it is no caller from another machine.
TEST(PeerLookup, BlindNetlinkLooksUpCallersFromOwnAddresses) {
  BlindNetlink sys;
  // 10.9.9.9:40000 -> 10.9.9.9:8080, run by 65534.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   1: 0909090A:9C40 0909090A:1F90 01 00000000:00000000 00:00000000 00000000 65534 "
      "       0 4242 1 0000000000000000 20 4 30 10 -1\n";
  sys.tables = [&](size_t) { return table; };
  auto options = sys.Options();
  options.route_to = [](const SocketEnd& to, uint32_t) -> Result<internal::Route> {
    if (to.AddressText() == "10.9.9.9") return internal::Route{internal::Route::Kind::kLocal};
    return internal::Route{internal::Route::Kind::kUnicast};
  };
  internal::PeerLookup lookup(std::move(options));
  auto answer = lookup.Judge(End("10.9.9.9:8080"), End("10.9.9.9:40000"), sys.Now());
  EXPECT_TRUE(answer.local);
  EXPECT_EQ(answer.uid, std::optional<uint32_t>(kNobodyUid)) << answer.error;
  auto gone = lookup.Judge(End("10.9.9.9:8080"), End("10.9.9.9:40001"), sys.Now());
  EXPECT_TRUE(gone.local);
  EXPECT_EQ(gone.uid, std::nullopt);
}

// The system's own answers: loopback and the machine's interface addresses are routed here; an
// address of the documentation ranges is routed off the machine or nowhere (by the machine's
// routes), never here.
TEST(PeerLookup, RoutesOfThisMachine) {
  using Kind = internal::Route::Kind;
  struct Case {
    std::string addr;
    bool ours;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:80", true},          {"127.0.0.2", true},        {"[::1]:80", true},
      {"[::ffff:127.0.0.1]:80", true}, {"203.0.113.77:80", false}, {"[2001:db8::77]:80", false},
  };
  if (auto own = corvalt::testing::OwnAddressBeyondLoopback())
    cases.push_back({*own + ":80", true});
  for (const auto& c : cases) {
    auto to = SocketEnd::ParseHost(c.addr);
    ASSERT_TRUE(to) << c.addr;
    auto route = internal::RouteTo(*to, 0);
    ASSERT_TRUE(route) << c.addr << ": " << route.error().Message();
    if (c.ours) {
      EXPECT_EQ(route->kind, Kind::kLocal) << c.addr;
    } else {
      EXPECT_TRUE(route->kind == Kind::kUnicast || route->kind == Kind::kUnreachable)
          << c.addr << ": " << static_cast<int>(route->kind);
    }
  }
}

// Over the real kernel: a caller that sends and resets before the server looks at it leaves no
// peer address to ask for (getpeername fails), but accept(2) gave it, and the caller is judged a
// gone local one; so is a caller from one of the machine's own addresses that sends and closes.
TEST(PeerLookup, CallersThatLeaveAtOnceAreRefused) {
  struct Case {
    std::string name;
    std::string bind;  // the caller's own address; empty: the system's choice (loopback)
    bool reset;
  };
  std::vector<Case> cases = {{"loopback, send then reset", "", true},
                             {"loopback, send then close", "", false}};
  if (auto own = corvalt::testing::OwnAddressBeyondLoopback()) {
    cases.push_back({"own address to loopback, send then close", *own, false});
    cases.push_back({"own address to loopback, send then reset", *own, true});
  }
  const LocalUserPolicy policy{.self = 1000};  // root callers would pass: they are root here
  for (const auto& c : cases) {
    int port = 0;
    Socket listener = Listen("127.0.0.1", &port);
    Socket caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!c.bind.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, c.bind.c_str(), &from.sin_addr);
      ASSERT_EQ(::bind(caller.fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << c.name;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(caller.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << c.name;
    const char request[] = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::send(caller.fd, request, sizeof request - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof request - 1));
    if (c.reset) {
      linger l{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(caller.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    caller = Socket();
    pollfd p{.fd = listener.fd, .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&p, 1, 60'000), 1) << c.name;
    boost::system::error_code ec;
    std::optional<SocketEnd> remote;
    Socket conn(internal::AcceptSocket(listener.fd, ec, &remote));
    ASSERT_GE(conn.fd, 0) << c.name << ": " << ec.message();
    ASSERT_TRUE(remote) << c.name;
    if (c.reset) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      EXPECT_NE(::getpeername(conn.fd, reinterpret_cast<sockaddr*>(&ss), &len), 0)
          << c.name << ": the address is no longer there to ask for";
    }
    PeerAnswer answer = JudgePeer(internal::LocalEnd(conn.fd), remote);
    EXPECT_TRUE(answer.local) << c.name;
    EXPECT_EQ(answer.uid, std::nullopt) << c.name;
    EXPECT_FALSE(policy.Allows(answer)) << c.name;
  }
}

TEST(LocalUsers, ParseAndPolicy) {
  auto parsed = ParseLocalUsers(" nobody, 1001 root\t7 ");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(*parsed, (std::vector<uint32_t>{kNobodyUid, 1001, 0, 7}));
  EXPECT_EQ(ParseLocalUsers("").value_or(std::vector<uint32_t>{1}), std::vector<uint32_t>{});
  auto unknown = ParseLocalUsers("1001,no-such-user-here");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "no such user \"no-such-user-here\"");

  LocalUserPolicy policy{.allowed = {1001}, .self = 1000};
  struct Case {
    const char* name;
    PeerOwner::Answer answer;
    bool allowed;
  };
  const Case cases[] = {
      {"caller on another machine", {.local = false}, true},
      {"a caller nothing is known of", {}, false},
      {"our own user", {.local = true, .uid = 1000}, true},
      {"root", {.local = true, .uid = 0}, true},
      {"an allowed user", {.local = true, .uid = 1001}, true},
      {"another user", {.local = true, .uid = 1002}, false},
      {"a local caller whose user is unknown", {.local = true, .error = "gone"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.Allows(c.answer), c.allowed) << c.name;
}

// Over a real listener, HTTP/1.1 and HTTP/2: a caller running as another user is refused
// whatever it sends (an allowed Origin included) and logged by its uid; the setting lets it in.
// The server takes the guard's gate and judges each connection as it is accepted: the refused
// caller's request never reaches the handler, nor the guard.
TEST(GuardLocal, CallerRunningAsAnotherUser) {
  if (auto why = corvalt::testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  corvalt::testing::CapturedLog log;
  std::atomic<int> served{0};
  auto make = [&](std::vector<uint32_t> allowed) {
    LocalGuardOptions opts;
    opts.allowed_origin = [](std::string_view o) { return o == "https://app.corvalt.test"; };
    HoldToLocalUsers(opts, log.logger, std::move(allowed), "test listener");
    return GuardLocal(MakeHandler([&](Request&, ResponseWriter& w) {
                        served++;
                        (void)w.Write("served");
                      }),
                      opts);
  };
  Server closed(ServerOptions{.handler = make({})});
  Server open(ServerOptions{.handler = make({1001, kNobodyUid})});
  ASSERT_TRUE(closed.Start());
  ASSERT_TRUE(open.Start());
  auto url = [](const Server& s) { return "http://127.0.0.1:" + std::to_string(s.Port()) + "/x"; };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"HTTP/1.1", {url(closed)}, 403},
      {"with the web application's Origin",
       {"-X", "POST", "-H", "Origin: https://app.corvalt.test", url(closed)},
       403},
      {"allowed by the setting", {url(open)}, 200},
      {"allowed by the setting, HTTP/2", {"--http2-prior-knowledge", url(open)}, 200},
  };
  for (const auto& c : cases) {
    const size_t before = log.Count("refused a local caller running as another user");
    served = 0;
    auto reply = corvalt::testing::CurlAsUser(kNobodyUid, c.args);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().Message();
    EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
    if (c.status == 403) {
      EXPECT_EQ(reply->body, "forbidden: caller runs as another user\n") << c.name;
      EXPECT_EQ(served.load(), 0) << c.name;
    } else {
      EXPECT_EQ(reply->body, "served") << c.name;
      EXPECT_EQ(log.Count("refused a local caller running as another user"), before) << c.name;
    }
  }
  // The first refusal is logged with the caller's uid and the listener; the second, within the
  // interval, is counted instead.
  auto refused = log.Entries("refused a local caller running as another user");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].value("uid", 0u), kNobodyUid);
  EXPECT_EQ(refused[0].value("listener", ""), "test listener");
  // Root is let in; so is this program's own user (also root here).
  Client client;
  auto resp = client.Do(Context::Background(), ClientRequest{.method = "GET", .url = url(closed)});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  closed.Close();
  open.Close();
}

}  // namespace peer_uid_test
}  // namespace
}  // namespace corvalt::net
