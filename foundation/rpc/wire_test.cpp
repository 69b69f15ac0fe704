/*
 * Checks the wire helpers and the code mappings through their public functions. The text formats
 * run as tables of inputs and wanted results, as lists of malformed inputs that must be refused,
 * and as round trips. The envelope tests build a body with AppendEnvelope and read it back with
 * EnvelopeReader, from a reader that gives single bytes or from a cut body. The tests share no
 * state.
 */
#include "foundation/rpc/wire.h"

#include <gtest/gtest.h>

#include "foundation/rpc/code.h"

namespace corvalt::rpc {
namespace {

using namespace std::chrono_literals;

TEST(Base64, DecodesEveryForm) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Unpadded text is decoded by its bits: "-_8" is 62, 63 and 60, or 111110 111111 111100, which
  // gives FB and FF and leaves two zero bits over.
  const Case cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YQ", "a"},
      {"YWI=", "ab"},
      {"YWI", "ab"},
      {"YWJj", "abc"},
      {"YQ==YWI=YWJj", "aababc"},  // concatenated padded chunks (gRPC-Web text)
      {"-_8", "\xfb\xff"},         // URL-safe alphabet
      {"+/8=", "\xfb\xff"},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // One letter holds only 6 bits, too few for a byte, so "Y" fails with or without padding. The
  // others have padding before the data, one "=" where two are due, and a character of neither
  // alphabet.
  for (const char* bad : {"Y", "Y===", "=YQ", "YQ=", "Y*Q="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(Base64, RoundTripsAllByteValuesWithAndWithoutPadding) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths 250 to 254 leave 1, 2, 0, 1 and 2 bytes after the last group of three, so every
  // kind of tail is tried.
  for (size_t n = 0; n < 5; ++n) {
    std::string data = all.substr(0, 250 + n);
    for (bool pad : {true, false}) {
      auto back = Base64Decode(Base64Encode(data, pad));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, data);
    }
  }
  EXPECT_EQ(Base64Encode("ab", false), "YWI");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
}

TEST(Timeouts, ParseGrpcTimeout) {
  EXPECT_EQ(ParseGrpcTimeout("1H"), std::chrono::nanoseconds(1h));
  EXPECT_EQ(ParseGrpcTimeout("2M"), std::chrono::nanoseconds(2min));
  EXPECT_EQ(ParseGrpcTimeout("3S"), std::chrono::nanoseconds(3s));
  EXPECT_EQ(ParseGrpcTimeout("45m"), std::chrono::nanoseconds(45ms));
  EXPECT_EQ(ParseGrpcTimeout("7u"), std::chrono::nanoseconds(7us));
  EXPECT_EQ(ParseGrpcTimeout("99999999n"), std::chrono::nanoseconds(99999999));
  for (const char* bad : {"", "m", "123456789m", "10x", "-1S", "1.5S", "S1"}) {
    EXPECT_FALSE(ParseGrpcTimeout(bad)) << bad;
  }
  EXPECT_EQ(FormatGrpcTimeout(1500ms), "1500m");
  // 1000 hours are 3600000000 ms, ten digits where the header has room for eight, so the formatter
  // has to take a coarser unit; this value must survive that exactly.
  EXPECT_EQ(ParseGrpcTimeout(FormatGrpcTimeout(1000h)), std::chrono::nanoseconds(1000h));
}

// Each unit at the largest count that nanoseconds hold, the first past it and the header's
// largest (eight digits): only hours can pass the count in eight digits, and a time-out past it
// reads as the longest there is, never as a wrapped (negative) one.
TEST(Timeouts, GrpcTimeoutsPastTheCountAreTheLongest) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* text;
    nanoseconds want;
  };
  // The count ends near 9.22e18 ns and an hour is 3.6e12 ns, so 2562047 hours fit and 2562048 do
  // not. 99999999 minutes are about 6.0e18 ns and still fit.
  const Case cases[] = {
      {"2562047H", nanoseconds(2562047LL * 3'600'000'000'000)},
      {"2562048H", nanoseconds::max()},
      {"99999999H", nanoseconds::max()},
      {"99999999M", nanoseconds(99999999LL * 60'000'000'000)},
      {"99999999S", nanoseconds(99999999LL * 1'000'000'000)},
      {"99999999m", nanoseconds(99999999LL * 1'000'000)},
      {"99999999u", nanoseconds(99999999LL * 1'000)},
      {"99999999n", nanoseconds(99999999)},
      {"00000000H", nanoseconds(0)},
  };
  for (const auto& c : cases) {
    auto got = ParseGrpcTimeout(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(Timeouts, ParseConnectTimeout) {
  EXPECT_EQ(ParseConnectTimeout("0"), 0ms);
  EXPECT_EQ(ParseConnectTimeout("9999999999"), std::chrono::milliseconds(9999999999));
  for (const char* bad : {"", "12345678901", "1s", " 1", "-5"}) {
    EXPECT_FALSE(ParseConnectTimeout(bad)) << bad;
  }
}

TEST(PercentEncoding, RoundTripsGrpcMessages) {
  EXPECT_EQ(PercentEncode("plain text: ok"), "plain text: ok");
  // The escape sign itself becomes %25, or a decoder would take a literal "%0D" for a carriage
  // return; the three UTF-8 bytes of the euro sign are escaped one by one.
  EXPECT_EQ(PercentEncode("50%\r\n\xE2\x82\xAC"), "50%25%0D%0A%E2%82%AC");
  EXPECT_EQ(PercentDecode("50%25%0D%0A%E2%82%AC"), "50%\r\n\xE2\x82\xAC");
  // Malformed escapes are kept.
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
  EXPECT_EQ(PercentDecode("%41"), "A");
}

// Hands out one byte per read, as a slow network might.
class TrickleReader final : public net::BodyReader {
 public:
  explicit TrickleReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size() || n == 0) return 0;
    buf[0] = data_[pos_++];
    return 1;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(Envelopes, ReadFramesSplitAcrossReads) {
  std::string body;
  AppendEnvelope(body, 0, "first");
  AppendEnvelope(body, kFlagCompressed, "");
  // 70000 is 0x00011170, so the length needs more than its two low bytes, and a wrong width or
  // byte order would show.
  AppendEnvelope(body, kFlagEndStream, std::string(70000, 'z'));
  TrickleReader reader(body);
  EnvelopeReader frames(reader, 1 << 20);
  auto a = frames.Next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->data, "first");
  auto b = frames.Next();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->flags, kFlagCompressed);
  EXPECT_TRUE((*b)->data.empty());
  auto c = frames.Next();
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->data.size(), 70000u);
  auto end = frames.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(Envelopes, TruncationAndOversizeAreErrors) {
  std::string body;
  AppendEnvelope(body, 0, "hello");
  // The whole frame is 10 bytes: 1 and 4 end inside the header, 5 right after it with all the data
  // still due, 9 one byte short. A cut at 0 would be a clean end and no error.
  for (size_t cut : {1u, 4u, 5u, 9u}) {
    net::StringBodyReader reader(body.substr(0, cut));
    EnvelopeReader frames(reader, 1 << 20);
    auto r = frames.Next();
    ASSERT_FALSE(r) << cut;
    EXPECT_TRUE(r.error().Is(kErrTruncated)) << cut;
  }
  net::StringBodyReader reader(body);
  EnvelopeReader frames(reader, 4);
  auto r = frames.Next();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrFrameTooLarge));
}

TEST(Gzip, RoundTripAndLimit) {
  std::string data(100000, 'q');
  auto z = GzipCompress(data);
  ASSERT_TRUE(z);
  EXPECT_LT(z->size(), 1000u);
  auto back = GzipDecompress(*z, data.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  // The limit is inclusive: output of exactly 100000 bytes passed above, and one byte less of room
  // fails.
  auto over = GzipDecompress(*z, data.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrFrameTooLarge));
  EXPECT_FALSE(GzipDecompress("not gzip", 100));
  EXPECT_FALSE(GzipDecompress(z->substr(0, z->size() / 2), data.size()));
}

TEST(MediaTypes, NormalisesContentType) {
  EXPECT_EQ(MediaType("Application/JSON; charset=utf-8"), "application/json");
  EXPECT_EQ(MediaType(" application/grpc+proto "), "application/grpc+proto");
}

TEST(Codes, HttpMappings) {
  EXPECT_EQ(HttpStatusFromCode(Code::kUnimplemented), 501);
  EXPECT_EQ(HttpStatusFromCode(Code::kCanceled), 499);
  EXPECT_EQ(HttpStatusFromCode(Code::kDeadlineExceeded), 504);
  struct Case {
    int status;
    Code code;
  };
  // This mapping is no inverse of the one above: kUnimplemented goes out as 501 but is read from
  // 404. A status without a code of its own, such as 418, gives kUnknown.
  const Case cases[] = {{400, Code::kInternal},         {401, Code::kUnauthenticated},
                        {403, Code::kPermissionDenied}, {404, Code::kUnimplemented},
                        {429, Code::kUnavailable},      {502, Code::kUnavailable},
                        {503, Code::kUnavailable},      {504, Code::kUnavailable},
                        {500, Code::kUnknown},          {418, Code::kUnknown}};
  for (const auto& c : cases) EXPECT_EQ(CodeFromHttpStatus(c.status), c.code) << c.status;
  for (int n = 1; n <= 16; ++n) {
    auto code = static_cast<Code>(n);
    EXPECT_EQ(CodeFromName(CodeName(code)), code);
  }
  EXPECT_FALSE(CodeFromName("ok"));
  EXPECT_FALSE(CodeFromName("nope"));
}

}  // namespace
}  // namespace corvalt::rpc
