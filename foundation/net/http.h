// The handler model shared by every server and by the router: a request with its body as a
// stream, and a response writer that streams the body with flush and ends with optional
// trailers. HTTP/1.1 and HTTP/2 requests look the same here. This header stays free of Asio,
// Beast, nghttp2 and curl so that components compile quickly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/context.h"
#include "foundation/base/error.h"

namespace corvalt::net {

// Header fields in arrival (or insertion) order; names compare without regard to case and keep
// the case they were given with.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void Add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of that name.
  std::optional<std::string> Get(std::string_view name) const;
  // The first value, or "" when absent.
  std::string GetOr(std::string_view name, std::string_view fallback = {}) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  bool Empty() const { return fields_.empty(); }
  size_t Size() const { return fields_.size(); }
  void Clear() { fields_.clear(); }

  const std::vector<Field>& Fields() const { return fields_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// A body read in pieces. Read returns the number of bytes placed in `buf`, 0 at the end of the
// body, or an error (a reset stream, a read time-out, a body over its limit).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;

  // Reads the rest of the body; fails with kErrBodyTooLarge past `limit` bytes.
  Result<std::string> ReadAll(size_t limit);
};

extern const Error kErrBodyTooLarge;  // "http: request body too large"

// A body held in memory (tests, small bodies).
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

class PeerOwner;  // peer.h

struct Request {
  std::string method;          // "GET", "POST", ...
  std::string target;          // the request target as received: path and query
  std::string path;            // the path, percent-decoded
  std::string raw_path;        // the path as received (encoded)
  std::string raw_query;       // without the "?"
  std::string proto = "HTTP/1.1";  // "HTTP/1.1" or "HTTP/2.0"
  std::string host;            // Host header or :authority
  std::string remote_addr;     // peer "ip:port" ("[::1]:port", "[fe80::1%2]:port" for IPv6)
  std::string local_addr;      // this end of the connection, in the same form
  // The local user at the other end, looked up once per connection (peer.h); set by the
  // server, absent in requests made up by tests.
  std::shared_ptr<const PeerOwner> peer;
  bool tls = false;
  Headers headers;
  int64_t content_length = -1;  // -1 when unknown
  BodyReader* body = nullptr;   // never null when a server hands the request over
  // Cancelled when the client goes away or the server stops; carries request values.
  Context ctx = Context::Background();

  // Wildcard values set by the router ("{id}" -> PathValue("id")).
  std::vector<std::pair<std::string, std::string>> path_values;
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  // The first value of a query parameter, decoded.
  std::optional<std::string> QueryValue(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Response header fields; changes after the header was written have no effect.
  virtual Headers& Header() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending a 200 header first if none was written.
  virtual Status Write(std::string_view data) = 0;
  // Pushes what was written so far to the client.
  virtual Status Flush() = 0;
  // Trailer fields sent after the body (HTTP/2, and chunked HTTP/1.1 when announced).
  virtual Headers& Trailer() = 0;
  // Whether the header has been written.
  virtual bool HeaderWritten() const = 0;
  virtual int StatusCode() const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Serve(Request& req, ResponseWriter& w) = 0;
};

using HandlerFunc = std::function<void(Request&, ResponseWriter&)>;

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  void Serve(Request& req, ResponseWriter& w) override { fn_(req, w); }

 private:
  HandlerFunc fn_;
};

inline std::shared_ptr<Handler> MakeHandler(HandlerFunc fn) {
  return std::make_shared<FuncHandler>(std::move(fn));
}

// Plain-text error reply: "Content-Type" "text/plain; charset=utf-8", "X-Content-Type-Options"
// "nosniff", the status, and the message followed by a line feed.
void WriteError(ResponseWriter& w, std::string_view message, int status);

// The reason phrase of a status code ("Not Found").
std::string_view StatusText(int status);

}  // namespace corvalt::net
