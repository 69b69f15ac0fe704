// HTTP/1.1 connections: Beast parses requests; responses are framed here (Content-Length,
// chunked with trailers, or close-delimited for HTTP/1.0) as the handler's parts arrive.
//
// One request at a time per connection. While a handler runs, a read is kept outstanding once
// the request body is complete, so a client that goes away cancels the request's context; bytes
// it brings (a pipelined request) wait in the buffer for the next turn.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <optional>

#include "foundation/net/internal/server_core.h"

namespace corvalt::net::internal {

namespace http = beast::http;

namespace {

constexpr size_t kBodyChunk = 16 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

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

template <class Stream>
class H1Conn final : public ConnBase, public Transport {
 public:
  H1Conn(ServerCore& core, Stream stream, beast::flat_buffer buffer)
      : ConnBase(core, stream.get_executor()), stream_(std::move(stream)), buf_(std::move(buffer)) {
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(stream_).remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
  }

  void Start() {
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
    if (!in_flight_ && !lingering_) Close(kErrConnClosed);
  }

  void SendPart(ResponsePart part) override {
    asio::post(timer_.get_executor(), [self = Self(), part = std::move(part)]() mutable {
      self->OnPart(std::move(part));
    });
  }

  void BodyConsumed(size_t n) override {
    (void)n;  // the body buffer's level is read directly when pumping
    asio::post(timer_.get_executor(), [self = Self()] { self->OnConsumed(); });
  }

 private:
  std::shared_ptr<H1Conn> Self() { return std::static_pointer_cast<H1Conn>(shared_from_this()); }

