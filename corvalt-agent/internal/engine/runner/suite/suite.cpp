#include "corvalt-agent/internal/engine/runner/suite/suite.h"

#include <exception>

#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/btrunner/session_config.h"
#include "corvalt-agent/internal/engine/runner/aftertest/aftertest.h"
#include "corvalt-agent/internal/engine/runner/datadriven/datadriven.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::agent::suite {
namespace {

constexpr std::string_view kSuccess = "SUCCESS";
constexpr std::string_view kFailure = "FAILURE";

bool IsTrue(const std::optional<bool>& b) { return b.value_or(false); }

}  // namespace

result::TestCaseResult RunCase(shared::RunContext& rc, const models::TestCaseEntity& tc,
                               const models::TestSuiteEntity& suite, bool skip_on_suite_prereq,
                               bool skip_on_case_prereq) {
  if (tc.is_data_driven.value_or(false)) {
    datadriven::Runner dd(rc, tc, suite, skip_on_suite_prereq, skip_on_case_prereq,
                          datadriven::DataDrivenLogger(rc, tc));
    return dd.Run();
  }
  testcase::Runner r(rc);
  r.testCase = tc;
  r.suite = &suite;
  r.skipOnSuitePreReq = skip_on_suite_prereq;
  r.skipOnCasePreReq = skip_on_case_prereq;
  r.logger = testcase::CaseScopedLogger(rc, tc);
  aftertest::InstallHooks(r);
  return r.Run();
}

log::Logger SuiteScopedLogger(const shared::RunContext& rc, const models::TestSuiteEntity& suite) {
  return rc.Logger.With({log::String("suite", suite.name),
                         log::Int("suiteId", suite.id.value_or(0)),
                         log::Int("suiteResultId", suite.group_result_id.value_or(0))});
}

Runner::Runner(shared::RunContext& rc, models::TestSuiteEntity suite, bool prereq_failed,
               log::Logger logger, CaseRunFn run_case)
    : rc_(rc),
      suite_(std::move(suite)),
      prereq_failed_(prereq_failed),
      logger_(std::move(logger)),
      run_case_(run_case ? std::move(run_case) : CaseRunFn(RunCase)) {}

std::string Runner::Run() {
  struct AfterSuiteScope {
    int& depth;
    const bool on;
    AfterSuiteScope(int& d, bool o) : depth(d), on(o) {
      if (on) ++depth;
    }
    ~AfterSuiteScope() {
      if (on) --depth;
    }
  } after_suite_scope(rc_.AfterSuiteDepth, as_after_suite_);
  try {
    logger_.Info("Starting suite runner");
    if (auto st = StartSession(); !st) {
      logger_.Error("Failed to start suite-level session", log::Err(st.error()));
    }
    std::string aggregated = RunTestCases();
    if (rc_.Ctx.Done()) {
      logger_.Debug("Context canceled, skipping afterExecute");
      return aggregated;
    }
    EndSession();
    suite_.is_execution_completed = true;
    RunAfterSuite();
    logger_.Info("Suite runner completed");
    return aggregated;
  } catch (const std::exception& e) {
    logger_.Error("Panic in suite runner", log::String("panic", e.what()));
  } catch (...) {
    logger_.Error("Panic in suite runner", log::String("panic", "unknown"));
  }
  return std::string(kFailure);
}

bool Runner::IsSessionManagementAtSuiteLevel() const {
  const auto& env = *rc_.Environment;
  if (IsTrue(env.create_session_at_case_level)) {
    logger_.Debug("Not suite-level session: createSessionAtCaseLevel is enabled");
    return false;
  }
  if (env.test_suites.empty()) return true;
  if (IsTrue(env.test_suites.front().run_test_cases_in_parallel)) {
    logger_.Debug("Not suite-level session: test cases run in parallel");
    return false;
  }
  return true;
}

Status Runner::StartSession() {
  if (rc_.IsStopped()) {
    logger_.Debug("Skip suite-level session: execution is stopped");
    return Ok();
  }
  if (prereq_failed_) {
    logger_.Debug("Skip suite-level session: suite prerequisite failed");
    return Ok();
  }
  const auto& env = *rc_.Environment;
  if (!IsSessionManagementAtSuiteLevel()) return Ok();
  const bool no_open_session = rc_.BTRuntime == nullptr || rc_.BTRuntime->SessionID().empty();
  if (!IsTrue(env.run_test_suites_in_parallel) &&
      !(IsTrue(env.reset_session_at_suite_level) && no_open_session)) {
    return Ok();
  }
  if (rc_.BTRuntime == nullptr) return Failf("no BT Runner runtime");
  logger_.Debug("Creating suite-level BT Runner session");
  const int64_t suite_result_id = suite_.group_result_id.value_or(0);
  if (auto names = btrunner::SessionNamesFor(rc_.Environment, suite_result_id, 0)) {
    rc_.BTRuntime->UpdateSessionCapabilities(names->build_name, names->session_name);
  }
  if (auto st = rc_.BTRuntime->CreateSession(rc_.Ctx, shared::ResolvePlatform(env)); !st) {
    return st;
  }
  rc_.PrepareSession(suite_result_id, shared::kTestSuiteResult);
  return Ok();
}

