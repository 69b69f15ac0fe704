// A test case carried through the engine against the fake BT Runner and the fake web application:
// conversion, test-case session, execution events, streamer, final flush and result, with the
// web application's calls checked in order with their bodies, the stored step-result document
// against the step-result package's golden fixtures, and the fault table (runner exit, cut event
// stream, hanging execution, refused session start, stop of the run).
#include "corvalt-agent/internal/engine/runner/testcase/runner.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/btrunner/test_util.h"
#include "corvalt-agent/internal/engine/engine.h"
#include "corvalt-agent/internal/stepresult/mapping.h"
#include "corvalt-agent/internal/stepresult/testing/golden.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "foundation/rpc/wire.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/fakes/webapp/fake_webapp_suite.h"

namespace golden = corvalt::agent::stepresult::golden;

namespace corvalt::agent::testcase {
namespace {

namespace fs = std::filesystem;
using fakes::FakeRoute;
using fakes::FakeWebApp;
using nlohmann::json;
using nlohmann::ordered_json;
namespace testutil = btrunner::testutil;

json LoadFixture(const std::string& name) { return golden::Load(name); }

void Normalise(ordered_json& v, std::map<std::string, std::string>& names) {
  golden::NormaliseUuids(v, names, golden::RandomUuids());
}

// Time members must be numbers; they become 0 so a hand-written body can be compared whole.
std::string WithTimesZeroed(const std::string& body, std::initializer_list<const char*> keys) {
  auto v = ordered_json::parse(body, nullptr, false);
  if (v.is_discarded()) return "<not json> " + body;
  for (const char* k : keys) {
    if (!v.contains(k)) continue;
    if (!v[k].is_number_integer()) return fmt::format("<{} not a number> {}", k, body);
    v[k] = 0;
  }
  return v.dump();
}

bool IsBookkeeping(const fakes::RecordedRequest& r) {
  return r.path.starts_with("/storage/") ||
         r.path == "/api/agents/test_step_results/page_upload_presigned_url" ||
         r.path == "/api/agents/presigned-url" || r.path == "/api/agents/test_step_results";
}

struct Spec {
  std::string fixture = "plain_three_steps";
  json runner_result;                 // ExecuteSessionResponse of the script, when set
  json extra_events = json::array();  // appended after the fixture's events
  int cut_after_events = -1;
  bool stop_after_first_event = false;
  bool exit_after_first_event = false;
  bool hang_after_first_event = false;
  // The web application holds the case's load until the run is stopped.
  bool stop_during_load = false;
  // The web application answers the case's result this late.
  int result_delay_ms = 0;
  int session_start_status = 200;
  int mailbox_status = 200;
  std::string loaded_result = "QUEUED";
  std::optional<int64_t> mailbox = 5;
  // Step 12 is marked for visual testing and the case lets the verdict count; the web
  // application answers the verdict polls with this consolidated result.
  std::string visual_verdict;
};

struct Outcome {
  result::TestCaseResult result;
  std::vector<fakes::RecordedRequest> requests;  // without storage and presigning
  std::vector<fakes::RecordedRequest> all;
  std::string final_doc;
  std::string session_id;
  int runner_pid = 0;
};

class CaseRunTest : public fakes::FakeWebAppSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(web_, nullptr);
    ASSERT_TRUE(web_->Reset());
    client_ = webapp::Client::New(web_->URL(), "1.0.0", "HYBRID", log_.logger,
                                  webapp::ClientOptions{.hostname = "pc"});
  }

  std::vector<std::string> Steps(const json& fixture) {
    std::vector<std::string> out;
    for (const auto& s : fixture.value("steps", json::array())) {
      std::string text = s.dump();
      const std::string from = "https://storage.example.test/";
      for (size_t p; (p = text.find(from)) != std::string::npos;) {
        text.replace(p, from.size(), web_->URL() + "/storage/");
      }
      out.push_back(text);
    }
    return out;
  }

