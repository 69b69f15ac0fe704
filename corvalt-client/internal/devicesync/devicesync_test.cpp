#include "corvalt-client/internal/devicesync/devicesync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/json/nlohmann.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/run_program.h"

namespace corvalt::client::devicesync {
namespace {

using namespace std::chrono_literals;
// The web application's side has no signal of its own: its state is polled.
using fakes::FakeWebApp;
using testing::Eventually;

constexpr char kScenario[] = R"({"agents": [{"uuid": "agent-1", "token": "token-1"}]})";

TEST(CutCodePointsTest, Table) {
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += "é";
  std::string e250;
  for (int i = 0; i < 250; ++i) e250 += "é";
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  std::vector<Case> cases = {
      {e300, 250, e250},
      {"abc", 250, "abc"},
      {"a€😀b", 3, "a€😀"},
      // A stray byte counts as one code point and is never split off a sequence.
      {"\xff\xff"
       "é",
       2, "\xff\xff"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CutCodePoints(c.in, c.n), c.want) << c.in;
}

class SyncerTest : public ::testing::Test {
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
    httpclient::Options ho;
    ho.wait = [](const Context&, SteadyClock::duration) { return true; };
    web_ = webapp::New(fake_->URL(), std::make_shared<httpclient::Client>(std::move(ho)));
    config::Config cfg;
    cfg.ExecutionMode = "go";
    cfg.DataDir = tmp_.path();
    std::filesystem::create_directories(tmp_.Join("config"));
    identity_ = identity::New(log_.logger, web_, cfg);
    registry_ = devices::NewRegistry();
    Options o;
    // Passes come from registry changes and pokes; the ticker stays out of the way.
    o.tick = 1h;
    o.after_pass = [this] {
      std::unique_lock lock(mu_);
      ++passes_;
      pass_thread_ = std::this_thread::get_id();
      if (pass_thread_ != test_thread_) {
        thread_local TaskThread counted(this);
      }
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
    };
    syncer_ = std::make_shared<Syncer>(registry_, log_.logger, web_, identity_, o);
  }
  void TearDown() override {
    Stop();
    // Joins the pass tasks, whose threads report to this fixture up to their exit, while the
    // fixture is still whole.
    syncer_.reset();
  }

  void Register() { ASSERT_TRUE(identity_->Register("agent-1", "token-1")); }
  void Start() {
    ASSERT_TRUE(syncer_->Start(Context::Background()));
    started_ = true;
    ASSERT_TRUE(AwaitPasses(1));
  }
  void Stop() {
    if (!started_) return;
    started_ = false;
    auto [ctx, cancel] = Context::Background().WithTimeout(10s);
    EXPECT_TRUE(syncer_->Stop(ctx));
    cancel();
  }
  bool AwaitPasses(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return passes_ >= n; });
  }
  int Passes() {
    std::lock_guard lock(mu_);
    return passes_;
  }
  // Waits until the threads of the pass tasks have ended. A task reports its last pass before it
  // leaves its loop, and a request made in between is run by that task; one made after its end
  // finds no pass running.
  bool AwaitNoPassTask() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return task_threads_ == 0; });
  }
  // Runs `change` and waits for the pass it causes.
  void AfterPass(const std::function<void()>& change) {
    int n = Passes();
    change();
    ASSERT_TRUE(AwaitPasses(n + 1));
  }
  // The device calls the fake received since the last look: "call udid" with the body.
  std::vector<std::pair<std::string, nlohmann::json>> TakeCalls() {
    auto s = fake_->ClientState();
    EXPECT_TRUE(s);
    auto all = nlohmann::json::parse(*s)["devices"];
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (size_t i = seen_; i < all.size(); ++i) {
      std::string call = all[i]["call"];
      if (!all[i]["udid"].is_null()) call += " " + all[i]["udid"].get<std::string>();
      out.emplace_back(call, all[i]["body"]);
    }
    seen_ = all.size();
    return out;
  }
  // The calls of the next moments, until at least `n` have arrived (at most the Eventually
  // limit): for calls that no pass waits for, such as the status call at start.
  std::vector<std::pair<std::string, nlohmann::json>> TakeAtLeast(size_t n) {
    std::vector<std::pair<std::string, nlohmann::json>> calls;
    const bool arrived = Eventually([&] {
      auto more = TakeCalls();
      calls.insert(calls.end(), more.begin(), more.end());
      return calls.size() >= n;
    });
    EXPECT_TRUE(arrived) << calls.size() << " of " << n << " calls";
    return calls;
  }
  static std::vector<std::string> Names(
      const std::vector<std::pair<std::string, nlohmann::json>>& c) {
    std::vector<std::string> out;
    for (const auto& [name, body] : c) out.push_back(name);
    return out;
  }
  static devices::Device Phone(std::string udid) {
    return {.UniqueID = std::move(udid),
            .Name = "google-pixel_7",
            .OSName = "ANDROID",
            .OSVersion = "14",
            .IsOnline = true,
            .IsInitialised = true};
  }

  // A pass task's thread, counted from its first pass (made under mu_) to its exit, which comes
  // after the task has left its loop.
  struct TaskThread {
    explicit TaskThread(SyncerTest* t) : test(t) { ++test->task_threads_; }
    ~TaskThread() {
      std::lock_guard lock(test->mu_);
      --test->task_threads_;
      test->cv_.notify_all();
    }
    SyncerTest* test;
  };

  static inline FakeWebApp* fake_ = nullptr;
  testing::TempDir tmp_;
  testing::CapturedLog log_;
  std::shared_ptr<webapp::Client> web_;
  std::shared_ptr<identity::Service> identity_;
  std::shared_ptr<devices::Registry> registry_;
  std::shared_ptr<Syncer> syncer_;
  bool started_ = false;
  size_t seen_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;
  std::thread::id pass_thread_;  // where the latest pass ran
  bool hold_ = false;            // keeps the loop inside its pass
  int task_threads_ = 0;         // pass tasks' threads that ran a pass and have not ended
  const std::thread::id test_thread_ = std::this_thread::get_id();
};

