/*
 * Holds the byte-level pieces of the RPC protocols: envelopes, gzip, base64, time-out headers,
 * percent-encoding and media types. EnvelopeReader buffers the body, with pos_ marking how much is
 * already consumed; Next asks Fill for the five-byte head and then for the whole frame. The rest
 * are free functions without shared state. Parsers and decoders report bad input through a failed
 * Result or an empty optional, except PercentDecode, which keeps it as it stands.
 */
#include "foundation/rpc/wire.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "foundation/base/duration.h"

namespace corvalt::rpc {

const Error kErrTruncated = Error::New("message truncated: body ended inside a frame");
// Next returns this for a length prefix over the limit and GzipDecompress for output over it, so
// both look alike to the caller.
const Error kErrFrameTooLarge = Error::New("message larger than the configured limit");

void AppendEnvelope(std::string& out, uint8_t flags, std::string_view data) {
  // The length goes out high byte first: 300 bytes give 00 00 01 2C after the flags.
  auto n = static_cast<uint32_t>(data.size());
  char head[5] = {static_cast<char>(flags), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(head, sizeof head);
  out.append(data);
}

// Makes at least n unread bytes available from pos_, or returns false when the body ends first,
// with the leftover kept in buf_. It may move the buffer and pos_, so earlier pointers into buf_
// are invalid afterwards.
Result<bool> EnvelopeReader::Fill(size_t n) {
  while (buf_.size() - pos_ < n) {
    if (eof_) return false;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    size_t want = std::max<size_t>(16384, n - old);
    buf_.resize(old + want);
    auto got = body_.Read(buf_.data() + old, want);
    if (!got) {
      buf_.resize(old);
      return Fail(got.error());
    }
    buf_.resize(old + *got);
    if (*got == 0) eof_ = true;
  }
  return true;
}

Result<std::optional<Envelope>> EnvelopeReader::Next() {
  auto head = Fill(5);
  if (!head) return Fail(head.error());
  if (!*head) {
    // Ending exactly between frames is the normal end, given as an empty optional; one to four
    // stray bytes are a cut-off head.
    if (buf_.size() == pos_) return std::optional<Envelope>();
    return Fail(kErrTruncated);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  Envelope env;
  env.flags = p[0];
  size_t len = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | size_t{p[4]};
  // Checked before the second Fill, so a head that claims nearly 4 GiB is turned away without
  // buffering that much.
  if (len > max_bytes_) return Fail(kErrFrameTooLarge);
  // p may be stale after this call, which is why flags and length were taken out of the buffer
  // first.
  auto full = Fill(5 + len);
  if (!full) return Fail(full.error());
  if (!*full) return Fail(kErrTruncated);
  env.data.assign(buf_, pos_ + 5, len);
  pos_ += 5 + len;
  return std::optional<Envelope>(std::move(env));
}

Result<std::string> GzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 + 16: zlib window with a gzip header and trailer.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Failf("gzip: init failed");
  }
  std::string out;
  // deflateBound covers the worst case, so the one deflate call with Z_FINISH has room to reach
  // Z_STREAM_END without a loop.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Failf("gzip: compress failed ({})", rc);
  out.resize(written);
  return out;
}

Result<std::string> GzipDecompress(std::string_view data, size_t max_bytes) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Failf("gzip: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Failf("gzip: invalid compressed data");
    }
    size_t got = sizeof chunk - zs.avail_out;
    // Tested before the append, so out never grows past max_bytes however far the input inflates;
    // the excess is at most one chunk on the stack.
    if (out.size() + got > max_bytes) {
      inflateEnd(&zs);
      return Fail(kErrFrameTooLarge);
    }
    out.append(chunk, got);
    // No output and no input left, but the stream's end was not seen: the data was cut short.
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      return Failf("gzip: unexpected end of compressed data");
    }
  }
  inflateEnd(&zs);
  return out;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks characters outside the alphabet. Decoding takes the standard + and / as well as the
// URL-safe - and _ for 62 and 63.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  t['-'] = 62;
  t['_'] = 63;
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

}  // namespace

std::string Base64Encode(std::string_view data, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One byte left makes two characters, two bytes make three: "M" (4D) gives 19 and 16, so TQ,
  // then == if pad is set.
  if (rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in the current group
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // Padding closes the group: "xx==" or "xxx=". Another padded group may follow.
      if (have < 2) return Failf("base64: misplaced padding");
      size_t need = have == 2 ? 2 : 1;
      if (i + need > text.size() || text.substr(i, need).find_first_not_of('=') !=
                                         std::string_view::npos) {
        return Failf("base64: bad padding");
      }
      i += need - 1;
      // For "TQ==" the sextets 19 and 16 make acc 1232, and 1232 >> 4 is 77, the byte "M".
      // Clearing acc and have afterwards lets the next chunk start a fresh group.
      out += static_cast<char>(acc >> (have == 2 ? 4 : 10));
      if (have == 3) out += static_cast<char>((acc >> 2) & 0xff);
      acc = 0;
      have = 0;
      continue;
    }
    int v = kDecode[c];
    if (v < 0) return Failf("base64: illegal character {:#04x}", static_cast<int>(c));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  // Padding may be missing: two or three sextets left over hold one or two bytes, while a single
  // one has six bits, too few for a byte.
  if (have == 1) return Failf("base64: truncated input");
  if (have == 2) out += static_cast<char>(acc >> 4);
  if (have == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xff);
  }
  return out;
}

std::optional<std::chrono::milliseconds> ParseConnectTimeout(std::string_view value) {
  // Ten digits at most, so ms stays under 10^10 and can't overflow; an empty value, a sign or a
  // space is refused.
  if (value.empty() || value.size() > 10) return std::nullopt;
  int64_t ms = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + (c - '0');
  }
  return std::chrono::milliseconds(ms);
}

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value) {
  // One to eight digits plus a unit letter, whose case matters: M is minutes and m milliseconds.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  // Eight digits of hours pass what nanoseconds hold (from 2562048H on): such a caller asked for
  // no practical limit, so the count holds at its greatest rather than wrapping.
  switch (value.back()) {
    case 'H':
      return SaturatingCast<nanoseconds>(hours(n));
    case 'M':
      return SaturatingCast<nanoseconds>(minutes(n));
    case 'S':
      return SaturatingCast<nanoseconds>(seconds(n));
    case 'm':
      return SaturatingCast<nanoseconds>(milliseconds(n));
    case 'u':
      return SaturatingCast<nanoseconds>(microseconds(n));
    case 'n':
      return nanoseconds(n);
    default:
      return std::nullopt;
  }
}

std::string FormatGrpcTimeout(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Takes the finest of m, S and H that fits eight digits, rounding down: 100000000 ms becomes
  // 100000S, and 100000000 s becomes 27777H. Negative durations become 0m.
  int64_t ms = std::max<int64_t>(0, duration_cast<milliseconds>(d).count());
  if (ms < 100000000) return std::to_string(ms) + "m";
  int64_t s = ms / 1000;
  if (s < 100000000) return std::to_string(s) + "S";
  return std::to_string(std::min<int64_t>(s / 3600, 99999999)) + "H";
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A % without two hex digits after it is copied unchanged, so "50%" comes back as "50%" and no
    // input fails.
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string MediaType(std::string_view content_type) {
  // Without a semicolon find gives npos and substr takes the whole value. "Application/JSON;
  // charset=utf-8" ends up as "application/json".
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string out(t);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace corvalt::rpc
