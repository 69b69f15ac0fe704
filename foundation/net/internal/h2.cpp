// HTTP/2 connections: one nghttp2 server session per connection, driven on the connection's I/O
// thread. Each request stream goes to a worker as soon as its headers are complete; its body
// follows as DATA arrives. Flow-control credit is returned only as the handler consumes the
// body, so a slow handler slows its client instead of filling our memory. Response bodies are
// fed to nghttp2 through a deferred data source that resumes as the handler writes; trailers
// follow the last DATA frame (gRPC's status travels there).
#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <charconv>
#include <deque>
#include <unordered_map>

#include "foundation/base/strings.h"
#include "foundation/net/internal/server_core.h"
#include "foundation/net/peer.h"

namespace corvalt::net::internal {

namespace {

constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 4 << 20;
constexpr size_t kReadBuffer = 32 * 1024;
// nghttp2 output is gathered up to this much before it is written.
constexpr size_t kMaxPendingOutput = 256 * 1024;
// A request body still arriving when its response has ended is read and dropped up to this
// much, so that the client ends the stream itself; past it the stream is reset. Clients that
// still send their body (curl among them) take a reset at that point for a failure and drop
// the answer they already have, although the protocol lets a server stop the upload so.
constexpr size_t kMaxH2Drain = 1 << 20;

bool IsConnectionSpecific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade";
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// Name/value storage for one HEADERS frame; nghttp2 copies the pairs when the frame is
// submitted.
class HeaderBlock {
 public:
  void Add(std::string name, std::string value) {
    names_.push_back(std::move(name));
    for (char& c : value) {
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    values_.push_back(std::move(value));
  }
  void AddFields(const Headers& fields) {
    for (const auto& f : fields) {
      if (!ValidHeaderName(f.name)) continue;
      std::string lower = ToLower(f.name);
      if (IsConnectionSpecific(lower)) continue;
      Add(std::move(lower), f.value);
    }
  }
  const std::vector<nghttp2_nv>& Build() {
    nva_.clear();
    for (size_t i = 0; i < names_.size(); ++i) {
      nva_.push_back({reinterpret_cast<uint8_t*>(names_[i].data()),
                      reinterpret_cast<uint8_t*>(values_[i].data()), names_[i].size(),
                      values_[i].size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nva_;
  }

 private:
  std::deque<std::string> names_;
  std::deque<std::string> values_;
  std::vector<nghttp2_nv> nva_;
};

struct H2Stream {
  int32_t id = 0;
  Request req;
  std::vector<std::string> cookies;
  size_t header_bytes = 0;
  bool too_large = false;
  bool dispatched = false;
  bool head_request = false;
  bool remote_ended = false;
  // The request (headers and body) must have arrived by then, with a read time-out set.
  SteadyTime read_deadline = SteadyTime::max();
  bool body_timed_out = false;
  // The response has ended before the request: what still arrives is dropped.
  bool draining = false;
  bool drain_stopped = false;  // reset for more than we drop, or too late
  size_t drained = 0;
  std::shared_ptr<Exchange> ex;

  // Response side.
  bool head_submitted = false;
  bool body_allowed = true;
  std::deque<std::string> out;
  size_t out_front = 0;
  size_t out_size = 0;
  bool ended = false;
  bool deferred = false;
  Headers trailers;
};

template <class Stream>
constexpr bool kTlsStream = std::is_same_v<Stream, TlsStream>;

template <class Stream>
class H2Conn;

// The worker's handle on one stream: it keeps the connection alive and finds its stream by id,
// so a stream that was reset meanwhile is simply not found.
template <class Stream>
class H2Transport final : public Transport {
 public:
  H2Transport(std::shared_ptr<H2Conn<Stream>> conn, int32_t id) : conn_(std::move(conn)), id_(id) {}
  size_t SendPart(ResponsePart part) override;
  void BodyConsumed(size_t n) override;

 private:
  std::shared_ptr<H2Conn<Stream>> conn_;
  int32_t id_;
};

template <class Stream>
class H2Conn final : public ConnBase {
 public:
  H2Conn(ServerCore& core, Stream stream, beast::flat_buffer buffer, AcceptedConn conn)
      : ConnBase(core, stream.get_executor()),
        stream_(std::move(stream)),
        pre_(std::move(buffer)),
        conn_(std::move(conn)) {}

  ~H2Conn() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void Start() {
    SetLimit(conn_.limit);
    core_.Register(shared_from_this());
    if (!InitSession()) {
      Close();
      return;
    }
    const auto& opts = core_.options();
    if (opts.read_header_timeout.count() > 0) SetDeadlineAfter(opts.read_header_timeout);
    if (core_.ShuttingDown()) Shutdown(false);
    if (pre_.size() > 0) {
      auto data = pre_.data();
      Receive(static_cast<const uint8_t*>(data.data()), data.size());
      pre_.consume(pre_.size());
    }
    SendPending();
    DoRead();
  }

  void Shutdown(bool force) override {
    if (closed_) return;
    if (force) {
      Close();
      return;
    }
    if (!goaway_sent_) {
      goaway_sent_ = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
    }
    if (streams_.empty()) nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    SendPending();
  }

  void OnPart(int32_t id, ResponsePart part) {
    if (closed_) return;
    H2Stream* s = Find(id);
    if (s == nullptr) return;
    if (part.abort) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      SendPending();
      return;
    }
    Submit(*s, std::move(part));
    SendPending();
  }

  void OnConsumed(int32_t id, size_t n) {
    if (closed_ || n == 0) return;
    // For a stream that has closed meanwhile this returns the connection-level credit only.
    nghttp2_session_consume(session_, id, n);
    SendPending();
  }

 private:
  std::shared_ptr<H2Conn> Self() { return std::static_pointer_cast<H2Conn>(shared_from_this()); }

  size_t HeaderLimit() const { return ConnHeaderLimit(core_.options(), conn_); }

  H2Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  bool InitSession() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Conn::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Conn::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Conn::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Conn::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Conn::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Conn::OnFrameSend);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    const auto& opts = core_.options();
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<uint32_t>(std::min<size_t>(HeaderLimit(), UINT32_MAX))},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
      return false;
    }
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                 kConnectionWindow) == 0;
  }

