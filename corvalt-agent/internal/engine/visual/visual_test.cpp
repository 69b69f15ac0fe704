// Visual testing: which step results are sent and in what form, the trigger's path against the
// fake web application, and the verdict polling with an injected clock (no real waits).
#include "corvalt-agent/internal/engine/visual/visual.h"

#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "corvalt-agent/internal/result/reporter.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::agent::visual {
namespace {

using nlohmann::json;
using stepresult::TestCaseStepResult;

// Collects log output in memory so that tests can count messages. The level must be debug, because
// the "skipping trigger" message is logged there. The sink is declared first since members
// initialise in declaration order and the logger's initialiser uses it.
struct TestLog {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink,
                                                 log::AtomicLevel(log::Level::kDebug)}}}};
  // Matches the whole message text, so rewording a log line in the service breaks the tests that
  // count it. Lines that are not JSON objects are passed over.
  size_t Count(std::string_view msg) const {
    size_t n = 0;
    for (const auto& line : sink->Lines()) {
      auto e = json::parse(line, nullptr, false);
      if (e.is_object() && e.value("msg", "") == msg) ++n;
    }
    return n;
  }
};

// Builds a row that is eligible exactly when `screenshot` is non-empty and `visual` is true. The
// metadata and its test step are always present, so `visual = false` exercises the flag itself and
// not a missing step. The step number is the id as text, which is why the expected bodies show
// stepHierarchy "1" for step 1.
TestCaseStepResult Row(std::string uuid, int64_t step_id, std::string screenshot, bool visual,
                       std::string parent = "") {
  TestCaseStepResult r;
  r.uuid = std::move(uuid);
  r.step_id = step_id;
  r.screenshot_name = std::move(screenshot);
  r.parent_result_uuid = std::move(parent);
  r.result = "SUCCESS";
  r.step_number = std::to_string(step_id);
  stepresult::Metadata m;
  stepresult::TestStep ts;
  ts.visual_enabled = visual;
  ts.action = "Click on #login";
  m.test_step = ts;
  r.metadata = std::move(m);
  return r;
}

TEST(BuildRequest, OnlyVisualStepsWithScreenshotsAreSent) {
  TestLog log;
  models::TestCaseEntity tc;
  tc.test_data_set_name = "set-A";
  tc.test_data_id = 77;
  std::vector<TestCaseStepResult> rows = {
      Row("u1", 1, "s1.png", true),
      Row("u2", 2, "", true),         // no screenshot
      Row("u3", 3, "s3.png", false),  // not marked
      Row("u4", 4, "s4.png", true),
  };
  // Only the last row gets a view port and an environment run, so one expected body covers both
  // the written and the omitted form of these members.
  rows[3].metadata.Mutable().view_port_rect = stepresult::ViewPortRect{1, 2, 300, 400};
  rows[3].env_run_id = 9;
  auto req = BuildRequest(tc, 500, 42, rows, log.logger);
  ASSERT_TRUE(req);
  auto body = EncodeRequest(*req);
  ASSERT_TRUE(body) << body.error().Message();
  // Written by hand: members in declaration order, empty and absent ones left out.
  EXPECT_EQ(*body,
            R"({"stepResults":[)"
            R"({"uuid":"u1","stepId":1,"stepHierarchy":"1","action":"Click on #login",)"
            R"("result":"SUCCESS","testCaseResultId":500,"runId":42,"screenshotName":"s1.png",)"
            R"("parentLoopIterationName":"set-A","parentLoopTestDataId":77,)"
            R"("imagePath":"/executions/500/s1.png"},)"
            R"({"uuid":"u4","stepId":4,"stepHierarchy":"4","action":"Click on #login",)"
            R"("result":"SUCCESS","testCaseResultId":500,"runId":42,"envRunId":9,)"
            R"("screenshotName":"s4.png","parentLoopIterationName":"set-A",)"
            R"("parentLoopTestDataId":77,"viewPortRect":{"left":1,"top":2,"width":300,)"
            R"("height":400},"imagePath":"/executions/500/s4.png"}]})");
}

