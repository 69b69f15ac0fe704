#include "corvalt-agent/internal/highlight/highlight.h"

#include <gtest/gtest.h>

namespace corvalt::agent::highlight {
namespace {

TEST(HighlightTest, ScalesAndRoundsHalvesAwayFromZero) {
  struct Case {
    const char* json;
    ElementPosition want;
  } cases[] = {
      {R"([{"x":10.5,"y":3,"w":100,"h":20.25,"dsf":2}])", {21, 6, 200, 41}},
      {R"([{"x":10.5,"y":3,"w":100,"h":20.25,"dsf":0}])", {11, 3, 100, 20}},
      {R"([{"x":-2.5,"y":1,"w":1,"h":1,"scrollX":400,"scrollY":9}])", {-3, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    auto got = Convert(c.json);
    ASSERT_TRUE(got) << c.json;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front(), c.want) << c.json;
  }
}

TEST(HighlightTest, EmptyListAndErrors) {
  auto empty = Convert("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (const char* bad : {"{", R"({"x":1})", R"([{"x":"1"}])"}) {
    auto got = Convert(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message().rfind("unmarshal highlightRects: ", 0), 0u) << bad;
  }
}

}  // namespace
}  // namespace corvalt::agent::highlight
