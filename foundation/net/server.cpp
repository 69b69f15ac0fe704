#include "foundation/net/server.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <exception>
#include <future>
#include <thread>

#include "foundation/net/callers.h"
#include "foundation/net/guard.h"
#include "foundation/net/internal/server_core.h"
#include "foundation/net/internal/kept_syns.h"
#include "foundation/net/internal/sockets.h"

namespace corvalt::net {

const Error kErrServerClosed = Error::New("http: Server closed");
const Error kErrConnClosed = Error::New("http: connection closed");
const Error kErrReadTimeout = Error::New("http: request read timeout");
const Error kErrContentLength = Error::New("http: wrote more than the declared Content-Length");
const Error kErrBodyNotAllowed =
    Error::New("http: request method or response status code does not allow body");

namespace internal {

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Whether a listener's address ("0.0.0.0:80", "[::]:80") stands for every address.
bool IsWildcardListen(std::string_view addr) {
  return addr.starts_with("0.0.0.0:") || addr.starts_with("[::]:");
}
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// System error texts in the lower-case form of Go's ("address already in use").
std::string ErrorText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

std::optional<std::string> UnescapePath(std::string_view raw) {
  if (raw.find('%') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = HexDigit(raw[i + 1]);
    int lo = HexDigit(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string_view HttpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second || cached.empty()) {
    cached_second = now;
    cached = fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(now));
  }
  return cached;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(),
                         ep.port());
    }
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// ---- ConnBase

CoreHold::CoreHold(ServerCore& core) : core_(core.OnSharedLoops() ? &core : nullptr) {
  if (core_ != nullptr) core_->Hold();
}

CoreHold::~CoreHold() {
  if (core_ != nullptr) core_->Release();
}

ConnBase::ConnBase(ServerCore& core, asio::any_io_executor executor)
    : hold_(core), core_(core), timer_(std::move(executor)) {}

ConnBase::~ConnBase() = default;

void ConnBase::SetDeadlineAfter(std::chrono::milliseconds d) {
  SetDeadline(SteadyClock::now() + d);
}

void ConnBase::SetLimit(SteadyTime limit) {
  limit_ = limit;
  SetDeadline(deadline_);
}

void ConnBase::ClearDeadline() {
  if (limit_ == SteadyTime::max()) {
    deadline_ = SteadyTime::max();
    return;
  }
  SetDeadline(limit_);
}

void ConnBase::SetDeadline(SteadyTime t) {
  t = std::min(t, limit_);
  if (t == SteadyTime::max()) {
    deadline_ = t;
    return;
  }
  deadline_ = t;
  if (timer_waiting_ && armed_at_ <= t) return;  // fires first and re-arms for the later time
  Arm(t);
}

void ConnBase::Arm(SteadyTime t) {
  armed_at_ = t;
  timer_waiting_ = true;
  timer_.expires_at(t);
  timer_.async_wait([self = shared_from_this(), t](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (self->armed_at_ != t) return;  // superseded by a newer wait
    self->timer_waiting_ = false;
    if (self->deadline_ == SteadyTime::max()) return;
    if (SteadyClock::now() < self->deadline_) {
      self->Arm(self->deadline_);
      return;
    }
    self->deadline_ = SteadyTime::max();
    if (self->limit_ <= SteadyClock::now()) {
      self->Shutdown(/*force=*/true);
      return;
    }
    self->OnDeadline();
  });
}

Context::WithCancelResult ConnBase::NewRequestContext() {
  if (!conn_ctx_) conn_ctx_ = core_.NewRequestContext().ctx;
  return conn_ctx_->WithCancel();
}

void ConnBase::CancelTimer() {
  deadline_ = SteadyTime::max();
  timer_waiting_ = false;
  armed_at_ = SteadyTime::max();
  timer_.cancel();
}

namespace {

// The first steps of a connection before its protocol is known: the TLS handshake (ALPN picks
// h2 or http/1.1) or, on plain listeners, a look at the first bytes for the HTTP/2 preface.
class Preamble final : public ConnBase {
 public:
  Preamble(ServerCore& core, tcp::socket socket, AcceptedConn conn)
      : ConnBase(core, socket.get_executor()), conn_(std::move(conn)) {
    if (core.ssl() != nullptr) {
      tls_.emplace(std::move(socket), *core.ssl());
    } else {
      plain_.emplace(std::move(socket));
    }
  }

