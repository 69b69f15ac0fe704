// Callers from addresses that this machine answers without any of its interfaces having them: an
// IPv6 router (forwarding on) answers the subnet-router anycast address of each of its prefixes
// (fd00:99:: for fd00:99::9/64) and fe80:: on each link. Any user may bind such an address
// (IPV6_FREEBIND); the kernel's route to it is of type anycast, and a caller from it reaches a
// listener on "::" from this very machine. The test program's namespace is such a router
// (netns.sh, link cv0). Also callers whose sockets the kernel ties to a device: from a link-local
// address (root's own, or through the link's other interface cv1), and sockets bound to a device;
// each is judged by its owner, whatever device its socket is bound to and however its zone reads.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "foundation/net/internal/sockets.h"
#include "foundation/net/peer.h"
#include "testing/e2e/agent_standalone/standalone_agent.h"
#include "testing/e2e/client_entry/client_harness.h"
#include "testing/e2e/local_callers/callers.h"
#include "testing/support/eventually.h"
#include "testing/support/other_user.h"
#include "testing/support/ports.h"

namespace corvalt::local_callers {
namespace {

constexpr const char* kRouterLink = "cv0";
constexpr const char* kRouterAddress = "fd00:99::9";
constexpr const char* kPrefixAnycast = "fd00:99::";
constexpr const char* kNoRouter =
    "this namespace is no IPv6 router with the link cv0 (run under the folder's netns.sh as "
    "root, on a system with veth links), so the callers from anycast and link-local addresses "
    "were not tried";
// Calls per caller and route: an anycast caller got through every time before.
constexpr int kTries = 5;

// An interface of netns.sh (the router link cv0, its peer cv1), once the kernel has given it its
// link-local address.
struct RouterLink {
  std::string name;
  unsigned index = 0;
  std::string link_local;  // "fe80::...", without its zone
  // "<address>%cv0": the zone as a caller writes it.
  std::string Zoned(const std::string& address) const { return address + "%" + name; }
  // "[<address>%<index>]:80": the zone as the kernel reports it and our servers write it.
  std::string ServerForm(const std::string& address) const {
    return "[" + address + "%" + std::to_string(index) + "]:80";
  }
};

std::optional<RouterLink> FindRouterLink(const char* name = kRouterLink) {
  const unsigned index = ::if_nametoindex(name);
  if (index == 0) return std::nullopt;
  std::optional<std::string> link_local;
  testing::Eventually([&] { return (link_local = testing::LinkLocalAddressOf(name)).has_value(); },
                      std::chrono::seconds(10));
  if (!link_local) return std::nullopt;
  return RouterLink{name, index, *link_local};
}

// A target "[address]:port" for the caller program.
std::string Target(const std::string& address, int port) {
  return "[" + address + "]:" + std::to_string(port);
}

// What the kernel answers for the route to each kind of address, and whether a caller from it
// would be another machine's: only a unicast route through a device that is not loopback leaves.
TEST(RouterRoutes, WhereTheKernelSendsEachAddress) {
  auto link = FindRouterLink();
  auto peer = FindRouterLink("cv1");
  if (!link || !peer) GTEST_SKIP() << kNoRouter;
  using Kind = net::internal::Route::Kind;
  struct Case {
    const char* name;
    std::string addr;
    Kind kind;
    bool through_loopback = false;
  };
  const Case cases[] = {
      {"own address on loopback", "10.9.9.9:80", Kind::kLocal},
      {"own address on the link", "[fd00:99::9]:80", Kind::kLocal},
      {"own link-local address", link->ServerForm(link->link_local), Kind::kLocal},
      {"the prefix's anycast address", "[fd00:99::]:80", Kind::kAnycast},
      {"the link's anycast address", link->ServerForm("fe80::"), Kind::kAnycast},
      {"the link's broadcast address", "10.9.8.255:80", Kind::kBroadcast},
      {"all nodes of the link", link->ServerForm("ff02::1"), Kind::kMulticast},
      {"a route through loopback", "192.0.2.50:80", Kind::kUnicast, true},
      {"a neighbour on the link", "10.9.8.7:80", Kind::kUnicast},
      {"an IPv6 neighbour on the link", "[fd00:99::7]:80", Kind::kUnicast},
      {"a link-local neighbour", link->ServerForm("fe80::7"), Kind::kUnicast},
      {"an unreachable route", "198.51.100.1:80", Kind::kUnreachable},
      {"a blackhole route", "198.51.100.65:80", Kind::kUnreachable},
      {"a prohibit route", "198.51.100.129:80", Kind::kUnreachable},
      {"an IPv6 blackhole route", "[2001:db8:dead::1]:80", Kind::kUnreachable},
      {"no route at all", "203.0.113.1:80", Kind::kUnreachable},
      // cv1 is this machine's too, on the same link: its address is local wherever the kernel
      // would send it, yet the route on cv0's link to it leaves (as to a neighbour's).
      {"the link's other interface's link-local address", "[" + peer->link_local + "]:80",
       Kind::kLocal},
      {"the same on cv0's link", link->ServerForm(peer->link_local), Kind::kUnicast},
  };
  for (const auto& c : cases) {
    auto to = net::SocketEnd::Parse(c.addr);
    ASSERT_TRUE(to) << c.name << ": " << to.error().Message();
    auto route = net::internal::RouteTo(*to, to->zone);
    ASSERT_TRUE(route) << c.name << ": " << route.error().Message();
    EXPECT_EQ(route->kind, c.kind) << c.name << " " << c.addr;
    EXPECT_EQ(route->through_loopback, c.through_loopback) << c.name;
    EXPECT_EQ(route->LeavesThisMachine(), c.kind == Kind::kUnicast && !c.through_loopback)
        << c.name;
  }
}

// The interface that holds each of this machine's addresses, as the judgement asks it for our
// link-local address called from a wider one: the device of the address's local route.
TEST(RouterRoutes, TheInterfaceThatHoldsAnAddress) {
  auto link = FindRouterLink();
  auto peer = FindRouterLink("cv1");
  if (!link || !peer) GTEST_SKIP() << kNoRouter;
  const struct {
    const char* name;
    std::string addr;
    unsigned device;
  } cases[] = {
      {"cv0's link-local address", "[" + link->link_local + "]:80", link->index},
      {"cv1's link-local address", "[" + peer->link_local + "]:80", peer->index},
      {"the router's address", "[fd00:99::9]:80", link->index},
      {"an IPv4 address of cv0", "10.9.8.9:80", link->index},
      {"an address on loopback", "10.9.9.9:80", ::if_nametoindex("lo")},
      {"the prefix's anycast address: no interface holds it", "[fd00:99::]:80", 0},
      {"a neighbour", "10.9.8.7:80", 0},
      {"nowhere", "198.51.100.1:80", 0},
  };
  for (const auto& c : cases) {
    auto end = net::SocketEnd::Parse(c.addr);
    ASSERT_TRUE(end) << c.name;
    auto device = net::internal::DeviceHolding(*end);
    ASSERT_TRUE(device) << c.name << ": " << device.error().Message();
    EXPECT_EQ(*device, c.device) << c.name;
  }
}

// A socket of ours bound to `from` (a zone where link-local; "::ffff:a.b.c.d" for IPv4 on this
// IPv6 socket) and to the interface `device` when one is named, connected to `to`; -1 with a
// failure recorded when it cannot be made.
int ConnectFrom(const std::string& from, const std::string& to, int port,
                const std::string& device = "") {
  auto address = [](const std::string& text, int p) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(p));
    std::string host = text;
    if (size_t zone = host.find('%'); zone != std::string::npos) {
      a.sin6_scope_id = ::if_nametoindex(host.substr(zone + 1).c_str());
      host.resize(zone);
    }
    EXPECT_EQ(::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr), 1) << text;
    return a;
  };
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
  if (!device.empty() &&
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(), device.size()) != 0) {
    ADD_FAILURE() << "bind to " << device << ": " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  sockaddr_in6 src = address(from, 0);
  sockaddr_in6 dst = address(to, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ADD_FAILURE() << from << " -> " << to << ": " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Our own callers are found by the kernel and judged by their owner, as the server sees them
// (the ends accept(2) and getsockname(2) gave, with their zones), whatever device their socket
// is bound to: on the router link, link-local ones included; through the link's other interface
// (cv1), whose packets come in on cv0 with cv1's address and cv0's zone; and sockets bound to a
// device, IPv4 ones on this IPv6 socket included.
TEST(RouterRoutes, OurCallersAreFoundWhateverTheirDevice) {
  auto link = FindRouterLink();
  auto peer = FindRouterLink("cv1");
  if (!link || !peer) GTEST_SKIP() << kNoRouter;
  int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  socklen_t len = sizeof any;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &len), 0);
  const int port = ntohs(any.sin6_port);
  const std::string ll = link->Zoned(link->link_local);
  const struct {
    const char* name;
    std::string from;
    std::string to;
    std::string device;
    unsigned zone;  // of the caller's address as the server reads it
  } cases[] = {
      {"link-local to link-local", ll, ll, "", link->index},
      {"link-local to the link's own address", ll, kRouterAddress, "", link->index},
      {"own address to link-local", kRouterAddress, ll, "", 0},
      {"link anycast to link-local", link->Zoned("fe80::"), ll, "", link->index},
      {"prefix anycast to the link's own address", kPrefixAnycast, kRouterAddress, "", 0},
      {"cv0's link-local address through cv1", peer->Zoned(peer->link_local),
       link->link_local + "%cv1", "", link->index},
      {"cv1's link-local address through cv0", ll, peer->link_local + "%cv0", "", peer->index},
      {"bound to cv0, IPv6", kRouterAddress, kRouterAddress, "cv0", 0},
      {"bound to cv0, IPv4", "::ffff:10.9.8.9", "::ffff:10.9.8.9", "cv0", 0},
      {"bound to lo, IPv4", "::ffff:127.0.0.1", "::ffff:127.0.0.1", "lo", 0},
      {"bound to lo from an own address", "::ffff:10.9.9.9", "::ffff:10.9.8.9", "lo", 0},
  };
  for (const auto& c : cases) {
    int caller = ConnectFrom(c.from, c.to, port, c.device);
    if (caller < 0) continue;
    boost::system::error_code ec;
    std::optional<net::SocketEnd> remote;
    int fd = -1;
    ASSERT_TRUE(testing::Eventually([&] {
      fd = net::internal::AcceptSocket(listener, ec, &remote);
      return fd >= 0;
    })) << c.name
        << ": " << ec.message();
    ASSERT_TRUE(remote) << c.name;
    EXPECT_EQ(remote->zone, c.zone) << c.name << ": " << remote->Text();
    const auto local = net::internal::LocalEnd(fd);
    ASSERT_TRUE(local) << c.name;
    net::PeerAnswer answer = net::JudgePeer(local, remote);
    EXPECT_TRUE(answer.local) << c.name;
    EXPECT_EQ(answer.uid, std::optional<uint32_t>(::geteuid()))
        << c.name << ": " << local->Text() << " <- " << remote->Text() << ": " << answer.error;
    ::close(fd);
    ::close(caller);
  }
  ::close(listener);
}

