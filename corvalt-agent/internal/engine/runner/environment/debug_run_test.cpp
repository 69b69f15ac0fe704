// A debug run of a whole environment against the fake BT Runner and the fake web application:
// the case pauses at its debug point, its live rows reach the debugger bridge, a resume lets it
// finish; a restart abandons the run, ends its result session, and runs the suites again on a
// fresh runtime with the saved debug points, whose new session starts only after the first one
// was reported ended.
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/DebuggerEventService.pb.h"
#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/btrunner/test_util.h"
#include "corvalt-agent/internal/debugger/bridge.h"
#include "corvalt-agent/internal/engine/runner/environment/environment.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "models/TestCaseResultNotificationDTO.pb.h"
#include "models/TestStepStatusNotificationDTO.pb.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/fakes/webapp/fake_webapp_suite.h"

namespace corvalt::agent::environment {
namespace {

using fakes::FakeWebApp;
using nlohmann::json;
namespace testutil = btrunner::testutil;

json Node(const std::string& type, int64_t step, const std::string& status, const char* time) {
  json data = {{"nodeId", fmt::format("node-{}", step)},
               {"nodeName", fmt::format("Step_n{}", step)},
               {"nodeType", "Step"},
               {"status", status}};
  if (type == "EVENT_TYPE_NODE_COMPLETED") data["durationMs"] = "100";
  return {{"type", type}, {"timestamp", time}, {"data", data}};
}

// The case as the web application serves it: three steps; the first carries a presigned
// screenshot address signed with `signature`; `action13` edits the last step.
std::string CaseJSON(const std::string& signature, const std::string& action13) {
  json loaded = {{"id", 501},
                 {"testCaseName", "Checkout"},
                 {"testCaseResultId", 1001},
                 {"result", "QUEUED"},
                 {"testSteps", json::array()}};
  for (int64_t id : {11, 12, 13}) {
    json step = {
        {"id", id},           {"testCaseId", 501},   {"action", fmt::format("Click on #b{}", id)},
        {"type", "NLP_TEXT"}, {"priority", "MAJOR"}, {"stepOrder", id - 10}};
    if (id == 11) {
      step["screenshotPath"] =
          "https://storage.example.test/executions/1001/s11.jpg?X-Amz-Signature=" + signature;
    }
    if (id == 13 && !action13.empty()) step["action"] = action13;
    loaded["testSteps"].push_back(step);
  }
  return loaded.dump();
}

class DebugRunTest : public fakes::FakeWebAppSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(web_, nullptr);
    ASSERT_TRUE(web_->Reset());
    ASSERT_TRUE(web_->AddRoute(
        {.method = "GET", .path = "/api/agents/test_case/501", .json = CaseJSON("a1", "")}));
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/agents/test_plan_result_sessions/start"},
             {"PUT", "/api/agents/test_plan_result_sessions/end"},
             {"PUT", "/api/agents/v2/test_case_results/1001"}}) {
      ASSERT_TRUE(web_->AddRoute({.method = method, .path = path, .json = "{}"}));
    }
    // Step 11 runs, then the runner pauses before step 12 when it carries a debug point.
    json events = json::array({
        Node("EVENT_TYPE_NODE_STARTED", 11, "RUNNING", "2026-01-02T03:04:05.000Z"),
        Node("EVENT_TYPE_NODE_COMPLETED", 11, "SUCCESS", "2026-01-02T03:04:05.100Z"),
        {{"waitDelivered", true}},
        {{"debugPause", {{"stepId", 12}}}},
        Node("EVENT_TYPE_NODE_STARTED", 12, "RUNNING", "2026-01-02T03:04:06.000Z"),
        Node("EVENT_TYPE_NODE_COMPLETED", 12, "SUCCESS", "2026-01-02T03:04:06.100Z"),
        {{"waitDelivered", true}},
        {{"debugPause", {{"stepId", 13}}}},
        Node("EVENT_TYPE_NODE_STARTED", 13, "RUNNING", "2026-01-02T03:04:07.000Z"),
        Node("EVENT_TYPE_NODE_COMPLETED", 13, "SUCCESS", "2026-01-02T03:04:07.100Z"),
    });
    scenario_ = {{"executions", {{"default", {{"events", events}}}}}};
    auto fake = fakes::FakeBTRunner::Prepare(scenario_.dump());
    ASSERT_TRUE(fake) << fake.error().Message();
    runner_ = std::move(*fake);

    env_.environment_result_id = 3003;
    env_.execution_run_id = 77;
    env_.application_type = "WebApplication";
    env_.env_settings = models::EnvironmentSettings{};
    env_.env_settings->jwt_api_key = "run-token";
    env_.env_settings->tenant_id = "acme";
    models::TestCaseEntity tc;
    tc.id = 501;
    tc.test_case_result_id = 1001;
    tc.test_case_name = "Checkout";
    tc.debug_points = {12};
    models::TestSuiteEntity s;
    s.id = 11;
    s.group_result_id = 2002;
    s.test_cases = {tc};
    env_.test_suites = {s};
    bridge_ = debugger::NewBridge(log_.logger, {});
  }

  // Runs the environment on a task of its own; Join() waits for its end.
  void Start() {
    shared::RunContextParams p;
    p.tenant_schema = "t";
    p.payload = &env_;
    p.webapp_client = webapp::Client::New(web_->URL(), "1.0.0", "HYBRID", log_.logger,
                                          webapp::ClientOptions{.hostname = "pc"});
    p.agent_base_url = "http://localhost:1";
    p.logger = log_.logger;
    auto rc = shared::NewRunContext(std::move(p));
    ASSERT_TRUE(rc);
    rc_ = std::move(*rc);
    rc_->DebugBridge = bridge_;
    run_ = std::jthread([this] {
      shared::BTRunnerConfig cfg;
      cfg.NodePath = "node";
      cfg.BTAgentPath = runner_->EntryPath();
      cfg.StartupTimeout = std::chrono::seconds(60);
      Options opts;
      opts.post_plan_hook = [](shared::RunContext&) {};
      Runner r(*rc_, cfg, converter_, log_.logger, opts);
      status_ = r.Run();
      rc_->MarkFinished();
      rc_->WaitReports();
      done_ = true;
    });
  }
  void Join() {
    if (run_.joinable()) run_.join();
  }
  void TearDown() override {
    bridge_->Close();
    if (rc_ && !done_) rc_->Stop();
    Join();
  }

  bool WaitPaused() {
    return testutil::Eventually([&] {
      auto snap = bridge_->CaseSnapshot();
      return snap && snap->testcaseresult().result() == mervana::PAUSED;
    });
  }

  // The live step ids the bridge last published for the case.
  std::vector<int64_t> LiveSteps() {
    std::vector<int64_t> out;
    if (auto snap = bridge_->StepSnapshot()) {
      for (const auto& row : snap->livestepresults()) out.push_back(row.stepid());
    }
    return out;
  }

  std::vector<fakes::RecordedRequest> Requests(std::string_view path) {
    std::vector<fakes::RecordedRequest> out;
    auto log = web_->Requests();
    EXPECT_TRUE(log);
    if (!log) return out;
    for (auto& r : *log) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  testutil::TestLog log_;
  btrunner::Converter converter_{log_.logger};
  std::unique_ptr<fakes::FakeBTRunner> runner_;
  json scenario_;
  models::EnvironmentEntity env_;
  std::shared_ptr<debugger::Bridge> bridge_;
  std::unique_ptr<shared::RunContext> rc_;
  Status status_ = Ok();
  std::atomic<bool> done_{false};
  std::jthread run_;
};

