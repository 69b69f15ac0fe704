// Each connection runs its own Asio context on one I/O thread; every nghttp2 call happens there.
// Callers block on the connection's mutex and condition variable. The health check is a step on
// the program's timer (or a test's, on a clock it moves) that posts the PING to the I/O thread.
#include "foundation/net/h2client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/base/strings.h"
#include "foundation/supervise/timer.h"

namespace corvalt::net {

// HealthStep hands this to Kill, which makes it the connection's fatal error and the error of each
// stream still open, so WaitHeaders and Read return it.
const Error kErrPingTimeout = Error::New("http2: no answer to ping: connection dropped");

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Receive windows in bytes: 1 << 20 is 1 MiB for one stream, 4 << 20 is 4 MiB for the whole
// connection. Credit returns as Read takes data, so these also bound what piles up in
// StreamState::data; four streams with full, unread windows use up the connection's share.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 4 << 20;
// 16 << 10 is 16384 bytes. async_read_until fails when the buffer fills without a blank line, and
// Run's catch block then kills the connection.
constexpr size_t kMaxProxyReply = 16 << 10;

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string authority;
  std::string path;
  std::string user;  // proxy URLs only: "user:password"
};

// Fails on a missing "://", a scheme other than http or https, an empty authority and an unclosed
// bracket. The port stays text and is not checked here; it goes to the resolver as it is.
Result<Target> ParseTarget(std::string_view url, bool proxy) {
  Target t;
  auto sep = url.find("://");
  if (sep == std::string_view::npos)
    return Fail(Error::New("parse url \"" + std::string(url) + "\""));
  std::string scheme = ToLower(url.substr(0, sep));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return Fail(Error::New("unsupported scheme \"" + scheme + "\""));
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  t.path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (!t.path.empty() && t.path[0] != '/') t.path = "/" + t.path;
  // The last '@' is the separator, so a password may contain one: "user:p@ss@proxy:3128" gives
  // user "user:p@ss" and leaves "proxy:3128".
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    t.user = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  if (auth.empty()) return Fail(Error::New("parse url \"" + std::string(url) + "\": no host"));
  // Brackets are handled before the search for a colon, since an IPv6 address has colons of its
  // own and rfind would take its last group for a port.
  if (auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return Fail(Error::New("parse url: bad address"));
    t.host = std::string(auth.substr(1, close - 1));
    if (close + 1 < auth.size() && auth[close + 1] == ':') t.port = auth.substr(close + 2);
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(auth.substr(0, colon));
    t.port = std::string(auth.substr(colon + 1));
  } else {
    t.host = std::string(auth);
  }
  if (t.port.empty()) t.port = t.tls ? "443" : (proxy ? "80" : "80");
  t.authority =
      (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
  (void)proxy;
  return t;
}

// Standard Base64 with padding: "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
// Testing i + 2 against the size, rather than subtracting from the size, keeps inputs shorter than
// two bytes from wrapping around.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise spread its
    // sign over the bits of its neighbours.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte is left over. For "M" (77) the first six bits are 77 >> 2 = 19, 'T'; the other two,
  // moved up by four, give 16, 'Q'.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Expects a lower-case name. HTTP/2 does not carry fields that describe a single HTTP/1
// connection, and the host already travels as ":authority".
bool IsConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host" || lower == "te";
}

class Session;

// One request stream. Guarded by its session's mutex.
struct StreamState {
  int32_t id = -1;
  // This and body_sent need no lock: Submit fills the body before the state is shared, and
  // afterwards ReadBody alone touches them, on the I/O thread.
  std::string request_body;
  size_t body_sent = 0;
  bool headers_done = false;
  int status = 0;
  Headers headers;
  Headers trailers;
  std::string data;  // received, not yet read
  // Set by an END_STREAM flag and also when the stream closes after a failure, so it does not mean
  // success: look at `error` first, as WaitHeaders and Read do.
  bool ended = false;
  std::optional<Error> error;
};

