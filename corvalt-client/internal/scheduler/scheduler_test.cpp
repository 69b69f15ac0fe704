#include "corvalt-client/internal/scheduler/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/identity/identity.h"
#include "foundation/json/nlohmann.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvalt::testing::Eventually;
using fakes::FakeWebApp;
using ::testing::HasSubstr;

constexpr char kScenario[] = R"({"agents": [{"uuid": "agent-1", "token": "token-1"}]})";

// The loop's clock, moved by the test: a loop rests in each wait until the test moves the clock
// past it, so every tick runs exactly when the test says and nothing sleeps.
class Stepper {
 public:
  // Blocks until the loop has entered its n-th wait, i.e. the tick before it is done.
  bool AwaitWaits(size_t n) { return clock_->AwaitWaits(n); }
  // Ends the current wait and returns once the following tick is done.
  bool Step() {
    const size_t n = clock_->Waits().size() + 1;
    clock_->Advance(Last());
    return AwaitWaits(n);
  }
  std::chrono::nanoseconds Last() {
    auto waits = clock_->Waits();
    return waits.empty() ? 0ns : waits.back();
  }
  LoopOptions Options() {
    LoopOptions o;
    o.timer = timer_;
    // Alternately the lowest and the highest draw, so both ends of the jitter are seen.
    o.rand = [this](int64_t n) {
      std::lock_guard lock(mu_);
      return (draws_++ % 2 == 0) ? int64_t{0} : n - 1;
    };
    return o;
  }

 private:
  std::mutex mu_;
  int draws_ = 0;
  std::shared_ptr<lifecycle::ManualClock> clock_ = std::make_shared<lifecycle::ManualClock>();
  std::shared_ptr<lifecycle::Timer> timer_ = std::make_shared<lifecycle::Timer>(clock_);
};

struct Dispatched {
  webapp::Environment env;
  webapp::TraceHeaders trace;
};

class FakeDispatcher final : public dispatch::Sink {
 public:
  int ActiveCount() const override { return 2; }
  // Records the execution; the one HoldId names waits for Release (or the end of its context),
  // as a run whose driver is slow to come up does.
  Status Dispatch(const Context& ctx, const webapp::Environment& env,
                  const webapp::TraceHeaders& trace) override {
    std::unique_lock lock(mu_);
    got_.push_back({env, trace});
    cv_.notify_all();
    if (env.EnvironmentResultID == hold_id_) {
      cv_.wait(lock, ctx.StopToken(), [&] { return released_; });
    }
    if (env.EnvironmentResultID == fail_id_) return Failf("backend refused");
    return Ok();
  }
  // The executions dispatched so far, by id.
  std::vector<Dispatched> Got() {
    std::lock_guard lock(mu_);
    auto got = got_;
    std::stable_sort(got.begin(), got.end(), [](const Dispatched& a, const Dispatched& b) {
      return a.env.EnvironmentResultID < b.env.EnvironmentResultID;
    });
    return got;
  }
  // Until `n` executions have reached the dispatcher.
  bool AwaitGot(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return got_.size() >= n; });
  }
  void FailId(int64_t id) { fail_id_ = id; }
  void HoldId(int64_t id) { hold_id_ = id; }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Dispatched> got_;
  int64_t fail_id_ = -1;
  int64_t hold_id_ = -1;
  bool released_ = false;
};

class RecordingToggle final : public DispatchToggle {
 public:
  void SetEnabled(bool on) override {
    std::lock_guard lock(mu_);
    calls_.push_back(on);
  }
  std::vector<bool> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> calls_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = FakeWebApp::Start();
    ASSERT_TRUE(f) << f.error().Message();
    fake_ = std::move(*f).release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(fake_->Reset());
    ASSERT_TRUE(fake_->SetClientScenario(kScenario));
    root_ = tmp_.Join("root");
    data_ = tmp_.Join("local/agent/data");
    legacy_ = tmp_.Join("legacy");
    fs::create_directories(root_);
    fs::create_directories(data_ + "/config");

