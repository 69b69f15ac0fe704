#include "foundation/net/arrival.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "foundation/net/internal/kept_syns.h"
#include "foundation/net/internal/sockets.h"
#include "testing/support/eventually.h"

namespace corvalt::net::arrival_test {
namespace {

// Bytes from hex text, spaces ignored.
std::vector<unsigned char> Bytes(std::string_view hex) {
  std::vector<unsigned char> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The start of an IPv4 SYN's header (version 4, 20 bytes) and of an IPv6 one's.
constexpr std::string_view kIPv4 = "4500003c 1c46 4000 4006 0000 7f000001 7f000001";
constexpr std::string_view kIPv6 = "600ade7a 0028 0640 00000000000000000000000000000001";

TEST(SynPath, TheLinkHeaderTellsThePathAndTheSender) {
  const std::string zero_macs = "000000000000 000000000000 ";
  const LinkAddress zero{.size = 6};
  const LinkAddress veth{.size = 6, .bytes = {0xb6, 0xe0, 0x94, 0x7a, 0x1c, 0x02}};
  const LinkAddress none;
  const struct {
    const char* name;
    std::string saved;
    SynPath path;
    std::optional<LinkAddress> source;
  } cases[] = {
      {"nothing kept", "", SynPath::kNotKept, std::nullopt},
      {"loopback, IPv4", zero_macs + "0800 " + std::string(kIPv4), SynPath::kLoopback, zero},
      {"loopback, IPv6", zero_macs + "86dd " + std::string(kIPv6), SynPath::kLoopback, zero},
      {"a link with addresses (veth, Ethernet)",
       "3a1f22c4d501 b6e0947a1c02 0800 " + std::string(kIPv4), SynPath::kDevice, veth},
      {"a link with addresses, IPv6", "3a1f22c4d501 b6e0947a1c02 86dd " + std::string(kIPv6),
       SynPath::kDevice, veth},
      {"a link's broadcast address", "ffffffffffff b6e0947a1c02 0800 " + std::string(kIPv4),
       SynPath::kDevice, veth},
      {"a VLAN tag left in the header",
       "3a1f22c4d501 b6e0947a1c02 8100 0001 0800 " + std::string(kIPv4), SynPath::kDevice, veth},
      {"zero source address only", "3a1f22c4d501 000000000000 0800 " + std::string(kIPv4),
       SynPath::kDevice, zero},
      {"no link header (TUN), IPv4", std::string(kIPv4), SynPath::kDevice, none},
      {"no link header (TUN), IPv6", std::string(kIPv6), SynPath::kDevice, none},
      // Zero addresses, but what follows is no IP header the ethertype names: a header of a
      // shape not known here, whose sender is not read.
      {"zero addresses, ARP's ethertype", zero_macs + "0806 " + std::string(kIPv4),
       SynPath::kDevice, std::nullopt},
      {"zero addresses, a VLAN tag", zero_macs + "8100 0001 0800 " + std::string(kIPv4),
       SynPath::kDevice, zero},
      {"zero addresses, IPv4's ethertype before an IPv6 header",
       zero_macs + "0800 " + std::string(kIPv6), SynPath::kDevice, std::nullopt},
      {"zero addresses, IPv6's ethertype before an IPv4 header",
       zero_macs + "86dd " + std::string(kIPv4), SynPath::kDevice, std::nullopt},
      {"zero addresses and ethertype, nothing after", zero_macs + "0800", SynPath::kDevice,
       std::nullopt},
      {"cut inside the link header", "000000000000 0000", SynPath::kDevice, std::nullopt},
      {"another link header, twenty bytes", "0001 0203 0405 0607 0809 0a0b 0c0d 0e0f 1011 1213 " +
       std::string(kIPv4), SynPath::kDevice, std::nullopt},
  };
  for (const auto& c : cases) {
    const Arrival arrival = ArrivalOf(Bytes(c.saved));
    EXPECT_EQ(arrival.syn, c.path) << c.name;
    EXPECT_EQ(arrival.syn_source, c.source) << c.name;
    EXPECT_EQ(arrival.socket, -1) << c.name;
  }
}

// A listener that keeps SYNs, on the real kernel: a connection of this machine's to its
// loopback address came through the loopback device, told once; a listener that does not keep
// them tells nothing.
TEST(SynPath, AConnectionOverLoopbackCameThroughLoopback) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    for (bool keep : {true, false}) {
      const bool v6 = std::string_view(ip) == "::1";
      sockaddr_storage ss{};
      socklen_t len = 0;
      if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, ip, &a->sin6_addr);
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &a->sin_addr);
        len = sizeof *a;
      }
      const int listener = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_GE(listener, 0);
      if (keep && !internal::KeepSyns(listener)) {
        GTEST_SKIP() << "this kernel keeps no SYN with its link header (before Linux 5.10)";
      }
      ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&ss), len), 0) << ip;
      ASSERT_EQ(::listen(listener, 4), 0);
      ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len), 0);
      const int caller = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&ss), len), 0) << ip;
      int conn = -1;
      Arrival arrival{.syn = SynPath::kDevice};
      ASSERT_TRUE(corvalt::testing::Eventually([&] {
        boost::system::error_code ec;
        conn = static_cast<int>(internal::AcceptSocket(listener, ec, nullptr, &arrival));
        return conn >= 0;
      }));
      EXPECT_EQ(arrival.syn, keep ? SynPath::kLoopback : SynPath::kNotKept) << ip;
      EXPECT_EQ(arrival.socket, conn) << ip;
      EXPECT_EQ(internal::TakeArrival(conn).syn, SynPath::kNotKept) << ip << ": told once";
      EXPECT_EQ(internal::StateOf(conn), internal::EndState::kOpen) << ip;
      // The caller resets: our end, not closed by us, has ended.
      linger l{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(caller, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(caller);
      EXPECT_TRUE(corvalt::testing::Eventually(
          [&] { return internal::StateOf(conn) == internal::EndState::kEnded; }))
          << ip;
      ::close(conn);
      ::close(listener);
    }
  }
}