  void Start() {
    core_.Register(shared_from_this());
    if (core_.ShuttingDown()) {
      Close();
      return;
    }
    const auto& opts = core_.options();
    SetLimit(conn_.limit);
    if (opts.read_header_timeout.count() > 0) SetDeadlineAfter(opts.read_header_timeout);
    if (tls_) {
      tls_->async_handshake(
          asio::ssl::stream_base::server,
          [self = Self()](const boost::system::error_code& ec) { self->OnHandshake(ec); });
    } else {
      Sniff();
    }
  }

  void Shutdown(bool) override { Close(); }

 private:
  std::shared_ptr<Preamble> Self() {
    return std::static_pointer_cast<Preamble>(shared_from_this());
  }

  tcp::socket& Socket() { return tls_ ? tls_->next_layer() : *plain_; }

  void OnHandshake(const boost::system::error_code& ec) {
    if (closed_) return;
    if (ec) {
      // A refused caller's failed handshake was logged with its refusal already.
      if (!conn_.refused) {
        core_.Log(fmt::format("http: TLS handshake error from {}: {}", conn_.remote, ec.message()));
      }
      Close();
      return;
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(tls_->native_handle(), &proto, &len);
    bool h2 = std::string_view(reinterpret_cast<const char*>(proto), len) == "h2";
    HandOver();
    if (h2) {
      StartH2(core_, std::move(*tls_), std::move(buf_), std::move(conn_));
    } else {
      StartH1(core_, std::move(*tls_), std::move(buf_), std::move(conn_));
    }
  }

  void Sniff() {
    plain_->async_read_some(
        buf_.prepare(4096),
        [self = Self()](const boost::system::error_code& ec, size_t n) { self->OnSniff(ec, n); });
  }

  void OnSniff(const boost::system::error_code& ec, size_t n) {
    if (closed_) return;
    if (ec) {
      Close();
      return;
    }
    buf_.commit(n);
    auto data = buf_.data();
    std::string_view got(static_cast<const char*>(data.data()), data.size());
    size_t k = std::min(got.size(), kH2Preface.size());
    if (got.substr(0, k) != kH2Preface.substr(0, k)) {
      HandOver();
      StartH1(core_, std::move(*plain_), std::move(buf_), std::move(conn_));
    } else if (k == kH2Preface.size()) {
      HandOver();
      StartH2(core_, std::move(*plain_), std::move(buf_), std::move(conn_));
    } else {
      Sniff();  // a prefix of the preface so far
    }
  }

  void HandOver() {
    CancelTimer();
    closed_ = true;
    core_.Unregister(this);
  }

  void OnDeadline() override { Close(); }

  void Close() {
    if (closed_) return;
    closed_ = true;
    CancelTimer();
    boost::system::error_code ec;
    Socket().close(ec);
    core_.Unregister(this);
  }

  AcceptedConn conn_;
  std::optional<TlsStream> tls_;
  std::optional<PlainStream> plain_;
  beast::flat_buffer buf_;
  bool closed_ = false;
};

}  // namespace

// ---- ServerCore

ServerCore::ServerCore(ServerOptions options)
    : options_(std::move(options)),
      base_ctx_(Context::Background()),
      pool_(static_cast<size_t>(std::max(1, options_.max_workers))) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  base_ctx_ = std::move(ctx);
  cancel_all_ = std::move(cancel);
  if (!options_.callers && options_.handler) options_.callers = GuardCallers(*options_.handler);
  if (options_.loop && options_.loop->group_) {
    group_ = options_.loop->group_;
    shared_loops_ = true;
    return;
  }
  int n = options_.io_threads;
  if (n <= 0) {
    n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  }
  // The loops run on this server's workers, so a loop handed over to another thread costs no
  // thread beyond those its handlers need anyway.
  group_ = std::make_shared<LoopGroup>(n, &pool_, [this](std::string_view text) { Log(text); });
}

ServerCore::~ServerCore() {
  Close();
  if (!shared_loops_) return;
  // The shared loops go on: what of this server is still queued there (the last events of
  // closed connections, handlers that ignored their cancellation) must be done first.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return holds_ == 0; });
}

void ServerCore::Hold() {
  std::lock_guard lock(mu_);
  ++holds_;
}

void ServerCore::Release() {
  // Notified under the lock: the destructor waiting for the last release cannot return (and
  // free the lock) before this call is done with it.
  std::lock_guard lock(mu_);
  if (--holds_ == 0) cv_.notify_all();
}

void ServerCore::Log(std::string_view message) {
  if (options_.error_log) {
    options_.error_log(message);
  } else {
    fmt::print(stderr, "{}\n", message);
  }
}

Status ServerCore::Listen() {
  std::lock_guard lock(mu_);
  if (closed_ || shutting_down_) return Fail(kErrServerClosed);
  if (acceptor_) return Ok();
  if (!options_.handler) return Failf("http server: no handler");
  if (options_.tls && !ssl_) {
    auto ssl = MakeServerSslContext(*options_.tls);
    if (!ssl) return Fail(ssl.error());
    ssl_ = std::move(*ssl);
  }
  Listener listener;
  if (options_.listener && options_.listener->Valid()) {
    listener = std::move(*options_.listener);
    options_.listener.reset();
  } else {
    auto l = Listener::Listen(options_.address, options_.port);
    if (!l) return Fail(l.error());
    listener = std::move(*l);
  }
  port_ = listener.Port();
  addr_ = listener.Addr();
  if (!IsWildcardListen(addr_)) listen_addr_ = addr_;
  bool v6 = listener.IsV6();
  v6_ = v6;
  auto acceptor = std::make_unique<tcp::acceptor>(group_->ioc(0));
  boost::system::error_code ec;
  acceptor->assign(v6 ? tcp::v6() : tcp::v4(), static_cast<int>(listener.Release()), ec);
  // Connections are taken with accept4 by hand, which must not block when a client that was
  // waiting gave up.
  if (!ec) acceptor->native_non_blocking(true, ec);
  if (ec) return Failf("listen tcp {}: {}", addr_, ErrorText(ec));
  acceptor_ = std::move(acceptor);
  return Ok();
}

Status ServerCore::Start() {
  if (auto st = Listen(); !st) return st;
  {
    std::lock_guard lock(mu_);
    if (started_) return Ok();
    started_ = true;
  }
  group_->Start();
  asio::post(group_->ioc(0), [this, hold = CoreHold(*this)] { Accept(); });
  return Ok();
}

void ServerCore::Accept() {
  if (!acceptor_ || !acceptor_->is_open() || shutting_down_) return;
  // Asio's accept makes inheritable sockets: connections are taken by hand once the listener
  // is ready, close-on-exec from the start.
  acceptor_->async_wait(
      tcp::acceptor::wait_read, [this, hold = CoreHold(*this)](boost::system::error_code ec) {
        tcp::socket socket(group_->ioc(next_ioc_));
        std::optional<SocketEnd> remote;
        Arrival arrival;
        if (!ec) {
          if (shutting_down_ || !acceptor_->is_open()) return;
          auto fd = AcceptSocket(acceptor_->native_handle(), ec, &remote, &arrival);
          if (ec == asio::error::would_block || ec == asio::error::connection_aborted) {
            Accept();  // the client gave up meanwhile
            return;
          }
          if (!ec) {
            ++next_ioc_;
            socket.assign(v6_ ? tcp::v6() : tcp::v4(), fd, ec);
          }
        }
        if (ec) {
          if (ec == asio::error::operation_aborted || shutting_down_ || !acceptor_->is_open())
            return;
          // Running out of descriptors and the like pass; retry with a growing pause, as a busy
          // server must not spin on accept.
          const auto delay =
              std::chrono::duration_cast<std::chrono::milliseconds>(accept_delay_.Next());
          Log(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), delay.count()));
          if (!accept_backoff_)
            accept_backoff_ = std::make_unique<asio::steady_timer>(group_->ioc(0));
          accept_backoff_->expires_after(delay);
          accept_backoff_->async_wait(
              [this, hold = CoreHold(*this)](const boost::system::error_code& e) {
                if (!e) Accept();
              });
          return;
        }
        accept_delay_.Reset();
        OnAccept(std::move(socket), std::move(remote), arrival, SteadyClock::now());
        Accept();
      });
}

