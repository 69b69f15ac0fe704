#include "corvalt-client/internal/lifecycle/timer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvalt::client::lifecycle {
namespace {

using namespace std::chrono_literals;

// The steps a loop ran, each told to the test as it ends; the step waits while the test holds it.
class Steps {
 public:
  // A step that records its number and asks for `next` (per step; the last entry repeats).
  TimerLoop::Step Make(std::vector<std::optional<TimerLoop::Duration>> next) {
    return [this, next](const Context&) -> std::optional<TimerLoop::Duration> {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      size_t n = count_++;
      cv_.notify_all();
      return next[std::min(n, next.size() - 1)];
    };
  }
  // Blocks until `n` steps have run (or fails after a generous while).
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return count_ >= n; });
  }
  // Blocks until the `n`-th step has begun.
  bool WaitEntered(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  void Hold(bool on) {
    {
      std::lock_guard lock(mu_);
      held_ = on;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t count_ = 0;
  size_t entered_ = 0;
  bool held_ = false;
};

TEST(TimerTest, RunsDueCallsOnWorkersAndDropsCancelledOnes) {
  Timer timer(1h);
  EXPECT_EQ(timer.Threads(), 0u) << "no thread before the first call";
  std::promise<std::thread::id> ran;
  timer.Post([&] { ran.set_value(std::this_thread::get_id()); });
  auto fut = ran.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_NE(fut.get(), std::this_thread::get_id());

  bool late_ran = false;
  auto id = timer.At(SteadyClock::now() + 1h, [&] { late_ran = true; });
  EXPECT_TRUE(timer.Cancel(id));
  EXPECT_FALSE(timer.Cancel(id));
  std::promise<void> soon;
  timer.At(SteadyClock::now() + 1ms, [&] { soon.set_value(); });
  ASSERT_EQ(soon.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(late_ran);
  EXPECT_EQ(timer.Threads(), 2u) << "the timer's thread and one worker for calls one at a time";
}

// The timer waits for its earliest call; cancelling that call while the timer waits for it, then
// adding an earlier one, wakes the timer with the call it waited for gone. Each round gives the
// timer a chance to be in that wait when the call is cancelled.
TEST(TimerTest, CancellingTheCallTheTimerWaitsForLeavesItRunningTheNext) {
  Timer timer(1h);
  for (int round = 0; round < 200; ++round) {
    bool late_ran = false;
    auto id = timer.At(SteadyClock::now() + 1h, [&] { late_ran = true; });
    std::this_thread::yield();
    ASSERT_TRUE(timer.Cancel(id));
    std::promise<void> soon;
    timer.At(SteadyClock::now() + 1ms, [&] { soon.set_value(); });
    ASSERT_EQ(soon.get_future().wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_FALSE(late_ran);
  }
}

TEST(TimerTest, WorkersGrowWithBusyCallsAndLeaveWhenIdleButTheKeptOnes) {
  for (size_t keep : {0u, 1u, 2u}) {
    SCOPED_TRACE(keep);
    Timer timer(1ms, keep);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> started{0};
    std::mutex mu;
    std::set<std::thread::id> ran_on;
    for (int i = 0; i < 3; ++i) {
      timer.Post([&, released] {
        {
          std::lock_guard lock(mu);
          ran_on.insert(std::this_thread::get_id());
        }
        ++started;
        released.wait();
      });
    }
    for (auto until = SteadyClock::now() + 10s; started < 3 && SteadyClock::now() < until;) {
      std::this_thread::yield();
    }
    EXPECT_EQ(started.load(), 3) << "a call never waits behind a busy one";
    EXPECT_EQ(timer.Threads(), 4u) << "the timer's own and a worker per busy call";
    release.set_value();
    // Workers that left count until the timer's thread has joined them.
    const auto settle = [&] {
      for (auto until = SteadyClock::now() + 10s;
           timer.Threads() > keep + 1 && SteadyClock::now() < until;) {
        std::this_thread::yield();
      }
      return timer.Threads() - 1;
    };
    ASSERT_EQ(settle(), keep) << "idle workers leave and are joined, all but the kept ones";
    if (keep == 0) continue;
    // A kept worker takes the next call: no thread is started for it. (A worker may count as
    // kept before it is back from its last call; a call then gets a new one, which leaves.)
    bool reused = false;
    for (int i = 0; i < 50 && !reused; ++i) {
      std::promise<std::thread::id> later;
      timer.Post([&] { later.set_value(std::this_thread::get_id()); });
      const auto id = later.get_future().get();
      reused = ran_on.count(id) == 1;
      ran_on.insert(id);
      ASSERT_EQ(settle(), keep);
    }
    EXPECT_TRUE(reused);
  }
}

// The stop of a busy timer: what is not due yet never runs, nor does a later call; running work
// is waited for until the stop's deadline, and once it has ended every thread is joined.
TEST(TimerTest, StopWaitsForRunningWorkUntilItsDeadlineThenJoinsEveryThread) {
  Timer timer(1h, 1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<pid_t> entered;
  std::atomic<bool> finished{false};
  timer.Post([&, released] {
    entered.set_value(::gettid());
    released.wait();
    finished = true;
  });
  std::atomic<bool> late_ran{false};
  timer.After(1h, [&] { late_ran = true; });
  auto worker = entered.get_future();
  ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
  const std::string worker_task = "/proc/self/task/" + std::to_string(worker.get());
  EXPECT_EQ(timer.Threads(), 2u);

  {
    auto [ctx, cancel] = Context::Background().WithTimeout(1ms);
    EXPECT_FALSE(timer.Stop(ctx)) << "the work is still running";
    cancel();
  }
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(timer.Threads(), 1u) << "the timer's thread is joined, the busy worker is not";
  std::atomic<bool> after_stop_ran{false};
  EXPECT_EQ(timer.At(SteadyClock::now(), [&] { after_stop_ran = true; }), 0u);

  // Once the work has ended, a second stop joins its worker.
  release.set_value();
  EXPECT_TRUE(timer.Stop(Context::Background()));
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(timer.Threads(), 0u);
  EXPECT_FALSE(std::filesystem::exists(worker_task)) << "the worker's thread has ended";
  EXPECT_FALSE(late_ran.load());
  EXPECT_FALSE(after_stop_ran.load());
}

// A loop on a manual clock runs a step only once the clock has passed its wait, and the clock
// lists each wait: how tests step the loops of the modules.
TEST(TimerLoopTest, OnAManualClockAStepRunsWhenTheClockPassesItsWait) {
  auto clock = std::make_shared<ManualClock>();
  auto timer = std::make_shared<Timer>(clock);
  std::atomic<int> steps{0};
  std::promise<void> last;
  TimerLoop loop(timer);
  loop.Start(Context::Background(), [&](const Context&) -> std::optional<TimerLoop::Duration> {
    if (++steps < 3) return 5s;
    last.set_value();
    return std::nullopt;
  });
  ASSERT_TRUE(clock->AwaitWaits(1));
  clock->Advance(4s);
  EXPECT_EQ(steps.load(), 1) << "the clock is short of the wait";
  clock->Advance(1s);
  ASSERT_TRUE(clock->AwaitWaits(2));
  EXPECT_EQ(steps.load(), 2);
  clock->Advance(5s);
  last.get_future().wait();
  EXPECT_EQ(clock->Waits(), (std::vector<ManualClock::Duration>{5s, 5s}));
  // A call due at once on the clock's time needs no move of the clock.
  std::promise<void> ran;
  timer->After(0s, [&] { ran.set_value(); });
  ran.get_future().wait();
  // A wait the test lets pass runs at once and moves the clock on by its length.
  clock->PassWaits(1);
  const SteadyTime before = clock->Now();
  std::promise<void> passed;
  timer->After(1h, [&] { passed.set_value(); });
  passed.get_future().wait();
  EXPECT_EQ(clock->Now() - before, 1h);
}

TEST(TimerLoopTest, StepsFollowTheirWaitsAndEndWhenTheStepSaysSo) {
  auto timer = std::make_shared<Timer>(1h);
  Steps steps;
  TimerLoop loop(timer);
  loop.Start(Context::Background(), steps.Make({1ms, 1ms, std::nullopt}));
  ASSERT_TRUE(steps.WaitFor(3));
  for (auto until = SteadyClock::now() + 10s; loop.Running() && SteadyClock::now() < until;) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(loop.Running());
  EXPECT_EQ(steps.Count(), 3u);
}

TEST(TimerLoopTest, TriggerCutsTheWaitShortAndASignalDuringAStepRunsOneMore) {
  auto timer = std::make_shared<Timer>(1h);
  auto trigger = NewTrigger();
  trigger->Fire();  // waiting before the start: the first step runs at once
  Steps steps;
  TimerLoop loop(timer);
  loop.Start(Context::Background(), steps.Make({TimerLoop::kForever}), TimerLoop::kForever,
             trigger);
  ASSERT_TRUE(steps.WaitFor(1));
  EXPECT_FALSE(trigger->TryTake()) << "the loop took the signal";

  trigger->Fire();
  ASSERT_TRUE(steps.WaitFor(2));

  // Fired while a step runs: three fires, one more step after it.
  steps.Hold(true);
  trigger->Fire();
  ASSERT_TRUE(steps.WaitEntered(3));
  trigger->Fire();
  trigger->Fire();
  trigger->Fire();
  steps.Hold(false);
  ASSERT_TRUE(steps.WaitFor(4));
  loop.Stop(Context::Background());
  EXPECT_EQ(steps.Count(), 4u);
  EXPECT_FALSE(loop.Running());
}

TEST(TimerLoopTest, StopEndsAWaitingLoopAtOnceAndACancelledParentEndsIt) {
  auto timer = std::make_shared<Timer>(1h);
  Steps steps;
  {
    TimerLoop loop(timer);
    loop.Start(Context::Background(), steps.Make({TimerLoop::kForever}));
    ASSERT_TRUE(steps.WaitFor(1));
    auto [ctx, cancel] = Context::Background().WithTimeout(10s);
    loop.Stop(ctx);
    EXPECT_FALSE(loop.Running());
    EXPECT_FALSE(ctx.Done()) << "not by the deadline";
    cancel();
  }
  auto [parent, cancel] = Context::Background().WithCancel();
  TimerLoop loop(timer);
  loop.Start(parent, steps.Make({1h}), 1h);
  EXPECT_TRUE(loop.Running());
  cancel();
  EXPECT_FALSE(loop.Running());
  EXPECT_EQ(steps.Count(), 1u) << "no step after a cancelled start";
}

TEST(TimerLoopTest, StopWaitsForARunningStepUntilItsDeadline) {
  auto timer = std::make_shared<Timer>(1h);
  Steps steps;
  steps.Hold(true);
  TimerLoop loop(timer);
  loop.Start(Context::Background(), steps.Make({1h}));
  ASSERT_TRUE(steps.WaitEntered(1));
  auto [ctx, cancel] = Context::Background().WithTimeout(1ms);
  loop.Stop(ctx);
  EXPECT_TRUE(loop.Running()) << "the step is still held";
  steps.Hold(false);
  ASSERT_TRUE(steps.WaitFor(1));
  loop.Stop(Context::Background());
  EXPECT_FALSE(loop.Running());
  cancel();
}

}  // namespace
}  // namespace corvalt::client::lifecycle
