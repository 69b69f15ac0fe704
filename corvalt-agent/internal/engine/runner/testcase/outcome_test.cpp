/*
 * Checks how execution replies, step rows, stops and the expected-to-fail rule combine into a case
 * verdict, and which records go out for step groups. A table of cases drives FinalizeExecution
 * through a fake step view whose rows are set by hand, so no streamer or runner is needed. The
 * remaining tests cover the initial record and the posting order, using a callback that captures
 * what it is given.
 */
#include "corvalt-agent/internal/engine/runner/testcase/outcome.h"

#include <gtest/gtest.h>

#include "btagent/BTAgentSessionService.pb.h"

namespace corvalt::agent::testcase {
namespace {

using stepresult::TestCaseStepResult;

// Stands in for the streamer with plain fields a test fills in. Both failure queries are derived
// from the same rows, so they cannot contradict each other.
class FakeView final : public StepResultsView {
 public:
  std::vector<TestCaseStepResult> rows;
  int pages = 0;
  bool HasNonIgnoredFailure() const override { return LastNonIgnoredFailure().has_value(); }
  std::optional<TestCaseStepResult> LastNonIgnoredFailure() const override {
    // Keeps overwriting `last`, so the final matching row wins, not the first; an empty optional
    // means no failure counts.
    std::optional<TestCaseStepResult> last;
    for (const auto& r : rows) {
      if (r.result == "FAILURE" && !r.IsFailureIgnored()) last = r;
    }
    return last;
  }
  std::vector<TestCaseStepResult> AllResults() const override { return rows; }
  int PagesCount() const override { return pages; }
};

// Message and type default to empty. A failing row without a message leaves the reply's message in
// place, which several table cases depend on.
TestCaseStepResult Row(int64_t step, std::string result, std::string message = "",
                       std::string type = "") {
  TestCaseStepResult r;
  r.step_id = step;
  r.result = std::move(result);
  r.message = std::move(message);
  r.result_type = std::move(type);
  return r;
}

// The failed node is filled with fixed values, so its message is always "Step failed: [action]
// Step_n2 - boom". Without the flag the field is never touched, because calling a protobuf mutable
// accessor would already make it present.
btagent::ExecuteSessionResponse Reply(btagent::ExecutionStatus s, bool failed_at = false) {
  btagent::ExecuteSessionResponse r;
  r.set_status(s);
  if (failed_at) {
    r.mutable_failed_at()->set_node_type("action");
    r.mutable_failed_at()->set_node_name("Step_n2");
    r.mutable_failed_at()->set_error("boom");
  }
  return r;
}

// One row of the table: the inputs first, then the expected verdict. The table fills it by
// position, so a field added in the middle shifts the values of each entry.
struct Case {
  // Also becomes the suffix of the generated test's name, which GoogleTest requires to be unique
  // and made of letters, digits and underscores.
  const char* name;
  std::optional<btagent::ExecutionStatus> status;  // nullopt: the call failed
  bool failed_at = false;
  bool stopped = false;
  std::vector<TestCaseStepResult> rows;
  bool etf = false;
  // Step ids that the expected-to-fail rule leaves out; without effect while etf is false.
  std::vector<int64_t> etf_ignored;
  std::string want_result;
  std::string want_message;
};

// The case's name stands for it in test listings (a bytewise dump would show heap addresses,
// which change from run to run).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FinalizeTest : public ::testing::TestWithParam<Case> {};

// Runs one table entry through FinalizeExecution with a view present, so the path without a
// streamer is not exercised here.
TEST_P(FinalizeTest, MapsTheExecution) {
  const Case& c = GetParam();
  FakeView view;
  view.rows = c.rows;
  view.pages = 2;
  models::TestCaseEntity tc;
  tc.expected_to_fail = c.etf;
  tc.etf_ignored_step_ids = c.etf_ignored;
  result::TestCaseResult r;
  // The same starting verdict that ConstructResult gives, so an entry that wants another one
  // proves the mapping replaced it.
  r.Result = "SUCCESS";
  r.Message = std::string(kMsgCompleted);
  // Declared outside the branch because the outcome only holds a pointer to it, which must still
  // be valid when FinalizeExecution reads it.
  btagent::ExecuteSessionResponse reply;
  ExecutionOutcome o;
  o.run_stopped = c.stopped;
  if (c.status) {
    reply = Reply(*c.status, c.failed_at);
    o.reply = &reply;
  } else {
    // A failed call has an error and no reply; the text reappears after "BT Runner execution
    // error: " in the CallFailed entry.
    o.error = Error::New("connection reset");
  }
  FinalizeExecution(r, tc, &view, o, log::Logger());
  EXPECT_EQ(r.Result, c.want_result);
  EXPECT_EQ(r.Message, c.want_message);
  // Holds for every entry, including those whose call failed: the page count and the upload flag
  // do not depend on the verdict.
  EXPECT_EQ(r.StepResultsPagesCount, 2);
  EXPECT_EQ(r.StepResultsUploadCompleted, true);
}

// The odd spacing around the full stops is part of the expected text, which is compared character
// by character with what FinalizeExecution builds around the step message "bad locator".
const std::string kMajor =
    "Major Test step failed .bad locator . Check step results for more details.";

// Each entry isolates one rule or the precedence between two. FailedStepMessageWins has both a
// failed node and a failing row with a message, and the row's text must win. CallFailed turns the
// expected-to-fail rule on and still wants FAILURE, as a call error is never inverted. In
// EtfIgnoredStepFailed steps 1 and 2 fail and 2 is ignored, so the failure stands; in
// EtfEveryStepIgnored nothing is left to judge, so the success stands. EtfFailureWithoutFailedStep
// fails with no failing row and is therefore not taken for the expected failure.
INSTANTIATE_TEST_SUITE_P(
    Table, FinalizeTest,
    ::testing::Values(Case{"Completed",
                           btagent::EXECUTION_STATUS_COMPLETED,
                           false,
                           false,
                           {Row(1, "SUCCESS")},
                           false,
                           {},
                           "SUCCESS",
                           std::string(kMsgCompleted)},
                      Case{"CompletedWithFailedAtNoStepMessage",
                           btagent::EXECUTION_STATUS_COMPLETED,
                           true,
                           false,
                           {},
                           false,
                           {},
                           "FAILURE",
                           "Step failed: [action] Step_n2 - boom"},
                      Case{"FailedWithoutFailedAt",
                           btagent::EXECUTION_STATUS_FAILED,
                           false,
                           false,
                           {},
                           false,
                           {},
                           "FAILURE",
                           std::string(kMsgFailed)},
                      Case{"FailedStepMessageWins",
                           btagent::EXECUTION_STATUS_FAILED,
                           true,
                           false,
                           {Row(1, "SUCCESS"), Row(2, "FAILURE", "bad locator")},
                           false,
                           {},
                           "FAILURE",
                           kMajor},
                      Case{"SuccessButAStepFailed",
                           btagent::EXECUTION_STATUS_COMPLETED,
                           false,
                           false,
                           {Row(2, "FAILURE", "bad locator")},
                           false,
                           {},
                           "FAILURE",
                           kMajor},
                      Case{"StillRunningIsNotSuccess",
                           btagent::EXECUTION_STATUS_RUNNING,
                           false,
                           false,
                           {},
                           false,
                           {},
                           "FAILURE",
                           std::string(kMsgUnfinished)},
                      Case{"StillRunningAfterStop",
                           btagent::EXECUTION_STATUS_RUNNING,
                           false,
                           true,
                           {},
                           false,
                           {},
                           "STOPPED",
                           std::string(kMsgAborted)},
                      Case{"Unspecified",
                           btagent::EXECUTION_STATUS_UNSPECIFIED,
                           false,
                           false,
                           {},
                           false,
                           {},
                           "FAILURE",
                           "Unexpected BT Runner status: EXECUTION_STATUS_UNSPECIFIED"},
                      Case{"CallFailed",
                           std::nullopt,
                           false,
                           false,
                           {Row(1, "FAILURE", "x")},
                           true,
                           {},
                           "FAILURE",
                           "BT Runner execution error: connection reset"},
                      Case{"CallCutByStop",
                           std::nullopt,
                           false,
                           true,
                           {},
                           false,
                           {},
                           "STOPPED",
                           std::string(kMsgAborted)},
                      Case{"EtfExpectedFailureOccurred",
                           btagent::EXECUTION_STATUS_FAILED,
                           false,
                           false,
                           {Row(1, "FAILURE")},
                           true,
                           {},
                           "SUCCESS",
                           std::string(kMsgCompleted)},
                      Case{"EtfNothingFailed",
                           btagent::EXECUTION_STATUS_COMPLETED,
                           false,
                           false,
                           {Row(1, "SUCCESS")},
                           true,
                           {},
                           "FAILURE",
                           std::string(kMsgFailed)},
                      Case{"EtfIgnoredStepFailed",
                           btagent::EXECUTION_STATUS_FAILED,
                           false,
                           false,
                           {Row(1, "FAILURE"), Row(2, "FAILURE")},
                           true,
                           {2},
                           "FAILURE",
                           std::string(kMsgFailed)},
                      Case{"EtfEveryStepIgnored",
                           btagent::EXECUTION_STATUS_COMPLETED,
                           false,
                           false,
                           {Row(1, "SUCCESS")},
                           true,
                           {1},
                           "SUCCESS",
                           std::string(kMsgCompleted)},
                      Case{"EtfFailureWithoutFailedStep",
                           btagent::EXECUTION_STATUS_FAILED,
                           false,
                           false,
                           {Row(1, "SUCCESS")},
                           true,
                           {},
                           "FAILURE",
                           std::string(kMsgFailed)}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives each id a different number, so that a value copied into the wrong field shows up at once.
TEST(Construct, FromCaseSuiteAndEnvironment) {
  models::TestCaseEntity tc;
  tc.id = 5;
  tc.test_case_result_id = 1001;
  tc.test_case_name = "c";
  tc.consider_visual_test_result = true;
  models::TestSuiteEntity suite;
  suite.id = 9;
  suite.last_test_case_result_in_suite = "FAILURE";
  models::EnvironmentEntity env;
  env.execution_run_id = 77;
  env.environment_result_id = 88;
  // The optional has to be given a value first: ConstructResult copies the rerun flags only when
  // the run's metadata is present.
  env.run_meta_data = models::RunMetaData{};
  env.run_meta_data->is_re_run = true;
  auto r = ConstructResult(tc, &suite, env, log::Logger());
  EXPECT_EQ(r.ID, 1001);
  EXPECT_EQ(r.TestCaseID, 5);
  EXPECT_EQ(r.GroupID, 9);
  EXPECT_EQ(r.ExecutionResultID, 77);
  EXPECT_EQ(r.EnvRunID, 88);
  EXPECT_EQ(r.Result, "SUCCESS");
  // The record pairs a SUCCESS verdict with an in-progress status: the verdict is provisional
  // until the case has run.
  EXPECT_EQ(r.Status, "STATUS_IN_PROGRESS");
  EXPECT_EQ(r.IsReRun, true);
  EXPECT_EQ(r.LastCaseResultInSuite, "FAILURE");
  EXPECT_TRUE(r.ConsiderVisualTestResult);
}

}  // namespace
}  // namespace corvalt::agent::testcase

namespace corvalt::agent::testcase {
namespace {

// The case that called the groups: its ids go into every group and iteration record.
result::TestCaseResult CallingCase() {
  result::TestCaseResult c;
  c.ID = 1001;
  c.ExecutionResultID = 77;
  c.EnvRunID = 3003;
  c.GroupResultID = 55;
  c.GroupID = 44;
  // Verdict, message and start time are set so that a leak can be noticed; group records must not
  // inherit them.
  c.Result = "FAILURE";
  c.Message = "case message";
  c.StartTime = 1;
  return c;
}

// Two groups, of which the second has two iterations, with the very first post refused. That
// covers the order, the missing retry and the fields of both record kinds in one pass.
TEST(PostStepGroupResults, EachGroupThenItsIterationsOnceEach) {
  stepresult::StepGroupOutcome plain;
  plain.TreeID = "stepgroup-7";
  plain.ResultID = 2001;
  plain.Result = "SUCCESS";
  plain.Message = "Step group executed";
  plain.StartTime = stepresult::EpochMillis::FromMillis(1000);
  plain.EndTime = stepresult::EpochMillis::FromMillis(1500);
  plain.Duration = 500;
  plain.PagesCount = 0;  // no pages: the count is left out
  stepresult::StepGroupOutcome driven;
  driven.TreeID = "stepgroup-8";
  driven.ResultID = 2002;
  driven.Result = "FAILURE";
  driven.PagesCount = 2;
  // Each iteration is given as result id, result and data set name. The group itself failed, while
  // its first iteration succeeded, so a verdict copied from the group would be noticed.
  driven.IterationOutcomes = {{3001, "SUCCESS", "first"}, {3002, "FAILURE", "second"}};

  std::vector<result::TestCaseResult> posted;
  // The first group's post fails: it is not repeated, and the rest still go out.
  auto post = [&](const result::TestCaseResult& r) -> Status {
    // Recorded before the refusal is returned, so failed attempts count too; a retry of 2001 would
    // appear as a fifth record.
    posted.push_back(r);
    if (r.ID == 2001) return Failf("status 500");
    return Ok();
  };
  PostStepGroupResults(CallingCase(), {plain, driven}, post, log::Logger());

  // Two groups plus two iterations make four. It is an assertion that ends the test, since the
  // later checks index into the vector and would read past its end.
  ASSERT_EQ(posted.size(), 4u);
  const int64_t order[] = {2001, 2002, 3001, 3002};
  for (size_t i = 0; i < posted.size(); ++i) {
    // Adds the index to failure messages, which would otherwise not tell which of the four records
    // was wrong.
    SCOPED_TRACE(i);
    const auto& r = posted[i];
    EXPECT_EQ(r.ID, order[i]);
    EXPECT_EQ(r.ExecutionResultID, 77);
    EXPECT_EQ(r.EnvRunID, 3003);
    EXPECT_EQ(r.GroupResultID, 55);
    EXPECT_EQ(r.GroupID, 44);
    EXPECT_EQ(r.Status, "STATUS_COMPLETED");
    EXPECT_EQ(r.IsStepGroup, true);
    EXPECT_EQ(r.UpdateAction, "DEFAULT");
    // Nothing of the calling case's own result leaks into the group records.
    EXPECT_NE(r.Message, "case message");
  }
  EXPECT_EQ(posted[0].Result, "SUCCESS");
  EXPECT_EQ(posted[0].Message, "Step group executed");
  EXPECT_EQ(posted[0].StartTime, 1000);
  EXPECT_EQ(posted[0].EndTime, 1500);
  EXPECT_EQ(posted[0].Duration, 500);
  // A page count of 0 has to leave the field unset, unlike the second group's 2.
  EXPECT_FALSE(posted[0].StepResultsPagesCount.has_value());
  EXPECT_EQ(posted[0].StepResultsUploadCompleted, true);
  EXPECT_EQ(posted[1].StepResultsPagesCount, 2);
  // Iterations: their own result and data set, no message and no times.
  EXPECT_EQ(posted[2].Result, "SUCCESS");
  EXPECT_EQ(posted[2].TestDataSetName, "first");
  EXPECT_EQ(posted[3].Result, "FAILURE");
  EXPECT_EQ(posted[3].TestDataSetName, "second");
  for (size_t i : {2u, 3u}) {
    EXPECT_TRUE(posted[i].Message.empty());
    // The fields are optionals, so this tests that they are absent, not that they are zero.
    EXPECT_FALSE(posted[i].StartTime || posted[i].EndTime || posted[i].Duration);
    EXPECT_FALSE(posted[i].StepResultsUploadCompleted.has_value());
  }
}

// An empty list must return before the callback is reached; the counter would reveal even a single
// call.
TEST(PostStepGroupResults, NoOutcomesPostNothing) {
  int posts = 0;
  PostStepGroupResults(
      CallingCase(), {},
      [&](const result::TestCaseResult&) -> Status {
        ++posts;
        return Ok();
      },
      log::Logger());
  EXPECT_EQ(posts, 0);
}

}  // namespace
}  // namespace corvalt::agent::testcase
