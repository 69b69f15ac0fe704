// Both kinds of listener on a kernel without IPv6 (run by testing/no_ipv6 under corvalt-no-ipv6):
// a name that stands for ::1 and 127.0.0.1 is listened on at 127.0.0.1, and an IPv6 address
// fails, saying that the system has no IPv6.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>

#include "foundation/net/rawconn.h"
#include "foundation/net/server.h"
#include "foundation/os/proc_net.h"
#include "foundation/os/unique_fd.h"

namespace corvalt::testing {
namespace {

// Whether a connection to 127.0.0.1:`port` is taken.
bool DialsIPv4Loopback(int port) {
  os::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

// The families a name stands for, as a listener looks it up (for any address family).
std::set<int> FamiliesOf(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::set<int> families;
  if (::getaddrinfo(name, "80", &hints, &res) != 0) return families;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) families.insert(ai->ai_family);
  ::freeaddrinfo(res);
  return families;
}

TEST(NoIPv6Listeners, ANameOfBothFamiliesTakesIPv4AndAnIPv6AddressSaysWhyItFails) {
  if (os::KernelHasIPv6()) GTEST_SKIP() << "for a kernel without IPv6 (under corvalt-no-ipv6)";
  struct Case {
    const char* host;
    // The errors of net::Listener and net::TcpListener; none: both take 127.0.0.1.
    const char* error;
    const char* tcp_error;
  };
  const Case cases[] = {
      {"localhost", nullptr, nullptr},
      {"127.0.0.1", nullptr, nullptr},
      {"::1",
       "listen tcp [::1]:0: socket: address family not supported by protocol (this system has "
       "no IPv6)",
       "listen tcp [::1]:0: socket: Address family not supported by protocol (this system has "
       "no IPv6)"},
      {"::",
       "listen tcp [::]:0: socket: address family not supported by protocol (this system has no "
       "IPv6)",
       "listen tcp [::]:0: socket: Address family not supported by protocol (this system has no "
       "IPv6)"},
  };
  const bool localhost_both = FamiliesOf("localhost") == std::set<int>{AF_INET, AF_INET6};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    if (std::string(c.host) == "localhost" && !localhost_both) {
      // Where /etc/hosts names localhost only for 127.0.0.1, the case shows nothing.
      continue;
    }
    auto l = net::Listener::Listen(c.host, 0);
    auto t = net::TcpListener::Listen(c.host, 0);
    if (c.error == nullptr) {
      ASSERT_TRUE(l) << l.error().Message();
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_EQ(l->Addr(), fmt::format("127.0.0.1:{}", l->Port()));
      EXPECT_TRUE(DialsIPv4Loopback(l->Port()));
      EXPECT_TRUE(DialsIPv4Loopback((*t)->Port()));
    } else {
      ASSERT_FALSE(l);
      ASSERT_FALSE(t);
      EXPECT_EQ(l.error().Message(), c.error);
      EXPECT_EQ(t.error().Message(), c.tcp_error);
    }
  }
}

}  // namespace
}  // namespace corvalt::testing
