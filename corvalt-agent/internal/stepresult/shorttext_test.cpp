#include "corvalt-agent/internal/stepresult/shorttext.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvalt::agent::stepresult {
namespace {

// Lengths on both sides of what is held inline, and across the change from one form to the other.
constexpr size_t kInline = ShortText::kInline;
const std::vector<size_t> kLengths = {0, 1, 15, 16, 36, kInline, kInline + 1, 200};

std::string Text(size_t n, char c = 'a') {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(c + i % 26);
  return s;
}

TEST(ShortTextTest, HoldsEveryLengthAsAStringWould) {
  for (size_t from : kLengths) {
    for (size_t to : kLengths) {
      SCOPED_TRACE(::testing::Message() << from << " -> " << to);
      ShortText t(Text(from));
      EXPECT_EQ(t.view(), Text(from));
      EXPECT_EQ(t.size(), from);
      EXPECT_EQ(t.empty(), from == 0);
      EXPECT_EQ(t.c_str()[from], '\0');
      t = Text(to, 'k');  // inline -> heap, heap -> inline, heap -> heap
      EXPECT_EQ(t.view(), Text(to, 'k'));
      EXPECT_EQ(t.c_str()[to], '\0');

      ShortText copy(t);
      ShortText moved(std::move(t));
      EXPECT_EQ(copy, moved);
      EXPECT_TRUE(t.empty());  // NOLINT: a moved-from text is empty, and usable
      t = "again";
      EXPECT_EQ(t, "again");

      ShortText over(Text(from, 'x'));
      over = copy;
      EXPECT_EQ(over.view(), Text(to, 'k'));
      over = std::move(copy);
      EXPECT_EQ(over.view(), Text(to, 'k'));
      over.clear();
      EXPECT_TRUE(over.empty());
      EXPECT_EQ(over.c_str()[0], '\0');
    }
  }
}

TEST(ShortTextTest, TakesAPartOfItselfAndItself) {
  for (size_t n : kLengths) {
    SCOPED_TRACE(n);
    ShortText t(Text(n));
    const ShortText& same = t;
    t = same;
    EXPECT_EQ(t.view(), Text(n));
    if (n < 2) continue;
    t = t.view().substr(1);  // a view of its own characters, inline or on the heap
    EXPECT_EQ(t.view(), Text(n).substr(1));
  }
}

TEST(ShortTextTest, ComparesAndJoinsAsText) {
  const ShortText uuid("00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(uuid, std::string("00000000-0000-4000-8000-000000000001"));
  EXPECT_EQ(uuid, std::string_view("00000000-0000-4000-8000-000000000001"));
  EXPECT_FALSE(uuid == "00000000-0000-4000-8000-000000000002");
  EXPECT_LT(ShortText("a"), ShortText("b"));
  EXPECT_EQ(uuid + ".jpg", "00000000-0000-4000-8000-000000000001.jpg");
  EXPECT_EQ(fmt::format("[{}]", ShortText("x")), "[x]");
  EXPECT_EQ(std::hash<ShortText>{}(uuid), std::hash<std::string_view>{}(uuid.view()));
}

}  // namespace
}  // namespace corvalt::agent::stepresult
