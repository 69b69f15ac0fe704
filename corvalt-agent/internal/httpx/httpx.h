// Reply and request helpers shared by the execution agent's HTTP handlers (the HTTP surface and
// the BT Runner callback handlers).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/error.h"
#include "foundation/json/json.h"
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