void ServerCore::OnAccept(tcp::socket socket, std::optional<SocketEnd> remote, Arrival arrival,
                          SteadyTime accepted) {
  if (!remote) {
    // Who called cannot be told, so neither can whether the caller may: nothing of it is read.
    boost::system::error_code ec;
    socket.close(ec);
    return;
  }
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto executor = socket.get_executor();
  asio::post(executor, [this, hold = CoreHold(*this), s = std::move(socket), remote = *remote,
                        arrival, accepted]() mutable {
    AcceptedConn conn;
    conn.remote_end = remote;
    conn.arrival = arrival;
    conn.arrival.socket = -1;
    conn.remote = remote.Text();
    conn.local_end = LocalEnd(s.native_handle());
    conn.local = conn.local_end ? conn.local_end->Text() : listen_addr_;
    Admit(std::move(s), std::move(conn), accepted);
  });
}

void ServerCore::Admit(tcp::socket socket, AcceptedConn conn, SteadyTime accepted) {
  Arrival arrival = conn.arrival;
  arrival.socket = static_cast<std::intptr_t>(socket.native_handle());
  if (!options_.callers) {
    // Looked up on the first request that asks, with our end as it is then.
    conn.peer = std::make_shared<const PeerOwner>(conn.local_end, conn.remote_end, arrival);
    Begin(std::move(socket), std::move(conn));
    return;
  }
  // A judgement that would wait for a reading of the system's sockets must not hold this loop's
  // other connections.
  auto first = JudgePeerAtOnce(conn.local_end, conn.remote_end, accepted, arrival);
  if (auto* pending = std::get_if<PendingJudgement>(&first)) {
    QueueJudgement(std::move(socket), std::move(conn), std::move(*pending));
    return;
  }
  Settle(conn, std::move(std::get<PeerAnswer>(first)));
  Begin(std::move(socket), std::move(conn));
}

