// Server internals shared by the connection kinds (HTTP/1.1, HTTP/2, the TLS and h2c
// preambles). Only foundation/net sources include this header: it pulls in Asio.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/base/backoff.h"
#include "foundation/net/callers.h"
#include "foundation/net/internal/exchange.h"
#include "foundation/net/internal/loop_group.h"
#include "foundation/net/internal/worker_pool.h"
#include "foundation/net/peer.h"
#include "foundation/net/server.h"

namespace corvalt::net::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using PlainStream = tcp::socket;
using TlsStream = asio::ssl::stream<tcp::socket>;

class ServerCore;

// What a connection is known by from its accept on: its two ends, as accept(2) and getsockname
// gave them, and its caller. A connection whose caller was refused answers every request with 403
// and closes; it is held no longer than `limit` and holds one of its listener's refusal slots.
struct AcceptedConn {
  // As the system gave them, for the judgement of the caller; and as text, for requests and logs.
  std::optional<SocketEnd> local_end;
  SocketEnd remote_end;
  // How it came (its socket left out: the socket is the connection's own).
  Arrival arrival;
  std::string local;
  std::string remote;
  std::shared_ptr<const PeerOwner> peer;
  bool refused = false;
  // Refused with nothing read or written (Admission::kCloseUnread).
  bool close_unread = false;
  SteadyTime limit = SteadyTime::max();
  std::shared_ptr<void> slot;
};

// The limit of a connection's header blocks: the server's, or for a refused caller, whose header
// block is read only to answer it, a small one.
inline size_t ConnHeaderLimit(const ServerOptions& options, const AcceptedConn& conn) {
  constexpr size_t kRefused = 16 * 1024;
  return conn.refused ? std::min(options.max_header_bytes, kRefused) : options.max_header_bytes;
}

// Keeps a server on a shared loop group from being destroyed while something of it is still on
// the loops: a connection, an accept wait, a posted start. A server with loops of its own needs
// none (its loops go with it), and the hold then costs nothing.
class CoreHold {
 public:
  explicit CoreHold(ServerCore& core);
  CoreHold(CoreHold&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  CoreHold& operator=(CoreHold&&) = delete;
  CoreHold(const CoreHold&) = delete;
  CoreHold& operator=(const CoreHold&) = delete;
  ~CoreHold();

 private:
  ServerCore* core_;
};

// Base of every connection object: registration with the server for shutdown, and one lazy
// deadline timer (moving a deadline later is a plain store; the timer re-arms when it fires).
class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  ConnBase(ServerCore& core, asio::any_io_executor executor);
  virtual ~ConnBase();

  // Posted to the connection's thread by the server: graceful (finish running requests, then
  // close) or forced.
  virtual void Shutdown(bool force) = 0;
  asio::any_io_executor executor() { return timer_.get_executor(); }

 protected:
  // No deadline of the connection's is later than `limit`; once it passes, the connection is
  // closed as by a forced shutdown, whatever it was doing.
  void SetLimit(SteadyTime limit);
  // Deadlines are capped by the limit (see SetLimit).
  void SetDeadline(SteadyTime t);
  void SetDeadlineAfter(std::chrono::milliseconds d);
  void ClearDeadline();
  void CancelTimer();
  virtual void OnDeadline() = 0;

  // A context for a request on this connection. Requests hang off one context per connection
  // rather than all off the server's, which every I/O thread would contend for.
  Context::WithCancelResult NewRequestContext();

  // First: released last, after everything else of the connection.
  CoreHold hold_;
  ServerCore& core_;
  asio::steady_timer timer_;

 private:
  void Arm(SteadyTime t);
  SteadyTime deadline_ = SteadyTime::max();
  SteadyTime limit_ = SteadyTime::max();
  SteadyTime armed_at_ = SteadyTime::max();
  bool timer_waiting_ = false;
  std::optional<Context> conn_ctx_;
};

class ServerCore {
 public:
  explicit ServerCore(ServerOptions options);
  ~ServerCore();

  const ServerOptions& options() const { return options_; }
  Handler& handler() { return *options_.handler; }
  asio::ssl::context* ssl() { return ssl_.get(); }

  Status Listen();
  int Port() const { return port_; }
  std::string Addr() const { return addr_; }
  Status Start();
  Status Serve();
  Status Shutdown(SteadyTime deadline);
  void Close();

