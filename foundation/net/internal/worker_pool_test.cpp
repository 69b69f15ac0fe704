/*
 * Runs a thread pool through its public calls: growth on demand, queueing at the cap, idle threads
 * leaving, and queued tasks finishing before destruction ends. Most tests submit tasks that block
 * until released, so how many run at once depends on the pool's rules and not on timing. Waits are
 * bounded by one long timeout, so a task that never runs fails an expectation.
 */
#include "foundation/net/internal/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvalt::net::internal {
namespace {

using namespace std::chrono_literals;

// An upper bound, not a delay: a wait ends as soon as its condition holds.
constexpr auto kWait = 20s;

// Tasks that block until `Release`, counting how many run at once.
struct Blockers {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int peak = 0;
  int finished = 0;
  bool released = false;

  std::function<void()> Task() {
    return [this] {
      std::unique_lock lock(mu);
      ++running;
      peak = std::max(peak, running);
      cv.notify_all();
      // The timeout lets a task end even when Release is never reached, so the pool's destructor,
      // which joins its threads, can still finish.
      cv.wait_for(lock, kWait, [this] { return released; });
      --running;
      ++finished;
      cv.notify_all();
    };
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return running >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return finished >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(WorkerPoolTest, GrowsSoBlockedTasksDoNotHoldUpNewOnes) {
  Blockers b;
  WorkerPool pool(1000);
  for (int i = 0; i < 50; ++i) pool.Submit(b.Task());
  EXPECT_TRUE(b.WaitRunning(50));
  b.Release();
  EXPECT_TRUE(b.WaitFinished(50));
}

TEST(WorkerPoolTest, CapQueuesTheRestUntilAWorkerIsFree) {
  Blockers b;
  WorkerPool pool(2);
  for (int i = 0; i < 5; ++i) pool.Submit(b.Task());
  EXPECT_TRUE(b.WaitRunning(2));
  b.Release();
  EXPECT_TRUE(b.WaitFinished(5));
  // Three of the five tasks were queued; a peak of 2 shows that the first two workers took them
  // over.
  EXPECT_EQ(b.peak, 2);
}

TEST(WorkerPoolTest, IdleThreadsLeaveAndNewWorkStillRuns) {
  WorkerPool pool(4, 1ms, /*floor=*/0);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  for (int round = 0; round < 3; ++round) {
    pool.Submit([&] {
      std::lock_guard lock(mu);
      ++done;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return done > round; }));
  }
}

TEST(WorkerPoolTest, IdleThreadsBeyondTheFloorLeaveAfterABurst) {
  Blockers b;
  WorkerPool pool(100, 1ms, /*floor=*/2);
  for (int i = 0; i < 10; ++i) pool.Submit(b.Task());
  ASSERT_TRUE(b.WaitRunning(10));
  EXPECT_EQ(pool.Threads(), 10u);
  b.Release();
  ASSERT_TRUE(b.WaitFinished(10));
  // Idle for a millisecond, eight of them leave; two stay for the next burst.
  auto bound = std::chrono::steady_clock::now() + kWait;
  while (pool.Threads() > 2 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pool.Threads(), 2u);
  // A task that arrives later still runs on one of them.
  pool.Submit(b.Task());
  // `released` is still set, so this task ends without blocking.
  EXPECT_TRUE(b.WaitFinished(11));
}

TEST(WorkerPoolTest, DestructorRunsQueuedTasks) {
  std::atomic<int> ran = 0;
  {
    WorkerPool pool(1);
    for (int i = 0; i < 10; ++i) pool.Submit([&] { ++ran; });
  }
  // The pool's destructor has joined its thread by now, so the count is final.
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace corvalt::net::internal
