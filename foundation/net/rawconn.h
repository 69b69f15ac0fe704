// Raw byte streams for servers that speak HTTP themselves rather than through Server: a TCP
// listener with blocking accepts, accepted connections with read and write time limits, TLS
// terminated on an already accepted connection (with bytes read before the handshake replayed
// into it), and one HTTP/1.x request read from such a stream. Each connection is served by one
// thread that may block; no Asio or Beast type shows here.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/net/arrival.h"
#include "foundation/net/http.h"
#include "foundation/net/socket_end.h"

namespace corvalt::net {

// "i/o timeout": a read or write ran past its deadline or idle limit.
extern const Error kErrIOTimeout;
// "use of closed network connection": the listener was closed.
extern const Error kErrListenerClosed;

// A bidirectional byte stream. One thread reads and writes at a time; Close may come from any.
class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Conn() = default;
  // Up to `n` bytes; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // All of `data`.
  virtual Status Write(std::string_view data) = 0;
  // An absolute limit for every later read and write; Clock::time_point::max() clears it.
  virtual void SetDeadline(Clock::time_point deadline) = 0;
  // How long one read or write may wait for the peer; zero for no limit.
  virtual void SetIdleTimeout(std::chrono::milliseconds idle) = 0;
  virtual void Close() = 0;
  // The answer to a caller refused before anything of it was read: what the connection takes
  // of `response` at once is written, and the connection closed without a reset that could
  // destroy that answer.
  virtual void Refuse(std::string_view response) {
    SetDeadline(Clock::now());
    (void)Write(response);
    Close();
  }
  // "ip:port" ("[v6]:port") of the other end, and of this end, for messages.
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  // The same ends as the system gave them: the pair names the connection for the look-up of its
  // caller's user (JudgePeer). Nothing for a stream that is no TCP connection.
  virtual std::optional<SocketEnd> RemoteEnd() const = 0;
  virtual std::optional<SocketEnd> LocalEnd() const = 0;
  // How the connection came, for the same look-up; nothing known for a stream that is no TCP
  // connection accepted by a TcpListener.
  virtual Arrival Arrived() const { return {}; }
};

class TcpListener {
 public:
  // Listens on "host:port" (port 0: the system chooses). Errors read like "listen tcp
  // 127.0.0.1:80: bind: Address already in use".
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& host, int port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Waits for the next connection; fails with kErrListenerClosed once Close was called. The
  // connection's RemoteAddr is the address accept(2) gave; a connection without a readable one
  // is closed at once, unread, and the wait goes on.
  Result<std::unique_ptr<Conn>> Accept();
  // Stops accepting; safe from any thread, also while another waits in Accept.
  void Close();
  int Port() const { return port_; }
  // "host:port" of the bound address.
  std::string Address() const;

 private:
  TcpListener() = default;
  int fd_ = -1;
  int port_ = 0;
  std::string host_;
  std::atomic<bool> closed_{false};
};

// The server side of TLS with one certificate chain: TLS 1.2 to 1.3, no application protocols
// offered (clients speak HTTP/1.1), no client certificates asked for. Built once, used for any
// number of handshakes at the same time.
class TlsServerIdentity {
 public:
  // `leaf` and then its `issuers`, and the leaf's `key`, taken as the objects they are in memory:
  // an intercepting proxy builds one of these on the path of every new host's first connection,
  // where nothing should be encoded and parsed again. The identity holds a reference to each
  // object; the caller keeps its own.
  static Result<std::shared_ptr<const TlsServerIdentity>> New(X509* leaf,
                                                              const std::vector<X509*>& issuers,
                                                              EVP_PKEY* key);
  ~TlsServerIdentity();
  TlsServerIdentity(const TlsServerIdentity&) = delete;
  TlsServerIdentity& operator=(const TlsServerIdentity&) = delete;
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit TlsServerIdentity(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs the server handshake on `raw`. `prefix` holds bytes already read from it that belong to
// the handshake (a sniffed ClientHello); they are read before the connection. The deadline of
// `raw` governs the handshake. The returned stream owns `raw`; on failure `raw` is closed.
Result<std::unique_ptr<Conn>> ServerTLS(std::unique_ptr<Conn> raw, std::string prefix,
                                        std::shared_ptr<const TlsServerIdentity> identity);

// One HTTP/1.x request as read from a raw stream.
struct RawRequest {
  std::string method;
  std::string target;  // as received: origin form ("/a?b") or absolute form ("http://h/a?b")
  int version = 11;    // 10 or 11
  Headers headers;
  // The body with its framing removed (Content-Length or chunked); empty when it has none.
  std::unique_ptr<BodyReader> body;
  int64_t content_length = -1;  // -1 when chunked or absent
};

struct RawRequestLimits {
  size_t max_header_bytes = 64 * 1024;
};

// A request whose Transfer-Encoding leaves the end of its body in doubt (a last coding other
// than "chunked", "chunked" twice or with parameters, a broken list, Content-Length as well, or
// an HTTP/1.0 request): to be answered 400, and the connection closed.
extern const Error kErrBadTransferEncoding;  // "http: bad Transfer-Encoding"
// A chunked request body with another coding under the chunks (gzip, deflate, an unknown one):
// to be answered 501, and the connection closed.
extern const Error kErrUnsupportedTransferCoding;  // "http: unsupported transfer coding"

// Reads the request line and header fields, the bytes of `prefix` first and then from `conn`.
// The body is read later through RawRequest::body, from `conn`, which must outlive it. Fails
// with kErrBadTransferEncoding or kErrUnsupportedTransferCoding as their comments say.
Result<RawRequest> ReadRawRequest(Conn& conn, std::string prefix,
                                  const RawRequestLimits& limits = {});

}  // namespace corvalt::net