// A source address and the listener's address it calls, from the caller program's side, and the
// caller program's flags for it ("--freebind", "--device cv0").
struct Way {
  std::string name;
  std::string from;  // empty: the kernel's choice
  std::string to;
  std::vector<std::string> flags;
};

// The anycast addresses another user binds, each calling the router's address on the same link.
std::vector<Way> AnycastWays(const RouterLink& link) {
  return {{"prefix anycast", kPrefixAnycast, kRouterAddress, {"--freebind"}},
          {"link anycast", link.Zoned("fe80::"), link.Zoned(link.link_local), {"--freebind"}}};
}

// Root's own: the same anycast addresses, and its link-local address.
std::vector<Way> RootWays(const RouterLink& link) {
  auto ways = AnycastWays(link);
  ways.push_back({"link-local", link.Zoned(link.link_local), link.Zoned(link.link_local), {}});
  return ways;
}

// Ways to this machine's own addresses on which the kernel ties the caller's socket to a device:
// a link-local address reached through the link's other interface (the packets leave one and come
// in on the other, so the listener sees the other's address with its own zone), sockets bound to
// a device (open to every user), and cv0's own link-local address while an interface is named
// with cv0's index, which a zone read as a name would lead to.
std::vector<Way> DeviceWays(const RouterLink& link, const RouterLink& peer) {
  const std::string ll = link.Zoned(link.link_local);
  return {
      {"cv0's link-local address through cv1", "", link.link_local + "%cv1", {}},
      {"cv1's link-local address through cv0", "", peer.link_local + "%cv0", {}},
      {"bound to cv0, IPv6", kRouterAddress, kRouterAddress, {"--device", "cv0"}},
      {"bound to cv0, IPv4", "10.9.8.9", "10.9.8.9", {"--device", "cv0"}},
      {"bound to lo", "127.0.0.1", "127.0.0.1", {"--device", "lo"}},
      {"link-local beside an interface named " + std::to_string(link.index), ll, ll, {}},
  };
}

