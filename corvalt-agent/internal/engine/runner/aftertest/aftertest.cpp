#include "corvalt-agent/internal/engine/runner/aftertest/aftertest.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::agent::aftertest {
namespace {

constexpr std::string_view kFailure = "FAILURE";
constexpr std::string_view kSuccess = "SUCCESS";
constexpr std::string_view kEveryIteration = "EVERY_ITERATION";
constexpr std::string_view kAllIterations = "ALL_ITERATIONS";

// Reads a flat object of text members; anything but an object is an error.
Result<nlohmann::json> ParseObject(std::string_view raw) {
  auto doc = nlohmann::json::parse(raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Failf("not a JSON object");
  return doc;
}

Result<std::string> TextMember(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Failf("{}: not a string", key);
  return it->get<std::string>();
}

bool IsEmptyRaw(std::string_view raw) { return raw.empty() || raw == "null"; }

}  // namespace

Result<AfterTestConfig> ParseAfterTestConfig(std::string_view raw) {
  auto doc = ParseObject(raw);
  if (!doc) return Fail(doc.error());
  AfterTestConfig c;
  auto outcome = TextMember(*doc, "afterTestResultOutcome");
  if (!outcome) return Fail(outcome.error());
  auto freq = TextMember(*doc, "dataDrivenFrequency");
  if (!freq) return Fail(freq.error());
  c.AfterTestResultOutcome = std::move(*outcome);
  c.DataDrivenFrequency = std::move(*freq);
  return c;
}

Result<AfterSuiteConfig> ParseAfterSuiteConfig(std::string_view raw) {
  auto doc = ParseObject(raw);
  if (!doc) return Fail(doc.error());
  AfterSuiteConfig c;
  auto type = TextMember(*doc, "afterSuiteRunType");
  if (!type) return Fail(type.error());
  auto action = TextMember(*doc, "afterSuiteFailActionType");
  if (!action) return Fail(action.error());
  c.AfterSuiteRunType = std::move(*type);
  c.AfterSuiteFailActionType = std::move(*action);
  return c;
}

result::TestCaseResult RunAfterTestCase(shared::RunContext& rc, const AfterTestRun& run,
                                        const models::TestSuiteEntity* suite,
                                        bool skip_on_suite_prereq, bool skip_on_case_prereq) {
  testcase::Runner r(rc);
  r.testCase = run.testCase;
  r.suite = suite;
  r.skipOnSuitePreReq = skip_on_suite_prereq;
  r.skipOnCasePreReq = skip_on_case_prereq;
  r.hostCaseResult = run.hostCaseResult;
  r.hostIterationResult = run.hostIterationResult;
  r.logger = run.logger;
  return r.Run();
}

void RunAfterTest(shared::RunContext& rc, const models::TestCaseEntity& host,
                  result::TestCaseResult& host_result, const models::TestSuiteEntity* suite,
                  bool skip_on_suite_prereq, bool skip_on_case_prereq,
                  const AfterTestRunFn& run_case) {
  if (!host.has_after_test.value_or(false)) return;
  const log::Logger logger = rc.Logger.With({log::Int("hostTestCaseResultId", host_result.ID)});

  // The configuration is read once; a data-driven host without a readable one runs nothing.
  std::optional<AfterTestConfig> config;
  if (!IsEmptyRaw(host.after_test_case_config)) {
    auto parsed = ParseAfterTestConfig(host.after_test_case_config);
    if (parsed) {
      config = std::move(*parsed);
    } else {
      logger.Warn("Failed to parse afterTestCaseConfig", log::Err(parsed.error()));
    }
  }
  const bool iteration = host.is_iteration_entity.value_or(false);
  if (!host.is_data_driven.value_or(false)) {
    logger.Debug("After-test eligible: non-data-driven test case");
  } else if (!config) {
    return;
  } else if (config->DataDrivenFrequency == kEveryIteration && iteration) {
    logger.Debug("After-test eligible: data-driven EVERY_ITERATION");
  } else if (config->DataDrivenFrequency == kAllIterations &&
             host.is_last_iteration.value_or(false)) {
    logger.Debug("After-test eligible: data-driven ALL_ITERATIONS (last iteration)");
  } else {
    return;
  }
  logger.Info("Running after-test case");

  const std::string freq = config ? config->DataDrivenFrequency : std::string();
  if (freq == kAllIterations) {
    // The iterations posted their own results; the web application holds the consolidated one.
    logger.Debug("Waiting for host result consolidation");
    auto fetched = rc.Reporter->FetchTestCaseResult(rc.Ctx, rc.AuthToken, host_result.ID);
    if (!fetched) {
      logger.Error("Failed to fetch host result for consolidation", log::Err(fetched.error()));
    } else if (*fetched) {
      host_result.Result = (*fetched)->Result;
      host_result.Message = (*fetched)->Message;
    }
  }

  if (IsEmptyRaw(host.after_test_case_entity)) {
    logger.Warn("No afterTestCaseEntity on host test case");
    return;
  }
  auto entity = models::Decode<models::TestCaseEntity>(host.after_test_case_entity);
  if (!entity) {
    logger.Error("Failed to parse afterTestCaseEntity", log::Err(entity.error()));
    return;
  }
  AfterTestRun run;
  run.testCase = std::move(*entity);
  run.testCase.is_after_test = true;
  logger.Info("Executing after-test case",
              log::Int("afterTestCaseResultId", run.testCase.test_case_result_id.value_or(0)));

  const std::string h = host_result.Result;
  if (freq == kEveryIteration && iteration && host.data_driven_parent_result_id) {
    auto parent =
        rc.Reporter->FetchTestCaseResult(rc.Ctx, rc.AuthToken, *host.data_driven_parent_result_id);
    if (parent && *parent) {
      run.hostCaseResult = (*parent)->Result;
    } else {
      logger.Warn(
          "Failed to fetch data-driven parent result; case conditional uses iteration result");
      run.hostCaseResult = h;
    }
    run.hostIterationResult = h;
  } else if (freq == kEveryIteration && iteration) {
    run.hostCaseResult = h;
    run.hostIterationResult = h;
  } else {
    run.hostCaseResult = h;
  }
  run.logger = logger.With({log::String("phase", "after-test"),
                            log::Int("afterTestCaseId", run.testCase.id.value_or(0))});

  const auto& runner = run_case ? run_case : AfterTestRunFn(RunAfterTestCase);
  const result::TestCaseResult after =
      runner(rc, run, suite, skip_on_suite_prereq, skip_on_case_prereq);
  if (after.Result != kFailure) return;
  if (!config || config->AfterTestResultOutcome != "FAIL_TEST") {
    logger.Debug("After-test failed but config does not propagate failure to host");
    return;
  }
  logger.Info("Marking host result as FAILURE due to after-test failure");
  host_result.HostResult = host_result.Result;
  if (host_result.Result == kSuccess) host_result.Message = "After Test Case execution failed";
  host_result.Result = std::string(kFailure);
  host_result.IsAfterSuiteFailed = true;
}

void RunAfterSuiteIfPerCase(shared::RunContext& rc, const models::TestCaseEntity& tc,
                            const models::TestSuiteEntity* suite, const log::Logger& case_logger,
                            result::TestCaseResult& case_result) {
  if (suite == nullptr || tc.is_step_group.value_or(false) || tc.is_after_test.value_or(false)) {
    return;
  }
  // A case of an after-suite runs no after-suite (the after-suite may name itself).
  if (rc.AfterSuiteDepth > 0) return;
  if (tc.dependent_prerequisite_case_result_id) {
    for (const auto& other : suite->test_cases) {
      // The dependent case of this suite runs the after-suite once the chain is through.
      if (other.test_case_result_id == tc.dependent_prerequisite_case_result_id) return;
    }
  }
  if (!suite->has_after_suite.value_or(false) || IsEmptyRaw(suite->after_test_suite_config)) return;
  auto config = ParseAfterSuiteConfig(suite->after_test_suite_config);
  if (!config) {
    case_logger.Warn("Failed to parse afterTestSuiteConfig", log::Err(config.error()));
    return;
  }
  if (config->AfterSuiteRunType != "RUN_AFTER_EACH_CASE") return;
  const bool fails_case = config->AfterSuiteFailActionType == "FAIL";
  auto entity = rc.Reporter->FetchAfterSuiteEntity(
      rc.Ctx, rc.AuthToken, suite->group_result_id.value_or(0), case_result.ID);
  if (!entity) {
    case_logger.Error("Failed to fetch per-case after-suite entity",
                      log::Int("hostCaseResultId", case_result.ID), log::Err(entity.error()));
    if (fails_case) {
      case_result.Result = std::string(kFailure);
      case_result.Message = "AfterTest suite run failed: " + entity.error().Message();
    }
    return;
  }
  if (!rc.RunSuiteAsAfterSuite) {
    case_logger.Warn("Per-case after-suite requested but no suite runner wired");
    return;
  }
  case_logger.Info("Running per-case after-suite", log::Int("hostCaseResultId", case_result.ID),
                   log::String("afterSuiteName", entity->name));
  const log::Logger suite_logger =
      case_logger.With({log::String("phase", "after-suite-per-case"),
                        log::Int("afterSuiteId", entity->id.value_or(0)),
                        log::Int("hostCaseResultId", case_result.ID)});
  const std::string outcome = rc.RunSuiteAsAfterSuite(rc, *entity, suite_logger);
  if (outcome == kFailure && fails_case) {
    case_result.Result = std::string(kFailure);
    case_result.Message = "AfterTest suite run failed.";
  }
}

void InstallHooks(testcase::Runner& r, AfterTestRunFn run_case) {
  if (r.testCase.is_after_test.value_or(false)) return;
  r.ext.run_after_test = [run_case = std::move(run_case)](testcase::Runner& self,
                                                          result::TestCaseResult& res) {
    RunAfterTest(self.rc, self.testCase, res, self.suite, self.skipOnSuitePreReq,
                 self.skipOnCasePreReq, run_case);
  };
  r.ext.run_after_suite_per_case = [](testcase::Runner& self, result::TestCaseResult& res) {
    RunAfterSuiteIfPerCase(self.rc, self.testCase, self.suite, self.logger, res);
  };
}

}  // namespace corvalt::agent::aftertest