    httpclient::Options ho;
    ho.headers.user_agent = "CorvaltAgent";
    ho.wait = [](const Context&, SteadyClock::duration) { return true; };
    auto http = std::make_shared<httpclient::Client>(std::move(ho));
    web_ = webapp::New(fake_->URL(), http);

    level_ = log::AtomicLevel(log::Level::kInfo);
    log::LoggerOptions lo;
    lo.outputs = {{log::NewConsoleEncoder(), console_, level_},
                  {log::NewJsonEncoder(), file_, level_}};
    logger_ = log::Logger(std::move(lo));

    cfg_.ExecutionMode = "go";
    cfg_.StarterPort = 8585;
    cfg_.RootDir = root_;
    cfg_.DataDir = data_;
    cfg_.AgentVersion = "1.2.3";
    identity_ = identity::New(logger_, web_, cfg_);
    ASSERT_TRUE(identity_->Register("agent-1", "token-1"));

    beat_deps_ = HeartbeatDeps{.cfg = cfg_,
                               .log = logger_,
                               .log_level = level_,
                               .web = web_,
                               .identity = identity_,
                               .progress = std::make_shared<lifecycle::Tracker>(),
                               .devices = devices::NewRegistry(),
                               .skiff = lifecycle::NewSkiffRelease(),
                               .trigger = lifecycle::NewTrigger(),
                               .log_upload = lifecycle::NewTrigger()};

    dispatcher_ = std::make_shared<FakeDispatcher>();
    toggle_ = std::make_shared<RecordingToggle>();
    runs_ = std::make_shared<RunScheduler>(
        dispatcher_, RunDeps{logger_, web_, identity_, termination_}, poll_.Options());
    HeartbeatOptions ho2;
    ho2.loop = beat_.Options();
    ho2.detect = [](bool, const std::string&) -> Result<std::vector<devices::Browser>> {
      return Failf("no browsers here");
    };
    ho2.hostname = [] { return std::string("host-a"); };
    ho2.os_version = [] { return std::string("12"); };
    ho2.legacy_data_dir = [this]() -> Result<std::string> { return legacy_; };
    ho2.docker_env = [] { return false; };
    beat_options_ = std::move(ho2);
    heartbeat_ = std::make_shared<HeartbeatScheduler>(runs_, toggle_, beat_deps_, beat_options_);
  }


  void TearDown() override { Stop(); }

  // Both modules started, in the module table's order; returns after each has ticked once.
  void StartBoth() {
    // Built again: a test may have changed the dependencies since the set-up.
    heartbeat_ = std::make_shared<HeartbeatScheduler>(runs_, toggle_, beat_deps_, beat_options_);
    ASSERT_TRUE(runs_->Start(Context::Background()));
    ASSERT_TRUE(heartbeat_->Start(Context::Background()));
    started_ = true;
    ASSERT_TRUE(poll_.AwaitWaits(1));
    ASSERT_TRUE(beat_.AwaitWaits(1));
  }
  void Stop() {
    if (!started_) return;
    started_ = false;
    auto [ctx, cancel] = Context::Background().WithTimeout(10s);
    EXPECT_TRUE(heartbeat_->Stop(ctx));
    EXPECT_TRUE(runs_->Stop(ctx));
    cancel();
  }

  nlohmann::json State() {
    auto s = fake_->ClientState();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? nlohmann::json::parse(*s) : nlohmann::json{};
  }
  size_t Heartbeats() { return State()["heartbeats"].size(); }
  int Polls() { return State()["polls"].get<int>(); }
  std::vector<nlohmann::json> FileEntries() {
    std::vector<nlohmann::json> out;
    for (const auto& line : file_->Lines()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  bool Logged(std::string_view level, std::string_view msg) {
    for (const auto& e : FileEntries()) {
      if (e["level"] == level && e["msg"] == msg) return true;
    }
    return false;
  }
  nlohmann::json Entry(std::string_view msg) {
    for (const auto& e : FileEntries()) {
      if (e["msg"] == msg) return e;
    }
    return nullptr;
  }
  static void Touch(const std::string& p) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "x";
  }

  static inline FakeWebApp* fake_ = nullptr;
  corvalt::testing::TempDir tmp_{"scheduler-test"};
  std::string root_, data_, legacy_;
  std::shared_ptr<webapp::Client> web_;
  std::shared_ptr<log::MemorySink> console_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<log::MemorySink> file_ = std::make_shared<log::MemorySink>();
  log::AtomicLevel level_;
  log::Logger logger_;
  config::Config cfg_;
  std::shared_ptr<identity::Service> identity_;
  // The heartbeat's dependencies, kept for the tests to reach: a heartbeat made later takes
  // them as they are then.
  HeartbeatDeps beat_deps_;
  std::shared_ptr<lifecycle::Termination> termination_ = lifecycle::NewTermination();
  Stepper poll_, beat_;
  std::shared_ptr<FakeDispatcher> dispatcher_;
  std::shared_ptr<RecordingToggle> toggle_;
  std::shared_ptr<RunScheduler> runs_;
  HeartbeatOptions beat_options_;
  std::shared_ptr<HeartbeatScheduler> heartbeat_;
  bool started_ = false;
};

