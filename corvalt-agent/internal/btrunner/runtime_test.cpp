#include "corvalt-agent/internal/btrunner/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "corvalt-agent/internal/btrunner/test_util.h"
#include "testing/fakes/btrunner/fake_btrunner.h"

namespace corvalt::agent::btrunner {
namespace {

using namespace std::chrono_literals;
using fakes::FakeBTRunner;
using testutil::Gone;
using testutil::TestLog;

namespace fs = std::filesystem;

TEST(FilePathTest, SessionRelativePaths) {
  EXPECT_EQ(TestFilePath(42), "tests/42.zelta");
  EXPECT_EQ(StepGroupFilePath(7), "tests/stepgroup-7.zelta");
}

TEST(ConverterTest, NeedsALiveSession) {
  TestLog log;
  Converter converter(log.logger);
  auto r = converter.ImportTestCase(Context::Background(), {}, 42, {}, "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "importTestCase: conversion requires a live runner session");
  auto g = converter.ImportStepGroup(Context::Background(), {}, 7, {}, "{}");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().Message(), "importStepGroup: conversion requires a live runner session");
}

// A runtime over the fake runner, its temporary folder in a private TMPDIR so the test sees
// exactly what the runtime leaves behind.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakeBTRunner::Prepare("{}");
    ASSERT_TRUE(fake.has_value()) << fake.error().Message();
    fake_ = std::move(*fake);
    tmp_ = fake_->Dir() + "/tmp";
    fs::create_directories(tmp_);
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    rt_.reset();
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  RuntimeConfig Config(std::string_view scenario = "{}") {
    EXPECT_TRUE(fake_->SetScenario(scenario));
    RuntimeConfig cfg;
    cfg.Process = testutil::FakeConfig(*fake_);
    cfg.ExecutionID = "42";
    return cfg;
  }
  void New(RuntimeConfig cfg, const Context& ctx = Context::Background()) {
    auto rt = NewRuntime(ctx, std::move(cfg), converter_, log_.logger);
    ASSERT_TRUE(rt.has_value()) << rt.error().Message();
    rt_ = std::move(*rt);
  }
  std::vector<std::string> LeftInTmp() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename());
    return out;
  }
  // Session methods in the order the fake received them, with the session each names.
  std::vector<std::string> SessionCalls() {
    std::vector<std::string> out;
    auto calls = fake_->Calls().value();
    for (auto& c : calls) {
      if (c.value("kind", "") != "rpc" || c.value("service", "") != "BTAgentSessionService")
        continue;
      out.push_back(c.value("method", "") + ":" + c["request"].value("sessionId", ""));
    }
    return out;
  }

  TestLog log_;
  Converter converter_{log_.logger.Named("zelta-converter")};
  std::unique_ptr<FakeBTRunner> fake_;
  std::unique_ptr<Runtime> rt_;
  std::string tmp_;
  std::optional<std::string> old_tmpdir_;
  Context bg_ = Context::Background();
};

TEST_F(RuntimeTest, OneSessionAtATime) {
  New(Config());
  EXPECT_TRUE(fs::path(rt_->ProjectDir()).filename().string().starts_with("zelta-42-"));
  EXPECT_EQ(fs::path(rt_->ProjectDir()).parent_path(), fs::path(tmp_));
  EXPECT_GT(rt_->HTTPPort(), 0);

  ASSERT_TRUE(rt_->CreateSession(bg_, btagent::PLATFORM_WEB));
  std::string first = rt_->SessionID();
  EXPECT_TRUE(fs::is_directory(rt_->WorktreePath()));
  ASSERT_TRUE(rt_->CreateSession(bg_, btagent::PLATFORM_WEB));
  EXPECT_NE(rt_->SessionID(), first);
  EXPECT_EQ(SessionCalls(), (std::vector<std::string>{"CreateSession:", "DestroySession:" + first,
                                                      "CreateSession:"}));
  rt_->DestroySession(bg_);
  EXPECT_EQ(rt_->SessionID(), "");
  EXPECT_EQ(rt_->WorktreePath(), "");
  rt_->DestroySession(bg_);  // nothing open: no call
  EXPECT_EQ(SessionCalls().size(), 4u);
}

