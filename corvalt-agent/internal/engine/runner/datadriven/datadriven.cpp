#include "corvalt-agent/internal/engine/runner/datadriven/datadriven.h"

#include <chrono>
#include <exception>

#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/btrunner/session_config.h"
#include "corvalt-agent/internal/engine/runner/testcase/runner.h"
#include "corvalt-agent/internal/result/reporter.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::agent::datadriven {
namespace {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsEmptyRaw(std::string_view raw) { return raw.empty() || raw == "null"; }

constexpr int kPostAttempts = 4;

}  // namespace

result::TestCaseResult RunIteration(shared::RunContext& rc, const models::TestCaseEntity& iteration,
                                    const models::TestSuiteEntity& suite, bool skip_on_suite_prereq,
                                    bool skip_on_case_prereq) {
  testcase::Runner r(rc);
  r.testCase = iteration;
  r.suite = &suite;
  r.skipOnSuitePreReq = skip_on_suite_prereq;
  r.skipOnCasePreReq = skip_on_case_prereq;
  r.logger = testcase::CaseScopedLogger(rc, iteration);
  aftertest::InstallHooks(r);
  return r.Run();
}

log::Logger DataDrivenLogger(const shared::RunContext& rc, const models::TestCaseEntity& tc) {
  return rc.Logger.With({log::String("dataDrivenTestCase", tc.test_case_name),
                         log::Int("testCaseResultId", tc.test_case_result_id.value_or(0))});
}

Runner::Runner(shared::RunContext& rc, models::TestCaseEntity tc,
               const models::TestSuiteEntity& suite, bool suite_prereq_failed,
               bool case_prereq_failed, log::Logger logger, IterationRunFn run_iteration,
               aftertest::AfterTestRunFn run_after_test)
    : rc_(rc),
      tc_(std::move(tc)),
      suite_(suite),
      suite_prereq_failed_(suite_prereq_failed),
      case_prereq_failed_(case_prereq_failed),
      logger_(std::move(logger)),
      run_iteration_(run_iteration ? std::move(run_iteration) : IterationRunFn(RunIteration)),
      run_after_test_(std::move(run_after_test)) {}

result::TestCaseResult Runner::Run() {
  logger_.Debug("Running data-driven test case");
  result::TestCaseResult r = ConstructResult();
  // The end of the case runs however Run ends, also after an internal error.
  struct AfterGuard {
    Runner* self;
    ~AfterGuard() { self->AfterExecute(); }
  } after{this};
  try {
    LoadFullTestDataProfile(r);
    if (auto st = StartSession(); !st) {
      const Error err = Error::Wrap(st.error(), "starting data-driven session");
      logger_.Error("beforeExecute failed", log::Err(err));
      r.Result = "FAILURE";
      r.Message = err.Message();
      return r;
    }
    Execute(r);
  } catch (const std::exception& e) {
    logger_.Error("Panic in data-driven runner", log::String("panic", e.what()));
    r.Result = "FAILURE";
  } catch (...) {
    logger_.Error("Panic in data-driven runner", log::String("panic", "unknown"));
    r.Result = "FAILURE";
  }
  return r;
}

result::TestCaseResult Runner::ConstructResult() const {
  const auto& env = *rc_.Environment;
  result::TestCaseResult r;
  r.ID = tc_.test_case_result_id.value_or(0);
  r.TestCaseID = tc_.id.value_or(0);
  r.GroupResultID = tc_.group_result_id;
  r.ExecutionResultID = env.execution_run_id.value_or(0);
  r.EnvRunID = env.environment_result_id.value_or(0);
  r.GroupID = suite_.id.value_or(0);
  r.ParentID = tc_.parent_id;
  r.TestCaseName = tc_.test_case_name;
  r.IsStepGroup = tc_.is_step_group;
  r.Result = "SUCCESS";
  r.Status = "STATUS_IN_PROGRESS";
  r.Message = "Test case execution completed successfully";
  r.DataDriven = tc_.is_data_driven;
  r.TestDataID = tc_.test_data_id;
  r.TestDataSetName = tc_.test_data_set_name;
  r.LastCaseResultInSuite = suite_.last_test_case_result_in_suite;
  r.AfterSuiteHostCaseResult = suite_.after_suite_host_case_result;
  if (env.run_meta_data) {
    r.IsAdHocRun = env.run_meta_data->is_ad_hoc_run;
    r.IsReRun = env.run_meta_data->is_re_run;
  }
  logger_.Debug("Constructed data-driven result", log::Int("resultId", r.ID));
  return r;
}