// ---- the loop ----

TEST(LoopTest, WaitIsJitteredAroundTheIntervalWithIntegerDivisions) {
  std::vector<int64_t> asked;
  auto low = [&](int64_t n) {
    asked.push_back(n);
    return int64_t{0};
  };
  auto high = [&](int64_t n) { return n - 1; };
  EXPECT_EQ(JitteredWait(5'000'000'000, low), 4'500'000'000);
  EXPECT_EQ(JitteredWait(5'000'000'000, high), 5'500'000'000 - 1);
  EXPECT_EQ(asked, std::vector<int64_t>{1'000'000'000});
  // 19 / 10 = 1 and 19 / 5 = 3: [18, 21).
  EXPECT_EQ(JitteredWait(19, low), 18);
  EXPECT_EQ(JitteredWait(19, high), 20);
  // Below 5 ns there is nothing to draw from.
  EXPECT_EQ(JitteredWait(4, high), 4);
}

TEST(LoopTest, TriggerFiredDuringATickEndsTheNextWaitAndKeepsOneSignal) {
  auto trigger = lifecycle::NewTrigger();
  Stepper clock;
  std::atomic<int> ticks{0};
  auto tick = [&](const Context&) {
    if (++ticks == 1) {
      for (int i = 0; i < 3; ++i) trigger->Fire();
    }
  };
  // A wait of an hour that the clock never reaches: only the trigger brings the second tick.
  LoopTask task;
  task.StartLoop(
      Context::Background(), tick, [] { return int64_t{3600} * 1'000'000'000; }, trigger,
      clock.Options());
  ASSERT_TRUE(clock.AwaitWaits(1)) << "the wait after the second tick";
  task.Stop(Context::Background());
  EXPECT_EQ(ticks.load(), 2);
  EXPECT_FALSE(trigger->TryTake()) << "three fires leave one signal, and the wait took it";
}

TEST(LoopTest, StopWaitsForTheLoopAndAStoppedTaskStopsAtOnce) {
  LoopTask task;
  std::mutex mu;
  std::condition_variable cv;
  bool began = false;
  std::atomic<bool> ended{false};
  task.StartLoop(
      Context::Background(),
      [&](const Context& ctx) {
        {
          std::lock_guard lock(mu);
          began = true;
        }
        cv.notify_all();
        while (!ctx.Done()) ctx.SleepFor(1h);
        ended = true;
      },
      [] { return int64_t{1'000'000'000}; }, nullptr, {});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return began; }));
  }
  task.Stop(Context::Background());
  EXPECT_TRUE(ended);
  task.Stop(Context::Background());
  LoopTask never;
  never.Stop(Context::Background());
}

// ---- heartbeat ----

TEST_F(SchedulerTest, AgentDTOIsTheGoldenBody) {
  Touch(legacy_ + "/config/agent.properties");
  Touch(tmp_.Join("local/agent/.data-migrated"));
  StartBoth();
  auto requests = fake_->Requests();
  ASSERT_TRUE(requests);
  std::string body;
  for (const auto& r : *requests) {
    if (r.method == "PUT" && r.path == "/api/agents/agent-1") body = r.body;
  }
  std::string golden = R"({"uniqueId":"agent-1","hostName":"host-a","os":4,"osVersion":"12",)"
                       R"("system":{"hostName":"host-a","osType":"LINUX","osVersion":"12",)"
                       R"("systemType":4,"agentHttpsPort":8585},"browserList":null,)"
                       R"("mobileEnabled":true,"isDocker":false,"agentHttpsPort":8585,)"
                       R"("agentVersion":"1.2.3","executionMode":"go","paths":{"rootDir":")" +
                       root_ + R"(","dataDir":")" + data_ +
                       R"(","legacyDataDirPresent":true,"migrated":true}})";
  EXPECT_EQ(body, golden);
  EXPECT_TRUE(Logged("warn", "browser detection failed; heartbeat sent with empty list"));
  EXPECT_EQ(beat_deps_.progress->Snapshot().tasks[0].state, "completed");
}

TEST_F(SchedulerTest, PathsBlockAndMobileFlagFollowTheMachine) {
  // The legacy folder without identity, no marker, mobile support off, container mode.
  fs::create_directories(legacy_);
  beat_deps_.cfg.IsMobileDisabled = true;
  beat_deps_.cfg.IsDocker = true;
  StartBoth();
  auto hb = State()["heartbeats"][0];
  EXPECT_EQ(hb["paths"]["legacyDataDirPresent"], false);
  EXPECT_EQ(hb["paths"]["migrated"], false);
  EXPECT_EQ(hb["mobileEnabled"], false);
  EXPECT_EQ(hb["isDocker"], true);
  EXPECT_FALSE(hb.contains("deviceList"));

  // A legacy folder that is the data directory itself is not "present" even with an identity.
  Touch(data_ + "/config/agent.properties");
  legacy_ = data_;
  devices::Device d;
  d.UniqueID = "emulator-5554";
  d.OSName = "ANDROID";
  beat_deps_.devices->Upsert(d);
  ASSERT_TRUE(beat_.Step());
  hb = State()["heartbeats"][1];
  EXPECT_EQ(hb["paths"]["legacyDataDirPresent"], false);
  ASSERT_EQ(hb["deviceList"].size(), 1u);
  EXPECT_EQ(hb["deviceList"][0]["uniqueId"], "emulator-5554");
}

TEST_F(SchedulerTest, RepliesAreAppliedInOrder) {
  StartBoth();
  ASSERT_EQ(runs_->PollInterval(), 15s);
  ASSERT_EQ(heartbeat_->HeartbeatInterval(), 30s);
  // The first tick had the scenario's empty settings: stream off, Skiff record empty.
  ASSERT_EQ(toggle_->Calls(), std::vector<bool>{false});

  struct Row {
    const char* settings;
    std::chrono::nanoseconds poll;
    bool stream;
    std::string skiff;
    bool force;
  };
  const Row rows[] = {
      {R"({"pollIntervalSeconds":5,"dispatchMode":"push","latestSkiffVersion":"2.1.0",
           "forceUpgradeSkiff":true,"sendLogs":true})",
       5s, true, "2.1.0", true},
      {R"({"pollIntervalSeconds":0,"dispatchMode":"PUSH","sendLogs":true})", 5s, false, "", false},
      {R"({"pollIntervalSeconds":-1,"sendLogs":true,"dispatchMode":"push"})", 5s, true, "", false},
      {R"({"isObsolete":true})", 5s, false, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.settings);
    ASSERT_TRUE(fake_->SetClientScenario(std::string(R"({"settings":)") + row.settings + "}"));
    ASSERT_TRUE(beat_.Step());
    EXPECT_EQ(runs_->PollInterval(), row.poll);
    EXPECT_EQ(toggle_->Calls().back(), row.stream);
    EXPECT_EQ(beat_deps_.skiff->LatestVersion(), row.skiff);
    EXPECT_EQ(beat_deps_.skiff->ForceUpgrade(), row.force);
  }
  EXPECT_EQ(toggle_->Calls().size(), 5u);
  // Three replies asked for logs: one pending upload.
  EXPECT_TRUE(beat_deps_.log_upload->TryTake());
  EXPECT_FALSE(beat_deps_.log_upload->TryTake());
  EXPECT_TRUE(Logged("info", "webapp reports agent obsolete; upgrade module will handle"));

  // The poll's waits follow the new interval from its next wait on: [4.5 s, 5.5 s).
  EXPECT_GE(poll_.Last(), 13500ms);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(poll_.Step());
    EXPECT_GE(poll_.Last(), 4500ms);
    EXPECT_LT(poll_.Last(), 5500ms);
  }
}

