// The suite runner: one test suite of an environment. It opens a suite-level BT Runner session
// where the environment manages sessions per suite, runs the suite's test cases in payload order
// (one after another even when the suite is marked to run them in parallel: that flag only
// changes how sessions, prerequisites and after-suites are decided), skips the cases whose
// prerequisite case did not succeed, folds the case results into the suite's result, ends the
// suite-level session and runs the suite's after-suite. The same runner runs after-suites.
//
// Made, run once and dropped on the environment's task; it keeps no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "corvalt-agent/internal/engine/runner/shared/run_context.h"
#include "corvalt-agent/internal/engine/runner/testcase/runner.h"
#include "corvalt-agent/internal/models/models.h"
#include "corvalt-agent/internal/result/records.h"
#include "foundation/log/log.h"

namespace corvalt::agent::suite {

// Runs one case of the suite (the test-case runner by default); tests and the data-driven
// runner replace it.
using CaseRunFn = std::function<result::TestCaseResult(
    shared::RunContext& rc, const models::TestCaseEntity& tc, const models::TestSuiteEntity& suite,
    bool skip_on_suite_prereq, bool skip_on_case_prereq)>;

// The default: a data-driven case through the data-driven runner, every other case through the
// test-case runner with the case-scoped logger and its after-test and per-case after-suite.
result::TestCaseResult RunCase(shared::RunContext& rc, const models::TestCaseEntity& tc,
                               const models::TestSuiteEntity& suite, bool skip_on_suite_prereq,
                               bool skip_on_case_prereq);

// The run's logger with the suite's name, id and result id.
log::Logger SuiteScopedLogger(const shared::RunContext& rc, const models::TestSuiteEntity& suite);

class Runner {
 public:
  Runner(shared::RunContext& rc, models::TestSuiteEntity suite, bool prereq_failed,
         log::Logger logger, CaseRunFn run_case = {});

  // Runs the suite as an after-suite: it and its cases run no after-suite of their own.
  void RunAsAfterSuite() { as_after_suite_ = true; }

  // The suite's aggregated result; "FAILURE" after an internal error.
  std::string Run();

 private:
  Status StartSession();
  void EndSession();
  bool IsSessionManagementAtSuiteLevel() const;
  std::string RunTestCases();
  bool CanSkipOnTestCasePreReqFailure(const models::TestCaseEntity& tc);
  void RunAfterSuite();
  int64_t MainCaseResultID() const;

  shared::RunContext& rc_;
  models::TestSuiteEntity suite_;
  const bool prereq_failed_;
  const log::Logger logger_;
  CaseRunFn run_case_;
  bool as_after_suite_ = false;
  std::map<int64_t, result::TestCaseResult> case_results_;
};

// Runs `suite` as an after-suite (no prerequisite, no after-suite of its own) and returns its
// result; `run_case` replaces the case runner as in Runner.
std::string RunAfterSuiteEntity(shared::RunContext& rc, const models::TestSuiteEntity& suite,
                                const log::Logger& logger, CaseRunFn run_case = {});

}  // namespace corvalt::agent::suite
