#include "corvalt-agent/internal/btrunner/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "btagent/BTAgentHealthService.pb.h"
#include "corvalt-agent/internal/btrunner/test_util.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/support/node_peers.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace corvalt::agent::btrunner {
namespace {

using namespace std::chrono_literals;
using fakes::FakeBTRunner;
using testutil::Eventually;
using testutil::Gone;
using testutil::StartRecord;
using testutil::TestLog;

std::unique_ptr<FakeBTRunner> Fake(std::string_view scenario = "{}") {
  auto fake = FakeBTRunner::Prepare(scenario);
  EXPECT_TRUE(fake.has_value()) << fake.error().Message();
  return fake ? std::move(*fake) : nullptr;
}

TEST(SpawnTest, RunnerEnvironment) {
  // The inherited environment reaches the runner; our entries win over inherited ones. The
  // agent's own secrets stay behind: test code running in the runner must not read the shared
  // debug-session password or the web application's token.
  ::setenv("CORVALT_BTR_INHERITED", "yes", 1);
  ::setenv("LOG_LEVEL", "debug", 1);
  ::setenv("NODE_OPTIONS", "--max-old-space-size=64", 1);
  const char* secrets[] = {"CV_REDIS_PASSWORD", "CV_WEBAPP_JWT", "CV_PROXY_PASSWORD",
                           "CV_ACTIVATION_KEY"};
  for (const char* name : secrets) ::setenv(name, "s3cret", 1);
  ::setenv("CV_REDIS_HOST", "redis.local", 1);  // not a secret: inherited as before
  auto fake = Fake(R"({"recordEnv": ["CORVALT_BTR_INHERITED", "CV_REDIS_PASSWORD",
      "CV_WEBAPP_JWT", "CV_PROXY_PASSWORD", "CV_ACTIVATION_KEY", "CV_REDIS_HOST"]})");
  ASSERT_TRUE(fake);
  // Configured, so the runner binds it as it is: a port no other test takes meanwhile.
  const int grpc_port = corvalt::testing::UnusedFixedPort();
  ASSERT_NE(grpc_port, 0);
  TestLog log;
  auto cfg = testutil::FakeConfig(*fake);
  cfg.GRPCPort = grpc_port;
  auto p = Spawn(Context::Background(), log.logger, cfg);
  ::unsetenv("LOG_LEVEL");
  ::unsetenv("NODE_OPTIONS");
  ::unsetenv("CORVALT_BTR_INHERITED");
  for (const char* name : secrets) ::unsetenv(name);
  ::unsetenv("CV_REDIS_HOST");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  auto& proc = **p;

  EXPECT_EQ(proc.BaseURL(), fmt::format("http://127.0.0.1:{}", grpc_port));
  EXPECT_NE(proc.HTTPPort(), grpc_port);
  auto start = StartRecord(*fake);
  EXPECT_EQ(start.value("pid", 0), proc.PID());
  EXPECT_EQ(start["argv"], nlohmann::json::array({fake->EntryPath()}));
  nlohmann::json want = {
      {"PORT", std::to_string(proc.HTTPPort())},
      {"GRPC_PORT", std::to_string(grpc_port)},
      {"HOST", "127.0.0.1"},
      {"NODE_ENV", "production"},
      {"NODE_OPTIONS", "--openssl-legacy-provider"},
      {"LOG_LEVEL", "info"},
      {"CORVALT_BTR_INHERITED", "yes"},
      {"CV_REDIS_HOST", "redis.local"},
  };
  EXPECT_EQ(start["env"], want);

  // The runner's output becomes debug lines.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : log.Entries("BT Runner output")) {
      if (e.value("stream", "") == "stderr" &&
          e.value("line", "") == "fake BT Runner starting (log level info)") {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(log.Entries("Spawning BT Runner process").at(0).value("grpcPort", 0), grpc_port);
  EXPECT_EQ(log.Entries("BT Runner process started").at(0).value("pid", 0), proc.PID());
  EXPECT_EQ(log.Entries("BT Runner process started").at(0)["logger"], "bt-runner-process");
}

