// Waiting in tests for what other threads and processes do in their own time, where the code
// under test has no clock or wait to hand in.
#pragma once

#include <chrono>
#include <thread>

namespace corvalt::testing {

// How long Eventually waits unless told otherwise. Only a test that is failing anyway waits this
// long, so it is generous: a loaded machine makes other processes slow.
inline constexpr std::chrono::milliseconds kEventuallyLimit = std::chrono::seconds(60);

// Asks `cond` every `every` until it holds (true) or `limit` has passed (false). It is asked once
// more after the last pause, so a condition that comes true during it is not missed.
template <typename Cond>
bool Eventually(Cond&& cond, std::chrono::milliseconds limit = kEventuallyLimit,
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace corvalt::testing
