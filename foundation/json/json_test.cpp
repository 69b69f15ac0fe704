/*
 * Pins the exact bytes and error texts of the JSON library. Inputs go through the writer, the
 * validator, the split helpers and the string decoder, and the results are compared with literals
 * or with stored vectors. The vector tests share a fixture that loads a data file found through
 * the source directory, so they depend on the environment variable or the working directory. The
 * remaining tests carry their inputs inline, mostly as tables of cases looped over with the input
 * or a case name in the failure text. Limits are probed from both sides: the deepest accepted
 * document and the first refused one, and the memory spent on a refusal.
 */
#include "foundation/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <unordered_map>

#include "foundation/json/nlohmann.h"
#include "testing/support/alloc_peak.h"

namespace corvalt::json {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes free of newline translation. A file that cannot be opened gives an
// empty string, which the callers' nlohmann parse then rejects by throwing.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Without the variable the tests have to run from the source root, because the vector path is
// joined to whatever directory is returned here.
fs::path SourceDir() {
  const char* dir = std::getenv("CORVALT_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::current_path();
}

// Turns two hex digits into one byte, so "c3a9" gives the two bytes C3 A9. This lets a vector
// carry bytes that are not valid UTF-8, which its own JSON strings could not. An odd last digit is
// dropped, and a pair that does not start with a hex digit makes stoi throw.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string Quote(std::string_view s, bool escape_html = true) {
  std::string out;
  AppendString(out, s, escape_html);
  return out;
}

// The reference vectors were produced by Go's encoding/json; every one must match byte for byte.
class GoVectorsTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running. The check for emptiness matters
  // because a loop over no vectors would pass without comparing anything.
  void SetUp() override {
    const fs::path path = SourceDir() / "foundation/json/testdata/go-json-vectors.json";
    vectors_ = nlohmann::json::parse(ReadFile(path));
    ASSERT_TRUE(vectors_.is_array());
    ASSERT_FALSE(vectors_.empty());
  }
  nlohmann::json vectors_;
};

// Each vector names a kind that selects the function under test; the branches fill `got` and share
// one comparison at the end. The ASSERT lines leave the whole test at the first failure, while the
// EXPECT lines let later vectors run.
TEST_F(GoVectorsTest, EveryVectorMatches) {
  for (const auto& v : vectors_) {
    const std::string kind = v.at("kind");
    const std::string want = v.at("output");
    SCOPED_TRACE(v.dump());
    std::string got;
    if (kind == "string") {
      got = Quote(FromHex(v.at("inputHex").get<std::string>()));
    } else if (kind == "float64") {
      got = FormatFloat(v.at("inputFloat").get<double>());
    } else if (kind == "raw") {
      Writer w;
      // The value is embedded as a member, so the expected output of a raw vector includes the
      // surrounding {"r":...}.
      w.BeginObject().Key("r").Raw(v.at("inputString").get<std::string>()).EndObject();
      auto r = w.Finish();
      ASSERT_TRUE(r) << r.error().Message();
      got = *r;
    } else if (kind == "map") {
      Writer w;
      w.Value(v.at("input"));
      got = w.Finish().value();
      // The same through the sorted-map helper on an unordered container.
      std::unordered_map<std::string, int64_t> m;
      // The unordered container discards the sorted order that nlohmann's object iterates in, so
      // SortedObject has to restore it itself. Values are read as int64_t, so a map vector with a
      // string or nested value would throw here.
      for (const auto& [k, val] : v.at("input").items()) m[k] = val.get<int64_t>();
      Writer w2;
      w2.SortedObject(m, [](Writer& wr, int64_t x) { wr.Int(x); });
      EXPECT_EQ(w2.Finish().value(), want);
    } else if (kind == "rawmap") {
      // The split keeps the members in text order with their whitespace; sorting and compacting
      // are left to MarshalRawMap, so this covers both steps.
      auto members = SplitObject(v.at("inputString").get<std::string>());
      ASSERT_TRUE(members) << members.error().Message();
      got = MarshalRawMap(*members).value();
    } else {
      // A kind without a branch fails the test instead of being passed over; `continue` avoids a
      // second, meaningless failure from comparing an empty `got`.
      ADD_FAILURE() << "unknown vector kind " << kind;
      continue;
    }
    EXPECT_EQ(got, want);
  }
}

