#include "corvalt-agent/pkg/util/util.h"

#include <gtest/gtest.h>

#include <set>

#include "foundation/net/server.h"

namespace corvalt::agent::util {
namespace {

bool AllLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(GenerateRequestIDTest, SixteenLowerHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = GenerateRequestID();
    ASSERT_EQ(id.size(), 16u) << id;
    ASSERT_TRUE(AllLowerHex(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(GenerateUUIDTest, VersionFourLayout) {
  std::set<char> variants;
  for (int i = 0; i < 500; ++i) {
    auto id = GenerateUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t dash : {8u, 13u, 18u, 23u}) ASSERT_EQ(id[dash], '-') << id;
    std::string hex = id;
    std::erase(hex, '-');
    ASSERT_TRUE(AllLowerHex(hex)) << id;
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    variants.insert(id[19]);
  }
  // All four variant digits show up: the other bits of byte 8 stay random.
  EXPECT_EQ(variants.size(), 4u);
}

TEST(FindFreePortTest, PortCanBeBoundAfterwards) {
  // The port is free, not reserved: another process of a parallel test run may take it before
  // the bind here, and then the next one is tried. A port that can never be bound fails them all.
  std::string last_error;
  bool bound = false;
  for (int attempt = 0; attempt < 5 && !bound; ++attempt) {
    auto port = FindFreePort();
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    EXPECT_GT(*port, 0);
    EXPECT_LT(*port, 65536);
    auto again = net::Listener::Listen("127.0.0.1", *port);
    bound = again.has_value();
    if (!bound) last_error = again.error().Message();
  }
  EXPECT_TRUE(bound) << last_error;
}

TEST(NullableTest, Helpers) {
  EXPECT_FALSE(DerefBool(std::nullopt));
  EXPECT_TRUE(DerefBool(true));
  EXPECT_EQ(DerefInt64(std::nullopt), 0);
  EXPECT_EQ(DerefInt64(int64_t{42}), 42);
  EXPECT_EQ(MarkBool(), std::optional<bool>(true));
}

}  // namespace
}  // namespace corvalt::agent::util