  // Connection registry.
  void Register(const std::shared_ptr<ConnBase>& conn);
  void Unregister(ConnBase* conn);
  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_relaxed); }

  // A context for a new request: cancelled by the caller's cancel function or a forced stop.
  Context::WithCancelResult NewRequestContext() { return base_ctx_.WithCancel(); }
  // Runs the handler for `ex`: on the calling I/O loop's thread once the current event is
  // handled (when its body is all there), or on a worker.
  void Dispatch(std::shared_ptr<Exchange> ex, bool head_request);
  void RunOnWorker(std::shared_ptr<Exchange> ex, bool head_request);
  // Runs the handler of a dispatched request on the calling thread.
  void RunHandler(const std::shared_ptr<Exchange>& ex, bool head_request);

  // On a shared loop group: what of this server is still there (see CoreHold).
  bool OnSharedLoops() const { return shared_loops_; }
  void Hold();
  void Release();

  void Log(std::string_view message);

 private:
  void Accept();
  void OnAccept(tcp::socket socket, std::optional<SocketEnd> remote, Arrival arrival,
                SteadyTime accepted);
  // The connection's caller judged (when the server has a gate), and the connection begun.
  void Admit(tcp::socket socket, AcceptedConn conn, SteadyTime accepted);
  // The gate's verdict on `answer`, and the connection's peer.
  void Settle(AcceptedConn& conn, PeerAnswer answer);
  void Begin(tcp::socket socket, AcceptedConn conn);
  // Judgements that would wait (see PeerLookup::JudgeAtOnce) are finished one after the other
  // on a worker, so that callers accepted together share one reading of the system's sockets.
  // Past judging_at_most_ callers waiting, one more is closed unread.
  void QueueJudgement(tcp::socket socket, AcceptedConn conn, PendingJudgement pending);
  // The count of callers closed at a full queue since the last, once it takes callers again or
  // the server stops (the first of them was announced as it came).
  void ReportQueueRefusals(int64_t refused);
  void JudgeQueued();
  void StopThreads();

  ServerOptions options_;
  std::shared_ptr<asio::ssl::context> ssl_;
  // The loops: a group of this server's own, or one it shares with others.
  std::shared_ptr<LoopGroup> group_;
  bool shared_loops_ = false;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> accept_backoff_;
  // The pause after a failed accept, until one succeeds.
  Backoff accept_delay_{std::chrono::milliseconds(5), std::chrono::seconds(1)};
  size_t next_ioc_ = 0;
  bool v6_ = false;  // the listener's protocol
  // The listener's own address when it is bound to one: a connection's local end, should
  // getsockname fail.
  std::string listen_addr_;
  int port_ = 0;
  std::string addr_;
  bool started_ = false;

  Context base_ctx_;
  std::function<void()> cancel_all_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns_;
  std::atomic<size_t> running_handlers_{0};
  bool closed_ = false;
  std::atomic<bool> shutting_down_{false};
  size_t holds_ = 0;  // guarded by mu_; see CoreHold

  // Refused connections open on this TLS listener.
  std::shared_ptr<std::atomic<int>> refusing_ = std::make_shared<std::atomic<int>>(0);
  struct QueuedJudgement {
    std::shared_ptr<tcp::socket> socket;
    AcceptedConn conn;
    PendingJudgement pending;
  };
  // See JudgingQueueLimit: a server's connections have no limit, none are set aside.
  const size_t judging_at_most_ = JudgingQueueLimit();
  std::mutex judge_mu_;
  std::deque<QueuedJudgement> judge_queue_;  // guarded by judge_mu_
  bool judging_ = false;                     // guarded by judge_mu_: a worker drains the queue
  RefusalBursts queue_full_;                 // guarded by judge_mu_

  // Last: destroyed first, so running handlers finish while everything they touch still exists.
  WorkerPool pool_;
};

// "ip:port", "[ip]:port" for IPv6.
std::string FormatEndpoint(const tcp::endpoint& ep);

// Protocol entry points; each takes over the stream and any bytes already read from it.
void StartH1(ServerCore& core, PlainStream stream, beast::flat_buffer buffer, AcceptedConn conn);
void StartH1(ServerCore& core, TlsStream stream, beast::flat_buffer buffer, AcceptedConn conn);
void StartH2(ServerCore& core, PlainStream stream, beast::flat_buffer buffer, AcceptedConn conn);
void StartH2(ServerCore& core, TlsStream stream, beast::flat_buffer buffer, AcceptedConn conn);

// The body of the answer to a refused caller (HTTP/2's too), and the whole HTTP/1.1 answer, which
// closes the connection.
inline constexpr std::string_view kForbiddenBody = "forbidden: caller runs as another user\n";
inline constexpr std::string_view kForbiddenResponse =
    "HTTP/1.1 403 Forbidden\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Length: 39\r\n"
    "Connection: close\r\n\r\n"
    "forbidden: caller runs as another user\n";
static_assert(kForbiddenResponse.ends_with(kForbiddenBody) && kForbiddenBody.size() == 39);

// Builds the OpenSSL context of a TLS listener.
Result<std::shared_ptr<asio::ssl::context>> MakeServerSslContext(const TlsConfig& config);

// Percent-decodes a request path; fails on a malformed escape.
std::optional<std::string> UnescapePath(std::string_view raw);
// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"), cached per second.
std::string_view HttpDate();

}  // namespace corvalt::net::internal