// The repository keeps its own copy of the vectors; when the shared reference set is beside the
// clone it must be the same.
TEST_F(GoVectorsTest, RepositoryCopyMatchesSharedSet) {
  // Both copies are compared as parsed values, so differences in whitespace or member order do not
  // count.
  const fs::path shared = SourceDir() / "../shared/testdata/go-json-vectors.json";
  if (!fs::exists(shared)) GTEST_SKIP() << "no shared test data beside the clone";
  EXPECT_EQ(nlohmann::json::parse(ReadFile(shared)), vectors_);
}

TEST(AppendStringTest, InvalidUtf8AndEdgeRunes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\xC0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // truncated
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                   // a real U+FFFD stays as it is
      {"a\xE2\x80\xA8", R"("a\u2028")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x7F", "\"\x7F\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(AppendStringTest, HtmlEscapingCanBeTurnedOff) {
  // With HTML escaping off, U+2029 must still come out as an escape while <, > and & pass through.
  EXPECT_EQ(Quote("a<b>&c\xE2\x80\xA9", false), "\"a<b>&c\\u2029\"");
}

TEST(WriterTest, MembersInWrittenOrderWithNesting) {
  // The literal "last<" needs the const char* overload of Member: without it the pointer would
  // convert to bool in preference to string_view. The unsigned value is the largest uint64_t,
  // which would turn negative if it were routed through Int. The empty object and array inside the
  // list check that closing a container leaves the comma state right for the next element.
  Writer w;
  w.BeginObject()
      .Member("z", "last<")
      .Member("a", int64_t{-3})
      .Member("u", uint64_t{18446744073709551615u})
      .Member("f", 0.5)
      .Member("b", false)
      .Key("n")
      .Null()
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .EndObject();
  EXPECT_EQ(w.Finish().value(),
            R"({"z":"last\u003c","a":-3,"u":18446744073709551615,"f":0.5,"b":false,"n":null,)"
            R"("list":[1,{},[]]})");
}

TEST(WriterTest, SpacedForm) {
  Writer w({.escape_html = false, .spaced = true});
  w.BeginObject().Member("a", 1).Key("l").BeginArray().String("x").String("<y>").EndArray();
  // Spacing applies to what the writer places itself; raw JSON is compacted, so its inner text has
  // no blanks even in the spaced form.
  w.Key("r").Raw("{ \"k\" : [1, 2] }").EndObject();
  EXPECT_EQ(w.Finish().value(), R"({"a": 1, "l": ["x", "<y>"], "r": {"k":[1,2]}})");
}

// Misuse does not stop a chain of calls: the first error is kept and shows up in Finish, so each
// case can run to its end.
TEST(WriterTest, MisuseAndUnsupportedValuesAreErrors) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
  };
  const Case cases[] = {
      {"value without key", [](Writer& w) { w.BeginObject().Int(1).EndObject(); }},
      {"key in array", [](Writer& w) { w.BeginArray().Key("a").EndArray(); }},
      {"unclosed", [](Writer& w) { w.BeginObject(); }},
      {"wrong close", [](Writer& w) { w.BeginArray().EndObject(); }},
      {"two documents", [](Writer& w) { w.Int(1).Int(2); }},
      {"dangling key", [](Writer& w) { w.BeginObject().Key("a").EndObject(); }},
      {"nan", [](Writer& w) { w.Float(std::nan("")); }},
      {"infinity",
       [](Writer& w) { w.BeginArray().Float(std::numeric_limits<double>::infinity()).EndArray(); }},
      {"bad raw", [](Writer& w) { w.BeginArray().Raw("{x}").EndArray(); }},
      {"nothing", [](Writer&) {}},
  };
  for (const auto& c : cases) {
    // A recorded error stays with its writer, so each case needs a new one.
    Writer w;
    c.write(w);
    EXPECT_FALSE(w.Finish()) << c.name;
  }
}

