// A wait to hand to a loop under test (a restart back-off, a retry pause) in place of the real
// one: it records what it was asked to wait and lets the loop go on at once, so no real time
// passes, until it is told to hold the loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "foundation/base/backoff.h"
#include "foundation/base/context.h"

namespace corvalt::testing {

class RecordingWait {
 public:
  // What it records: the back-offs it stands in for are whole milliseconds.
  using Duration = std::chrono::milliseconds;

  // The first `pass` waits end at once; the later ones last until their context ends.
  explicit RecordingWait(size_t pass = SIZE_MAX) : pass_(pass) {}

  // What the loop calls: false when its context has ended.
  Wait Func() {
    return [this](const Context& ctx, std::chrono::nanoseconds d) {
      bool hold;
      {
        std::lock_guard lock(mu_);
        waits_.push_back(std::chrono::duration_cast<Duration>(d));
        hold = waits_.size() > pass_;
        cv_.notify_all();
      }
      if (hold) return ctx.SleepFor(std::chrono::hours(1));
      return !ctx.Done();
    };
  }

  void SetPass(size_t pass) {
    std::lock_guard lock(mu_);
    pass_ = pass;
  }
  // Every wait from now on holds the loop.
  void Block() {
    std::lock_guard lock(mu_);
    pass_ = waits_.size();
  }
  // Whether `n` waits were asked for within `limit`.
  bool WaitForCount(size_t n, Duration limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return waits_.size() >= n; });
  }
  // Waits for `n` waits, then holds the loop at the next one; whether the `n` came.
  bool BlockAfter(size_t n, Duration limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, limit, [&] { return waits_.size() >= n; });
    pass_ = waits_.size();
    return ok;
  }
  std::vector<Duration> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Duration> waits_;
  size_t pass_;
};

}  // namespace corvalt::testing
