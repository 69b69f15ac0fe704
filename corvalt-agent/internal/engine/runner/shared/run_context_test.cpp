#include "corvalt-agent/internal/engine/runner/shared/run_context.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvalt-agent/internal/btrunner/test_util.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/fakes/webapp/fake_webapp_suite.h"

namespace corvalt::agent::shared {
namespace {

using fakes::FakeWebApp;
namespace testutil = btrunner::testutil;

TEST(ExecutionID, TenantAndIds) {
  struct Case {
    std::string tenant;
    std::optional<int64_t> result_id, env_id;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"t1", 4711, 12, "t1-4711-12"},
                                         {"t1", std::nullopt, 12, "t1-12"},
                                         {"t1", std::nullopt, std::nullopt, "t1"},
                                         {"../etc/x y", 1, std::nullopt, ".._etc_x_y-1"},
                                         {"..", std::nullopt, std::nullopt, "__"}}) {
    models::EnvironmentEntity env;
    env.environment_result_id = c.result_id;
    env.environment_id = c.env_id;
    EXPECT_EQ(MakeExecutionID(c.tenant, env), c.want) << c.tenant;
  }
}

TEST(Platform, EffectiveApplicationType) {
  struct Case {
    std::string type, resolved;
    btagent::Platform want;
  };
  for (const auto& c : std::vector<Case>{{"Unified", "AndroidNative", btagent::PLATFORM_MOBILE},
                                         {"Unified", "", btagent::PLATFORM_WEB},
                                         {"MobileWeb", "", btagent::PLATFORM_WEB},
                                         {"IOSWeb", "", btagent::PLATFORM_MOBILE},
                                         {"AndroidHybrid", "", btagent::PLATFORM_MOBILE},
                                         {"WebApplication", "IOSNative", btagent::PLATFORM_WEB}}) {
    models::EnvironmentEntity env;
    env.application_type = c.type;
    env.resolved_app_type = c.resolved;
    EXPECT_EQ(ResolvePlatform(env), c.want) << c.type << "/" << c.resolved;
  }
}

class RunContextTest : public fakes::FakeWebAppSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(web_, nullptr);
    ASSERT_TRUE(web_->Reset());
    client_ = webapp::Client::New(web_->URL(), "1.0.0", "HYBRID", log_.logger,
                                  webapp::ClientOptions{.hostname = "pc"});
    env_.environment_result_id = 3003;
    env_.execution_run_id = 77;
    env_.env_settings = models::EnvironmentSettings{};
    env_.env_settings->jwt_api_key = "tok";
    env_.env_settings->platform_device_id = 9;
    env_.env_settings->device_name = "Pixel";
  }

  std::unique_ptr<RunContext> Make(Context parent = Context::Background()) {
    RunContextParams p;
    p.ctx = parent;
    p.tenant_schema = "t1";
    p.request_id = "req-9";
    p.payload = &env_;
    p.webapp_client = client_;
    p.logger = log_.logger;
    auto rc = NewRunContext(std::move(p));
    EXPECT_TRUE(rc);
    return rc ? std::move(*rc) : nullptr;
  }

  // (method, path, resultEntityId, sessionCompletedOn set) of the session reports, in arrival
  // order.
  std::vector<std::tuple<std::string, int64_t, bool>> Reports() {
    std::vector<std::tuple<std::string, int64_t, bool>> out;
    auto log = web_->Requests();
    if (!log) return out;
    for (const auto& r : *log) {
      if (!r.path.starts_with("/api/agents/test_plan_result_sessions/")) continue;
      auto body = nlohmann::json::parse(r.body);
      out.emplace_back(r.path.substr(r.path.rfind('/') + 1), body.value("resultEntityId", 0),
                       !body["sessionCompletedOn"].is_null());
    }
    return out;
  }

  testutil::TestLog log_;
  std::shared_ptr<webapp::Client> client_;
  models::EnvironmentEntity env_;
};

TEST_F(RunContextTest, SessionsAreReportedOncePerSessionStartBeforeEnd) {
  // A slow start must still reach the web application before the end.
  ASSERT_TRUE(web_->AddRoute({.method = "POST",
                              .path = "/api/agents/test_plan_result_sessions/start",
                              .json = "{}",
                              .delay_ms = 300}));
  ASSERT_TRUE(web_->AddRoute(
      {.method = "PUT", .path = "/api/agents/test_plan_result_sessions/end", .json = "{}"}));
  auto rc = Make();
  rc->ReportSessionStart();   // nothing prepared: nothing sent
  rc->EndSessionReporting();  // no record: nothing sent
  rc->PrepareSession(1, kTestCaseResult);
  EXPECT_EQ(rc->TestPlanResultSession->PlatformDeviceID, 9);
  EXPECT_EQ(rc->TestPlanResultSession->DeviceName, "Pixel");
  EXPECT_EQ(rc->TestPlanResultSession->SessionCreatedOn,
            rc->TestPlanResultSession->DeviceAllocatedOn);
  rc->ReportSessionStart();
  rc->ReportSessionStart();  // once per session
  rc->EndSessionReporting();
  rc->PrepareSession(2, kTestCaseResult);
  rc->ReportSessionStart();
  rc->EndSessionReporting();
  rc->PrepareSession(3, kTestSuiteResult);  // never executed: ended without a start
  rc->EndSessionReporting();
  rc->WaitReports();
  using R = std::tuple<std::string, int64_t, bool>;
  auto got = Reports();
  ASSERT_EQ(got.size(), 5u);
  // Each session's start precedes its end; sessions may interleave with each other.
  for (int64_t id : {1, 2}) {
    auto start = std::find(got.begin(), got.end(), R{"start", id, false});
    auto end = std::find(got.begin(), got.end(), R{"end", id, true});
    ASSERT_NE(start, got.end());
    ASSERT_NE(end, got.end());
    EXPECT_LT(start, end);
  }
  EXPECT_NE(std::find(got.begin(), got.end(), R{"end", 3, true}), got.end());
}

TEST_F(RunContextTest, StopMarksTheRunAndReportsStillGoOut) {
  auto rc = Make();
  EXPECT_EQ(rc->Status(), "STARTED");
  rc->PrepareSession(1, kTestCaseResult);
  rc->Stop();
  EXPECT_TRUE(rc->IsStopped());
  EXPECT_TRUE(rc->Ctx.Done());
  EXPECT_EQ(rc->Status(), "STOPPED");
  rc->ReportSessionStart();
  rc->EndSessionReporting();
  rc->WaitReports();
  EXPECT_EQ(Reports().size(), 2u);
  EXPECT_EQ(log_.Count("Failed to report session end"), 1u);  // no route: 404, logged
}

TEST_F(RunContextTest, CancelledParentCountsAsStopped) {
  auto parent = Context::Background().WithCancel();
  auto rc = Make(parent.ctx);
  EXPECT_FALSE(rc->IsStopped());
  parent.cancel();
  EXPECT_TRUE(rc->IsStopped());
  EXPECT_TRUE(rc->Ctx.Done());
  rc->RequestRestart();
  EXPECT_TRUE(rc->IsRestartRequested());
  rc->ClearRestartRequested();
  EXPECT_FALSE(rc->IsRestartRequested());
}

}  // namespace
}  // namespace corvalt::agent::shared