void Runner::LoadFullTestDataProfile(const result::TestCaseResult& r) {
  if (!tc_.test_data_id) return;
  const int64_t id = tc_.id.value_or(0);
  auto loaded = rc_.Reporter->LoadTestCase(rc_.Ctx, rc_.AuthToken, id, r.ID, r.ID, std::nullopt);
  if (!loaded) {
    logger_.Warn("Failed to load parent test case for full profile", log::Int("testCaseId", id),
                 log::Err(loaded.error()));
    return;
  }
  if (IsEmptyRaw(loaded->test_data_profile_entity)) return;
  full_profile_ = std::move(loaded->test_data_profile_entity);
  auto doc = nlohmann::json::parse(full_profile_, nullptr, false);
  if (doc.is_object() && doc.contains("testDataSets") && doc["testDataSets"].is_array()) {
    logger_.Info("Loaded full test data profile for DD iterations", log::Int("testCaseId", id),
                 log::Int("testDataSetsCount", static_cast<int64_t>(doc["testDataSets"].size())));
  }
}

Status Runner::StartSession() {
  const auto& env = *rc_.Environment;
  const int64_t result_id = tc_.test_case_result_id.value_or(0);
  if (rc_.IsStopped()) {
    logger_.Debug("Skip data-driven-level session: execution is stopped");
    return Ok();
  }
  if (tc_.is_after_test.value_or(false)) {
    logger_.Debug("Skip data-driven-level session: after-test execution");
    return Ok();
  }
  if (tc_.is_step_group.value_or(false)) {
    logger_.Debug("Skip data-driven-level session: step group");
    return Ok();
  }
  bool wanted = false;
  if (env.create_session_at_iteration_level.value_or(false)) {
    logger_.Debug("Not DD-level session: createSessionAtIterationLevel is enabled");
  } else {
    wanted = env.create_session_at_case_level.value_or(false) &&
             (!tc_.pre_requisite || tc_.pre_requisite_run_type == "ONLY_FAILURE");
  }
  if (wanted) {
    logger_.Debug("Creating data-driven-level BT Runner session");
    if (rc_.BTRuntime == nullptr) return Failf("no BT Runner runtime");
    if (auto names = btrunner::SessionNamesFor(rc_.Environment, suite_.group_result_id.value_or(0),
                                               result_id)) {
      rc_.BTRuntime->UpdateSessionCapabilities(names->build_name, names->session_name);
    }
    // Bounded: a runner that never answers must not hold the environment.
    auto create = rc_.Ctx.WithTimeout(rc_.Limits.session_call_budget);
    auto st = rc_.BTRuntime->CreateSession(create.ctx, shared::ResolvePlatform(env));
    create.cancel();
    if (!st) return st;
    rc_.PrepareSession(result_id, shared::kTestCaseResult);
    return Ok();
  }
  if (tc_.pre_requisite) {
    logger_.Debug("Reusing existing session at data-driven level (prerequisite present)");
    rc_.PrepareSession(result_id, shared::kTestCaseResult);
  }
  return Ok();
}

void Runner::Execute(result::TestCaseResult& r) {
  const int64_t start_ms = NowMillis();
  r.StartTime = start_ms;
  models::TestCaseEntity last;
  bool ran_any = false;
  bool obtained = false;

  if (rc_.IsStopped()) {
    logger_.Debug("Execution is stopped, marking data-driven test case as STOPPED");
    r.Result = "STOPPED";
    r.Message = "Test execution was aborted by user";
  } else {
    result::StepGroupResultEntity request;
    request.TestCaseResultID = r.ID;
    auto iterations = rc_.Reporter->CreateDataDrivenResults(rc_.Ctx, rc_.AuthToken, request);
    if (!iterations) {
      logger_.Error("Failed to create iteration results", log::Err(iterations.error()));
      r.Result = "FAILURE";
    } else {
      logger_.Debug("Created iteration results",
                    log::Int("count", static_cast<int64_t>(iterations->size())));
      obtained = !iterations->empty();
      const size_t n = iterations->size();
      for (size_t i = 0; i < n; ++i) {
        models::TestCaseEntity& it = (*iterations)[i];
        if (!tc_.debug_points.empty()) it.debug_points = tc_.debug_points;
        if (!full_profile_.empty()) it.test_data_profile_entity = full_profile_;
        it.is_iteration_entity = true;
        it.data_driven_parent_result_id = tc_.test_case_result_id;
        it.has_following_iteration_in_run = i + 1 < n;
        logger_.Debug("Executing iteration", log::Int("iterationId", it.id.value_or(0)),
                      log::String("dataSetName", it.test_data_set_name));
        // Each iteration's runner posts its own result; the parent's comes from the web
        // application's consolidation.
        run_iteration_(rc_, it, suite_, suite_prereq_failed_, case_prereq_failed_);
        last = it;
        ran_any = true;
        if (rc_.Ctx.Done()) {
          logger_.Debug("Context canceled, stopping data-driven iterations");
          break;
        }
        logger_.Debug("Completed iteration", log::Int("iterationId", it.id.value_or(0)));
      }
      if (!rc_.Ctx.Done()) logger_.Info("All data-driven iterations completed");
    }
  }
  Finalize(r, ran_any ? &last : nullptr, obtained, start_ms);
}