// Intervals the web application sets are kept within 1 s .. 24 h: a huge one used to overflow
// into a wait of almost nothing (a flood of heartbeats).
TEST_F(SchedulerTest, ServerSetIntervalsAreClamped) {
  StartBoth();
  struct Row {
    const char* settings;
    std::chrono::nanoseconds poll, beat;
    bool warned;
  } rows[] = {
      {R"({"pollIntervalSeconds":9223372037,"heartbeatIntervalSeconds":9223372037})", 24h, 24h,
       true},
      {R"({"pollIntervalSeconds":2,"heartbeatIntervalSeconds":9007199254740991})", 2s, 24h, true},
      {R"({"pollIntervalSeconds":86400,"heartbeatIntervalSeconds":86400})", 24h, 24h, false},
      {R"({"pollIntervalSeconds":86401,"heartbeatIntervalSeconds":1})", 24h, 1s, true},
      {R"({"pollIntervalSeconds":1,"heartbeatIntervalSeconds":3})", 1s, 3s, false},
      // Zero and negative values leave the intervals alone.
      {R"({"pollIntervalSeconds":0,"heartbeatIntervalSeconds":-9223372036854775808})", 1s, 3s,
       false},
  };
  size_t warnings = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.settings);
    ASSERT_TRUE(fake_->SetClientScenario(std::string(R"({"settings":)") + row.settings + "}"));
    ASSERT_TRUE(beat_.Step());
    EXPECT_EQ(runs_->PollInterval(), row.poll);
    EXPECT_EQ(heartbeat_->HeartbeatInterval(), row.beat);
    size_t now = 0;
    for (const auto& e : FileEntries()) {
      if (e["level"] == "warn" && e["msg"] == "clamping interval set by the web application") ++now;
    }
    EXPECT_EQ(now > warnings, row.warned);
    warnings = now;
  }
  // The next heartbeat waits about 3 s, not a wrapped-around instant.
  ASSERT_TRUE(beat_.Step());
  EXPECT_GE(beat_.Last(), 2700ms);
  EXPECT_LT(beat_.Last(), 3300ms);
}

