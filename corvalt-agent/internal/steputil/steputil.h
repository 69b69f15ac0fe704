// Step-list helpers of the test runners. A "Unified" application runs one set of test cases on
// both mobile platforms; steps that do not apply to the run's platform must not reach the BT
// Runner, and neither must anything below them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log/log.h"

namespace corvalt::agent::steputil {

struct FilteredSteps {
  // Kept top-level steps in input order: byte for byte as received, or re-encoded when something
  // inside them was removed.
  std::vector<std::string> steps;
  // Ids of the removed steps; nullopt when the filter does not apply (not "Unified").
  std::optional<std::set<int64_t>> skipped;
};

// Removes the steps that do not apply to the resolved platform of a "Unified" application (the
// Android rule for "AndroidNative", the iOS rule for every other resolved type), with their
// nested steps and with every later step whose parent was removed. Never fails: a step that
// cannot be read is kept as it came.
FilteredSteps FilterStepsForPlatformWithSkipped(const std::vector<std::string>& steps,
                                                std::string_view application_type,
                                                std::string_view resolved_app_type,
                                                const log::Logger& logger);

}  // namespace corvalt::agent::steputil
