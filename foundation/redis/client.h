// A Redis client: RESP over TCP or TLS (1.2 and later, with the server name sent and its
// certificate verified), one connection per command from a small pool of idle ones, so several
// tasks may use one client at once. Every command takes a Context; every wait is bounded by the
// context's deadline and by the client's own read and dial limits. The password is sent only in
// AUTH and never appears in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/context.h"
#include "foundation/base/error.h"

namespace corvalt::redis {

struct Options {
  std::string host;
  int port = 6379;
  std::string password;  // secret; empty: no AUTH
  bool tls = false;
  // Trusted roots in PEM form in place of the system's (tests, private CAs); empty: the system's.
  std::string ca_pem;
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds read_timeout{3000};
  std::chrono::milliseconds write_timeout{3000};
  size_t max_idle = 10;
};

// A reply of the server. Error replies are not replies: they come back as errors carrying a
// ServerError detail.
struct Reply {
  enum class Kind { kNil, kString, kStatus, kInteger, kArray };
  Kind kind = Kind::kNil;
  std::string str;  // kString, kStatus
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsNil() const { return kind == Kind::kNil; }
};

// The text of an error reply ("NOSCRIPT No matching script..."), attached to the error.
class ServerError : public ErrorDetail {
 public:
  explicit ServerError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // The first word, such as "NOSCRIPT" or "WRONGPASS".
  std::string_view Code() const;

 private:
  std::string text_;
};

extern const Error kErrNil;     // "redis: nil"
extern const Error kErrClosed;  // "redis: client is closed"

// One entry of a stream: its id and its field-value pairs in order.
struct StreamEntry {
  std::string id;
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of a field, or nullptr when the entry has none.
  const std::string* Field(std::string_view name) const;
};

// A Lua script sent by its SHA-1 digest, and in full when the server does not know it yet.
class Script {
 public:
  explicit Script(std::string source);
  const std::string& Source() const { return source_; }
  const std::string& Sha1() const { return sha1_; }

 private:
  std::string source_;
  std::string sha1_;
};

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command and returns its reply. `extra_read` lengthens the read limit for commands
  // that wait on the server (XREAD BLOCK).
  Result<Reply> Do(const Context& ctx, std::vector<std::string> args,
                   std::chrono::milliseconds extra_read = std::chrono::milliseconds(0));

  Status Ping(const Context& ctx);
  // XADD with "MAXLEN ~ max_len" when max_len > 0, the id "*" and the given field-value pairs;
  // returns the new entry's id.
  Result<std::string> XAdd(const Context& ctx, const std::string& stream, int64_t max_len,
                           std::vector<std::pair<std::string, std::string>> fields);
  Status SetEx(const Context& ctx, const std::string& key, const std::string& value,
               std::chrono::seconds ttl);
  // True when the key existed and got the expiry.
  Result<bool> Expire(const Context& ctx, const std::string& key, std::chrono::seconds ttl);
  // EVALSHA, then EVAL when the server answers NOSCRIPT.
  Result<Reply> RunScript(const Context& ctx, const Script& script,
                          const std::vector<std::string>& keys,
                          const std::vector<std::string>& args);
  // XREVRANGE key end start COUNT count.
  Result<std::vector<StreamEntry>> XRevRange(const Context& ctx, const std::string& key,
                                             const std::string& end, const std::string& start,
                                             int64_t count);
  // XREAD COUNT count BLOCK block STREAMS key after; fails with kErrNil when nothing arrived
  // within the block time.
  Result<std::vector<StreamEntry>> XRead(const Context& ctx, const std::string& key,
                                         const std::string& after, int64_t count,
                                         std::chrono::milliseconds block);

  // Closes the idle connections; commands afterwards fail with kErrClosed.
  void Close();

  const Options& options() const { return options_; }

 private:
  class Conn;
  struct TlsContext;
  Result<std::unique_ptr<Conn>> Dial(const Context& ctx);
  std::unique_ptr<Conn> TakeIdle();
  void PutIdle(std::unique_ptr<Conn> conn);

  const Options options_;
  std::unique_ptr<TlsContext> tls_;  // set when options_.tls
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Conn>> idle_;
};

// Parses a stream entry list reply ([[id, [field, value, ...]], ...]).
Result<std::vector<StreamEntry>> ParseEntries(const Reply& reply);

}  // namespace corvalt::redis