  // ---- reading

  void DoRead() {
    if (closed_ || reading_) return;
    reading_ = true;
    stream_.async_read_some(asio::buffer(rbuf_), [self = Self()](beast::error_code ec, size_t n) {
      self->OnRead(ec, n);
    });
  }

  void OnRead(beast::error_code ec, size_t n) {
    reading_ = false;
    if (closed_) return;
    if (ec) {
      Close();
      return;
    }
    Receive(reinterpret_cast<const uint8_t*>(rbuf_.data()), n);
    if (closed_) return;
    SendPending();
    DoRead();
  }

  void Receive(const uint8_t* data, size_t n) {
    ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
    if (rv < 0) Close();
  }

  // ---- writing

  void SendPending() {
    if (closed_) return;
    while (pending_.size() < kMaxPendingOutput) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        Close();
        return;
      }
      if (n == 0) break;
      pending_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (writing_) return;
    if (!pending_.empty()) {
      writing_ = true;
      in_write_.swap(pending_);
      pending_.clear();
      asio::async_write(stream_, asio::buffer(in_write_),
                        [self = Self()](beast::error_code ec, size_t) { self->OnWrite(ec); });
      return;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) Close();
  }

  void OnWrite(beast::error_code ec) {
    writing_ = false;
    if (closed_) return;
    if (ec) {
      Close();
      return;
    }
    SendPending();
  }

  // ---- responses

  void Submit(H2Stream& s, ResponsePart part) {
    if (part.has_head && !s.head_submitted) {
      s.head_submitted = true;
      s.body_allowed = !s.head_request && BodyAllowedForStatus(part.status);
      HeaderBlock block;
      block.Add(":status", std::to_string(part.status));
      block.AddFields(part.headers);
      const auto& nva = block.Build();
      bool body_follows =
          !part.end || (s.body_allowed && !part.data.empty()) || !part.trailers.Empty();
      nghttp2_data_provider provider{};
      provider.read_callback = &H2Conn::ReadData;
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(),
                              body_follows ? &provider : nullptr);
    }
    size_t n = part.data.size();
    if (n > 0) {
      if (s.body_allowed) {
        s.out_size += n;
        s.out.push_back(std::move(part.data));
      } else if (s.ex) {
        s.ex->Sent(n);
      }
    }
    if (part.end) {
      s.ended = true;
      s.trailers = std::move(part.trailers);
    }
    if (s.deferred && (s.out_size > 0 || s.ended)) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
    }
  }

  // Answers a stream without a handler (a header block over the limit, a malformed path).
  void Reply(H2Stream& s, int status, std::string_view text) {
    ResponsePart part;
    part.has_head = true;
    part.status = status;
    part.headers.Add("Content-Type", "text/plain; charset=utf-8");
    part.headers.Add("Content-Length", std::to_string(text.size()));
    part.data = std::string(text);
    part.end = true;
    Submit(s, std::move(part));
  }

  static ssize_t ReadData(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    auto* self = static_cast<H2Conn*>(user_data);
    H2Stream* s = self->Find(stream_id);
    if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t k = 0;
    while (k < length && !s->out.empty()) {
      std::string& front = s->out.front();
      size_t take = std::min(length - k, front.size() - s->out_front);
      std::memcpy(buf + k, front.data() + s->out_front, take);
      k += take;
      s->out_front += take;
      if (s->out_front == front.size()) {
        s->out.pop_front();
        s->out_front = 0;
      }
    }
    s->out_size -= k;
    if (k > 0 && s->ex) s->ex->Sent(k);
    if (s->out_size == 0 && s->ended) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s->trailers.Empty()) {
        *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        HeaderBlock block;
        block.AddFields(s->trailers);
        const auto& nva = block.Build();
        nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
      }
      return static_cast<ssize_t>(k);
    }
    if (k == 0) {
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(k);
  }

  // ---- requests

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<H2Conn*>(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_unique<H2Stream>();
    s->id = frame->hd.stream_id;
    auto read_timeout = self->core_.options().read_timeout;
    if (read_timeout.count() > 0) s->read_deadline = SteadyClock::now() + read_timeout;
    self->streams_[s->id] = std::move(s);
    self->UpdateStreamDeadline();  // a connection with requests is not idle
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user_data) {
    auto* self = static_cast<H2Conn*>(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* s = self->Find(frame->hd.stream_id);
    if (s == nullptr || s->dispatched) return 0;  // request trailers are not kept
    // Counted as HPACK does: 32 bytes of overhead per field.
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > self->HeaderLimit()) {
      s->too_large = true;
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (!n.empty() && n[0] == ':') {
      if (n == ":method") {
        s->req.method = std::string(v);
      } else if (n == ":path") {
        s->req.target = std::string(v);
      } else if (n == ":authority") {
        s->req.host = std::string(v);
      }
      return 0;
    }
    if (n == "host") {
      if (s->req.host.empty()) s->req.host = std::string(v);
      return 0;
    }
    if (n == "cookie") {
      // HTTP/2 clients may split cookies into several fields; handlers see them as one.
      s->cookies.emplace_back(v);
      return 0;
    }
    s->req.headers.Add(std::string(n), std::string(v));
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<H2Conn*>(user_data);
    if (!self->preface_seen_) {
      // The client's preface arrived: from now on only the idle time-out applies.
      self->preface_seen_ = true;
      if (self->streams_.empty()) self->SetDeadlineAfter(self->core_.options().idle_timeout);
    }
    bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        H2Stream* s = self->Find(frame->hd.stream_id);
        if (s == nullptr) return 0;
        if (end_stream) self->RemoteEnded(*s);
        if (!s->dispatched) {
          self->Dispatch(*s);
        } else if (end_stream && s->ex) {
          s->ex->EndBody();
        }
        return 0;
      }
      case NGHTTP2_DATA: {
        if (!end_stream) return 0;
        H2Stream* s = self->Find(frame->hd.stream_id);
        if (s == nullptr) return 0;
        self->RemoteEnded(*s);
        if (s->ex) s->ex->EndBody();
        return 0;
      }
      default:
        return 0;
    }
  }

  // A complete response ends our interest in the request, but the client still sending its
  // body is left to finish it: the rest is read and dropped (bounded in bytes and time), and
  // its own END_STREAM closes the stream.
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<H2Conn*>(user_data);
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* s = self->Find(frame->hd.stream_id);
    if (s != nullptr && !s->remote_ended) self->StartDrain(*s);
    return 0;
  }

  void StartDrain(H2Stream& s) {
    s.draining = true;
    if (s.ex) {
      // What the handler left buffered (or read without its credit being returned yet) goes
      // the way of what follows.
      size_t dropped = s.ex->DiscardBody();
      if (dropped > 0) nghttp2_session_consume(session_, s.id, dropped);
    }
    auto limit = core_.options().idle_timeout;
    if (limit.count() > 0) {
      s.read_deadline = std::min(s.read_deadline, SteadyClock::now() + limit);
      UpdateStreamDeadline();
    }
  }

  // The client sent more than we drop for it, or took too long: it is asked to stop, without
  // error, as the protocol provides for an answered request.
  void StopDrain(H2Stream& s) {
    s.drain_stopped = true;
    s.read_deadline = SteadyTime::max();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
    UpdateStreamDeadline();
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                         size_t len, void* user_data) {
    auto* self = static_cast<H2Conn*>(user_data);
    H2Stream* s = self->Find(stream_id);
    if (s != nullptr && s->ex && !s->body_timed_out && !s->draining) {
      s->ex->PushBody(std::string(reinterpret_cast<const char*>(data), len));
      return 0;
    }
    nghttp2_session_consume(session, stream_id, len);
    if (s != nullptr && s->draining) {
      s->drained += len;
      if (s->drained > kMaxH2Drain && !s->drain_stopped) self->StopDrain(*s);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                           void* user_data) {
    auto* self = static_cast<H2Conn*>(user_data);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    H2Stream& s = *it->second;
    if (s.ex) {
      // Body bytes nobody will read still hold connection credit.
      size_t dropped = s.ex->DiscardBody();
      if (dropped > 0) nghttp2_session_consume_connection(session, dropped);
      if (error_code != NGHTTP2_NO_ERROR || !s.ended) s.ex->Abandon(kErrConnClosed);
    }
    self->streams_.erase(it);
    if (self->streams_.empty()) {
      if (self->goaway_sent_) {
        nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
      } else {
        self->SetDeadlineAfter(self->core_.options().idle_timeout);
      }
    } else {
      self->UpdateStreamDeadline();
    }
    return 0;
  }

  void Dispatch(H2Stream& s) {
    s.dispatched = true;
    if (conn_.refused) {
      // Its user was refused at accept: whatever it asks, this is the answer, and no other
      // request follows it on this connection.
      Reply(s, 403, kForbiddenBody);
      if (!goaway_sent_) {
        goaway_sent_ = true;
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR, nullptr, 0);
      }
      return;
    }
    if (s.too_large) {
      Reply(s, 431, "431 Request Header Fields Too Large");
      return;
    }
    Request& req = s.req;
    if (req.method == "CONNECT") {
      if (req.host.empty()) req.host = req.target;
    } else {
      std::string_view target = req.target;
      size_t q = target.find('?');
      req.raw_path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
      auto path = UnescapePath(req.raw_path);
      if (!path) {
        Reply(s, 400, "400 Bad Request");
        return;
      }
      req.path = std::move(*path);
    }
    if (!s.cookies.empty()) {
      std::string joined;
      for (const auto& c : s.cookies) {
        if (!joined.empty()) joined.append("; ");
        joined.append(c);
      }
      req.headers.Add("cookie", std::move(joined));
    }
    req.proto = "HTTP/2.0";
    req.tls = kTlsStream<Stream>;
    req.remote_addr = conn_.remote;
    req.local_addr = conn_.local;
    req.peer = conn_.peer;
    req.content_length = s.remote_ended ? 0 : -1;
    if (auto cl = req.headers.Get("content-length")) {
      int64_t v = -1;
      auto [ptr, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
      if (ec == std::errc() && ptr == cl->data() + cl->size() && v >= 0) req.content_length = v;
    }
    s.head_request = req.method == "HEAD";
    auto [ctx, cancel] = NewRequestContext();
    req.ctx = std::move(ctx);
    s.ex = std::make_shared<Exchange>(std::move(req), std::move(cancel),
                                      std::make_shared<H2Transport<Stream>>(Self(), s.id));
    if (s.remote_ended) s.ex->EndBody();
    core_.Dispatch(s.ex, s.head_request);
  }

  void RemoteEnded(H2Stream& s) {
    s.remote_ended = true;
    if (s.read_deadline != SteadyTime::max()) {
      s.read_deadline = SteadyTime::max();
      UpdateStreamDeadline();
    }
  }

  // With requests open, the connection's deadline is the earliest read deadline among them (a
  // request's own with a read time-out, a drained body's at any rate).
  void UpdateStreamDeadline() {
    SteadyTime earliest = SteadyTime::max();
    for (const auto& [id, s] : streams_) earliest = std::min(earliest, s->read_deadline);
    if (earliest == SteadyTime::max()) {
      ClearDeadline();
    } else {
      SetDeadline(earliest);
    }
  }

  void OnDeadline() override {
    if (closed_) return;
    if (!preface_seen_) {
      Close();
      return;
    }
    if (streams_.empty()) {
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      SendPending();
      return;
    }
    // Requests that did not arrive in time: a handler gets a read error (and may still answer),
    // a request whose headers never ended is reset. What the client sends later is dropped.
    auto now = SteadyClock::now();
    std::vector<int32_t> reset;
    std::vector<int32_t> stop_drain;
    for (auto& [id, s] : streams_) {
      if (s->read_deadline > now) continue;
      if (s->draining) {
        if (!s->drain_stopped) stop_drain.push_back(id);
        continue;
      }
      s->read_deadline = SteadyTime::max();
      s->body_timed_out = true;
      if (s->ex) {
        size_t dropped = s->ex->DiscardBody();
        if (dropped > 0) nghttp2_session_consume(session_, id, dropped);
        s->ex->EndBody(kErrReadTimeout);
      } else if (!s->dispatched) {
        reset.push_back(id);
      }
    }
    for (int32_t id : reset) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    for (int32_t id : stop_drain) StopDrain(*streams_[id]);
    UpdateStreamDeadline();
    SendPending();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    CancelTimer();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
      if (s->ex) s->ex->Abandon(kErrConnClosed);
    }
    core_.Unregister(this);
  }

  Stream stream_;
  beast::flat_buffer pre_;  // bytes read before the protocol was known
  nghttp2_session* session_ = nullptr;
  const AcceptedConn conn_;
  std::unordered_map<int32_t, std::unique_ptr<H2Stream>> streams_;
  std::array<char, kReadBuffer> rbuf_;
  std::string pending_;
  std::string in_write_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool goaway_sent_ = false;
  bool preface_seen_ = false;
};