void ServerCore::Settle(AcceptedConn& conn, PeerAnswer answer) {
  const Admission admission = options_.callers->Decide(answer, conn.remote);
  conn.refused = admission != Admission::kServe;
  conn.close_unread = admission == Admission::kCloseUnread;
  conn.peer = std::make_shared<const PeerOwner>(conn.local_end, conn.remote_end, std::move(answer));
}

void ServerCore::QueueJudgement(tcp::socket socket, AcceptedConn conn, PendingJudgement pending) {
  std::unique_lock lock(judge_mu_);
  if (judge_queue_.size() >= judging_at_most_) {
    const bool announce = queue_full_.Refused();
    lock.unlock();
    // A flood of callers that all wait for readings: past this many, one is closed unread
    // before their descriptors leave none for the callers found at once.
    boost::system::error_code ec;
    RefuseUnread(socket.native_handle(), {});
    socket.close(ec);
    if (announce) {
      Log(
          fmt::format("http: judging queue full ({} callers wait for a reading of the system's "
                      "sockets); closing new callers unread",
                      judging_at_most_));
    }
    return;
  }
  const std::optional<int64_t> refused = queue_full_.LetThrough();
  judge_queue_.push_back(QueuedJudgement{
      .socket = std::make_shared<tcp::socket>(std::move(socket)),
      .conn = std::move(conn),
      .pending = std::move(pending),
  });
  const bool start = !std::exchange(judging_, true);
  lock.unlock();
  if (refused) ReportQueueRefusals(*refused);
  if (start) pool_.Submit([this, hold = std::make_shared<CoreHold>(*this)] { JudgeQueued(); });
}

