#include <gtest/gtest.h>

#include "foundation/base/duration.h"
#include "foundation/base/strings.h"

namespace corvalt {
namespace {

using namespace std::chrono_literals;

TEST(HTMLEscape, EscapesTheFiveSpecialCharacters) {
  EXPECT_EQ(HTMLEscape(R"(<a href="x" title='y'>&amp;</a>)"),
            "&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(HTMLEscape("plain text 1.2.3"), "plain text 1.2.3");
}

TEST(QuoteTest, EscapesLikeErrorTexts) {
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
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (std::string bad : {"", "s", "30", "3x", "1.s.", "--1s", "9999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseDuration("3x").error().Message(), "time: unknown unit \"x\" in duration \"3x\"");
  EXPECT_DOUBLE_EQ(ToSeconds(1500ms), 1.5);
}

}  // namespace
}  // namespace corvalt