TEST(WriterTest, ParsedValuesGoStyle) {
  auto sorted = nlohmann::json::parse(R"({"b":1.0,"a":[true,null,"<"],"c":{"y":1,"x":2}})");
  Writer w;
  w.Value(sorted);
  // Whole floats print without a fraction, as Go prints a float64.
  EXPECT_EQ(w.Finish().value(), R"({"a":[true,null,"\u003c"],"b":1,"c":{"x":2,"y":1}})");

  // The ordered tree keeps b before a, where the sorted one above swapped them. The number needs
  // more than 32 bits, so a narrowing on the way out would show.
  auto ordered = nlohmann::ordered_json::parse(R"({"b":1,"a":2,"n":-12345678901234})");
  Writer w2;
  w2.Value(ordered);
  EXPECT_EQ(w2.Finish().value(), R"({"b":1,"a":2,"n":-12345678901234})");
}

TEST(CompactTest, KeepsNumbersAndRejectsMalformedWithoutPartialOutput) {
  // Starting from "x" shows two things: success appends after existing text, and failure leaves
  // that text untouched, even when the error comes late, as in "{} {}".
  std::string out = "x";
  ASSERT_TRUE(AppendCompact(out, " { \"a\" : 1.50e+3 , \"b\" : [ ] } "));
  EXPECT_EQ(out, R"(x{"a":1.50e+3,"b":[]})");
  for (std::string_view bad :
       {"", "   ", "{", "{\"a\":}", "{\"a\":1,}", "[1,]", "01", "1.", "-", "1e", "tru", "nul",
        "\"a\nb\"", "\"\\x\"", "\"\\u12g4\"", "{} {}", "{\"a\" 1}", "[1 2]", "{1:2}"}) {
    std::string o = "x";
    EXPECT_FALSE(AppendCompact(o, bad)) << bad;
    EXPECT_EQ(o, "x") << bad;
    EXPECT_FALSE(Valid(bad)) << bad;
  }
}

// Nested(2) gives "[[]]", so the text is twice `depth` bytes long. Beyond one level the result is
// valid JSON for square brackets but not for braces, whose members need keys.
std::string Nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(CompactTest, DeepNestingIsRefusedNotCrashing) {
  std::string out;
  auto st = AppendCompact(out, Nested(20000));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: nesting depth exceeds 512");
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(Valid(Nested(100)));
}

TEST(DepthLimitTest, EveryReaderStopsAtTheSameDepth) {
  // A scalar adds no level: 512 objects around the number 1 sit exactly at the limit, and one
  // array around them makes 513. Mixing both bracket kinds shows that they share one count.
  std::string objects;  // {"a":{"a":...1...}}
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxDepth, '}');
  std::string deeper_objects = "[" + objects + "]";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {Nested(kMaxDepth), true},
      {Nested(kMaxDepth + 1), false},
      {objects, true},
      {deeper_objects, false},
      {"[" + Nested(kMaxDepth) + "]", false},
      {"{\"k\":" + Nested(kMaxDepth) + "}", false},
  };
  for (const auto& c : cases) {
    // The documents run to thousands of characters, so the trace shows the first 12 and the size.
    SCOPED_TRACE(c.text.substr(0, 12) + "... " + std::to_string(c.text.size()) + " bytes");
    EXPECT_EQ(Valid(c.text), c.ok);
    EXPECT_EQ(Parse(c.text).has_value(), c.ok);
    EXPECT_EQ(ParseOrdered(c.text).has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(Parse(c.text).error().Message(), "json: nesting depth exceeds 512");
    }
  }
}