void ServerCore::ReportQueueRefusals(int64_t refused) {
  Log(fmt::format("http: closed {} callers unread at a full judging queue (at most {} wait)",
                  refused, judging_at_most_));
}

void ServerCore::JudgeQueued() {
  for (;;) {
    QueuedJudgement next;
    {
      std::lock_guard lock(judge_mu_);
      if (judge_queue_.empty()) {
        judging_ = false;
        return;
      }
      next = std::move(judge_queue_.front());
      judge_queue_.pop_front();
    }
    Settle(next.conn, FinishJudgement(next.pending));
    auto executor = next.socket->get_executor();
    asio::post(executor, [this, hold = CoreHold(*this), next = std::move(next)]() mutable {
      Begin(std::move(*next.socket), std::move(next.conn));
    });
  }
}

void ServerCore::Begin(tcp::socket socket, AcceptedConn conn) {
  if (ShuttingDown()) {
    boost::system::error_code ec;
    socket.close(ec);
    return;
  }
  if (conn.refused) {
    boost::system::error_code ec;
    if (conn.close_unread) {
      // Nobody is left to answer, or nobody who completed the connection.
      socket.close(ec);
      return;
    }
    if (!ssl_) {
      // Nothing of the caller is read: it gets its answer and the connection ends.
      RefuseUnread(socket.native_handle(), kForbiddenResponse);
      socket.close(ec);
      return;
    }
    // A TLS caller can only read an answer after a handshake, which costs the listener: a few
    // such connections at once, each for a short time.
    if (refusing_->fetch_add(1) >= kMaxRefusedConnections) {
      refusing_->fetch_sub(1);
      RefuseUnread(socket.native_handle(), {});
      socket.close(ec);
      return;
    }
    conn.slot = std::shared_ptr<void>(nullptr, [count = refusing_](void*) { count->fetch_sub(1); });
    conn.limit = SteadyClock::now() + kRefusedConnectionTime;
    std::make_shared<Preamble>(*this, std::move(socket), std::move(conn))->Start();
    return;
  }
  if (!options_.tls && !options_.h2c) {
    StartH1(*this, std::move(socket), beast::flat_buffer(), std::move(conn));
    return;
  }
  std::make_shared<Preamble>(*this, std::move(socket), std::move(conn))->Start();
}

void ServerCore::Register(const std::shared_ptr<ConnBase>& conn) {
  std::lock_guard lock(mu_);
  conns_.emplace(conn.get(), conn);
}

void ServerCore::Unregister(ConnBase* conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn);
  if (shutting_down_ && conns_.empty()) cv_.notify_all();
}

void ServerCore::Dispatch(std::shared_ptr<Exchange> ex, bool head_request) {
  running_handlers_.fetch_add(1, std::memory_order_relaxed);
  // Dispatched by a loop's runner (not by a handler it is running): the handler runs on this
  // thread once the event that read the request is handled.
  PendingRun run{std::move(ex), head_request, this};
  if (group_->RunAfterEvent(run)) return;
  RunOnWorker(std::move(run.ex), head_request);
}