  void ReadRequest() {
    if (closed_ || bg_reading_) return;  // a pending read calls again when it completes
    if (shutting_ || core_.ShuttingDown()) {
      Close(kErrConnClosed);
      return;
    }
    if (buf_.size() == 0 && !first_) {
      SetDeadlineAfter(core_.options().idle_timeout);
      StartBackgroundRead();
      return;
    }
    first_ = false;
    parser_.reset();
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(core_.options().max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);  // the handler limits what it reads
    request_start_ = SteadyClock::now();
    const auto& opts = core_.options();
    auto header_timeout =
        opts.read_header_timeout.count() > 0 ? opts.read_header_timeout : opts.read_timeout;
    if (header_timeout.count() > 0) {
      SetDeadline(request_start_ + header_timeout);
    } else {
      ClearDeadline();
    }
    http::async_read_header(stream_, buf_, *parser_,
                            [self = Self()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec) {
      if (ec == http::error::header_limit) {
        SendRawAndClose(kHeaderTooLarge);
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        SendRawAndClose(kBadRequest);
      } else {
        Close(kErrConnClosed);
      }
      return;
    }
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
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
    http10_ = msg.version() < 11;
    req.proto = http10_ ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) {
      if (f.name() == http::field::host) {
        if (req.host.empty()) req.host = std::string(f.value());
        continue;
      }
      req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    req.remote_addr = remote_;
    req.tls = kIsTls<Stream>;
    if (auto cl = parser_->content_length()) {
      req.content_length = static_cast<int64_t>(*cl);
    } else {
      req.content_length = parser_->chunked() ? -1 : 0;
    }
    head_request_ = msg.method() == http::verb::head;
    keep_alive_ = parser_->keep_alive();
    expect_continue_ = !http10_ && !parser_->is_done() &&
                       EqualFold(std::string_view(msg[http::field::expect]), "100-continue");

    auto [ctx, cancel] = NewRequestContext();
    req.ctx = std::move(ctx);
    ex_ = std::make_shared<Exchange>(std::move(req), std::move(cancel),
                                     std::shared_ptr<Transport>(Self()));
    in_flight_ = true;
    response_started_ = false;
    response_ended_ = false;
    close_after_ = false;
    chunked_ = false;
    declared_ = -1;
    sent_body_ = 0;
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
    ClearDeadline();
    StartBackgroundRead();
  }

  void PumpBody() {
    if (closed_ || !ex_ || body_reading_ || !parser_ || parser_->is_done()) return;
    if (expect_continue_) return;  // the client waits for "100 Continue" first
    if (ex_->BufferedBody() >= Exchange::kMaxBufferedBody) return;
    body_reading_ = true;
    body_chunk_.resize(kBodyChunk);
    auto& body = parser_->get().body();
    body.data = body_chunk_.data();
    body.size = body_chunk_.size();
    body.more = true;
    http::async_read_some(stream_, buf_, *parser_,
                          [self = Self()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    body_reading_ = false;
    if (closed_ || !ex_) return;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      Close(kErrConnClosed);
      return;
    }
    size_t got = body_chunk_.size() - parser_->get().body().size;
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

  void OnConsumed() {
    if (closed_ || !ex_) return;
    if (expect_continue_) {
      expect_continue_ = false;
      if (!response_started_) {
        Enqueue(std::string("HTTP/1.1 100 Continue\r\n\r\n"));
        DoWrite();
      }
    }
    PumpBody();
  }

  // A read that watches the connection while a handler runs (and waits for the next request
  // when idle, or drains the client's last bytes while lingering).
  void StartBackgroundRead() {
    if (bg_reading_ || closed_) return;
    if (lingering_) {
      buf_.consume(buf_.size());
    } else if (buf_.size() > 0) {
      return;  // a pipelined request is already here
    }
    bg_reading_ = true;
    stream_.async_read_some(
        buf_.prepare(kReadChunk),
        [self = Self()](beast::error_code ec, size_t n) { self->OnBackground(ec, n); });
  }

  void OnBackground(beast::error_code ec, size_t n) {
    bg_reading_ = false;
    if (closed_) return;
    if (ec) {
      Close(kErrConnClosed);
      return;
    }
    buf_.commit(n);
    if (lingering_) {
      StartBackgroundRead();
      return;
    }
    if (!in_flight_) ReadRequest();
  }

  void OnPart(ResponsePart part) {
    if (closed_ || !ex_) return;
    if (part.abort) {
      // Cutting the connection is the only way to tell an HTTP/1.1 client that a response
      // already under way is broken.
      Close(kErrConnClosed);
      return;
    }
    if (part.has_head) {
      response_started_ = true;
      expect_continue_ = false;
      WriteHead(part.status, part.headers, part.end);
    }
    size_t n = part.data.size();
    if (n > 0) {
      if (body_allowed_) {
        sent_body_ += static_cast<int64_t>(n);
        if (chunked_) Enqueue(fmt::format("{:x}\r\n", n));
        Enqueue(std::move(part.data));
        if (chunked_) Enqueue(std::string("\r\n"));
        out_credit_ += n;
      } else {
        ex_->Sent(n);
      }
    }
    if (part.end) {
      if (chunked_) {
        std::string last = "0\r\n";
        AppendFields(last, part.trailers);
        last.append("\r\n");
        Enqueue(std::move(last));
      }
      // A body shorter than its announced length leaves the client unable to find the next
      // response; the connection cannot be reused.
      if (body_allowed_ && declared_ >= 0 && sent_body_ != declared_) close_after_ = true;
      response_ended_ = true;
    }
    DoWrite();
  }

  void WriteHead(int status, Headers& headers, bool end) {
    body_allowed_ = !head_request_ && BodyAllowedForStatus(status);
    auto cl = headers.Get("Content-Length");
    declared_ = ParseLength(cl).value_or(-1);
    headers.Del("Transfer-Encoding");
    if (!cl && BodyAllowedForStatus(status) && !head_request_) {
      if (http10_) {
        close_after_ = true;  // an HTTP/1.0 body ends with the connection
      } else {
        chunked_ = true;
        headers.Add("Transfer-Encoding", "chunked");
      }
    }
    if (!keep_alive_ || shutting_ || core_.ShuttingDown()) close_after_ = true;
    // An unread request body (the handler answered without it) leaves the connection unusable.
    if (end && parser_ && !parser_->is_done()) close_after_ = true;
    if (close_after_) {
      headers.Set("Connection", "close");
    } else if (http10_) {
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
    Enqueue(std::move(out));
  }

  void Enqueue(std::string s) { out_.push_back(std::move(s)); }

  // Writes what is queued; with nothing left to write, a response that has ended finishes its
  // request here. (Its last part may carry no bytes at all: a flushed body of declared length,
  // a 204, a HEAD answer.)
  void DoWrite() {
    if (writing_ || closed_) return;
    if (out_.empty()) {
      if (response_ended_ && in_flight_) FinishRequest();
      return;
    }
    writing_ = true;
    in_write_.swap(out_);
    write_credit_ = out_credit_;
    out_credit_ = 0;
    bufs_.clear();
    for (const auto& s : in_write_) bufs_.emplace_back(s.data(), s.size());
    asio::async_write(stream_, bufs_,
                      [self = Self()](beast::error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    writing_ = false;
    in_write_.clear();
    if (closed_) return;
    if (ec) {
      Close(kErrConnClosed);
      return;
    }
    if (ex_ && write_credit_ > 0) ex_->Sent(write_credit_);
    write_credit_ = 0;
    DoWrite();
  }

  void FinishRequest() {
    in_flight_ = false;
    response_ended_ = false;
    bool reuse = !close_after_ && keep_alive_ && !shutting_ && !core_.ShuttingDown() && parser_ &&
                 parser_->is_done();
    ex_.reset();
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
      SetDeadlineAfter(core_.options().idle_timeout);
      return;
    }
    ReadRequest();
  }

  void SendRawAndClose(std::string_view text) {
    in_flight_ = true;
    response_ended_ = true;
    close_after_ = true;
    Enqueue(std::string(text));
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
    // Past the deadline a request still reading its body gets a read time-out; everything
    // else (an idle connection, headers that never ended, lingering) just closes.
    Close(in_flight_ && !lingering_ ? kErrReadTimeout : kErrConnClosed);
  }

  void Close(const Error& err) {
    if (closed_) return;
    closed_ = true;
    CancelTimer();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    if (ex_) {
      ex_->Abandon(err);
      ex_.reset();
    }
    core_.Unregister(this);
  }

  Stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::shared_ptr<Exchange> ex_;
  std::string remote_;
  SteadyTime request_start_;
  std::string body_chunk_;

  bool first_ = true;
  bool closed_ = false;
  bool shutting_ = false;
  bool lingering_ = false;
  bool in_flight_ = false;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool head_request_ = false;
  bool expect_continue_ = false;
  bool body_reading_ = false;
  bool bg_reading_ = false;

  // The response in progress.
  bool response_started_ = false;
  bool response_ended_ = false;
  bool body_allowed_ = true;
  bool chunked_ = false;
  bool close_after_ = false;
  int64_t declared_ = -1;
  int64_t sent_body_ = 0;

  std::vector<std::string> out_;
  std::vector<std::string> in_write_;
  std::vector<asio::const_buffer> bufs_;
  bool writing_ = false;
  size_t out_credit_ = 0;
  size_t write_credit_ = 0;
};

template <class Stream>
void StartH1Impl(ServerCore& core, Stream stream, beast::flat_buffer buffer) {
  auto conn = std::make_shared<H1Conn<Stream>>(core, std::move(stream), std::move(buffer));
  conn->Start();
}

}  // namespace

void StartH1(ServerCore& core, PlainStream stream, beast::flat_buffer buffer) {
  StartH1Impl(core, std::move(stream), std::move(buffer));
}

void StartH1(ServerCore& core, TlsStream stream, beast::flat_buffer buffer) {
  StartH1Impl(core, std::move(stream), std::move(buffer));
}

}  // namespace corvalt::net::internal