// The two ways to get no request differ in the log. An empty list returns before anything is
// logged, so the count stays 0; two rows that each miss one condition reach the end of the loop
// and log once.
TEST(BuildRequest, NoRowsOrNoEligibleRowsGiveNoRequest) {
  TestLog log;
  models::TestCaseEntity tc;
  EXPECT_FALSE(BuildRequest(tc, 1, 1, {}, log.logger));
  EXPECT_EQ(log.Count("No visual-eligible steps; skipping trigger"), 0u);
  EXPECT_FALSE(
      BuildRequest(tc, 1, 1, {Row("a", 1, "", true), Row("b", 2, "b.png", false)}, log.logger));
  EXPECT_EQ(log.Count("No visual-eligible steps; skipping trigger"), 1u);
}

TEST(BuildRequest, StepGroupStepsNameTheirHostCaseInTheImagePath) {
  TestLog log;
  models::TestCaseEntity tc;
  auto row = Row("g1", 8, "g.png", true);
  row.step_group_host_case_result_id = 321;
  row.metadata.Mutable().test_step->id = 88;  // the definition's id wins over the node's
  auto req = BuildRequest(tc, 500, 42, {row}, log.logger);
  ASSERT_TRUE(req);
  const auto& s = req->step_results.at(0);
  EXPECT_EQ(s.step_id, 88);
  EXPECT_EQ(s.step_group_host_case_result_id, 321);
  EXPECT_EQ(s.test_case_result_id, 500);
  EXPECT_EQ(s.image_path, "/executions/321/g.png");
  auto body = EncodeRequest(*req);
  ASSERT_TRUE(body);
  // Searching for both members as one piece of text also pins their order and shows that the host
  // id does not replace the case result's own id.
  EXPECT_NE(body->find(R"("stepGroupHostCaseResultId":321,"testCaseResultId":500)"),
            std::string::npos)
      << *body;
}

// The loop context of a step comes from its nearest loop ancestor: the for-loop metadata's
// iteration and conditions first, then the ancestor's data set name; without one, the case's.
TEST(BuildRequest, ParentLoopOfAStep) {
  struct Case {
    const char* name;
    std::string loop_type;
    std::string iteration;
    std::string conditions;
    std::string ancestor_set;
    std::string want_name;
    std::optional<int64_t> want_id;
  };
  // The case itself carries "case-set" and 4. Rows expecting no id therefore prove that a loop
  // without a profile does not borrow the 4, and the last row proves the fallback to both values.
  // The ancestor's "x" in the first row shows that the iteration takes precedence over the data
  // set name.
  const Case cases[] = {
      {"for-loop iteration", "FOR_LOOP", "Iteration 2", R"({"testDataProfileId":15})", "x",
       "Iteration 2", 15},
      {"conditions without a profile", "FOR_LOOP", "Iteration 1", R"({"other":1})", "",
       "Iteration 1", std::nullopt},
      {"conditions not an object", "FOR_LOOP_HEADER", "It", "[1]", "", "It", std::nullopt},
      {"data set name of the ancestor", "WHILE_LOOP", "", "", "row-3", "row-3", std::nullopt},
      {"block is not a loop", "BLOCK", "Iteration 9", "", "blk", "case-set", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    models::TestCaseEntity tc;
    tc.test_data_set_name = "case-set";
    tc.test_data_id = 4;
    TestCaseStepResult loop;
    loop.uuid = "loop";
    loop.result_type = c.loop_type;
    loop.test_data_set_name = c.ancestor_set;
    stepresult::Metadata m;
    // The WHILE_LOOP case has neither text, so its metadata carries no for-loop part and the name
    // has to come from the data set. The BLOCK case does carry one, yet is passed over: the row's
    // type decides, not its metadata.
    if (!c.iteration.empty() || !c.conditions.empty()) {
      m.for_loop = stepresult::ForLoopMetadata{std::nullopt, c.iteration, c.conditions};
    }
    loop.metadata = std::move(m);
    // Its result type is empty and it has no metadata, so the walk must step over it: the first
    // hop finds "mid", the second finds "loop".
    TestCaseStepResult mid;  // a plain row between the loop and the step
    mid.uuid = "mid";
    mid.parent_result_uuid = "loop";
    auto step = Row("s", 5, "s.png", true, "mid");
    auto req = BuildRequest(tc, 1, 2, {loop, mid, step}, log.logger);
    ASSERT_TRUE(req);
    // The loop and middle rows have no screenshot, so they serve as ancestors without becoming
    // entries of their own.
    ASSERT_EQ(req->step_results.size(), 1u);
    EXPECT_EQ(req->step_results[0].parent_loop_iteration_name, c.want_name);
    EXPECT_EQ(req->step_results[0].parent_loop_test_data_id, c.want_id);
  }
}

// Here a and b name each other as parent. With three rows in the index the walk makes hops 0 to 3,
// visiting a, b, a, b, and then gives up, so the step gets the case's data set name. Without the
// bound this test would never return.
TEST(BuildRequest, ParentLinksThatLoopEndTheWalk) {
  TestLog log;
  models::TestCaseEntity tc;
  tc.test_data_set_name = "case-set";
  auto a = Row("a", 1, "", false, "b");
  auto b = Row("b", 2, "", false, "a");
  auto s = Row("s", 3, "s.png", true, "a");
  auto req = BuildRequest(tc, 1, 2, {a, b, s}, log.logger);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->step_results[0].parent_loop_iteration_name, "case-set");
}

