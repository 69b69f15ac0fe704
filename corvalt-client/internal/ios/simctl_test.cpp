#include "corvalt-client/internal/ios/simctl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/fakes/ios/fake_ios.h"
#include "testing/support/captured_log.h"

namespace corvalt::client::ios {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json SimOut(const std::string& text, int code = 0) {
  return {{"out", json::array({json::array({"stdout", text})})}, {"exit", code}};
}

json SimRule(const std::string& match, json seq) { return {{"match", match}, {"seq", seq}}; }

std::string DeviceList(const json& by_runtime) { return json{{"devices", by_runtime}}.dump(); }

json Sim(const std::string& udid, const std::string& name, const std::string& state,
         const std::string& type = "com.apple.CoreSimulator.SimDeviceType.iPhone-15") {
  return {{"udid", udid}, {"name", name}, {"state", state}, {"deviceTypeIdentifier", type}};
}

const std::string kRuntime17 = "com.apple.CoreSimulator.SimRuntime.iOS-17-2";
const std::string kRuntime16 = "com.apple.CoreSimulator.SimRuntime.iOS-16-4";

// The screen section of "simctl io <udid> enumerate"; sizes before it belong to another port.
const char kEnumerate[] = R"(Port:
    UUID: 1
    width = 10
    height = 20
  IOSurface port:
    Display class: 0
    width = 1170
    not a size line = x
    height = 2532
Port:
    width = 1
)";

TEST(SimctlParseTest, VersionsSizesAndLists) {
  for (const auto& [key, want] : std::vector<std::pair<std::string, std::string>>{
           {kRuntime17, "17.2"},
           {"com.apple.CoreSimulator.SimRuntime.watchOS-10-0", "10.0"},
           {"iOS-17", "17"},
           {"plain", "plain"}}) {
    EXPECT_EQ(OSVersion(key), want) << key;
  }
  EXPECT_EQ(ParseScreenSize(kEnumerate), (std::pair<int64_t, int64_t>{1170, 2532}));
  EXPECT_EQ(ParseScreenSize("width = 5\nheight = 6\n"), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(ParseScreenSize("IOSurface port:\n width = abc\n height = 7\n"),
            (std::pair<int64_t, int64_t>{0, 7}));
  // A number that is no size is not taken.
  EXPECT_EQ(ParseScreenSize("IOSurface port:\n width = -1170\n height = 2532\n"),
            (std::pair<int64_t, int64_t>{0, 2532}));

  auto booted = ParseBootedDevices(
      DeviceList({{kRuntime17, {Sim("A", "iPhone", "Booted"), Sim("B", "Off", "Shutdown")}},
                  {kRuntime16, json::array()}}));
  ASSERT_TRUE(booted.has_value());
  ASSERT_EQ(booted->size(), 1u);
  EXPECT_EQ((*booted)[0].udid, "A");
  EXPECT_EQ((*booted)[0].runtime, kRuntime17);
  EXPECT_FALSE(ParseBootedDevices("not json").has_value());
}

class SimListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { simctl_ = std::make_shared<Simctl>(fake_.InstallXcrun()); }
  void TearDown() override {
    if (listener_) (void)listener_->Stop(Context::Background());
  }
  // Every poll waits for the test's go-ahead.
  void Start() {
    SimListener::Options o;
    o.wait = [this](const Context& ctx, SteadyClock::duration d) {
      EXPECT_EQ(d, kSimPollInterval);
      auto wake = ctx.OnCancel([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      ++polls_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return allowed_ >= polls_ || ctx.Done(); });
      return !ctx.Done();
    };
    listener_ = std::make_shared<SimListener>(simctl_, registry_, log_.logger, o);
    ASSERT_TRUE(listener_->Start(Context::Background()).has_value());
  }
  // Waits until `n` polls have completed; the next one may then start.
  void AfterPoll(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return polls_ >= n; }));
  }
  void Next() {
    std::lock_guard lock(mu_);
    ++allowed_;
    cv_.notify_all();
  }

  testing::FakeIOS fake_;
  testing::CapturedLog log_;
  std::shared_ptr<Simctl> simctl_;
  std::shared_ptr<devices::Registry> registry_ = devices::NewRegistry();
  std::shared_ptr<SimListener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  int polls_ = 0;
  int allowed_ = 0;
};