  std::unique_ptr<fakes::FakeBTRunner> Runner(const json& fixture, const Spec& spec) {
    json events = json::array();
    json artifacts = json::array();
    std::set<std::string> nodes;
    int n = 0;
    bool completes = false;
    for (const auto& e : fixture["events"]) {
      if (e.contains("flush")) continue;
      if (n == spec.cut_after_events) events.push_back({{"cutStream", json::object()}});
      if (n == 1 && spec.exit_after_first_event) events.push_back({{"exit", 1}});
      if (n == 1 && (spec.hang_after_first_event || spec.stop_after_first_event)) {
        events.push_back({{"hang", true}});
      }
      if (e.value("type", "") == "EVENT_TYPE_EXECUTION_COMPLETED") completes = true;
      if (e.contains("data") && e["data"].contains("nodeName")) {
        nodes.insert(e["data"]["nodeName"].get<std::string>());
      }
      events.push_back(e);
      ++n;
    }
    for (const auto& e : spec.extra_events) events.push_back(e);
    for (const auto& node : nodes) {
      artifacts.push_back({{"stepId", node},
                           {"artifactType", 1},
                           {"base64Data", rpc::Base64Encode("SHOT-" + node)}});
    }
    json script = {{"events", events}};
    if (!spec.runner_result.is_null()) script["result"] = spec.runner_result;
    if (!completes || spec.cut_after_events >= 0) script["autoComplete"] = completes;
    json scenario = {{"executions", {{"default", script}}}, {"artifacts", artifacts}};
    auto fake = fakes::FakeBTRunner::Prepare(scenario.dump());
    EXPECT_TRUE(fake) << fake.error().Message();
    return fake ? std::move(*fake) : nullptr;
  }

