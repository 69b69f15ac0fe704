// The small signals through which the client's modules and local servers talk without holding
// references to one another: one-slot triggers, the drain mark and the latest Skiff release.
// All are created once by the start-up road before any module exists and live until the end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/base/context.h"

namespace corvalt::client::lifecycle {

// A queue of exactly one slot carrying no data. Bursts of Fire coalesce into one wake-up; a
// signal fired while the consumer is busy (or never runs) waits in the slot without harm.
class Trigger {
 public:
  // Puts a signal into the slot unless one is already there. Never waits for a consumer.
  void Fire();

  enum class WaitResult { kFired, kTimeout, kDone };
  // Takes the pending signal, waiting for one until `ctx` is done. True when a signal was taken.
  bool Wait(const Context& ctx);
  // The same with a timeout beside the context (a consumer's interval timer).
  WaitResult WaitFor(const Context& ctx, std::chrono::steady_clock::duration timeout);
  // Takes a pending signal without waiting.
  bool TryTake();
  // Called, outside the trigger's lock, each time Fire puts a signal into the slot: how a loop on
  // the shared timer (which does not wait here) learns of it. One listener; null removes it.
  void SetListener(std::function<void()> listener);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  std::function<void()> listener_;
};

std::shared_ptr<Trigger> NewTrigger();

// The drain mark: while set, no new work is taken; runs already in flight go on. Not persisted,
// so every process starts unmarked.
class Termination {
 public:
  void Mark() { flag_.store(1); }
  void Unmark() { flag_.store(0); }
  bool Marked() const { return flag_.load() != 0; }

 private:
  std::atomic<int32_t> flag_{0};
};

std::shared_ptr<Termination> NewTermination();

// The latest release of the Skiff desktop companion as the web application last reported it.
// A record is replaced whole, so readers see the version and the force flag of one report.
class SkiffRelease {
 public:
  void Set(std::string version, bool force);
  // "" and false until the first report.
  std::string LatestVersion() const;
  bool ForceUpgrade() const;

 private:
  struct Record {
    std::string version;
    bool force = false;
  };
  std::shared_ptr<const Record> Load() const;

  mutable std::mutex mu_;
  std::shared_ptr<const Record> current_;
};

std::shared_ptr<SkiffRelease> NewSkiffRelease();

// The holders may be absent where a component runs without them; these read absent as empty.
std::string LatestVersion(const SkiffRelease* release);
bool ForceUpgrade(const SkiffRelease* release);

// The background task of a module: started on a cancellable child of the module's context, which
// the task's function watches between its steps; `Stop` cancels it and waits for its end until
// the stop context's deadline; the destructor cancels and joins.
class BackgroundTask {
 public:
  BackgroundTask() = default;
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;
  ~BackgroundTask();

  void Start(const Context& ctx, std::function<void(const Context&)> fn);
  // A task that ended by the deadline is joined here, so nothing is left to wait for later; one
  // still running then counts among TasksPastTheirStop until it ends on its own.
  void Stop(const Context& ctx);
  bool Running();

 private:
  std::function<void()> TakeCancel();

  std::mutex mu_;  // guards done_, past_stop_ and cancel_
  std::condition_variable done_cv_;
  bool done_ = true;
  bool past_stop_ = false;
  std::function<void()> cancel_;
  std::thread task_;
};

// Background tasks of the process still running after their stop's deadline passed. The start-up
// road ends the process without waiting for them (nor tearing down what they use), so the stop
// stays bounded and the pid file remains the last thing to go.
int TasksPastTheirStop();

namespace detail {
// For the other kinds of background work (TimerLoop) to count themselves among them.
void CountTaskPastStop(int delta);
}  // namespace detail

}  // namespace corvalt::client::lifecycle
