/*
 * Turns each command into a RESP request, sends it over a TCP or TLS connection and converts the
 * answer parsed by hiredis into a Reply or an error. The command methods all go through Do, which
 * takes an idle connection or dials one, runs one round trip and puts the connection back unless
 * the exchange left it broken. Each connection has a private io_context that the calling thread
 * drives itself, so asynchronous operations can be waited for with a deadline and cancelled. The
 * pool and the closed flag are guarded by mu_, which is not held during network waits.
 */
#include "foundation/redis/client.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <optional>

#include "foundation/net/internal/sockets.h"

namespace corvalt::redis {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

const Error kErrNil = Error::New("redis: nil");
const Error kErrClosed = Error::New("redis: client is closed");

namespace {

// A reply bigger than this ends the connection: the server is a configured peer, but one reply
// must not be able to take all our memory.
constexpr size_t kMaxReplyBytes = 64 << 20;

// Lengths are byte counts, so an argument may hold NUL bytes or line ends without escaping.
// {"GET", "ab"} becomes "*2\r\n$3\r\nGET\r\n$2\r\nab\r\n".
std::string Encode(const std::vector<std::string>& args) {
  std::string out = fmt::format("*{}\r\n", args.size());
  for (const auto& a : args) {
    out += fmt::format("${}\r\n", a.size());
    out += a;
    out += "\r\n";
  }
  return out;
}

// Copies the hiredis tree into values that the Reply owns, so the source can be freed right
// afterwards.
Result<Reply> Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::kString;
      out.str.assign(r->str, r->len);
      return out;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::kStatus;
      out.str.assign(r->str, r->len);
      return out;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::kInteger;
      out.integer = r->integer;
      return out;
    // kNil is the default kind, so nothing has to be filled in.
    case REDIS_REPLY_NIL:
      return out;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) {
        auto e = Convert(r->element[i]);
        // An error nested in an array fails the whole array; the elements converted so far are
        // dropped.
        if (!e) return Fail(e.error());
        out.elements.push_back(std::move(*e));
      }
      return out;
    case REDIS_REPLY_ERROR: {
      std::string text(r->str, r->len);
      // The text serves both as the message and as the ServerError detail, from which RunScript
      // reads the code.
      return Fail(Error::New(text, std::make_shared<ServerError>(text)));
    }
    default:
      // Types that only RESP3 has, such as maps, end here. The reply was read in full, so the
      // connection stays usable.
      return Failf("redis: unexpected reply type {}", r->type);
  }
}

bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Runs the io_context until `done` is set, the deadline passes or the context is cancelled.
// Returns false when the operation did not finish.
bool RunUntil(asio::io_context& io, const Context& ctx, SteadyTime deadline, const bool& done) {
  // The same io_context serves several waits in turn. Once stopped or out of work, it would return
  // from run calls at once without this restart.
  io.restart();
  // stop() may be called from another thread, and it wakes a run_one_for that is blocked below.
  auto on_cancel = ctx.OnCancel([&io] { io.stop(); });
  while (!done && !ctx.Done()) {
    auto now = SteadyClock::now();
    if (now >= deadline) break;
    // Runs at most one handler, so `done`, the context and the deadline are looked at again
    // between handlers.
    io.run_one_for(deadline - now);
    // Stopped without `done` means cancelled or out of work. Looping on would spin, as a stopped
    // context no longer waits.
    if (io.stopped() && !done) break;
  }
  return done;
}

// The earlier of the two limits wins: with d = 6 s and 2 s left in the context, the wait ends
// after 2 s.
SteadyTime Limit(const Context& ctx, SteadyClock::duration d) {
  auto limit = SteadyClock::now() + d;
  if (auto dl = ctx.Deadline()) limit = std::min(limit, *dl);
  return limit;
}

}  // namespace

std::string_view ServerError::Code() const {
  std::string_view t = text_;
  // Without a space, find gives npos and substr returns the whole text. The view points into
  // text_, so it is valid only as long as this object.
  return t.substr(0, t.find(' '));
}

// With duplicate names the first pair wins. The pointer refers into `fields` and is invalid once
// that vector changes.
const std::string* StreamEntry::Field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

