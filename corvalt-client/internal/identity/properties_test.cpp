#include "corvalt-client/internal/identity/properties.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/support/run_program.h"

namespace corvalt::client::identity {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

TEST(ParsePropertiesTest, JavaSyntax) {
  struct Case {
    std::string name;
    std::string text;
    PropertyMap want;
  };
  const Case cases[] = {
      {"separators",
       "a=1\nb:2\nc 3\nd = 4\ne\t:\t5\nf\n",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", ""}}},
      {"comments and blank lines", "# c=1\n! d=2\n\n   \n  # e=3\ng=7\n", {{"g", "7"}}},
      {"line endings", "a=1\r\nb=2\rc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"continued lines drop the next line's leading blanks",
       "path=C:\\\\a,\\\n    b,\\\r\n\tc\nnext=x\n",
       {{"path", "C:\\a,b,c"}, {"next", "x"}}},
      {"an even number of trailing backslashes does not continue",
       "a=x\\\\\nb=y\n",
       {{"a", "x\\"}, {"b", "y"}}},
      {"a comment ending in a backslash does not continue", "# note \\\na=1\n", {{"a", "1"}}},
      {"escapes", "k=\\t\\n\\r\\f\\u00e9\\q\\=\\:\\ \n", {{"k", "\t\n\r\f\xC3\xA9q=: "}}},
      {"escaped separators in keys", "a\\:b\\=c\\ d=v\n", {{"a:b=c d", "v"}}},
      {"leading blank of a value", "k=\\  two\n", {{"k", "  two"}}},
      {"no reference expansion", "a=${b}\nb=1\n", {{"a", "${b}"}, {"b", "1"}}},
      {"last of repeated keys wins", "a=1\na=2\n", {{"a", "2"}}},
      {"surrogate pair", "k=\\ud83d\\ude00\n", {{"k", "\xF0\x9F\x98\x80"}}},
      {"UTF-8 passes through", "k=\xC3\xA9t\xC3\xA9\n", {{"k", "\xC3\xA9t\xC3\xA9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseProperties(c.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParsePropertiesTest, MalformedUnicodeEscapeNamesTheLine) {
  auto got = ParseProperties("a=1\nb=\\u12x4\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "line 2: malformed \\uxxxx encoding");
  EXPECT_FALSE(ParseProperties("b=\\u12"));
}

TEST(EncodePropertiesTest, SortedLinesWithEscapes) {
  PropertyMap m = {
      {"agent.root.path", "C:\\Program Files\\X"},
      {"agent.UUID", "u-1"},
      {"key with:colon", "v"},
      {"lead", " blank"},
      {"ctl", "a\tb\nc\rd\fe"},
      {"=#", "#not a comment"},
  };
  EXPECT_EQ(EncodeProperties(m),
            "\\=#=#not a comment\n"
            "agent.UUID=u-1\n"
            "agent.root.path=C:\\\\Program Files\\\\X\n"
            "ctl=a\\tb\\nc\\rd\\fe\n"
            "key\\ with\\:colon=v\n"
            "lead=\\ blank\n");
}

TEST(EncodePropertiesTest, RoundTrips) {
  PropertyMap m = {
      {"agent.root.path", "C:\\Program Files\\X\\"},
      {"lead", " blank and trailing "},
      {"a:b", "1"},
      {"a b=c", "2"},
      {"#hash", "3"},
      {"!bang", "4"},
      {"", "empty key"},
      {"ctl\t\n", "\r\f\\"},
      {"utf8", "\xC3\xA9"},
      {"trailing\\", "\\"},
      {"empty", ""},
  };
  auto back = ParseProperties(EncodeProperties(m));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, m);
}

class PropertiesFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Join("agent.properties"); }
  void Write(const std::string& text) { std::ofstream(Path(), std::ios::binary) << text; }
  std::string Read() const {
    std::ifstream in(Path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  corvalt::testing::TempDir dir_;
};

TEST_F(PropertiesFileTest, MissingFileIsEmpty) {
  Properties p(Path());
  ASSERT_TRUE(p.Load());
  EXPECT_EQ(p.Get("agent.UUID"), "");
  EXPECT_FALSE(p.GetBool("agent.registered"));
}

TEST_F(PropertiesFileTest, LoadMergesAndSaveKeepsUnknownKeysAndComments) {
  Write(
      "# written by hand\n"
      "agent.registered = TRUE\n"
      "agent.root.path=C:\\\\Program Files\\\\X\n"
      "control.port : 8585\n"
      "multi=one,\\\n"
      "      two\n");
  Properties p(Path());
  p.Set("memory.only", "m");
  p.Set("control.port", "1");
  ASSERT_TRUE(p.Load());
  EXPECT_TRUE(p.GetBool("agent.registered"));
  EXPECT_EQ(p.Get("agent.root.path"), "C:\\Program Files\\X");
  EXPECT_EQ(p.Get("control.port"), "8585");  // the file wins
  EXPECT_EQ(p.Get("memory.only"), "m");      // keys only in memory stay
  p.SetBool("agent.isActive", false);
  ASSERT_TRUE(p.Save());
  EXPECT_EQ(Read(),
            "agent.isActive=false\n"
            "agent.registered=TRUE\n"
            "agent.root.path=C:\\\\Program Files\\\\X\n"
            "control.port=8585\n"
            "memory.only=m\n"
            "multi=one,two\n");
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(Path() + ".tmp"));
}

TEST_F(PropertiesFileTest, UnparseableAndUnreadableFilesFail) {
  Write("a=\\uZZZZ\n");
  Properties p(Path());
  auto st = p.Load();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("parse " + Path() + ": line 1: malformed"));

  fs::remove(Path());
  fs::create_directory(Path());  // a folder where the file should be
  EXPECT_FALSE(p.Load());
  EXPECT_FALSE(p.Save());
}

TEST_F(PropertiesFileTest, ConcurrentSavesLeaveOneWholeFile) {
  Properties p(Path());
  for (int i = 0; i < 50; ++i) p.Set("key." + std::to_string(i), std::string(200, 'x'));
  std::vector<std::jthread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&p, t] {
      for (int i = 0; i < 20; ++i) {
        p.Set("writer." + std::to_string(t), std::to_string(i));
        ASSERT_TRUE(p.Save());
      }
    });
  }
  savers.clear();
  ASSERT_TRUE(p.Save());
  Properties back(Path());
  ASSERT_TRUE(back.Load());
  for (int t = 0; t < 4; ++t) EXPECT_EQ(back.Get("writer." + std::to_string(t)), "19");
  EXPECT_EQ(back.Get("key.49"), std::string(200, 'x'));
}

}  // namespace
}  // namespace corvalt::client::identity
