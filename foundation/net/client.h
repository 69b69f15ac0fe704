// Outgoing HTTP: one Client per process (or per configuration), shared by every thread.
//
//   net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(30)});
//   auto resp = client.Do(ctx, {.method = "GET", .url = url});
//   if (!resp) return Fail(Error::Wrap(resp.error(), "fetch manifest"));
//   auto body = resp->ReadBody(1 << 20);
//
// Do returns as soon as the response header has arrived; the body is then read as a stream
// (Body()) or at once (ReadBody). Connections, DNS answers and TLS sessions are reused across
// calls. HTTPS offers HTTP/2 through ALPN; plain HTTP speaks HTTP/1.1 unless h2c by prior
// knowledge is asked for. The client never reads proxy settings from the environment: a proxy
// is used only when the options or the request name one. Redirects are followed (at most 10).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/net/http.h"

namespace corvalt::net {

enum class HttpVersion {
  kAuto,                // HTTP/2 over TLS when the server offers it, else HTTP/1.1
  kHttp1,               // HTTP/1.1 only
  kHttp2PriorKnowledge  // HTTP/2 without negotiation (h2c on plain connections)
};

// Picks the proxy for a URL: a proxy URL ("http://host:port"), or "" to connect directly.
using ProxyFunc = std::function<std::string(std::string_view url)>;

struct ClientOptions {
  // Limit for a whole exchange, reading the body included; zero for none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Idle connections are closed after this long.
  std::chrono::seconds idle_timeout{90};
  // Transfers (each with its own connection cache) kept for reuse.
  size_t max_idle_transfers = 100;
  // PEM bundle of trusted roots used instead of the system's; "" for the system's.
  std::string ca_file;
  // Skips TLS verification; only when the user configured it.
  bool insecure_skip_verify = false;
  // Where connections really go, whatever the URL's host: "HOST:PORT:CONNECT-HOST:CONNECT-PORT"
  // entries (an empty HOST or PORT matches any). The URL's host is still the TLS peer's name.
  std::vector<std::string> connect_to;
  // Chooses a proxy per request; without one every request goes direct.
  ProxyFunc proxy;
  HttpVersion version = HttpVersion::kAuto;
  bool follow_redirects = true;
  // Sent when the request sets no "User-Agent"; nothing is sent when empty.
  std::string user_agent;
};

// A request body: none, bytes, or a stream with a known or unknown length (unknown lengths go
// chunked over HTTP/1.1).
class RequestBody {
 public:
  RequestBody() = default;
  static RequestBody Bytes(std::string data);
  static RequestBody Stream(std::shared_ptr<BodyReader> reader, int64_t length = -1);
  // Opens the file and streams its content with its size as the length. Errors name the
  // failing step ("open <path>: ...", "stat <path>: ...").
  static Result<RequestBody> File(const std::filesystem::path& path);

  bool Empty() const { return kind_ == Kind::kNone; }
  // -1 when unknown.
  int64_t Length() const { return length_; }

  // Used by the client while sending: the next bytes of the body, and a restart from the
  // beginning (false for streams, which cannot start over).
  Result<size_t> Read(char* buf, size_t n);
  bool Rewind();

 private:
  enum class Kind { kNone, kBytes, kStream };
  Kind kind_ = Kind::kNone;
  std::string data_;
  size_t offset_ = 0;
  std::shared_ptr<BodyReader> reader_;
  int64_t length_ = 0;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  RequestBody body;
  // Overrides of the client's options for this request.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;  // "" forces a direct connection
  std::optional<HttpVersion> version;
  std::optional<bool> follow_redirects;
  // Schemes a followed redirect may lead to, comma-separated ("https"); "http,https" when unset.
  // A redirect to any other scheme fails the request.
  std::optional<std::string> redirect_protocols;
};

class ClientResponse {
 public:
  class Transfer;
  explicit ClientResponse(std::unique_ptr<Transfer> transfer);
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  // Abandons an unread body: the connection is closed rather than reused.
  ~ClientResponse();

  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2.0"
  Headers headers;
  std::string url;  // the final URL after redirects

  // The body as a stream; reads honour the request's context and time-out. Reading to the end
  // returns the connection for reuse.
  BodyReader& Body();
  // Reads the rest of the body; fails with kErrBodyTooLarge past `limit` bytes.
  Result<std::string> ReadBody(size_t limit);
  // Trailer fields; complete once the body has been read to its end.
  const Headers& Trailers() const;

 private:
  std::unique_ptr<Transfer> transfer_;
};

// "dial tcp 127.0.0.1:1: connect: connection refused" and the like satisfy Is() with this.
extern const Error kErrConnectionRefused;
// The client's or request's time-out ran out. Such errors satisfy Is() with this value and with
// kErrDeadlineExceeded. (A function, because it wraps an error of another file and must not
// depend on the order in which globals are set up.)
const Error& ErrClientTimeout();

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the response header. Every status is a response; an
  // error means that no response arrived (connection, TLS, time-out, cancellation, a request
  // body that failed to read).
  Result<ClientResponse> Do(const Context& ctx, ClientRequest req);

  // Do and read the whole body, at most `limit` bytes.
  struct Buffered {
    int status = 0;
    std::string proto;
    Headers headers;
    std::string body;
  };
  Result<Buffered> DoBuffered(const Context& ctx, ClientRequest req, size_t limit);

  const ClientOptions& Options() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A URL cut to scheme, host and path for logs: no user info, query or fragment (presigned
// addresses carry their signature in the query).
std::string RedactURL(std::string_view url);

}  // namespace corvalt::net
