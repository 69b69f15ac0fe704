// Tests of the post-plan hook and of the runner that starts it share one setting: the suite's fake
// web application with every route of a run whose hook runs (HookRoutes), the requests it saw,
// the environment of that run, and the agent's JUnit route served as the engine core mounts it.
// Test programs that include it link corvalt_fake_webapp, corvalt_agent_callback,
// corvalt_agent_webapp, corvalt_agent_btrunner, corvalt_net and corvalt_testing_support.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvalt-agent/internal/btrunner/test_util.h"
#include "corvalt-agent/internal/callback/callback.h"
#include "corvalt-agent/internal/models/models.h"
#include "corvalt-agent/internal/planhook/planhook.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/net/router.h"
#include "foundation/net/server.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/fakes/webapp/fake_webapp_suite.h"
#include "testing/support/temp_dir.h"

namespace corvalt::agent::planhook::testing {

class HookSuite : public fakes::FakeWebAppSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(web_, nullptr);
    ASSERT_TRUE(web_->Reset());
    client_ = webapp::Client::New(web_->URL(), "1.0.0", "HYBRID", log_.logger,
                                  webapp::ClientOptions{.hostname = "pc"});
  }

  void Route(std::string method, std::string path, int status, std::string body,
             bool json_body = true) {
    fakes::FakeRoute r{.method = std::move(method), .path = std::move(path), .status = status};
    if (json_body) {
      r.json = std::move(body);
    } else {
      r.body = std::move(body);
    }
    ASSERT_TRUE(web_->AddRoute(r));
  }

  // The web application of a run with a hook: everything answers as it should.
  void HookRoutes() {
    Route("GET", "/api/agents/environment_results/3003/is_last_completed", 200, "true");
    Route("GET", "/api/agents/test_plan_hook/77", 200,
          fmt::format(
              R"({{"id":9,"fullyQualifiedName":"acme.publish","classPath":"{}/bundles/h.mjs",)"
              R"("modifiedHash":"abc123","data":[{{"name":"target","value":"old"}},)"
              R"({{"name":"target","value":"ci"}},{{"name":"","value":"x"}},)"
              R"({{"name":"unset","value":null}}],)"
              R"("permissions":{{"fs":["/tmp"],"net":["ci.example"],"env":[],"spawn":true}}}})",
              web_->URL()));
    Route("GET", "/bundles/h.mjs", 200, "export default async () => {};", false);
    Route("GET", "/api/agents/cicd_credentials/77", 200,
          R"({"url":"https://ci.example","username":"bot","password":"s3cret",)"
          R"("cicdExecutionName":"nightly","addonOutputUploadUrl":"https://up.example",)"
          R"("cicdIntegrationId":4})");
    Route("GET", "/api/agents/run_time_data", 200, R"({"build":"42"})");
    Route("GET", "/api/agents/execution_results/77/addon", 200,
          R"({"id":77,"startTime":"2026-01-02T03:04:05Z","endTime":null,"result":""})");
    Route("POST", "/api/agents/test_plan_hook_result", 200, "{}");
    Route("GET", "/api/agents/junit_reports/77", 200, "<testsuites tests=\"1\"/>", false);
  }

  std::vector<fakes::RecordedRequest> Requests(std::string_view prefix = "/api/agents/") {
    std::vector<fakes::RecordedRequest> out;
    auto log = web_->Requests();
    EXPECT_TRUE(log);
    if (!log) return out;
    for (auto& r : *log) {
      if (r.path.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }
  int Count(std::string_view method, std::string_view path) {
    int n = 0;
    for (const auto& r : Requests("/")) n += r.method == method && r.path == path;
    return n;
  }

  // The environment of the run HookRoutes answers for.
  models::EnvironmentEntity Env() {
    models::EnvironmentEntity env;
    env.environment_result_id = 3003;
    env.execution_run_id = 77;
    env.test_plan_hook_id = 12;
    env.env_settings = models::EnvironmentSettings{};
    env.env_settings->jwt_api_key = "run-token";
    env.env_settings->tenant_id = "acme";
    return env;
  }

  btrunner::testutil::TestLog log_;
  std::shared_ptr<webapp::Client> client_;
  corvalt::testing::TempDir dir_{"planhook-test"};
  std::filesystem::path cache_ = dir_ / "cache";  // made by the code under test
};

// The JUnit route of the agent's callback server, as the engine core mounts it.
struct CallbackServer {
  explicit CallbackServer(std::shared_ptr<Registry> registry, const log::Logger& logger) {
    auto callbacks = callback::BTRunnerCallbacks{};
    callbacks.PlanHookJunit = JunitHandler(std::move(registry), logger);
    auto mux = std::make_shared<net::ServeMux>();
    EXPECT_TRUE(callback::Mount(*mux, callbacks));
    server = std::make_unique<net::Server>(net::ServerOptions{.handler = mux});
    EXPECT_TRUE(server->Start());
    url = fmt::format("http://127.0.0.1:{}", server->Port());
  }
  std::unique_ptr<net::Server> server;
  std::string url;
};

}  // namespace corvalt::agent::planhook::testing
