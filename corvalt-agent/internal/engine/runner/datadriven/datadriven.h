// The data-driven runner: a data-driven case runs once per data set of its test-data profile.
// It asks the web application for the iterations (one case entity and one result per data set),
// runs each through the test-case runner, opens and ends a data-driven-level BT Runner session
// around them where the environment manages sessions per case, runs the after-test once after the
// last iteration when it is configured for all iterations, and posts a result of the data-driven
// case itself only when no iteration could run.
//
// One Runner per data-driven case run, made by the suite runner; it runs on the environment's
// task, iterations one after another. The iterations and the result belong to this runner alone,
// so iterations of different cases never share a list or a result.
#pragma once

#include <functional>
#include <string>

#include "corvalt-agent/internal/engine/runner/aftertest/aftertest.h"
#include "corvalt-agent/internal/engine/runner/shared/run_context.h"
#include "corvalt-agent/internal/models/models.h"
#include "corvalt-agent/internal/result/records.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::agent::datadriven {

// Runs one iteration (the test-case runner with its follow-ups by default); tests replace it.
using IterationRunFn = std::function<result::TestCaseResult(
    shared::RunContext& rc, const models::TestCaseEntity& iteration,
    const models::TestSuiteEntity& suite, bool skip_on_suite_prereq, bool skip_on_case_prereq)>;

// The default iteration run: the test-case runner with the after-test and after-suite hooks.
result::TestCaseResult RunIteration(shared::RunContext& rc, const models::TestCaseEntity& iteration,
                                    const models::TestSuiteEntity& suite, bool skip_on_suite_prereq,
                                    bool skip_on_case_prereq);

// The run's logger with the data-driven case's name and result id.
log::Logger DataDrivenLogger(const shared::RunContext& rc, const models::TestCaseEntity& tc);

class Runner {
 public:
  Runner(shared::RunContext& rc, models::TestCaseEntity tc, const models::TestSuiteEntity& suite,
         bool suite_prereq_failed, bool case_prereq_failed, log::Logger logger,
         IterationRunFn run_iteration = {}, aftertest::AfterTestRunFn run_after_test = {});

  // The data-driven case's result, for the suite's aggregation.
  result::TestCaseResult Run();

 private:
  result::TestCaseResult ConstructResult() const;
  void LoadFullTestDataProfile(const result::TestCaseResult& r);
  Status StartSession();
  void Execute(result::TestCaseResult& r);
  void Finalize(result::TestCaseResult& r, models::TestCaseEntity* last, bool obtained,
                int64_t start_ms);
  void PostResult(result::TestCaseResult& r);
  void AfterExecute();
  bool ShouldEndSessionNow() const;
  void EndSession();

  shared::RunContext& rc_;
  models::TestCaseEntity tc_;
  const models::TestSuiteEntity& suite_;
  const bool suite_prereq_failed_;
  const bool case_prereq_failed_;
  std::string full_profile_;
  const log::Logger logger_;
  IterationRunFn run_iteration_;
  aftertest::AfterTestRunFn run_after_test_;
};

}  // namespace corvalt::agent::datadriven