TEST_F(SchedulerTest, PushedLogLevel) {
  StartBoth();
  ASSERT_TRUE(fake_->SetClientScenario(R"({"settings":{"logLevel":"loud"}})"));
  ASSERT_TRUE(beat_.Step());
  // The entry's own level and the field "level" share the key, so look at the line itself.
  std::string line;
  for (const auto& l : file_->Lines()) {
    if (l.find("ignoring invalid pushed log level") != std::string::npos) line = l;
  }
  EXPECT_THAT(line, HasSubstr(R"("level":"warn")"));
  EXPECT_THAT(line, HasSubstr(R"("level":"loud")"));
  EXPECT_EQ(level_.Get(), log::Level::kInfo);

  ASSERT_TRUE(fake_->SetClientScenario(
      R"({"settings":{"logLevel":"DEBUG","heartbeatIntervalSeconds":7}})"));
  ASSERT_TRUE(beat_.Step());
  EXPECT_EQ(level_.Get(), log::Level::kDebug);
  EXPECT_EQ(heartbeat_->HeartbeatInterval(), 7s);
  EXPECT_GE(beat_.Last(), 6300ms);
  EXPECT_LT(beat_.Last(), 7700ms);
  // A debug line of the next poll tick reaches both outputs.
  termination_->Mark();
  ASSERT_TRUE(poll_.Step());
  EXPECT_THAT(console_->Text(), HasSubstr("run-scheduler tick skipped (draining)"));
  EXPECT_THAT(file_->Text(), HasSubstr("run-scheduler tick skipped (draining)"));
}