TEST_F(DebugRunTest, PausesAtTheDebugPointAndResumesOnCommand) {
  Start();
  ASSERT_TRUE(WaitPaused());
  // The row of the step that ran before the pause has reached the bridge.
  ASSERT_TRUE(testutil::Eventually([&] {
    auto steps = LiveSteps();
    return std::find(steps.begin(), steps.end(), 11) != steps.end();
  })) << "live rows never reached the bridge";
  EXPECT_FALSE(done_.load());

  auto starts = runner_->RpcCalls("StartDebug");
  ASSERT_TRUE(starts);
  ASSERT_EQ(starts->size(), 1u);
  const json& start = (*starts)[0]["request"];
  EXPECT_EQ(start["breakpoints"], json::array({"12"}));
  EXPECT_EQ(start.value("pauseOnFailure", false), true);
  EXPECT_EQ(start.value("suppressEndOfTestHold", false), false);  // the suite's last case

  auto resumed = bridge_->HandleResumeAction(Context::Background(), {});
  EXPECT_EQ(resumed.result(), proto::SUCCESS) << resumed.message();
  Join();
  ASSERT_TRUE(status_) << status_.error().Message();

  auto controls = runner_->RpcCalls("Control");
  ASSERT_TRUE(controls);
  ASSERT_EQ(controls->size(), 1u);
  EXPECT_EQ((*controls)[0]["request"].value("action", ""), "ACTION_RESUME");
  // An unchanged case is not reloaded.
  EXPECT_EQ((*controls)[0]["request"].value("definition", ""), "");
  // The second step's row followed the resume.
  auto steps = LiveSteps();
  EXPECT_NE(std::find(steps.begin(), steps.end(), 12), steps.end());
  // RUNNING twice at most (one post with a retry), then the final result once.
  auto posts = Requests("/api/agents/v2/test_case_results/1001");
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(json::parse(posts.front().body).value("result", ""), "RUNNING");
  EXPECT_EQ(json::parse(posts.back().body).value("result", ""), "SUCCESS");
  EXPECT_EQ(bridge_->CaseSnapshot()->testcaseresult().result(), mervana::SUCCESS);
  EXPECT_EQ(log_.Count("debug session started"), 1u);
}