// One HTTP/2 connection with its I/O thread. The order of use is Init once, then WaitReady, then
// Submit, WaitHeaders and Read for each stream. It must be owned by a shared_ptr, because the
// health check reaches it through weak_from_this.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Target target, std::string proxy_url, const H2ClientOptions& options)
      : target_(std::move(target)),
        proxy_url_(std::move(proxy_url)),
        options_(options),
        ssl_ctx_(asio::ssl::context::tls_client),
        stream_(io_, ssl_ctx_),
        work_(asio::make_work_guard(io_)),
        timer_(options_.timer ? options_.timer : supervise::SharedTimer()) {}

  // Shutdown joins the I/O thread, so the last reference must not be dropped on that thread. This
  // is why the handlers posted to io_ capture `this` or a stream, and not a shared_ptr to the
  // session.
  ~Session() { Shutdown(); }

  // The thread starts last. An earlier failure leaves nothing running, and Shutdown copes with
  // that by testing for a joinable thread and a non-null ng_.
  Status Init() {
    if (target_.tls) {
      if (options_.ca_pem.empty()) {
        // Trusted roots can still be set on the context at this point, because the existing SSL
        // object looks them up in the context's certificate store during the handshake.
        ssl_ctx_.set_default_verify_paths();
      } else {
        boost::system::error_code ec;
        ssl_ctx_.add_certificate_authority(asio::buffer(options_.ca_pem), ec);
        if (ec) return Fail(Error::New("load trusted roots: " + ec.message()));
      }
      // The stream's SSL object exists already: settings go to it, not to the context.
      stream_.set_verify_mode(asio::ssl::verify_peer);
      // ALPN's wire format puts a length byte before each protocol name. Only h2 is offered, and
      // Run checks that the server really chose it.
      static const unsigned char kAlpn[] = {2, 'h', '2'};
      SSL* ssl = stream_.native_handle();
      SSL_set_alpn_protos(ssl, kAlpn, sizeof(kAlpn));
      SSL_set_tlsext_host_name(ssl, target_.host.c_str());
      // Host names and addresses are both checked against the certificate.
      SSL_set1_host(ssl, target_.host.c_str());
    }
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::OnStreamClose);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // Credit goes back only as the reader consumes, so a slow reader slows the server.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // `this` comes back as the `user` argument of the static callbacks. nghttp2 copies the
    // callbacks and the options, so both can be freed right after, whether or not the call
    // succeeded.
    int rv = nghttp2_session_client_new2(&ng_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Fail(Error::New(std::string("http2: ") + nghttp2_strerror(rv)));
    // This only queues the frame. Flush sends nothing before ready_ is set, so the settings wait
    // for the TCP, proxy and TLS steps to finish.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, 2);
    // The initial window setting applies to streams only; the connection's own window has to be
    // raised separately, under stream id 0.
    nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    // Must be set before Run can read it. The first health step is counted from here, so time
    // spent connecting uses up part of ping_after.
    last_frame_ = timer_->Now();
    asio::co_spawn(io_, Run(), asio::detached);
    io_thread_ = std::thread([this] {
#if defined(__linux__)
      pthread_setname_np(pthread_self(), "h2-io");
#endif
      io_.run();
    });
    return Ok();
  }

  // Waits until the connection is up (or has failed).
  Status WaitReady(const Context& ctx) {
    // The callback takes mu_ before notifying; otherwise a cancellation falling between the
    // predicate's test and the sleep would be missed. Being declared before the lock, the
    // registration is released after mu_ is, so a callback waiting for mu_ can finish.
    auto cb = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_ || dead_ || ctx.Done(); });
    // Tested before ready_, which stays true on a connection that came up and died later.
    if (dead_) return Fail(*dead_);
    if (!ready_) return Fail(*ctx.Err());
    return Ok();
  }

  // A GOAWAY makes this false for new requests while streams already open carry on; Do then opens
  // another connection for the origin.
  bool Usable() {
    std::lock_guard lock(mu_);
    return !dead_ && !going_away_;
  }
  bool Idle() {
    std::lock_guard lock(mu_);
    return streams_.empty();
  }

  // Takes over the request's body and waits until the I/O thread has queued the request. Calling
  // it on the I/O thread would make that thread wait for itself.
  Result<std::shared_ptr<StreamState>> Submit(H2Request& req, const std::string& path) {
    auto st = std::make_shared<StreamState>();
    st->request_body = std::move(req.body);
    std::vector<std::pair<std::string, std::string>> fields;
    // HTTP/2 requires the pseudo-header fields to come before the ordinary ones, and names to be
    // in lower case.
    fields.emplace_back(":method", req.method);
    fields.emplace_back(":scheme", target_.tls ? "https" : "http");
    fields.emplace_back(":authority", target_.authority);
    fields.emplace_back(":path", path);
    for (const auto& f : req.headers) {
      std::string lower = ToLower(f.name);
      if (lower.empty() || IsConnectionSpecific(lower)) continue;
      std::string value = f.value;
      // These three characters are not allowed in a field value. Each becomes one space, so the
      // length of the value stays the same.
      for (char& c : value) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
      }
      fields.emplace_back(std::move(lower), std::move(value));
    }
    std::promise<Status> done;
    auto fut = done.get_future();
    // Borrows the caller's locals by reference. That holds only because fut.get() below waits, so
    // every path through the lambda has to set `done`.
    asio::post(io_, [&, this] {
      std::vector<nghttp2_nv> nva;
      for (auto& [n, v] : fields) {
        // Without the no-copy flags nghttp2 copies names and values, so `fields` has to outlive
        // the submit call only.
        nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                       n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
      }
      nghttp2_data_provider prd;
      // nghttp2 keeps this raw pointer while it sends the body. The entry in streams_ owns the
      // state until the stream closes. The provider is passed for an empty body too; ReadBody then
      // reports the end at once.
      prd.source.ptr = st.get();
      prd.read_callback = &Session::ReadBody;
      int32_t id;
      {
        std::lock_guard lock(mu_);
        if (dead_) {
          done.set_value(Fail(*dead_));
          return;
        }
        // Only queues the request and runs none of the callbacks, so holding mu_ here cannot
        // collide with their own locking.
        id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), &prd, st.get());
        if (id < 0) {
          done.set_value(
              Fail(Error::New(std::string("http2: submit request: ") + nghttp2_strerror(id))));
          return;
        }
        st->id = id;
        streams_[id] = st;
      }
      // Called after mu_ is released, because Flush takes it and the mutex is not recursive.
      Flush();
      done.set_value(Ok());
    });
    if (auto s = fut.get(); !s) return Fail(s.error());
    return st;
  }

  // Waits for the response headers.
  Status WaitHeaders(const Context& ctx, StreamState& st) {
    auto cb = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return st.headers_done || st.error || st.ended || ctx.Done(); });
    // Headers win over a later error or cancellation: once they are in, the caller gets the
    // response and meets the failure while reading the body.
    if (st.headers_done) return Ok();
    if (st.error) return Fail(*st.error);
    if (ctx.Done()) return Fail(*ctx.Err());
    return Fail(Error::New("http2: stream ended before its response headers"));
  }

  Result<size_t> Read(const Context& ctx, StreamState& st, char* buf, size_t n) {
    size_t got = 0;
    {
      auto cb = ctx.OnCancel([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !st.data.empty() || st.ended || st.error || ctx.Done(); });
      // Bytes already received are handed out before an error or a cancellation is reported, and 0
      // is left for a stream that ended cleanly with nothing buffered. With 10 bytes waiting and n
      // = 4, three calls return 4, 4 and 2.
      if (!st.data.empty()) {
        got = std::min(n, st.data.size());
        std::memcpy(buf, st.data.data(), got);
        st.data.erase(0, got);
      } else if (st.error) {
        return Fail(*st.error);
      } else if (ctx.Done()) {
        return Fail(*ctx.Err());
      } else {
        return size_t{0};
      }
    }
    int32_t id = st.id;
    // Hands credit for the bytes just read back to nghttp2, on the thread that owns it; the Flush
    // sends the window update this may produce. Without it the server would stop once the window
    // was used up.
    asio::post(io_, [this, id, got] {
      if (!ng_) return;
      nghttp2_session_consume(ng_, id, got);
      Flush();
    });
    return got;
  }

  Headers TrailersOf(const StreamState& st) {
    std::lock_guard lock(mu_);
    return st.trailers;
  }

  // Resets a stream that has not ended.
  void Cancel(const std::shared_ptr<StreamState>& st) {
    // The state is tested on the I/O thread and not at the time of the call, since the stream may
    // end before this runs. For an ended stream or a dead connection it does nothing.
    asio::post(io_, [this, st] {
      {
        std::lock_guard lock(mu_);
        if (st->ended || dead_ || st->id < 0) return;
        // Recorded before the reset goes out, so that OnStreamClose finds an error already there
        // and does not blame the server.
        if (!st->error) st->error = Error::New("http2: stream cancelled");
      }
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
      Flush();
    });
  }

  void Shutdown() {
    {
      // Health steps are stopped first. ScheduleHealth tests the flag under the same mutex, so a
      // step running right now cannot schedule another after this.
      std::lock_guard lock(health_mu_);
      health_stopped_ = true;
      if (health_id_) timer_->Cancel(health_id_);
    }
    // Kill belongs to the I/O thread, so it is posted. Closing the socket aborts the pending read
    // and write; with the work guard gone as well, io_.run() runs out of work and the join
    // returns.
    asio::post(io_, [this] { Kill(Error::New("http2: connection closed")); });
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
    // Only after the join: until then a handler could still be using the nghttp2 session.
    if (ng_) {
      nghttp2_session_del(ng_);
      ng_ = nullptr;
    }
  }

 private:
  // The health check's next step at `when`, unless the connection was shut down or the check
  // has ended (never).
  void ScheduleHealth(SteadyTime when) {
    std::lock_guard lock(health_mu_);
    if (health_stopped_ || when == SteadyTime::max()) return;
    // A step that runs while the last owner lets go holds the session for its length; one that
    // comes after finds nothing to check.
    health_id_ = timer_->At(when, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->ScheduleHealth(self->HealthStep());
    });
  }

  // A PING goes out after `ping_after` without a frame received, and the connection is dropped
  // when its answer has not come within `ping_timeout`. Returns when to look again; never once
  // the connection is dead. Timer only, one step at a time.
  SteadyTime HealthStep() {
    constexpr SteadyTime kNever = SteadyTime::max();
    {
      std::lock_guard lock(mu_);
      if (dead_) return kNever;
    }
    // The previous step sent a PING and its time is up. Only an acknowledgement counts as the
    // answer; other frames received meanwhile do not save the connection.
    if (ping_out_) {
      ping_out_ = false;
      if (ping_acks_.load() == acks_at_ping_) {
        asio::post(io_, [this] { Kill(kErrPingTimeout); });
        return kNever;
      }
    }
    const SteadyTime now = timer_->Now();
    // With the defaults and a last frame at 0 s, the step at 30 s sends a PING and looks again at
    // 40 s. If the answer came at 31 s, that step returns 61 s. A frame at 20 s would have made
    // the first step return 50 s without a PING.
    const SteadyTime due = last_frame_.load() + options_.ping_after;
    if (now < due) return due;
    // Counted before the PING is posted; a quick answer could otherwise be included in the count
    // already and look as if it had not come.
    acks_at_ping_ = ping_acks_.load();
    ping_out_ = true;
    asio::post(io_, [this] {
      if (!ng_ || socket_closed_) return;
      nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, nullptr);
      Flush();
    });
    return now + options_.ping_timeout;
  }

  // The connection's life on the I/O thread: connect, open the proxy tunnel if there is one, do
  // the TLS handshake, then feed received bytes to nghttp2 until the connection ends. Asio's
  // failures arrive as exceptions and end in the catch block, which turns them into Kill.
  asio::awaitable<void> Run() {
    try {
      tcp::resolver resolver(io_);
      tcp::socket& sock = stream_.next_layer();
      Target dial = target_;
      std::optional<Target> proxy;
      if (!proxy_url_.empty()) {
        auto p = ParseTarget(proxy_url_, true);
        if (!p) {
          Kill(Error::New("proxy: " + p.error().Message()));
          co_return;
        }
        if (p->tls) {
          Kill(Error::New("proxy: only http proxies are supported"));
          co_return;
        }
        proxy = *p;
        dial = *p;
      }
      // Resolved on this thread, which has nothing else to do before the connection is up: an
      // asynchronous resolve would keep a resolver thread for the life of the connection.
      auto endpoints = resolver.resolve(dial.host, dial.port);
      co_await asio::async_connect(sock, endpoints, asio::use_awaitable);
      sock.set_option(tcp::no_delay(true));
      sock.set_option(asio::socket_base::keep_alive(true));
      // The same number of seconds is the idle time before the first keepalive probe and the gap
      // between probes. Zero or less leaves the system's values.
      int secs = static_cast<int>(options_.tcp_keepalive.count());
      if (secs > 0) {
        setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
        setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
      }
      if (proxy) {
        std::string req =
            "CONNECT " + target_.authority + " HTTP/1.1\r\nHost: " + target_.authority + "\r\n";
        if (!proxy->user.empty()) {
          req += "Proxy-Authorization: Basic " + Base64(proxy->user) + "\r\n";
        }
        req += "\r\n";
        co_await asio::async_write(sock, asio::buffer(req), asio::use_awaitable);
        asio::streambuf reply(kMaxProxyReply);
        size_t n = co_await asio::async_read_until(sock, reply, "\r\n\r\n", asio::use_awaitable);
        std::string head(asio::buffers_begin(reply.data()), asio::buffers_begin(reply.data()) + n);
        // "HTTP/1.1 200 Connection established"
        auto sp = head.find(' ');
        if (sp == std::string::npos || head.compare(sp + 1, 3, "200") != 0) {
          Kill(Error::New("proxy refused CONNECT: " + head.substr(0, head.find('\r'))));
          co_return;
        }
        // Such bytes would stay in this buffer and be missing from the TLS handshake, which reads
        // from the socket itself.
        if (reply.size() > n) {
          Kill(Error::New("proxy: data after the CONNECT reply"));
          co_return;
        }
      }
      if (target_.tls) {
        co_await stream_.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        const unsigned char* alpn = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(stream_.native_handle(), &alpn, &len);
        // A handshake can succeed with no protocol selected; `len` is then 0 and this catches it.
        if (len != 2 || std::memcmp(alpn, "h2", 2) != 0) {
          Kill(Error::New("http2: server did not negotiate h2"));
          co_return;
        }
      }
      {
        std::lock_guard lock(mu_);
        ready_ = true;
      }
      cv_.notify_all();
      ScheduleHealth(last_frame_.load() + options_.ping_after);
      // First real write: it sends what Init queued, which earlier calls to Flush had to hold
      // back.
      Flush();
      std::array<char, 32 * 1024> buf;
      for (;;) {
        size_t n = target_.tls
                       ? co_await stream_.async_read_some(asio::buffer(buf), asio::use_awaitable)
                       : co_await sock.async_read_some(asio::buffer(buf), asio::use_awaitable);
        // Kill may have run while this coroutine was suspended; the bytes then belong to a dead
        // connection.
        if (socket_closed_) co_return;
        auto rv = nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(buf.data()), n);
        if (rv < 0) {
          Kill(Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv))));
          co_return;
        }
        // Receiving can queue replies, such as acknowledgements of SETTINGS and PING.
        Flush();
        // nghttp2 wants neither direction once the session is finished, for example after a GOAWAY
        // when the last stream has closed.
        if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) {
          Kill(Error::New("http2: connection closed by the server"));
          co_return;
        }
      }
    } catch (const boost::system::system_error& e) {
      // A read aborted by Kill's own close also ends up here; the real reason is recorded already.
      if (!socket_closed_) {
        if (e.code() == asio::error::eof || e.code() == asio::ssl::error::stream_truncated) {
          Kill(Error::New("http2: connection closed by the server"));
        } else {
          Kill(Error::New("http2: " + e.code().message()));
        }
      }
    }
  }

  // Moves queued frames to the socket, one write at a time. It can be called freely on the I/O
  // thread: while a write is under way it returns, and the completion handler calls it again to
  // pick up what was queued meanwhile.
  void Flush() {
    if (writing_ || socket_closed_ || !ng_) return;
    {
      std::lock_guard lock(mu_);
      if (!ready_) return;
    }
    // Allowed only because no write is pending: async_write reads out_ until it completes, so the
    // buffer must not change before then.
    out_.clear();
    for (;;) {
      const uint8_t* data;
      // The returned memory is valid only until the next call, hence the copy into out_. mu_ must
      // not be held here, as this call can run OnStreamClose and does run ReadBody for request
      // bodies.
      auto n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) {
        Kill(Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n))));
        return;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      // Ends the batch once it passes 256 KiB, so a large request body does not pile up in memory;
      // the rest follows when this write completes.
      if (out_.size() > (256 << 10)) break;
    }
    if (out_.empty()) return;
    writing_ = true;
    auto done = [this](boost::system::error_code ec, size_t) {
      writing_ = false;
      if (ec) {
        if (!socket_closed_) Kill(Error::New("http2: write: " + ec.message()));
        return;
      }
      Flush();
    };
    if (target_.tls) {
      asio::async_write(stream_, asio::buffer(out_), done);
    } else {
      asio::async_write(stream_.next_layer(), asio::buffer(out_), done);
    }
  }

  // Marks the connection dead, fails its streams and closes the socket. I/O thread only.
  void Kill(Error err) {
    {
      std::lock_guard lock(mu_);
      // The first reason is kept, so the error that follows from closing the socket does not hide
      // the cause.
      if (!dead_) dead_ = err;
      for (auto& [id, st] : streams_) {
        // A stream that ended properly keeps its result and its unread data; readers own the state
        // through their own shared_ptr, so clearing the map does not take it from them.
        if (!st->ended && !st->error) st->error = err;
      }
      streams_.clear();
    }
    cv_.notify_all();
    if (!socket_closed_) {
      socket_closed_ = true;
      boost::system::error_code ec;
      stream_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      stream_.next_layer().close(ec);
    }
  }

  // Takes mu_ itself, so it must not be called with the lock held. The shared_ptr keeps the state
  // alive even if the stream leaves the map afterwards.
  std::shared_ptr<StreamState> Find(int32_t id) {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // Copies the next piece of the body and flags the end together with the last one. A body of
  // 40000 bytes asked for 16384 at a time goes out as 16384, 16384 and 7232, the last with the EOF
  // flag.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<StreamState*>(source->ptr);
    size_t n = std::min(length, st->request_body.size() - st->body_sent);
    std::memcpy(buf, st->request_body.data() + st->body_sent, n);
    st->body_sent += n;
    if (st->body_sent == st->request_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Runs once per field while a header block is decoded. Nothing is announced here: OnFrameRecv
  // wakes the waiters when the block is complete, so they do not see half a set of headers.
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto st = self->Find(frame->hd.stream_id);
    if (!st) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    std::lock_guard lock(self->mu_);
    if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      if (n == ":status") {
        st->status = std::atoi(v.c_str());
      } else if (!n.empty() && n[0] != ':') {
        st->headers.Add(std::move(n), std::move(v));
      }
    } else if (frame->headers.cat == NGHTTP2_HCAT_HEADERS && st->headers_done) {
      if (!n.empty() && n[0] != ':') st->trailers.Add(std::move(n), std::move(v));
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    self->last_frame_ = self->timer_->Now();
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      self->ping_acks_++;
      return 0;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      std::lock_guard lock(self->mu_);
      self->going_away_ = true;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto st = self->Find(frame->hd.stream_id);
    if (!st) return 0;
    {
      std::lock_guard lock(self->mu_);
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
        if (st->status >= 100 && st->status < 200) {
          st->headers = Headers();  // an interim answer: the real one follows
          st->status = 0;
        } else {
          st->headers_done = true;
        }
      }
      // Set under the same lock as headers_done, so a response without a body shows both at once.
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->ended = true;
    }
    self->cv_.notify_all();
    return 0;
  }

  // Stores the bytes without giving credit back; that happens in Read, when the caller takes them.
  static int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                    void* user) {
    auto* self = static_cast<Session*>(user);
    auto st = self->Find(stream_id);
    if (!st) return 0;
    {
      std::lock_guard lock(self->mu_);
      st->data.append(reinterpret_cast<const char*>(data), len);
    }
    self->cv_.notify_all();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    auto* self = static_cast<Session*>(user);
    {
      std::lock_guard lock(self->mu_);
      auto it = self->streams_.find(stream_id);
      if (it == self->streams_.end()) return 0;
      auto st = it->second;
      self->streams_.erase(it);
      // A close before END_STREAM is a failure whatever the error code, unless Cancel or Kill has
      // already left its own reason.
      if (!st->ended && !st->error) {
        st->error = Error::New("http2: stream reset by the server: " +
                               std::string(nghttp2_http2_strerror(error_code)));
      }
      st->ended = true;
    }
    self->cv_.notify_all();
    return 0;
  }

  Target target_;
  std::string proxy_url_;
  H2ClientOptions options_;
  // stream_ and work_ are built from io_, and stream_ from ssl_ctx_ too. Members are initialised
  // in declaration order, so these two must stay ahead of them.
  asio::io_context io_;
  asio::ssl::context ssl_ctx_;
  asio::ssl::stream<tcp::socket> stream_;
  // Keeps the I/O thread alive until Shutdown, so posted work always runs.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  nghttp2_session* ng_ = nullptr;
  std::string out_;
  bool writing_ = false;        // I/O thread only
  bool socket_closed_ = false;  // I/O thread only
  // Written on the I/O thread and read on the timer's, as is ping_acks_; both are atomic so the
  // health check need not take mu_ for them.
  std::atomic<SteadyTime> last_frame_;
  std::atomic<uint64_t> ping_acks_{0};
  std::thread io_thread_;
  const std::shared_ptr<supervise::Timer> timer_;
  std::mutex health_mu_;  // guards the two below
  bool health_stopped_ = false;
  supervise::Timer::Id health_id_ = 0;
  bool ping_out_ = false;  // the health check's own, as are the acks counted when it went out
  uint64_t acks_at_ping_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool going_away_ = false;
  std::optional<Error> dead_;
  // Streams still open, by id. An entry leaves in OnStreamClose or Kill, and an empty map is what
  // Idle reports.
  std::map<int32_t, std::shared_ptr<StreamState>> streams_;
};

