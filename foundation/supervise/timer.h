// The one clock of the programs' sleeping loops. A loop that mostly waits (the client's
// heartbeat, its run poller, its periodic sweeps, the supervision of an outside program) does not
// keep a thread of its own for the wait: its loop is a step that says how long to wait before it
// runs again, and a timer runs the step when that time comes, on a worker of a small pool. Workers
// start when a step is due and no worker is free, and end after a while without work (all but the
// few the timer keeps), so an idle program holds the timer's thread and at most a worker or two.
// The timer's thread joins the workers that left, so none lingers unjoined until a later call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/base/context.h"

namespace corvalt::supervise {

class Timer;

// A clock that moves only when it is told to, for tests that step the real loops: a timer made
// with it runs a call once Advance has brought the clock to the call's time, and tells the clock
// of every call that has to wait, so that a test sees each wait of a loop and its length.
class ManualClock {
 public:
  using Duration = std::chrono::steady_clock::duration;

  ManualClock();
  SteadyTime Now() const { return SteadyTime(Duration(now_.load())); }
  // Moves the clock on; the timers on it run what has come due.
  void Advance(Duration d);
  // The waits asked of the timers on this clock so far, in order: each call's time less the
  // clock's time when it was asked for.
  std::vector<Duration> Waits();
  // Until `n` waits have been asked for (a bounded real wait for the loops' threads, which
  // run the steps); false when they were not.
  bool AwaitWaits(size_t n, Duration limit = std::chrono::seconds(20));
  // The next `n` waits pass as they are asked for: the clock moves on by each at once. Other
  // timers on the clock see that move at their next wake-up only.
  void PassWaits(size_t n);

 private:
  friend class Timer;
  void Attach(Timer* timer);
  void Detach(Timer* timer);
  // Records a wait; true when it passes at once (the clock has moved on by it).
  bool Waiting(Duration d);

  std::atomic<Duration::rep> now_;
  std::mutex timers_mu_;  // guards timers_; held while they are woken, so none goes meanwhile
  std::vector<Timer*> timers_;
  std::mutex waits_mu_;  // guards waits_
  std::condition_variable waits_cv_;
  std::vector<Duration> waits_;
  size_t pass_ = 0;
};

class Timer {
 public:
  using Id = uint64_t;

  // `idle_exit`: how long a worker without work stays; the last `keep` workers stay however long
  // they wait, so that sparse calls do not start a thread each.
  explicit Timer(std::chrono::steady_clock::duration idle_exit = std::chrono::seconds(10),
                 size_t keep = 0);
  // On a clock of the test's instead of the steady clock.
  explicit Timer(std::shared_ptr<ManualClock> clock);
  // Stop without a deadline.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `fn` on a worker once `when` has come. The timer's thread starts with the first call.
  // After Stop the call is dropped (0).
  Id At(SteadyTime when, std::function<void()> fn);
  // Runs `fn` on a worker once `d` has passed.
  Id After(std::chrono::steady_clock::duration d, std::function<void()> fn) {
    return At(Now() + d, std::move(fn));
  }
  // The time of this timer's clock.
  SteadyTime Now() const { return clock_ ? clock_->Now() : SteadyClock::now(); }
  // Runs `fn` on a worker now.
  void Post(std::function<void()> fn) { (void)At(SteadyTime::min(), std::move(fn)); }
  // Drops a call that is not due yet; false when it was handed to a worker already (or unknown).
  bool Cancel(Id id);

  // Threads now held: the timer's own (once started) and the workers.
  size_t Threads();

  // Until nothing is due by this timer's clock and no call runs (a bounded real wait, for tests
  // on a manual clock, which then know that what the clock's move brought due has run); false
  // when that did not come within `limit`.
  bool AwaitSettled(std::chrono::steady_clock::duration limit = std::chrono::seconds(20));

  // Ends the timer for good: drops what is not due yet and every later call, lets running work
  // end until `ctx` does (its deadline or its cancellation) and joins every thread whose work
  // ended. False when work was still running then: its worker goes on until that work ends and
  // is joined by the destructor. Called from a worker of this timer, that worker is detached
  // (false too): it ends with the work that called.
  bool Stop(const Context& ctx);

 private:
  // A worker sleeps on a wake-up of its own; the most recently idle one takes the next call, so
  // that with little work the others stay idle long enough to end.
  struct Worker {
    std::condition_variable cv;
    std::function<void()> task;  // handed over under the timer's lock
    std::thread thread;
    bool ended = false;  // past its last work, under the timer's lock
  };

  void RunTimer();
  void RunWorker(Worker* self);
  // Hands `fn` to the most recently idle worker, or starts one. Called with `mu_` held.
  void DispatchLocked(std::function<void()> fn);
  // Joins the workers that left and those whose run ended; the calling thread's own worker is
  // detached instead (false then).
  bool JoinEnded();

  friend class ManualClock;
  // The manual clock moved: what came due runs.
  void Wake();

  const std::chrono::steady_clock::duration idle_exit_;
  const size_t keep_;
  const std::shared_ptr<ManualClock> clock_;  // none: the steady clock
  std::mutex mu_;
  std::condition_variable timer_cv_;
  std::condition_variable ended_cv_;  // a worker's run ended while the timer stops
  std::condition_variable settled_cv_;  // a call ended
  size_t running_ = 0;                  // calls handed to workers and not ended
  std::multimap<SteadyTime, std::pair<Id, std::function<void()>>> due_;
  std::map<Id, std::multimap<SteadyTime, std::pair<Id, std::function<void()>>>::iterator> by_id_;
  Id next_id_ = 1;
  std::vector<Worker*> idle_;  // most recently idle last
  std::map<Worker*, std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> exited_;  // joined outside the lock by the timer's thread
  std::thread timer_thread_;
  bool stopping_ = false;
};

// The process's timer (created with its first use, never destroyed).
std::shared_ptr<Timer> SharedTimer();

}  // namespace corvalt::supervise