// The links DeviceWays needs: cv0, cv1 and the interface named with cv0's index (netns.sh).
std::optional<std::pair<RouterLink, RouterLink>> DeviceLinks() {
  auto link = FindRouterLink();
  auto peer = FindRouterLink("cv1");
  if (!link || !peer) return std::nullopt;
  EXPECT_NE(::if_nametoindex(std::to_string(link->index).c_str()), 0u)
      << "netns.sh names an interface with cv0's index";
  return std::pair{*link, *peer};
}

// Another user's run requests sent `tries` times each way of `intruders` are refused and never
// accepted, and root's, once each way of `owners`, start: on a standalone agent listening on "::".
void ExpectOnlyRootsRunsStart(const std::vector<Way>& intruders, const std::vector<Way>& owners,
                              int tries) {
  const int port = testing::UnusedFixedPort("::");
  standalone_e2e::Agent agent(port, {"CV_HTTP_HOST=::"});
  ASSERT_TRUE(testing::Eventually([&] {
    auto r = agent.Call("GET", "/agent/health");
    return r.has_value() && r->status == 200;
  })) << agent.Console();
  auto run = [&](const std::string& id) {
    return RequestText(
        "POST /agent/api/v1/agent/run/" + id + " HTTP/1.1",
        {"Host: 127.0.0.1:" + std::to_string(port), "Content-Type: application/json"},
        R"({"name":"Chrome","envSettings":{"tenantSchema":"t"}})");
  };
  auto entries = [&](const std::string& msg, const std::string& id) {
    size_t n = 0;
    for (const auto& e : agent.FileLog()) {
      if (e.value("msg", "") == msg && e.value("environmentResultId", "") == id) ++n;
    }
    return n;
  };

  int next_id = 9100;
  std::vector<std::string> refused;
  for (const auto& way : intruders) {
    int accepted = 0;
    for (int i = 0; i < tries; ++i) {
      const std::string id = std::to_string(next_id++);
      refused.push_back(id);
      std::string reply =
          Exchange(testing::kNobodyUid, way.from, run(id), Target(way.to, port), way.flags);
      if (reply.starts_with("HTTP/1.1 202 ")) ++accepted;
      EXPECT_TRUE(IsRefusal(reply)) << way.name << ":\n" << reply;
    }
    EXPECT_EQ(accepted, 0) << way.name << ": runs of user " << testing::kNobodyUid
                           << " accepted, of " << tries;
  }
  std::vector<std::string> started;
  for (const auto& way : owners) {
    const std::string id = std::to_string(next_id++);
    started.push_back(id);
    EXPECT_THAT(Exchange(kRootUid, way.from, run(id), Target(way.to, port), way.flags),
                ::testing::StartsWith("HTTP/1.1 202 "))
        << way.name << ", root";
  }
  for (const auto& id : started) {
    EXPECT_TRUE(testing::Eventually([&] { return entries("Execution starting", id) == 1; }))
        << id << ":\n"
        << agent.Console();
  }
  // The log is written in order: whatever was accepted before root's runs is in it.
  for (const auto& id : refused) EXPECT_EQ(entries("Execution accepted", id), 0u) << id;
}

