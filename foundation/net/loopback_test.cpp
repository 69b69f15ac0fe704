#include "foundation/net/loopback.h"

#include <gtest/gtest.h>

namespace corvalt::net {
namespace {

TEST(Loopback, AddressesWithAndWithoutPort) {
  struct Case {
    const char* text;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},  {"127.1.2.3:80", true},     {"::1", true},        {"[::1]", true},
      {"[::1]:443", true},  {"::ffff:127.0.0.1", true}, {"10.9.9.9", false},  {"fe80::1%2", false},
      {"localhost", false}, {"fe80::1%lo", false},      {"[::1%1]:80", true}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddr(c.text), c.loopback) << c.text;
}

TEST(Loopback, Hosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      // The name, in any case, and only the name itself.
      {"localhost", true},
      {"LOCALHOST", true},
      {"LocalHost", true},
      {"localhost.example", false},
      {"localhost.localdomain", false},
      {"sub.localhost", false},
      {"127.0.0.1.nip.io", false},
      {"127.evil.example", false},
      {"local", false},
      {"", false},
      // With a trailing dot a name is fully qualified, and some resolvers ask DNS for it, which
      // may answer anything.
      {"localhost.", false},
      {"127.0.0.1.", false},
      // All of 127.0.0.0/8, and nothing either side of it.
      {"127.0.0.1", true},
      {"127.0.0.0", true},
      {"127.255.255.255", true},
      {"127.10.20.30", true},
      {"126.255.255.255", false},
      {"128.0.0.0", false},
      {"0.0.0.0", false},
      {"10.0.0.1", false},
      // Dotted quads only: what merely starts like one is a name and may lead anywhere, and the
      // short, octal and hexadecimal forms some resolvers read are not taken either.
      {"127.0.0.1.5", false},
      {"127.0.0.256", false},
      {"127...", false},
      {"127.0.0", false},
      {"127.1", false},
      {"0177.0.0.1", false},
      {"0x7f.0.0.1", false},
      {"2130706433", false},
      // IPv6, bare or bracketed.
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"[0000::0001]", true},
      {"::", false},
      {"[::]", false},
      {"::2", false},
      {"::1:0", false},
      {"fe80::1", false},
      {"[::1", false},
      {"::1]", false},
      {"[[::1]]", false},
      {"[127.0.0.1]", false},  // brackets hold IPv6 only
      // IPv4-mapped addresses lead where the IPv4 address does; the deprecated IPv4-compatible
      // form and NAT64 do not reach this machine.
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.0.0.1]", true},
      {"::FFFF:127.9.9.9", true},
      {"::ffff:7f00:1", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:128.0.0.1", false},
      {"::127.0.0.1", false},
      {"64:ff9b::127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace corvalt::net