TEST_F(SimListenerTest, BootedSimulatorsComeAndGoAndAFailedListRemovesNothing) {
  const std::string both = DeviceList({{kRuntime16, {Sim("A", "iPhone A", "Booted")}},
                                       {kRuntime17, {Sim("A", "iPhone A", "Booted")}}});
  const std::string none = DeviceList(json::object());
  fake_.SetRules(
      {SimRule("xcrun simctl list devices available --json",
               {SimOut(both), SimOut("", 1), SimOut(none)}),
       SimRule("xcrun simctl list devicetypes --json",
               {SimOut(json{{"devicetypes",
                             {{{"identifier", "com.apple.CoreSimulator.SimDeviceType.iPhone-15"},
                               {"name", "iPhone 15"}}}}}
                           .dump())}),
       SimRule("xcrun simctl io A enumerate", {SimOut(kEnumerate)})});
  // Registered by another component before the first poll: left alone, then removed.
  registry_->Upsert({.UniqueID = "PRE", .OSName = "IOS"});
  Start();
  AfterPoll(1);
  auto a = registry_->Get("A");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(log_.Count("ios simulator upserted"), 1u);  // one udid under two runtimes
  EXPECT_TRUE(a->OSVersion == "17.2" || a->OSVersion == "16.4");
  EXPECT_EQ(a->APILevel, a->OSVersion);
  EXPECT_EQ(a->ProductModel, "iPhone 15");
  EXPECT_EQ(a->ScreenWidth, 1170);
  EXPECT_EQ(a->ScreenHeight, 2532);
  EXPECT_TRUE(a->IsEmulator);
  EXPECT_TRUE(a->IsOnline);
  EXPECT_TRUE(a->IsInitialised);
  EXPECT_TRUE(registry_->Get("PRE").has_value());

  Next();  // the failing list
  AfterPoll(2);
  EXPECT_TRUE(registry_->Get("A").has_value());
  auto failed = log_.Entries("simctl list failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "xcrun simctl list devices available --json: exit status 1");

  Next();  // an empty list
  AfterPoll(3);
  EXPECT_FALSE(registry_->Get("A").has_value());
  EXPECT_EQ(log_.Count("ios simulator removed"), 1u);
  // Never part of a view, so not this listener's to remove.
  EXPECT_TRUE(registry_->Get("PRE").has_value());
}

TEST_F(SimListenerTest, UnknownDeviceTypeIsLookedUpAgain) {
  fake_.SetRules({SimRule("xcrun simctl list devicetypes --json",
                          {SimOut(R"({"devicetypes":[{"identifier":"x","name":"X"}]})")})});
  EXPECT_EQ(simctl_->Model(Context::Background(), "x"), "X");
  EXPECT_EQ(simctl_->Model(Context::Background(), "x"), "X");
  EXPECT_EQ(fake_.CallsOf("xcrun simctl list devicetypes").size(), 1u);
  EXPECT_EQ(simctl_->Model(Context::Background(), "missing"), "");
  EXPECT_EQ(simctl_->Model(Context::Background(), "missing"), "");
  EXPECT_EQ(fake_.CallsOf("xcrun simctl list devicetypes").size(), 3u);
  EXPECT_EQ(simctl_->ScreenSize(Context::Background(), "nope"),
            (std::pair<int64_t, int64_t>{0, 0}));
}

TEST(SimctlSupportTest, UnavailableHere) {
  auto s = NewSimctl();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kErrSimctlUnavailable));
  EXPECT_EQ(s.error().Message(), "xcrun simctl unavailable");
  config::Config cfg;
  cfg.ExecutionMode = "go";
  EXPECT_FALSE(SimListener(nullptr, nullptr, log::Logger(), {}).Enabled(cfg, {}));
  EXPECT_TRUE(
      SimListener(std::make_shared<Simctl>("xcrun"), nullptr, log::Logger(), {}).Enabled(cfg, {}));
}

}  // namespace
}  // namespace corvalt::client::ios