Script::Script(std::string source) : source_(std::move(source)) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Hashes the member, because the parameter has already been moved from.
  EVP_Digest(source_.data(), source_.size(), digest, &len, EVP_sha1(), nullptr);
  // Two lowercase digits per byte, keeping leading zeros (0x0a gives "0a"): the 20 bytes of SHA-1
  // become the 40 characters EVALSHA expects.
  for (unsigned int i = 0; i < len; ++i) sha1_ += fmt::format("{:02x}", digest[i]);
}

// Defined here so that the header needs neither asio nor OpenSSL.
struct Client::TlsContext {
  ssl::context ctx{ssl::context::tls_client};
};

// One connection with its own io_context; used by one command at a time. Any failure leaves it
// in an unknown state, and it is then dropped, never pooled again.
class Client::Conn {
 public:
  explicit Conn(const Options& options) : options_(options), socket_(io_) {
    // May give null when memory runs out; Connect reports that, since a constructor has no Status
    // to return.
    reader_ = redisReaderCreate();
  }
  ~Conn() {
    if (reader_ != nullptr) redisReaderFree(reader_);
    boost::system::error_code ec;
    // Once Connect has moved socket_ into the TLS stream, the stream owns the descriptor.
    if (tls_) {
      tls_->next_layer().close(ec);
    } else {
      socket_.close(ec);
    }
  }