TEST(SpawnTest, RecorderExtensionAndLogLevelPassed) {
  auto fake = Fake();
  ASSERT_TRUE(fake);
  TestLog log;
  auto cfg = testutil::FakeConfig(*fake);
  cfg.LogLevel = "warn";
  cfg.RecorderExtensionPath = "/opt/recorder/build";
  auto p = Spawn(Context::Background(), log.logger, cfg);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  auto env = StartRecord(*fake)["env"];
  EXPECT_EQ(env.value("LOG_LEVEL", ""), "warn");
  EXPECT_EQ(env.value("BT_RECORDER_EXTENSION_PATH", ""), "/opt/recorder/build");
}

TEST(SpawnTest, RunnerThatNeverServesIsKilled) {
  auto fake =
      Fake(R"({"health": {"status": "SERVING_STATUS_NOT_SERVING"}, "children": {"count": 1}})");
  ASSERT_TRUE(fake);
  TestLog log;
  auto cfg = testutil::FakeConfig(*fake);
  cfg.StartupTimeout = 2s;
  auto p = Spawn(Context::Background(), log.logger, cfg);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "BT Runner startup: BT Runner not ready after 2s");
  auto started = log.Entries("BT Runner process started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(Gone(started[0].value("pid", 0)));
  // On a slow machine node may not even have started its helper before the kill.
  auto start = StartRecord(*fake);
  for (int child : start.value("children", nlohmann::json::array())) {
    EXPECT_TRUE(Eventually([&] { return Gone(child); })) << child;
  }
  EXPECT_EQ(log.Count("BT Runner failed to become ready, killing process"), 1u);
}

TEST(SpawnTest, RunnerThatExitsWhileStartingFailsAtOnceWithItsStatus) {
  // The start-up limit stays long: the exit, not the limit, must end the wait.
  auto fake =
      Fake(R"({"listen": false, "exitAfterMs": 0, "exitCode": 3, "children": {"count": 1}})");
  ASSERT_TRUE(fake);
  TestLog log;
  auto p = Spawn(Context::Background(), log.logger, testutil::FakeConfig(*fake));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "BT Runner startup: BT Runner exited: exit status 3");
  auto exited = log.Entries("BT Runner exited before it was ready");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["status"], "exit status 3");
  EXPECT_EQ(exited[0]["level"], "error");
  // The helper it left in its group goes too.
  auto start = StartRecord(*fake);
  EXPECT_TRUE(Gone(start.value("pid", 0)));
  for (int child : start.value("children", nlohmann::json::array())) {
    EXPECT_TRUE(Eventually([&] { return Gone(child); })) << child;
  }
}

