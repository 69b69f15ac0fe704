/*
 * Runs a table of header fields and HTTP versions through JudgeTransferCoding and compares each
 * verdict with the expected one. A row writes its fields as lines of one string, which the loop
 * splits into Headers in the same order, so repeated fields and their order can be tested. The
 * rows go from bodies framed plainly, through framing that is refused, to well-formed lists with
 * another coding under the chunks.
 */
#include "foundation/net/internal/transfer_coding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace corvalt::net::internal {
namespace {

// Each verdict has a text of its own, so comparing texts is as strict as comparing values, and a
// failed row prints "400" or "501" rather than a bare number.
std::string_view CodingName(TransferCoding c) {
  switch (c) {
    case TransferCoding::kNone:
      return "none";
    case TransferCoding::kChunked:
      return "chunked";
    case TransferCoding::kBadFraming:
      return "400";
    case TransferCoding::kNotImplemented:
      return "501";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

TEST(JudgeTransferCodingTest, OnlyChunkedAloneFramesABody) {
  constexpr auto kNone = TransferCoding::kNone;
  constexpr auto kChunked = TransferCoding::kChunked;
  // Both broken syntax and well-formed lists that frame nothing end here. "gzip chunked" fails in
  // the parser, which finds a "c" where a comma or the end must follow; "gzip, chunked, CHUNKED"
  // parses, but two of its three names match "chunked".
  constexpr auto k400 = TransferCoding::kBadFraming;
  // Needs a list that parses, with one plain "chunked" at its end and something before it. In the
  // row with the quoted comma, the string hides that comma from the splitting, so the list has two
  // codings, x and chunked, not three.
  constexpr auto k501 = TransferCoding::kNotImplemented;
  struct Case {
    const char* name;
    std::string fields;  // "Name: value" lines, in order
    int version;
    TransferCoding want;
  } cases[] = {
      {"no fields", "", 11, kNone},
      {"Content-Length only", "Content-Length: 5", 11, kNone},
      {"HTTP/1.0 without codings", "Content-Length: 5", 10, kNone},
      {"chunked", "Transfer-Encoding: chunked", 11, kChunked},
      {"names in any case", "transfer-encoding: Chunked", 11, kChunked},
      {"upper case", "TRANSFER-ENCODING: CHUNKED", 11, kChunked},
      {"empty elements around", "Transfer-Encoding:  , chunked ,\t,", 11, kChunked},
      {"an empty line before chunked is one list",
       "Transfer-Encoding: \nTransfer-Encoding: chunked", 11, kChunked},

      {"gzip", "Transfer-Encoding: gzip", 11, k400},
      {"xchunked", "Transfer-Encoding: xchunked", 11, k400},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip", 11, k400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked", 11, k400},
      {"chunked twice after gzip", "Transfer-Encoding: gzip, chunked, CHUNKED", 11, k400},
      {"chunked with a parameter", "Transfer-Encoding: chunked;x=1", 11, k400},
      {"chunked with a quoted parameter", "Transfer-Encoding: chunked ; x=\"1\"", 11, k400},
      {"empty value", "Transfer-Encoding: ", 11, k400},
      {"only commas", "Transfer-Encoding:  , ,", 11, k400},
      {"no comma between", "Transfer-Encoding: gzip chunked", 11, k400},
      {"a separator in a name", "Transfer-Encoding: gzip/1, chunked", 11, k400},
      {"a control byte", "Transfer-Encoding: chunked\x01", 11, k400},
      {"a parameter without a value", "Transfer-Encoding: gzip;level, chunked", 11, k400},
      {"a parameter without a name", "Transfer-Encoding: gzip;=9, chunked", 11, k400},
      {"a dangling semicolon", "Transfer-Encoding: gzip;, chunked", 11, k400},
      {"an unterminated quoted value", "Transfer-Encoding: gzip;a=\"b, chunked", 11, k400},
      {"HTTP/1.0 chunked", "Transfer-Encoding: chunked", 10, k400},
      {"HTTP/1.0 gzip", "Transfer-Encoding: gzip", 10, k400},
      {"chunked with Content-Length", "Transfer-Encoding: chunked\nContent-Length: 5", 11, k400},
      {"Content-Length before chunked", "Content-Length: 5\nTransfer-Encoding: chunked", 11, k400},
      {"gzip with Content-Length", "Transfer-Encoding: gzip\nContent-Length: 5", 11, k400},
      {"Content-Length before gzip, chunked", "Content-Length: 5\nTransfer-Encoding: gzip, chunked",
       11, k400},
      {"lines chunked then gzip", "Transfer-Encoding: chunked\nTransfer-Encoding: gzip", 11, k400},
      {"lines chunked then chunked", "Transfer-Encoding: chunked\nTransfer-Encoding: chunked", 11,
       k400},

      {"gzip under chunked", "Transfer-Encoding: gzip, chunked", 11, k501},
      {"deflate without spaces", "Transfer-Encoding: deflate,chunked", 11, k501},
      {"compress with tabs", "Transfer-Encoding: compress\t,\tChunked", 11, k501},
      {"an unknown coding", "Transfer-Encoding: x-custom, chunked", 11, k501},
      {"identity is no longer a coding", "Transfer-Encoding: identity, chunked", 11, k501},
      {"a coding with parameters", "Transfer-Encoding: gzip;level=9 , chunked", 11, k501},
      {"a quoted parameter holding a comma and a quote",
       R"(Transfer-Encoding: x;a="p, \"q\"", chunked)", 11, k501},
      {"lines gzip then chunked", "Transfer-Encoding: gzip\nTransfer-Encoding: chunked", 11, k501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row. An empty `fields` string skips the loop and leaves no header at all,
    // unlike a Transfer-Encoding with an empty value, which is present and judged 400.
    Headers fields;
    std::string_view rest = c.fields;
    while (!rest.empty()) {
      // On the last line find returns npos, and substr cuts that to what is left.
      std::string_view line = rest.substr(0, rest.find('\n'));
      // The extra one is the newline, which the last line lacks: "Content-Length: 5" has 17
      // characters, so 18 would be removed without the min, and remove_prefix must not go past the
      // end.
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      // Only the first ": " divides name from value. Further blanks stay in the value, so the
      // parser under test has to skip them itself.
      size_t colon = line.find(": ");
      // A mistyped row stops the whole test here; otherwise npos + 2 would wrap round to 1 and
      // take a wrong value.
      ASSERT_NE(colon, std::string_view::npos) << line;
      fields.Add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    // EXPECT lets the remaining rows run after a mismatch, and the trace above names the row that
    // failed.
    EXPECT_EQ(CodingName(JudgeTransferCoding(fields, c.version)), CodingName(c.want));
  }
}

}  // namespace
}  // namespace corvalt::net::internal
