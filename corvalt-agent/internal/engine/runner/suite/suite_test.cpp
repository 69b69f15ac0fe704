#include "corvalt-agent/internal/engine/runner/suite/suite.h"

#include <gtest/gtest.h>

#include "corvalt-agent/internal/engine/runner/aftertest/aftertest.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "testing/fakes/webapp/fake_webapp_suite.h"
#include "testing/support/captured_log.h"

namespace corvalt::agent::suite {
namespace {

// A suite whose cases run through a recording stand-in: no runner, no web application (the
// client points at a closed port, so any query would fail the test's expectations).
class SuiteRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.environment_result_id = 3003;
    env_.env_settings = models::EnvironmentSettings{};
    shared::RunContextParams p;
    p.tenant_schema = "t";
    p.payload = &env_;
    p.webapp_client = webapp::Client::New("http://127.0.0.1:9", "1.0.0", "HYBRID", log_.logger);
    p.logger = log_.logger;
    auto rc = shared::NewRunContext(std::move(p));
    ASSERT_TRUE(rc);
    rc_ = std::move(*rc);
  }

  // Runs a suite of cases 1..n whose results are `results`; returns the suite's result.
  std::string RunSuite(const std::vector<std::string>& results,
                       const std::map<int64_t, int64_t>& prereqs = {}) {
    models::TestSuiteEntity s;
    s.id = 11;
    s.name = "S";
    for (size_t i = 0; i < results.size(); ++i) {
      models::TestCaseEntity tc;
      tc.id = static_cast<int64_t>(i + 1);
      tc.test_case_result_id = 100 + tc.id.value();
      if (auto it = prereqs.find(*tc.id); it != prereqs.end()) tc.pre_requisite = it->second;
      s.test_cases.push_back(tc);
    }
    env_.test_suites = {s};
    calls_.clear();
    Runner r(*rc_, s, false, log_.logger,
             [&](shared::RunContext&, const models::TestCaseEntity& tc,
                 const models::TestSuiteEntity&, bool suite_skip, bool case_skip) {
               calls_.push_back({*tc.id, suite_skip, case_skip});
               result::TestCaseResult r;
               r.ID = *tc.test_case_result_id;
               r.Result = case_skip ? "FAILURE" : results[static_cast<size_t>(*tc.id - 1)];
               return r;
             });
    return r.Run();
  }

  struct Call {
    int64_t id;
    bool suite_skip, case_skip;
    bool operator==(const Call&) const = default;
  };
  testing::CapturedLog log_;
  models::EnvironmentEntity env_;
  std::unique_ptr<shared::RunContext> rc_;
  std::vector<Call> calls_;
};

TEST_F(SuiteRunnerTest, AggregatedResultIsTheWorstCaseResult) {
  struct Case {
    std::vector<std::string> results;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{{}, "SUCCESS"},
                                         {{"SUCCESS", "FAILURE", "SUCCESS"}, "FAILURE"},
                                         {{"FAILURE", "NOT_EXECUTED"}, "NOT_EXECUTED"},
                                         {{"STOPPED", "FAILURE"}, "STOPPED"},
                                         {{"SUCCESS", "SUCCESS"}, "SUCCESS"}}) {
    EXPECT_EQ(RunSuite(c.results), c.want) << ::testing::PrintToString(c.results);
  }
}

TEST_F(SuiteRunnerTest, CasePrerequisiteUsesTheKeptResultWithoutAsking) {
  // Case 2 depends on case 1, which failed in this suite run: skipped, without a query.
  EXPECT_EQ(RunSuite({"FAILURE", "SUCCESS", "SUCCESS"}, {{2, 1}}), "FAILURE");
  EXPECT_EQ(calls_, (std::vector<Call>{{1, false, false}, {2, false, true}, {3, false, false}}));
  // Case 2 depends on case 1, which passed: it runs.
  RunSuite({"SUCCESS", "SUCCESS"}, {{2, 1}});
  EXPECT_EQ(calls_, (std::vector<Call>{{1, false, false}, {2, false, false}}));
  EXPECT_EQ(log_.Count("Failed to fetch prerequisite case result"), 0u);
}

TEST_F(SuiteRunnerTest, ContinueOnCasePrerequisiteFailureSkipsNothing) {
  env_.execution_settings = models::ExecutionSettingEntity{};
  env_.execution_settings->on_testcase_pre_requisite_fail = "Continue";
  RunSuite({"FAILURE", "SUCCESS"}, {{2, 1}});
  EXPECT_EQ(calls_, (std::vector<Call>{{1, false, false}, {2, false, false}}));
}

