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

}  // namespace
}  // namespace corvalt::net