  // One deadline covers the connection attempts and the TLS handshake together; AUTH then runs
  // under RoundTrip's own limit.
  Status Connect(const Context& ctx, TlsContext* tls) {
    const std::string where = fmt::format("dial tcp {}:{}", options_.host, options_.port);
    if (reader_ == nullptr) return Failf("{}: out of memory", where);
    SteadyTime deadline = Limit(ctx, options_.dial_timeout);
    boost::system::error_code ec;
    auto endpoints = tcp::resolver(io_).resolve(options_.host, std::to_string(options_.port), ec);
    if (ec) return Failf("{}: lookup {}: {}", where, options_.host, ec.message());

    // Endpoints in turn, on sockets that no child program inherits.
    bool done = false;
    // Stays as the error when the lookup yields no endpoint to try.
    boost::system::error_code result = asio::error::host_not_found;
    auto it = endpoints.begin();
    // Starts one connect and returns; the completion handler calls it again for the next endpoint.
    // Both share `it`, so no endpoint is tried twice. If the first of two refuses and the second
    // accepts, `result` is overwritten with success.
    std::function<void()> try_next = [&] {
      while (it != endpoints.end()) {
        tcp::endpoint ep = *it++;
        boost::system::error_code e;
        // The socket of the previous attempt has to be closed first, because assign fails on an
        // open one.
        socket_.close(e);
        auto fd = net::internal::OpenSocket(ep.protocol().family(), ep.protocol().type(),
                                            ep.protocol().protocol(), e);
        if (!e) socket_.assign(ep.protocol(), fd, e);
        if (e) {
          result = e;
          continue;
        }
        socket_.async_connect(ep, [&](const boost::system::error_code& ce) {
          result = ce;
          if (ce && it != endpoints.end()) {
            try_next();
            return;
          }
          done = true;
        });
        return;
      }
      done = true;
    };
    try_next();
    if (!RunUntil(io_, ctx, deadline, done)) return Failf("{}: {}", where, TimeoutText(ctx));
    if (result) return Failf("{}: connect: {}", where, result.message());
    // Turns off Nagle's algorithm so that small requests are not held back. An error here is
    // ignored, as the connection works without it.
    socket_.set_option(tcp::no_delay(true), ec);

    if (tls != nullptr) {
      tls_ = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket_), tls->ctx);
      SSL* s = tls_->native_handle();
      // The expected name has to be set before the handshake, since the certificate is checked
      // during it.
      X509_VERIFY_PARAM* param = SSL_get0_param(s);
      // SNI carries only DNS names, so for an address no server name is sent and the certificate's
      // IP entries are matched instead.
      if (IsIpLiteral(options_.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, options_.host.c_str());
      } else {
        // The server name goes out for name-based hosting and is the name checked against the
        // certificate.
        SSL_set_tlsext_host_name(s, options_.host.c_str());
        X509_VERIFY_PARAM_set1_host(param, options_.host.c_str(), 0);
      }
      tls_->set_verify_mode(ssl::verify_peer);
      bool hs_done = false;
      boost::system::error_code hs;
      tls_->async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& e) {
        hs = e;
        hs_done = true;
      });
      if (!RunUntil(io_, ctx, deadline, hs_done)) {
        return Failf("tls handshake {}:{}: {}", options_.host, options_.port, TimeoutText(ctx));
      }
      if (hs) {
        // The handshake error alone is generic; the verify result tells why the certificate was
        // refused, such as a name mismatch.
        long verify = SSL_get_verify_result(s);
        if (verify != X509_V_OK) {
          return Failf("tls handshake {}:{}: certificate verify failed: {}", options_.host,
                       options_.port, X509_verify_cert_error_string(verify));
        }
        return Failf("tls handshake {}:{}: {}", options_.host, options_.port, hs.message());
      }
    }

    // Comes after the handshake, so with TLS on the password travels encrypted.
    if (!options_.password.empty()) {
      // The command carries the password: errors name the command, never its arguments.
      auto r = RoundTrip(ctx, Encode({"AUTH", options_.password}), milliseconds(0));
      if (!r) return Fail(Error::Wrap(r.error(), "redis auth"));
    }
    return Ok();
  }

  // Writes the request, then reads chunks until hiredis has one complete reply. The parser belongs
  // to the connection and may hold part of a reply after a failure, hence broken_.
  Result<Reply> RoundTrip(const Context& ctx, const std::string& request, milliseconds extra_read) {
    // With the default options, an XREAD that blocks for 60 s gets 3 + 3 + 60 = 66 s.
    SteadyTime deadline = Limit(ctx, options_.write_timeout + options_.read_timeout + extra_read);
    bool done = false;
    boost::system::error_code result;
    redisReply* reply = nullptr;
    size_t received = 0;
    std::function<void()> read_more = [&] {
      auto on_read = [&](const boost::system::error_code& e, size_t n) {
        if (e) {
          result = e;
          done = true;
          return;
        }
        received += n;
        // The parser keeps partial input between calls: an incomplete reply gives REDIS_OK with
        // `reply` still null, and reading goes on.
        if (redisReaderFeed(reader_, buf_, n) != REDIS_OK ||
            redisReaderGetReply(reader_, reinterpret_cast<void**>(&reply)) != REDIS_OK) {
          // Marks a parser failure; the code after the wait recognises this value and reports the
          // parser's own text.
          result = asio::error::invalid_argument;
          done = true;
          return;
        }
        if (reply != nullptr) {
          done = true;
          return;
        }
        // Checked only while the reply is incomplete, so one that completes within the chunk
        // crossing the limit is still returned.
        if (received > kMaxReplyBytes) {
          result = asio::error::message_size;
          done = true;
          return;
        }
        // This only starts the next read and returns, so a long reply does not deepen the stack.
        read_more();
      };
      if (tls_) {
        tls_->async_read_some(asio::buffer(buf_), on_read);
      } else {
        socket_.async_read_some(asio::buffer(buf_), on_read);
      }
    };
    auto on_written = [&](const boost::system::error_code& e, size_t) {
      if (e) {
        result = e;
        done = true;
        return;
      }
      read_more();
    };
    // asio does not copy the request. The caller's string has to outlive the write, which holds
    // because this function waits below.
    if (tls_) {
      asio::async_write(*tls_, asio::buffer(request), on_written);
    } else {
      asio::async_write(socket_, asio::buffer(request), on_written);
    }
    bool finished = RunUntil(io_, ctx, deadline, done);
    // Frees the hiredis tree on every return path, after Convert has copied it.
    std::unique_ptr<redisReply, void (*)(void*)> owned(reply, freeReplyObject);
    // Handlers still pending refer to this call's locals. Marking the connection broken keeps it
    // out of the pool, so its io_context never runs them.
    if (!finished) {
      broken_ = true;
      return Failf("redis: {}", TimeoutText(ctx));
    }
    if (result) {
      broken_ = true;
      if (result == asio::error::invalid_argument) {
        return Failf("redis: protocol error: {}", reader_->errstr);
      }
      if (result == asio::error::eof) return Failf("redis: connection closed by server");
      return Failf("redis: {}", result.message());
    }
    // An error reply becomes a failed Result but leaves broken_ false: the exchange was complete
    // and the connection can be reused.
    return Convert(reply);
  }

  bool broken() const { return broken_; }

 private:
  // Tells an ended context from the client's own limit, which leaves the context without an error.
  static std::string TimeoutText(const Context& ctx) {
    if (auto err = ctx.Err()) return err->Message();
    return "i/o timeout";
  }

  // Refers to the Client's options, so a connection must not outlive its Client.
  const Options& options_;
  // Declared before the socket and the TLS stream, so it is built before them and destroyed after
  // them.
  asio::io_context io_;
  tcp::socket socket_;
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
  redisReader* reader_ = nullptr;
  // Set on any failed exchange and never cleared.
  bool broken_ = false;
  char buf_[16384];
};

