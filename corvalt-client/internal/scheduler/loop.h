// The periodic loop shared by the client's schedulers: one tick at once, then a jittered wait of
// about the current interval before each further tick, until the loop's context ends. The waits
// and the random source are injectable, so tests step the loop without sleeping.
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

// Waits `d`, ending early when `trigger` (may be null) has or gets a signal, which it takes, or
// when `ctx` ends.
using WaitFn = std::function<void(const Context& ctx, std::chrono::nanoseconds d,
                                  lifecycle::Trigger* trigger)>;
// A number drawn uniformly from [0, n); called with n > 0 only.
using RandFn = std::function<int64_t(int64_t n)>;

struct LoopOptions {
  WaitFn wait;  // default: the real clock
  RandFn rand;  // default: one process-wide generator, seeded at random
};

// B - B/10 + R with R uniform in [0, B/5), integer divisions: between 0.9 B and 1.1 B.
int64_t JitteredWait(int64_t interval_ns, const RandFn& rand);

// Runs `tick`, then waits JitteredWait(interval()) (read afresh before every wait) and ticks
// again, until `ctx` ends.
void RunLoop(const Context& ctx, const std::function<void(const Context&)>& tick,
             const std::function<int64_t()>& interval_ns, lifecycle::Trigger* trigger,
             const LoopOptions& options);

// The defaults filled in.
LoopOptions WithDefaults(LoopOptions options);

// One background task with a cancel handle and a done signal, as a module runs its loop.
class LoopTask {
 public:
  LoopTask() = default;
  LoopTask(const LoopTask&) = delete;
  LoopTask& operator=(const LoopTask&) = delete;
  // Cancels and waits for the task without a deadline.
  ~LoopTask();

  // Runs `body` on a new task with a context derived from `parent`. Once only.
  void Start(const Context& parent, std::function<void(const Context&)> body);
  // RunLoop(ctx, tick, interval_ns, trigger, options) as a task: with the real clock's waits on
  // the shared timer (no thread sleeps through the waits), with injected waits on a task of its
  // own, as Start. Once only.
  void StartLoop(const Context& parent, std::function<void(const Context&)> tick,
                 std::function<int64_t()> interval_ns, std::shared_ptr<lifecycle::Trigger> trigger,
                 const LoopOptions& options);
  // Cancels the task and waits until it ends or `ctx` does. At once when never started or ended.
  void Stop(const Context& ctx);

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
  };

  std::mutex mu_;
  std::function<void()> cancel_;
  std::shared_ptr<Done> done_;
  std::jthread thread_;
  std::unique_ptr<lifecycle::TimerLoop> timer_loop_;
};

}  // namespace corvalt::client::scheduler