void ServerCore::RunOnWorker(std::shared_ptr<Exchange> ex, bool head_request) {
  pool_.Submit([this, ex = std::move(ex), head_request] { RunHandler(ex, head_request); });
}

void ServerCore::RunHandler(const std::shared_ptr<Exchange>& ex, bool head_request) {
  ExchangeBodyReader body(*ex);
  ExchangeResponseWriter writer(*ex, head_request);
  Request& req = ex->request();
  req.body = &body;
  bool ok = false;
  try {
    handler().Serve(req, writer);
    ok = true;
  } catch (const std::exception& e) {
    Log(fmt::format("http: panic serving {}: {}", req.remote_addr, e.what()));
  } catch (...) {
    Log(fmt::format("http: panic serving {}: unknown exception", req.remote_addr));
  }
  if (ok) {
    writer.Finish();
  } else {
    writer.Abort();
  }
  req.body = nullptr;
  ex->Cancel();  // the request is over; anything tied to its context stops
  if (running_handlers_.fetch_sub(1) == 1 && shutting_down_) {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
}

Status ServerCore::Serve() {
  if (auto st = Start(); !st) return st;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return shutting_down_.load() || closed_; });
  return Fail(kErrServerClosed);
}

Status ServerCore::Shutdown(SteadyTime deadline) {
  // Called by a handler on a loop's thread (of this server or another), the waits below would
  // hold that loop.
  HandlerWillWait();
  std::vector<std::shared_ptr<ConnBase>> conns;
  bool started;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    started = started_;
    shutting_down_ = true;
    cv_.notify_all();  // Serve() returns
    for (auto& [ptr, weak] : conns_) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  auto post_all = [&](bool force) {
    for (auto& c : conns) {
      asio::post(c->executor(), [c, force] { c->Shutdown(force); });
    }
  };
  if (started) {
    // Closed on its own thread, and before any connection is told to stop: once a client sees
    // its idle connection close, new connections are refused.
    std::promise<void> closed;
    asio::post(group_->ioc(0), [this, &closed] {
      boost::system::error_code ec;
      if (acceptor_) acceptor_->close(ec);
      if (accept_backoff_) accept_backoff_->cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  } else if (acceptor_) {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
  post_all(false);

  bool clean;
  {
    std::unique_lock lock(mu_);
    clean =
        cv_.wait_until(lock, deadline, [this] { return conns_.empty() && running_handlers_ == 0; });
  }
  if (!clean) {
    cancel_all_();
    // Let go of outside the lock: the loop may have closed and dropped a connection meanwhile,
    // and its end here releases its hold on this server, which takes the lock.
    conns.clear();
    {
      std::lock_guard lock(mu_);
      for (auto& [ptr, weak] : conns_) {
        if (auto c = weak.lock()) conns.push_back(std::move(c));
      }
    }
    post_all(true);
    // Forced closes are quick; handlers that ignore their context are not waited for here.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return conns_.empty(); });
  }
  conns.clear();
  StopThreads();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  int64_t refused = 0;
  {
    std::lock_guard lock(judge_mu_);
    refused = queue_full_.Take();
  }
  if (refused > 0) ReportQueueRefusals(refused);
  if (!clean) return Fail(kErrDeadlineExceeded);
  return Ok();
}

void ServerCore::Close() { (void)Shutdown(SteadyTime::min()); }

void ServerCore::StopThreads() {
  // Shared loops stay for the other servers on them.
  if (!shared_loops_) group_->Stop();
}

}  // namespace internal

// ---- Listener

Result<Listener> Listener::Listen(std::string_view host, int port) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  std::string shown = internal::JoinHostPort(host, port);
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return Failf("listen tcp {}: {}: {}", shown, op, internal::ErrorText(ec));
  };
  if (port < 0 || port > 65535) return Failf("listen tcp {}: invalid port", shown);
  asio::io_context ioc;
  boost::system::error_code ec;
  tcp::endpoint ep;
  bool any = host.empty();
  if (any) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec) {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(std::string(host), "", ec);
      if (ec || results.empty()) {
        return Failf("listen tcp {}: lookup {}: {}", shown, host,
                     ec ? internal::ErrorText(ec) : std::string("no such host"));
      }
      addr = results.begin()->endpoint().address();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          addr = r.endpoint().address();
          break;
        }
      }
    }
    ep = tcp::endpoint(addr, static_cast<unsigned short>(port));
  }
  tcp::acceptor acceptor(ioc);
  auto open = [&](const tcp& protocol) {
    auto fd = internal::OpenSocket(protocol.family(), protocol.type(), protocol.protocol(), ec);
    if (!ec) acceptor.assign(protocol, fd, ec);
  };
  open(ep.protocol());
  if (ec && any) {
    // No IPv6 on this host: every IPv4 interface then.
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    open(ep.protocol());
  }
  if (ec == asio::error::address_family_not_supported && ep.protocol() == tcp::v6()) {
    // An IPv6 address asked for on a kernel without IPv6 (or with it switched off at boot).
    return Failf("listen tcp {}: socket: {} (this system has no IPv6)", shown,
                 internal::ErrorText(ec));
  }
  if (ec) return fail("socket", ec);
  if (any && ep.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
  // Lets a restarted program bind while old connections linger in TIME_WAIT. (On Windows the
  // same option would let another socket take the port over.)
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  // Where a connection came from is told by the path of its SYN, which the kernel keeps only
  // when asked before it comes.
  (void)internal::KeepSyns(static_cast<std::intptr_t>(acceptor.native_handle()));
  acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  auto local = acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  Listener l;
  l.v6_ = ep.protocol() == tcp::v6();
  l.port_ = local.port();
  l.addr_ = internal::FormatEndpoint(local);
  l.handle_ = static_cast<std::intptr_t>(acceptor.release(ec));
  if (ec) return fail("release", ec);
  return l;
}