  Outcome Run(const Spec& spec, shared::RunLimits limits = {}) {
    Outcome out;
    const json fixture = LoadFixture(spec.fixture);
    auto fake_runner = Runner(fixture, spec);
    if (!fake_runner) return out;

    json loaded = {{"id", 501},
                   {"testCaseName", "Checkout"},
                   {"testCaseResultId", 1001},
                   {"result", spec.loaded_result},
                   {"testSteps", json::array()}};
    for (const auto& s : Steps(fixture)) loaded["testSteps"].push_back(json::parse(s));
    if (spec.mailbox) loaded["mailBoxId"] = *spec.mailbox;
    if (!spec.visual_verdict.empty()) {
      loaded["testSteps"][1]["visualEnabled"] = true;
      EXPECT_TRUE(
          web_->AddRoute({.method = "PUT",
                          .path = "/api/agents/v2/test_case_results/1001/trigger_visual_testing",
                          .json = "{}"}));
      EXPECT_TRUE(web_->AddRoute(
          {.method = "GET",
           .path = "/api/agents/test_case_results/1001",
           .json =
               json({{"id", 1001}, {"consolidatedVisualResult", spec.visual_verdict}}).dump()}));
    }
    EXPECT_TRUE(web_->AddRoute({.method = "GET",
                                .path = "/api/agents/test_case/501",
                                .json = loaded.dump(),
                                .delay_ms = spec.stop_during_load ? 600000 : 0}));
    for (auto [method, path, status] : std::vector<std::tuple<std::string, std::string, int>>{
             {"POST", "/api/agents/test_plan_result_sessions/start", spec.session_start_status},
             {"PUT", "/api/agents/test_plan_result_sessions/end", 200},
             {"PUT", "/api/agents/v2/test_case_results/1001", 200},
             {"PUT", "/api/agents/mail_boxes/5", spec.mailbox_status}}) {
      const bool result = path == "/api/agents/v2/test_case_results/1001";
      EXPECT_TRUE(web_->AddRoute({.method = method,
                                  .path = path,
                                  .status = status,
                                  .json = status == 200 ? "{}" : R"({"error":"down"})",
                                  .delay_ms = result ? spec.result_delay_ms : 0}));
    }

    models::EnvironmentEntity env;
    env.environment_result_id = 3003;
    env.execution_run_id = 77;
    env.application_type = "WebApplication";
    env.create_session_at_case_level = true;
    env.env_settings = models::EnvironmentSettings{};
    env.env_settings->jwt_api_key = "run-token";
    env.env_settings->tenant_id = "t";
    models::TestCaseEntity tc;
    tc.id = 501;
    tc.test_case_result_id = 1001;
    tc.test_case_name = "Checkout";
    const json settings = fixture.value("settings", json::object());
    if (settings.contains("caseEligibleForHighlight")) {
      tc.case_eligible_for_highlight = settings["caseEligibleForHighlight"].get<bool>();
    }
    if (!spec.visual_verdict.empty()) {
      tc.consider_visual_test_result = true;
      env.execution_settings = models::ExecutionSettingEntity{};
      env.execution_settings->visual_test_result_time_out = 1;
    }

    btrunner::Converter converter(log_.logger);
    shared::BTRunnerConfig cfg;
    cfg.Limits = limits;
    auto registry = std::make_shared<subtree::Registry>();
    engine::EngineOptions options;
    std::atomic<shared::RunContext*> live{nullptr};
    options.on_run_context = [&](shared::RunContext& rc) { live = &rc; };
    engine::TestEngine eng(client_, converter, cfg, "http://localhost:1", video::Config{}, registry,
                           nullptr, log_.logger, options);
    eng.SetEnvironmentRunner([&](shared::RunContext& rc, const shared::BTRunnerConfig&,
                                 const btrunner::Converter& conv,
                                 const log::Logger& logger) -> Status {
      btrunner::RuntimeConfig rcfg;
      rcfg.Process = testutil::FakeConfig(*fake_runner);
      rcfg.ExecutionID = rc.ExecutionID;
      auto rt = btrunner::NewRuntime(rc.Ctx, rcfg, conv, logger);
      if (!rt) return Fail(rt.error());
      out.runner_pid = (*rt)->RunnerProcess()->PID();
      rc.BTRuntime = rt->get();
      testcase::Runner r(rc);
      r.testCase = tc;
      r.logger = CaseScopedLogger(rc, tc);
      // Rows the runner never timed (placeholders) take the fixture's clock.
      auto now = stepresult::ParseISOToEpochMillis(settings.value("now", "2026-01-02T03:00:00Z"));
      const auto clock = now ? now->Time() : std::chrono::system_clock::time_point{};
      r.streamerEnv = stepresult::Env::System();
      r.streamerEnv.now = [clock] { return clock; };
      out.result = r.Run();
      // Nothing of the case may stay registered once its session is gone.
      EXPECT_TRUE(registry->Keys().empty());
      rc.BTRuntime = nullptr;
      (*rt)->Close();
      return Ok();
    });

    std::jthread stopper;
    if (spec.stop_during_load) {
      stopper = std::jthread([&] {
        testutil::Eventually([&] {
          auto log = web_->Requests();
          if (!log) return false;
          for (const auto& r : *log) {
            if (r.path == "/api/agents/test_case/501") return true;
          }
          return false;
        });
        if (auto* rc = live.load()) rc->Stop();
      });
    }
    if (spec.stop_after_first_event) {
      stopper = std::jthread([&] {
        // The run hangs in the runner until it is stopped: wait for the first page, then stop.
        testutil::Eventually([&] {
          auto log = web_->Requests();
          if (!log) return false;
          for (const auto& r : *log) {
            if (r.method == "PUT" && r.path.starts_with("/storage/step-results/")) return true;
          }
          return false;
        });
        if (auto* rc = live.load()) rc->Stop();
      });
    }
    eng.Execute(Context::Background(), handler::ExecutionContext{"req-1", "origin-1", "tenant-a"},
                "3003", env);
    if (stopper.joinable()) stopper.join();

    auto calls = fake_runner->RpcCalls("ExecuteSession");
    if (calls && !calls->empty()) {
      out.session_id = (*calls)[0]["request"].value("sessionId", "");
    }
    auto log = web_->Requests();
    EXPECT_TRUE(log);
    if (log) {
      out.all = *log;
      for (const auto& r : *log) {
        if (!IsBookkeeping(r)) out.requests.push_back(r);
      }
    }
    json joined = json::array();
    for (int p = 0; p < out.result.StepResultsPagesCount.value_or(0); ++p) {
      auto obj = web_->StoredObject(fmt::format("step-results/1001/page-{}.json.gz", p));
      if (!obj || !*obj) continue;
      auto text = rpc::GzipDecompress(**obj, 64 << 20);
      if (!text) continue;
      for (auto& row : json::parse(*text)) joined.push_back(row);
    }
    out.final_doc = joined.dump();
    return out;
  }

