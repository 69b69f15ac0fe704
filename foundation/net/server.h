// The HTTP server every surface of both programs runs on: HTTP/1.1 and HTTP/2 (h2 through ALPN
// on TLS listeners, h2c by prior knowledge on plain ones) in front of one synchronous Handler.
// Connections are driven asynchronously by a few I/O threads. A request whose body has arrived
// runs its handler on the I/O thread that read it, which saves a thread hand-over per request;
// a handler that waits for its connection or holds that thread for more than a few milliseconds
// gets the thread's other connections moved to another thread, and goes on as an ordinary worker.
// So a handler may block (streaming RPCs hold their thread for minutes) without stalling other
// connections or streams. This header stays free of Asio, Beast and nghttp2.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/net/http.h"
#include "foundation/net/tls.h"

namespace corvalt::net {

namespace internal {
class LoopGroup;
class ServerCore;
}  // namespace internal

class CallerGate;  // callers.h

// Serve() after Shutdown() or Close().
extern const Error kErrServerClosed;  // "http: Server closed"
// Reads and writes of a request whose client went away, whose stream was reset or whose
// connection the server closed.
extern const Error kErrConnClosed;  // "http: connection closed"
// A request body that did not arrive within the read time-out.
extern const Error kErrReadTimeout;  // "http: request read timeout"
// A handler wrote more body bytes than its Content-Length announced.
extern const Error kErrContentLength;  // "http: wrote more than the declared Content-Length"
// A body written for a HEAD-less response that cannot have one (204, 304).
extern const Error
    kErrBodyNotAllowed;  // "http: request method or response status code does not allow body"

// A bound, listening TCP socket. Made before a server exists when the port must be known early
// (the executor hands its callback port to the runner before serving); a Server takes it over.
class Listener {
 public:
  // Binds and listens. An empty host means every interface. Errors read like
  // "listen tcp 127.0.0.1:8686: bind: address already in use".
  static Result<Listener> Listen(std::string_view host, int port);

  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  bool Valid() const { return handle_ != kInvalid; }
  int Port() const { return port_; }
  // "127.0.0.1:8686", "[::1]:8686".
  const std::string& Addr() const { return addr_; }

  // Gives up ownership of the socket handle (the server adopts it).
  std::intptr_t Release();
  bool IsV6() const { return v6_; }

 private:
  static constexpr std::intptr_t kInvalid = -1;
  void Close();

  std::intptr_t handle_ = kInvalid;
  bool v6_ = false;
  int port_ = 0;
  std::string addr_;
};

// I/O loops that several servers share, with the one thread that runs each loop and one monitor
// for all. Listeners that see a request now and then (a program's local servers) need no loop
// thread and monitor each. Handlers still run on their own server's workers when they wait.
class ServerLoop {
 public:
  // `io_threads` loops (at least one), run by threads named `name` (and `name`-mon for the
  // monitor).
  static std::shared_ptr<ServerLoop> New(int io_threads = 1, std::string name = "http-loop");
  // Stops the loops. The servers on them hold the loop, so this runs after the last of them
  // is gone; it must not be the last release made by a handler of one of them.
  ~ServerLoop();
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;

 private:
  friend class internal::ServerCore;
  ServerLoop() = default;
  std::shared_ptr<internal::LoopGroup> group_;
};

// How long a refused caller's connection to a TLS listener may stay open, and how many such
// connections a listener holds at once (see ServerOptions::callers).
inline constexpr std::chrono::milliseconds kRefusedConnectionTime{2000};
inline constexpr int kMaxRefusedConnections = 16;

struct ServerOptions {
  std::shared_ptr<Handler> handler;
  // Where to listen when no listener is given; "" listens on every interface.
  std::string address = "127.0.0.1";
  int port = 0;  // 0: the system chooses; Port() tells which after Listen()
  // An already bound listener; address and port are then ignored.
  std::optional<Listener> listener;
  // TLS with ALPN (h2, http/1.1) when set; plain HTTP otherwise.
  std::optional<TlsConfig> tls;
  // Plain listeners also speak HTTP/2 to clients that start with its preface.
  bool h2c = true;

  // Time allowed for a request's headers (and a TLS handshake) from its first byte.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(30)};
  // Time allowed for a whole request (headers and body) from its start; zero = no limit.
  std::chrono::milliseconds read_timeout{0};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Limit of a request's header block; larger ones are answered 431.
  size_t max_header_bytes = 1 << 20;

  // Threads that drive connections; 0 picks from the hardware (at most 4).
  int io_threads = 0;
  // Loops shared with other servers instead of threads of this server's own (io_threads is
  // then unused). Started with the first server that starts on it.
  std::shared_ptr<ServerLoop> loop;
  // Upper bound of handlers running on workers; further requests wait for a free worker.
  int max_workers = 10000;
  // HTTP/2 concurrent streams offered to each client.
  uint32_t max_concurrent_streams = 250;

  // Judges each connection's caller right after accept, before a byte of it is read or a
  // handshake begins, so that a refused caller costs the listener next to nothing. Unset: the
  // gate of `handler` when it is a local guard (GuardLocal); none otherwise. On a plain listener
  // a refused caller gets a short 403 at once and the connection is closed. On a TLS listener it
  // gets the handshake and the 403 (HTTP/1.1 or HTTP/2, as its ALPN says) within
  // kRefusedConnectionTime of its accept; at most kMaxRefusedConnections such connections are
  // open at once, and one past them is closed at once. A connection whose caller's address
  // cannot be read is closed unread, gate or not. The callers whose judgement waits for a
  // reading of the system's sockets wait on a worker, as many as JudgingQueueLimit() (callers.h)
  // allows as the server is made; one more is closed unread.
  std::shared_ptr<CallerGate> callers;

  // Receives what the server itself has to report (handler failures, accept errors, TLS
  // handshake failures); stderr when unset.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes at once (as Close()) and waits for running handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds (or adopts the given listener). Called by Start() when not called before.
  Status Listen();
  // Valid after Listen().
  int Port() const;
  std::string Addr() const;

  // Starts serving on background threads and returns.
  Status Start();
  // Start() and wait until the server is shut down; returns kErrServerClosed then.
  Status Serve();

  // Graceful stop: stops accepting, closes idle connections, lets running requests finish, and
  // closes what is left at the deadline (cancelling those requests' contexts). Fails with
  // kErrDeadlineExceeded when requests were still running at the deadline.
  Status Shutdown(SteadyTime deadline);
  Status Shutdown(SteadyClock::duration timeout) { return Shutdown(SteadyClock::now() + timeout); }
  // Immediate stop: closes every connection and cancels every running request.
  void Close();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves `handler` on address:port until the server fails to start (the error) or is closed.
Status ListenAndServe(std::string address, int port, std::shared_ptr<Handler> handler);

}  // namespace corvalt::net
