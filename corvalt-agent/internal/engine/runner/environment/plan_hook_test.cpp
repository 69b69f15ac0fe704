// The post-plan hook as the environment runner starts it, against the fake web application and
// the fake BT Runner: after the environment's suites, with the inputs the runner context gives it.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/engine/runner/environment/environment.h"
#include "corvalt-agent/internal/engine/runner/shared/run_context.h"
#include "corvalt-agent/internal/planhook/planhook.h"
#include "corvalt-agent/internal/planhook/testing/hook_suite.h"
#include "foundation/json/nlohmann.h"
#include "testing/fakes/btrunner/fake_btrunner.h"

namespace corvalt::agent::environment {
namespace {

using nlohmann::json;

class PlanHookRun : public planhook::testing::HookSuite {
 protected:
  std::unique_ptr<shared::RunContext> Make(models::EnvironmentEntity& env, std::string base_url,
                                           std::shared_ptr<planhook::Registry> registry) {
    shared::RunContextParams p;
    p.tenant_schema = "t";
    p.payload = &env;
    p.webapp_client = client_;
    p.agent_base_url = std::move(base_url);
    p.plan_hook_junit = std::move(registry);
    p.logger = log_.logger;
    auto rc = shared::NewRunContext(std::move(p));
    EXPECT_TRUE(rc);
    return rc ? std::move(*rc) : nullptr;
  }
};

// A whole environment with a hook: after its suites, the hook runs once with every input, the
// runner fetches the run's JUnit report through the agent while the hook runs, and the outcome
// reaches the web application; the proxy entry is gone afterwards.
TEST_F(PlanHookRun, EnvironmentRunsItsHookOnceWithItsInputs) {
  HookRoutes();
  Route("PUT", "/api/agents/test_plan_result_sessions/end", 200, "{}");
  auto fake = fakes::FakeBTRunner::Prepare(
      R"({"hookFetchJunit": true, "hookReply": {"success": true, "message": "published",
          "errorMessage": "ignored on success"}})");
  ASSERT_TRUE(fake) << fake.error().Message();
  auto registry = std::make_shared<planhook::Registry>();
  planhook::testing::CallbackServer callbacks(registry, log_.logger);

  auto env = Env();
  models::TestSuiteEntity suite;
  suite.id = 11;
  env.test_suites = {suite};
  auto rc = Make(env, callbacks.url, registry);
  shared::BTRunnerConfig cfg;
  cfg.NodePath = "node";
  cfg.BTAgentPath = (*fake)->EntryPath();
  cfg.StartupTimeout = std::chrono::seconds(60);
  cfg.AddonCacheDir = cache_.string();
  btrunner::Converter converter(log_.logger);
  Options opts;
  opts.run_case = [](shared::RunContext&, const models::TestCaseEntity&,
                     const models::TestSuiteEntity&, bool,
                     bool) { return result::TestCaseResult{}; };
  opts.plan_hook.wait = [](const Context&, std::chrono::milliseconds) { return true; };
  Runner runner(*rc, cfg, converter, log_.logger, opts);
  ASSERT_TRUE(runner.Run());

  auto invokes = (*fake)->RpcCalls("InvokeHook");
  ASSERT_TRUE(invokes);
  ASSERT_EQ(invokes->size(), 1u);
  const json& req = (*invokes)[0]["request"];
  EXPECT_EQ(req.value("fullyQualifiedName", ""), "acme.publish");
  const std::string bundle = req.value("bundlePath", "");
  EXPECT_TRUE(bundle.starts_with(cache_.string())) << bundle;
  EXPECT_EQ(req.value("hookType", ""), "HOOK_TYPE_AFTER");
  EXPECT_EQ(req["testData"], json({{"target", "ci"}}));
  EXPECT_FALSE(req.contains("environment") && !req["environment"].empty());
  EXPECT_EQ(req["runtimeVariables"], json({{"build", "42"}}));
  EXPECT_EQ(req["permissions"],
            json::parse(R"({"fs":["/tmp"],"net":["ci.example"],"spawn":true})"));
  EXPECT_EQ(req["runResult"], json::parse(R"({"id":"77","startTime":"2026-01-02T03:04:05Z",)"
                                          R"("result":"RUNNING","testPlanResultId":"77",)"
                                          R"("environmentResultId":"3003"})"));
  EXPECT_EQ(req["cicdCredentials"],
            json::parse(R"({"url":"https://ci.example","username":"bot","password":"s3cret",)"
                        R"("executionName":"nightly","outputUploadUrl":"https://up.example"})"));
  EXPECT_EQ(req.value("junitFetchUrl", ""), callbacks.url + "/agent/junit-report/77");
  EXPECT_FALSE(req.value("sessionId", "").empty());
  EXPECT_EQ(req["executionMetadata"].value("serverUrl", ""), callbacks.url);

  // The runner's fetch of the report went through the agent to the web application.
  auto calls = (*fake)->Calls();
  ASSERT_TRUE(calls);
  json fetch;
  for (const auto& c : *calls) {
    if (c.value("kind", "") == "callback") fetch = c;
  }
  ASSERT_FALSE(fetch.is_null());
  EXPECT_EQ(fetch.value("status", 0), 200);
  EXPECT_EQ(fetch.value("contentType", ""), "application/xml");
  EXPECT_EQ(fetch.value("body", ""), "<testsuites tests=\"1\"/>");
  auto reports = Requests("/api/agents/junit_reports/");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].method, "GET");
  EXPECT_EQ(reports[0].headers.Get("Authorization").value_or(""), "Bearer run-token");

  auto posts = Requests("/api/agents/test_plan_hook_result");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body,
            R"({"executionResultId":77,"hookId":9,"result":"SUCCESS","message":"published",)"
            R"("cicdIntegrationId":4})");
  // The environment's session end was reported too (on a task of its own).
  EXPECT_EQ(Count("PUT", "/api/agents/test_plan_result_sessions/end"), 1);
  EXPECT_FALSE(registry->Lookup(77));
  // The password only ever went to the runner.
  for (const auto& line : log_.sink->Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace corvalt::agent::environment