  // Index of the first request with this method and path at or after `from`; -1 when none.
  static int Find(const std::vector<fakes::RecordedRequest>& log, const std::string& method,
                  const std::string& path, int from = 0) {
    for (size_t i = static_cast<size_t>(from); i < log.size(); ++i) {
      if (log[i].method == method && log[i].path == path) return static_cast<int>(i);
    }
    return -1;
  }

  // The calls of the case in the order the runner makes them, the session reports in theirs.
  void ExpectCallOrder(const Outcome& out, bool with_mailbox) {
    std::vector<std::pair<std::string, std::string>> runner_calls = {
        {"GET", "/api/agents/test_case/501"}};
    if (with_mailbox) runner_calls.push_back({"PUT", "/api/agents/mail_boxes/5"});
    runner_calls.push_back({"PUT", "/api/agents/v2/test_case_results/1001"});
    if (with_mailbox) runner_calls.push_back({"PUT", "/api/agents/mail_boxes/5"});
    std::vector<std::pair<std::string, std::string>> got_runner, got_sessions;
    for (const auto& r : out.requests) {
      if (r.path.starts_with("/api/agents/test_plan_result_sessions/")) {
        got_sessions.push_back({r.method, r.path});
      } else {
        got_runner.push_back({r.method, r.path});
      }
    }
    EXPECT_EQ(got_runner, runner_calls);
    const std::vector<std::pair<std::string, std::string>> sessions = {
        {"POST", "/api/agents/test_plan_result_sessions/start"},
        {"PUT", "/api/agents/test_plan_result_sessions/end"}};
    EXPECT_EQ(got_sessions, sessions);
    // The session start follows the case's final document.
    const int start = Find(out.all, "POST", "/api/agents/test_plan_result_sessions/start");
    for (int i = start + 1; i < static_cast<int>(out.all.size()); ++i) {
      EXPECT_FALSE(out.all[i].path.starts_with("/storage/step-results/"))
          << "page stored after the session start";
    }
  }

  std::string SessionBody(const Outcome& out, bool ended) {
    return fmt::format(
        R"({{"executionRunId":77,"environmentRunId":3003,"resultEntityId":1001,)"
        R"("resultEntityType":"TEST_CASE_RESULT","sessionId":"{}","platformDeviceId":null,)"
        R"("deviceName":"","sessionCreatedOn":0,"sessionCompletedOn":{},"deviceAllocatedOn":0,)"
        R"("isExecutedOnBackupDevice":false,"platformAssetsEndpointUrl":"",)"
        R"("failedBeforeStepsExecution":false}})",
        out.session_id, ended ? "0" : "null");
  }

  std::string ResultBody(const std::string& result, const std::string& message, int pages,
                         bool upload_completed = true) {
    return fmt::format(
        R"({{"id":1001,"testCaseId":501,"testCaseName":"Checkout","groupResultId":null,)"
        R"("groupId":0,"executionResultId":77,"envRunId":3003,"parentId":null,"result":"{}",)"
        R"("status":"STATUS_COMPLETED","message":{},"errorCode":null,"startTime":0,"endTime":0,)"
        R"("duration":0,"isStepGroup":null,"dataDriven":null,"isReRun":null,"isAdHocRun":null,)"
        R"("testDataId":null,"testDataSetName":"","updateAction":"DEFAULT",)"
        R"("stepResultsUploadCompleted":{},"stepResultsPagesCount":{},"testCaseResultMetric":null}})",
        result, json(message).dump(), upload_completed ? "true" : "null",
        pages > 0 ? std::to_string(pages) : "null");
  }

