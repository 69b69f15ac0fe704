#include "corvalt-agent/internal/engine/runner/datadriven/datadriven.h"

#include <gtest/gtest.h>

#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/fakes/webapp/fake_webapp_suite.h"
#include "testing/support/captured_log.h"

namespace corvalt::agent::datadriven {
namespace {

using nlohmann::json;

// What the web application sees: method and path of each call, storage and presigning left out.
struct Call {
  std::string method;
  std::string path;
  bool operator==(const Call&) const = default;
};
void PrintTo(const Call& c, std::ostream* os) { *os << c.method << " " << c.path; }

// An iteration run as the suite would see it: which entity, with which flags.
struct Ran {
  int64_t id;
  bool following;
  bool iteration;
  int64_t parent;
  bool suite_skip, case_skip;
  std::string profile;
  bool operator==(const Ran&) const = default;
};
void PrintTo(const Ran& r, std::ostream* os) {
  *os << "{" << r.id << " following=" << r.following << " iteration=" << r.iteration
      << " parent=" << r.parent << " skips=" << r.suite_skip << r.case_skip << " " << r.profile
      << "}";
}

constexpr char kProfile[] = R"({"id":9,"testDataSets":[{"name":"A"},{"name":"B"},{"name":"C"}]})";
// The request for the iterations names only the data-driven case's result.
constexpr char kIterationRequest[] =
    R"({"stepId":0,"testCaseResultId":700,"parentTestDataId":null,"testDataSetName":"","stepGroupStepResultUuid":"","sessionId":""})";

class DataDrivenTest : public fakes::FakeWebAppSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(web_, nullptr);
    ASSERT_TRUE(web_->Reset());
    env_.environment_result_id = 3003;
    env_.execution_run_id = 4004;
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
    tc_.id = 7;
    tc_.test_case_name = "Login per user";
    tc_.test_case_result_id = 700;
    tc_.group_result_id = 110;
    tc_.is_data_driven = true;
    tc_.test_data_id = 9;
    suite_.test_cases = {tc_};
  }

  void Route(std::string method, std::string path, int status, std::string body) {
    ASSERT_TRUE(web_->AddRoute(
        {.method = std::move(method), .path = std::move(path), .status = status, .json = body}));
  }
  void RouteProfile() {
    Route("GET", "/api/agents/test_case/7", 200,
          json{{"id", 7}, {"testDataProfileEntity", json::parse(kProfile)}}.dump());
  }
  // Three iterations, one per data set.
  void RouteIterations(int n = 3, int status = 200) {
    json list = json::array();
    for (int i = 0; i < n; ++i) {
      list.push_back({{"id", 71 + i},
                      {"testCaseName", "Login per user"},
                      {"testCaseResultId", 701 + i},
                      {"isDataDriven", true},
                      {"testDataSetName", std::string(1, static_cast<char>('A' + i))}});
    }
    Route("POST", "/api/agents/test_case_data_driven_results/", status, list.dump());
  }

  std::vector<Call> Calls() {
    std::vector<Call> out;
    auto reqs = web_->Requests();
    EXPECT_TRUE(reqs);
    if (!reqs) return out;
    for (const auto& r : *reqs) out.push_back({r.method, r.path});
    return out;
  }
  std::string BodyOf(std::string_view method, std::string_view path) {
    auto reqs = web_->Requests();
    if (!reqs) return "";
    for (const auto& r : *reqs) {
      if (r.method == method && r.path == path) return r.body;
    }
    return "<none>";
  }

  // Runs the case; iterations give `results` in order (missing ones "SUCCESS").
  result::TestCaseResult Run(std::vector<std::string> results = {}, bool suite_skip = false,
                             bool case_skip = false, std::function<void(int)> on_iteration = {}) {
    ran_.clear();
    after_tests_.clear();
    Runner r(
        *rc_, tc_, suite_, suite_skip, case_skip, DataDrivenLogger(*rc_, tc_),
        [&, results, on_iteration](shared::RunContext&, const models::TestCaseEntity& it,
                                   const models::TestSuiteEntity&, bool ss, bool cs) {
          const size_t i = ran_.size();
          ran_.push_back({it.id.value_or(0), it.has_following_iteration_in_run.value_or(false),
                          it.is_iteration_entity.value_or(false),
                          it.data_driven_parent_result_id.value_or(0), ss, cs,
                          it.test_data_profile_entity});
          if (on_iteration) on_iteration(static_cast<int>(i));
          result::TestCaseResult res;
          res.ID = it.test_case_result_id.value_or(0);
          res.Result = i < results.size() ? results[i] : "SUCCESS";
          return res;
        },
        [&](shared::RunContext&, const aftertest::AfterTestRun& run, const models::TestSuiteEntity*,
            bool, bool) {
          after_tests_.push_back(run);
          result::TestCaseResult res;
          res.Result = after_test_result_;
          return res;
        });
    return r.Run();
  }

