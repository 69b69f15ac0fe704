#include "foundation/net/rawconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>

#include "fmt/format.h"
#include "foundation/net/internal/kept_syns.h"
#include "foundation/net/internal/sockets.h"
#include "foundation/net/internal/transfer_coding.h"

namespace corvalt::net {

const Error kErrIOTimeout = Error::New("i/o timeout");
const Error kErrListenerClosed = Error::New("use of closed network connection");
const Error kErrBadTransferEncoding = Error::New("http: bad Transfer-Encoding");
const Error kErrUnsupportedTransferCoding = Error::New("http: unsupported transfer coding");

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// A connected TCP socket in non-blocking mode; waits go through poll so that deadlines hold.
class TcpConn final : public Conn {
 public:
  TcpConn(int fd, SocketEnd remote_end, std::optional<SocketEnd> local_end, std::string local,
          Arrival arrival)
      : fd_(fd),
        remote_(remote_end.Text()),
        local_(std::move(local)),
        remote_end_(remote_end),
        local_end_(local_end),
        arrival_(arrival) {}
  ~TcpConn() override {
    Close();
    ::close(fd_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (closed_.load()) return Failf("read tcp {}: use of closed network connection", remote_);
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return Failf("read tcp {}: {}", remote_, ErrnoText(errno));
      if (auto st = Wait(POLLIN); !st) return Fail(st.error());
    }
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load()) return Failf("write tcp {}: use of closed network connection", remote_);
      ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (put >= 0) {
        data.remove_prefix(static_cast<size_t>(put));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Failf("write tcp {}: {}", remote_, ErrnoText(errno));
      }
      if (auto st = Wait(POLLOUT); !st) return st;
    }
    return Ok();
  }

  void SetDeadline(Clock::time_point deadline) override { deadline_ = deadline; }
  void SetIdleTimeout(std::chrono::milliseconds idle) override { idle_ = idle; }

  // Shuts the socket down, which wakes a read or write that another thread has in progress;
  // the descriptor itself is released only by the destructor, so that such a thread never
  // reaches a socket that reused its number.
  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  void Refuse(std::string_view response) override {
    if (closed_.exchange(true)) return;
    internal::RefuseUnread(fd_, response);
  }

  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  std::optional<SocketEnd> RemoteEnd() const override { return remote_end_; }
  std::optional<SocketEnd> LocalEnd() const override { return local_end_; }
  Arrival Arrived() const override { return arrival_; }

 private:
  Status Wait(short events) {
    auto limit = deadline_;
    if (idle_.count() > 0) limit = std::min(limit, Clock::now() + idle_);
    for (;;) {
      int timeout_ms = -1;
      if (limit != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
        if (left.count() <= 0) return Fail(kErrIOTimeout);
        timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      if (closed_.load()) return Failf("tcp {}: use of closed network connection", remote_);
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, timeout_ms);
      if (r > 0) return Ok();
      if (r == 0) return Fail(kErrIOTimeout);
      if (errno != EINTR) return Failf("poll tcp {}: {}", remote_, ErrnoText(errno));
    }
  }

  const int fd_;
  std::string remote_;
  std::string local_;
  SocketEnd remote_end_;
  std::optional<SocketEnd> local_end_;
  const Arrival arrival_;
  std::atomic<bool> closed_{false};
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds idle_{0};
};

}  // namespace

