// A module's loop on the client's shared timer (foundation/supervise/timer.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "corvalt-client/internal/lifecycle/lifecycle.h"
#include "foundation/base/context.h"
#include "foundation/supervise/timer.h"

namespace corvalt::client::lifecycle {

using supervise::ManualClock;
using supervise::SharedTimer;
using supervise::Timer;

// A module's loop on a timer: `step` runs, returns the wait before it runs again (nullopt ends the
// loop), and so on until the loop's context ends. With a trigger, a signal (one already waiting,
// or one fired during the wait) cuts the wait short and is taken; a signal fired while the step
// runs waits for the step's end. One step at a time.
class TimerLoop {
 public:
  using Duration = std::chrono::steady_clock::duration;
  // A wait that only the trigger or the end of the loop cuts short.
  static constexpr Duration kForever = Duration::max();
  using Step = std::function<std::optional<Duration>(const Context&)>;

  // On the process's shared timer.
  TimerLoop();
  explicit TimerLoop(std::shared_ptr<Timer> timer);
  // Cancels and waits for a running step, without a deadline.
  ~TimerLoop();
  TimerLoop(const TimerLoop&) = delete;
  TimerLoop& operator=(const TimerLoop&) = delete;

  // Starts the loop on a cancellable child of `parent`: the first step after `first_wait` (zero:
  // at once). Once only.
  void Start(const Context& parent, Step step, Duration first_wait = Duration::zero(),
             std::shared_ptr<Trigger> trigger = nullptr);
  // Cancels the loop and waits until a running step ends or `ctx` does (its deadline or its
  // cancellation); a step still running then counts among TasksPastTheirStop until it ends. At
  // once when never started or ended.
  void Stop(const Context& ctx);
  // Started and not ended yet.
  bool Running();

 private:
  struct State;
  std::shared_ptr<Timer> timer_;
  std::shared_ptr<State> state_;
};

}  // namespace corvalt::client::lifecycle