Client::Client(Options options) : options_(std::move(options)) {
  if (options_.tls) {
    // Built once and shared by all connections of this client.
    tls_ = std::make_unique<TlsContext>();
    SSL_CTX* c = tls_->ctx.native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    boost::system::error_code ec;
    if (options_.ca_pem.empty()) {
      tls_->ctx.set_default_verify_paths(ec);
    } else {
      tls_->ctx.add_certificate_authority(asio::buffer(options_.ca_pem), ec);
    }
    tls_->ctx.set_verify_mode(ssl::verify_peer, ec);
  }
}

Client::~Client() { Close(); }

// The connections are swapped out and destroyed after the lock is released. A command still
// running finishes normally, and PutIdle then drops its connection. A second call finds nothing
// left to close.
void Client::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
}

std::unique_ptr<Client::Conn> Client::TakeIdle() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  // Takes the most recently returned connection, the one least likely to have hit a server idle
  // time-out.
  auto c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

// max_idle limits the idle connections, not the open ones; 0 turns reuse off.
void Client::PutIdle(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (closed_ || idle_.size() >= options_.max_idle) return;  // `conn` closes on return
  idle_.push_back(std::move(conn));
}

Result<std::unique_ptr<Client::Conn>> Client::Dial(const Context& ctx) {
  auto conn = std::make_unique<Conn>(options_);
  if (auto st = conn->Connect(ctx, tls_.get()); !st) return Fail(st.error());
  return conn;
}

Result<Reply> Client::Do(const Context& ctx, std::vector<std::string> args,
                         milliseconds extra_read) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrClosed);
  }
  if (auto err = ctx.Err()) return Fail(*err);
  // Encoded once, so a second attempt sends the same bytes.
  const std::string request = Encode(args);
  // A pooled connection may have been closed by the server meanwhile (a restart, an idle
  // time-out): such a failure is tried once more on a fresh connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = TakeIdle();
    bool pooled = conn != nullptr;
    if (!conn) {
      auto dialed = Dial(ctx);
      if (!dialed) return Fail(dialed.error());
      conn = std::move(*dialed);
    }
    auto reply = conn->RoundTrip(ctx, request, extra_read);
    // Also true for an error reply from the server, which is returned without a second attempt.
    if (!conn->broken()) {
      PutIdle(std::move(conn));
      return reply;
    }
    // A failure on a newly dialed connection is no sign of a stale pool, and an ended context
    // leaves no time to try again.
    if (!pooled || ctx.Done()) return reply;
  }
  return Failf("redis: connection lost");
}

Status Client::Ping(const Context& ctx) {
  auto r = Do(ctx, {"PING"});
  if (!r) return Fail(r.error());
  return Ok();
}

// For example, stream "st", max_len 10 and the field a=b send XADD st MAXLEN ~ 10 * a b.
Result<std::string> Client::XAdd(const Context& ctx, const std::string& stream, int64_t max_len,
                                 std::vector<std::pair<std::string, std::string>> fields) {
  std::vector<std::string> args = {"XADD", stream};
  if (max_len > 0) {
    // "~" lets the server trim only when it can drop whole internal nodes, so the stream may stay
    // longer than max_len.
    args.insert(args.end(), {"MAXLEN", "~", std::to_string(max_len)});
  }
  args.push_back("*");
  for (auto& [k, v] : fields) {
    args.push_back(std::move(k));
    args.push_back(std::move(v));
  }
  auto r = Do(ctx, std::move(args));
  if (!r) return Fail(r.error());
  return r->str;
}

