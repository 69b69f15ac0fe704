// The pieces of a test case's conversion that do not need a runner: the converter payload and
// its masked form, the step-group host maps, the host results of conditional steps, the count of
// healed elements and the time budget of one execution.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvalt-agent/internal/models/models.h"
#include "foundation/base/error.h"

namespace corvalt::agent::testcase {

// Presigned storage URLs, stray signing parameters and generated image names masked, so that two
// loads of one case give the same text (and hash) and no signature reaches a log.
std::string MaskConverterPayload(std::string_view payload);
std::array<uint8_t, 32> Sha256(std::string_view data);

struct HostResults {
  std::string case_result;       // "hostCaseResult"
  std::string iteration_result;  // "hostIterationResult"
  std::string suite_result;      // "hostSuiteResult"
};
HostResults ResolveHostResults(std::string_view host_case_result,
                               std::string_view host_iteration_result,
                               const models::TestSuiteEntity* suite);

// The converter payload: one object, keys in lexical order. `steps` are the filtered and
// rewritten step texts.
Result<std::string> BuildConverterPayload(const models::TestCaseEntity& test_case,
                                          const std::vector<std::string>& steps,
                                          const models::ExecutionSettingEntity* settings,
                                          const HostResults& host);

struct StepGroupMaps {
  std::map<int64_t, int64_t> first_host;              // step group -> first calling step
  std::map<int64_t, std::vector<int64_t>> all_hosts;  // step group -> every calling step
};
// Depth first: a step, then its "testCaseSteps", then its "iterationChildSteps".
StepGroupMaps BuildStepGroupMap(const std::vector<std::string>& steps);

// Entries whose "autoHealMetadata" is an object with "status" "SUCCESS".
int64_t CountHealedElements(const std::vector<nlohmann::json>& auto_heal_metadata);

// Every step (nested ones included) gets the case's step time-out, or `default_step` without
// one, on top of `allowance`; at most kMaxWait in all.
std::chrono::milliseconds ExecutionBudget(const std::vector<std::string>& steps,
                                          std::optional<int64_t> step_timeout_seconds,
                                          std::chrono::milliseconds default_step,
                                          std::chrono::milliseconds allowance);

}  // namespace corvalt::agent::testcase
