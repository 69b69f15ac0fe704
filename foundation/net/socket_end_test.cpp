// Connection ends as the system gives them and as the net layer writes them: a link-local
// address keeps its zone as the interface index the kernel gave, read back only as that number.
#include "foundation/net/socket_end.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace corvalt::net {
namespace {

TEST(SocketEnd, ReadsWhatItWrites) {
  struct Case {
    const char* text;
    bool v6;
    uint16_t port;
    uint32_t zone;
    const char* written;  // Text() of what was read
    bool loopback;
    bool link_local;
  };
  const Case cases[] = {
      {"127.0.0.1:80", false, 80, 0, "127.0.0.1:80", true, false},
      {"10.9.9.9:65535", false, 65535, 0, "10.9.9.9:65535", false, false},
      {"[::1]:8686", true, 8686, 0, "[::1]:8686", true, false},
      {"[::ffff:127.0.0.1]:1", false, 1, 0, "127.0.0.1:1", true, false},
      {"[fd00:99::9]:0", true, 0, 0, "[fd00:99::9]:0", false, false},
      {"[fe80::1%3]:80", true, 80, 3, "[fe80::1%3]:80", false, true},
      {"[fe80::1%4294967295]:80", true, 80, 4294967295u, "[fe80::1%4294967295]:80", false, true},
      {"[fe80::1]:80", true, 80, 0, "[fe80::1]:80", false, true},
  };
  for (const auto& c : cases) {
    auto end = SocketEnd::Parse(c.text);
    ASSERT_TRUE(end) << c.text << ": " << end.error().Message();
    EXPECT_EQ(end->v6, c.v6) << c.text;
    EXPECT_EQ(end->port, c.port) << c.text;
    EXPECT_EQ(end->zone, c.zone) << c.text;
    EXPECT_EQ(end->Text(), c.written) << c.text;
    EXPECT_EQ(end->IsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(end->IsLinkLocal(), c.link_local) << c.text;
  }
}

// A zone is the number the kernel gave: a name is never looked up (an interface may be named
// "3"), and what is not an address with its port does not read.
TEST(SocketEnd, RefusesWhatItNeverWrites) {
  for (const char* text : {
           "",
           "somewhere",
           "127.0.0.1",
           "::1",
           "[::1]",
           "127.0.0.1:",
           "127.0.0.1:65536",
           "127.0.0.1:-1",
           "127.0.0.1:+80",
           "127.0.0.1:80 ",
           "[127.0.0.1]:80",
           "[fe80::1%lo]:80",
           "[fe80::1%eth0]:80",
           "[fe80::1%]:80",
           "[fe80::1%3x]:80",
           "[fe80::1%-3]:80",
           "[fe80::1%4294967296]:80",
           "127.0.0.1%3:80",
           "[fe80::1:80",
           "[::1]x80",
           "010.9.9.9:80",
           "1.2.3:80",
       }) {
    EXPECT_FALSE(SocketEnd::Parse(text)) << text;
  }
}

TEST(SocketEnd, FromTheSystemsAddresses) {
  sockaddr_storage ss{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(443);
  v6->sin6_scope_id = 3;
  ASSERT_EQ(::inet_pton(AF_INET6, "fe80::1", &v6->sin6_addr), 1);
  auto end = SocketEnd::FromSockaddr(ss, sizeof(sockaddr_in6));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Text(), "[fe80::1%3]:443");
  EXPECT_EQ(end->zone, 3u);
  EXPECT_FALSE(SocketEnd::FromSockaddr(ss, sizeof(sockaddr_in6) - 1));

  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:10.9.9.9", &v6->sin6_addr), 1);
  v6->sin6_scope_id = 0;
  end = SocketEnd::FromSockaddr(ss, sizeof(sockaddr_in6));
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->v6);
  EXPECT_EQ(end->Text(), "10.9.9.9:443");
  EXPECT_EQ(*end, *SocketEnd::Parse("10.9.9.9:443"));

  ss = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(8686);
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  end = SocketEnd::FromSockaddr(ss, sizeof(sockaddr_in));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Text(), "127.0.0.1:8686");
  ss.ss_family = AF_UNIX;
  EXPECT_FALSE(SocketEnd::FromSockaddr(ss, sizeof ss));
}

}  // namespace
}  // namespace corvalt::net
