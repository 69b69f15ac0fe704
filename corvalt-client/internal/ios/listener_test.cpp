#include "corvalt-client/internal/ios/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/fakes/ios/fake_ios.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/stepped_timer.h"

namespace corvalt::client::ios {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string Attached(int64_t id, int64_t prop_id, const std::string& serial) {
  return json{{"MessageType", "Attached"},
              {"DeviceID", id},
              {"Properties", {{"DeviceID", prop_id}, {"SerialNumber", serial}}}}
             .dump() +
         "\n";
}

std::string Detached(int64_t id) {
  return json{{"MessageType", "Detached"}, {"DeviceID", id}}.dump() + "\n";
}

// One listen stream: its lines, then the end (or, with hold, a tool that keeps running).
json Stream(const std::string& text, bool hold = false) {
  return {{"out", json::array({json::array({"stdout", text})})}, {"hold", hold}};
}

json InfoRules(const std::string& udid, const std::string& name) {
  return json::array(
      {{{"match", "ios --udid " + udid + " info display"},
        {"seq",
         {{{"out", json::array({json::array({"stdout", R"({"width":750,"height":1334})"})})}}}}},
       {{"match", "ios --udid " + udid + " info"},
        {"seq",
         {{{"out",
            json::array({json::array(
                {"stdout", json{{"DeviceName", name}, {"ProductVersion", "17.2"}}.dump()})})}}}}}});
}

std::string ScanState(const lifecycle::Tracker& t) {
  for (const auto& task : t.Snapshot().tasks) {
    if (task.name == lifecycle::kIOSDeviceScan) return task.state;
  }
  return {};
}

using testing::Eventually;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cli = NewCLI(fake_.Root());
    ASSERT_TRUE(cli.has_value());
    cli_ = *cli;
    deps_.log = log_.logger;
    deps_.devices = registry_;
    deps_.progress = progress_;
    deps_.cfg.DataDir = data_.path();
  }
  void TearDown() override {
    if (listener_) (void)listener_->Stop(Context::Background());
  }

  // Starts the listener, its lives and back-offs on the test's clock.
  void StartListener(Listener::MountFn mount) {
    Listener::Options o;
    o.mount = std::move(mount);
    o.timer = stepped_.timer;
    listener_ = std::make_shared<Listener>(cli_, deps_, o);
    ASSERT_TRUE(listener_->Start(Context::Background()).has_value());
  }

  static Status MountOK(const Context&, const std::string&) { return Ok(); }

  testing::FakeIOS fake_;
  testing::TempDir data_;
  testing::CapturedLog log_;
  std::shared_ptr<CLI> cli_;
  std::shared_ptr<devices::Registry> registry_ = devices::NewRegistry();
  std::shared_ptr<lifecycle::Tracker> progress_ = std::make_shared<lifecycle::Tracker>();
  ListenerDeps deps_;
  testing::SteppedTimer stepped_;
  std::shared_ptr<Listener> listener_;
};

TEST_F(ListenerTest, AttachThenDetachAcrossARestart) {
  json rules = InfoRules("U1", "Phone");
  rules.push_back({{"match", "ios listen"},
                   {"seq", {Stream(Attached(5, 0, "U1")), Stream(Detached(5), true)}}});
  fake_.SetRules(rules);
  StartListener(MountOK);
  // A stream that delivered an event is followed by the shortest wait; the second stream starts
  // only once the attach has been registered.
  ASSERT_TRUE(Eventually([&] { return registry_->Get("U1").has_value(); }));
  EXPECT_EQ(stepped_.Waits(1), (std::vector<std::chrono::milliseconds>{1s}));
  stepped_.clock->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return log_.Count("ios device detached") == 1; }));
  EXPECT_FALSE(registry_->Get("U1").has_value());
  auto attached = log_.Entries("ios device attached");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0]["name"], "Phone");
  EXPECT_EQ(attached[0]["os_version"], "17.2");
  EXPECT_EQ(log_.Entries("ios device detached")[0]["was_tracked"], true);
  EXPECT_EQ(ScanState(*progress_), lifecycle::kCompleted);
}

TEST_F(ListenerTest, EventsThatRegisterNothingOrAreOnlyLogged) {
  json rules = InfoRules("U2", "Zero");
  rules.push_back({{"match", "ios listen"},
                   {"seq",
                    {Stream(Attached(7, 7, "") + Attached(0, 0, "U2") + Detached(99) +
                                "{\"MessageType\":\"Paired\"}\n" + "\n",
                            true),
                     Stream(Detached(0), true)}}});
  fake_.SetRules(rules);
  StartListener(MountOK);
  ASSERT_TRUE(Eventually([&] { return registry_->Get("U2").has_value(); }));
  ASSERT_TRUE(
      Eventually([&] { return log_.Count("ios device detached (device id not tracked)") == 1; }));
  EXPECT_EQ(log_.Entries("ios device detached (device id not tracked)")[0]["device_id"], 99);
  EXPECT_EQ(log_.Entries("ios listen: ignored message")[0]["type"], "Paired");
  EXPECT_EQ(registry_->Snapshot().size(), 1u);  // the empty serial registered nothing
  EXPECT_EQ(log_.Count("ios listen: non-JSON output"), 0u);
}

