// A test case run end to end in which the fake BT Runner, while a step runs, asks the agent's
// callback route to heal the step's locator, then reports the healed locator it got back in the
// step's completion: the healing call reaches the web application with what the step-result
// streamer knows of the running step, and the step document carries the healed result.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvalt-agent/internal/autoheal/autoheal.h"
#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/btrunner/test_util.h"
#include "corvalt-agent/internal/engine/engine.h"
#include "corvalt-agent/internal/engine/runner/testcase/runner.h"
#include "corvalt-agent/internal/handler/handler.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/multipart.h"
#include "foundation/net/server.h"
#include "foundation/rpc/wire.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::agent::testcase {
namespace {

using nlohmann::json;
namespace testutil = btrunner::testutil;

// The recorded login button the scripted run heals.
const char* kRunLoginEntry = R"J({"definition":"//button[@id='login']",
  "uiIdentifierEntity":{"id":42,"name":"Login","applicationVersionId":9,
    "currentElement":{"tag":"BUTTON","parents":[{"tag":"FORM","attribute":{"id":"f"}}]}}})J";

// Builds one scripted runner event in the shape the scenario expects, with the payload under
// "data".
json Event(const std::string& type, const std::string& time, json data) {
  return {{"type", type}, {"timestamp", time}, {"data", std::move(data)}};
}

