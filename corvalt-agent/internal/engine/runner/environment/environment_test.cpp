/*
 * Checks the port helpers, the failures during preparation and the execution metadata, with a fake
 * web application in the platform's place. EnvironmentRunnerTest holds the payload env_, which a
 * test adjusts before the run context that uses it is built. The runner tests then call Run and
 * read the session end reports back through Ends; their preparation fails or is stopped, so no
 * suite gets to run.
 */
#include "corvalt-agent/internal/engine/runner/environment/environment.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/fakes/webapp/fake_webapp_suite.h"
#include "testing/support/captured_log.h"
#include "testing/support/temp_dir.h"

namespace corvalt::agent::environment {
namespace {

using fakes::FakeWebApp;
using nlohmann::json;

// The first three rejected ids each break the layout in a single way, so a failure points to the
// check that let the id through. Upper and lower case digits both have to pass.
TEST(BroadcastPort, SimulatorIDsAndPorts) {
  struct Case {
    std::string id;
    bool simulator;
  };
  for (const auto& c :
       std::vector<Case>{{"A1B2C3D4-E5F6-4789-ABCD-0123456789EF", true},
                         {"a1b2c3d4-e5f6-4789-abcd-0123456789ef", true},
                         {"A1B2C3D4-E5F6-4789-ABCD-0123456789E", false},   // 35 characters
                         {"A1B2C3D4XE5F6-4789-ABCD-0123456789EF", false},  // no dash at 8
                         {"G1B2C3D4-E5F6-4789-ABCD-0123456789EF", false},  // not hexadecimal
                         {"00008030-001A2B3C4D5E6F70", false}}) {          // a real device (25)
    EXPECT_EQ(IsSimulatorID(c.id), c.simulator) << c.id;
  }
  // The port is the same at every run for the same id and stays in 9100..9199, also for ids
  // whose hash is negative.
  for (const std::string id :
       {"A1B2C3D4-E5F6-4789-ABCD-0123456789EF", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
        "00000000-0000-0000-0000-000000000000"}) {
    const int port = SimulatorBroadcastPort(id);
    EXPECT_GE(port, 9100) << id;
    EXPECT_LE(port, 9199) << id;
    EXPECT_EQ(port, SimulatorBroadcastPort(id));
  }
  // h = 31 * 'a' + 'b' = 3105 -> 9105; a wrapping hash keeps the sign of h for the remainder.
  EXPECT_EQ(SimulatorBroadcastPort("ab"), 9105);
  EXPECT_EQ(SimulatorBroadcastPort(""), 9100);
}

class EnvironmentRunnerTest : public fakes::FakeWebAppSuite {
 protected:
  // Each test starts from a reset fake that has the route for session end reports. The ids 3003
  // and 77 set here are the ones the tests expect back in reports and metadata.
  void SetUp() override {
    ASSERT_NE(web_, nullptr);
    ASSERT_TRUE(web_->Reset());
    ASSERT_TRUE(web_->AddRoute(
        {.method = "PUT", .path = "/api/agents/test_plan_result_sessions/end", .json = "{}"}));
    env_.environment_result_id = 3003;
    env_.execution_run_id = 77;
    env_.env_settings = models::EnvironmentSettings{};
    env_.env_settings->jwt_api_key = "tok";
    env_.env_settings->tenant_id = "acme";
    models::TestSuiteEntity s;
    s.id = 11;
    env_.test_suites = {s};
  }

  // The context is given a pointer to the fixture's env_, so a test fills env_ first and calls
  // Make afterwards. The default empty base URL is the case in which BuildExecutionMetadata
  // returns nothing.
  std::unique_ptr<shared::RunContext> Make(std::string agent_base_url = "") {
    shared::RunContextParams p;
    p.tenant_schema = "t";
    p.payload = &env_;
    p.webapp_client = webapp::Client::New(web_->URL(), "1.0.0", "HYBRID", log_.logger);
    p.agent_base_url = std::move(agent_base_url);
    p.logger = log_.logger;
    auto rc = shared::NewRunContext(std::move(p));
    EXPECT_TRUE(rc);
    return rc ? std::move(*rc) : nullptr;
  }

  // The bodies of the session end reports.
  std::vector<json> Ends() {
    std::vector<json> out;
    auto log = web_->Requests();
    if (!log) return out;
    for (const auto& r : *log) {
      if (r.path == "/api/agents/test_plan_result_sessions/end") out.push_back(json::parse(r.body));
    }
    return out;
  }

