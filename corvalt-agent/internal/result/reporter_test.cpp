/*
 * Runs a real Reporter against a fake web application and checks both sides of each exchange: the
 * request that was recorded and what the Reporter makes of the reply. The fixture starts one fake
 * for the whole suite, resets it before each test and builds a new Reporter whose log goes to
 * memory. The wait between polls is replaced by a function that records the duration and returns
 * at once, so polling can be tested without real delays. A test first adds the routes it needs,
 * then calls an operation, then looks at the recorded requests, waits and log entries. Targets and
 * bodies are compared as exact text, so a changed field order, null or query order fails a test.
 */
#include "corvalt-agent/internal/result/reporter.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "foundation/log/log.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::agent::result {
namespace {

using fakes::FakeRoute;
using fakes::FakeWebApp;
using fakes::RecordedRequest;

constexpr std::string_view kToken = "run-token";

// GoogleTest builds a new fixture object for each test, so logs_, waits_ and on_wait_ start empty
// every time. Only the static fake_ lives on between tests, and its state is cleared through
// Reset.
class ReporterTest : public ::testing::Test {
 protected:
  // If the fake cannot start, the ASSERT returns before the assignment and fake_ stays null, which
  // SetUp checks for. On success release() hands ownership to the raw pointer, and
  // TearDownTestSuite has to delete it.
  static void SetUpTestSuite() {
    auto fake = FakeWebApp::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = fake->release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  // May be called a second time from within a test to rebuild the Reporter with other fixture
  // values. That second call resets the fake but does not clear logs_ or waits_.
  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    ASSERT_TRUE(fake_->Reset());
    // JSON output is what lets LogEntries parse each line and compare its fields.
    log::Logger logger(log::LoggerOptions{
        .outputs = {{log::NewJsonEncoder(), logs_, log::AtomicLevel(log::Level::kDebug)}}});
    auto client = webapp::Client::New(fake_->URL(), "1.0.0", "HYBRID", logger,
                                      webapp::ClientOptions{.hostname = "pc"});
    ReporterOptions options;
    // The order matters: the duration is recorded, then the hook runs, and only then is the
    // context read. A hook that cancels the context therefore makes this same wait return false.
    // The hook runs with mu_ held, so it must not lock mu_ itself.
    options.wait = [this](const Context& ctx, std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      if (on_wait_) on_wait_();
      return !ctx.Done();
    };
    // tenant_ is read here, so a test that changes it must call SetUp again before the new value
    // has an effect.
    reporter_ = Reporter::New(client, tenant_, logger, options);
  }