TEST_F(DebugRunTest, RestartEndsTheFirstSessionBeforeTheSecondStarts) {
  Start();
  ASSERT_TRUE(WaitPaused());
  auto restarted = bridge_->HandleRestartSession(Context::Background());
  EXPECT_EQ(restarted.result(), proto::SUCCESS) << restarted.message();

  // The run starts again on a fresh runtime with the saved debug point and pauses once more.
  ASSERT_TRUE(testutil::Eventually([&] {
    auto starts = runner_->RpcCalls("StartDebug");
    return starts && starts->size() == 2;
  }));
  ASSERT_TRUE(WaitPaused());
  auto resumed = bridge_->HandleResumeAction(Context::Background(), {});
  EXPECT_EQ(resumed.result(), proto::SUCCESS) << resumed.message();
  Join();
  ASSERT_TRUE(status_) << status_.error().Message();

  auto starts = runner_->RpcCalls("StartDebug");
  ASSERT_TRUE(starts);
  ASSERT_EQ(starts->size(), 2u);
  EXPECT_EQ((*starts)[1]["request"]["breakpoints"], json::array({"12"}));
  EXPECT_NE((*starts)[0]["request"].value("sessionId", ""), "");

  // Session reports in order: the abandoned run's session ends, then the new one starts (after
  // its case ran) and ends.
  auto log = web_->Requests();
  ASSERT_TRUE(log);
  std::vector<std::string> sessions;
  for (const auto& r : *log) {
    if (r.path == "/api/agents/test_plan_result_sessions/start") sessions.push_back("start");
    if (r.path == "/api/agents/test_plan_result_sessions/end") sessions.push_back("end");
  }
  EXPECT_EQ(sessions, (std::vector<std::string>{"end", "start", "end"}));
  auto ends = Requests("/api/agents/test_plan_result_sessions/end");
  ASSERT_EQ(ends.size(), 2u);
  for (const auto& e : ends) {
    EXPECT_EQ(json::parse(e.body).value("resultEntityType", ""), "ENVIRONMENT_RESULT");
  }
  // No final result of the abandoned run: only RUNNING posts before the last, SUCCESS at the end.
  auto posts = Requests("/api/agents/v2/test_case_results/1001");
  ASSERT_FALSE(posts.empty());
  int finals = 0;
  for (const auto& p : posts) finals += json::parse(p.body).value("result", "") != "RUNNING";
  EXPECT_EQ(finals, 1);
  EXPECT_EQ(json::parse(posts.back().body).value("result", ""), "SUCCESS");
  EXPECT_EQ(log_.Count("Debug restart requested; abandoning current run"), 1u);
}