// The heal makes a full circle: the fake runner calls the agent's own HTTP server, the handler
// finds the running case through the shared registry and asks the fake web application, and the
// reply is fed back into the runner's completion event. The checks then follow the same path:
// callback reply, generation request, stored step row.
TEST(ScriptedRun, RunnerHealsAStepThroughTheCallbackAndReportsTheHealedLocator) {
  auto web_started = fakes::FakeWebApp::Start();
  ASSERT_TRUE(web_started) << web_started.error().Message();
  auto web = std::move(*web_started);
  testutil::TestLog log;
  auto client = webapp::Client::New(web->URL(), "1.0.0", "HYBRID", log.logger,
                                    webapp::ClientOptions{.hostname = "pc"});

  // The agent's callback surface, sharing its registry with the engine.
  auto registry = std::make_shared<subtree::Registry>();
  // The heal handlers are installed into the callback set before it is moved into the handler,
  // since the set is no longer available here afterwards.
  auto callbacks = callback::Placeholders();
  autoheal::InstallHandlers(callbacks, registry, log.logger);
  auto surface = handler::Handler::New(log.logger, nullptr, nullptr, std::move(callbacks));
  surface->SetMode("executor");
  auto routes = surface->Routes();
  ASSERT_TRUE(routes);
  net::Server server(net::ServerOptions{.handler = *routes});
  ASSERT_TRUE(server.Start());
  // The port is read after Start, and this address is what the fake runner ends up calling.
  const std::string agent_url = fmt::format("http://127.0.0.1:{}", server.Port());

  // The runner's script: step 11 starts, the runner asks for a heal, and completes the step with
  // the healed locator it was given.
  const std::string healed_meta =
      R"({"status":"SUCCESS","healedElements":{"ui-identifier":{"elementId":42,)"
      R"("healedLocatorType":"${heal.locatorType}","healedLocatorValue":"${heal.locatorValue}",)"
      R"("status":"SUCCESS"}}})";
  // The waitDelivered entry stands between the start event and the callback because the heal is
  // expected to name the running result of step 11, which the streamer has to know by then. The
  // reply is saved as "heal", and the ${heal...} placeholders in the completion metadata are
  // filled from it.
  json events = json::array({
      Event("EVENT_TYPE_NODE_STARTED", "2026-01-02T03:04:05.000Z",
            {{"nodeId", "node-11"},
             {"nodeName", "Step_n11"},
             {"nodeType", "Step"},
             {"status", "RUNNING"}}),
      {{"waitDelivered", true}},
      {{"callback",
        {{"method", "POST"},
         {"path", "/agent/gen-ai-heal"},
         {"query", {{"worktreePath", "${worktreePath}"}}},
         {"multipart",
          {{"data",
            {{"elementDescription", "Login button"},
             {"elementId", 42},
             {"stepId", 11},
             {"stepAction", "click login"},
             {"originalLocatorType", "css"},
             {"originalLocatorValue", "#login"},
             {"pageSource", "<html/>"}}},
           {"files",
            json::array({{{"name", "files"}, {"filename", "shot.png"}, {"text", "PNG"}}})}}},
         {"saveAs", "heal"}}}},
      Event("EVENT_TYPE_NODE_COMPLETED", "2026-01-02T03:04:07.000Z",
            {{"nodeId", "node-11"},
             {"nodeName", "Step_n11"},
             {"nodeType", "Step"},
             {"status", "SUCCESS"},
             {"durationMs", "2000"},
             {"autoHealMetadataJson", healed_meta}}),
  });
  json scenario = {{"executions", {{"default", {{"events", events}}}}}};
  auto fake_runner = fakes::FakeBTRunner::Prepare(scenario.dump());
  ASSERT_TRUE(fake_runner) << fake_runner.error().Message();

  // The recorded element travels inside the step definition; the failed element and the parent
  // HTML expected in the generation request come from this entry.
  json step = {{"id", 11},
               {"testCaseId", 501},
               {"action", "Click on Login"},
               {"type", "NLP_TEXT"},
               {"priority", "MAJOR"},
               {"stepOrder", 1},
               {"uiIdentifiersMap", {{"login", json::parse(kRunLoginEntry)}}}};
  // The runner loads the steps from this reply. The case handed to it further down carries just
  // its ids and name.
  json loaded = {{"id", 501},
                 {"testCaseName", "Checkout"},
                 {"testCaseResultId", 1001},
                 {"result", "QUEUED"},
                 {"testSteps", json::array({step})}};
  ASSERT_TRUE(
      web->AddRoute({.method = "GET", .path = "/api/agents/test_case/501", .json = loaded.dump()}));
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/agents/test_plan_result_sessions/start"},
           {"PUT", "/api/agents/test_plan_result_sessions/end"},
           {"PUT", "/api/agents/v2/test_case_results/1001"}}) {
    ASSERT_TRUE(web->AddRoute({.method = method, .path = path, .json = "{}"}));
  }

  // Several values come back in the checks: 3003 as the heal's executionRunId (not 77, the
  // execution run id), 9 in the context query and run-token as the bearer token.
  models::EnvironmentEntity env;
  env.environment_result_id = 3003;
  env.execution_run_id = 77;
  env.application_type = "WebApplication";
  env.application_version_id = 9;
  env.create_session_at_case_level = true;
  env.env_settings = models::EnvironmentSettings{};
  env.env_settings->jwt_api_key = "run-token";
  env.env_settings->tenant_id = "t";
  models::TestCaseEntity tc;
  tc.id = 501;
  tc.test_case_result_id = 1001;
  tc.test_case_name = "Checkout";

  btrunner::Converter converter(log.logger);
  shared::BTRunnerConfig cfg;
  engine::TestEngine eng(client, converter, cfg, agent_url, video::Config{}, registry, nullptr,
                         log.logger);
  result::TestCaseResult outcome;
  // Stands in for the environment stage: it starts a runtime on the fake runner, runs the one case
  // and keeps the result in a local, because the callback itself can return only a status. The
  // locals are captured by reference and read right after Execute, so the run has to be finished
  // when Execute returns.
  eng.SetEnvironmentRunner([&](shared::RunContext& rc, const shared::BTRunnerConfig&,
                               const btrunner::Converter& conv,
                               const log::Logger& logger) -> Status {
    btrunner::RuntimeConfig rcfg;
    rcfg.Process = testutil::FakeConfig(**fake_runner);
    rcfg.ExecutionID = rc.ExecutionID;
    // Where the runner calls back: the environment runner hands over the agent's base address.
    btagent::ExecutionMetadata meta;
    meta.set_server_url(rc.AgentBaseURL);
    rcfg.ExecutionMetadata = meta;
    auto rt = btrunner::NewRuntime(rc.Ctx, rcfg, conv, logger);
    if (!rt) return Fail(rt.error());
    // The run context gets a bare pointer while rt keeps ownership, so it is cleared again before
    // the runtime is closed.
    rc.BTRuntime = rt->get();
    testcase::Runner r(rc);
    r.testCase = tc;
    r.logger = testcase::CaseScopedLogger(rc, tc);
    r.streamerEnv = stepresult::Env::System();
    outcome = r.Run();
    rc.BTRuntime = nullptr;
    (*rt)->Close();
    return Ok();
  });
  eng.Execute(Context::Background(), handler::ExecutionContext{"req-1", "origin-1", "tenant-a"},
              "3003", env);
  EXPECT_EQ(outcome.Result, "SUCCESS") << outcome.Message;

  // The runner got the healed locator back from the agent.
  auto calls = (*fake_runner)->Calls();
  ASSERT_TRUE(calls);
  std::vector<json> callback_calls;
  // The fake's call log holds other kinds of calls too, so the callbacks are picked out first.
  for (const auto& c : *calls) {
    if (c.value("kind", "") == "callback") callback_calls.push_back(c);
  }
  ASSERT_EQ(callback_calls.size(), 1u);
  EXPECT_EQ(callback_calls[0]["status"], 200) << callback_calls[0].dump();
  // The body is compared as text, including key order and the final newline.
  EXPECT_EQ(callback_calls[0]["body"],
            R"({"locatorType":"css","locatorValue":"#healed-42","confidence":87,)"
            R"("outcome":"HEALED"})"
            "\n");

  // The web application's generation call carried what the streamer knows of the running step.
  auto requests = web->Requests();
  ASSERT_TRUE(requests);
  std::string sent_uuid;
  int generate_calls = 0;
  for (const auto& r : *requests) {
    if (r.path == "/api/agents/auto-heal/context/42") {
      // The query joins the environment's application version with the id of the step being
      // healed.
      EXPECT_EQ(r.query, "applicationVersionId=9&testStepId=11");
    }
    if (r.path != "/api/agents/agentic-test/generation/generate") continue;
    ++generate_calls;
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer run-token");
    auto boundary = net::MultipartBoundary(r.headers.GetOr("Content-Type"));
    ASSERT_TRUE(boundary);
    net::StringBodyReader body(r.body);
    auto form = net::ReadMultipartForm(body, *boundary);
    ASSERT_TRUE(form);
    // A missing data part is parsed as JSON null, where empty text would make the parser throw.
    auto data = json::parse(form->Value("data").value_or("null"));
    const auto& ctx = data["context"];
    EXPECT_EQ(data["action"], "auto-heal-by-context");
    EXPECT_EQ(ctx["failedStepContext"], "Click on Login");
    // This is the recorded definition, not the #login locator the runner sent as the original one.
    EXPECT_EQ(ctx["failedElement"], "//button[@id='login']");
    EXPECT_EQ(ctx["parentHtmlContext"], "Parent #1 <form id=\"f\"></form>\n");
    EXPECT_EQ(ctx["testCaseRunId"], 1001);
    EXPECT_EQ(ctx["executionRunId"], 3003);
    EXPECT_EQ(ctx["failedStepId"], 11);
    // Only the path is compared, as the address in front of it depends on where the fake web
    // application listens.
    EXPECT_NE(ctx.value("recorderPageScreenshot", "").find("/storage/recorder/42/page.png"),
              std::string::npos);
    sent_uuid = ctx.value("stepResultUuid", "");
    ASSERT_NE(form->File("files"), nullptr);
    EXPECT_EQ(form->File("files")->content, "PNG");
  }
  EXPECT_EQ(generate_calls, 1);
  // Without this check an empty id on both sides would satisfy the comparison with the stored row.
  ASSERT_FALSE(sent_uuid.empty());

  // The step document: the healed step's row carries the healed locator, and it is the row whose
  // running result the heal was told about.
  json rows = json::array();
  for (int p = 0; p < outcome.StepResultsPagesCount.value_or(0); ++p) {
    auto obj = web->StoredObject(fmt::format("step-results/1001/page-{}.json.gz", p));
    // Two conditions are checked: the lookup succeeded, and the page was really stored.
    ASSERT_TRUE(obj && *obj);
    auto text = rpc::GzipDecompress(**obj, 64 << 20);
    ASSERT_TRUE(text);
    for (auto& row : json::parse(*text)) rows.push_back(row);
  }
  // The start and completion events of step 11 have to end up in a single row, which keeps the
  // uuid it had while running.
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["uuid"], sent_uuid);
  EXPECT_EQ(rows[0]["result"], "SUCCESS");
  // The event carried the metadata as a string; the row holds it as an object with the
  // placeholders replaced by the healed locator.
  EXPECT_EQ(rows[0]["autoHealMetadata"],
            json::parse(R"({"status":"SUCCESS","healedElements":{"ui-identifier":{)"
                        R"("elementId":42,"healedLocatorType":"css",)"
                        R"("healedLocatorValue":"#healed-42","status":"SUCCESS"}}})"));
  // The run has to take its entry out of the shared registry, or later callbacks could still find
  // a case that is over.
  EXPECT_TRUE(registry->Keys().empty());
  server.Close();
}

}  // namespace
}  // namespace corvalt::agent::testcase
