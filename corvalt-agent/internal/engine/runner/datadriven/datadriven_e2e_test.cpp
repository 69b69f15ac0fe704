// A data-driven case with three data sets carried through the engine against the fake BT Runner
// and the fake web application: one data-driven-level session around the three iterations, each
// iteration loaded, executed and posted by its own test-case run, the parent's result left to the
// web application.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/btrunner/test_util.h"
#include "corvalt-agent/internal/engine/engine.h"
#include "corvalt-agent/internal/engine/runner/datadriven/datadriven.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "foundation/rpc/wire.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/captured_log.h"

namespace corvalt::agent::datadriven {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace testutil = btrunner::testutil;

json LoadFixture(const std::string& name) {
  const char* src = std::getenv("CORVALT_SOURCE_DIR");
  std::ifstream in(fs::path(src ? src : ".") / "corvalt-agent/internal/stepresult/testdata/golden" /
                   (name + ".json"));
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

bool IsBookkeeping(const fakes::RecordedRequest& r) {
  return r.path.starts_with("/storage/") ||
         r.path == "/api/agents/test_step_results/page_upload_presigned_url" ||
         r.path == "/api/agents/presigned-url" || r.path == "/api/agents/test_step_results";
}

TEST(DataDrivenEndToEnd, ThreeDataSetsRunInOneSessionAndPostTheirOwnResults) {
  testing::CapturedLog log;
  auto started = fakes::FakeWebApp::Start();
  ASSERT_TRUE(started) << started.error().Message();
  std::unique_ptr<fakes::FakeWebApp> web = std::move(*started);
  auto client = webapp::Client::New(web->URL(), "1.0.0", "HYBRID", log.logger,
                                    webapp::ClientOptions{.hostname = "pc"});

  const json fixture = LoadFixture("plain_three_steps");
  json events = json::array();
  json artifacts = json::array();
  std::set<std::string> nodes;
  for (const auto& e : fixture["events"]) {
    if (e.contains("flush")) continue;
    if (e.contains("data") && e["data"].contains("nodeName")) {
      nodes.insert(e["data"]["nodeName"].get<std::string>());
    }
    events.push_back(e);
  }
  for (const auto& node : nodes) {
    artifacts.push_back(
        {{"stepId", node}, {"artifactType", 1}, {"base64Data", rpc::Base64Encode("SHOT-" + node)}});
  }
  // The second data set fails in the runner.
  const json pass = {{"events", events}};
  const json fail = {{"events", events}, {"result", {{"status", "EXECUTION_STATUS_FAILED"}}}};
  json scenario = {{"executions", {{"default", json::array({pass, fail, pass})}}},
                   {"artifacts", artifacts}};
  auto fake_runner = fakes::FakeBTRunner::Prepare(scenario.dump());
  ASSERT_TRUE(fake_runner) << fake_runner.error().Message();

  json steps = json::array();
  for (const auto& s : fixture["steps"]) {
    std::string text = s.dump();
    const std::string from = "https://storage.example.test/";
    for (size_t p; (p = text.find(from)) != std::string::npos;) {
      text.replace(p, from.size(), web->URL() + "/storage/");
    }
    steps.push_back(json::parse(text));
  }
  auto route = [&](std::string method, std::string path, std::string body) {
    ASSERT_TRUE(
        web->AddRoute({.method = std::move(method), .path = std::move(path), .json = body}));
  };
  route("GET", "/api/agents/test_case/7",
        json{{"id", 7}, {"testDataProfileEntity", {{"testDataSets", json::array({1, 2, 3})}}}}
            .dump());
  json iterations = json::array();
  for (int i = 0; i < 3; ++i) {
    const std::string set(1, static_cast<char>('A' + i));
    iterations.push_back({{"id", 71 + i},
                          {"testCaseName", "Login per user"},
                          {"testCaseResultId", 701 + i},
                          {"isDataDriven", true},
                          {"testDataSetName", set}});
    route("GET", "/api/agents/test_case/" + std::to_string(71 + i),
          json{{"id", 71 + i},
               {"testCaseName", "Login per user"},
               {"testCaseResultId", 701 + i},
               {"testDataSetName", set},
               {"result", "QUEUED"},
               {"testSteps", steps}}
              .dump());
    route("PUT", "/api/agents/v2/test_case_results/" + std::to_string(701 + i), "{}");
  }
  route("POST", "/api/agents/test_case_data_driven_results/", iterations.dump());
  route("POST", "/api/agents/test_plan_result_sessions/start", "{}");
  route("PUT", "/api/agents/test_plan_result_sessions/end", "{}");

  models::EnvironmentEntity env;
  env.environment_result_id = 3003;
  env.execution_run_id = 77;
  env.application_type = "WebApplication";
  env.create_session_at_case_level = true;
  env.env_settings = models::EnvironmentSettings{};
  env.env_settings->jwt_api_key = "run-token";
  env.env_settings->tenant_id = "t";
  models::TestCaseEntity tc;
  tc.id = 7;
  tc.test_case_name = "Login per user";
  tc.test_case_result_id = 700;
  tc.is_data_driven = true;
  tc.test_data_id = 9;
  models::TestSuiteEntity suite;
  suite.id = 11;
  suite.test_cases = {tc};

  btrunner::Converter converter(log.logger);
  shared::BTRunnerConfig cfg;
  auto registry = std::make_shared<subtree::Registry>();
  engine::TestEngine eng(client, converter, cfg, "http://localhost:1", video::Config{}, registry,
                         nullptr, log.logger, engine::EngineOptions{});
  result::TestCaseResult parent;
  eng.SetEnvironmentRunner([&](shared::RunContext& rc, const shared::BTRunnerConfig&,
                               const btrunner::Converter& conv,
                               const log::Logger& logger) -> Status {
    btrunner::RuntimeConfig rcfg;
    rcfg.Process = testutil::FakeConfig(**fake_runner);
    rcfg.ExecutionID = rc.ExecutionID;
    auto rt = btrunner::NewRuntime(rc.Ctx, rcfg, conv, logger);
    if (!rt) return Fail(rt.error());
    rc.BTRuntime = rt->get();
    Runner r(rc, tc, suite, false, false, DataDrivenLogger(rc, tc));
    parent = r.Run();
    // The data-driven level ended its session: nothing stays registered.
    EXPECT_TRUE(registry->Keys().empty());
    rc.BTRuntime = nullptr;
    (*rt)->Close();
    return Ok();
  });
  eng.Execute(Context::Background(), handler::ExecutionContext{"req-1", "origin-1", "tenant-a"},
              "3003", env);

  // One runner session for all three data sets.
  auto creates = (*fake_runner)->RpcCalls("CreateSession");
  ASSERT_TRUE(creates);
  EXPECT_EQ(creates->size(), 1u);
  auto executes = (*fake_runner)->RpcCalls("ExecuteSession");
  ASSERT_TRUE(executes);
  EXPECT_EQ(executes->size(), 3u);

  auto reqs = web->Requests();
  ASSERT_TRUE(reqs);
  std::vector<std::pair<std::string, std::string>> calls, sessions;
  std::vector<json> posted;
  for (const auto& r : *reqs) {
    if (IsBookkeeping(r)) continue;
    if (r.path.starts_with("/api/agents/test_plan_result_sessions/")) {
      sessions.push_back({r.method, r.path});
      continue;
    }
    calls.push_back({r.method, r.path});
    if (r.method == "PUT") posted.push_back(json::parse(r.body));
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GET", "/api/agents/test_case/7"},  {"POST", "/api/agents/test_case_data_driven_results/"},
      {"GET", "/api/agents/test_case/71"}, {"PUT", "/api/agents/v2/test_case_results/701"},
      {"GET", "/api/agents/test_case/72"}, {"PUT", "/api/agents/v2/test_case_results/702"},
      {"GET", "/api/agents/test_case/73"}, {"PUT", "/api/agents/v2/test_case_results/703"}};
  EXPECT_EQ(calls, want);
  // One result session for the data-driven case: started after the first iteration, ended once.
  EXPECT_EQ(sessions, (std::vector<std::pair<std::string, std::string>>{
                          {"POST", "/api/agents/test_plan_result_sessions/start"},
                          {"PUT", "/api/agents/test_plan_result_sessions/end"}}));
  for (const auto& r : *reqs) {
    if (r.path == "/api/agents/test_plan_result_sessions/start") {
      const json body = json::parse(r.body);
      EXPECT_EQ(body.value("resultEntityId", 0), 700);
      EXPECT_EQ(body.value("resultEntityType", ""), "TEST_CASE_RESULT");
    }
  }
  ASSERT_EQ(posted.size(), 3u);
  const std::vector<std::string> results = {"SUCCESS", "FAILURE", "SUCCESS"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(posted[i].value("id", 0), static_cast<int64_t>(701 + i));
    EXPECT_EQ(posted[i].value("result", ""), results[i]) << posted[i].dump();
    EXPECT_EQ(posted[i].value("status", ""), "STATUS_COMPLETED");
  }
  EXPECT_EQ(parent.ID, 700);
  EXPECT_EQ(parent.Result, "SUCCESS");
}

}  // namespace
}  // namespace corvalt::agent::datadriven
