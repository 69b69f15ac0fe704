// HTTP/1.1 connections: Beast parses requests; responses are framed here (Content-Length,
// chunked with trailers, or close-delimited for HTTP/1.0) as the handler's parts arrive.
//
// One request at a time per connection. While a handler runs, a read is kept outstanding once
// the request body is complete, so a client that goes away cancels the request's context; bytes
// it brings (a pipelined request) wait in the buffer for the next turn. A client that only
// half-closes (shuts down its sending side after a complete request) cannot be told from one
// that went away, so its request is cancelled too, but the connection stays open for writing:
// whatever the handler answers is still sent, and the connection closes after it. A body its
// handler left unread is read and dropped after the response when what remains is short and of
// known length; otherwise the response says "Connection: close". One read is out on a
// connection at a time.
//
// Reading belongs to the I/O thread. Writing a response belongs to whoever holds the
// connection's write lock: on plain connections the worker writes its parts itself while the
// socket takes them, so a request costs one thread hand-over instead of two; TLS streams and
// whatever a slow client leaves over are written by the I/O thread.
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/net/internal/server_core.h"
#include "foundation/net/internal/transfer_coding.h"
#include "foundation/net/peer.h"

namespace corvalt::net::internal {

namespace http = beast::http;

namespace {

constexpr size_t kBodyChunk = 16 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kMinBuffer = 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// A request body its handler left unread is read and dropped after the response, up to this
// much, so that the connection can carry the next request; a longer one costs the connection.
constexpr int64_t kMaxDrain = 256 * 1024;

constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n"
    "431 Request Header Fields Too Large";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n"
    "501 Not Implemented";

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// Header values from handlers may carry outside input; a line break in one would split the
// response, so breaks become spaces.
void AppendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void AppendFields(std::string& out, const Headers& fields) {
  for (const auto& f : fields) {
    if (!ValidFieldName(f.name)) continue;
    out.append(f.name);
    out.append(": ");
    AppendFieldValue(out, f.value);
    out.append("\r\n");
  }
}

std::optional<int64_t> ParseLength(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  int64_t n = -1;
  auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || ptr != v->data() + v->size() || n < 0) return std::nullopt;
  return n;
}

// Splits a request target into path, query and (for absolute and authority forms) host.
struct Target {
  std::string raw_path;
  std::string raw_query;
  std::string host;
};

Target SplitTarget(std::string_view target, bool connect) {
  Target t;
  if (connect) {
    t.host = std::string(target);
    return t;
  }
  size_t scheme = target.find("://");
  if (!target.empty() && target[0] != '/' && scheme != std::string_view::npos) {
    std::string_view rest = target.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    t.host = std::string(rest.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (!target.empty() && target[0] == '?') {
      t.raw_path = "/";
      t.raw_query = std::string(target.substr(1));
      return t;
    }
  }
  size_t q = target.find('?');
  t.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.raw_query = std::string(target.substr(q + 1));
  return t;
}

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// Whether `ec` is the parser refusing what the client sent (rather than the connection ending).
bool IsParseError(const beast::error_code& ec) {
  static const auto& kHttpCategory = http::make_error_code(http::error::bad_method).category();
  return ec.category() == kHttpCategory && ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::need_more &&
         ec != http::error::need_buffer;
}

// A request parser that keeps its fields in our own Headers. Beast's message type stores each
// field in 16-bit slots and throws on a value of 64 KiB or more, so a header the configured
// header limit admits could not be stored; here the header limit (counted by Beast over the
// whole block) is the only one. The body goes into the buffer the connection hands over for
// each read, as with Beast's buffer_body. Trailer fields of a chunked body are checked for
// their syntax and dropped: handlers are not offered request trailers.
class RequestParser final : public http::basic_parser<true> {
 public:
  struct Body {
    char* data = nullptr;
    size_t size = 0;
  };

  http::verb method() const { return method_; }
  const std::string& method_string() const { return method_string_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  // Every field but Host, in their order.
  Headers& fields() { return fields_; }
  // The Host fields (a request must have exactly one).
  const std::vector<std::string>& hosts() const { return hosts_; }
  Body& body() { return body_; }

 private:
  void on_request_impl(http::verb method, beast::string_view method_str, beast::string_view target,
                       int version, beast::error_code&) override {
    method_ = method;
    method_string_.assign(method_str.data(), method_str.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;  // never called for requests
  }

  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code&) override {
    if (is_header_done()) return;  // a trailer field
    std::string_view v(value.data(), value.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (name == http::field::host) {
      hosts_.emplace_back(v);
      return;
    }
    fields_.Add(std::string(name_string.data(), name_string.size()), std::string(v));
  }

  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view data, beast::error_code& ec) override {
    return Take(data, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                            beast::error_code& ec) override {
    return Take(data, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t Take(beast::string_view data, beast::error_code& ec) {
    size_t n = std::min(data.size(), body_.size);
    if (n > 0) {
      std::memcpy(body_.data, data.data(), n);
      body_.data += n;
      body_.size -= n;
    }
    // The rest waits in the connection's buffer for the next read's space.
    if (n < data.size()) ec = http::error::need_buffer;
    return n;
  }

  http::verb method_ = http::verb::unknown;
  std::string method_string_;
  std::string target_;
  int version_ = 11;
  Headers fields_;
  std::vector<std::string> hosts_;
  Body body_;
};

// The response of the request in flight, shared by the I/O thread and the worker running its
// handler (guarded by H1Conn::wmu_).
struct H1Response {
  // Facts about the request, set before its handler starts.
  bool head_request = false;
  bool http10 = false;
  bool keep_alive = true;
  bool request_complete = false;  // its body has been read whole
  bool expect_continue = false;   // the client waits for "100 Continue" before its body
  bool stopping = false;          // the server is shutting down: answer with "Connection: close"
  int64_t body_left = -1;         // request body bytes not read yet; -1 when unknown (chunked)

  bool started = false;  // the status line is queued
  bool ended = false;    // the last part is queued
  bool body_allowed = true;
  bool chunked = false;
  bool close_after = false;
  bool may_drain = false;  // what is left of the request body may be read and dropped afterwards
  int64_t declared = -1;
  int64_t sent_body = 0;
  // The I/O thread looked for the end of the response while it was not there yet: whoever
  // finishes the response has to tell it.
  bool io_waiting = false;
  SteadyTime done_at;     // when the last byte left
  bool rejected = false;  // the server answered 400 itself; the handler's parts are dropped
};

template <class Stream>
class H1Conn final : public ConnBase, public Transport {
 public:
  H1Conn(ServerCore& core, Stream stream, beast::flat_buffer buffer, AcceptedConn conn)
      : ConnBase(core, stream.get_executor()),
        stream_(std::move(stream)),
        buf_(std::move(buffer)),
        conn_(std::move(conn)) {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_);
    // Workers write responses straight to plain sockets, and must never block doing so.
    if constexpr (kDirectWrite) sock.non_blocking(true, ec);
    // Beyond a header block, the buffer only ever holds chunk lines and a body's trailer
    // fields (body bytes go to the handler's chunks): at the header limit, a trailer is over
    // it too.
    buf_.max_size(std::max(HeaderLimit(), kMinBuffer));
  }

  void Start() {
    SetLimit(conn_.limit);
    core_.Register(shared_from_this());
    if (core_.ShuttingDown()) {
      Close(kErrConnClosed);
      return;
    }
    ReadRequest();
  }

  void Shutdown(bool force) override {
    if (closed_) return;
    if (force) {
      Close(kErrConnClosed);
      return;
    }
    shutting_ = true;
    {
      std::lock_guard lock(wmu_);
      resp_.stopping = true;
    }
    if (in_flight_) {
      if (ResponseGone()) FinishRequest();
      return;
    }
    if (!lingering_) Close(kErrConnClosed);
  }

  // Worker thread. On a plain connection with no write under way the part is written at once:
  // a response then needs no trip through the I/O thread, which costs a thread wake-up per
  // request. Anything the socket does not take at once goes to the I/O thread.
  size_t SendPart(ResponsePart part) override {
    if constexpr (kDirectWrite) {
      if (!part.abort) return WriteDirect(std::move(part));
    }
    asio::post(timer_.get_executor(), [self = Self(), part = std::move(part)]() mutable {
      self->OnPart(std::move(part));
    });
    return 0;
  }

  void BodyConsumed(size_t n) override {
    (void)n;  // the body buffer's level is read directly when pumping
    // Once the body is all here there is nothing left to pump.
    if (request_read_whole_.load(std::memory_order_acquire)) return;
    asio::post(timer_.get_executor(), [self = Self()] { self->OnConsumed(); });
  }

 private:
  static constexpr bool kDirectWrite = !kIsTls<Stream>;

  size_t HeaderLimit() const { return ConnHeaderLimit(core_.options(), conn_); }

  std::shared_ptr<H1Conn> Self() { return std::static_pointer_cast<H1Conn>(shared_from_this()); }

  void ReadRequest() {
    if (closed_ || bg_reading_) return;  // a pending read calls again when it completes
    if (shutting_ || core_.ShuttingDown()) {
      Close(kErrConnClosed);
      return;
    }
    // Empty lines before a request line are ignored (old clients end a POST body with an extra
    // CRLF); they count against the header limit, so a stream of them cannot hold the
    // connection.
    size_t skipped = SkipEmptyLines();
    if (skipped > 0 && !header_clock_) StartHeaderClock();
    leading_ += skipped;
    if (leading_ > HeaderLimit()) {
      SendRawAndClose(kBadRequest);
      return;
    }
    if (buf_.size() == 0) {
      // The first request's time counts from the connection's start; later ones wait idle
      // until their first byte.
      if (first_ && !header_clock_) StartHeaderClock();
      if (!header_clock_) SetDeadlineAfter(core_.options().idle_timeout);
      StartBackgroundRead();
      return;
    }
    if (!header_clock_) StartHeaderClock();
    first_ = false;
    header_clock_ = false;
    leading_ = 0;
    parser_.reset();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(HeaderLimit(), UINT32_MAX)));
    parser_->body_limit(boost::none);  // the handler limits what it reads
    // A kept-alive client's request is usually in the buffer whole by now: parsing it here
    // saves a trip round the I/O loop.
    beast::error_code ec;
    while (buf_.size() > 0 && !parser_->is_header_done()) {
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    if (ec || parser_->is_header_done()) {
      OnHeader(ec);
      return;
    }
    http::async_read_header(stream_, buf_, *parser_,
                            [self = Self()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  // Leading CR and LF bytes of the buffer are dropped; returns how many.
  size_t SkipEmptyLines() {
    auto data = buf_.data();
    const char* p = static_cast<const char*>(data.data());
    size_t n = 0;
    while (n < data.size() && (p[n] == '\r' || p[n] == '\n')) ++n;
    buf_.consume(n);
    return n;
  }

  // The request's header time starts now.
  void StartHeaderClock() {
    header_clock_ = true;
    request_start_ = SteadyClock::now();
    const auto& opts = core_.options();
    auto header_timeout =
        opts.read_header_timeout.count() > 0 ? opts.read_header_timeout : opts.read_timeout;
    if (header_timeout.count() > 0) {
      SetDeadline(request_start_ + header_timeout);
    } else {
      ClearDeadline();
    }
  }

  void OnHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec) {
      // The buffer is as large as the header limit: when it fills first, the header is over
      // the limit as well.
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        SendRawAndClose(kHeaderTooLarge);
      } else if (IsParseError(ec)) {
        SendRawAndClose(kBadRequest);
      } else {
        Close(kErrConnClosed);
      }
      return;
    }
    if (conn_.refused) {
      // Its user was refused at accept: whatever it asks, this is the answer.
      SendRawAndClose(kForbiddenResponse);
      return;
    }
    auto& msg = *parser_;
    bool http10 = msg.version() < 11;
    // The parser frames a body as chunked only when "chunked" ends the coding list and ignores
    // any other list: the codings are judged here, before a byte of the body is taken for
    // anything. Where the body ends is unknown after a refusal, so the connection goes with it.
    switch (JudgeTransferCoding(msg.fields(), msg.version())) {
      case TransferCoding::kNone:
        break;
      case TransferCoding::kChunked:
        if (parser_->chunked()) break;
        // The parser read the list otherwise: its framing cannot be trusted.
        SendRawAndClose(kBadRequest);
        return;
      case TransferCoding::kBadFraming:
        SendRawAndClose(kBadRequest);
        return;
      case TransferCoding::kNotImplemented:
        SendRawAndClose(kNotImplemented);
        return;
    }
    // An HTTP/1.1 request names its host in exactly one Host field (CONNECT names it in its
    // target); where it has none or several, which host is meant cannot be told.
    if (msg.hosts().size() > 1 ||
        (msg.hosts().empty() && !http10 && msg.method() != http::verb::connect)) {
      SendRawAndClose(kBadRequest);
      return;
    }
    Request req;
    req.method = msg.method_string();
    req.target = msg.target();
    Target target = SplitTarget(req.target, msg.method() == http::verb::connect);
    auto path = UnescapePath(target.raw_path);
    if (!path) {
      SendRawAndClose(kBadRequest);
      return;
    }
    req.path = std::move(*path);
    req.raw_path = std::move(target.raw_path);
    req.raw_query = std::move(target.raw_query);
    req.host = std::move(target.host);
    req.proto = http10 ? "HTTP/1.0" : "HTTP/1.1";
    if (req.host.empty() && !msg.hosts().empty()) req.host = msg.hosts().front();
    req.headers = std::move(msg.fields());
    req.remote_addr = conn_.remote;
    req.local_addr = conn_.local;
    req.peer = conn_.peer;
    req.tls = kIsTls<Stream>;
    if (auto cl = parser_->content_length()) {
      req.content_length = static_cast<int64_t>(*cl);
    } else {
      req.content_length = parser_->chunked() ? -1 : 0;
    }
    head_request_ = msg.method() == http::verb::head;
    keep_alive_ = parser_->keep_alive();
    {
      std::lock_guard lock(wmu_);
      resp_ = H1Response{};
      resp_.head_request = head_request_;
      resp_.http10 = http10;
      resp_.keep_alive = keep_alive_;
      resp_.expect_continue =
          !http10 && !parser_->is_done() && EqualFold(req.headers.GetOr("Expect"), "100-continue");
      resp_.stopping = shutting_;
      resp_.body_left = BodyLeft();
    }
    request_read_whole_.store(false, std::memory_order_relaxed);
    body_read_ = false;
    body_failed_ = false;

    auto [ctx, cancel] = NewRequestContext();
    req.ctx = std::move(ctx);
    ex_ = std::make_shared<Exchange>(std::move(req), std::move(cancel),
                                     std::shared_ptr<Transport>(Self()));
    in_flight_ = true;
    if (parser_->is_done()) {
      BodyDone();
    } else {
      if (core_.options().read_timeout.count() > 0) {
        SetDeadline(request_start_ + core_.options().read_timeout);
      } else {
        ClearDeadline();
      }
      PumpBody();
    }
    core_.Dispatch(ex_, head_request_);
  }

  void BodyDone() {
    ex_->EndBody();
    body_read_ = true;
    request_read_whole_.store(true, std::memory_order_release);
    {
      std::lock_guard lock(wmu_);
      resp_.request_complete = true;
      // A pipelined request is already here: the worker must say when the way is free for it.
      if (buf_.size() > 0) resp_.io_waiting = true;
    }
    // From here on the deadline only serves to notice a response the worker finished without
    // telling (see OnDeadline); the idle time then counts from the response's end.
    SetDeadlineAfter(core_.options().idle_timeout);
    StartBackgroundRead();
  }

  void PumpBody() {
    if (closed_ || !ex_ || body_reading_ || body_failed_ || !parser_ || parser_->is_done()) return;
    {
      std::lock_guard lock(wmu_);
      if (resp_.expect_continue) return;  // the client waits for "100 Continue" first
    }
    if (ex_->BufferedBody() >= Exchange::kMaxBufferedBody) return;
    ReadBodyChunk();
  }

  // Body bytes of the request being parsed that have not been read yet; -1 when unknown.
  int64_t BodyLeft() const {
    if (!parser_ || parser_->is_done()) return 0;
    auto left = parser_->content_length_remaining();
    return left ? static_cast<int64_t>(*left) : -1;
  }

  // Reads and drops the rest of a body its handler left unread (bounded when the response
  // allowed it), then goes on with the next request on this connection.
  void Drain() {
    if (closed_ || body_reading_) return;  // a body read still out calls again
    if (parser_->is_done()) {
      draining_ = false;
      ReadRequest();
      return;
    }
    ReadBodyChunk();
  }

  void ReadBodyChunk() {
    body_reading_ = true;
    body_chunk_.resize(kBodyChunk);
    auto& body = parser_->body();
    body.data = body_chunk_.data();
    body.size = body_chunk_.size();
    http::async_read_some(stream_, buf_, *parser_,
                          [self = Self()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    body_reading_ = false;
    if (closed_) return;
    if (!ex_ && !draining_) {
      // The request ended while this read was out; the connection lingers now, and its reads
      // could not start while this one held the stream and the buffer.
      if (lingering_) StartBackgroundRead();
      return;
    }
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (!draining_ && (IsParseError(ec) || ec == http::error::buffer_overflow)) {
        RejectBody(ec);
      } else {
        Close(kErrConnClosed);
      }
      return;
    }
    {
      std::lock_guard lock(wmu_);
      resp_.body_left = BodyLeft();
    }
    if (draining_) {
      Drain();
      return;
    }
    size_t got = body_chunk_.size() - parser_->body().size;
    if (got > 0) {
      body_chunk_.resize(got);
      ex_->PushBody(std::move(body_chunk_));
      body_chunk_ = std::string();
    }
    if (parser_->is_done()) {
      BodyDone();
      return;
    }
    PumpBody();
  }

  // A body that breaks its framing (a malformed chunk, a trailer past the header limit) ends
  // the request: the handler's read fails, the client gets 400 unless a response is under way
  // already, and the connection closes, since where a next request would start is unknown.
  void RejectBody(const beast::error_code& ec) {
    Error err = Error::New(fmt::format("http: malformed request body: {}",
                                       ec == http::error::buffer_overflow
                                           ? "chunk line or trailer over the header limit"
                                           : ec.message()));
    bool answered = false;
    {
      std::lock_guard lock(wmu_);
      if (!resp_.started) {
        // From here on the handler's parts are dropped: this answer is the response.
        answered = true;
        resp_.rejected = true;
        resp_.started = true;
        resp_.ended = true;
        resp_.close_after = true;
        resp_.expect_continue = false;
        out_.emplace_back(kBadRequest);
      }
    }
    if (!answered) {
      Close(err);
      return;
    }
    body_failed_ = true;  // the parser is past use: no more reads for this request
    ex_->Abandon(err);
    DoWrite();
  }

  bool Rejected() {
    std::lock_guard lock(wmu_);
    return resp_.rejected;
  }

  void OnConsumed() {
    if (closed_ || !ex_) return;
    bool send_continue = false;
    {
      std::lock_guard lock(wmu_);
      if (resp_.expect_continue) {
        resp_.expect_continue = false;
        if (!resp_.started) {
          out_.emplace_back("HTTP/1.1 100 Continue\r\n\r\n");
          send_continue = true;
        }
      }
    }
    if (send_continue) DoWrite();
    PumpBody();
  }

  // A read that watches the connection while a handler runs (and waits for the next request
  // when idle, or drains the client's last bytes while lingering).
  void StartBackgroundRead() {
    // One read at a time: a second one would interleave with the first on the stream (a TLS
    // stream's record state) and grow buf_ under the bytes the first is still receiving into.
    // A body read still out calls again when it completes.
    if (bg_reading_ || body_reading_ || closed_) return;
    if (lingering_) {
      buf_.consume(buf_.size());
    } else if (buf_.size() > 0) {
      return;  // a pipelined request is already here
    }
    bg_reading_ = true;
    stream_.async_read_some(
        buf_.prepare(std::min(kReadChunk, buf_.max_size() - buf_.size())),
        [self = Self()](beast::error_code ec, size_t n) { self->OnBackground(ec, n); });
  }

  void OnBackground(beast::error_code ec, size_t n) {
    bg_reading_ = false;
    if (closed_) return;
    if (ec) {
      if (in_flight_ && !lingering_ && IsEndOfInput(ec)) {
        OnClientDoneSending();
        return;
      }
      Close(kErrConnClosed);
      return;
    }
    buf_.commit(n);
    if (lingering_) {
      StartBackgroundRead();
      return;
    }
    if (!in_flight_) {
      ReadRequest();
    } else if (ResponseGone()) {
      FinishRequest();  // the worker wrote the whole response; this is the next request
    }
  }

  // Whether a read ended because the client has shut down its sending side (a FIN; over TLS
  // its close_notify) rather than because the connection broke. A TLS stream cut without
  // close_notify is broken: nothing more can be written on it.
  static bool IsEndOfInput(const beast::error_code& ec) { return ec == asio::error::eof; }

  // I/O thread: the client half-closed while the request it sent whole is in flight. A killed
  // client's FIN looks the same, so the request's context is cancelled; but a half-close is legal
  // HTTP/1.1 and such a client still waits for the answer, so the socket is not closed under the
  // handler: its response is written and the connection closes after it, since no further
  // request can come. No read is started again: the stream has nothing more to give.
  void OnClientDoneSending() {
    keep_alive_ = false;
    if (ex_) ex_->Cancel();
    {
      std::lock_guard lock(wmu_);
      // A head not written yet says "Connection: close", and the worker reports the end.
      resp_.keep_alive = false;
    }
    if (ResponseGone()) FinishRequest();
  }

  // I/O thread: a part that could not be written by the worker (TLS, an abort).
  void OnPart(ResponsePart part) {
    if (closed_ || !ex_) return;
    if (part.abort && !Rejected()) {
      // Cutting the connection is the only way to tell an HTTP/1.1 client that a response
      // already under way is broken.
      Close(kErrConnClosed);
      return;
    }
    size_t unsent_credit;
    {
      std::lock_guard lock(wmu_);
      unsent_credit = FramePart(part);
    }
    if (unsent_credit > 0) ex_->Sent(unsent_credit);
    DoWrite();
  }

  // Worker thread, plain connections: frames the part and writes what the socket takes now.
  size_t WriteDirect(ResponsePart part) {
    std::unique_lock lock(wmu_);
    // The connection is gone, or the server answered in the handler's place; the exchange has
    // failed already.
    if (!sock_open_ || resp_.rejected) return 0;
    size_t credit = FramePart(part);
    // A write under way on the I/O thread takes the part along and finishes the request.
    if (writing_) return credit;
    enum class Then { kNothing, kWrite, kCollect, kClose } then = Then::kNothing;
    if (!out_.empty()) {
      bufs_.clear();
      for (const auto& s : out_) bufs_.emplace_back(s.data(), s.size());
      beast::error_code ec;
      size_t n = asio::write(beast::get_lowest_layer(stream_), bufs_, ec);
      if (!ec) {
        out_.clear();
        credit += std::exchange(out_credit_, 0);
      } else if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // A slow reader: the rest goes out from the I/O thread as the socket drains.
        DropWritten(n);
        then = Then::kWrite;
      } else {
        then = Then::kClose;
      }
    }
    if (then == Then::kNothing && resp_.ended) {
      resp_.done_at = SteadyClock::now();
      // The I/O thread notices the end by itself when the next request comes or its timer
      // fires; it is told only when it already waits for it, or has to close.
      if (resp_.io_waiting || resp_.close_after || resp_.stopping || !resp_.request_complete ||
          !resp_.keep_alive) {
        then = Then::kCollect;
      }
    }
    lock.unlock();
    switch (then) {
      case Then::kNothing:
        break;
      case Then::kWrite:
        asio::post(timer_.get_executor(), [self = Self()] { self->DoWrite(); });
        break;
      case Then::kCollect:
        asio::post(timer_.get_executor(), [self = Self()] { self->Collect(); });
        break;
      case Then::kClose:
        asio::post(timer_.get_executor(), [self = Self()] { self->Close(kErrConnClosed); });
        break;
    }
    return credit;
  }

  void DropWritten(size_t n) {
    size_t k = 0;
    while (k < out_.size() && n >= out_[k].size()) n -= out_[k++].size();
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(k));
    if (n > 0 && !out_.empty()) out_.front().erase(0, n);
  }

  // Frames `part` into out_ (wmu_ held). Returns body bytes that count as sent at once (a body
  // the response may not have).
  size_t FramePart(ResponsePart& part) {
    if (resp_.rejected) return part.data.size();  // the server answered in its place
    if (part.has_head) {
      // A client still waiting for "100 Continue" may or may not send its body now.
      bool body_on_hold = resp_.expect_continue;
      resp_.started = true;
      resp_.expect_continue = false;
      WriteHead(part.status, part.headers, part.end, body_on_hold);
    }
    size_t credit = 0;
    size_t n = part.data.size();
    if (n > 0) {
      if (resp_.body_allowed) {
        resp_.sent_body += static_cast<int64_t>(n);
        if (resp_.chunked) out_.push_back(fmt::format("{:x}\r\n", n));
        out_.push_back(std::move(part.data));
        if (resp_.chunked) out_.emplace_back("\r\n");
        out_credit_ += n;
      } else {
        credit = n;
      }
    }
    if (part.end) {
      if (resp_.chunked) {
        std::string last = "0\r\n";
        AppendFields(last, part.trailers);
        last.append("\r\n");
        out_.push_back(std::move(last));
      }
      // A body shorter than its announced length leaves the client unable to find the next
      // response; the connection cannot be reused.
      if (resp_.body_allowed && resp_.declared >= 0 && resp_.sent_body != resp_.declared) {
        resp_.close_after = true;
      }
      resp_.ended = true;
    }
    return credit;
  }

  void WriteHead(int status, Headers& headers, bool end, bool body_on_hold) {
    resp_.body_allowed = !resp_.head_request && BodyAllowedForStatus(status);
    auto cl = headers.Get("Content-Length");
    resp_.declared = ParseLength(cl).value_or(-1);
    headers.Del("Transfer-Encoding");
    if (!cl && BodyAllowedForStatus(status) && !resp_.head_request) {
      if (resp_.http10) {
        resp_.close_after = true;  // an HTTP/1.0 body ends with the connection
      } else {
        resp_.chunked = true;
        headers.Add("Transfer-Encoding", "chunked");
      }
    }
    if (!resp_.keep_alive || resp_.stopping || core_.ShuttingDown()) resp_.close_after = true;
    // A request body the handler answered without has to be got out of the way before the next
    // request: a short rest is dropped after the response; otherwise the connection goes.
    if (!resp_.request_complete) {
      resp_.may_drain = !body_on_hold && resp_.body_left >= 0 && resp_.body_left <= kMaxDrain;
      if (end && !resp_.may_drain) resp_.close_after = true;
    }
    if (resp_.close_after) {
      headers.Set("Connection", "close");
    } else if (resp_.http10) {
      headers.Set("Connection", "keep-alive");
    } else {
      headers.Del("Connection");
    }
    if (!headers.Has("Date")) headers.Add("Date", std::string(HttpDate()));
    std::string out;
    out.reserve(256);
    out.append("HTTP/1.1 ");
    out.append(std::to_string(status));
    out.push_back(' ');
    std::string_view text = StatusText(status);
    if (text.empty()) {
      out.append("status code ").append(std::to_string(status));
    } else {
      out.append(text);
    }
    out.append("\r\n");
    AppendFields(out, headers);
    out.append("\r\n");
    out_.push_back(std::move(out));
  }

  // I/O thread: writes what is queued; with nothing left to write, a response that has ended
  // finishes its request here. (Its last part may carry no bytes at all: a flushed body of
  // declared length, a 204, a HEAD answer.)
  void DoWrite() {
    if (closed_) return;
    {
      std::lock_guard lock(wmu_);
      if (writing_) return;
      if (!out_.empty()) {
        writing_ = true;
        in_write_.swap(out_);
        out_.clear();
        write_credit_ = std::exchange(out_credit_, 0);
        io_bufs_.clear();
        for (const auto& s : in_write_) io_bufs_.emplace_back(s.data(), s.size());
        asio::async_write(stream_, io_bufs_,
                          [self = Self()](beast::error_code ec, size_t) { self->OnWrite(ec); });
        return;
      }
    }
    if (in_flight_ && ResponseGone()) FinishRequest();
  }

  void OnWrite(beast::error_code ec) {
    size_t credit;
    {
      std::lock_guard lock(wmu_);
      writing_ = false;
      in_write_.clear();
      credit = std::exchange(write_credit_, 0);
      if (resp_.ended && out_.empty()) resp_.done_at = SteadyClock::now();
    }
    if (closed_) return;
    if (ec) {
      Close(kErrConnClosed);
      return;
    }
    if (ex_ && credit > 0) ex_->Sent(credit);
    DoWrite();
  }

  // I/O thread: whether the response of the request in flight has ended and left. When it has
  // not, whoever finishes it is asked to report back.
  bool ResponseGone() {
    std::lock_guard lock(wmu_);
    if (resp_.ended && out_.empty() && !writing_) {
      // A last part with nothing to write ends the response only now.
      if (resp_.done_at == SteadyTime{}) resp_.done_at = SteadyClock::now();
      return true;
    }
    resp_.io_waiting = true;
    return false;
  }

  // I/O thread, told by a worker that wrote the end of a response.
  void Collect() {
    if (closed_ || !in_flight_) return;
    if (ResponseGone()) FinishRequest();
  }

  void FinishRequest() {
    in_flight_ = false;
    bool close_after;
    bool may_drain;
    SteadyTime done_at;
    {
      std::lock_guard lock(wmu_);
      close_after = resp_.close_after;
      may_drain = resp_.may_drain;
      done_at = resp_.done_at;
    }
    bool reuse = !close_after && keep_alive_ && !shutting_ && !core_.ShuttingDown() && parser_ &&
                 (parser_->is_done() || may_drain);
    ex_.reset();
    // A body read may still be out even when the parser has the whole body: its completion is
    // on its way, and the parser must not be reset for the next request before it arrives.
    if (reuse && (body_reading_ || !parser_->is_done())) {
      // The client gets no more time for the rest of its body than an idle connection has.
      draining_ = true;
      SetDeadlineAfter(core_.options().idle_timeout);
      Drain();
      return;
    }
    if (!reuse) {
      // Lingering only protects the response from a reset caused by request bytes we never
      // read; with the request read whole there are none, and a stopping server must not wait
      // on a connection that has nothing in flight.
      if (parser_ && parser_->is_done() && buf_.size() == 0) {
        Close(kErrConnClosed);
      } else {
        Linger();
      }
      return;
    }
    if (bg_reading_) {
      SetDeadline(done_at + core_.options().idle_timeout);
      return;
    }
    ReadRequest();
  }

  // The server's own answer, and the connection closes after it. A refused caller gets its 403
  // whatever else there would be to say (a header block past its limit, a malformed request).
  void SendRawAndClose(std::string_view text) {
    if (conn_.refused) text = kForbiddenResponse;
    in_flight_ = true;
    {
      std::lock_guard lock(wmu_);
      resp_ = H1Response{};
      resp_.started = true;
      resp_.ended = true;
      resp_.close_after = true;
      out_.emplace_back(text);
    }
    DoWrite();
  }

  // Closes our side and reads what the client still sends for a moment, so that the response
  // just written is not destroyed by a reset from unread data.
  void Linger() {
    if (closed_) return;
    lingering_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      Close(kErrConnClosed);
      return;
    }
    SetDeadlineAfter(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
    StartBackgroundRead();
  }

  void OnDeadline() override {
    if (closed_) return;
    if (in_flight_ && !lingering_ && body_read_) {
      // The request was read whole: no time-out applies while its handler runs. A response
      // the worker finished meanwhile ends the request now, and the idle time starts.
      if (ResponseGone()) FinishRequest();
      return;
    }
    // Past the deadline a request still reading its body gets a read time-out; everything
    // else (an idle connection, headers that never ended, lingering) just closes.
    Close(in_flight_ && !lingering_ ? kErrReadTimeout : kErrConnClosed);
  }

  void Close(const Error& err) {
    if (closed_) return;
    closed_ = true;
    CancelTimer();
    {
      // A worker may be writing to the socket: it must not be closed (and its descriptor
      // reused) under it.
      std::lock_guard lock(wmu_);
      sock_open_ = false;
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(stream_);
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
    if (ex_) {
      ex_->Abandon(err);
      ex_.reset();
    }
    core_.Unregister(this);
  }

  // ---- I/O thread only
  Stream stream_;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<Exchange> ex_;
  const AcceptedConn conn_;
  SteadyTime request_start_;
  std::string body_chunk_;

  bool first_ = true;
  bool header_clock_ = false;  // the header time of the next request has started
  size_t leading_ = 0;         // empty-line bytes before the next request line
  bool closed_ = false;
  bool shutting_ = false;
  bool lingering_ = false;
  bool draining_ = false;  // dropping the unread rest of the last request's body
  bool in_flight_ = false;
  bool keep_alive_ = true;
  bool head_request_ = false;
  bool body_reading_ = false;
  bool bg_reading_ = false;
  bool body_read_ = false;    // the request in flight has been read whole
  bool body_failed_ = false;  // the body of the request in flight broke its framing
  std::vector<asio::const_buffer> io_bufs_;
  std::vector<std::string> in_write_;  // what the I/O thread's write has in hand

  // Read by workers without the lock: the request's body has all arrived.
  std::atomic<bool> request_read_whole_{false};

  // ---- shared with the worker of the request in flight
  std::mutex wmu_;
  H1Response resp_;
  std::vector<std::string> out_;  // framed and not yet handed to a write
  bool writing_ = false;          // the I/O thread has a write under way
  bool sock_open_ = true;
  size_t out_credit_ = 0;                 // body bytes in out_
  size_t write_credit_ = 0;               // body bytes in the I/O thread's write
  std::vector<asio::const_buffer> bufs_;  // the worker's gather list
};

template <class Stream>
void StartH1Impl(ServerCore& core, Stream stream, beast::flat_buffer buffer,
                 AcceptedConn accepted) {
  auto conn = std::make_shared<H1Conn<Stream>>(core, std::move(stream), std::move(buffer),
                                               std::move(accepted));
  conn->Start();
}

}  // namespace

void StartH1(ServerCore& core, PlainStream stream, beast::flat_buffer buffer, AcceptedConn conn) {
  StartH1Impl(core, std::move(stream), std::move(buffer), std::move(conn));
}

void StartH1(ServerCore& core, TlsStream stream, beast::flat_buffer buffer, AcceptedConn conn) {
  StartH1Impl(core, std::move(stream), std::move(buffer), std::move(conn));
}

}  // namespace corvalt::net::internal
