/*
 * Checks the integer readers against JSON text that goes through the real parser, so the stored
 * kind of each number (signed, unsigned or double) is the one the library picks. The first test
 * runs a table through both ReadInt overloads and compares values or exact error messages. The
 * second covers object members and arrays, where the key or index must show up in the message.
 * Rewording an error in the readers therefore means updating the expected texts here.
 */
#include "foundation/json/nlohmann.h"
#include "foundation/json/number.h"

#include <gtest/gtest.h>

namespace corvalt::json {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Hostile numbers as a peer could send them, with what the reader must make of them. Each
// "want" was worked out by hand; an empty error means the value is accepted.
TEST(ReadIntTest, HostileNumbers) {
  const IntBounds any;
  // With this set, "-0.0" reads as plain 0, since the cast to an integer drops the sign.
  const IntBounds whole{.whole_floats = true};
  const IntBounds port{.min = 1, .max = 65535};
  // `want` is compared only when `error` is empty, so the zeros in the rejected rows are
  // placeholders. Rows sit on both sides of each limit: as doubles, -2^63 is accepted and 2^63 is
  // not. 18446744073709551615 with `port` gets a message without "[1, 65535]", because it fails to
  // fit int64_t before the bounds are looked at. In the cut string, the 40 bytes shown are the
  // opening quote and 39 letters.
  struct Case {
    const char* text;
    IntBounds bounds;
    int64_t want;
    std::string error;
  } cases[] = {
      {"0", any, 0, ""},
      {"-7", any, -7, ""},
      {"9223372036854775807", any, kMax, ""},
      {"-9223372036854775808", any, kMin, ""},
      {"9223372036854775808", any, 0, "json: number 9223372036854775808 is out of range"},
      {"18446744073709551615", any, 0, "json: number 18446744073709551615 is out of range"},
      // Past uint64 the parser keeps a double.
      {"18446744073709551616", any, 0,
       "json: cannot read number 1.8446744073709552e+19 as an integer"},
      {"1e300", any, 0, "json: cannot read number 1e+300 as an integer"},
      {"5.7", any, 0, "json: cannot read number 5.7 as an integer"},
      {"5.0", any, 0, "json: cannot read number 5.0 as an integer"},
      {"-0.0", any, 0, "json: cannot read number -0.0 as an integer"},
      {"\"5\"", any, 0, "json: cannot read string \"5\" as an integer"},
      {"true", any, 0, "json: cannot read bool true as an integer"},
      {"null", any, 0, "json: cannot read null null as an integer"},
      {"[5]", any, 0, "json: cannot read array [5] as an integer"},
      {"{}", any, 0, "json: cannot read object {} as an integer"},
      // Whole floats where a peer keeps numbers as doubles.
      {"5.0", whole, 5, ""},
      {"1e3", whole, 1000, ""},
      {"-0.0", whole, 0, ""},
      {"5.7", whole, 0, "json: cannot read number 5.7 as an integer"},
      {"1e300", whole, 0, "json: number 1e+300 is out of range"},
      {"-1e300", whole, 0, "json: number -1e+300 is out of range"},
      {"9223372036854775808.0", whole, 0, "json: number 9.223372036854776e+18 is out of range"},
      {"-9223372036854775808.0", whole, kMin, ""},
      {"4611686018427387904.0", whole, int64_t{1} << 62, ""},
      // Bounds.
      {"65535", port, 65535, ""},
      {"1", port, 1, ""},
      {"0", port, 0, "json: number 0 is out of range [1, 65535]"},
      {"70000", port, 0, "json: number 70000 is out of range [1, 65535]"},
      {"-1", port, 0, "json: number -1 is out of range [1, 65535]"},
      {"18446744073709551615", port, 0, "json: number 18446744073709551615 is out of range"},
      {"8080.0", IntBounds{.min = 1, .max = 65535, .whole_floats = true}, 8080, ""},
      // A long value is cut in the message.
      {"\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", any, 0,
       "json: cannot read string \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa... as an integer"},
  };
  for (const auto& c : cases) {
    // Adds the JSON text to a failure's output, as the assertions below are shared by all rows.
    SCOPED_TRACE(c.text);
    const auto v = nlohmann::json::parse(c.text);
    auto got = ReadInt(v, c.bounds);
    auto got_ordered = ReadInt(nlohmann::ordered_json::parse(c.text), c.bounds);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
      // leaves the test, so later rows do not run.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      ASSERT_TRUE(got_ordered);
      EXPECT_EQ(*got_ordered, c.want);
    } else {
      // The streamed *got is evaluated only when the assertion fails, which is when a value
      // exists.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.error);
      ASSERT_FALSE(got_ordered);
      EXPECT_EQ(got_ordered.error().Message(), c.error);
    }
  }
}

TEST(ReadIntTest, MembersAndArrays) {
  const auto obj = nlohmann::json::parse(R"({"a": 3, "n": null, "f": 2.5, "big": 1e300})");
  EXPECT_EQ(ReadIntMember(obj, "a").value(), std::optional<int64_t>(3));
  EXPECT_EQ(ReadIntMember(obj, "missing").value(), std::nullopt);
  EXPECT_EQ(ReadIntMember(obj, "n").value(), std::nullopt);
  // An array has no members to look up, so it gives nothing rather than an error.
  EXPECT_EQ(ReadIntMember(nlohmann::json::array(), "a").value(), std::nullopt);
  EXPECT_EQ(ReadIntMember(obj, "f").error().Message(),
            "json: f: cannot read number 2.5 as an integer");
  // whole_floats takes 1e300 past the "cannot read" answer and on to the int64_t range check,
  // hence the different wording.
  EXPECT_EQ(ReadIntMember(obj, "big", {.whole_floats = true}).error().Message(),
            "json: big: number 1e+300 is out of range");
  // Only `min` is set, so the message prints the default `max`, the largest int64_t.
  EXPECT_EQ(ReadIntMember(obj, "a", {.min = 4}).error().Message(),
            "json: a: number 3 is out of range [4, 9223372036854775807]");

  EXPECT_EQ(ReadIntArray(nlohmann::json::parse("[1, -2, 9223372036854775807]")).value(),
            (std::vector<int64_t>{1, -2, kMax}));
  EXPECT_TRUE(ReadIntArray(nlohmann::json::parse("null")).value().empty());
  // The debug-point list that used to become INT64_MIN and 5.
  EXPECT_EQ(ReadIntArray(nlohmann::json::parse("[1e300, 5.7]")).error().Message(),
            "json: [0]: cannot read number 1e+300 as an integer");
  // Indexes count from zero, and the 1 already read is not returned once 5.7 fails.
  EXPECT_EQ(ReadIntArray(nlohmann::json::parse("[1, 5.7]")).error().Message(),
            "json: [1]: cannot read number 5.7 as an integer");
  // This error concerns the whole value, so it carries no index, and unlike ReadInt's it does not
  // name the kind.
  EXPECT_EQ(ReadIntArray(nlohmann::json::parse("{\"a\": 1}")).error().Message(),
            "json: cannot read {\"a\":1} as an array");
}

}  // namespace
}  // namespace corvalt::json