  testing::CapturedLog log_;
  models::EnvironmentEntity env_;
  std::unique_ptr<shared::RunContext> rc_;
  models::TestSuiteEntity suite_;
  models::TestCaseEntity tc_;
  std::vector<Ran> ran_;
  std::vector<aftertest::AfterTestRun> after_tests_;
  std::string after_test_result_ = "SUCCESS";
};

TEST_F(DataDrivenTest, ThreeDataSetsOneFailingRunAsIterationsAndPostNothingForTheParent) {
  RouteProfile();
  RouteIterations();
  auto res = Run({"SUCCESS", "FAILURE", "SUCCESS"});

  // Every iteration carries the full profile, the parent link and whether another one follows.
  const std::string profile = kProfile;
  EXPECT_EQ(ran_, (std::vector<Ran>{{71, true, true, 700, false, false, profile},
                                    {72, true, true, 700, false, false, profile},
                                    {73, false, true, 700, false, false, profile}}));
  // The iterations post their own results; the web application consolidates the parent's.
  EXPECT_EQ(Calls(), (std::vector<Call>{{"GET", "/api/agents/test_case/7"},
                                        {"POST", "/api/agents/test_case_data_driven_results/"}}));
  EXPECT_EQ(json::parse(BodyOf("POST", "/api/agents/test_case_data_driven_results/")),
            json::parse(kIterationRequest));
  EXPECT_EQ(res.ID, 700);
  EXPECT_EQ(res.TestCaseID, 7);
  EXPECT_EQ(res.GroupID, 11);
  EXPECT_EQ(res.EnvRunID, 3003);
  EXPECT_EQ(res.ExecutionResultID, 4004);
  EXPECT_EQ(res.DataDriven, true);
  EXPECT_EQ(res.Result, "SUCCESS");
  EXPECT_EQ(res.Status, "STATUS_IN_PROGRESS");
  EXPECT_TRUE(res.StartTime && res.EndTime && res.Duration);
  EXPECT_EQ(log_.Count("All data-driven iterations completed"), 1u);
  EXPECT_EQ(log_.Count("Loaded full test data profile for DD iterations"), 1u);
}