// A mobile debug run registers the device's Appium session with the web application's mobile
// inspection once the runner has one, and hands it to the bridge for the mirror.
TEST_F(DebugRunTest, MobileDebugRegistersTheAppiumSession) {
  scenario_["mobileSessionInfo"] = {{"serverUrl", "http://127.0.0.1:4723"},
                                    {"appiumSessionId", "appium-77"}};
  ASSERT_TRUE(runner_->SetScenario(scenario_.dump()));
  const std::string inspection = "/api/agents/agent-1/mobile_inspections/66";
  ASSERT_TRUE(web_->AddRoute({.method = "PUT", .path = inspection, .json = "{}"}));
  env_.run_in_mobile_debug = true;
  env_.driver_session_request = models::DriverSessionRequest{};
  env_.driver_session_request->agent_uuid = "agent-1";
  env_.mobile_inspection_id = 66;
  Start();
  ASSERT_TRUE(WaitPaused());
  ASSERT_TRUE(testutil::Eventually([&] { return !Requests(inspection).empty(); }));
  auto resumed = bridge_->HandleResumeAction(Context::Background(), {});
  EXPECT_EQ(resumed.result(), proto::SUCCESS) << resumed.message();
  Join();

  auto puts = Requests(inspection);
  ASSERT_EQ(puts.size(), 1u);  // registered once, never again
  auto body = json::parse(puts[0].body);
  EXPECT_EQ(body.value("id", 0), 66);
  EXPECT_EQ(body.value("status", ""), "STARTED");
  EXPECT_EQ(body.value("sessionId", ""), "appium-77");
  EXPECT_TRUE(body["rootSessionId"].is_null());
  EXPECT_TRUE(body["startedAt"].is_number());
  EXPECT_EQ(body["startedAt"], body["lastActiveAt"]);
  EXPECT_EQ(bridge_->AppiumTarget(),
            std::make_pair(std::string("http://127.0.0.1:4723"), std::string("appium-77")));
  EXPECT_EQ(log_.Count("mobile debug: appium session registered"), 1u);
}

// A resume reloads the case: storage addresses signed anew change nothing, an edited step is
// converted and imported again before the runner continues.
TEST_F(DebugRunTest, EditedCaseIsReconvertedOnResume) {
  env_.test_suites[0].test_cases[0].debug_points = {12, 13};
  Start();
  ASSERT_TRUE(WaitPaused());
  ASSERT_TRUE(web_->AddRoute(
      {.method = "GET", .path = "/api/agents/test_case/501", .json = CaseJSON("b2", "")}));
  auto r1 = bridge_->HandleResumeAction(Context::Background(), {});
  EXPECT_EQ(r1.result(), proto::SUCCESS) << r1.message();
  ASSERT_TRUE(testutil::Eventually([&] {
    auto pauses = runner_->Calls();
    int n = 0;
    if (pauses) {
      for (const auto& c : *pauses) n += c.value("kind", "") == "pause";
    }
    return n == 2;
  }));
  ASSERT_TRUE(WaitPaused());
  ASSERT_TRUE(web_->AddRoute({.method = "GET",
                              .path = "/api/agents/test_case/501",
                              .json = CaseJSON("c3", "Type 'hello' in #name")}));
  auto r2 = bridge_->HandleResumeAction(Context::Background(), {});
  EXPECT_EQ(r2.result(), proto::SUCCESS) << r2.message();
  Join();
  ASSERT_TRUE(status_) << status_.error().Message();

  auto controls = runner_->RpcCalls("Control");
  ASSERT_TRUE(controls);
  ASSERT_EQ(controls->size(), 2u);
  EXPECT_EQ((*controls)[0]["request"].value("definition", ""), "");
  EXPECT_EQ((*controls)[1]["request"].value("definition", ""), "reload");
  auto imports = runner_->RpcCalls("ImportTestCase");
  ASSERT_TRUE(imports);
  ASSERT_EQ(imports->size(), 2u);
  EXPECT_NE((*imports)[1]["request"].value("payloadJson", "").find("Type 'hello' in #name"),
            std::string::npos);
  EXPECT_EQ(log_.Count("Debug resume: test case changed, reconverting"), 1u);
  auto diffs = log_.Entries("Debug resume payload changed");
  ASSERT_EQ(diffs.size(), 1u);
  const std::string prev = diffs[0].value("previous", "");
  const std::string cur = diffs[0].value("current", "");
  EXPECT_NE(prev, cur);
  EXPECT_LE(prev.size(), 180u);
  EXPECT_NE(cur.find("Type 'hello'"), std::string::npos) << cur;
  // No signature reaches the log.
  EXPECT_EQ(cur.find("c3"), std::string::npos);
}

}  // namespace
}  // namespace corvalt::agent::environment