  // A failed ASSERT in here marks the test as failed but leaves only this helper; the calling test
  // goes on.
  void Route(FakeRoute route) { ASSERT_TRUE(fake_->AddRoute(route)); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. When the log
  // cannot be read the result is an empty list, so callers check the size before they index into
  // it.
  std::vector<RecordedRequest> Requests() {
    auto log = fake_->Requests();
    EXPECT_TRUE(log) << log.error().Message();
    return log ? std::move(*log) : std::vector<RecordedRequest>{};
  }

  // Matches the whole message, not a part of it. Parsing runs with exceptions off: a line that is
  // not valid JSON gives a discarded value, fails is_object and is skipped.
  std::vector<nlohmann::json> LogEntries(std::string_view msg) {
    std::vector<nlohmann::json> out;
    for (const auto& line : logs_->Lines()) {
      auto e = nlohmann::json::parse(line, nullptr, false);
      if (e.is_object() && e.value("msg", "") == msg) out.push_back(e);
    }
    return out;
  }

  static FakeWebApp* fake_;
  std::string tenant_ = "t";
  std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<Reporter> reporter_;
  Context ctx_ = Context::Background();
  // Locked only inside the wait function. The tests read waits_ without it, after the Reporter
  // call has returned.
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
  // Empty unless a test sets it. The wait function looks it up at each wait, so it can be set
  // after SetUp has built the Reporter.
  std::function<void()> on_wait_;
};

FakeWebApp* ReporterTest::fake_ = nullptr;

// Each operation: the request it sends (method, target, body written by hand) and what it makes
// of the reply.
TEST_F(ReporterTest, OperationsSendTheirRequests) {
  // One row of the table below. An ASSERT inside `call` leaves only that lambda, so the loop still
  // goes on to check the request that was sent.
  struct Case {
    const char* name;
    FakeRoute reply;  // path and method filled from want_*
    std::function<void(Reporter&)> call;
    const char* want_method;
    const char* want_target;
    const char* want_body;  // nullptr: no body
  };
  // Some fields are left unset on purpose. The expected JSON shows how they are written: an unset
  // optional such as platformDeviceId as null, an unset string such as deviceName as "", and an
  // unset flag as false.
  TestPlanResultSessionEntity session;
  session.ExecutionRunID = 1;
  session.EnvironmentRunID = 2;
  session.ResultEntityID = 3;
  session.ResultEntityType = "TEST_CASE_RESULT";
  session.SessionID = "sess-1";
  session.SessionCreatedOn = 1700000000000;
  session.DeviceAllocatedOn = 1700000000000;
  const char* session_json =
      R"({"executionRunId":1,"environmentRunId":2,"resultEntityId":3,)"
      R"("resultEntityType":"TEST_CASE_RESULT","sessionId":"sess-1","platformDeviceId":null,)"
      R"("deviceName":"","sessionCreatedOn":1700000000000,"sessionCompletedOn":null,)"
      R"("deviceAllocatedOn":1700000000000,"isExecutedOnBackupDevice":null,)"
      R"("platformAssetsEndpointUrl":"","failedBeforeStepsExecution":false})";
  // The ID is expected twice, as the last path segment (/7) and as "id" in the body.
  TestCaseResult result;
  result.ID = 7;
  result.Result = "SUCCESS";
  result.Status = "STATUS_COMPLETED";
  result.UpdateAction = "DEFAULT";
  StepGroupResultEntity dd;
  dd.TestCaseResultID = 9;

  // The lambdas capture session, result and dd by reference, so these must stay alive and
  // unchanged until the loop has run. The first row answers 201 while the others keep the route's
  // default status, and both count as success.
  std::vector<Case> cases = {
      {"session start",
       {.status = 201},
       [&](Reporter& r) { ASSERT_TRUE(r.StartTestPlanResultSession(ctx_, kToken, session)); },
       "POST",
       "/api/agents/test_plan_result_sessions/start",
       session_json},
      {"session end",
       {},
       [&](Reporter& r) { ASSERT_TRUE(r.EndTestPlanResultSession(ctx_, kToken, session)); },
       "PUT",
       "/api/agents/test_plan_result_sessions/end",
       session_json},
      {"update result",
       {},
       [&](Reporter& r) { ASSERT_TRUE(r.UpdateTestCaseResult(ctx_, kToken, result)); },
       "PUT",
       "/api/agents/v2/test_case_results/7",
       R"({"id":7,"testCaseId":0,"testCaseName":"","groupResultId":null,"groupId":0,)"
       R"("executionResultId":0,"envRunId":0,"parentId":null,"result":"SUCCESS",)"
       R"("status":"STATUS_COMPLETED","message":"","errorCode":null,"startTime":null,)"
       R"("endTime":null,"duration":null,"isStepGroup":null,"dataDriven":null,"isReRun":null,)"
       R"("isAdHocRun":null,"testDataId":null,"testDataSetName":"","updateAction":"DEFAULT",)"
       R"("stepResultsUploadCompleted":null,"stepResultsPagesCount":null,)"
       R"("testCaseResultMetric":null})"},
      {"fetch result",
       {.json = R"({"id":12,"result":"STOPPED"})"},
       [&](Reporter& r) {
         // "STOPPED" is not "RUNNING", so the first reply ends the poll and the loop's check for a
         // single request holds.
         auto got = r.FetchTestCaseResult(ctx_, kToken, 12);
         ASSERT_TRUE(got) << got.error().Message();
         ASSERT_TRUE(got->has_value());
         EXPECT_EQ((*got)->Result, "STOPPED");
       },
       "GET",
       "/api/agents/test_case_results/12",
       nullptr},
      {"prerequisite case",
       {.json = R"({"id":5,"result":"FAILURE"})"},
       [&](Reporter& r) {
         // 13 is the dependent result and goes into the path only. The record that comes back has
         // its own id, here 5.
         auto got = r.FetchPreRequisiteCaseResult(ctx_, kToken, 13);
         ASSERT_TRUE(got && got->has_value());
         EXPECT_EQ((*got)->ID, 5);
       },
       "GET",
       "/api/agents/v2/test_case_results/13/pre-requisite-result",
       nullptr},
      {"prerequisite suite",
       {.json = R"({"id":null,"result":"SUCCESS"})"},
       [&](Reporter& r) { EXPECT_EQ(r.FetchPreRequisiteSuiteResult(ctx_, kToken, 14), "SUCCESS"); },
       "GET",
       "/api/agents/v2/test_suite_results/14/pre-requisite-result",
       nullptr},
      {"after-suite by host case",
       {.json = R"({"id":31,"name":"after"})"},
       [&](Reporter& r) {
         // Both ids are given, suite result 30 and host case 40, and the host case wins: the
         // target ends in 40 and 30 is not sent. The next two rows pass 0 and nullopt for the
         // host, and both fall back to the suite target ending in 30.
         auto got = r.FetchAfterSuiteEntity(ctx_, kToken, 30, 40);
         ASSERT_TRUE(got) << got.error().Message();
         EXPECT_EQ(got->name, "after");
       },
       "GET",
       "/api/agents/after_suite_entity/host_case_result_id/40",
       nullptr},
      {"after-suite by suite (host 0)",
       {.json = "{}"},
       [&](Reporter& r) { ASSERT_TRUE(r.FetchAfterSuiteEntity(ctx_, kToken, 30, 0)); },
       "GET",
       "/api/agents/after_suite_entity/host_suite_result_id/30",
       nullptr},
      {"after-suite by suite (no host)",
       {.json = "{}"},
       [&](Reporter& r) { ASSERT_TRUE(r.FetchAfterSuiteEntity(ctx_, kToken, 30, std::nullopt)); },
       "GET",
       "/api/agents/after_suite_entity/host_suite_result_id/30",
       nullptr},
      {"last environment",
       {.json = "true"},
       [&](Reporter& r) { EXPECT_EQ(r.IsLastEnvironmentCompleted(ctx_, kToken, 15), true); },
       "GET",
       "/api/agents/environment_results/15/is_last_completed",
       nullptr},
      {"last case, empty reply",
       {.body = ""},
       [&](Reporter& r) { EXPECT_EQ(r.IsLastCaseInSuite(ctx_, kToken, 16), false); },
       "GET",
       "/api/agents/test_case_results/16/is_last_completed",
       nullptr},
      {"load test case",
       {.json = R"({"id":17,"testCaseName":"Case"})"},
       [&](Reporter& r) {
         // Four different numbers, so that two swapped arguments would show in the target. 17
         // appears in the path and again as id, and the query parameters are in alphabetical
         // order. In the next row the root id 0 is still sent, while a host step of nullopt drops
         // its parameter altogether.
         auto got = r.LoadTestCase(ctx_, kToken, 17, 18, 19, 20);
         ASSERT_TRUE(got) << got.error().Message();
         EXPECT_EQ(got->test_case_name, "Case");
       },
       "GET",
       "/api/agents/test_case/17?hostStepId=20&id=17&rootTestCaseResultId=19&testCaseResultId=18",
       nullptr},
      {"load test case without host step",
       {.json = "{}"},
       [&](Reporter& r) { ASSERT_TRUE(r.LoadTestCase(ctx_, kToken, 17, 18, 0, std::nullopt)); },
       "GET",
       "/api/agents/test_case/17?id=17&rootTestCaseResultId=0&testCaseResultId=18",
       nullptr},
      {"data-driven results",
       {.json = R"([{"id":1,"testCaseResultId":91},{"id":1}])"},
       [&](Reporter& r) {
         // Both iterations carry the same case id 1, so it is the result id that tells them apart.
         // The second has no testCaseResultId and must still decode.
         auto got = r.CreateDataDrivenResults(ctx_, kToken, dd);
         ASSERT_TRUE(got) << got.error().Message();
         ASSERT_EQ(got->size(), 2u);
         EXPECT_EQ((*got)[0].test_case_result_id, 91);
       },
       "POST",
       "/api/agents/test_case_data_driven_results/",
       R"({"stepId":0,"testCaseResultId":9,"parentTestDataId":null,"testDataSetName":"",)"
       R"("stepGroupStepResultUuid":"","sessionId":""})"},
      {"page URL",
       {.json = R"({"url":"https://s3/p0?sig","expiryEpoch":1700000000})"},
       [&](Reporter& r) {
         // The arguments are page, run, result: 2, 100 and 21 land in pageNumber, runId and
         // testCaseResultId.
         auto got = r.GetStepResultPagePresignedURL(ctx_, kToken, 2, 100, 21);
         ASSERT_TRUE(got) << got.error().Message();
         EXPECT_EQ(got->URL, "https://s3/p0?sig");
         EXPECT_EQ(got->ExpiryEpoch, 1700000000);
       },
       "GET",
       "/api/agents/test_step_results/page_upload_presigned_url?pageNumber=2&runId=100&"
       "testCaseResultId=21",
       nullptr},
      {"screenshot URL",
       {.json = R"([{"path":"t/executions/42/a.jpg","preSignedUrl":"https://s3/a?sig"}])"},
       [&](Reporter& r) {
         // The endpoint takes and returns a list, here of one path. The reply carries no expiry,
         // so ExpiryEpoch stays 0.
         auto got = r.GetScreenshotPresignedURL(ctx_, kToken, 42, "a.jpg");
         ASSERT_TRUE(got) << got.error().Message();
         EXPECT_EQ(got->URL, "https://s3/a?sig");
         EXPECT_EQ(got->ExpiryEpoch, 0);
       },
       "POST",
       "/api/agents/presigned-url",
       R"([{"path":"t/executions/42/a.jpg"}])"},
      {"video URL",
       {.json = R"({"uploadUrl":"https://s3/v?sig"})"},
       [&](Reporter& r) {
         auto got = r.GetExecutionVideoUploadURL(ctx_, kToken, "TEST_SUITE_RESULT", 22);
         ASSERT_TRUE(got) << got.error().Message();
         EXPECT_EQ(got->UploadURL, "https://s3/v?sig");
       },
       "POST",
       "/api/agents/executions/video/upload-url",
       R"({"resultEntityType":"TEST_SUITE_RESULT","resultEntityId":22})"},
      {"persist step results",
       {.json = R"({"relatedFieldsEntities":[{"uuid":"u1","apiStepResultId":77},{"uuid":"u2"}]})"},
       [&](Reporter& r) {
         upload::RelatedFieldsRequestEntity e;
         e.UUID = "u1";
         e.TestCaseResultID = 23;
         e.TestCaseStepID = 5;
         e.Result = "SUCCESS";
         // This is JSON text, yet the body must contain it as a nested object and not as a quoted
         // string; its extra spaces are gone in the expected body.
         e.APIStepResult = R"({ "status" : 200 })";
         // Given as b, a but expected in the body as a, b: the output data is written in key
         // order.
         e.OutputData = {{"b", "2"}, {"a", "1"}};
         // The second entity sets only UUID and Message, and its JSON has only these two keys.
         // Unset fields are left out here, unlike in the session and result bodies, where they are
         // written as null.
         auto got = r.PersistStepResults(
             ctx_, kToken, {e, upload::RelatedFieldsRequestEntity{.UUID = "u2", .Message = "m"}});
         ASSERT_TRUE(got) << got.error().Message();
         ASSERT_EQ(got->size(), 2u);
         // The first reply entry has an id and the second has none, which must give an empty
         // optional and not 0.
         EXPECT_EQ((*got)[0].APIStepResultID, 77);
         EXPECT_FALSE((*got)[1].APIStepResultID.has_value());
       },
       "POST",
       "/api/agents/test_step_results",
       R"({"relatedFieldsEntities":[{"uuid":"u1","testCaseResultId":23,"testCaseStepId":5,)"
       R"("result":"SUCCESS","apiStepResult":{"status":200},"outputData":{"a":"1","b":"2"}},)"
       R"({"uuid":"u2","message":"m"}]})"},
      {"trigger visual testing",
       {},
       [&](Reporter& r) {
         // The space after the colon does not reach the wire: the expected body is the same JSON
         // in compact form.
         ASSERT_TRUE(r.TriggerVisualTesting(ctx_, kToken, 24, R"({"checks": [1]})"));
       },
       "PUT",
       "/api/agents/v2/test_case_results/24/trigger_visual_testing",
       R"({"checks":[1]})"},
      {"visual test state",
       {.json = R"({"result":"RUNNING","consolidatedVisualResult":"FAILURE"})"},
       [&](Reporter& r) { EXPECT_EQ(r.FetchVisualTestState(ctx_, kToken, 25), "FAILURE"); },
       "GET",
       "/api/agents/test_case_results/25",
       nullptr},
  };

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the requests of the row before, without which the check for exactly one request would
    // fail from the second row on.
    ASSERT_TRUE(fake_->Reset());
    FakeRoute route = c.reply;
    route.method = c.want_method;
    std::string_view target = c.want_target;
    // The route is registered without the query, so "/api/agents/test_case/17?hostStepId=20&..."
    // becomes "/api/agents/test_case/17". With no '?' find returns npos and substr keeps the whole
    // target. The query is still checked below, where the recorded target is compared in full.
    route.path = std::string(target.substr(0, target.find('?')));
    Route(route);
    c.call(*reporter_);
    auto requests = Requests();
    // Has to be an ASSERT, since requests[0] is read next. A count above one would mean that the
    // operation polled or retried.
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.method, c.want_method);
    EXPECT_EQ(req.target, c.want_target);
    EXPECT_EQ(req.headers.Get("Authorization"), "Bearer run-token");
    if (c.want_body != nullptr) {
      EXPECT_EQ(req.body, c.want_body);
    } else {
      EXPECT_EQ(req.body_size, 0);
    }
  }
  EXPECT_TRUE(waits_.empty());  // nothing above read RUNNING except the visual state (no poll)
}

TEST_F(ReporterTest, ErrorStatusesAndTransportFailuresCarryTheLabel) {
  Route({.method = "PUT",
         .path = "/api/agents/v2/test_case_results/7",
         .status = 404,
         .json = R"({"message":"gone"})"});
  TestCaseResult r;
  r.ID = 7;
  auto st = reporter_->UpdateTestCaseResult(ctx_, kToken, r);
  ASSERT_FALSE(st);
  // The error is made of the operation's label, the id and the status. The "gone" from the reply
  // body is not part of it.
  EXPECT_EQ(st.error().Message(), "updating test case result 7: status 404");

  // The connection is closed instead of answered, so there is no status to report. Only the start
  // of the message is compared, because the rest depends on the URL and the transport.
  Route({.method = "POST", .path = "/api/agents/test_plan_result_sessions/start", .close = true});
  auto start = reporter_->StartTestPlanResultSession(ctx_, kToken, {});
  ASSERT_FALSE(start);
  EXPECT_TRUE(start.error().Message().starts_with(
      "starting test plan result session: executing request POST "))
      << start.error().Message();

  // A reply that does not decode is an error of the operation too.
  Route({.method = "GET",
         .path = "/api/agents/environment_results/3/is_last_completed",
         .json = R"({"last":true})"});
  // The reply is valid JSON but an object where a plain boolean is expected, so the failure comes
  // from the decoding step and not from the status.
  auto last = reporter_->IsLastEnvironmentCompleted(ctx_, kToken, 3);
  ASSERT_FALSE(last);
  EXPECT_TRUE(
      last.error().Message().starts_with("checking if last environment 3: decoding response"))
      << last.error().Message();

  // A 500 ends a poll at once, without a wait.
  Route({.method = "GET", .path = "/api/agents/test_case_results/8", .status = 500});
  auto fetched = reporter_->FetchTestCaseResult(ctx_, kToken, 8);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().Message(), "fetching test case result 8: status 500");
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ReporterTest, SuitePrerequisiteStillRunningAfterFivePollsCountsAsFailure) {
  Route({.method = "GET",
         .path = "/api/agents/v2/test_suite_results/4/pre-requisite-result",
         .json = R"({"id":1,"result":"RUNNING"})"});
  auto got = reporter_->FetchPreRequisiteSuiteResult(ctx_, kToken, 4);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "FAILURE");
  // A wait follows every RUNNING reply, the fifth included, so there are as many waits as
  // requests. With the real wait this comes to 5 x 5 = 25 seconds before the prerequisite counts
  // as failed.
  EXPECT_EQ(Requests().size(), 5u);
  ASSERT_EQ(waits_.size(), 5u);
  for (auto w : waits_) EXPECT_EQ(w, std::chrono::seconds(5));
  // One entry per RUNNING reply, with attempts counted from 1 to 5, and after them a single entry
  // for giving up.
  auto retries = LogEntries("fetching prerequisite suite result 4 still RUNNING, retrying");
  ASSERT_EQ(retries.size(), 5u);
  EXPECT_EQ(retries[0]["attempt"], 1);
  EXPECT_EQ(retries[4]["attempt"], 5);
  EXPECT_EQ(
      LogEntries("fetching prerequisite suite result 4 still RUNNING after max retries").size(),
      1u);
}

TEST_F(ReporterTest, PollReturnsTheFirstResultThatIsNotRunning) {
  const std::string path = "/api/agents/v2/test_suite_results/4/pre-requisite-result";
  Route({.method = "GET", .path = path, .json = R"({"result":"SUCCESS"})"});
  // The route added last answers first, until its two uses are spent; then the one above takes
  // over. The poll sees RUNNING, RUNNING, SUCCESS, which makes three requests and two waits.
  // Adding the routes in the other order would end the poll at the first reply.
  Route({.method = "GET", .path = path, .json = R"({"result":"RUNNING"})", .times = 2});
  EXPECT_EQ(reporter_->FetchPreRequisiteSuiteResult(ctx_, kToken, 4), "SUCCESS");
  EXPECT_EQ(Requests().size(), 3u);
  EXPECT_EQ(waits_.size(), 2u);

  // A case result that stays RUNNING gives no record and no error.
  ASSERT_TRUE(fake_->Reset());
  // Reset clears the fake, not the fixture. Without this line the count below would be 2 + 5 = 7.
  waits_.clear();
  Route({.method = "GET",
         .path = "/api/agents/test_case_results/9",
         .json = R"({"result":"RUNNING"})"});
  auto fetched = reporter_->FetchTestCaseResult(ctx_, kToken, 9);
  ASSERT_TRUE(fetched);
  // The caller must tell this apart from an error: the call succeeds but holds no record. The
  // suite variant turns the same situation into the text "FAILURE".
  EXPECT_FALSE(fetched->has_value());
  EXPECT_EQ(waits_.size(), 5u);

  // An empty result is not RUNNING.
  Route({.method = "GET", .path = "/api/agents/test_case_results/10", .json = "{}"});
  // The reply has no result field at all. The poll must end and hand back the record, since only
  // the text "RUNNING" keeps it going.
  auto empty = reporter_->FetchTestCaseResult(ctx_, kToken, 10);
  ASSERT_TRUE(empty && empty->has_value());
}

TEST_F(ReporterTest, CancelledContextEndsThePollWait) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancels during the first wait, after the first RUNNING reply. The wait then returns false and
  // the poll stops with the cancellation error, so there is one request and one wait, and no
  // second poll.
  on_wait_ = cancel;
  Route({.method = "GET",
         .path = "/api/agents/v2/test_case_results/6/pre-requisite-result",
         .json = R"({"result":"RUNNING"})"});
  auto got = reporter_->FetchPreRequisiteCaseResult(ctx, kToken, 6);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrCanceled)) << got.error().Message();
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(waits_.size(), 1u);
}