// ---- listener ----

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& host, int port) {
  std::string where =
      fmt::format("{}:{}", host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  if (int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &res);
      rc != 0) {
    return Failf("listen tcp {}: {}", where, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  boost::system::error_code ec;
  int fd = -1;
  // A name may stand for addresses of both families ("localhost": ::1 and 127.0.0.1): one of a
  // family the kernel does not have (no IPv6) gives way to the next.
  const addrinfo* ai = res;
  for (; ai != nullptr; ai = ai->ai_next) {
    fd = static_cast<int>(internal::OpenSocket(ai->ai_family, SOCK_STREAM, 0, ec));
    if (fd >= 0 || ec != boost::system::errc::address_family_not_supported) break;
  }
  if (fd < 0) {
    const bool no_ipv6 =
        ec == boost::system::errc::address_family_not_supported && res->ai_family == AF_INET6;
    return Failf("listen tcp {}: socket: {}{}", where, ec.message(),
                 no_ipv6 ? " (this system has no IPv6)" : "");
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Where a connection came from is told by the path of its SYN (see TcpConn::Arrived).
  (void)internal::KeepSyns(fd);
  if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    int err = errno;
    ::close(fd);
    return Failf("listen tcp {}: bind: {}", where, ErrnoText(err));
  }
  if (::listen(fd, 512) != 0) {
    int err = errno;
    ::close(fd);
    return Failf("listen tcp {}: listen: {}", where, ErrnoText(err));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  std::unique_ptr<TcpListener> l(new TcpListener());
  l->fd_ = fd;
  l->host_ = host;
  l->port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return l;
}

TcpListener::~TcpListener() {
  Close();
  if (fd_ >= 0) ::close(fd_);
}

std::string TcpListener::Address() const {
  if (host_.find(':') != std::string::npos) return fmt::format("[{}]:{}", host_, port_);
  return fmt::format("{}:{}", host_, port_);
}

void TcpListener::Close() {
  // shutdown wakes a poll or accept in progress; the descriptor itself is released only by the
  // destructor, so that a waiting Accept never sees it reused.
  if (!closed_.exchange(true) && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

namespace {

// The next connection waiting on `listener`'s non-blocking socket `fd`; null and `ec` when none
// was taken. One whose caller's address cannot be read is closed unread and passed
// over: who called cannot be told, so neither can whether the caller may.
std::unique_ptr<Conn> AcceptReady(int fd_listening, const TcpListener& listener,
                                  boost::system::error_code& ec) {
  for (;;) {
    std::optional<SocketEnd> remote;
    Arrival arrival;
    int fd = static_cast<int>(internal::AcceptSocket(fd_listening, ec, &remote, &arrival));
    if (fd < 0) return nullptr;
    if (!remote) {
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto local = internal::LocalEnd(fd);
    return std::make_unique<TcpConn>(fd, *remote, local, local ? local->Text() : listener.Address(),
                                     arrival);
  }
}

}  // namespace

Result<std::unique_ptr<Conn>> TcpListener::Accept() {
  for (;;) {
    if (closed_.load()) return Fail(kErrListenerClosed);
    boost::system::error_code ec;
    if (auto conn = AcceptReady(fd_, *this, ec)) return conn;
    if (closed_.load()) return Fail(kErrListenerClosed);
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again &&
        ec != boost::asio::error::interrupted) {
      return Failf("accept tcp {}: {}", Address(), ec.message());
    }
    // A short poll bound keeps a Close from another thread noticed even where shutdown of a
    // listening socket does not wake the poll.
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, 250);
  }
}


// ---- TLS ----

struct TlsServerIdentity::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

TlsServerIdentity::TlsServerIdentity(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsServerIdentity::~TlsServerIdentity() = default;

namespace {

std::string OpenSSLError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<std::shared_ptr<const TlsServerIdentity>> TlsServerIdentity::New(
    X509* leaf, const std::vector<X509*>& issuers, EVP_PKEY* key) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl->ctx) return Failf("tls: new context: {}", OpenSSLError("out of memory"));
  SSL_CTX* ctx = impl->ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);

  bool ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
  for (X509* issuer : issuers) {
    ok = ok && SSL_CTX_add1_chain_cert(ctx, issuer) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return Failf("tls: certificate chain is not usable");
  }
  ok = key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  if (!ok) {
    ERR_clear_error();
    return Failf("tls: private key does not match the certificate");
  }
  return std::shared_ptr<const TlsServerIdentity>(new TlsServerIdentity(std::move(impl)));
}

namespace {

// The bytes of a TLS session go through a BIO of our own, which reads the replayed prefix first
// and then the connection, and keeps the connection's errors for the caller.
struct BioState {
  Conn* conn = nullptr;
  std::string prefix;
  size_t prefix_pos = 0;
  std::optional<Error> error;
};

int BioRead(BIO* bio, char* out, int len) {
  auto* s = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  if (s->prefix_pos < s->prefix.size()) {
    size_t n = std::min(static_cast<size_t>(len), s->prefix.size() - s->prefix_pos);
    std::memcpy(out, s->prefix.data() + s->prefix_pos, n);
    s->prefix_pos += n;
    if (s->prefix_pos == s->prefix.size()) std::string().swap(s->prefix), s->prefix_pos = 0;
    return static_cast<int>(n);
  }
  auto got = s->conn->Read(out, static_cast<size_t>(len));
  if (!got) {
    s->error = got.error();
    return -1;
  }
  return static_cast<int>(*got);  // 0: the peer closed
}

int BioWrite(BIO* bio, const char* in, int len) {
  auto* s = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (auto st = s->conn->Write(std::string_view(in, static_cast<size_t>(len))); !st) {
    s->error = st.error();
    return -1;
  }
  return len;
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* ConnBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvalt conn");
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

class TlsConn final : public Conn {
 public:
  TlsConn(std::unique_ptr<Conn> raw, std::string prefix,
          std::shared_ptr<const TlsServerIdentity> identity)
      : raw_(std::move(raw)), identity_(std::move(identity)) {
    state_.conn = raw_.get();
    state_.prefix = std::move(prefix);
    ssl_ = SSL_new(identity_->impl().ctx);
    BIO* bio = BIO_new(ConnBioMethod());
    BIO_set_data(bio, &state_);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
  }
  ~TlsConn() override {
    if (ssl_) SSL_free(ssl_);
  }

  Status Handshake() {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return Ok();
    return Fail(LastError(r, "handshake"));
  }

  Result<size_t> Read(char* buf, size_t n) override {
    ERR_clear_error();
    size_t got = 0;
    int r = SSL_read_ex(ssl_, buf, n, &got);
    if (r == 1) return got;
    int code = SSL_get_error(ssl_, r);
    if (code == SSL_ERROR_ZERO_RETURN) return size_t{0};
    failed_ = true;
    return Fail(LastError(r, "read"));
  }

  Status Write(std::string_view data) override {
    ERR_clear_error();
    size_t put = 0;
    if (data.empty()) return Ok();
    if (SSL_write_ex(ssl_, data.data(), data.size(), &put) == 1) return Ok();
    failed_ = true;
    return Fail(LastError(0, "write"));
  }

  void SetDeadline(Clock::time_point deadline) override { raw_->SetDeadline(deadline); }
  void SetIdleTimeout(std::chrono::milliseconds idle) override { raw_->SetIdleTimeout(idle); }

  void Close() override {
    if (!closed_) {
      closed_ = true;
      // A close_notify lets the client tell our end of the reply from a cut; its failure does
      // not matter, the socket closes anyway.
      // Not after a fatal error: the session is unusable then.
      if (SSL_is_init_finished(ssl_) && !failed_) {
        raw_->SetIdleTimeout(std::chrono::seconds(1));
        SSL_shutdown(ssl_);
      }
    }
    raw_->Close();
  }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::optional<SocketEnd> RemoteEnd() const override { return raw_->RemoteEnd(); }
  std::optional<SocketEnd> LocalEnd() const override { return raw_->LocalEnd(); }

 private:
  Error LastError(int r, std::string_view op) {
    if (state_.error) {
      Error e = *state_.error;
      state_.error.reset();
      ERR_clear_error();
      return e;
    }
    int code = SSL_get_error(ssl_, r);
    if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      return Error::New(fmt::format("tls {}: EOF", op));
    }
    return Error::New(fmt::format("tls {}: {}", op, OpenSSLError("unknown error")));
  }

  std::unique_ptr<Conn> raw_;
  std::shared_ptr<const TlsServerIdentity> identity_;
  BioState state_;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
  bool failed_ = false;
};

}  // namespace

Result<std::unique_ptr<Conn>> ServerTLS(std::unique_ptr<Conn> raw, std::string prefix,
                                        std::shared_ptr<const TlsServerIdentity> identity) {
  Conn* raw_ptr = raw.get();
  auto tls = std::make_unique<TlsConn>(std::move(raw), std::move(prefix), std::move(identity));
  if (auto st = tls->Handshake(); !st) {
    raw_ptr->Close();
    return Fail(st.error());
  }
  return std::unique_ptr<Conn>(std::move(tls));
}

// ---- HTTP/1.x request ----

namespace {

namespace http = boost::beast::http;

// Conn as Beast's synchronous read stream.
class ConnStream {
 public:
  explicit ConnStream(Conn& c) : conn_(c) {}
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto got = conn_.Read(static_cast<char*>(b.data()), b.size());
      if (!got) {
        error = got.error();
        ec = boost::asio::error::broken_pipe;
        return 0;
      }
      if (*got == 0) ec = boost::asio::error::eof;
      return *got;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  std::optional<Error> error;

 private:
  Conn& conn_;
};

using Parser = http::request_parser<http::buffer_body>;

Error ParseError(ConnStream& s, const boost::system::error_code& ec) {
  if (s.error) return *s.error;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == boost::asio::error::eof) {
    return Error::New("unexpected EOF");
  }
  return Error::New(ec.message());
}

class ParserBody final : public BodyReader {
 public:
  ParserBody(Conn& conn, std::unique_ptr<Parser> parser, boost::beast::flat_buffer buffer)
      : stream_(conn), parser_(std::move(parser)), buffer_(std::move(buffer)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    while (n > 0 && !parser_->is_done()) {
      parser_->get().body().data = buf;
      parser_->get().body().size = n;
      boost::system::error_code ec;
      http::read_some(stream_, buffer_, *parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return Fail(ParseError(stream_, ec));
      size_t got = n - parser_->get().body().size;
      if (got > 0) return got;
    }
    return size_t{0};
  }

 private:
  ConnStream stream_;
  std::unique_ptr<Parser> parser_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace

Result<RawRequest> ReadRawRequest(Conn& conn, std::string prefix, const RawRequestLimits& limits) {
  auto parser = std::make_unique<Parser>();
  parser->header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser->body_limit(boost::none);
  boost::beast::flat_buffer buffer;
  if (!prefix.empty()) {
    auto dst = buffer.prepare(prefix.size());
    std::memcpy(dst.data(), prefix.data(), prefix.size());
    buffer.commit(prefix.size());
  }
  ConnStream stream(conn);
  boost::system::error_code ec;
  http::read_header(stream, buffer, *parser, ec);
  if (ec) return Fail(ParseError(stream, ec));
  const auto& msg = parser->get();
  RawRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  // The parser frames a body as chunked only when "chunked" ends the coding list and ignores any
  // other list; what it would take for the body could be read as a request of its own.
  switch (internal::JudgeTransferCoding(req.headers, req.version)) {
    case internal::TransferCoding::kNone:
      break;
    case internal::TransferCoding::kChunked:
      if (parser->chunked()) break;
      return Fail(kErrBadTransferEncoding);  // the parser read the list otherwise
    case internal::TransferCoding::kBadFraming:
      return Fail(kErrBadTransferEncoding);
    case internal::TransferCoding::kNotImplemented:
      return Fail(kErrUnsupportedTransferCoding);
  }
  if (auto len = parser->content_length()) {
    if (*len > static_cast<uint64_t>(INT64_MAX)) return Failf("content length out of range");
    req.content_length = static_cast<int64_t>(*len);
  }
  if (parser->is_done()) {
    req.body = std::make_unique<StringBodyReader>("");
  } else {
    req.body = std::make_unique<ParserBody>(conn, std::move(parser), std::move(buffer));
  }
  return req;
}

}  // namespace corvalt::net