TEST_F(SyncerTest, CreatesUpdatesForgetsAndReportsOfflineAtStop) {
  Register();
  registry_->Upsert(Phone("A"));
  Start();
  // The status call and the first pass start together.
  auto calls = TakeAtLeast(2);
  std::sort(calls.begin(), calls.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ASSERT_THAT(Names(calls), ::testing::ElementsAre("createDevice", "deviceStatus"));
  EXPECT_EQ(calls[0].second["uniqueId"], "A");
  EXPECT_EQ(calls[1].second, nlohmann::json::object());

  // Nothing changed: nothing is sent.
  AfterPass([&] { syncer_->Poke(); });
  EXPECT_TRUE(TakeCalls().empty());

  // A changed record is updated by PUT.
  auto a = Phone("A");
  a.ScreenWidth = 720;
  a.ScreenHeight = 1600;
  AfterPass([&] { registry_->Upsert(a); });
  calls = TakeCalls();
  ASSERT_THAT(Names(calls), ::testing::ElementsAre("updateDevice A"));
  EXPECT_EQ(calls[0].second["screenWidth"], 720);

  // A long error goes out cut to 250 code points; the known record keeps it whole, so the
  // next pass does not send it again.
  std::string e300, e250;
  for (int i = 0; i < 300; ++i) e300 += "é";
  for (int i = 0; i < 250; ++i) e250 += "é";
  devices::Device b{.UniqueID = "B", .OSName = "ANDROID", .Error = e300};
  AfterPass([&] { registry_->Upsert(b); });
  calls = TakeCalls();
  ASSERT_THAT(Names(calls), ::testing::ElementsAre("createDevice"));
  EXPECT_EQ(calls[0].second["error"], e250);
  EXPECT_EQ(calls[0].second["isOnline"], false);
  AfterPass([&] { syncer_->Poke(); });
  EXPECT_TRUE(TakeCalls().empty());

  // Removed while online: one PUT with isOnline false, then forgotten.
  AfterPass([&] { registry_->Remove("A"); });
  calls = TakeCalls();
  ASSERT_THAT(Names(calls), ::testing::ElementsAre("updateDevice A"));
  EXPECT_EQ(calls[0].second["isOnline"], false);
  EXPECT_EQ(calls[0].second["screenWidth"], 720);
  AfterPass([&] { syncer_->Poke(); });
  EXPECT_TRUE(TakeCalls().empty());

  // Removed while offline: no call.
  AfterPass([&] { registry_->Remove("B"); });
  EXPECT_TRUE(TakeCalls().empty());

  // A device that comes back is created again.
  AfterPass([&] { registry_->Upsert(Phone("A")); });
  EXPECT_THAT(Names(TakeCalls()), ::testing::ElementsAre("createDevice"));

  // At stop the known online devices are reported offline; an offline one is not.
  AfterPass([&] { registry_->Upsert({.UniqueID = "C", .OSName = "ANDROID", .Error = "offline"}); });
  EXPECT_THAT(Names(TakeCalls()), ::testing::ElementsAre("createDevice"));
  Stop();
  calls = TakeCalls();
  ASSERT_THAT(Names(calls), ::testing::ElementsAre("updateDevice A"));
  EXPECT_EQ(calls[0].second["isOnline"], false);
  EXPECT_EQ(log_.Count("device offline on shutdown failed"), 0u);
}

TEST_F(SyncerTest, AFailedCreateFallsBackToUpdateAndFailuresAreRetried) {
  Register();
  ASSERT_TRUE(fake_->AddRoute(
      {.method = "POST", .path = "/api/agents/agent-1/devices", .status = 500, .body = "no"}));
  registry_->Upsert(Phone("A"));
  Start();
  auto calls = TakeAtLeast(2);  // the status call's own task may come last
  std::erase_if(calls, [](const auto& c) { return c.first == "deviceStatus"; });
  // The refused POST never reached the scenario; the PUT of that udid carried the record.
  ASSERT_THAT(Names(calls), ::testing::ElementsAre("updateDevice A"));
  EXPECT_EQ(calls[0].second["uniqueId"], "A");
  EXPECT_EQ(log_.Count("device create failed"), 0u);

  // Both refused: logged, kept out of the known devices and tried again on the next pass.
  ASSERT_TRUE(fake_->AddRoute({.method = "PUT",
                               .path = "/api/agents/agent-1/devices/B",
                               .status = 500,
                               .body = "busy",
                               .times = 1}));
  AfterPass([&] { registry_->Upsert(Phone("B")); });
  EXPECT_TRUE(TakeCalls().empty());
  auto warn = log_.Entries("device create failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["udid"], "B");
  EXPECT_EQ(warn[0]["error"], "http 500: busy");
  AfterPass([&] { syncer_->Poke(); });
  EXPECT_THAT(Names(TakeCalls()), ::testing::ElementsAre("updateDevice B"));

  // A failed update keeps the old known record, so the next pass sends it again.
  ASSERT_TRUE(fake_->AddRoute({.method = "PUT",
                               .path = "/api/agents/agent-1/devices/A",
                               .status = 500,
                               .body = "down",
                               .times = 1}));
  auto a = Phone("A");
  a.OSVersion = "15";
  AfterPass([&] { registry_->Upsert(a); });
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_EQ(log_.Count("device update failed"), 1u);
  AfterPass([&] { syncer_->Poke(); });
  auto again = TakeCalls();
  ASSERT_THAT(Names(again), ::testing::ElementsAre("updateDevice A"));
  EXPECT_EQ(again[0].second["osVersion"], "15");
}

TEST_F(SyncerTest, AFailedStatusCallIsLoggedOnce) {
  Register();
  ASSERT_TRUE(fake_->AddRoute({.method = "PUT",
                               .path = "/api/agents/agent-1/devices/status",
                               .status = 500,
                               .body = "down"}));
  Start();
  ASSERT_TRUE(Eventually([&] { return log_.Count("initial device status sync failed") > 0; }));
  Stop();
  auto warn = log_.Entries("initial device status sync failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["error"], "http 500: down");
}

TEST_F(SyncerTest, AStopThatOutrunsThePassSkipsTheOfflineReports) {
  Register();
  registry_->Upsert(Phone("A"));
  Start();
  ASSERT_EQ(TakeAtLeast(2).size(), 2u);  // the create and the status call
  {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  AfterPass([&] { syncer_->Poke(); });
  started_ = false;
  auto [ctx, cancel] = Context::Background().WithTimeout(50ms);
  EXPECT_TRUE(syncer_->Stop(ctx));
  cancel();
  EXPECT_EQ(log_.Count("device sync pass still running; offline reports skipped"), 1u);
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  cv_.notify_all();
  EXPECT_TRUE(TakeCalls().empty());
}

// A machine without devices costs its ticker no task: a pass with nothing to do ends on the
// caller. Once a device was sent, passes run on a task again, also after it left.
TEST_F(SyncerTest, APassWithNothingToDoStartsNoTask) {
  Register();
  Start();
  const auto here = std::this_thread::get_id();
  auto pass_thread = [&] {
    std::lock_guard lock(mu_);
    return pass_thread_;
  };
  EXPECT_EQ(pass_thread(), here);
  ASSERT_TRUE(
      Eventually([&] { return Names(TakeCalls()) == std::vector<std::string>{"deviceStatus"}; }));
  AfterPass([&] { syncer_->Poke(); });
  EXPECT_EQ(pass_thread(), here);

  AfterPass([&] { registry_->Upsert(Phone("A")); });
  EXPECT_NE(pass_thread(), here);
  AfterPass([&] { registry_->Remove("A"); });
  EXPECT_NE(pass_thread(), here);  // the offline report
  EXPECT_THAT(Names(TakeCalls()), ::testing::ElementsAre("createDevice", "updateDevice A"));
  ASSERT_TRUE(AwaitNoPassTask());
  AfterPass([&] { syncer_->Poke(); });
  EXPECT_EQ(pass_thread(), here);
  EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(SyncerTest, NothingIsSentWhileUnregistered) {
  registry_->Upsert(Phone("A"));
  Start();
  AfterPass([&] { registry_->Upsert(Phone("B")); });
  EXPECT_TRUE(TakeCalls().empty());

  // Registered later (on the dashboard): the next pass creates every device. The status call's
  // own task looks at the registration when it runs, which may be after this one.
  Register();
  AfterPass([&] { syncer_->Poke(); });
  auto calls = TakeCalls();
  std::erase_if(calls, [](const auto& c) { return c.first == "deviceStatus"; });
  EXPECT_THAT(Names(calls), ::testing::ElementsAre("createDevice", "createDevice"));
}

}  // namespace
}  // namespace corvalt::client::devicesync
