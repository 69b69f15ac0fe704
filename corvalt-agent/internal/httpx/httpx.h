// Reply and request helpers shared by the execution agent's HTTP handlers (the HTTP surface and
// the BT Runner callback handlers).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/error.h"
#include "foundation/json/json.h"
#include "foundation/log/log.h"
#include "foundation/net/client.h"
#include "foundation/net/http.h"

namespace corvalt::agent::httpx {

// True when the request's method is exactly `method`; otherwise answers 405 "method not allowed"
// (plain text) and returns false.
bool RequireMethod(net::ResponseWriter& w, const net::Request& req, std::string_view method);

// Answers `status` with "Content-Type" "application/json" and the value encoded the way Go's
// encoder does ("<", ">" and "&" escaped), followed by one line feed. `encode` writes one value.
void WriteJSON(net::ResponseWriter& w, int status,
               const std::function<void(json::Writer&)>& encode);
// The same for a parsed value (ordered_json keeps its member order).
void WriteJSON(net::ResponseWriter& w, int status, const nlohmann::ordered_json& value);

// Copies a body into the reply as it arrives, pushing each piece to the caller at once, so a
// proxied reply reaches the caller before the upstream body ends. Stops at the first failure of
// either side: `error` says which, `bytes` how much was copied.
struct CopyResult {
  int64_t bytes = 0;
  std::optional<Error> error;
};
CopyResult CopyBody(net::ResponseWriter& w, net::BodyReader& body);

// One BT Runner callback passed on to the web application, its reply streamed back as it
// arrives. A URL that is not http or https is answered 500 "proxy error" without a call; a call
// that fails (or outlives `deadline`) is answered 502 "proxy error". Both are logged with the
// URL under the given messages. A deadline that runs out while copying leaves the runner a
// shortened body.
struct PassThrough {
  std::string method;
  std::string url;
  // The runner's body, streamed on as it arrives without a declared length (chunked); the
  // request that owns it outlives the call. None when null.
  net::BodyReader* body = nullptr;
  std::string content_type;  // of the outgoing request, when not empty
  std::string auth_token;    // sent as "Authorization: Bearer <token>" when not empty
  // The reply's "Content-Type": this one when set, else the web application's when it sent one
  // (an empty one too, unless `skip_empty_reply_type`).
  std::optional<std::string> reply_content_type;
  bool skip_empty_reply_type = false;
  std::chrono::milliseconds deadline{0};
  std::string_view create_failed_message;
  std::string_view request_failed_message;
  // Called just before the call goes out (after the URL is accepted).
  std::function<void()> before_send;
};
struct PassThroughResult {
  bool answered = false;     // the web application replied (its status went to the runner)
  int status = 0;            // the web application's status, when answered
  std::string content_type;  // the web application's "Content-Type", when answered
  CopyResult copied;
};
PassThroughResult ForwardToWebapp(net::Client& http, const log::Logger& logger,
                                  const PassThrough& call, net::ResponseWriter& w);

// The memory a server may spend on the request bodies it holds at once. Each request takes a
// share before its body is read (its Content-Length, or as the body grows when the length is not
// announced) and gives it back when done, so a burst of large bodies is refused rather than
// taken into memory all together. Thread-safe; the budget outlives its reservations.
class BodyBudget {
 public:
  explicit BodyBudget(size_t total) : total_(total) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // A share of a budget, given back when destroyed. A share this large or larger also hands
  // free heap memory back to the system when it is given back, since the allocator would keep
  // what the body and its decoding used.
  static constexpr size_t kReleaseMemoryFrom = 8 << 20;
  class Reservation {
   public:
    Reservation() = default;  // of no budget: grows without bound
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation();

    // Takes `n` more bytes; false, taking nothing, when the budget has no room for them.
    bool Grow(size_t n);
    size_t Size() const { return size_; }

   private:
    friend class BodyBudget;
    explicit Reservation(BodyBudget* budget) : budget_(budget) {}
    void Release();

    BodyBudget* budget_ = nullptr;
    size_t size_ = 0;
  };

  // An empty share, to grow as a body is read.
  Reservation Start() { return Reservation(this); }
  size_t Total() const { return total_; }
  size_t Held() const { return held_.load(); }

 private:
  bool Take(size_t n);

  const size_t total_;
  std::atomic<size_t> held_{0};
};

// The body would take the server past its body budget: answered 503 with "Retry-After".
extern const Error kErrBodyBudget;  // "http: request bodies over the server's memory budget"
// The seconds a caller refused for the budget is told to wait.
inline constexpr int kBodyBudgetRetryAfterSeconds = 2;

// Reads the request body up to `limit` bytes and returns the text of its first JSON value;
// anything after that value is ignored. The errors read like Go's decoder: "EOF" for an empty
// body, "unexpected EOF" for a cut-off value, "invalid character ..." otherwise. A body whose
// Content-Length is past `limit` is refused before it is read. With `hold`, the memory of the
// body is taken from its budget first (kErrBodyBudget when there is no room); keep it until the
// value is no longer needed. The value is the body's own buffer, trimmed: no copy.
Result<std::string> ReadFirstJSONValue(net::Request& req, size_t limit,
                                       BodyBudget::Reservation* hold = nullptr);
// The same on text already read.
Result<std::string_view> FirstJSONValue(std::string_view text);

}  // namespace corvalt::agent::httpx