template <class Stream>
size_t H2Transport<Stream>::SendPart(ResponsePart part) {
  asio::post(conn_->executor(), [conn = conn_, id = id_, part = std::move(part)]() mutable {
    conn->OnPart(id, std::move(part));
  });
  return 0;
}

template <class Stream>
void H2Transport<Stream>::BodyConsumed(size_t n) {
  if (n == 0) return;  // the body flows as the client sends it; nothing to ask for
  asio::post(conn_->executor(), [conn = conn_, id = id_, n] { conn->OnConsumed(id, n); });
}

template <class Stream>
void StartH2Impl(ServerCore& core, Stream stream, beast::flat_buffer buffer,
                 AcceptedConn accepted) {
  auto conn = std::make_shared<H2Conn<Stream>>(core, std::move(stream), std::move(buffer),
                                               std::move(accepted));
  conn->Start();
}

}  // namespace

void StartH2(ServerCore& core, PlainStream stream, beast::flat_buffer buffer, AcceptedConn conn) {
  StartH2Impl(core, std::move(stream), std::move(buffer), std::move(conn));
}

void StartH2(ServerCore& core, TlsStream stream, beast::flat_buffer buffer, AcceptedConn conn) {
  StartH2Impl(core, std::move(stream), std::move(buffer), std::move(conn));
}

}  // namespace corvalt::net::internal