TEST_F(ListenerTest, FailedProbeAndMountAreRegisteredWithTheirReason) {
  json rules = InfoRules("T1", "Trusting");
  for (auto& r : InfoRules("L1", "Locked")) rules.push_back(r);
  rules.push_back(
      {{"match", "ios --udid F1 info"},
       {"seq", {{{"out", json::array({json::array({"stderr", "lost\n"})})}, {"exit", 1}}}}});
  rules.push_back({{"match", "ios --udid T1 image auto *"},
                   {"seq", {Stream("ERROR PairingDialogResponsePending\n")}}});
  rules.push_back(
      {{"match", "ios --udid L1 image auto *"}, {"seq", {Stream("{\"err\":\"DeviceLocked\"}\n")}}});
  rules.push_back(
      {{"match", "ios listen"},
       {"seq",
        {Stream(Attached(1, 0, "T1") + Attached(2, 0, "L1") + Attached(3, 0, "F1"), true)}}});
  fake_.SetRules(rules);
  StartListener(nullptr);  // the real mount, on the fake tool
  ASSERT_TRUE(Eventually([&] { return registry_->Snapshot().size() == 3; }));
  EXPECT_EQ(registry_->Get("T1")->Error, "mount developer image: device trust pending");
  EXPECT_EQ(registry_->Get("L1")->Error, "mount developer image: device locked");
  EXPECT_EQ(registry_->Get("L1")->Name, "Locked");
  auto f1 = *registry_->Get("F1");
  EXPECT_EQ(f1.Error, "info: ios --udid F1 info: exit status 1");
  EXPECT_EQ(f1.OSName, "IOS");
  EXPECT_TRUE(f1.IsOnline);
  EXPECT_TRUE(f1.IsInitialised);
  EXPECT_EQ(log_.Count("ios device attached"), 0u);
}

TEST_F(ListenerTest, StreamsWithoutEventsBackOffLongerEachTime) {
  fake_.SetRules({{{"match", "ios listen"}, {"seq", {Stream("starting up\nnot json\n")}}}});
  stepped_.clock->PassWaits(3);
  StartListener(MountOK);
  EXPECT_EQ(stepped_.Waits(4), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s}));
  EXPECT_GE(log_.Count("ios listen: non-JSON output"), 8u);
  EXPECT_EQ(log_.Entries("ios listen exited; restarting")[2]["backoff"].dump(), "4");

  // Stop during a back-off returns at once.
  auto start = SteadyClock::now();
  ASSERT_TRUE(listener_->Stop(Context::Background()).has_value());
  EXPECT_LT(SteadyClock::now() - start, 5s);
  listener_.reset();
}

TEST_F(ListenerTest, ToolThatCannotStartLeavesTheScanInProgress) {
  std::filesystem::remove(fake_.Root() + "/ios/ios");
  stepped_.clock->PassWaits(2);
  StartListener(MountOK);
  EXPECT_EQ(stepped_.Waits(3), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
  EXPECT_EQ(log_.Count("ios listen failed to start"), 3u);
  EXPECT_EQ(ScanState(*progress_), lifecycle::kInProgress);
}

TEST_F(ListenerTest, DetachDuringASlowMountLeavesNoDevice) {
  json rules = InfoRules("S1", "Slow");
  rules.push_back({{"match", "ios listen"},
                   {"seq", {Stream(Attached(4, 0, "S1")), Stream(Detached(4), true)}}});
  fake_.SetRules(rules);
  std::atomic<bool> mounting{false};
  std::atomic<bool> mount_cancelled{false};
  auto slow_mount = [&](const Context& ctx, const std::string&) -> Status {
    mounting = true;
    if (!ctx.SleepFor(1h)) mount_cancelled = true;
    return Failf("mount developer image: canceled");
  };
  StartListener(slow_mount);
  ASSERT_TRUE(Eventually([&] { return mounting.load(); }));
  ASSERT_EQ(stepped_.Waits(1).size(), 1u);
  stepped_.clock->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return mount_cancelled.load(); }));
  ASSERT_TRUE(listener_->Stop(Context::Background()).has_value());
  listener_.reset();
  EXPECT_TRUE(registry_->Snapshot().empty());
  EXPECT_EQ(log_.Entries("ios device detached")[0]["was_tracked"], false);
}

}  // namespace
}  // namespace corvalt::client::ios