TEST_F(DataDrivenTest, NoIterationsPostsTheParentsFailureUpToFourTimes) {
  struct Case {
    std::string name;
    int list_status;
    int put_status;
    size_t puts;
  };
  for (const auto& c : std::vector<Case>{{"empty list", 200, 200, 1},
                                         {"request refused", 500, 200, 1},
                                         {"post keeps failing", 200, 500, 4}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(web_->Reset());
    RouteProfile();
    RouteIterations(0, c.list_status);
    Route("PUT", "/api/agents/v2/test_case_results/700", c.put_status, "{}");
    auto res = Run();
    EXPECT_TRUE(ran_.empty());
    std::vector<Call> want{{"GET", "/api/agents/test_case/7"},
                           {"POST", "/api/agents/test_case_data_driven_results/"}};
    for (size_t i = 0; i < c.puts; ++i)
      want.push_back({"PUT", "/api/agents/v2/test_case_results/700"});
    EXPECT_EQ(Calls(), want);
    const json body = json::parse(BodyOf("PUT", "/api/agents/v2/test_case_results/700"));
    EXPECT_EQ(body.value("id", 0), 700);
    EXPECT_EQ(body.value("result", ""), "FAILURE");
    EXPECT_EQ(body.value("status", ""), "STATUS_COMPLETED");
    EXPECT_EQ(body.value("message", ""),
              "Unable to run test case because Test Data Sets are empty.");
    EXPECT_EQ(body.value("stepResultsUploadCompleted", false), true);
    EXPECT_EQ(body.value("dataDriven", false), true);
    EXPECT_EQ(res.Result, "FAILURE");
  }
  EXPECT_EQ(log_.Count("Exhausted retries posting data-driven test case result"), 1u);
}

TEST_F(DataDrivenTest, PrerequisiteFailureStillRunsTheIterationsAndPostsTheParent) {
  struct Case {
    bool suite_skip, case_skip;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {true, false, "Test suite prerequisite failed. Skipping test case execution"},
           {false, true, "Test case prerequisite failed. Skipping test case execution"}}) {
    ASSERT_TRUE(web_->Reset());
    RouteProfile();
    RouteIterations(2);
    Route("PUT", "/api/agents/v2/test_case_results/700", 200, "{}");
    auto res = Run({"FAILURE", "FAILURE"}, c.suite_skip, c.case_skip);
    ASSERT_EQ(ran_.size(), 2u);
    for (const auto& r : ran_) {
      EXPECT_EQ(r.suite_skip, c.suite_skip);
      EXPECT_EQ(r.case_skip, c.case_skip);
    }
    const json body = json::parse(BodyOf("PUT", "/api/agents/v2/test_case_results/700"));
    EXPECT_EQ(body.value("result", ""), "FAILURE");
    EXPECT_EQ(body.value("message", ""), c.message);
    EXPECT_EQ(res.Message, c.message);
  }
}

TEST_F(DataDrivenTest, CancelDuringSecondIterationStopsWithoutAfterTestOrPost) {
  tc_.has_after_test = true;
  tc_.after_test_case_entity = R"({"id":80,"testCaseResultId":800})";
  Route("GET", "/api/agents/test_case_results/700", 200, R"({"id":700,"result":"FAILURE"})");
  // Every iteration entity says the after-test is for all iterations.
  RouteProfile();
  json list = json::array();
  for (int i = 0; i < 3; ++i) {
    list.push_back({{"id", 71 + i},
                    {"testCaseResultId", 701 + i},
                    {"afterTestCaseConfig", {{"dataDrivenFrequency", "ALL_ITERATIONS"}}}});
  }
  Route("POST", "/api/agents/test_case_data_driven_results/", 200, list.dump());
  Run({}, false, false, [&](int i) {
    if (i == 1) rc_->Stop();
  });
  EXPECT_EQ(ran_.size(), 2u);
  EXPECT_TRUE(after_tests_.empty());
  EXPECT_EQ(Calls(), (std::vector<Call>{{"GET", "/api/agents/test_case/7"},
                                        {"POST", "/api/agents/test_case_data_driven_results/"}}));
}

TEST_F(DataDrivenTest, AfterTestForAllIterationsRunsOnceOnTheConsolidatedParentResult) {
  struct Case {
    std::string frequency;
    size_t after_tests;
  };
  for (const auto& c : std::vector<Case>{{"ALL_ITERATIONS", 1}, {"EVERY_ITERATION", 0}}) {
    SCOPED_TRACE(c.frequency);
    ASSERT_TRUE(web_->Reset());
    RouteProfile();
    tc_.has_after_test = true;
    tc_.after_test_case_entity = R"({"id":80,"testCaseName":"Cleanup","testCaseResultId":800})";
    json list = json::array();
    for (int i = 0; i < 3; ++i) {
      list.push_back(
          {{"id", 71 + i},
           {"testCaseResultId", 701 + i},
           {"isDataDriven", true},
           {"afterTestCaseConfig",
            {{"afterTestResultOutcome", "FAIL_TEST"}, {"dataDrivenFrequency", c.frequency}}}});
    }
    Route("POST", "/api/agents/test_case_data_driven_results/", 200, list.dump());
    // The web application has consolidated the iterations into a failure of the parent.
    Route("GET", "/api/agents/test_case_results/700", 200,
          R"({"id":700,"result":"FAILURE","message":"Iteration B failed"})");
    after_test_result_ = "FAILURE";
    auto res = Run({"SUCCESS", "FAILURE", "SUCCESS"});
    ASSERT_EQ(after_tests_.size(), c.after_tests);
    if (c.after_tests == 0) {
      EXPECT_EQ(res.Result, "SUCCESS");
      EXPECT_FALSE(res.IsAfterSuiteFailed);
      continue;
    }
    EXPECT_EQ(after_tests_[0].testCase.id, 80);
    EXPECT_EQ(after_tests_[0].testCase.is_after_test, true);
    EXPECT_EQ(after_tests_[0].hostCaseResult, "FAILURE");
    EXPECT_EQ(after_tests_[0].hostIterationResult, "");
    EXPECT_EQ(Calls(), (std::vector<Call>{{"GET", "/api/agents/test_case/7"},
                                          {"POST", "/api/agents/test_case_data_driven_results/"},
                                          {"GET", "/api/agents/test_case_results/700"}}));
    // A failed host keeps its own message; the after-test's failure is recorded beside it.
    EXPECT_EQ(res.Result, "FAILURE");
    EXPECT_EQ(res.Message, "Iteration B failed");
    EXPECT_EQ(res.HostResult, "FAILURE");
    EXPECT_TRUE(res.IsAfterSuiteFailed);
  }
}

