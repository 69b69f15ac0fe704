#include "corvalt-client/internal/dispatch/execlog/execlog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/json/nlohmann.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/captured_log.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::dispatch::execlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeWebApp;

using Capture = corvalt::testing::CapturedLog;

class UploaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = FakeWebApp::Start();
    ASSERT_TRUE(f) << f.error().Message();
    fake_ = f->release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    ASSERT_TRUE(fake_->Reset());
    ASSERT_TRUE(
        fake_->SetClientScenario(R"({"agents": [{"uuid": "agent-1", "token": "token-1"}]})"));
    fs::create_directories(dir_ / "data/config");
    config::Config cfg;
    cfg.DataDir = (dir_ / "data").string();
    auto http = std::make_shared<httpclient::Client>(
        httpclient::Options{.wait = [](const Context&, SteadyClock::duration) { return true; }});
    auto web = webapp::New(fake_->URL(), http, {});
    auto id = identity::New(log::Logger(), web, cfg);
    auto registered = id->Register("agent-1", "token-1");
    ASSERT_TRUE(registered) << registered.error().Message();
    deps_.log = cap_.logger;
    deps_.http = http;
    deps_.web = web;
    deps_.identity = id;
  }
  std::string WriteLog(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  void DrainAll(Uploader& u) {
    auto [ctx, cancel] = Context::Background().WithTimeout(30s);
    u.Drain(ctx);
    cancel();
  }
  int Count(const std::string& method, const std::string& prefix) {
    auto reqs = fake_->Requests();
    int n = 0;
    for (const auto& r : reqs.value_or(std::vector<fakes::RecordedRequest>{})) {
      if (r.method == method && r.path.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }

  static inline FakeWebApp* fake_ = nullptr;
  Capture cap_;
  corvalt::testing::TempDir dir_{"execlog-test"};
  UploaderDeps deps_;
};

TEST_F(UploaderTest, PutsTheLogAsPlainTextToThePresignedAddress) {
  auto u = New(deps_);
  const std::string text = "run started\nrun ended\n";
  u->Enqueue({"4711", WriteLog("a.log", text)});
  u->Enqueue({"", WriteLog("b.log", "x")});  // ignored: no id
  u->Enqueue({"4712", ""});                  // ignored: no file
  DrainAll(*u);
  u->Enqueue({"4713", WriteLog("c.log", "late")});  // after the drain: ignored, no line

  auto stored = fake_->StoredObject("execution-logs/4711.log");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, text);
  auto reqs = fake_->Requests();
  ASSERT_TRUE(reqs);
  int puts = 0;
  for (const auto& r : *reqs) {
    if (r.path == "/api/agents/agent-1/environment-results/4711/log-upload-url") {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.headers.GetOr("Authorization"), "Bearer token-1");
    }
    if (r.method == "PUT" && r.path.rfind("/storage/", 0) == 0) {
      ++puts;
      EXPECT_EQ(r.path, "/storage/execution-logs/4711.log");
      EXPECT_EQ(r.headers.GetOr("Content-Type"), "text/plain");
      EXPECT_EQ(r.headers.GetOr("Content-Length"), std::to_string(text.size()));
    }
  }
  EXPECT_EQ(puts, 1);
  EXPECT_EQ(cap_.Entries("executor log uploaded").size(), 1u);
  EXPECT_EQ(cap_.Entries("executor log dropped; upload queue full").size(), 0u);
  EXPECT_TRUE(fs::exists(dir_ / "a.log"));  // the local file stays
}