  void ExpectBodies(const Outcome& out, const std::string& result_body) {
    const auto& r = out.requests;
    int start = Find(r, "POST", "/api/agents/test_plan_result_sessions/start");
    int end = Find(r, "PUT", "/api/agents/test_plan_result_sessions/end");
    int post = Find(r, "PUT", "/api/agents/v2/test_case_results/1001");
    ASSERT_GE(start, 0);
    ASSERT_GE(end, 0);
    ASSERT_GE(post, 0);
    EXPECT_EQ(WithTimesZeroed(r[start].body, {"sessionCreatedOn", "deviceAllocatedOn"}),
              SessionBody(out, false));
    EXPECT_EQ(WithTimesZeroed(r[end].body,
                              {"sessionCreatedOn", "deviceAllocatedOn", "sessionCompletedOn"}),
              SessionBody(out, true));
    EXPECT_EQ(WithTimesZeroed(r[post].body, {"startTime", "endTime", "duration"}), result_body);
    for (const auto& q : r) {
      EXPECT_EQ(q.headers.Get("Authorization"), "Bearer run-token") << q.path;
      // The run's own calls carry no trace ids, though its request had some.
      EXPECT_FALSE(q.headers.Has("X-Request-Id")) << q.path;
      EXPECT_FALSE(q.headers.Has("X-Origin-Request-Id")) << q.path;
    }
    const int load = Find(r, "GET", "/api/agents/test_case/501");
    ASSERT_GE(load, 0);
    EXPECT_EQ(r[load].query, "id=501&rootTestCaseResultId=1001&testCaseResultId=1001");
  }

  void ExpectMailbox(const Outcome& out) {
    int assign = Find(out.requests, "PUT", "/api/agents/mail_boxes/5");
    ASSERT_GE(assign, 0);
    int release = Find(out.requests, "PUT", "/api/agents/mail_boxes/5", assign + 1);
    ASSERT_GE(release, 0);
    EXPECT_EQ(out.requests[assign].body, R"({"id":5,"status":"ASSIGNED"})");
    EXPECT_EQ(out.requests[release].body, R"({"id":5,"status":"AVAILABLE"})");
  }

  void ExpectGolden(const Outcome& out, const std::string& fixture) {
    auto got = ordered_json::parse(out.final_doc);
    std::map<std::string, std::string> names;
    Normalise(got, names);
    EXPECT_EQ(json::parse(got.dump()), LoadFixture(fixture).at("expected"));
  }

  testutil::TestLog log_;
  std::shared_ptr<webapp::Client> client_;
};

TEST_F(CaseRunTest, PassingScriptReportsSuccessInOrder) {
  auto out = Run(Spec{});
  EXPECT_EQ(out.result.Result, "SUCCESS");
  ExpectCallOrder(out, true);
  ExpectBodies(out, ResultBody("SUCCESS", "Test case execution completed successfully", 1));
  ExpectMailbox(out);
  ExpectGolden(out, "plain_three_steps");
  EXPECT_TRUE(testutil::Gone(out.runner_pid));
}

TEST_F(CaseRunTest, FailingScriptReportsTheFailingStepsMessage) {
  Spec spec;
  spec.fixture = "failure_stops_case";
  spec.mailbox.reset();
  spec.runner_result = {
      {"status", "EXECUTION_STATUS_FAILED"},
      {"failedAt", {{"nodeName", "Step_n62"}, {"nodeType", "Step"}, {"error", "timeout"}}}};
  auto out = Run(spec);
  const std::string message =
      "Major Test step failed .Step timed out\nlocator('#pay') is not visible . Check step "
      "results for more details.";
  EXPECT_EQ(out.result.Result, "FAILURE");
  EXPECT_EQ(out.result.Message, message);
  ExpectCallOrder(out, false);
  ExpectBodies(out, ResultBody("FAILURE", message, 1));
  ExpectGolden(out, "failure_stops_case");
}

TEST_F(CaseRunTest, RunnerExitingMidCaseFailsTheCase) {
  Spec spec;
  spec.exit_after_first_event = true;
  auto out = Run(spec);
  EXPECT_EQ(out.result.Result, "FAILURE");
  EXPECT_TRUE(out.result.Message.starts_with("BT Runner execution error: ")) << out.result.Message;
  ExpectCallOrder(out, true);
  ExpectMailbox(out);
  EXPECT_TRUE(testutil::Gone(out.runner_pid));
}

