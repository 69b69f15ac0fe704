#include <gtest/gtest.h>

#include "corvalt-agent/internal/engine/runner/testcase/runner.h"
#include "corvalt-agent/internal/webapp/client.h"

namespace corvalt::agent::testcase {
namespace {

struct RuleCase {
  const char* name;
  bool case_level = false;       // environment: createSessionAtCaseLevel
  bool iteration_level = false;  // environment: createSessionAtIterationLevel
  bool suite_parallel = false;   // suite: runTestCasesInParallel
  bool iteration = false;
  bool after_test = false;
  bool step_group = false;
  std::optional<int64_t> pre_requisite;
  std::string pre_requisite_run_type;
  std::optional<int64_t> dependent_result;  // dependentPrerequisiteCaseResultId
  bool want_create = false;
  bool want_end = false;
};

// The case's name stands for it in test listings (a bytewise dump would show heap addresses,
// which change from run to run).
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class SessionRulesTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(SessionRulesTest, CreatesAndEnds) {
  const RuleCase& c = GetParam();
  models::EnvironmentEntity env;
  env.create_session_at_case_level = c.case_level;
  env.create_session_at_iteration_level = c.iteration_level;
  shared::RunContextParams p;
  p.payload = &env;
  p.webapp_client = webapp::Client::New("http://127.0.0.1:1", "1", "HYBRID", log::Logger(),
                                        webapp::ClientOptions{.hostname = "pc"});
  auto rc = shared::NewRunContext(std::move(p));
  ASSERT_TRUE(rc);
  models::TestSuiteEntity suite;
  suite.run_test_cases_in_parallel = c.suite_parallel;
  models::TestCaseEntity same_suite_case;
  same_suite_case.test_case_result_id = 2002;
  suite.test_cases.push_back(same_suite_case);
  Runner r(**rc);
  r.suite = &suite;
  r.testCase.test_case_result_id = 1001;
  r.testCase.is_iteration_entity = c.iteration;
  r.testCase.is_after_test = c.after_test;
  r.testCase.is_step_group = c.step_group;
  r.testCase.pre_requisite = c.pre_requisite;
  r.testCase.pre_requisite_run_type = c.pre_requisite_run_type;
  r.testCase.dependent_prerequisite_case_result_id = c.dependent_result;
  EXPECT_EQ(r.SessionDue(), c.want_create);
  EXPECT_EQ(r.ShouldEndSessionNow(), c.want_end);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionRulesTest,
    ::testing::Values(
        RuleCase{.name = "EnvironmentOwnsSessions"},
        RuleCase{.name = "PerCase", .case_level = true, .want_create = true, .want_end = true},
        RuleCase{
            .name = "ParallelSuite", .suite_parallel = true, .want_create = true, .want_end = true},
        RuleCase{.name = "AfterTestRunsInHostSession", .case_level = true, .after_test = true},
        RuleCase{.name = "StepGroup", .case_level = true, .step_group = true},
        RuleCase{.name = "IterationWithoutPerIterationSessions", .case_level = true, .iteration = true},
        RuleCase{.name = "IterationWithPerIterationSessions",
             .case_level = true,
             .iteration_level = true,
             .iteration = true,
             .want_create = true,
             .want_end = true},
        RuleCase{.name = "PrerequisiteContinuesItsSession",
             .case_level = true,
             .pre_requisite = 7,
             .pre_requisite_run_type = "ALWAYS",
             .want_end = true},
        RuleCase{.name = "PrerequisiteOnlyOnFailure",
             .case_level = true,
             .pre_requisite = 7,
             .pre_requisite_run_type = "ONLY_FAILURE",
             .want_create = true,
             .want_end = true},
        RuleCase{.name = "PrerequisiteOfACaseInThisSuiteKeepsItOpen",
             .case_level = true,
             .dependent_result = 2002,
             .want_create = true},
        RuleCase{.name = "PrerequisiteOfACaseElsewhereEndsIt",
             .case_level = true,
             .dependent_result = 3003,
             .want_create = true,
             .want_end = true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvalt::agent::testcase