// The ports are picked free but not reserved: another program may bind one before the runner
// does. Such a start is made again on fresh ports; any other early exit, or a port taken every
// time, still fails the start.
TEST(SpawnTest, PortTakenBeforeTheRunnerBindsItStartsItAgain) {
  const struct {
    const char* name;
    int taken_starts;
    int configured_grpc_port;
    const char* taken;  // which port the runner finds taken
    bool ready;
    size_t starts;
  } cases[] = {
      {"taken once", 1, 0, "grpc", true, 2},
      {"taken twice", 2, 0, "grpc", true, 3},
      {"taken every time", 5, 0, "grpc", false, 3},
      {"configured port is not changed", 1, -1, "grpc", false, 1},
      // The HTTP port is ours to pick whatever the gRPC port: a configured one is kept.
      {"configured gRPC port, picked HTTP port taken once", 1, -1, "http", true, 2},
      {"configured gRPC port, picked HTTP port taken every time", 5, -1, "http", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Fake(fmt::format(R"({{"portTakenStarts": {}, "portTaken": "{}"}})",
                                 c.taken_starts, c.taken));
    ASSERT_TRUE(fake);
    TestLog log;
    auto cfg = testutil::FakeConfig(*fake);
    if (c.configured_grpc_port < 0) {
      const int port = corvalt::testing::UnusedFixedPort();
      ASSERT_NE(port, 0);
      cfg.GRPCPort = port;
    }
    auto p = Spawn(Context::Background(), log.logger, cfg);
    EXPECT_EQ(p.has_value(), c.ready) << (p ? "" : p.error().Message());
    if (!p) {
      EXPECT_EQ(p.error().Message(), "BT Runner startup: BT Runner exited: exit status 1");
    }
    // A free port picked for a later start can really be taken by another program meanwhile
    // (tests run in parallel), which costs one more start of the same kind.
    const size_t started = log.Count("BT Runner process started");
    if (c.ready) {
      EXPECT_GE(started, c.starts);
    } else {
      EXPECT_EQ(started, c.starts);
    }
    EXPECT_EQ(log.Count("BT Runner port was taken before the runner bound it; starting it again"),
              started - 1);
    if (p) {
      if (c.configured_grpc_port < 0) {
        EXPECT_EQ((*p)->BaseURL(), fmt::format("http://127.0.0.1:{}", cfg.GRPCPort));
      }
      EXPECT_TRUE((*p)->Stop());
    }
  }
}

// Another run's runner may bind our picked port before our runner does, and answer the health
// check while ours is still loading. Its answer must not make ours ready: every call of this run
// would go to that runner. Ours is held before it listens until its checks have reached the other
// one; let go, it finds the port taken and ends, which ends the start.
TEST(SpawnTest, AnotherRunnersAnswerOnOurPortIsNotTakenForOurs) {
  auto other_fake = Fake();
  ASSERT_TRUE(other_fake);
  TestLog other_log;
  auto other = Spawn(Context::Background(), other_log.logger, testutil::FakeConfig(*other_fake));
  ASSERT_TRUE(other) << other.error().Message();
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ((*other)->BaseURL().rfind(prefix, 0), 0u) << (*other)->BaseURL();
  const int port = std::stoi((*other)->BaseURL().substr(prefix.size()));
  auto checks = [&] {
    auto calls = other_fake->RpcCalls("Check");
    return calls ? calls->size() : size_t{0};
  };
  const size_t before = checks();  // its own start's

  corvalt::testing::TempDir dir("spawn-test");
  const std::string go = dir.Join("go");
  auto fake = Fake(nlohmann::json{{"listenWhen", go}}.dump());
  ASSERT_TRUE(fake);
  TestLog log;
  auto cfg = testutil::FakeConfig(*fake);
  cfg.GRPCPort = port;  // configured: the start is not made again elsewhere
  Result<std::unique_ptr<Process>> p = Fail(Error::New("not started"));
  std::atomic<bool> returned{false};
  std::thread spawn([&] {
    p = Spawn(Context::Background(), log.logger, cfg);
    returned = true;
  });
  // Our checks reach the other runner, which serves; ours is still not ready.
  bool reached = Eventually([&] { return checks() >= before + 2 || returned; });
  EXPECT_TRUE(reached);
  EXPECT_FALSE(returned.load()) << "the other runner's answer was taken for ours";
  std::ofstream(go).close();
  spawn.join();

  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "BT Runner startup: BT Runner exited: exit status 1");
  EXPECT_EQ(log.Count("BT Runner is ready"), 0u);
  EXPECT_EQ(log.Count("BT Runner port answered by another program; waiting for the runner itself"),
            1u);
  // The other runner saw health checks and nothing else of ours.
  auto calls = other_fake->Calls();
  ASSERT_TRUE(calls);
  for (const auto& c : *calls) {
    if (c.value("kind", "") == "rpc") {
      EXPECT_EQ(c.value("method", ""), "Check") << c.dump();
    }
  }
  EXPECT_TRUE((*other)->Stop());
}

TEST(SpawnTest, MissingNodeIsAStartError) {
  auto fake = Fake();
  ASSERT_TRUE(fake);
  TestLog log;
  auto cfg = testutil::FakeConfig(*fake);
  cfg.NodePath = "/nonexistent/corvalt-node";
  auto p = Spawn(Context::Background(), log.logger, cfg);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(
      p.error().Message().starts_with("starting BT Runner: start /nonexistent/corvalt-node"))
      << p.error().Message();
}

TEST(SpawnTest, CancelledWhileWaitingForReadiness) {
  auto fake = Fake(R"({"health": {"status": "SERVING_STATUS_NOT_SERVING"}})");
  ASSERT_TRUE(fake);
  TestLog log;
  auto run = Context::Background().WithCancel();
  std::thread canceller([&] {
    Eventually([&] { return log.Count("BT Runner health check returned non-serving status") > 0; });
    run.cancel();
  });
  auto p = Spawn(run.ctx, log.logger, testutil::FakeConfig(*fake));
  canceller.join();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "BT Runner startup: context canceled");
  EXPECT_TRUE(Gone(StartRecord(*fake).value("pid", 0)));
}