// ---- poll ----

TEST_F(SchedulerTest, PollDispatchesEveryEnvironmentWithTheTraceHeaders) {
  StartBoth();
  dispatcher_->FailId(2);
  ASSERT_TRUE(fake_->QueueEnvironments(
      {R"({"environmentResultId":1,"dedupId":"d1"})", R"({"environmentResultId":2})",
       R"({"environmentResultId":3, "name":"third"})"},
      {{"X-Request-Id", "req-9"}, {"X-Tenant-Schema", "t1"}, {"X-Origin-Request-Id", "o-7"}}));
  ASSERT_TRUE(poll_.Step());
  ASSERT_TRUE(dispatcher_->AwaitGot(3));
  ASSERT_TRUE(Eventually([&] { return !Entry("dispatch failed").is_null(); }));
  auto got = dispatcher_->Got();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].env.EnvironmentResultID, i + 1);
    EXPECT_EQ(got[i].trace.RequestID, "req-9");
    EXPECT_EQ(got[i].trace.TenantSchema, "t1");
    EXPECT_EQ(got[i].trace.OriginRequestID, "o-7");
  }
  EXPECT_EQ(got[2].env.Raw, R"({"environmentResultId":3, "name":"third"})");
  auto received = Entry("received executions");
  EXPECT_EQ(received["count"], 3);
  EXPECT_EQ(received["request_id"], "req-9");
  auto failed = Entry("dispatch failed");
  EXPECT_EQ(failed["level"], "error");
  EXPECT_EQ(failed["env_result_id"], 2);
  EXPECT_THAT(failed["error"].get<std::string>(), HasSubstr("backend refused"));
  // The active count travels with the poll.
  auto requests = fake_->Requests();
  ASSERT_TRUE(requests);
  bool seen = false;
  for (const auto& r : *requests) {
    if (r.path == "/api/agents/executions/agent-1") {
      seen = true;
      EXPECT_EQ(r.query, "activeExecutionsCount=2");
    }
  }
  EXPECT_TRUE(seen);
}

// A run whose preparation takes long (a desktop driver coming up) holds up neither the other
// runs of its poll nor the next poll; the scheduler's stop ends its wait.
TEST_F(SchedulerTest, ASlowDispatchHoldsUpNoOtherRun) {
  StartBoth();
  dispatcher_->HoldId(1);
  ASSERT_TRUE(
      fake_->QueueEnvironments({R"({"environmentResultId":1})", R"({"environmentResultId":2})"}));
  ASSERT_TRUE(poll_.Step());
  ASSERT_TRUE(dispatcher_->AwaitGot(2));
  ASSERT_TRUE(fake_->QueueEnvironments({R"({"environmentResultId":3})"}));
  ASSERT_TRUE(poll_.Step());
  ASSERT_TRUE(dispatcher_->AwaitGot(3));
  auto got = dispatcher_->Got();
  EXPECT_EQ(got[2].env.EnvironmentResultID, 3);
  // Still held: the stop's end of the loop's context ends it.
  Stop();
  EXPECT_FALSE(Logged("error", "dispatch failed"));
}

TEST_F(SchedulerTest, ABadSecondEnvironmentDispatchesNeither) {
  StartBoth();
  ASSERT_TRUE(fake_->QueueEnvironments({R"({"environmentResultId":1})", R"(not json)"}));
  ASSERT_TRUE(poll_.Step());
  EXPECT_TRUE(dispatcher_->Got().empty());
  EXPECT_TRUE(Logged("warn", "run-scheduler poll failed"));
  EXPECT_FALSE(Logged("info", "received executions"));
}

TEST_F(SchedulerTest, DrainingSkipsOnlyThePoll) {
  StartBoth();
  int polls = Polls();
  size_t beats = Heartbeats();
  termination_->Mark();
  ASSERT_TRUE(poll_.Step());
  ASSERT_TRUE(beat_.Step());
  EXPECT_EQ(Polls(), polls);
  EXPECT_EQ(Heartbeats(), beats + 1);
  termination_->Unmark();
  ASSERT_TRUE(poll_.Step());
  EXPECT_EQ(Polls(), polls + 1);
}

