// Waiting between tries: the one doubling back-off of both programs and the one seam through which
// a loop waits, so that tests can stand in for the clock.
#pragma once

#include <chrono>
#include <functional>

#include "foundation/base/context.h"

namespace corvalt {

// Waits `d` unless `ctx` ends first; false when it did. Tests inject one that records the waits
// and returns at once.
using Wait = std::function<bool(const Context& ctx, std::chrono::nanoseconds d)>;

// The real wait: Context::SleepFor.
bool SleepWait(const Context& ctx, std::chrono::nanoseconds d);

// What a wait within a supervised program's life or stop is for, so that a test can tell one
// loop's waits apart: a readiness probe, the checks that a stopped program is gone or that its
// port is free, the look for a start marker, the look for a program to be provisioned, the grace
// a program gets to end by itself. (The pauses between lives are the supervisor's, on its timer.)
enum class WaitKind { kProbe, kStopProbe, kPortCheck, kMarker, kEnsure, kGraceful };
// A Wait that is told what it is for.
using KindWait = std::function<bool(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind)>;

// The real KindWait: Context::SleepFor, whatever the wait is for.
bool KindSleepWait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind);

// The pause before the next try of something that keeps failing or ending: `first`, then twice
// the pause before, up to `max`. A life of at least `reset_after` (never, by default) shows the
// trouble is over and brings the pause back to `first`.
class Backoff {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr Duration kNever = Duration::max();

  constexpr Backoff(Duration first, Duration max, Duration reset_after = kNever)
      : first_(first), max_(max), reset_after_(reset_after), next_(first) {}

  // The pause to take now; the one after it doubles.
  Duration Next() {
    const Duration d = next_;
    // min(2d, max) without overflowing a huge d.
    next_ = d > max_ / 2 ? max_ : d * 2;
    return d;
  }
  // What Next would return, without taking it.
  Duration Peek() const { return next_; }
  void Reset() { next_ = first_; }
  // Something that ran for `lived` ended: a life of at least reset_after starts over at `first`.
  void Lived(Duration lived) {
    if (reset_after_ != kNever && lived >= reset_after_) Reset();
  }

 private:
  Duration first_;
  Duration max_;
  Duration reset_after_;
  Duration next_;
};

}  // namespace corvalt