TEST(SpawnTest, VersionMismatchOnlyWarns) {
  auto fake = Fake(R"({"version": "1.2.1"})");
  ASSERT_TRUE(fake);
  TestLog log;
  auto cfg = testutil::FakeConfig(*fake);
  cfg.ExpectedVersion = "1.2.0";
  auto p = Spawn(Context::Background(), log.logger, cfg);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  auto warn = log.Entries("BT Runner version differs from the pinned bundle version");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  EXPECT_EQ(warn[0]["version"], "1.2.1");
  EXPECT_EQ(warn[0]["expected"], "1.2.0");
  EXPECT_EQ(log.Entries("BT Runner is ready").at(0)["version"], "1.2.1");
}

// A running runner whose whole group ignores the polite signals, started once per test.
class RunningRunnerTest : public ::testing::Test {
 protected:
  // Start() asserts inside a helper, which cannot stop the test body; a runner that cannot start
  // at all is caught here, where it can.
  void SetUp() override {
    auto ready = corvalt::testing::NodePeersReady();
    ASSERT_TRUE(ready) << ready.error().Message();
  }
  void Start(std::string_view scenario, const Context& ctx = Context::Background(),
             std::chrono::milliseconds shutdown = 0ms) {
    fake_ = Fake(scenario);
    ASSERT_TRUE(fake_);
    auto cfg = testutil::FakeConfig(*fake_);
    cfg.ShutdownTimeout = shutdown;
    auto p = Spawn(ctx, log_.logger, cfg);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    proc_ = std::move(*p);
    children_ = StartRecord(*fake_)["children"].get<std::vector<int>>();
  }
  // The signals the fake recorded, oldest first.
  std::vector<std::string> SignalsReceived() {
    std::vector<std::string> out;
    auto calls = fake_->Calls();
    EXPECT_TRUE(calls.has_value());
    if (!calls) return out;
    for (const auto& c : *calls) {
      if (c.value("kind", "") == "signal") out.push_back(c.value("signal", ""));
    }
    return out;
  }
  // Entries about this runner only: on a loaded machine the start may have met a taken port,
  // and the runner it ended then (logged as killed) was another process.
  size_t OfThisRunner(std::string_view msg) {
    size_t n = 0;
    for (const auto& e : log_.Entries(msg)) n += e.value("pid", 0) == proc_->PID() ? 1 : 0;
    return n;
  }
  void ExpectNoWordOfWindows() {
    for (const auto& e : log_.Entries()) {
      EXPECT_EQ(e.dump().find("Windows"), std::string::npos) << e.dump();
    }
  }
  void ExpectAllGone() {
    EXPECT_TRUE(Eventually([&] { return Gone(proc_->PID()); }));
    for (int child : children_) EXPECT_TRUE(Eventually([&] { return Gone(child); })) << child;
  }

  TestLog log_;
  std::unique_ptr<FakeBTRunner> fake_;
  std::unique_ptr<Process> proc_;
  std::vector<int> children_;
};

constexpr std::string_view kStubborn =
    R"({"ignoreSignals": true, "children": {"count": 2, "inheritOutput": true}})";

TEST_F(RunningRunnerTest, ConcurrentStopAndKillDoTheWorkOnce) {
  Start(kStubborn, Context::Background(), 300ms);
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&, i] {
      if (i % 2 == 0 ? proc_->Stop().has_value() : proc_->Kill().has_value()) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(OfThisRunner("BT Runner killed"), 1u);
  EXPECT_LE(OfThisRunner("Stopping BT Runner process"), 1u);
  EXPECT_TRUE(proc_->Exited());
  ExpectAllGone();
  // After the exit both return at once.
  EXPECT_TRUE(proc_->Stop().has_value());
  EXPECT_TRUE(proc_->Kill().has_value());
  EXPECT_EQ(OfThisRunner("BT Runner killed"), 1u);
}