class BodyOf final : public BodyReader {
 public:
  BodyOf(Context ctx, std::shared_ptr<Session> session, std::shared_ptr<StreamState> st)
      : ctx_(std::move(ctx)), session_(std::move(session)), st_(std::move(st)) {}
  Result<size_t> Read(char* buf, size_t n) override { return session_->Read(ctx_, *st_, buf, n); }

 private:
  Context ctx_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamState> st_;
};

class Response final : public H2Response {
 public:
  Response(Context ctx, std::shared_ptr<Session> session, std::shared_ptr<StreamState> st)
      : session_(session), st_(st), body_(ctx, session, st) {
    // WaitHeaders has returned by now and later header blocks go to the trailers, so status and
    // headers can be copied without the session's lock.
    status_ = st->status;
    headers_ = st->headers;
    // Resets the stream as soon as the context is cancelled, even when nobody is waiting in Read.
    cancel_hook_ = ctx.OnCancel([session, st] { session->Cancel(st); });
  }
  ~Response() override {
    // The hook goes first, then the stream is reset. Cancel does nothing for a stream that has
    // ended, so a body read to its end leaves the connection undisturbed.
    cancel_hook_.reset();
    session_->Cancel(st_);
  }
  int StatusCode() const override { return status_; }
  const Headers& Header() const override { return headers_; }
  BodyReader& Body() override { return body_; }
  Headers Trailers() const override { return session_->TrailersOf(*st_); }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<StreamState> st_;
  BodyOf body_;
  int status_;
  Headers headers_;
  std::unique_ptr<Context::Callback> cancel_hook_;
};

