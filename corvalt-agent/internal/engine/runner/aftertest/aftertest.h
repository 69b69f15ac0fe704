// Per-case follow-ups of a test case: the after-test case that runs right after its host, in the
// host's still open session, and the suite's after-suite when it runs after each case. Both are
// plugged into the test-case runner through its extension hooks (InstallHooks); the data-driven
// runner calls RunAfterTest once after its last iteration.
//
// Everything runs on the environment's task; nothing here keeps state between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvalt-agent/internal/engine/runner/shared/run_context.h"
#include "corvalt-agent/internal/engine/runner/testcase/runner.h"
#include "corvalt-agent/internal/models/models.h"
#include "corvalt-agent/internal/result/records.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::agent::aftertest {

// Decoded "afterTestCaseConfig" of a host case.
struct AfterTestConfig {
  std::string AfterTestResultOutcome;  // "FAIL_TEST": a failed after-test case fails the host
  std::string DataDrivenFrequency;     // "EVERY_ITERATION" or "ALL_ITERATIONS"
};

// Decoded "afterTestSuiteConfig" of a suite.
struct AfterSuiteConfig {
  std::string AfterSuiteRunType;         // "RUN_AFTER_EACH_CASE" or "RUN_AFTER_SUITE"
  std::string AfterSuiteFailActionType;  // "FAIL": a failed after-suite fails the case
};

Result<AfterTestConfig> ParseAfterTestConfig(std::string_view raw);
Result<AfterSuiteConfig> ParseAfterSuiteConfig(std::string_view raw);

// Runs one after-test case (its test-case runner); tests replace it. The default runs it through
// the test-case runner without further follow-ups.
struct AfterTestRun {
  models::TestCaseEntity testCase;
  std::string hostCaseResult;
  std::string hostIterationResult;
  log::Logger logger;
};
using AfterTestRunFn = std::function<result::TestCaseResult(
    shared::RunContext& rc, const AfterTestRun& run, const models::TestSuiteEntity* suite,
    bool skip_on_suite_prereq, bool skip_on_case_prereq)>;

result::TestCaseResult RunAfterTestCase(shared::RunContext& rc, const AfterTestRun& run,
                                        const models::TestSuiteEntity* suite,
                                        bool skip_on_suite_prereq, bool skip_on_case_prereq);

// Runs the host's after-test case when it is due and lets its failure reach `host_result` as the
// host's configuration says.
void RunAfterTest(shared::RunContext& rc, const models::TestCaseEntity& host,
                  result::TestCaseResult& host_result, const models::TestSuiteEntity* suite,
                  bool skip_on_suite_prereq, bool skip_on_case_prereq,
                  const AfterTestRunFn& run_case = {});

// Runs the suite's after-suite for this one case when the suite asks for it after each case, and
// reflects its failure in `case_result`.
void RunAfterSuiteIfPerCase(shared::RunContext& rc, const models::TestCaseEntity& tc,
                            const models::TestSuiteEntity* suite, const log::Logger& case_logger,
                            result::TestCaseResult& case_result);

// Installs both follow-ups on a test-case runner (not for after-test cases, which have none).
void InstallHooks(testcase::Runner& r, AfterTestRunFn run_case = {});

}  // namespace corvalt::agent::aftertest