TEST_F(RunningRunnerTest, StopSendsTheTerminationSignalAndTheGroupEndsWithIt) {
  // The runner ends on the signal; its helper ignores it and is killed with the group.
  Start(R"({"recordSignals": true, "children": {"count": 1}})", Context::Background(), 60s);
  ASSERT_TRUE(proc_->Stop().has_value());
  EXPECT_EQ(SignalsReceived(), std::vector<std::string>{"SIGTERM"});
  EXPECT_EQ(log_.Count("BT Runner did not exit within the grace period, killed it"), 0u);
  // It ended on the signal (the fake exits 0 once it has recorded it): nothing was killed, and
  // the line says so.
  EXPECT_EQ(OfThisRunner("BT Runner killed"), 0u);
  auto stopped = log_.Entries("BT Runner stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["status"], "exit status 0");
  ExpectAllGone();
  ExpectNoWordOfWindows();
}

TEST_F(RunningRunnerTest, StopKillsARunnerStillUpAfterTheShutdownTimeout) {
  Start(R"({"recordSignals": true, "ignoreSignals": true, "children": {"count": 1}})",
        Context::Background(), 300ms);
  ASSERT_TRUE(proc_->Stop().has_value());
  EXPECT_EQ(SignalsReceived(), std::vector<std::string>{"SIGTERM"});
  auto warned = log_.Entries("BT Runner did not exit within the grace period, killed it");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["grace"], 0.3);
  ExpectAllGone();
  ExpectNoWordOfWindows();
}

TEST_F(RunningRunnerTest, StopAfterTheRunnerExitedByItselfEndsItsGroup) {
  // The second health check makes the fake exit; its helper stays behind in the group.
  Start(R"({"methods": {"Check": [{}, {"exit": 0}]}, "children": {"count": 1}})");
  (void)proc_->RunnerClient().HealthCheck(Context::Background());
  ASSERT_TRUE(proc_->WaitExited(30s));
  EXPECT_FALSE(Gone(children_.at(0)));
  EXPECT_TRUE(proc_->Stop().has_value());
  EXPECT_EQ(OfThisRunner("BT Runner killed"), 0u);
  auto ended = log_.Entries("BT Runner had already exited");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["status"], "exit status 0");
  ExpectAllGone();
}

TEST_F(RunningRunnerTest, CancelledRunStillUpIsStoppedOnceAfterTheShutdownTimeout) {
  auto run = Context::Background().WithCancel();
  Start(kStubborn, run.ctx, 300ms);
  run.cancel();
  ASSERT_TRUE(proc_->WaitExited(30s));
  EXPECT_EQ(log_.Count("Run context canceled and BT Runner still up, stopping it"), 1u);
  // The runtime's own closing stops it again: no second kill. (The watcher's own stop may still
  // be logging when this returns.)
  EXPECT_TRUE(proc_->Stop().has_value());
  EXPECT_TRUE(Eventually([&] { return OfThisRunner("BT Runner killed") > 0; }));
  ExpectAllGone();
  EXPECT_EQ(OfThisRunner("BT Runner killed"), 1u);
}

TEST_F(RunningRunnerTest, CancelledRunWhoseRunnerExitsInTimeIsLeftAlone) {
  auto run = Context::Background().WithCancel();
  Start(R"({"methods": {"Check": [{}, {"exit": 0}]}})", run.ctx, 60s);
  run.cancel();
  (void)proc_->RunnerClient().HealthCheck(Context::Background());
  ASSERT_TRUE(proc_->WaitExited(30s));
  proc_.reset();  // ends the watcher
  EXPECT_EQ(log_.Count("Run context canceled and BT Runner still up, stopping it"), 0u);
}

TEST(ResolveRecorderExtensionTest, Candidates) {
  TestLog log;
  const corvalt::testing::TempDir root("corvalt-recorder");
  std::filesystem::create_directories(root / "recorder" / "build");
  ::unsetenv("CV_RECORDER_EXTENSION_PATH");
  EXPECT_EQ(ResolveRecorderExtension(root.string(), log.logger), "");
  EXPECT_EQ(log.Count("recorder extension not found; debug run continues without recorder/velaro"),
            1u);
  std::ofstream(root / "recorder" / "build" / "manifest.json") << "{}";
  EXPECT_EQ(ResolveRecorderExtension(root.string(), log.logger),
            (root / "recorder" / "build").string());
  EXPECT_EQ(ResolveRecorderExtension("", log.logger), "");
  ::setenv("CV_RECORDER_EXTENSION_PATH", "/does/not/exist", 1);
  EXPECT_EQ(ResolveRecorderExtension(root.string(), log.logger), "/does/not/exist");
  ::unsetenv("CV_RECORDER_EXTENSION_PATH");
}

}  // namespace
}  // namespace corvalt::agent::btrunner