TEST_F(UploaderTest, NoAddressNoUploadAndAnEmptyAddressSaysNothing) {
  ASSERT_TRUE(fake_->AddRoute({.method = "GET",
                               .path = "/api/agents/agent-1/environment-results/1/log-upload-url",
                               .status = 404,
                               .json = R"({"error":"gone"})"}));
  ASSERT_TRUE(fake_->AddRoute({.method = "GET",
                               .path = "/api/agents/agent-1/environment-results/2/log-upload-url",
                               .json = R"("")"}));
  auto u = New(deps_);
  u->Enqueue({"1", WriteLog("1.log", "one")});
  u->Enqueue({"2", WriteLog("2.log", "two")});
  DrainAll(*u);
  auto unavailable = cap_.Entries("executor log upload url unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0]["level"], "info");
  EXPECT_EQ(unavailable[0]["env_result_id"], "1");
  EXPECT_EQ(Count("PUT", "/storage/"), 0);
  EXPECT_EQ(cap_.sink->Lines().size(), 1u) << cap_.sink->Text();
}

// Forty runs end while the web application is stuck: four uploads are in progress, 32 wait, the
// rest are dropped with a warning each; a drain that runs out of time says so.
TEST_F(UploaderTest, ABurstFillsTheQueueAndTheRestIsDropped) {
  ASSERT_TRUE(fake_->AddRoute({.method = "GET",
                               .path = "/api/agents/agent-1/environment-results/",
                               .match = "prefix",
                               .delay_ms = 1500,
                               .times = 4,
                               .pass_through = true}));
  auto u = New(deps_);
  const std::string path = WriteLog("burst.log", "x\n");
  for (int i = 1; i <= 4; ++i) u->Enqueue({std::to_string(i), path});
  for (int i = 0; i < 500 && Count("GET", "/api/agents/agent-1/environment-results/") < 4; ++i) {
    std::this_thread::sleep_for(10ms);  // the workers' requests reach another process
  }
  ASSERT_EQ(Count("GET", "/api/agents/agent-1/environment-results/"), 4);
  for (int i = 5; i <= 40; ++i) u->Enqueue({std::to_string(i), path});
  auto dropped = cap_.Entries("executor log dropped; upload queue full");
  ASSERT_EQ(dropped.size(), 4u);
  EXPECT_EQ(dropped[0]["level"], "warn");
  EXPECT_EQ(dropped[0]["env_result_id"], "37");
  EXPECT_EQ(dropped[3]["env_result_id"], "40");
  EXPECT_EQ(dropped[0]["path"], path);

  {
    auto [ctx, cancel] = Context::Background().WithTimeout(50ms);
    u->Drain(ctx);
    cancel();
  }
  EXPECT_EQ(cap_.Entries("executor log uploads unfinished at shutdown").size(), 1u);
  // Queued items still go once the web application answers.
  DrainAll(*u);
  EXPECT_EQ(cap_.Entries("executor log uploaded").size(), 36u);
}

// The client goes while an upload hangs on the web application: dropping the uploader cancels
// that upload and waits for its worker, which would otherwise run on as the process exits.
TEST_F(UploaderTest, DroppingTheUploaderEndsAHangingUpload) {
  ASSERT_TRUE(fake_->AddRoute({.method = "GET",
                               .path = "/api/agents/agent-1/environment-results/9/log-upload-url",
                               .delay_ms = 60000,
                               .times = 1,
                               .pass_through = true}));
  auto u = New(deps_);
  u->Enqueue({"9", WriteLog("9.log", "nine")});
  for (int i = 0; i < 500 && Count("GET", "/api/agents/agent-1/environment-results/9/") < 1; ++i) {
    std::this_thread::sleep_for(10ms);  // the worker's request reaches another process
  }
  ASSERT_EQ(Count("GET", "/api/agents/agent-1/environment-results/9/"), 1);
  {
    auto [ctx, cancel] = Context::Background().WithTimeout(20ms);
    u->Drain(ctx);
    cancel();
  }
  EXPECT_EQ(cap_.Entries("executor log uploads unfinished at shutdown").size(), 1u);
  u.reset();
  // The worker has ended: its upload failed with the cancellation, before the drop returned.
  EXPECT_EQ(cap_.Entries("executor log upload url unavailable").size(), 1u) << cap_.sink->Text();
  EXPECT_EQ(cap_.Entries("executor log uploaded").size(), 0u);
}

}  // namespace
}  // namespace corvalt::client::dispatch::execlog