class H2ClientImpl final : public H2Client {
 public:
  explicit H2ClientImpl(H2ClientOptions options) : options_(std::move(options)) {}

  Result<std::unique_ptr<H2Response>> Do(const Context& ctx, H2Request request) override {
    auto target = ParseTarget(request.url, false);
    if (!target) return Fail(target.error());
    std::string key = (target->tls ? "https://" : "http://") + target->authority;
    std::shared_ptr<Session> session;
    std::shared_ptr<Session> old;
    {
      // Held while a session is looked up or created, so two simultaneous requests to a new origin
      // share one connection. The slow part, connecting, is waited for later, outside the lock.
      std::lock_guard lock(mu_);
      auto it = sessions_.find(key);
      if (it != sessions_.end() && it->second->Usable()) session = it->second;
      if (!session) {
        if (it != sessions_.end()) old = it->second;
        std::string proxy;
        // Asked when a connection is made and not for each request; later requests to the origin
        // use the proxy chosen then.
        if (target->tls && options_.proxy) proxy = options_.proxy(request.url);
        session = std::make_shared<Session>(*target, proxy, options_);
        if (auto st = session->Init(); !st) return Fail(st.error());
        sessions_[key] = session;
      }
    }
    // If this was the last reference, it joins the old I/O thread, which must not happen under
    // mu_. Responses still being read hold their own reference and keep the old connection going.
    old.reset();
    if (auto st = session->WaitReady(ctx); !st) return Fail(st.error());
    auto st = session->Submit(request, target->path);
    if (!st) return Fail(st.error());
    if (auto s = session->WaitHeaders(ctx, **st); !s) {
      // The caller gets no Response whose destructor could do this, so the abandoned stream is
      // reset here.
      session->Cancel(*st);
      return Fail(s.error());
    }
    auto resp = std::make_unique<Response>(ctx, session, *st);
    return std::unique_ptr<H2Response>(std::move(resp));
  }

  void CloseIdleConnections() override {
    // Declared outside the locked block: the sessions are destroyed, and their threads joined,
    // after mu_ is released.
    std::vector<std::shared_ptr<Session>> closing;
    {
      std::lock_guard lock(mu_);
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second->Idle() || !it->second->Usable()) {
          closing.push_back(it->second);
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

 private:
  H2ClientOptions options_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace

std::shared_ptr<H2Client> NewH2Client(H2ClientOptions options) {
  return std::make_shared<H2ClientImpl>(std::move(options));
}

}  // namespace corvalt::net