Listener::Listener(Listener&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)),
      v6_(other.v6_),
      port_(other.port_),
      addr_(std::move(other.addr_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kInvalid);
    v6_ = other.v6_;
    port_ = other.port_;
    addr_ = std::move(other.addr_);
  }
  return *this;
}

Listener::~Listener() { Close(); }

std::intptr_t Listener::Release() { return std::exchange(handle_, kInvalid); }

void Listener::Close() {
  if (handle_ == kInvalid) return;
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.assign(v6_ ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                  static_cast<asio::ip::tcp::acceptor::native_handle_type>(handle_), ec);
  acceptor.close(ec);
  handle_ = kInvalid;
}

// ---- ServerLoop

std::shared_ptr<ServerLoop> ServerLoop::New(int io_threads, std::string name) {
  std::shared_ptr<ServerLoop> loop(new ServerLoop());
  loop->group_ =
      std::make_shared<internal::LoopGroup>(io_threads, nullptr, nullptr, std::move(name));
  return loop;
}

ServerLoop::~ServerLoop() = default;

// ---- Server

class Server::Impl : public internal::ServerCore {
 public:
  using ServerCore::ServerCore;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;
Status Server::Listen() { return impl_->Listen(); }
int Server::Port() const { return impl_->Port(); }
std::string Server::Addr() const { return impl_->Addr(); }
Status Server::Start() { return impl_->Start(); }
Status Server::Serve() { return impl_->Serve(); }
Status Server::Shutdown(SteadyTime deadline) { return impl_->Shutdown(deadline); }
void Server::Close() { impl_->Close(); }

Status ListenAndServe(std::string address, int port, std::shared_ptr<Handler> handler) {
  ServerOptions opts;
  opts.address = std::move(address);
  opts.port = port;
  opts.handler = std::move(handler);
  Server server(std::move(opts));
  return server.Serve();
}

}  // namespace corvalt::net
