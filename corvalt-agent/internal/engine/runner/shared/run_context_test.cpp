#include "corvalt-agent/internal/engine/runner/shared/run_context.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "btagent/BTAgentSessionService.pb.h"
#include "corvalt-agent/internal/btrunner/test_util.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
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

// After a stop, every report shares one deadline, and cancelling the final reporting's parent (a
// second stop signal) ends them all at once; before the stop the run's own context serves.
TEST(RunContextReports, FinalReportingSharesOneDeadlineAndCanBeAbandoned) {
  testutil::TestLog log;
  models::EnvironmentEntity env;
  auto abandon = Context::Background().WithCancel();
  RunContextParams p;
  p.tenant_schema = "t1";
  p.request_id = "req-9";
  p.origin_request_id = "origin-9";
  p.payload = &env;
  p.webapp_client = webapp::Client::New("http://127.0.0.1:9", "1.0.0", "HYBRID", log.logger);
  p.logger = log.logger;
  p.limits.stopped_report_budget = std::chrono::hours(1);
  p.final_report_ctx = abandon.ctx;
  auto made = NewRunContext(std::move(p));
  ASSERT_TRUE(made) << made.error().Message();
  auto& rc = **made;
  // The run keeps its request's ids, but its calls carry none.
  EXPECT_EQ(rc.RequestID, "req-9");
  EXPECT_EQ(rc.OriginRequestID, "origin-9");
  EXPECT_TRUE(rc.Ctx.Values().request_id.empty());
  EXPECT_TRUE(rc.Ctx.Values().origin_request_id.empty());
  auto live = rc.ReportContext();
  EXPECT_FALSE(live.ctx.Deadline().has_value());
  rc.Stop();
  EXPECT_TRUE(live.ctx.Done());
  live.cancel();

  auto first = rc.ReportContext();
  auto second = rc.CallContext(std::chrono::hours(2));
  ASSERT_TRUE(first.ctx.Deadline().has_value());
  EXPECT_EQ(first.ctx.Deadline(), second.ctx.Deadline());
  EXPECT_FALSE(first.ctx.Done());
  EXPECT_TRUE(first.ctx.Values().request_id.empty());
  // A shorter budget of its own still applies.
  auto short_call = rc.CallContext(std::chrono::seconds(1));
  EXPECT_LT(*short_call.ctx.Deadline(), *first.ctx.Deadline());

  abandon.cancel();
  EXPECT_TRUE(first.ctx.Done());
  EXPECT_TRUE(second.ctx.Done());
  EXPECT_TRUE(rc.ReportContext().ctx.Done());
  first.cancel();
  second.cancel();
  short_call.cancel();
}

size_t MappingCount() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// Counts the session-end reports that have been made (each fails: nothing listens), so that the
// test can wait for a session's reports the way a real run does by running its next case.
class EndReports final : public log::Sink {
 public:
  Status Write(std::string_view line) override {
    if (line.find("Failed to report session end") != std::string_view::npos) {
      std::lock_guard lock(mu_);
      ++ended_;
      cv_.notify_all();
    }
    return Ok();
  }
  Status Sync() override { return Ok(); }
  bool WaitFor(int64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t ended_ = 0;
};

// A long run opens thousands of sessions (one per data-driven iteration): each one's report
// tasks are joined once they have ended, so the process keeps no finished thread (and its
// stack) per session until the run is over. The web application is a closed port: every report
// fails fast.
TEST(RunContextReports, ThousandsOfSessionsKeepNoFinishedThreads) {
  auto reports = std::make_shared<EndReports>();
  log::Logger logger(
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), reports,
                                                 log::AtomicLevel(log::Level::kInfo)}}});
  models::EnvironmentEntity env;
  env.env_settings = models::EnvironmentSettings{};
  RunContextParams p;
  p.tenant_schema = "t1";
  p.payload = &env;
  p.webapp_client = webapp::Client::New("http://127.0.0.1:9", "1.0.0", "HYBRID", logger);
  p.logger = logger;
  auto made = NewRunContext(std::move(p));
  ASSERT_TRUE(made) << made.error().Message();
  auto& rc = **made;
  auto session = [&](int64_t id) {
    rc.PrepareSession(id, kTestCaseResult);
    EXPECT_TRUE(rc.ReportSessionStart());
    EXPECT_TRUE(rc.EndSessionReporting());
    // The next case starts after this one's reports went out, as in a run.
    ASSERT_TRUE(reports->WaitFor(id));
  };
  // Warm-up: thread stacks the C library caches for reuse are mapped by now.
  for (int64_t id = 1; id <= 50; ++id) session(id);
  const size_t before = MappingCount();
  for (int64_t id = 51; id <= 2050; ++id) session(id);
  const size_t after = MappingCount();
  rc.WaitReports();
  // Two kept threads per session would add thousands of mappings.
  EXPECT_LT(after, before + 100) << "mappings before " << before << ", after " << after;
}

}  // namespace
}  // namespace corvalt::agent::shared