TEST(ParseTest, ValuesAndGoWordedErrors) {
  auto v = Parse(R"( {"b":[1,2.5,"x"],"a":null} )");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ((*v)["b"][2], "x");
  auto o = ParseOrdered(R"({"b":1,"a":2})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->begin().key(), "b");  // member order kept
  struct Case {
    std::string_view in;
    std::string_view message;
  };
  // Offsets count bytes from zero: in "{a:1}" the letter is at 1, and in "[1] [2]" the second
  // bracket is at 4.
  const Case cases[] = {
      {"", "json: unexpected end of JSON input"},
      {"[1,", "json: unexpected end of JSON input"},
      {"{a:1}",
       "json: invalid character 'a' looking for beginning of object key string (offset 1)"},
      {"[1] [2]", "json: invalid character '[' after top-level value (offset 4)"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // Invalid UTF-8 passes the validator (Go replaces it when decoding) but not nlohmann's reader:
  // an error, never an exception.
  EXPECT_FALSE(Parse("\"\xff\""));
}

// A body of nothing but brackets must be refused for what it is, not built into millions of
// nodes first.
TEST(ParseTest, DeepBodyIsRefusedWithoutBuildingATree) {
  const std::string body = Nested(4 << 20);  // 8 MiB
  // The body is built before the reset, so its own allocation falls outside the measured span, and
  // the peak is read before the assertions can allocate. The limit of 1 MiB is an eighth of the
  // body, so even one copy of the text would fail.
  testing::ResetAllocationPeak();
  auto r = Parse(body);
  size_t peak = testing::AllocationPeakSinceReset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: nesting depth exceeds 512");
  EXPECT_LT(peak, size_t{1} << 20);
}

TEST(DecodeStringTest, GoStringRules) {
  struct Case {
    std::string_view raw;
    std::string_view want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"( "a\n\"b\u00e9" )", "a\n\"b\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {"\"\xff\"", "\xEF\xBF\xBD"},
      // Runs of plain bytes broken by each kind of byte that is read on its own.
      {"\"a<b>&c\xC3\xA9"
       "de\xff f\\\\g\\u0041h\\\"\"",
       "a<b>&c\xC3\xA9"
       "de\xEF\xBF\xBD f\\gAh\""},
  };
  for (const auto& c : cases) {
    auto r = DecodeString(c.raw);
    ASSERT_TRUE(r) << c.raw << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.raw;
  }
  // An unescaped control byte inside the string is refused, as is text after the closing quote.
  // The last literal is split so that "cd" is not read as part of the \x01 escape.
  for (std::string_view bad : {"", "1", "\"open", "\"a\" x", "\"\\q\"",
                               "\"ab\x01"
                               "cd\""}) {
    EXPECT_FALSE(DecodeString(bad)) << bad;
  }
}

TEST(SplitViewsTest, ViewsPointIntoTheText) {
  // The text is a named variable because the views point into it; passing a temporary string would
  // leave them dangling once the call's statement ended.
  const std::string text = R"({"a":[1, 2],"b":"x","a":{"c":3}})";
  auto members = SplitObjectViews(text);
  ASSERT_TRUE(members) << members.error().Message();
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].key, "a");
  EXPECT_EQ((*members)[0].value, R"({"c":3})");  // last wins, first position
  EXPECT_GE((*members)[0].value.data(), text.data());
  EXPECT_LT((*members)[0].value.data(), text.data() + text.size());
  // A string literal lives for the whole program, so these views stay valid without a named
  // variable.
  auto items = SplitArrayViews(R"([1, [2], "3"])");
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<std::string_view>{"1", "[2]", R"("3")"}));
  EXPECT_FALSE(SplitObjectViews("[1]"));
  EXPECT_TRUE(SplitArrayViews("null")->empty());
}

TEST(IndentTest, MatchesGoMarshalIndent) {
  // The strings contain a comma, a colon, an escaped quote and a bracket, none of which may be
  // taken for structure and start a new line.
  auto r = Indent(R"({"a":[],"b":{},"c":[1,{"d":"x,y:z"}],"e":"q\"]"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": \"x,y:z\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": \"q\\\"]\"\n"
            "}");
  // The prefix follows each line break, so the first line has none: the element gets ">" and one
  // tab, and the closing bracket gets ">" alone.
  EXPECT_EQ(Indent("[1]", ">", "\t").value(), "[\n>\t1\n>]");
  EXPECT_EQ(Indent("3").value(), "3");
  EXPECT_FALSE(Indent("{"));
}