// A reporter whose verdicts are scripted; its fetches are counted against the injected clock.
class ScriptedReporter final : public Reporter {
 public:
  // The script needs at least one state, since the fetch below reads the front of the deque
  // without checking for an empty one.
  explicit ScriptedReporter(std::deque<Result<std::string>> states) : states_(std::move(states)) {}
  Result<std::string> FetchVisualTestState(const Context&, std::string_view,
                                           int64_t) const override {
    std::lock_guard lock(mu_);
    ++fetches;
    // The last state is never removed, so it repeats for as long as the service polls. A script of
    // just "RUNNING" is thus a comparison that never ends.
    if (states_.size() > 1) {
      auto s = states_.front();
      states_.pop_front();
      return s;
    }
    return states_.front();
  }
  Status TriggerVisualTesting(const Context&, std::string_view, int64_t,
                              std::string_view body) const override {
    std::lock_guard lock(mu_);
    bodies.emplace_back(body);
    return Ok();
  }
  // Mutable because the interface's methods are const, yet the tests need a record of the calls.
  mutable int fetches = 0;
  mutable std::vector<std::string> bodies;

 private:
  mutable std::mutex mu_;
  mutable std::deque<Result<std::string>> states_;
};

// Time moves only inside the injected wait, so fetches take no time and the arithmetic of each
// test is exact. The hooks capture `this`: the clock has to outlive the service that uses its
// options and must not be moved meanwhile.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  std::vector<std::chrono::milliseconds> waits;
  ServiceOptions Options() {
    ServiceOptions o;
    o.now = [this] { return t; };
    o.wait = [this](const Context& ctx, std::chrono::milliseconds d) {
      // Keeps the contract of the real wait: false once the context has ended, with no time
      // passing and no wait recorded.
      if (ctx.Done()) return false;
      waits.push_back(d);
      // A timer never fires early: a real wait ends a little after its time.
      t += d + std::chrono::milliseconds(1);
      return true;
    };
    return o;
  }
};

TEST(WaitUntilComplete, RunningUntilTheDeadlineFetchesSevenTimesInAMinute) {
  TestLog log;
  auto rep = std::make_shared<ScriptedReporter>(std::deque<Result<std::string>>{"RUNNING"});
  FakeClock clock;
  Service svc(rep, log.logger, clock.Options());
  result::TestCaseResult r;
  r.ID = 3;
  r.Result = "SUCCESS";
  r.Message = "ok";
  r.ConsiderVisualTestResult = true;
  svc.WaitUntilComplete(Context::Background(), "tok", r, 1);
  // At 0, 10, ..., 60 s: the seventh fetch is the first after the deadline.
  EXPECT_EQ(rep->fetches, 7);
  // Each wait advances 10,001 ms, so six of them reach 60,006 ms, just past the 60,000 ms
  // deadline, and the seventh fetch is the last. Without the extra millisecond that fetch would
  // fall exactly on the deadline, which the strict comparison lets pass, and an eighth would
  // follow.
  EXPECT_EQ(clock.waits.size(), 6u);
  EXPECT_EQ(log.Count("Visual test wait timed out"), 1u);
  // A time-out is no verdict: result and message stay as they were, and the consolidated field
  // stays empty.
  EXPECT_EQ(r.Result, "SUCCESS");
  EXPECT_EQ(r.Message, "ok");
  EXPECT_TRUE(r.ConsolidatedVisualResult.empty());
}

