#include "corvalt-agent/internal/engine/runner/aftertest/aftertest.h"

#include <gtest/gtest.h>

#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/fakes/webapp/fake_webapp_suite.h"
#include "testing/support/captured_log.h"

namespace corvalt::agent::aftertest {
namespace {

using nlohmann::json;

class AfterTestTest : public fakes::FakeWebAppSuite {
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
    suite_.id = 11;
    suite_.group_result_id = 110;
    host_.id = 5;
    host_.test_case_name = "Checkout";
    host_.test_case_result_id = 500;
    host_.has_after_test = true;
    host_.after_test_case_entity = R"({"id":80,"testCaseName":"Cleanup","testCaseResultId":800})";
    suite_.test_cases = {host_};
  }

  void Route(std::string method, std::string path, int status, std::string body) {
    ASSERT_TRUE(web_->AddRoute(
        {.method = std::move(method), .path = std::move(path), .status = status, .json = body}));
  }
  std::vector<fakes::RecordedRequest> Requests() {
    auto reqs = web_->Requests();
    EXPECT_TRUE(reqs);
    return reqs ? *reqs : std::vector<fakes::RecordedRequest>{};
  }

  // A stand-in after-test case that ends with `result` and remembers how it was asked to run.
  AfterTestRunFn StandIn(std::string result) {
    return [this, result](shared::RunContext&, const AfterTestRun& run,
                          const models::TestSuiteEntity*, bool, bool) {
      runs_.push_back(run);
      result::TestCaseResult r;
      r.Result = result;
      return r;
    };
  }

  testing::CapturedLog log_;
  models::EnvironmentEntity env_;
  std::unique_ptr<shared::RunContext> rc_;
  models::TestSuiteEntity suite_;
  models::TestCaseEntity host_;
  std::vector<AfterTestRun> runs_;
};

TEST_F(AfterTestTest, FailureReachesTheHostOnlyWithFailTest) {
  struct Case {
    std::string host, host_message, after, outcome;
    std::string want_result, want_message, want_host_result;
    bool want_flag;
  };
  const std::string ok_msg = "Test case execution completed successfully";
  for (const auto& c : std::vector<Case>{
           {"SUCCESS", ok_msg, "FAILURE", "FAIL_TEST", "FAILURE",
            "After Test Case execution failed", "SUCCESS", true},
           {"FAILURE", "Step 3 failed", "FAILURE", "FAIL_TEST", "FAILURE", "Step 3 failed",
            "FAILURE", true},
           {"SUCCESS", ok_msg, "FAILURE", "PASS_TEST", "SUCCESS", ok_msg, "", false},
           {"SUCCESS", ok_msg, "STOPPED", "FAIL_TEST", "SUCCESS", ok_msg, "", false},
           {"FAILURE", "Step 3 failed", "SUCCESS", "FAIL_TEST", "FAILURE", "Step 3 failed", "",
            false},
       }) {
    SCOPED_TRACE(c.host + "/" + c.after + "/" + c.outcome);
    runs_.clear();
    host_.after_test_case_config = json{{"afterTestResultOutcome", c.outcome}}.dump();
    result::TestCaseResult r;
    r.ID = 500;
    r.Result = c.host;
    r.Message = c.host_message;
    RunAfterTest(*rc_, host_, r, &suite_, false, false, StandIn(c.after));
    ASSERT_EQ(runs_.size(), 1u);
    EXPECT_EQ(runs_[0].testCase.id, 80);
    EXPECT_EQ(runs_[0].testCase.is_after_test, true);
    EXPECT_EQ(runs_[0].hostCaseResult, c.host);
    EXPECT_EQ(runs_[0].hostIterationResult, "");
    EXPECT_EQ(r.Result, c.want_result);
    EXPECT_EQ(r.Message, c.want_message);
    EXPECT_EQ(r.HostResult, c.want_host_result);
    EXPECT_EQ(r.IsAfterSuiteFailed, c.want_flag);
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(AfterTestTest, DueOnlyWhenTheHostAndItsFrequencyAgree) {
  struct Case {
    std::string name;
    bool has_after_test, data_driven, iteration, last;
    std::string config;
    bool due;
  };
  for (const auto& c : std::vector<Case>{
           {"no after-test", false, false, false, false, "", false},
           {"plain case", true, false, false, false, "", true},
           {"data-driven without config", true, true, true, false, "", false},
           {"unreadable config", true, true, true, false, "{", false},
           {"every iteration", true, true, true, false,
            R"({"dataDrivenFrequency":"EVERY_ITERATION"})", true},
           {"all iterations, not last", true, true, true, false,
            R"({"dataDrivenFrequency":"ALL_ITERATIONS"})", false},
       }) {
    SCOPED_TRACE(c.name);
    runs_.clear();
    models::TestCaseEntity h = host_;
    h.has_after_test = c.has_after_test;
    h.is_data_driven = c.data_driven;
    h.is_iteration_entity = c.iteration;
    h.is_last_iteration = c.last;
    h.after_test_case_config = c.config;
    result::TestCaseResult r;
    r.Result = "SUCCESS";
    RunAfterTest(*rc_, h, r, &suite_, false, false, StandIn("SUCCESS"));
    EXPECT_EQ(runs_.size(), c.due ? 1u : 0u);
  }
}

TEST_F(AfterTestTest, EveryIterationSeesTheParentResultOrFallsBackToTheIterations) {
  host_.is_data_driven = true;
  host_.is_iteration_entity = true;
  host_.data_driven_parent_result_id = 700;
  host_.after_test_case_config = R"({"dataDrivenFrequency":"EVERY_ITERATION"})";
  Route("GET", "/api/agents/test_case_results/700", 200,
        R"({"id":700,"result":"FAILURE","message":"x"})");
  result::TestCaseResult r;
  r.Result = "SUCCESS";
  RunAfterTest(*rc_, host_, r, &suite_, false, false, StandIn("SUCCESS"));
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].hostCaseResult, "FAILURE");
  EXPECT_EQ(runs_[0].hostIterationResult, "SUCCESS");

  ASSERT_TRUE(web_->Reset());
  Route("GET", "/api/agents/test_case_results/700", 500, "{}");
  runs_.clear();
  RunAfterTest(*rc_, host_, r, &suite_, false, false, StandIn("SUCCESS"));
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].hostCaseResult, "SUCCESS");
  EXPECT_EQ(runs_[0].hostIterationResult, "SUCCESS");
  EXPECT_EQ(log_.Count("Failed to fetch data-driven parent result; case conditional uses "
                       "iteration result"),
            1u);
}

