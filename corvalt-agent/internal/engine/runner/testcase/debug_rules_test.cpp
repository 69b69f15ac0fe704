// Whether a debug run's runner session has more work after a case, which tells the runner not
// to hold the session open at the end of the case.
#include <gtest/gtest.h>

#include "corvalt-agent/internal/engine/runner/testcase/runner.h"

namespace corvalt::agent::testcase {
namespace {

TEST(DebugRules, FollowingWorkInRun) {
  models::TestSuiteEntity suite;
  suite.test_cases.resize(2);
  suite.test_cases[0].test_case_result_id = 1001;
  suite.test_cases[1].test_case_result_id = 1002;
  struct Case {
    const char* name;
    std::optional<int64_t> dependent;
    std::optional<bool> following_iteration;
    bool with_suite;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"prerequisite of the next case", 1002, std::nullopt, true, true},
           {"last case of the suite", std::nullopt, std::nullopt, true, false},
           {"dependent case of another suite", 4242, std::nullopt, true, false},
           {"no suite", 1002, std::nullopt, false, false},
           {"iteration followed by another", std::nullopt, true, true, true},
           {"last iteration", std::nullopt, false, false, false},
       }) {
    models::TestCaseEntity tc;
    tc.dependent_prerequisite_case_result_id = c.dependent;
    tc.has_following_iteration_in_run = c.following_iteration;
    EXPECT_EQ(HasFollowingWorkInRun(tc, c.with_suite ? &suite : nullptr), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvalt::agent::testcase
