// How a test case's result record is first built and how the BT Runner's execution reply and the
// step results turn into the case result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvalt-agent/internal/models/models.h"
#include "corvalt-agent/internal/result/records.h"
#include "corvalt-agent/internal/stepresult/record.h"
#include "corvalt-agent/internal/stepresult/stepgroups.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

// Only pointed to here; the sources that read the reply include the session service's header.
namespace btagent {
class ExecuteSessionResponse;
}  // namespace btagent

namespace corvalt::agent::testcase {

inline constexpr std::string_view kSuccess = "SUCCESS";
inline constexpr std::string_view kFailure = "FAILURE";
inline constexpr std::string_view kStopped = "STOPPED";
inline constexpr std::string_view kRunning = "RUNNING";
inline constexpr std::string_view kMsgCompleted = "Test case execution completed successfully";
inline constexpr std::string_view kMsgFailed = "Test case execution failed";
inline constexpr std::string_view kMsgAborted = "Test execution was aborted by user";
inline constexpr std::string_view kMsgUnfinished =
    "Test case execution did not finish: the BT Runner still reported it running";

// What the result needs of the case's step results (the streamer after its final flush).
class StepResultsView {
 public:
  virtual ~StepResultsView() = default;
  virtual bool HasNonIgnoredFailure() const = 0;
  virtual std::optional<stepresult::TestCaseStepResult> LastNonIgnoredFailure() const = 0;
  virtual std::vector<stepresult::TestCaseStepResult> AllResults() const = 0;
  virtual int PagesCount() const = 0;
};

result::TestCaseResult ConstructResult(const models::TestCaseEntity& test_case,
                                       const models::TestSuiteEntity* suite,
                                       const models::EnvironmentEntity& env,
                                       const log::Logger& logger);

// The ids and flags the loaded (merged) case gives the result again.
void PopulateResultFromTestCase(result::TestCaseResult& r, const models::TestCaseEntity& tc);

struct ExecutionOutcome {
  const btagent::ExecuteSessionResponse* reply = nullptr;  // absent when the call failed
  std::optional<Error> error;
  // The run was stopped (by Stop or from outside) while the case executed.
  bool run_stopped = false;
};

// Maps the execution onto the result, then the step failures, the expected-to-fail rule and the
// upload fields. `steps` may be null (no streamer).
void FinalizeExecution(result::TestCaseResult& r, const models::TestCaseEntity& test_case,
                       const StepResultsView* steps, const ExecutionOutcome& outcome,
                       const log::Logger& logger);

// The record of a step group's result, built from its outcome and the ids of the case that
// called it.
result::TestCaseResult BuildStepGroupResult(const result::TestCaseResult& case_result,
                                            const stepresult::StepGroupOutcome& outcome);
// The record of one data-driven iteration of a step group: no message and no times.
result::TestCaseResult BuildIterationResult(const result::TestCaseResult& case_result,
                                            const stepresult::IterationOutcome& iteration);

// Where the step-group and iteration records go; one attempt each.
using PostRecord = std::function<Status(const result::TestCaseResult&)>;

// Posts, in the streamer's order, each step group's record and then its iterations. A failed post
// is logged once and the rest still go out.
void PostStepGroupResults(const result::TestCaseResult& case_result,
                          const std::vector<stepresult::StepGroupOutcome>& outcomes,
                          const PostRecord& post, const log::Logger& logger);

}  // namespace corvalt::agent::testcase