TEST_F(ReporterTest, TheDefaultWaitEndsWithTheContext) {
  // The production wait (nothing injected) gives way to the context's deadline.
  auto plain = Reporter::New(reporter_->WebappClient(), "t", log::Logger());
  // The deadline must leave time for the first request and still fall well inside the 5-second
  // wait. The call then ends after about 0.3 seconds of real time with the deadline error, before
  // a second request is sent.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(300));
  Route({.method = "GET",
         .path = "/api/agents/test_case_results/6",
         .json = R"({"result":"RUNNING"})"});
  auto got = plain->FetchTestCaseResult(ctx, kToken, 6);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrDeadlineExceeded)) << got.error().Message();
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(ReporterTest, ScreenshotStoragePathKeepsTenantAndAssetToSafeSegments) {
  tenant_ = "../acme/x y";
  // Rebuilds the Reporter, which took its tenant from the fixture when the test began.
  SetUp();
  auto got = reporter_->GetScreenshotPresignedURL(ctx_, kToken, 42, "../../a b.jpg");
  ASSERT_TRUE(got) << got.error().Message();  // the fake mints for any path
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Each '/' and space turns into '_' while dots stay: "../acme/x y" becomes ".._acme_x_y" and
  // "../../a b.jpg" becomes ".._.._a_b.jpg". Only the separators that the Reporter adds around
  // "executions/42" remain, so the path keeps its four segments.
  EXPECT_EQ(requests[0].body, R"([{"path":".._acme_x_y/executions/42/.._.._a_b.jpg"}])");
  auto logged = LogEntries("Fetching screenshot WRITE presigned URL");
  ASSERT_EQ(logged.size(), 1u);
  // The log must show the path as it was sent, not the raw tenant and asset names.
  EXPECT_EQ(logged[0]["storagePath"], ".._acme_x_y/executions/42/.._.._a_b.jpg");

  // A name of dots alone has no other character to keep it from being read as a parent directory,
  // so it is replaced as a whole.
  EXPECT_EQ(SafeStorageName(".."), "_");
  EXPECT_EQ(SafeStorageName(""), "_");
  EXPECT_EQ(SafeStorageName("tenant_1.prod-eu"), "tenant_1.prod-eu");
}

TEST_F(ReporterTest, EmptyScreenshotReplyIsAnError) {
  // Three forms of a reply without a usable URL: no entry, an entry whose URL is empty, and null
  // in place of the list. All of them must give the same error and not a success with an empty
  // URL.
  for (const char* reply : {"[]", R"([{"path":"x","preSignedUrl":""}])", "null"}) {
    ASSERT_TRUE(fake_->Reset());
    Route({.method = "POST", .path = "/api/agents/presigned-url", .json = reply});
    auto got = reporter_->GetScreenshotPresignedURL(ctx_, kToken, 1, "a.jpg");
    ASSERT_FALSE(got) << reply;
    EXPECT_EQ(got.error().Message(), "fetching screenshot presigned URL: empty response");
  }
}

// No route is added for this test. The call must succeed without contacting the web application,
// which the empty request log confirms.
TEST_F(ReporterTest, PersistingNothingSendsNothing) {
  auto got = reporter_->PersistStepResults(ctx_, kToken, {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace corvalt::agent::result