TEST_F(RuntimeTest, ConvertsIntoTheSessionTestsFolder) {
  auto cfg = Config();
  cfg.AddonEntries = {{.mervana_plugin_nlp_id = 5, .name = "com.x.Addon"}};
  New(std::move(cfg));
  ASSERT_TRUE(rt_->CreateSession(bg_, btagent::PLATFORM_WEB));
  auto tc = converter_.ImportTestCase(bg_, rt_->Target(), 42, rt_->AddonsManifest(),
                                      R"({"testSteps":[{"id":1}]})");
  ASSERT_TRUE(tc.has_value()) << tc.error().Message();
  EXPECT_TRUE(tc->Success);
  EXPECT_EQ(tc->TestCaseID, 42);
  EXPECT_EQ(tc->Steps, 1);
  EXPECT_TRUE(fs::is_regular_file(fs::path(rt_->WorktreePath()) / TestFilePath(42)));
  auto sg = converter_.ImportStepGroup(bg_, rt_->Target(), 7, {}, "{}");
  ASSERT_TRUE(sg.has_value()) << sg.error().Message();
  EXPECT_TRUE(fs::is_regular_file(fs::path(rt_->WorktreePath()) / StepGroupFilePath(7)));

  auto imports = fake_->RpcCalls("ImportTestCase").value();
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(imports[0]["request"]["bundlesJson"],
            btaddon::EncodeManifest(btaddon::BuildManifestMap(rt_->AddonEntries())));
  EXPECT_EQ(rt_->AddonsManifest().count("5"), 1u);
  EXPECT_EQ(imports[0]["request"]["type"], "IMPORT_PAYLOAD_TYPE_TEST_CASE");
  EXPECT_FALSE(imports[1]["request"].contains("bundlesJson"));
  EXPECT_EQ(imports[1]["request"]["type"], "IMPORT_PAYLOAD_TYPE_STEP_GROUP");
  auto sg_log = log_.Entries("Importing step group");
  ASSERT_EQ(sg_log.size(), 1u);
  EXPECT_EQ(sg_log[0]["bundles"], 0);

  // The executed file is the session-relative path.
  auto run =
      rt_->RunnerProcess()->RunnerClient().ExecuteSession(bg_, rt_->SessionID(), TestFilePath(42));
  ASSERT_TRUE(run.has_value()) << run.error().Message();
}

TEST_F(RuntimeTest, CloseAfterCancellationStillEndsTheSessionAndRemovesTheFolder) {
  auto run = Context::Background().WithCancel();
  New(Config(), run.ctx);
  ASSERT_TRUE(rt_->CreateSession(run.ctx, btagent::PLATFORM_WEB));
  std::string session = rt_->SessionID();
  int pid = rt_->RunnerProcess()->PID();
  run.cancel();
  rt_->Close();
  EXPECT_EQ(rt_->RunnerProcess(), nullptr);
  EXPECT_EQ(rt_->ProjectDir(), "");
  EXPECT_TRUE(LeftInTmp().empty());
  EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(SessionCalls().back(), "DestroySession:" + session);
  // Closed: a second Close does nothing, CreateSession only warns.
  rt_->Close();
  EXPECT_TRUE(rt_->CreateSession(bg_, btagent::PLATFORM_WEB));
  EXPECT_EQ(log_.Count("No BT Runner process, skipping session creation"), 1u);
}

TEST_F(RuntimeTest, FailedDestroyForgetsTheSession) {
  New(Config(
      R"({"methods": {"DestroySession": [{"error": {"code": "internal", "message": "x"}}]}})"));
  ASSERT_TRUE(rt_->CreateSession(bg_, btagent::PLATFORM_WEB));
  rt_->DestroySession(bg_);
  EXPECT_EQ(rt_->SessionID(), "");
  EXPECT_EQ(rt_->WorktreePath(), "");
  EXPECT_EQ(log_.Count("Failed to destroy BT Runner session"), 1u);
}

TEST_F(RuntimeTest, VendorNamesReachTheNextSession) {
  auto cfg = Config();
  btagent::BrowserConfig browser;
  browser.set_provider_type(btagent::BROWSER_PROVIDER_TYPE_REMOTE);
  browser.set_ws_endpoint("wss://cdp.browserstack.com/pw?caps=%7B%22a%22%3A1%7D");
  (*browser.mutable_capabilities())["bstack:options"] = "{}";
  cfg.BrowserConfig = browser;
  New(std::move(cfg));
  rt_->UpdateSessionCapabilities("B", "S");
  ASSERT_TRUE(rt_->CreateSession(bg_, btagent::PLATFORM_WEB));
  auto req = fake_->RpcCalls("CreateSession").value().back()["request"]["browserConfig"];
  EXPECT_EQ(req["capabilities"]["cv:buildName"], "\"B\"");
  EXPECT_EQ(req["capabilities"]["bstack:options"], R"({"buildName":"B","sessionName":"S"})");
  EXPECT_EQ(req["wsEndpoint"],
            "wss://cdp.browserstack.com/pw?caps=%7B%22a%22%3A1%2C%22buildName%22%3A%22B%22%2C%"
            "22cv%3AbuildName%22%3A%22B%22%2C%22cv%3AsessionName%22%3A%22S%22%2C%22sessionName%"
            "22%3A%22S%22%7D");
}

TEST_F(RuntimeTest, FailedSpawnLeavesNothingBehind) {
  auto cfg = Config();
  cfg.Process.NodePath = "/nonexistent/corvalt-node";
  auto rt = NewRuntime(bg_, std::move(cfg), converter_, log_.logger);
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(rt.error().Message().starts_with("spawning BT Runner: starting BT Runner: "))
      << rt.error().Message();
  EXPECT_TRUE(LeftInTmp().empty());
}

TEST_F(RuntimeTest, ExecutionIdCannotLeaveTheTemporaryFolder) {
  auto cfg = Config();
  cfg.ExecutionID = "../escape";
  auto rt = NewRuntime(bg_, std::move(cfg), converter_, log_.logger);
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().Message(), "creating zelta project dir: pattern contains path separator");
  EXPECT_TRUE(fake_->Calls().value().empty());  // no runner was started
}

}  // namespace
}  // namespace corvalt::agent::btrunner