TEST_F(SchedulerTest, DeletedOnPollClearsIdentityAndBothWorkAgainAfterRegister) {
  StartBoth();
  ASSERT_TRUE(fake_->AddRoute(
      {.method = "GET", .path = "/api/agents/executions/agent-1", .status = 404, .times = 1}));
  ASSERT_TRUE(poll_.Step());
  EXPECT_FALSE(identity_->IsRegistered());
  EXPECT_EQ(identity_->UUID(), "");

  int polls = Polls();
  size_t beats = Heartbeats();
  level_.Set(log::Level::kDebug);
  ASSERT_TRUE(beat_.Step());
  ASSERT_TRUE(poll_.Step());
  EXPECT_EQ(Heartbeats(), beats);
  EXPECT_EQ(Polls(), polls);
  EXPECT_TRUE(Logged("debug", "heartbeat tick skipped (unregistered)"));
  EXPECT_TRUE(Logged("debug", "run-scheduler tick skipped (unregistered)"));

  // Registered again (the dashboard): both loops are still there and work with the identity.
  ASSERT_TRUE(identity_->Register("agent-1", "token-1"));
  ASSERT_TRUE(beat_.Step());
  ASSERT_TRUE(poll_.Step());
  EXPECT_EQ(Heartbeats(), beats + 1);
  EXPECT_EQ(Polls(), polls + 1);
}

TEST_F(SchedulerTest, DeletedOnHeartbeatClearsIdentityAndOtherFailuresKeepSettings) {
  StartBoth();
  ASSERT_TRUE(fake_->SetClientScenario(R"({"settings":{"pollIntervalSeconds":9}})"));
  ASSERT_TRUE(fake_->AddRoute({.method = "PUT",
                               .path = "/api/agents/agent-1",
                               .status = 500,
                               .json = R"({"pollIntervalSeconds":3})",
                               .times = 1}));
  ASSERT_TRUE(beat_.Step());
  EXPECT_TRUE(Logged("warn", "heartbeat sync failed"));
  EXPECT_EQ(runs_->PollInterval(), 15s);
  EXPECT_TRUE(identity_->IsRegistered());

  ASSERT_TRUE(fake_->DeleteAgent("agent-1"));
  ASSERT_TRUE(beat_.Step());
  EXPECT_FALSE(identity_->IsRegistered());
  EXPECT_FALSE(Logged("error", "deregister failed"));
}

// The run poller sees the machine deleted while the heartbeat looks for browsers (which takes
// a while): the heartbeat then skips its call rather than send the details under an empty id
// (it warned "heartbeat sync failed: webapp: invalid path segment" on a second scripts/run).
TEST_F(SchedulerTest, AHeartbeatWhoseIdentityIsClearedDuringItsTickMakesNoCall) {
  HeartbeatOptions o;
  o.loop = beat_.Options();
  o.detect = [this](bool, const std::string&) -> Result<std::vector<devices::Browser>> {
    EXPECT_TRUE(identity_->Deregister());
    return std::vector<devices::Browser>{};
  };
  o.hostname = [] { return std::string("host-a"); };
  o.legacy_data_dir = [this]() -> Result<std::string> { return legacy_; };
  o.docker_env = [] { return false; };
  auto hb = std::make_shared<HeartbeatScheduler>(runs_, toggle_, beat_deps_, std::move(o));
  ASSERT_TRUE(hb->Start(Context::Background()));
  ASSERT_TRUE(beat_.AwaitWaits(1));
  EXPECT_EQ(Heartbeats(), 0u);
  EXPECT_FALSE(Logged("warn", "heartbeat sync failed"));
  auto [ctx, cancel] = Context::Background().WithTimeout(10s);
  EXPECT_TRUE(hb->Stop(ctx));
  cancel();
}