Status Client::SetEx(const Context& ctx, const std::string& key, const std::string& value,
                     std::chrono::seconds ttl) {
  // One SET with EX stores value and expiry together, so the key never exists without its expiry.
  auto r = Do(ctx, {"SET", key, value, "EX", std::to_string(ttl.count())});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<bool> Client::Expire(const Context& ctx, const std::string& key, std::chrono::seconds ttl) {
  auto r = Do(ctx, {"EXPIRE", key, std::to_string(ttl.count())});
  if (!r) return Fail(r.error());
  // The server answers 0 for a missing key, which is a result here and not an error.
  return r->integer == 1;
}

Result<Reply> Client::RunScript(const Context& ctx, const Script& script,
                                const std::vector<std::string>& keys,
                                const std::vector<std::string>& args) {
  // The key count tells the server where keys end and arguments begin: keys {"a", "b"} and args
  // {"5"} give EVALSHA <sha1> 2 a b 5.
  auto command = [&](const std::string& verb, const std::string& body) {
    std::vector<std::string> a = {verb, body, std::to_string(keys.size())};
    a.insert(a.end(), keys.begin(), keys.end());
    a.insert(a.end(), args.begin(), args.end());
    return a;
  };
  auto r = Do(ctx, command("EVALSHA", script.Sha1()));
  if (!r) {
    auto* se = r.error().As<ServerError>();
    // NOSCRIPT means that nothing ran, so EVAL cannot repeat any effect. EVAL also caches the
    // script, so later calls succeed by digest. Other errors go back to the caller unchanged.
    if (se != nullptr && se->Code() == "NOSCRIPT") return Do(ctx, command("EVAL", script.Source()));
  }
  return r;
}

// One malformed entry fails the whole list.
Result<std::vector<StreamEntry>> ParseEntries(const Reply& reply) {
  std::vector<StreamEntry> out;
  if (reply.IsNil()) return out;
  if (reply.kind != Reply::Kind::kArray) return Failf("redis: stream entries: not an array");
  for (const auto& e : reply.elements) {
    if (e.kind != Reply::Kind::kArray || e.elements.size() != 2 ||
        e.elements[0].kind != Reply::Kind::kString) {
      return Failf("redis: stream entries: malformed entry");
    }
    StreamEntry entry;
    entry.id = e.elements[0].str;
    const auto& kv = e.elements[1];
    // An entry whose second part is not an array, such as nil, keeps its id and has no fields.
    if (kv.kind == Reply::Kind::kArray) {
      // Stops before an unpaired last element: with three elements only the first two form a
      // field.
      for (size_t i = 0; i + 1 < kv.elements.size(); i += 2) {
        entry.fields.emplace_back(kv.elements[i].str, kv.elements[i + 1].str);
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Runs from the newest entry to the oldest, so `end` precedes `start`.
Result<std::vector<StreamEntry>> Client::XRevRange(const Context& ctx, const std::string& key,
                                                   const std::string& end, const std::string& start,
                                                   int64_t count) {
  auto r = Do(ctx, {"XREVRANGE", key, end, start, "COUNT", std::to_string(count)});
  if (!r) return Fail(r.error());
  return ParseEntries(*r);
}

Result<std::vector<StreamEntry>> Client::XRead(const Context& ctx, const std::string& key,
                                               const std::string& after, int64_t count,
                                               milliseconds block) {
  // The block time goes out to the server and also lengthens the client's read limit; otherwise a
  // long block would end as a client time-out before the server answers.
  auto r = Do(ctx,
              {"XREAD", "COUNT", std::to_string(count), "BLOCK", std::to_string(block.count()),
               "STREAMS", key, after},
              block);
  if (!r) return Fail(r.error());
  // The server answers nil when the block time runs out. ParseEntries would turn that into an
  // empty list, so it is caught here first.
  if (r->IsNil()) return Fail(kErrNil);
  // [[key, entries]]
  if (r->kind != Reply::Kind::kArray) return Failf("redis: xread: not an array");
  std::vector<StreamEntry> out;
  for (const auto& s : r->elements) {
    if (s.kind != Reply::Kind::kArray || s.elements.size() != 2) {
      return Failf("redis: xread: malformed stream");
    }
    auto entries = ParseEntries(s.elements[1]);
    if (!entries) return Fail(entries.error());
    for (auto& e : *entries) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace corvalt::redis
