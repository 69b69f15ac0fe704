/*
 * Checks the text helpers and the duration functions together, mostly from tables of input and
 * expected result. The duration cases concentrate on the edges: malformed text, counts that
 * overflow in conversion, and waits outside the allowed range.
 */
#include <gtest/gtest.h>

#include "foundation/base/duration.h"
#include "foundation/base/strings.h"

namespace corvalt {
namespace {

using namespace std::chrono_literals;

TEST(HTMLEscape, EscapesTheFiveSpecialCharacters) {
  // The input already holds "&amp;", so the expected "&amp;amp;" shows that existing references
  // get no special treatment.
  EXPECT_EQ(HTMLEscape(R"(<a href="x" title='y'>&amp;</a>)"),
            "&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(HTMLEscape("plain text 1.2.3"), "plain text 1.2.3");
}

TEST(QuoteTest, EscapesLikeErrorTexts) {
  // Covers each route through Quote: plain text, short escapes, a hex escape for a control byte, a
  // valid two-byte character and a stray byte.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Executor", "\"Executor\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // valid UTF-8 stays
      {"bad\xFF", "\"bad\\xff\""},         // invalid bytes are escaped
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(DurationTest, ParsesGoStyleSpans) {
  struct Case {
    std::string in;
    Duration want;
  } ok[] = {
      {"30s", 30s}, {"10s", 10s}, {"0", 0s}, {"1m30s", 90s}, {"250ms", 250ms},
      {"1.5h", 90min}, {"-2s", -2s}, {"1h2m3s4ms", 1h + 2min + 3s + 4ms}, {".5s", 500ms},
      {"3\xC2\xB5s", 3us},
  };
  for (const auto& c : ok) {
    auto got = ParseDuration(c.in);
    // ASSERT leaves the test here on a failed parse, so the value is not read below. The error
    // text is evaluated only in that case.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Each fails for its own reason: nothing to read, no digits, no unit, an unknown unit, a lone
  // point after a valid "1.s", a second sign, and a total of about 3.6e22 ns, beyond 64 bits.
  for (std::string bad : {"", "s", "30", "3x", "1.s.", "--1s", "9999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseDuration("3x").error().Message(), "time: unknown unit \"x\" in duration \"3x\"");
  EXPECT_DOUBLE_EQ(ToSeconds(1500ms), 1.5);
}

// Conversions whose exact result the target's count cannot hold end at its limit; the others
// truncate toward zero as duration_cast does.
TEST(DurationTest, SaturatingCastHoldsAtTheLimits) {
  using std::chrono::hours;
  using std::chrono::nanoseconds;
  using Seconds32 = std::chrono::duration<int32_t>;
  // The largest whole number of hours that fits: 2562047h is about 9.2233692e18 ns, under the
  // limit of about 9.2233720e18. One hour more goes over it.
  EXPECT_EQ(SaturatingCast<nanoseconds>(hours(2562047)).count(), 2562047LL * 3'600'000'000'000);
  EXPECT_EQ(SaturatingCast<nanoseconds>(hours(2562048)), nanoseconds::max());
  EXPECT_EQ(SaturatingCast<nanoseconds>(hours(-2562048)), nanoseconds::min());
  // Here the multiplication itself overflows, and the sign of the count picks the limit.
  EXPECT_EQ(SaturatingCast<nanoseconds>(std::chrono::minutes::max()), nanoseconds::max());
  EXPECT_EQ(SaturatingCast<nanoseconds>(std::chrono::minutes::min()), nanoseconds::min());
  // Going to a coarser unit only divides, so even the greatest count converts without being held.
  EXPECT_EQ(SaturatingCast<std::chrono::seconds>(std::chrono::milliseconds::max()).count(),
            INT64_MAX / 1000);
  EXPECT_EQ(SaturatingCast<hours>(nanoseconds(-1)), hours(0));
  // -90 / 60 is -1 after truncation toward zero, not -2.
  EXPECT_EQ(SaturatingCast<hours>(-90min), hours(-1));
  // 3,000,000,000 fits the 64-bit intermediate but not the 32-bit target, whose limit is
  // 2,147,483,647, so the range check after the division decides.
  EXPECT_EQ(SaturatingCast<Seconds32>(std::chrono::seconds(3'000'000'000)), Seconds32::max());
  EXPECT_EQ(SaturatingCast<Seconds32>(std::chrono::seconds(-3'000'000'000)), Seconds32::min());
  EXPECT_EQ(SaturatingCast<Seconds32>(std::chrono::seconds(-5)), Seconds32(-5));
}

TEST(DurationTest, ClampWaitKeepsWaitsBetweenNoneAndTheLongest) {
  struct Case {
    const char* name;
    Duration got;
    Duration want;
  };
  // The minute extremes pass two limits in turn: they saturate to the greatest or least Duration,
  // then clamp to kMaxWait or zero.
  const Case cases[] = {
      {"an hour", ClampWait(1h), 1h},
      {"the longest", ClampWait(kMaxWait), kMaxWait},
      {"a nanosecond more", ClampWait(kMaxWait + 1ns), kMaxWait},
      {"the most minutes", ClampWait(std::chrono::minutes::max()), kMaxWait},
      {"negative", ClampWait(-5s), 0s},
      {"the fewest minutes", ClampWait(std::chrono::minutes::min()), 0s},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace corvalt