// Looking for browsers (seconds when one hangs on "--version") delays only the first heartbeat:
// each later one carries the list of the scan that followed the heartbeat before it.
TEST_F(SchedulerTest, BrowserScansFollowEveryHeartbeatButTheFirst) {
  HeartbeatOptions o;
  o.loop = beat_.Options();
  std::vector<size_t> beats_at_scan;  // written by the loop task, read between its ticks
  o.detect = [&](bool, const std::string&) -> Result<std::vector<devices::Browser>> {
    beats_at_scan.push_back(Heartbeats());
    return std::vector<devices::Browser>{
        {.Name = "chrome", .Version = std::to_string(beats_at_scan.size()) + ".0", .Arch = 64}};
  };
  o.hostname = [] { return std::string("host-a"); };
  o.legacy_data_dir = [this]() -> Result<std::string> { return legacy_; };
  o.docker_env = [] { return false; };
  auto hb = std::make_shared<HeartbeatScheduler>(runs_, toggle_, beat_deps_, std::move(o));
  ASSERT_TRUE(hb->Start(Context::Background()));
  ASSERT_TRUE(beat_.AwaitWaits(1));
  ASSERT_TRUE(beat_.Step());
  ASSERT_TRUE(beat_.Step());
  auto [ctx, cancel] = Context::Background().WithTimeout(10s);
  EXPECT_TRUE(hb->Stop(ctx));
  cancel();
  // The first scan before the first call; then one after each later call.
  EXPECT_EQ(beats_at_scan, (std::vector<size_t>{0, 2, 3}));
  auto beats = State()["heartbeats"];
  ASSERT_EQ(beats.size(), 3u);
  std::vector<std::string> versions;
  for (const auto& b : beats) versions.push_back(b["browserList"][0]["version"].get<std::string>());
  EXPECT_EQ(versions, (std::vector<std::string>{"1.0", "1.0", "2.0"}));
}

TEST_F(SchedulerTest, HeartbeatTriggerSendsAHeartbeatWithoutWaitingTheInterval) {
  // Real waits of 30 s: only the trigger (the dashboard's registration) can bring the second.
  HeartbeatOptions o;
  o.detect = [](bool, const std::string&) { return Result<std::vector<devices::Browser>>{}; };
  o.hostname = [] { return std::string("host-a"); };
  o.legacy_data_dir = [this]() -> Result<std::string> { return legacy_; };
  auto hb = std::make_shared<HeartbeatScheduler>(runs_, toggle_, beat_deps_, std::move(o));
  ASSERT_TRUE(hb->Start(Context::Background()));
  auto await_beats = [&](size_t n) {
    for (int i = 0; i < 2000 && Heartbeats() < n; ++i) Context::Background().SleepFor(5ms);
    return Heartbeats();
  };
  EXPECT_EQ(await_beats(1), 1u);
  beat_deps_.trigger->Fire();
  EXPECT_EQ(await_beats(2), 2u);
  auto [ctx, cancel] = Context::Background().WithTimeout(10s);
  EXPECT_TRUE(hb->Stop(ctx));
  cancel();
}

TEST_F(SchedulerTest, UnregisteredTicksLeaveBrowserScanPending) {
  ASSERT_TRUE(identity_->Deregister());
  StartBoth();
  ASSERT_TRUE(beat_.Step());
  EXPECT_EQ(beat_deps_.progress->Snapshot().tasks[0].state, "pending");
  EXPECT_EQ(Heartbeats(), 0u);
  EXPECT_EQ(Polls(), 0);
}

TEST_F(SchedulerTest, ModulesRunOnlyInGoAndBoth) {
  for (const auto& [mode, want] : std::vector<std::pair<std::string, bool>>{
           {"go", true}, {"both", true}, {"java", false}, {"bogus", false}}) {
    config::Config c;
    c.ExecutionMode = mode;
    EXPECT_EQ(runs_->Enabled(c, {}), want) << mode;
    EXPECT_EQ(heartbeat_->Enabled(c, {}), want) << mode;
  }
  runs_->SetPollInterval(0s);
  runs_->SetPollInterval(-5s);
  EXPECT_EQ(runs_->PollInterval(), 0s);
  runs_->SetPollInterval(3s);
  StartBoth();  // an interval set before the start is kept
  EXPECT_EQ(runs_->PollInterval(), 3s);
}

}  // namespace
}  // namespace corvalt::client::scheduler
