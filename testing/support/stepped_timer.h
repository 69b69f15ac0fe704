// A timer on a clock of the test's, to hand to a loop under test (a supervisor, a retry) in place
// of the shared timer: the loop's waits are recorded and last until the test moves the clock or
// lets them pass, so the test steps the production loop without real time passing.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "foundation/supervise/timer.h"

namespace corvalt::testing {

struct SteppedTimer {
  std::shared_ptr<supervise::ManualClock> clock = std::make_shared<supervise::ManualClock>();
  std::shared_ptr<supervise::Timer> timer = std::make_shared<supervise::Timer>(clock);

  // The waits asked of the timer, in whole milliseconds, once there are at least `n` (an empty
  // list when they did not come).
  std::vector<std::chrono::milliseconds> Waits(size_t n = 0) {
    std::vector<std::chrono::milliseconds> out;
    if (!clock->AwaitWaits(n)) return out;
    for (auto d : clock->Waits()) {
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    return out;
  }
};

}  // namespace corvalt::testing
