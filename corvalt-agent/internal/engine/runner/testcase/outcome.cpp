/*
 * Turns the BT Runner's reply and the step results into a case verdict, and builds the records
 * sent for step groups and their data-driven iterations. A record starts as a success in progress;
 * FinalizeExecution later overwrites that verdict in layers, first from the reply, then from
 * failed steps, last by the expected-to-fail rule, so each layer judges what the one before it
 * left. Nothing is kept between calls: the verdict travels in the record passed in. Group and
 * iteration records take the run's ids from the calling case, and their sending is left to a
 * callback.
 */
#include "corvalt-agent/internal/engine/runner/testcase/outcome.h"

#include <set>

#include <fmt/format.h>

#include "btagent/BTAgentSessionService.pb.h"

namespace corvalt::agent::testcase {
namespace {

void Set(result::TestCaseResult& r, std::string_view result, std::string_view message) {
  r.Result = std::string(result);
  r.Message = std::string(message);
}

// Protobuf gives an empty name for a number its enum does not define, as when the runner uses a
// newer status; the number itself is then shown, so a log line or message never ends in a blank.
std::string StatusName(btagent::ExecutionStatus s) {
  const std::string& name = btagent::ExecutionStatus_Name(s);
  return name.empty() ? std::to_string(static_cast<int>(s)) : name;
}

// Sets a first verdict from the reply alone, without looking at step results. Each path sets both
// result and message, so whatever the record held before, such as the initial SUCCESS or a debug
// run's RUNNING, is replaced.
void MapExecutionResult(result::TestCaseResult& r, const ExecutionOutcome& o,
                        const log::Logger& logger) {
  if (o.reply == nullptr) {
    Set(r, kFailure, "Unexpected BT Runner status: no reply");
    return;
  }
  const auto& reply = *o.reply;
  const bool failed_at = reply.has_failed_at();
  // Built before the switch because two branches use it. For node type "action", name "Step_n2"
  // and error "boom" it reads "Step failed: [action] Step_n2 - boom"; without a failed node it
  // stays empty and is not used.
  const std::string step_failed =
      failed_at ? fmt::format("Step failed: [{}] {} - {}", reply.failed_at().node_type(),
                              reply.failed_at().node_name(), reply.failed_at().error())
                : "";
  switch (reply.status()) {
    case btagent::EXECUTION_STATUS_RUNNING:
      // A case that ends while the runner still calls it running has not passed: it was cut
      // short by a stop, or it did not finish.
      if (o.run_stopped) {
        Set(r, kStopped, kMsgAborted);
      } else {
        Set(r, kFailure, kMsgUnfinished);
      }
      break;
    // The overall status is not enough here: a reply that names a failed node is a failure even
    // when its status is COMPLETED. A stop does not matter in this branch, so a case that
    // completed before the stop took effect keeps its verdict.
    case btagent::EXECUTION_STATUS_PAUSED:
    case btagent::EXECUTION_STATUS_COMPLETED:
      if (failed_at) {
        Set(r, kFailure, step_failed);
      } else {
        Set(r, kSuccess, kMsgCompleted);
      }
      break;
    case btagent::EXECUTION_STATUS_FAILED:
      Set(r, kFailure, failed_at ? std::string_view(step_failed) : kMsgFailed);
      break;
    default:
      Set(r, kFailure, fmt::format("Unexpected BT Runner status: {}", StatusName(reply.status())));
  }
  logger.Debug("Mapped BT Runner result", log::String("btStatus", StatusName(reply.status())),
               log::String("result", r.Result), log::Int("durationMs", reply.duration_ms()),
               log::Int("tickCount", reply.tick_count()));
}

// Inverts the verdict of a case that is expected to fail. It must run after step failures have
// been merged into r, because it flips whatever verdict it finds; a STOPPED result matches neither
// branch and is left alone.
void ApplyETFLogic(result::TestCaseResult& r, const models::TestCaseEntity& tc,
                   const StepResultsView& steps, const log::Logger& logger) {
  const auto all = steps.AllResults();
  const std::set<int64_t> ignored(tc.etf_ignored_step_ids.begin(), tc.etf_ignored_step_ids.end());
  std::vector<const stepresult::TestCaseStepResult*> considered;
  bool ignored_failed = false;
  for (const auto& row : all) {
    const int64_t id = row.GetStepID();
    if (!ignored.contains(id)) {
      // These pointers refer to elements of `all`, which therefore has to stay alive and unchanged
      // until the last loop is done.
      considered.push_back(&row);
    } else if (row.result == kFailure && row.result_type != "STEP_GROUP") {
      // A failed group row is not counted, so a step group on the ignore list does not by itself
      // cancel the inversion below.
      ignored_failed = true;
    }
  }
  // With every row ignored, or no rows, there is nothing to judge the expectation by, so the
  // verdict stays: a success with step 1 ignored remains SUCCESS.
  if (considered.empty()) {
    logger.Warn("No steps configured for ETF evaluation", log::Int("testCaseResultId", r.ID));
    return;
  }
  // A failure in an ignored step is not the expected one. If steps 1 and 2 both fail and 2 is
  // ignored, the case keeps its FAILURE although step 1 failed as hoped.
  if (ignored_failed) {
    logger.Debug("ETF: ignored step failed, treating as real failure");
    return;
  }
  bool any_failed = false;
  for (const auto* row : considered) any_failed = any_failed || row->result == kFailure;
  // Both conditions are needed: a case that failed while no considered step did, for example on
  // the runner's side, has not shown the expected failure and stays FAILURE.
  if (r.Result == kFailure && any_failed) {
    Set(r, kSuccess, kMsgCompleted);
    logger.Debug("ETF: expected failure occurred, marking SUCCESS");
  } else if (r.Result == kSuccess) {
    Set(r, kFailure, kMsgFailed);
    logger.Debug("ETF: expected failure did not occur, marking FAILURE");
  }
}

}  // namespace

// Starts the record optimistically as SUCCESS, to be overwritten by the run. Absent ids become 0,
// and a null suite gives group id 0 and leaves the suite's fields unset.
result::TestCaseResult ConstructResult(const models::TestCaseEntity& tc,
                                       const models::TestSuiteEntity* suite,
                                       const models::EnvironmentEntity& env,
                                       const log::Logger& logger) {
  result::TestCaseResult r;
  r.ID = tc.test_case_result_id.value_or(0);
  r.TestCaseID = tc.id.value_or(0);
  r.TestCaseName = tc.test_case_name;
  r.GroupResultID = tc.group_result_id;
  r.GroupID = suite != nullptr ? suite->id.value_or(0) : 0;
  r.ExecutionResultID = env.execution_run_id.value_or(0);
  r.EnvRunID = env.environment_result_id.value_or(0);
  r.ParentID = tc.parent_id;
  r.Result = std::string(kSuccess);
  r.Status = "STATUS_IN_PROGRESS";
  r.Message = std::string(kMsgCompleted);
  r.IsStepGroup = tc.is_step_group;
  r.DataDriven = tc.is_data_driven;
  if (env.run_meta_data) {
    r.IsReRun = env.run_meta_data->is_re_run;
    r.IsAdHocRun = env.run_meta_data->is_ad_hoc_run;
  }
  r.TestDataID = tc.test_data_id;
  r.TestDataSetName = tc.test_data_set_name;
  if (suite != nullptr) {
    r.LastCaseResultInSuite = suite->last_test_case_result_in_suite;
    r.AfterSuiteHostCaseResult = suite->after_suite_host_case_result;
  }
  r.ConsiderVisualTestResult = tc.consider_visual_test_result.value_or(false);
  logger.Debug("Constructed test case result", log::Int("resultId", r.ID),
               log::String("initialResult", r.Result));
  return r;
}

// Repeats part of ConstructResult once the case has been loaded, since loading may change the data
// set name. Verdict, times and run ids are not touched.
void PopulateResultFromTestCase(result::TestCaseResult& r, const models::TestCaseEntity& tc) {
  r.ID = tc.test_case_result_id.value_or(0);
  r.TestDataSetName = tc.test_data_set_name;
  r.TestDataID = tc.test_data_id;
  r.TestCaseID = tc.id.value_or(0);
  r.GroupResultID = tc.group_result_id;
  r.IsStepGroup = tc.is_step_group;
  r.DataDriven = tc.is_data_driven;
}

// A failed call skips the reply, the step results and the expected-to-fail rule, so an expected
// failure cannot turn a broken connection into a success. The page count and upload flag are set
// on both paths.
void FinalizeExecution(result::TestCaseResult& r, const models::TestCaseEntity& tc,
                       const StepResultsView* steps, const ExecutionOutcome& o,
                       const log::Logger& logger) {
  if (o.error) {
    if (o.run_stopped) {
      // The stop cut the execution call short: the case was aborted, it did not fail.
      Set(r, kStopped, kMsgAborted);
    } else {
      logger.Error("BT Runner execution failed", log::Err(*o.error));
      Set(r, kFailure, "BT Runner execution error: " + o.error->Message());
    }
  } else {
    MapExecutionResult(r, o, logger);
    // The runner may report completion although a step failed; a failure that is not ignored
    // overrides it. This comes before the expected-to-fail rule, so for such a case the verdict
    // goes SUCCESS, FAILURE and back to SUCCESS.
    if (r.Result == kSuccess && steps != nullptr && steps->HasNonIgnoredFailure()) {
      Set(r, kFailure, kMsgFailed);
    }
    if (r.Result == kFailure && steps != nullptr) {
      // The step's own message replaces the more general one from the reply. With an empty step
      // message the earlier text is kept.
      auto last = steps->LastNonIgnoredFailure();
      if (last && !last->message.empty()) {
        r.Message =
            "Major Test step failed ." + last->message + " . Check step results for more details.";
      }
    }
    if (tc.expected_to_fail.value_or(false) && steps != nullptr) {
      ApplyETFLogic(r, tc, *steps, logger);
    }
  }
  if (steps != nullptr) {
    const int pages = steps->PagesCount();
    // A count of 0 is left unset rather than sent as a number.
    if (pages > 0) r.StepResultsPagesCount = pages;
  }
  r.StepResultsUploadCompleted = true;
}

namespace {

// The ids a step group's or iteration's record takes over from the case that called it.
result::TestCaseResult GroupRecordBase(const result::TestCaseResult& case_result, int64_t id,
                                       std::string result) {
  result::TestCaseResult r;
  r.ID = id;
  r.ExecutionResultID = case_result.ExecutionResultID;
  r.EnvRunID = case_result.EnvRunID;
  r.GroupResultID = case_result.GroupResultID;
  r.GroupID = case_result.GroupID;
  r.Result = std::move(result);
  r.Status = "STATUS_COMPLETED";
  r.IsStepGroup = true;
  r.UpdateAction = "DEFAULT";
  return r;
}

}  // namespace

result::TestCaseResult BuildStepGroupResult(const result::TestCaseResult& case_result,
                                            const stepresult::StepGroupOutcome& outcome) {
  auto r = GroupRecordBase(case_result, outcome.ResultID, outcome.Result);
  r.Message = outcome.Message;
  // Times the outcome does not have stay unset in the record instead of becoming 0.
  if (outcome.StartTime) r.StartTime = outcome.StartTime->Millis();
  if (outcome.EndTime) r.EndTime = outcome.EndTime->Millis();
  r.Duration = outcome.Duration;
  if (outcome.PagesCount > 0) r.StepResultsPagesCount = outcome.PagesCount;
  r.StepResultsUploadCompleted = true;
  return r;
}

result::TestCaseResult BuildIterationResult(const result::TestCaseResult& case_result,
                                            const stepresult::IterationOutcome& iteration) {
  auto r = GroupRecordBase(case_result, iteration.ResultID, iteration.Result);
  r.TestDataSetName = iteration.TestDataSetName;
  return r;
}

void PostStepGroupResults(const result::TestCaseResult& case_result,
                          const std::vector<stepresult::StepGroupOutcome>& outcomes,
                          const PostRecord& post, const log::Logger& logger) {
  if (outcomes.empty()) return;
  logger.Debug("Posting step group results", log::Int("stepGroupCount", outcomes.size()));
  for (const auto& o : outcomes) {
    logger.Debug("Posting step group result", log::String("treeId", o.TreeID),
                 log::Int("stepGroupResultId", o.ResultID), log::String("result", o.Result));
    if (auto st = post(BuildStepGroupResult(case_result, o)); !st) {
      logger.Error("Failed to post step group result", log::String("treeId", o.TreeID),
                   log::Int("stepGroupResultId", o.ResultID), log::Err(st.error()));
    }
    // Runs whether or not the group's own post succeeded, as the iterations have result ids of
    // their own.
    for (const auto& it : o.IterationOutcomes) {
      if (auto st = post(BuildIterationResult(case_result, it)); !st) {
        logger.Error("Failed to post DD iteration result",
                     log::Int("iterationResultId", it.ResultID), log::Err(st.error()));
        continue;
      }
      logger.Debug("Posted DD iteration result", log::Int("iterationResultId", it.ResultID),
                   log::String("result", it.Result));
    }
  }
}

}  // namespace corvalt::agent::testcase
