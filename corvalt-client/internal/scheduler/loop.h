// The periodic loop shared by the client's schedulers: one tick at once, then a jittered wait of
// about the current interval before each further tick, until the loop's context ends. The timer
// and the random source are injectable, so tests step the loop through a manual clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "corvalt-client/internal/lifecycle/lifecycle.h"
#include "corvalt-client/internal/lifecycle/timer.h"
#include "foundation/base/context.h"

namespace corvalt::client::scheduler {

// A number drawn uniformly from [0, n); called with n > 0 only.
using RandFn = std::function<int64_t(int64_t n)>;

struct LoopOptions {
  std::shared_ptr<lifecycle::Timer> timer;  // default: the process's shared timer
  RandFn rand;  // default: one process-wide generator, seeded at random
};

// B - B/10 + R with R uniform in [0, B/5), integer divisions: between 0.9 B and 1.1 B.
int64_t JitteredWait(int64_t interval_ns, const RandFn& rand);

// The defaults filled in.
LoopOptions WithDefaults(LoopOptions options);

// A module's loop on the options' timer (no thread sleeps through the waits): `tick` at once,
// then after each wait of JitteredWait(interval_ns()) (read afresh before every wait), until the
// loop's context ends. A signal of `trigger` (may be null) cuts a wait short.
class LoopTask {
 public:
  LoopTask() = default;
  LoopTask(const LoopTask&) = delete;
  LoopTask& operator=(const LoopTask&) = delete;
  // Cancels and waits for a running tick without a deadline.
  ~LoopTask();

  // Once only.
  void StartLoop(const Context& parent, std::function<void(const Context&)> tick,
                 std::function<int64_t()> interval_ns, std::shared_ptr<lifecycle::Trigger> trigger,
                 const LoopOptions& options);
  // Cancels the loop and waits until a running tick ends or `ctx` does. At once when never
  // started or ended.
  void Stop(const Context& ctx);

 private:
  std::mutex mu_;
  std::unique_ptr<lifecycle::TimerLoop> timer_loop_;
};

}  // namespace corvalt::client::scheduler