TEST_F(DataDrivenTest, SessionLevelDecidesWhetherTheCaseOpensOneBeforeItsIterations) {
  // No runtime here: a case that wants a data-driven-level session fails to open it, runs no
  // iteration and posts nothing; a case that wants none runs its iterations.
  struct Case {
    std::string name;
    bool at_case_level, at_iteration_level;
    std::optional<int64_t> prereq;
    std::string run_type;
    bool wants_session;
  };
  for (const auto& c : std::vector<Case>{
           {"per case, no prerequisite", true, false, std::nullopt, "", true},
           {"prerequisite only on failure", true, false, 3, "ONLY_FAILURE", true},
           {"prerequisite continues its session", true, false, 3, "ALWAYS", false},
           {"sessions per iteration", true, true, std::nullopt, "", false},
           {"sessions not per case", false, false, std::nullopt, "", false},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(web_->Reset());
    RouteProfile();
    RouteIterations();
    env_.create_session_at_case_level = c.at_case_level;
    env_.create_session_at_iteration_level = c.at_iteration_level;
    tc_.pre_requisite = c.prereq;
    tc_.pre_requisite_run_type = c.run_type;
    auto res = Run();
    if (c.wants_session) {
      EXPECT_TRUE(ran_.empty());
      EXPECT_EQ(res.Result, "FAILURE");
      EXPECT_EQ(res.Message, "starting data-driven session: no BT Runner runtime");
      EXPECT_EQ(Calls(), (std::vector<Call>{{"GET", "/api/agents/test_case/7"}}));
    } else {
      EXPECT_EQ(ran_.size(), 3u);
      EXPECT_EQ(res.Result, "SUCCESS");
    }
  }
}

TEST_F(DataDrivenTest, ConcurrentCasesKeepTheirOwnIterations) {
  // Two data-driven cases of two environments at once: each runner asks for, runs and finishes
  // only its own iterations.
  RouteProfile();
  RouteIterations();
  models::EnvironmentEntity env2 = env_;
  shared::RunContextParams p;
  p.tenant_schema = "t";
  p.payload = &env2;
  p.webapp_client = webapp::Client::New(web_->URL(), "1.0.0", "HYBRID", log_.logger);
  p.logger = log_.logger;
  auto rc2 = shared::NewRunContext(std::move(p));
  ASSERT_TRUE(rc2);
  auto run = [&](shared::RunContext& rc, std::vector<int64_t>& seen) {
    Runner r(rc, tc_, suite_, false, false, log_.logger,
             [&seen](shared::RunContext&, const models::TestCaseEntity& it,
                     const models::TestSuiteEntity&, bool, bool) {
               seen.push_back(it.id.value_or(0));
               return result::TestCaseResult{};
             });
    return r.Run();
  };
  std::vector<int64_t> a, b;
  std::jthread t1([&] { run(*rc_, a); });
  std::jthread t2([&] { run(**rc2, b); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, (std::vector<int64_t>{71, 72, 73}));
  EXPECT_EQ(b, (std::vector<int64_t>{71, 72, 73}));
}

}  // namespace
}  // namespace corvalt::agent::datadriven