TEST_F(CaseRunTest, CutEventStreamKeepsTheRunnersVerdictAndFlushes) {
  Spec spec;
  spec.cut_after_events = 2;  // the first step's start and end arrive, the rest never does
  auto out = Run(spec);
  EXPECT_EQ(out.result.Result, "SUCCESS");
  EXPECT_GE(log_.Count("Event stream ended with error"), 1u);
  auto doc = json::parse(out.final_doc);
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc[0].value("result", ""), "SUCCESS");
  ExpectCallOrder(out, true);
}

TEST_F(CaseRunTest, HangingExecutionFailsAfterTheStepBudget) {
  Spec spec;
  spec.hang_after_first_event = true;
  shared::RunLimits limits;
  // Three steps of 200 ms: the run waits out a 600 ms budget rather than seconds of real time.
  limits.default_step_timeout = std::chrono::milliseconds(200);
  limits.execution_allowance = std::chrono::milliseconds(0);
  auto out = Run(spec, limits);
  EXPECT_EQ(out.result.Result, "FAILURE");
  EXPECT_TRUE(out.result.Message.starts_with("BT Runner execution error: ")) << out.result.Message;
  EXPECT_EQ(log_.Count("BT Runner execution exceeded its time budget"), 1u);
  ExpectCallOrder(out, true);
  EXPECT_TRUE(testutil::Gone(out.runner_pid));
}

TEST_F(CaseRunTest, RefusedSessionStartStillEndsTheSessionAndPostsTheResult) {
  Spec spec;
  spec.session_start_status = 500;
  auto out = Run(spec);
  EXPECT_EQ(out.result.Result, "SUCCESS");
  EXPECT_EQ(log_.Count("Failed to report session start"), 1u);
  ExpectCallOrder(out, true);
  ExpectBodies(out, ResultBody("SUCCESS", "Test case execution completed successfully", 1));
}

TEST_F(CaseRunTest, StopMidCaseReportsStoppedAndLeavesNoRunner) {
  Spec spec;
  spec.stop_after_first_event = true;
  auto out = Run(spec);
  EXPECT_EQ(out.result.Result, "STOPPED");
  EXPECT_EQ(out.result.Message, "Test execution was aborted by user");
  ExpectCallOrder(out, true);
  int post = Find(out.requests, "PUT", "/api/agents/v2/test_case_results/1001");
  ASSERT_GE(post, 0);
  EXPECT_EQ(json::parse(out.requests[post].body).value("result", ""), "STOPPED");
  ExpectMailbox(out);
  EXPECT_TRUE(testutil::Eventually([&] { return testutil::Gone(out.runner_pid); }));
}

// A stop while the case is being loaded (its call cancelled) reports the case STOPPED, not a
// failed load.
TEST_F(CaseRunTest, StopDuringTheLoadReportsStopped) {
  Spec spec;
  spec.stop_during_load = true;
  auto out = Run(spec);
  EXPECT_EQ(out.result.Result, "STOPPED");
  EXPECT_EQ(out.result.Message, "Test execution was aborted by user");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : out.requests) got.push_back({r.method, r.path});
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GET", "/api/agents/test_case/501"}, {"PUT", "/api/agents/v2/test_case_results/1001"}};
  EXPECT_EQ(got, want);
  int post = Find(out.requests, "PUT", "/api/agents/v2/test_case_results/1001");
  ASSERT_GE(post, 0);
  EXPECT_EQ(json::parse(out.requests[post].body).value("result", ""), "STOPPED");
  EXPECT_EQ(log_.Count("Failed to load test case"), 0u);
}