TEST(SplitObjectTest, KeepsOrderRawTextAndLastDuplicate) {
  // Whitespace around a value is dropped while whitespace inside it stays. Four members are
  // written but three come back, because the second "a" reuses the first one's slot ahead of "b2".
  auto r = SplitObject(
      " {\"b\" : { \"y\" : 1.50 ,\"x\":[ 1 ] },\"a\":\"s<\\u0041\", \"b2\":null,\"a\":-0 } ");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].key, "b");
  EXPECT_EQ((*r)[0].value, "{ \"y\" : 1.50 ,\"x\":[ 1 ] }");
  EXPECT_EQ((*r)[1].key, "a");
  EXPECT_EQ((*r)[1].value, "-0");  // the later duplicate wins, in the first one's place
  EXPECT_EQ((*r)[2].key, "b2");
  EXPECT_EQ((*r)[2].value, "null");
}

TEST(SplitObjectTest, DecodesKeys) {
  // The escapes sit in a raw literal so that they reach the JSON decoder unresolved; the trailing
  // newline comes from an ordinary literal and is a real one, which the splitter has to accept
  // after the object.
  auto r = SplitObject(R"({"\u00e9":1,"\ud83d\ude00":2,"\ud800x":3,"\n\/":4})"
                       "\n");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].key, "\xC3\xA9");
  EXPECT_EQ((*r)[1].key, "\xF0\x9F\x98\x80");
  EXPECT_EQ((*r)[2].key, "\xEF\xBF\xBDx");  // a lone surrogate becomes U+FFFD
  EXPECT_EQ((*r)[3].key, "\n/");
}

TEST(SplitObjectTest, EmptyNullAndErrors) {
  EXPECT_TRUE(SplitObject("{}").value().empty());
  EXPECT_TRUE(SplitObject(" { \n } ").value().empty());
  EXPECT_TRUE(SplitObject(" null ").value().empty());
  struct Case {
    std::string_view in;
    std::string_view message_part;
  };
  // Only a distinctive part of each message is matched. "{} x" fails although its object is
  // complete, since the whole text has to be one value.
  const Case cases[] = {
      {"", "unexpected end"},
      {"{\"a\":1", "unexpected end"},
      {"{\"a\":1,}", "invalid character"},
      {"{a:1}", "invalid character 'a'"},
      {"{} x", "after top-level value"},
      {"[1]", "cannot split array as an object"},
      {"\"s\"", "cannot split string"},
      {"[1,", "unexpected end"},  // malformed is reported before the kind
  };
  for (const auto& c : cases) {
    auto r = SplitObject(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_NE(r.error().Message().find(c.message_part), std::string::npos)
        << c.in << " -> " << r.error().Message();
  }
}

TEST(SplitArrayTest, ElementsKeepTheirText) {
  // The escaped quote followed by a bracket must not end the string or the array. Each element
  // loses the blanks around it but keeps those inside, as in { "k" : [ ] }.
  auto r = SplitArray(R"([ 1.0 , "a\"]" ,{ "k" : [ ] }, [] ,null])");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::string>{"1.0", R"("a\"]")", R"({ "k" : [ ] })", "[]", "null"}));
  EXPECT_TRUE(SplitArray("[]").value().empty());
  EXPECT_TRUE(SplitArray("null").value().empty());
  EXPECT_FALSE(SplitArray("{}"));
  EXPECT_FALSE(SplitArray("[1 2]"));
}

// Decoding errors name the kind of the value found, whether it was parsed or is still text;
// both readings must agree, as Go's decoder words them.
TEST(TypeNameTest, ParsedAndRawValuesAreNamedAlike) {
  for (const char* text : {R"("s")", R"({"a":1})", "[1]", "true", "false", "null", "0", "-1.5e3"}) {
    SCOPED_TRACE(text);
    auto v = nlohmann::json::parse(text);
    EXPECT_EQ(RawTypeName(text), TypeName(v));
  }
  // The loop proves only that the two functions agree; this line fixes the actual word, here for a
  // value that begins with a minus sign.
  EXPECT_EQ(RawTypeName("-1"), "number");
}

}  // namespace
}  // namespace corvalt::json