  // Must stay declared before converter_, which is built from this logger: members are initialised
  // in order of declaration and destroyed in reverse.
  testing::CapturedLog log_;
  models::EnvironmentEntity env_;
  btrunner::Converter converter_{log_.logger};
};

// Covers two ways to fail before a suite starts. Error code 3 ends BeforeExecute at once, while
// code 0 counts as none and lets it go on to a runner script that does not exist. Run has to
// return the error and also report it.
TEST_F(EnvironmentRunnerTest, PreparationErrorsReportNotExecutedAndRunNoSuite) {
  struct Case {
    const char* name;
    std::optional<int64_t> error_code;
    std::string agent_path;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"error code", 3, "", "pre-execution error (code 3)"},
      {"runner cannot start", 0, "/nonexistent/bt-agent/index.js", "initializing BT Runtime: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(web_->ClearRequests());
    env_.error_code = c.error_code;
    auto rc = Make();
    shared::BTRunnerConfig cfg;
    cfg.NodePath = "node";
    cfg.BTAgentPath = c.agent_path;
    cfg.StartupTimeout = std::chrono::seconds(30);
    int cases_run = 0;
    Options opts;
    opts.run_case = [&](shared::RunContext&, const models::TestCaseEntity&,
                        const models::TestSuiteEntity&, bool, bool) {
      ++cases_run;
      return result::TestCaseResult{};
    };
    Runner r(*rc, cfg, converter_, log_.logger, opts);
    auto st = r.Run();
    ASSERT_FALSE(st);
    // rfind with position 0 can match only at the start, so this is a prefix check; the text after
    // "initializing BT Runtime: " is left open.
    EXPECT_EQ(st.error().Message().rfind(c.want_prefix, 0), 0u) << st.error().Message();
    EXPECT_EQ(cases_run, 0);
    EXPECT_EQ(rc->BTRuntime, nullptr);
    auto ends = Ends();
    // The single report is the one from MarkAsNotExecuted. No session was prepared, so the wind-up
    // must not add a second.
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].value("result", ""), "NOT_EXECUTED");
    EXPECT_EQ(ends[0].value("message", ""), st.error().Message());
    EXPECT_EQ(ends[0].value("resultEntityType", ""), "ENVIRONMENT_RESULT");
    EXPECT_EQ(ends[0].value("resultEntityId", 0), 3003);
    EXPECT_EQ(ends[0].value("environmentRunId", 0), 3003);
    EXPECT_EQ(ends[0].value("executionRunId", 0), 77);
    EXPECT_EQ(ends[0].value("failedBeforeStepsExecution", false), true);
    EXPECT_TRUE(ends[0]["sessionCompletedOn"].is_number());
  }
}

// A stop during the preparation (the runner's start-up cancelled by an interrupt) reports the
// environment STOPPED, not NOT_EXECUTED.
TEST_F(EnvironmentRunnerTest, StopDuringPreparationReportsStopped) {
  auto parent = Context::Background().WithCancel();
  shared::RunContextParams p;
  p.ctx = parent.ctx;
  p.tenant_schema = "t";
  p.payload = &env_;
  p.webapp_client = webapp::Client::New(web_->URL(), "1.0.0", "HYBRID", log_.logger);
  p.logger = log_.logger;
  auto rc = shared::NewRunContext(std::move(p));
  ASSERT_TRUE(rc);
  shared::BTRunnerConfig cfg;
  cfg.NodePath = "node";
  // A runner that never gets ready: the start-up waits until the stop ends it.
  const corvalt::testing::TempDir dir("never-ready");
  const auto script = dir / "never-ready.js";
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // node reads it. The timer keeps the process alive although it never reports ready.
  std::ofstream(script) << "setInterval(() => {}, 1000);\n";
  cfg.BTAgentPath = script.string();
  // Far longer than the stopper's 30 seconds, so that the stop and not this timeout ends the wait.
  cfg.StartupTimeout = std::chrono::minutes(5);
  Runner r(**rc, cfg, converter_, log_.logger);
  std::jthread stopper([&] {
    // Stopped once the runner process is up and being waited for.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log_.Count("BT Runner process started") == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // EXPECT does not leave the lambda on failure, so the cancel below is reached even if the log
    // line never appeared, and Run is not left waiting for its timeout.
    EXPECT_EQ(log_.Count("BT Runner process started"), 1u);
    parent.cancel();
  });
  auto st = r.Run();
  stopper.join();
  ASSERT_FALSE(st);
  auto ends = Ends();
  // The report has to arrive although the run's context is cancelled, which is why
  // MarkAsNotExecuted sends it on a context from ReportContext.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].value("result", ""), "STOPPED");
  EXPECT_EQ(ends[0].value("message", ""), "Test execution was aborted by user");
  EXPECT_EQ(ends[0].value("failedBeforeStepsExecution", false), true);
  EXPECT_EQ(log_.Count("Marking environment as NOT_EXECUTED"), 0u);
}

TEST_F(EnvironmentRunnerTest, ExecutionMetadataOfTheRun) {
  EXPECT_FALSE(BuildExecutionMetadata(*Make()).has_value());

  env_.execution_lab_type = "Hybrid";
  env_.run_meta_data = models::RunMetaData{};
  env_.run_meta_data->is_ad_hoc_run = true;
  env_.execution_settings = models::ExecutionSettingEntity{};
  env_.execution_settings->screenshot = "FAILED_STEPS";
  env_.env_settings->connect_tunnel_port = 8443;
  env_.env_settings->mock_server_headers = {{"x-mock", "1"}};
  auto rc = Make("http://localhost:4242");
  auto m = BuildExecutionMetadata(*rc);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->execution_id(), rc->ExecutionID);
  EXPECT_EQ(m->server_url(), "http://localhost:4242");
  EXPECT_EQ(m->environment_result_id(), 3003);
  EXPECT_EQ(m->test_plan_result_id(), 77);
  EXPECT_TRUE(m->is_ad_hoc_run());
  EXPECT_EQ(m->tenant_id(), "acme");
  EXPECT_EQ(m->connect_tunnel_port(), 8443);
  // The tunnel name is empty in the settings, so the field must be absent rather than set to an
  // empty string.
  EXPECT_FALSE(m->has_connect_tunnel_name());
  EXPECT_EQ(m->mock_server_headers().at("x-mock"), "1");
  EXPECT_EQ(m->mode(), "hybrid");
  EXPECT_EQ(m->screenshot_option(), "FAILED_STEPS");
  EXPECT_FALSE(m->has_salesforce_execution_metadata());
  // The settings hold the jwt_api_key "tok", yet BuildExecutionMetadata copies no token into the
  // message.
  EXPECT_FALSE(m->has_auth_token());

  env_.execution_lab_type = "Cloud";
  EXPECT_EQ(BuildExecutionMetadata(*Make("http://x"))->mode(), "server");
}

}  // namespace
}  // namespace corvalt::agent::environment