TEST_F(SuiteRunnerTest, AStoppedRunKeepsNoFurtherCaseResult) {
  // The first case's run stops the environment: the suite stops after it and the stopped case's
  // result is not folded in.
  models::TestSuiteEntity s;
  s.id = 11;
  for (int64_t id : {1, 2}) {
    models::TestCaseEntity tc;
    tc.id = id;
    s.test_cases.push_back(tc);
  }
  env_.test_suites = {s};
  int ran = 0;
  Runner r(*rc_, s, false, log_.logger,
           [&](shared::RunContext& rc, const models::TestCaseEntity&,
               const models::TestSuiteEntity&, bool, bool) {
             ++ran;
             rc.Stop();
             result::TestCaseResult res;
             res.Result = "STOPPED";
             return res;
           });
  EXPECT_EQ(r.Run(), "SUCCESS");
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(log_.Count("Context canceled, stopping suite execution"), 1u);
}

// After-suites whose entity names an after-suite again (here: itself). The web application
// may send that; the engine runs each after-suite once and never one from inside another.
class AfterSuiteTest : public fakes::FakeWebAppSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(web_, nullptr);
    ASSERT_TRUE(web_->Reset());
    env_.environment_result_id = 3003;
    env_.env_settings = models::EnvironmentSettings{};
    shared::RunContextParams p;
    p.tenant_schema = "t";
    p.payload = &env_;
    p.webapp_client = webapp::Client::New(web_->URL(), "1.0.0", "HYBRID", log_.logger);
    p.logger = log_.logger;
    auto rc = shared::NewRunContext(std::move(p));
    ASSERT_TRUE(rc) << rc.error().Message();
    rc_ = std::move(*rc);
    // Cases run through a stand-in that, like the test-case runner's hook, runs the per-case
    // after-suite of its suite.
    run_case_ = [this](shared::RunContext& rc, const models::TestCaseEntity& tc,
                       const models::TestSuiteEntity& suite, bool, bool) {
      ran_.push_back(tc.id.value_or(0));
      result::TestCaseResult r;
      r.ID = tc.test_case_result_id.value_or(0);
      r.Result = "SUCCESS";
      aftertest::RunAfterSuiteIfPerCase(rc, tc, &suite, log_.logger, r);
      return r;
    };
    rc_->RunSuiteAsAfterSuite = [this](shared::RunContext& rc, const models::TestSuiteEntity& s,
                                       const log::Logger& l) {
      return RunAfterSuiteEntity(rc, s, l, run_case_);
    };
  }

  // A suite (result id 110) of one case whose after-suite runs as `run_type` says.
  static nlohmann::json SuiteJSON(int64_t case_id, const std::string& run_type) {
    return {{"id", 11},
            {"name", "S"},
            {"groupResultId", 110},
            {"hasAfterSuite", true},
            {"afterTestSuiteConfig", {{"afterSuiteRunType", run_type}}},
            {"testCases", {{{"id", case_id}, {"testCaseResultId", 100 + case_id}}}}};
  }
  size_t EntityFetches() {
    auto reqs = web_->Requests();
    EXPECT_TRUE(reqs);
    size_t n = 0;
    for (const auto& r : reqs ? *reqs : std::vector<fakes::RecordedRequest>{}) {
      if (r.path.starts_with("/api/agents/after_suite_entity/")) ++n;
    }
    return n;
  }

  testing::CapturedLog log_;
  models::EnvironmentEntity env_;
  std::unique_ptr<shared::RunContext> rc_;
  CaseRunFn run_case_;
  std::vector<int64_t> ran_;
};

TEST_F(AfterSuiteTest, AnAfterSuiteNeverRunsAnAfterSuite) {
  for (const std::string run_type : {"RUN_AFTER_SUITE", "RUN_AFTER_EACH_CASE"}) {
    SCOPED_TRACE(run_type);
    ASSERT_TRUE(web_->Reset());
    ran_.clear();
    // The after-suite is the suite itself but for its case (9).
    ASSERT_TRUE(web_->AddRoute({.method = "GET",
                                .path = "/api/agents/after_suite_entity/",
                                .match = "prefix",
                                .json = SuiteJSON(9, run_type).dump()}));
    auto suite = models::Decode<models::TestSuiteEntity>(SuiteJSON(1, run_type).dump());
    ASSERT_TRUE(suite) << suite.error().Message();
    env_.test_suites = {*suite};
    Runner r(*rc_, *suite, false, log_.logger, run_case_);
    EXPECT_EQ(r.Run(), "SUCCESS");
    EXPECT_EQ(ran_, (std::vector<int64_t>{1, 9}));
    EXPECT_EQ(EntityFetches(), 1u);
    EXPECT_EQ(rc_->AfterSuiteDepth, 0);
  }
}

}  // namespace
}  // namespace corvalt::agent::suite
