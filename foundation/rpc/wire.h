// Wire-level pieces shared by the server and client sides: message envelopes, gzip, base64,
// timeout headers and the percent-encoding of grpc-message.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/error.h"
#include "foundation/net/http.h"

namespace corvalt::rpc {

// Envelope flags: the first byte of each length-prefixed frame.
inline constexpr uint8_t kFlagCompressed = 0x01;
inline constexpr uint8_t kFlagEndStream = 0x02;  // Connect streams: the end-of-stream JSON
inline constexpr uint8_t kFlagTrailers = 0x80;   // gRPC-Web: the trailer block

struct Envelope {
  uint8_t flags = 0;
  std::string data;
};

// Appends one frame: flags, 4-byte big-endian length, data.
void AppendEnvelope(std::string& out, uint8_t flags, std::string_view data);

// Reads frames from a body. Frames may arrive split across reads in any way.
class EnvelopeReader {
 public:
  // `max_bytes` bounds the size of one frame.
  EnvelopeReader(net::BodyReader& body, size_t max_bytes) : body_(body), max_bytes_(max_bytes) {}

  // The next frame; nullopt at a clean end of the body (between frames). A body that ends inside
  // a frame fails with kErrTruncated; a frame over the limit with kErrFrameTooLarge.
  Result<std::optional<Envelope>> Next();

 private:
  // Ensures that `n` bytes are buffered; false at the end of the body.
  Result<bool> Fill(size_t n);

  net::BodyReader& body_;
  size_t max_bytes_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

extern const Error kErrTruncated;      // "message truncated: body ended inside a frame"
extern const Error kErrFrameTooLarge;  // "message larger than the configured limit"

// gzip (RFC 1952) of `data`.
Result<std::string> GzipCompress(std::string_view data);
// Inflates gzip data; fails past `max_bytes` of output.
Result<std::string> GzipDecompress(std::string_view data, size_t max_bytes);

// Standard base64 with padding, or without (Connect error details, -bin metadata).
std::string Base64Encode(std::string_view data, bool pad = true);
// Accepts the standard and the URL-safe alphabets, with or without padding, and concatenated
// padded chunks (gRPC-Web text bodies).
Result<std::string> Base64Decode(std::string_view text);

// "connect-timeout-ms": 1 to 10 digits (at most about 116 days: always within the count).
std::optional<std::chrono::milliseconds> ParseConnectTimeout(std::string_view value);
// "grpc-timeout": 1 to 8 digits and a unit of H, M, S, m, u or n. A time-out past what
// nanoseconds hold is nanoseconds::max(); a deadline made from either is held to kMaxWait
// (Context::WithTimeout).
std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value);
// The grpc-timeout form of a duration (whole milliseconds; at most 8 digits).
std::string FormatGrpcTimeout(std::chrono::nanoseconds d);

// grpc-message: bytes outside printable ASCII, and '%', become %XX.
std::string PercentEncode(std::string_view s);
// Decodes %XX; malformed escapes are kept as they are.
std::string PercentDecode(std::string_view s);

// The media type of a Content-Type value: lower-cased, parameters removed, trimmed.
std::string MediaType(std::string_view content_type);

}  // namespace corvalt::rpc
