// The plain HTTP server host of the execution agent (the standalone service's listener and the
// executor's callback listener), with its time-outs and graceful stop, and the channel through
// which it reports that it failed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/net/http.h"
#include "foundation/net/server.h"

namespace corvalt::agent::server {

// A bounded queue of service failures between tasks. Sending never blocks: once the queue is
// full further reports are dropped (the ones queued already decide what happens next).
class ErrorChannel {
 public:
  explicit ErrorChannel(size_t capacity) : capacity_(capacity) {}

  // False when the report was dropped.
  bool Send(Error err);
  // The next error, or nullopt when `ctx` is cancelled or its deadline passes first.
  std::optional<Error> Receive(const Context& ctx);

 private:
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Error> queue_;
};

// Given a report of net::Server (its error_log), the accept failure when the report says that the
// listening socket can no longer accept (it was closed or stopped listening), which the server
// would retry for ever; nullopt for every other report.
std::optional<std::string> LostListener(std::string_view report);

class HTTPServer {
 public:
  // Time allowed for a whole request, headers and body.
  static constexpr auto kReadTimeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request.
  static constexpr auto kIdleTimeout = std::chrono::seconds(60);
  // Graceful stop: running requests get this long to finish.
  static constexpr auto kShutdownTimeout = std::chrono::seconds(10);

  // Serves `handler` on `listener` when one is given, else on `host` (an address; "" for every
  // interface) at `port`.
  HTTPServer(std::string host, int port, std::shared_ptr<net::Handler> handler,
             std::optional<net::Listener> listener, log::Logger logger);
  ~HTTPServer();

  // Starts serving in the background and returns; a failure to bind, or a listening socket that
  // can no longer accept, is sent to `errors` as "HTTP server error: <cause>" (once).
  void Start(const std::shared_ptr<ErrorChannel>& errors);
  // Graceful stop within kShutdownTimeout; does nothing when not started.
  void Stop();

  // The bound port once started (0 before, or when binding failed).
  int Port() const;

 private:
  std::string host_;
  int port_;
  std::shared_ptr<net::Handler> handler_;
  std::optional<net::Listener> listener_;
  log::Logger log_;
  std::unique_ptr<net::Server> server_;
  bool serving_ = false;
};

}  // namespace corvalt::agent::server