TEST(WaitUntilComplete, FinalStates) {
  struct Case {
    const char* name;
    std::deque<Result<std::string>> states;
    bool considered;
    std::string start_result;
    std::string want_result;
    std::string want_consolidated;
    int want_fetches;
  };
  // Each script ends in a final state, and the expected fetches equal its length: one fetch per
  // pending state or error, plus the one that brings the verdict. The error case is retried
  // because the background context has not ended.
  const Case cases[] = {
      {"failure counts", {"RUNNING", "FAILURE"}, true, "SUCCESS", "FAILURE", "FAILURE", 2},
      {"failure without consideration", {"FAILURE"}, false, "SUCCESS", "SUCCESS", "FAILURE", 1},
      {"success keeps a failed case", {"SUCCESS"}, true, "FAILURE", "FAILURE", "SUCCESS", 1},
      {"not executed and empty wait",
       {"NOT_EXECUTED", "", "SUCCESS"},
       true,
       "SUCCESS",
       "SUCCESS",
       "SUCCESS",
       3},
      {"fetch errors count as running",
       {Fail(Error::New("boom")), "FAILURE"},
       true,
       "SUCCESS",
       "FAILURE",
       "FAILURE",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    auto rep = std::make_shared<ScriptedReporter>(c.states);
    FakeClock clock;
    Service svc(rep, log.logger, clock.Options());
    result::TestCaseResult r;
    r.ID = 3;
    r.Result = c.start_result;
    r.Message = "own message";
    r.ConsiderVisualTestResult = c.considered;
    svc.WaitUntilComplete(Context::Background(), "tok", r, 5);
    EXPECT_EQ(r.Result, c.want_result);
    EXPECT_EQ(r.ConsolidatedVisualResult, c.want_consolidated);
    EXPECT_EQ(rep->fetches, c.want_fetches);
    // The message changes only where the verdict turned the result. This holds for the rows above;
    // a case that starts as FAILURE and gets a counting FAILURE verdict would have its message
    // replaced too, so adding such a row means changing this condition.
    const bool overridden = c.want_result == "FAILURE" && c.start_result != "FAILURE";
    EXPECT_EQ(r.Message, overridden ? std::string(kVisualFailureMessage) : "own message");
  }
}

// The payload's time-out in minutes may be any number: past the longest wait it is held there
// (no practical limit), never overflowed into a deadline that has already passed. The verdict is
// polled a quarter of the longest wait apart, so the fifth fetch is the first past it.
TEST(WaitUntilComplete, HugeTimeoutsWaitUpToTheLongestWait) {
  struct Case {
    const char* name;
    int64_t minutes;
    std::deque<Result<std::string>> states;
    std::string want_consolidated;
    int want_fetches;
  };
  // The two neighbouring counts straddle the limit of a signed 64-bit count of nanoseconds, about
  // 9,223,372,036 s: 153722867 minutes are 9,223,372,020 s and fit, one minute more makes
  // 9,223,372,080 s and does not. The year is shorter than a single poll interval here, so the
  // second fetch is already past its deadline.
  const Case cases[] = {
      {"the most minutes, a verdict at the third fetch",
       INT64_MAX,
       {"RUNNING", "RUNNING", "FAILURE"},
       "FAILURE",
       3},
      {"the most minutes, never final", INT64_MAX, {"RUNNING"}, "", 5},
      {"the first count of minutes past the clock's", 153722868, {"RUNNING"}, "", 5},
      {"the most minutes the clock holds", 153722867, {"RUNNING"}, "", 5},
      {"a year", 365 * 24 * 60, {"RUNNING"}, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    auto rep = std::make_shared<ScriptedReporter>(c.states);
    FakeClock clock;
    ServiceOptions options = clock.Options();
    // Four waits add up to the longest wait. The cast and the division can round off just under 4
    // ms in total, which the clock's extra millisecond per wait makes good, so the fifth fetch is
    // past the deadline.
    options.poll_interval = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxWait) / 4;
    Service svc(rep, log.logger, options);
    result::TestCaseResult r;
    r.ID = 3;
    r.Result = "SUCCESS";
    r.ConsiderVisualTestResult = true;
    svc.WaitUntilComplete(Context::Background(), "tok", r, c.minutes);
    EXPECT_EQ(rep->fetches, c.want_fetches);
    EXPECT_EQ(r.ConsolidatedVisualResult, c.want_consolidated);
    // A run ends either with a verdict or with exactly one time-out warning, never with both.
    EXPECT_EQ(log.Count("Visual test wait timed out"), c.want_consolidated.empty() ? 1u : 0u);
  }
}

TEST(WaitUntilComplete, NoTimeoutSkipsTheWaitAndACancelledRunEndsIt) {
  TestLog log;
  auto rep = std::make_shared<ScriptedReporter>(std::deque<Result<std::string>>{"RUNNING"});
  FakeClock clock;
  Service svc(rep, log.logger, clock.Options());
  result::TestCaseResult r;
  // A time-out of 0 returns before the first fetch, so a missing setting costs no call.
  svc.WaitUntilComplete(Context::Background(), "tok", r, 0);
  EXPECT_EQ(rep->fetches, 0);
  EXPECT_EQ(log.Count("Visual test timeout not configured; skipping wait"), 1u);

  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  svc.WaitUntilComplete(ctx, "tok", r, 10);
  // The scripted reporter ignores its context and still answers "RUNNING"; the loop then ends
  // because the wait reports false. The bound also allows for a service that checks the context
  // before fetching.
  EXPECT_LE(rep->fetches, 1);
  // The clock has not moved, so ending through cancellation must not be reported as a time-out.
  EXPECT_EQ(log.Count("Visual test wait timed out"), 0u);
}

// The trigger through the run's reporter reaches the web application's v2 route as a PUT of the
// encoded request; a refused trigger is only logged.
TEST(Trigger, ReachesTheWebApplication) {
  auto fake = fakes::FakeWebApp::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  TestLog log;
  auto client = webapp::Client::New((*fake)->URL(), "1.0.0", "HYBRID", log.logger,
                                    webapp::ClientOptions{.hostname = "pc"});
  auto reporter = result::Reporter::New(client, "tenant", log.logger);
  // The default options suffice: Trigger uses the call budget but neither the clock nor the wait.
  Service svc(NewReporter(reporter), log.logger);
  const std::string path = "/api/agents/v2/test_case_results/500/trigger_visual_testing";
  ASSERT_TRUE((*fake)->AddRoute({.method = "PUT", .path = path, .status = 200, .json = "{}"}));
  models::TestCaseEntity tc;
  auto req = BuildRequest(tc, 500, 42, {Row("u1", 1, "s1.png", true)}, log.logger);
  svc.Trigger(Context::Background(), "tok", 500, req);
  EXPECT_EQ(log.Count("Visual testing triggered"), 1u);

  // Registers the same method and path again, now answering 500. The test relies on the later
  // route taking over for the second trigger.
  ASSERT_TRUE((*fake)->AddRoute({.method = "PUT", .path = path, .status = 500, .json = "{}"}));
  svc.Trigger(Context::Background(), "tok", 500, req);
  // Trigger returns nothing, so the log is the only place where a refused request shows.
  EXPECT_EQ(log.Count("Failed to trigger visual testing"), 1u);

  auto requests = (*fake)->Requests();
  ASSERT_TRUE(requests);
  std::vector<fakes::RecordedRequest> puts;
  for (const auto& r : *requests) {
    // Filtering by path keeps the count below independent of other requests the client may make to
    // the fake.
    if (r.path == path) puts.push_back(r);
  }
  // The refused request was recorded as well, and a count of exactly two shows that the 500 was
  // not retried.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].method, "PUT");
  auto body = json::parse(puts[0].body);
  EXPECT_EQ(body["stepResults"][0]["uuid"], "u1");
  EXPECT_EQ(body["stepResults"][0]["imagePath"], "/executions/500/s1.png");
}

}  // namespace
}  // namespace corvalt::agent::visual