// Another user's registrations (on the secure agent web listener) and mock proxy starts (on the
// control server), `tries` times each way of `intruders`, are refused and never done, and root's,
// once each way of `owners`, are: on a client whose listeners are on "::". The client's start
// says once what holds for a control server beyond loopback.
void ExpectOnlyRootRegistersAndStartsProxies(const std::vector<Way>& intruders,
                                             const std::vector<Way>& owners, int tries) {
  testing::Install inst;
  testing::Client client(inst.Options({"CV_IS_HEADLESS=true", "CV_STARTER_HOST=::"}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  ASSERT_TRUE(client.WaitEntry("agent web listening", "server", "agent-web-https")) << client.Out();
  EXPECT_EQ(client.Entries("control server listens beyond this machine: callers of other "
                           "machines are judged by the routes' rules",
                           "host", "::"),
            1u)
      << client.Out();

  auto registration = [&](const std::string& uuid) {
    return RequestText(
        "PUT /agent/api/v1/" + uuid + "/register?jwtApiKey=" + uuid + "-key HTTP/1.1",
        {"Host: localhost:" + std::to_string(inst.HTTPSPort()), "Origin: https://app.corvalt.com"});
  };
  const std::string start_proxy = RequestText(
      "POST /mock-proxy/start HTTP/1.1",
      {"Host: localhost:" + std::to_string(inst.Port()), "Content-Type: application/json"},
      R"({"mock_server_headers":{"X-CV-Mock-Endpoint":"http://127.0.0.1:9"}})");
  auto flags = [](const Way& way) {
    auto f = way.flags;
    f.push_back("--tls");
    return f;
  };

  std::vector<std::string> refused;
  for (const auto& way : intruders) {
    int registered = 0;
    int proxies = 0;
    for (int i = 0; i < tries; ++i) {
      const std::string uuid = fmt::format("intruder-{}", refused.size());
      refused.push_back(uuid);
      std::string reply = Exchange(testing::kNobodyUid, way.from, registration(uuid),
                                   Target(way.to, inst.HTTPSPort()), flags(way));
      if (reply.starts_with("HTTP/1.1 202 ")) ++registered;
      EXPECT_TRUE(IsRefusal(reply)) << way.name << ", registration:\n" << reply;
      reply = Exchange(testing::kNobodyUid, way.from, start_proxy, Target(way.to, inst.Port()),
                       flags(way));
      if (reply.starts_with("HTTP/1.1 200 ")) ++proxies;
      EXPECT_TRUE(IsRefusal(reply)) << way.name << ", mock proxy start:\n" << reply;
    }
    EXPECT_EQ(registered, 0) << way.name << ": registrations of user " << testing::kNobodyUid
                             << " accepted, of " << tries;
    EXPECT_EQ(proxies, 0) << way.name << ": mock proxies started for user " << testing::kNobodyUid
                          << ", of " << tries;
  }
  for (size_t i = 0; i < owners.size(); ++i) {
    const auto& way = owners[i];
    const std::string uuid = fmt::format("owner-{}", i);
    EXPECT_THAT(Exchange(kRootUid, way.from, registration(uuid), Target(way.to, inst.HTTPSPort()),
                         flags(way)),
                ::testing::StartsWith("HTTP/1.1 202 "))
        << way.name << ", root";
    EXPECT_TRUE(client.WaitEntry("agent registered via dashboard", "uuid", uuid)) << way.name;
    EXPECT_THAT(
        Exchange(kRootUid, way.from, start_proxy, Target(way.to, inst.Port()), flags(way)),
        ::testing::AllOf(::testing::StartsWith("HTTP/1.1 200 "), ::testing::HasSubstr("\"port\"")))
        << way.name << ", root";
  }
  // Entries are written in order: every registration before root's last one is on the console,
  // and only root's proxies started.
  for (const auto& uuid : refused) {
    EXPECT_EQ(client.Entries("agent registered via dashboard", "uuid", uuid), 0u) << uuid;
  }
  // Each is logged before its reply goes out, but the log is read as the client writes it: the
  // last of them may still be on its way.
  EXPECT_TRUE(testing::Eventually(
      [&] { return client.Fields("mock proxy started").size() >= owners.size(); }))
      << client.Out();
  EXPECT_EQ(client.Fields("mock proxy started").size(), owners.size()) << client.Out();
  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
}

TEST(LocalCallersAgentTest, AnycastCallersOfAnotherUserNeverStartARun) {
  if (auto why = testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto link = FindRouterLink();
  if (!link) GTEST_SKIP() << kNoRouter;
  ExpectOnlyRootsRunsStart(AnycastWays(*link), RootWays(*link), kTries);
}

TEST(LocalCallersClientTest, AnycastCallersOfAnotherUserNeverRegisterNorStartProxies) {
  if (auto why = testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto link = FindRouterLink();
  if (!link) GTEST_SKIP() << kNoRouter;
  ExpectOnlyRootRegistersAndStartsProxies(AnycastWays(*link), RootWays(*link), kTries);
}

// Callers tied to a device are judged by their owner: another user's refused, root's served the
// same way.
TEST(LocalCallersAgentTest, CallersTiedToADeviceAreJudgedByTheirOwner) {
  if (auto why = testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto links = DeviceLinks();
  if (!links) GTEST_SKIP() << kNoRouter;
  const auto ways = DeviceWays(links->first, links->second);
  ExpectOnlyRootsRunsStart(ways, ways, 1);
}

TEST(LocalCallersClientTest, CallersTiedToADeviceAreJudgedByTheirOwner) {
  if (auto why = testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto links = DeviceLinks();
  if (!links) GTEST_SKIP() << kNoRouter;
  const auto ways = DeviceWays(links->first, links->second);
  ExpectOnlyRootRegistersAndStartsProxies(ways, ways, 1);
}

}  // namespace
}  // namespace corvalt::local_callers
