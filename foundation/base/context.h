// Context: cancellation, a deadline and request values that travel with a unit of work. Every
// blocking call takes one. Contexts form a tree: cancelling a parent cancels its children, and a
// child's deadline is never later than its parent's. Copies share state; a Context is cheap to
// pass by value.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "foundation/base/duration.h"
#include "foundation/base/error.h"

namespace corvalt {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
static_assert(std::is_same_v<SteadyClock::duration, Duration>);

// `now` plus a wait of `d` held to [0, kMaxWait] (ClampWait), and never past the clock's last
// time: a deadline made from a time-out, however large, never wraps into the past.
template <typename Rep, typename Period>
constexpr SteadyTime DeadlineAfter(SteadyTime now, std::chrono::duration<Rep, Period> d) {
  const Duration wait = ClampWait(d);
  return now > SteadyTime::max() - wait ? SteadyTime::max() : now + wait;
}

// Ids that came with a request and are copied onto outgoing calls made for it.
struct RequestValues {
  std::string request_id;
  std::string origin_request_id;
  std::string tenant_schema;
};

class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  static Context Background();

  // A child that is cancelled when `cancel` is called or when this context is.
  struct WithCancelResult;
  WithCancelResult WithCancel() const;
  // A child with a deadline (the earlier of this one's and `deadline`), cancellable as above.
  WithCancelResult WithDeadline(SteadyTime deadline) const;
  // The deadline is DeadlineAfter(now, timeout): a time-out longer than kMaxWait is held to it.
  WithCancelResult WithTimeout(SteadyClock::duration timeout) const;
  // A child with these request values; cancellation and deadline are this context's.
  Context WithValues(RequestValues values) const;

  // Cancelled, or past the deadline.
  bool Done() const;
  // kErrCanceled or kErrDeadlineExceeded once Done(); an empty optional before.
  std::optional<Error> Err() const;
  // Status form of Err(): ok while not done.
  Status Check() const;

  std::optional<SteadyTime> Deadline() const;
  // Time left until the deadline (zero when past), or nullopt without a deadline.
  std::optional<SteadyClock::duration> Remaining() const;
  const RequestValues& Values() const;

  // Blocks until the context is done or `d` (held to kMaxWait) has passed. Returns true when the
  // full time passed, false when the context ended the wait. Used for interruptible waits
  // instead of sleeping.
  bool SleepFor(SteadyClock::duration d) const;

  // A stop token that is requested when this context is cancelled (not on deadline expiry: pair
  // it with Deadline() or use SleepFor()).
  std::stop_token StopToken() const;

  // Runs `fn` once when the context is cancelled (at once if it already is). The registration
  // lasts as long as the returned handle.
  class Callback;
  [[nodiscard]] std::unique_ptr<Callback> OnCancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct Context::WithCancelResult {
  Context ctx;
  std::function<void()> cancel;
};

class Context::Callback {
 public:
  virtual ~Callback() = default;
};

}  // namespace corvalt