// The hook on a real test-case runner: a case skipped for its failed prerequisite still runs its
// after-test case, which is skipped the same way; its failure reaches the host's posted result.
TEST_F(AfterTestTest, HookRunsTheAfterTestCaseAfterAFailingCase) {
  host_.after_test_case_config = R"({"afterTestResultOutcome":"FAIL_TEST"})";
  Route("PUT", "/api/agents/v2/test_case_results/800", 200, "{}");
  Route("PUT", "/api/agents/v2/test_case_results/500", 200, "{}");
  testcase::Runner r(*rc_);
  r.testCase = host_;
  r.suite = &suite_;
  r.skipOnCasePreReq = true;
  r.logger = testcase::CaseScopedLogger(*rc_, host_);
  InstallHooks(r);
  auto res = r.Run();

  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The after-test case's own result goes out before its host's.
  EXPECT_EQ(reqs[0].path, "/api/agents/v2/test_case_results/800");
  EXPECT_EQ(reqs[1].path, "/api/agents/v2/test_case_results/500");
  const json after = json::parse(reqs[0].body);
  EXPECT_EQ(after.value("result", ""), "FAILURE");
  EXPECT_EQ(after.value("message", ""),
            "Test case prerequisite failed. Skipping test case execution");
  const json host = json::parse(reqs[1].body);
  EXPECT_EQ(host.value("result", ""), "FAILURE");
  EXPECT_EQ(host.value("message", ""),
            "Test case prerequisite failed. Skipping test case execution");
  EXPECT_EQ(host.value("hostResult", ""), "FAILURE");
  EXPECT_EQ(host.value("isAfterSuiteFailed", false), true);
  EXPECT_TRUE(res.IsAfterSuiteFailed);
}

TEST_F(AfterTestTest, PerCaseAfterSuiteFailsTheCaseOnlyWithFailAction) {
  struct Case {
    std::string run_type, action;
    int fetch_status;
    bool wired;
    std::string suite_result;
    std::string want_result, want_message;
    int suites_run;
  };
  for (const auto& c : std::vector<Case>{
           {"RUN_AFTER_EACH_CASE", "FAIL", 200, true, "FAILURE", "FAILURE",
            "AfterTest suite run failed.", 1},
           {"RUN_AFTER_EACH_CASE", "CONTINUE", 200, true, "FAILURE", "SUCCESS", "ok", 1},
           {"RUN_AFTER_SUITE", "FAIL", 200, true, "FAILURE", "SUCCESS", "ok", 0},
           {"RUN_AFTER_EACH_CASE", "FAIL", 200, false, "FAILURE", "SUCCESS", "ok", 0},
       }) {
    SCOPED_TRACE(c.run_type + "/" + c.action);
    ASSERT_TRUE(web_->Reset());
    Route("GET", "/api/agents/after_suite_entity/host_case_result_id/500", c.fetch_status,
          R"({"id":12,"name":"Teardown"})");
    suite_.has_after_suite = true;
    suite_.after_test_suite_config =
        json{{"afterSuiteRunType", c.run_type}, {"afterSuiteFailActionType", c.action}}.dump();
    int suites_run = 0;
    rc_->RunSuiteAsAfterSuite = {};
    if (c.wired) {
      rc_->RunSuiteAsAfterSuite = [&](shared::RunContext&, const models::TestSuiteEntity& s,
                                      const log::Logger&) {
        ++suites_run;
        EXPECT_EQ(s.id, 12);
        return c.suite_result;
      };
    }
    result::TestCaseResult r;
    r.ID = 500;
    r.Result = "SUCCESS";
    r.Message = "ok";
    RunAfterSuiteIfPerCase(*rc_, host_, &suite_, log_.logger, r);
    EXPECT_EQ(suites_run, c.suites_run);
    EXPECT_EQ(r.Result, c.want_result);
    EXPECT_EQ(r.Message, c.want_message);
  }
}

}  // namespace
}  // namespace corvalt::agent::aftertest
