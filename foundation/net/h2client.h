// An HTTP/2 client for long-lived streams, where the shared curl client cannot watch a
// connection's health: cleartext HTTP/2 from the first byte ("http" URLs, always direct) or
// HTTP/2 negotiated through ALPN over TLS ("https" URLs, optionally through an HTTP CONNECT
// proxy). A connection that has received no frame for a while is probed with a PING and dropped
// when the answer does not come in time. One connection per origin, shared by its streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/base/context.h"
#include "foundation/base/duration.h"
#include "foundation/base/error.h"
#include "foundation/net/client.h"
#include "foundation/net/http.h"

namespace corvalt::supervise {
class Timer;
}

namespace corvalt::net {

struct H2Request {
  std::string method = "POST";
  std::string url;
  Headers headers;
  std::string body;
};

// A response whose body is read as it arrives. Destroying it resets a stream still open.
class H2Response {
 public:
  virtual ~H2Response() = default;
  virtual int StatusCode() const = 0;
  virtual const Headers& Header() const = 0;
  // Fails once the request's context is cancelled, when the stream is reset and when the
  // connection breaks; returns 0 at the end of the stream.
  virtual BodyReader& Body() = 0;
  // The trailers; complete once the body has ended.
  virtual Headers Trailers() const = 0;
};

struct H2ClientOptions {
  // The proxy of an "https" URL ("" or unset: direct). "http" URLs are always dialled directly.
  ProxyFunc proxy;
  // PEM text of the trusted roots used instead of the system's; "" for the system's.
  std::string ca_pem;
  std::chrono::seconds tcp_keepalive{30};
  // A PING goes out after this long without any frame received...
  Duration ping_after = std::chrono::seconds(30);
  // ... and the connection is dropped when its answer has not come within this.
  Duration ping_timeout = std::chrono::seconds(10);
  // The timer the health check runs on, and whose clock it reads: the program's shared timer
  // when unset.
  std::shared_ptr<supervise::Timer> timer;
};

extern const Error kErrPingTimeout;  // "http2: no answer to ping: connection dropped"

class H2Client {
 public:
  virtual ~H2Client() = default;
  // Returns once the response headers are in. There is no overall time-out: the exchange ends
  // with the context, the stream or the connection.
  virtual Result<std::unique_ptr<H2Response>> Do(const Context& ctx, H2Request request) = 0;
  // Closes the connections that carry no open stream.
  virtual void CloseIdleConnections() = 0;
};

std::shared_ptr<H2Client> NewH2Client(H2ClientOptions options);

}  // namespace corvalt::net