void Runner::EndSession() {
  const auto& env = *rc_.Environment;
  if (IsTrue(env.create_session_at_case_level)) return;
  if (!IsTrue(env.run_test_suites_in_parallel) && !IsTrue(env.reset_session_at_suite_level)) {
    return;
  }
  logger_.Debug("Destroying suite-level BT Runner session");
  rc_.EndSessionReporting();
  if (rc_.BTRuntime == nullptr) return;
  // Taken while the session is still open: the ended session's callbacks must find no case.
  const std::string worktree = rc_.BTRuntime->WorktreePath();
  rc_.BTRuntime->DestroySession(rc_.Ctx);
  if (rc_.SubtreeRegistry && !worktree.empty()) rc_.SubtreeRegistry->Unregister(worktree);
}

std::string Runner::RunTestCases() {
  std::string aggregated(kSuccess);
  for (const auto& tc : suite_.test_cases) {
    const bool skip_case = CanSkipOnTestCasePreReqFailure(tc);
    result::TestCaseResult r = run_case_(rc_, tc, suite_, prereq_failed_, skip_case);
    if (rc_.IsRestartRequested()) {
      logger_.Debug("Restart requested, stopping case iteration");
      break;
    }
    if (rc_.Ctx.Done()) {
      logger_.Debug("Context canceled, stopping suite execution");
      break;
    }
    aggregated = result::MaxResult(aggregated, r.Result);
    case_results_[tc.id.value_or(0)] = std::move(r);
  }
  return aggregated;
}

bool Runner::CanSkipOnTestCasePreReqFailure(const models::TestCaseEntity& tc) {
  const int64_t prereq = tc.pre_requisite.value_or(0);
  if (prereq <= 0 || IsTrue(tc.is_step_group)) return false;
  const auto& env = *rc_.Environment;
  if (env.execution_settings &&
      env.execution_settings->on_testcase_pre_requisite_fail == "Continue") {
    logger_.Debug("Prerequisite action is Continue, not skipping");
    return false;
  }
  std::optional<std::string> result;
  auto kept = case_results_.find(prereq);
  if (kept != case_results_.end() && !kept->second.DataDriven.value_or(false)) {
    result = kept->second.Result;
  } else {
    auto fetched = rc_.Reporter->FetchPreRequisiteCaseResult(rc_.Ctx, rc_.AuthToken,
                                                             tc.test_case_result_id.value_or(0));
    if (!fetched) {
      logger_.Error("Failed to fetch prerequisite case result", log::Int("prereqId", prereq),
                    log::Err(fetched.error()));
    } else if (*fetched) {
      result = (*fetched)->Result;
    }
  }
  logger_.Debug("Prerequisite result evaluated", log::Int("prereqId", prereq),
                log::String("result", result.value_or("")));
  return !result || *result != kSuccess;
}

int64_t Runner::MainCaseResultID() const {
  const auto& cases = suite_.test_cases;
  if (cases.size() == 1) return cases.front().test_case_result_id.value_or(0);
  for (const auto& c : cases) {
    bool is_prereq = false;
    for (const auto& other : cases) {
      if (c.id && other.pre_requisite && *other.pre_requisite == *c.id) is_prereq = true;
    }
    if (!is_prereq) return c.test_case_result_id.value_or(0);
  }
  return cases.front().test_case_result_id.value_or(0);
}

void Runner::RunAfterSuite() {
  if (rc_.AfterSuiteDepth > 0) {
    logger_.Debug("Skipping after-suite: an after-suite runs no after-suite");
    return;
  }
  bool has = false;
  if (IsTrue(suite_.has_after_suite) && !suite_.after_test_suite_config.empty()) {
    auto cfg = nlohmann::json::parse(suite_.after_test_suite_config, nullptr, false);
    if (cfg.is_discarded() || !cfg.is_object()) {
      logger_.Warn("Failed to parse afterTestSuiteConfig",
                   log::String("error", "invalid afterTestSuiteConfig JSON"));
    } else {
      auto it = cfg.find("afterSuiteRunType");
      has = it != cfg.end() && it->is_string() && it->get<std::string>() == "RUN_AFTER_SUITE";
    }
  }
  if (!has) {
    logger_.Debug("No after-suite to run");
    return;
  }
  if (IsTrue(suite_.run_test_cases_in_parallel) && !suite_.test_cases.empty()) {
    auto last = rc_.Reporter->IsLastCaseInSuite(rc_.Ctx, rc_.AuthToken, MainCaseResultID());
    if (!last) {
      logger_.Error("Error checking if after-suite should run",
                    log::Err(Error::Wrap(last.error(), "checking if last case in suite")));
      return;
    }
    if (!*last) {
      logger_.Info("Skipping after-suite: some test cases still pending");
      return;
    }
  }
  const int64_t suite_result_id = suite_.group_result_id.value_or(0);
  auto entity =
      rc_.Reporter->FetchAfterSuiteEntity(rc_.Ctx, rc_.AuthToken, suite_result_id, std::nullopt);
  if (!entity) {
    logger_.Error("Failed to fetch after-suite entity", log::Err(entity.error()));
    return;
  }
  logger_.Info("Running after-suite", log::Int("suiteResultId", suite_result_id),
               log::String("afterSuiteName", entity->name));
  const int64_t after_id = entity->id.value_or(0);
  Runner after(
      rc_, std::move(*entity), false,
      logger_.With({log::String("phase", "after-suite"), log::Int("afterSuiteId", after_id)}),
      run_case_);
  after.RunAsAfterSuite();
  after.Run();
}

std::string RunAfterSuiteEntity(shared::RunContext& rc, const models::TestSuiteEntity& suite,
                                const log::Logger& logger, CaseRunFn run_case) {
  Runner r(rc, suite, false, logger, std::move(run_case));
  r.RunAsAfterSuite();
  return r.Run();
}

}  // namespace corvalt::agent::suite