void Runner::Finalize(result::TestCaseResult& r, models::TestCaseEntity* last, bool obtained,
                      int64_t start_ms) {
  if (rc_.Ctx.Done()) return;
  const int64_t end_ms = NowMillis();
  r.EndTime = end_ms;
  r.Duration = end_ms - start_ms;

  if (last != nullptr && !IsEmptyRaw(last->after_test_case_config)) {
    auto config = aftertest::ParseAfterTestConfig(last->after_test_case_config);
    if (!config) {
      logger_.Warn("Failed to parse afterTestCaseConfig", log::Err(config.error()));
    } else if (config->DataDrivenFrequency == "ALL_ITERATIONS") {
      last->is_last_iteration = true;
      if (IsEmptyRaw(last->after_test_case_entity)) {
        last->after_test_case_entity = tc_.after_test_case_entity;
      }
      last->has_after_test = tc_.has_after_test;
      aftertest::RunAfterTest(rc_, *last, r, &suite_, suite_prereq_failed_, case_prereq_failed_,
                              run_after_test_);
    }
  }

  if (suite_prereq_failed_ || case_prereq_failed_) {
    logger_.Debug("Posting data-driven result on prerequisite failure");
    r.Result = "FAILURE";
    r.Message = suite_prereq_failed_
                    ? "Test suite prerequisite failed. Skipping test case execution"
                    : "Test case prerequisite failed. Skipping test case execution";
    PostResult(r);
  } else if (!obtained) {
    logger_.Debug("Posting data-driven result on empty iterations");
    r.Result = "FAILURE";
    r.Message = "Unable to run test case because Test Data Sets are empty.";
    PostResult(r);
  }
}

void Runner::PostResult(result::TestCaseResult& r) {
  r.StepResultsUploadCompleted = true;
  r.Status = "STATUS_COMPLETED";
  for (int attempt = 1; attempt <= kPostAttempts; ++attempt) {
    auto st = rc_.Reporter->UpdateTestCaseResult(rc_.Ctx, rc_.AuthToken, r);
    if (st) return;
    logger_.Error("Failed to post data-driven test case result", log::Int("testCaseResultId", r.ID),
                  log::Int("attempt", attempt), log::Err(st.error()));
  }
  logger_.Error("Exhausted retries posting data-driven test case result",
                log::Int("testCaseResultId", r.ID));
}

void Runner::AfterExecute() {
  if (rc_.Ctx.Done()) return;
  if (ShouldEndSessionNow()) EndSession();
  tc_.is_execution_completed = true;
}

bool Runner::ShouldEndSessionNow() const {
  const auto& env = *rc_.Environment;
  if (tc_.is_step_group.value_or(false)) return false;
  if (env.run_in_web_debug.value_or(false) || env.run_in_mobile_debug.value_or(false)) {
    logger_.Debug("Skip ending data-driven-level session: debug mode");
    return false;
  }
  if (env.create_session_at_iteration_level.value_or(false) ||
      !env.create_session_at_case_level.value_or(false)) {
    return false;
  }
  const int64_t own = tc_.id.value_or(0);
  for (const auto& other : suite_.test_cases) {
    // The dependent case continues in this session.
    if (other.pre_requisite && *other.pre_requisite == own) return false;
  }
  return true;
}

void Runner::EndSession() {
  logger_.Debug("Destroying data-driven-level BT Runner session");
  rc_.EndSessionReporting();
  if (rc_.BTRuntime == nullptr) return;
  // Taken while the session is open: destroying it clears the path.
  const std::string worktree = rc_.BTRuntime->WorktreePath();
  auto call = rc_.CallContext(rc_.Limits.stopped_destroy_budget, rc_.Limits.session_call_budget);
  rc_.BTRuntime->DestroySession(call.ctx);
  call.cancel();
  if (rc_.SubtreeRegistry && !worktree.empty()) rc_.SubtreeRegistry->Unregister(worktree);
}

}  // namespace corvalt::agent::datadriven