// A caller that closes only (a FIN) leaves a connection its caller closed, not one that ended.
TEST(SynPath, AConnectionClosedByItsCallerIsNotReset) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&a), len), 0);
  ::close(caller);
  int conn = -1;
  ASSERT_TRUE(corvalt::testing::Eventually([&] {
    conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return conn >= 0;
  }));
  ASSERT_TRUE(corvalt::testing::Eventually([&] {
    tcp_info info{};
    socklen_t n = sizeof info;
    return ::getsockopt(conn, IPPROTO_TCP, TCP_INFO, &info, &n) == 0 &&
           info.tcpi_state == TCP_CLOSE_WAIT;
  }));
  EXPECT_EQ(internal::StateOf(conn), internal::EndState::kCallerClosed);
  ::close(conn);
  ::close(listener);
}

// A SYN longer than the first buffer the kernel is asked with (an IPv6 caller that sends
// destination options, 640 bytes of them) is read whole, not taken for one not kept.
TEST(SynPath, ASynLongerThanTheFirstBufferIsReadWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "destination options need CAP_NET_RAW";
  const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  if (!internal::KeepSyns(listener)) {
    ::close(listener);
    GTEST_SKIP() << "this kernel keeps no SYN with its link header (before Linux 5.10)";
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int caller = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A destination options header of 640 bytes ((79 + 1) * 8): its first two bytes, then options
  // of an experimental type that a receiver skips (0x1e: its top bits 00), each a type, a length
  // and that many bytes, filling the rest: 257 + 257 + 124 bytes. (Padding options would be
  // refused past 7 bytes.)
  std::vector<unsigned char> options(640, 0);
  options[1] = 79;
  size_t at = 2;
  for (unsigned char pad : {255, 255, 122}) {
    options[at] = 0x1e;
    options[at + 1] = pad;
    at += 2 + pad;
  }
  ASSERT_EQ(at, options.size());
  ASSERT_EQ(::setsockopt(caller, IPPROTO_IPV6, IPV6_DSTOPTS, options.data(),
                         static_cast<socklen_t>(options.size())),
            0)
      << std::strerror(errno);
  ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
  int conn = -1;
  Arrival arrival;
  ASSERT_TRUE(corvalt::testing::Eventually([&] {
    boost::system::error_code ec;
    conn = static_cast<int>(internal::AcceptSocket(listener, ec, nullptr, &arrival));
    return conn >= 0;
  }));
  EXPECT_EQ(arrival.syn, SynPath::kLoopback);
  EXPECT_EQ(arrival.syn_source, LinkAddress{.size = 6});
  ::close(conn);
  ::close(caller);
  ::close(listener);
}

// This machine's link addresses are its interfaces' (as the C library lists them), those without
// one left out.
TEST(LinkAddresses, AreTheInterfacesOwn) {
  auto ours = internal::LinkAddresses();
  ASSERT_TRUE(ours) << ours.error().Message();
  std::set<std::vector<uint8_t>> listed;
  ifaddrs* all = nullptr;
  ASSERT_EQ(::getifaddrs(&all), 0) << std::strerror(errno);
  for (const ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    if (link->sll_halen == 0) continue;
    listed.emplace(link->sll_addr, link->sll_addr + link->sll_halen);
  }
  ::freeifaddrs(all);
  std::set<std::vector<uint8_t>> read;
  for (const LinkAddress& a : *ours) {
    EXPECT_FALSE(a.empty());
    read.emplace(a.view().begin(), a.view().end());
  }
  EXPECT_EQ(read, listed);
  // Loopback's (all zero) at least.
  EXPECT_FALSE(read.empty());
}

}  // namespace
}  // namespace corvalt::net::arrival_test
