// The test-data output callback through the agent's HTTP surface against the fake web
// application.
#include "corvalt-agent/internal/testdata/testdata.h"

#include <gtest/gtest.h>

#include "corvalt-agent/internal/callback/callback_surface_test.h"

namespace corvalt::agent::testdata {
namespace {

using callback::testing::kQuery;
using fakes::FakeRoute;

const std::string kStepResults = "/api/agents/test_step_results";

class TestDataTest : public callback::testing::CallbackSurfaceTest {
 protected:
  void SetUp() override {
    CallbackSurfaceTest::SetUp();
    ASSERT_TRUE(web_->AddRoute(FakeRoute{.method = "POST", .path = kStepResults, .json = "{}"}));
    auto callbacks = callback::Placeholders();
    callbacks.UpdateTestData = testdata::Handler(registry_, log_.logger);
    Start(std::move(callbacks));
  }
};

TEST_F(TestDataTest, OutputIsStoredWithTheRunningCasesResult) {
  auto got = PostJSON("/agent/update-test-data",
                      R"({"worktreePath":"/tmp/worktrees/session 1","stepId":55,)"
                      R"("testCaseResultId":1001,"outputData":{"b":"2","a":"<1>"}})");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.content_type, "application/json");
  EXPECT_EQ(got.body, R"({"success":true})");
  auto calls = Calls(kStepResults);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer run-token");
  EXPECT_EQ(calls[0].body,
            R"({"relatedFieldsEntities":[{"testCaseStepId":55,"testCaseResultId":1001,)"
            R"("outputData":{"a":"\u003c1\u003e","b":"2"}}]})");
}

TEST_F(TestDataTest, ResultIdOfAnotherRunIsNotWrittenTo) {
  // The caller names a result id that is not the running case's: the output still goes to the
  // case found by the worktree path.
  auto got = PostJSON("/agent/update-test-data",
                      R"({"worktreePath":"/tmp/worktrees/session 1","stepId":55,)"
                      R"("testCaseResultId":999999})");
  EXPECT_EQ(got.status, 200);
  auto calls = Calls(kStepResults);
  ASSERT_EQ(calls.size(), 1u);
  // Without output data the member is null.
  EXPECT_EQ(calls[0].body,
            R"({"relatedFieldsEntities":[{"testCaseStepId":55,"testCaseResultId":1001,)"
            R"("outputData":null}]})");
}

TEST_F(TestDataTest, RefusalsAndWebAppAnswers) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  const std::string ok_body =
      R"({"worktreePath":"/tmp/worktrees/session 1","stepId":5,"testCaseResultId":1001})";
  const Case cases[] = {
      {"GET", "/agent/update-test-data", "", 405, "method not allowed\n"},
      {"POST", "/agent/update-test-data", "{", 400, "invalid request body\n"},
      {"POST", "/agent/update-test-data", R"({"stepId":"5"})", 400, "invalid request body\n"},
      {"POST", "/agent/update-test-data", R"({"outputData":{"a":1}})", 400,
       "invalid request body\n"},
      // The worktree path is read from the body only.
      {"POST", "/agent/update-test-data" + kQuery, R"({"stepId":5,"testCaseResultId":1001})", 400,
       "worktreePath, stepId, and testCaseResultId are required\n"},
      {"POST", "/agent/update-test-data",
       R"({"worktreePath":"/tmp/worktrees/session 1","stepId":5})", 400,
       "worktreePath, stepId, and testCaseResultId are required\n"},
      {"POST", "/agent/update-test-data",
       R"({"worktreePath":"/elsewhere","stepId":5,"testCaseResultId":1001})", 404,
       "no active execution for worktree\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = Send(c.method, c.target, "application/json",
                    c.body.empty() ? net::RequestBody() : net::RequestBody::Bytes(c.body));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.reply);
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(log_.Count("Invalid update-test-data request"), 3u);

  ASSERT_TRUE(web_->AddRoute(
      FakeRoute{.path = kStepResults, .status = 409, .json = R"({"error":"closed"})"}));
  auto got = PostJSON("/agent/update-test-data", ok_body);
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body, R"({"error":"closed"})");
  EXPECT_EQ(log_.Count("Webapp returned non-success for test data update"), 1u);

  Edit([](subtree::Context& c) { c.WebappBaseURL = DeadURL(); });
  got = PostJSON("/agent/update-test-data", ok_body);
  EXPECT_EQ(got.status, 500);
  EXPECT_TRUE(got.body.starts_with("updating test data: ")) << got.body;
  EXPECT_EQ(log_.Count("Failed to update test data"), 1u);
}

}  // namespace
}  // namespace corvalt::agent::testdata
