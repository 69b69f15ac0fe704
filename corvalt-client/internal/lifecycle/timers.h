// One thread for the waits of the client's periodic work: a module that only sleeps between its
// steps schedules the next step here instead of keeping a thread of its own asleep. Callbacks
// run on the timer thread and must return quickly; longer work goes to a task started for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace corvalt::client::lifecycle {

class Timers {
 public:
  using Id = uint64_t;
  using Clock = std::chrono::steady_clock;

  Timers();
  // Ends the thread; callbacks not yet run are dropped.
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `fn` once on the timer thread when `d` has passed. Never 0.
  Id After(Clock::duration d, std::function<void()> fn);
  // Drops a callback that has not started; true when it was dropped. A callback that is running
  // now completes.
  bool Cancel(Id id);

 private:
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  Id next_ = 1;
  // Due time and id, so that callbacks due at the same time run in the order they were set.
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> due_;
  std::map<Id, Clock::time_point> when_;
  std::jthread thread_;
};

// The process's timer thread, started on first use.
Timers& SharedTimers();

}  // namespace corvalt::client::lifecycle