// A web application too slow to answer the stopped case's result within the stop's reporting
// deadline gets the result once: the attempts share that deadline instead of a budget each.
TEST_F(CaseRunTest, StoppedCaseWithASlowWebApplicationPostsItsResultOnce) {
  Spec spec;
  spec.stop_after_first_event = true;
  spec.result_delay_ms = 600000;
  shared::RunLimits limits;
  limits.stopped_report_budget = std::chrono::seconds(2);
  limits.stopped_destroy_budget = std::chrono::seconds(2);
  auto out = Run(spec, limits);
  EXPECT_EQ(out.result.Result, "STOPPED");
  int posts = 0;
  for (const auto& r : out.requests) {
    if (r.method == "PUT" && r.path == "/api/agents/v2/test_case_results/1001") ++posts;
  }
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(log_.Count("Gave up posting test case result: reporting deadline passed"), 1u);
}

TEST_F(CaseRunTest, RefusedMailboxFailsTheCaseAndIsNotReleased) {
  Spec spec;
  spec.mailbox_status = 409;
  auto out = Run(spec);
  EXPECT_EQ(out.result.Result, "FAILURE");
  EXPECT_EQ(out.result.Message,
            "Failed to assign mailbox or phone number: assigning mailbox 5: status 409");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GET", "/api/agents/test_case/501"},
      {"PUT", "/api/agents/mail_boxes/5"},
      {"PUT", "/api/agents/v2/test_case_results/1001"}};
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : out.requests) got.push_back({r.method, r.path});
  EXPECT_EQ(got, want);  // no session, no execution, no release
}

TEST_F(CaseRunTest, LoadedStoppedCaseStopsTheRunAndIsStillReported) {
  Spec spec;
  spec.loaded_result = "STOPPED";
  auto out = Run(spec);
  EXPECT_EQ(out.result.Result, "STOPPED");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GET", "/api/agents/test_case/501"}, {"PUT", "/api/agents/v2/test_case_results/1001"}};
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : out.requests) got.push_back({r.method, r.path});
  EXPECT_EQ(got, want);
  ASSERT_EQ(out.requests.size(), 2u);
  EXPECT_EQ(WithTimesZeroed(out.requests[1].body, {"startTime", "endTime", "duration"}),
            ResultBody("STOPPED", "Test execution was aborted by user", 0, false));
}

// A step marked for visual testing: after the case its step result goes to the web
// application's visual trigger, and a FAILURE verdict fails the case before its post.
TEST_F(CaseRunTest, VisualStepResultsAreSentAndAFailedVerdictFailsTheCase) {
  Spec spec;
  spec.visual_verdict = "FAILURE";
  auto out = Run(spec);
  EXPECT_EQ(out.result.Result, "FAILURE");
  EXPECT_EQ(out.result.Message,
            "Visual differences were detected when comparing the screenshot against the "
            "baseline.");
  const std::string trigger = "/api/agents/v2/test_case_results/1001/trigger_visual_testing";
  int sent = Find(out.requests, "PUT", trigger);
  int post = Find(out.requests, "PUT", "/api/agents/v2/test_case_results/1001");
  ASSERT_GE(sent, 0);
  ASSERT_GE(post, 0);
  EXPECT_LT(sent, post);
  auto body = json::parse(out.requests[sent].body);
  ASSERT_EQ(body["stepResults"].size(), 1u);
  const json& step = body["stepResults"][0];
  // The same row as in the stored document.
  std::string uuid;
  for (const auto& row : json::parse(out.final_doc)) {
    if (row.value("screenshotName", "") == "s12.jpg") uuid = row.value("uuid", "");
  }
  EXPECT_FALSE(uuid.empty());
  EXPECT_EQ(step.value("uuid", ""), uuid);
  EXPECT_EQ(step.value("stepId", 0), 12);
  EXPECT_EQ(step.value("screenshotName", ""), "s12.jpg");
  EXPECT_EQ(step.value("imagePath", ""), "/executions/1001/s12.jpg");
  EXPECT_EQ(step.value("testCaseResultId", 0), 1001);
  EXPECT_EQ(step.value("runId", 0), 77);
  auto posted = json::parse(out.requests[post].body);
  EXPECT_EQ(posted.value("result", ""), "FAILURE");
  EXPECT_EQ(posted.value("consolidatedVisualResult", ""), "FAILURE");
}

}  // namespace
}  // namespace corvalt::agent::testcase
