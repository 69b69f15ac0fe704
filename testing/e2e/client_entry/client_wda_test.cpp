// corvalt-client with an attached iOS device (the device tool's fake under its install root) and
// a run dispatched for it: WebDriverAgent is installed from the platform's IPA, launched and
// forwarded before the run's agent starts, the payload names its ports, corvalt-agent points the
// runner's Appium session at it, and nothing of it is left once the run has ended.
#include <chrono>
#include <filesystem>
#include <fstream>

#include "foundation/json/nlohmann.h"
#include "testing/e2e/client_entry/client_harness.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/ios/fake_ios.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/standin/sample_run.h"

namespace corvalt::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kUdid[] = "00008110-WDARUN";

// The fake device tool under the install root, with one attached device that has a tunnel and a
// mounted developer image.
void AttachDevice(FakeIOS& fake, const Install& inst) {
  fake.InstallToolAt(inst.Root());
  const std::string attached = std::string(R"({"MessageType":"Attached","DeviceID":4,)") +
                               R"("Properties":{"SerialNumber":")" + kUdid + "\"}}\n";
  json rules = json::array(
      {{{"match", "ios listen"},
        {"seq", {{{"out", json::array({json::array({"stdout", attached})})}, {"hold", true}}}}},
       {{"match", std::string("ios --udid ") + kUdid + " info display"},
        {"seq", {FakeIOS::Out(R"({"width":1179,"height":2556})")}}},
       {{"match", std::string("ios --udid ") + kUdid + " info"},
        {"seq",
         {FakeIOS::Out(
             R"({"DeviceName":"Test Phone","ProductType":"iPhone15,2","ProductVersion":"17.2",)"
             R"("CPUArchitecture":"arm64e"})")}}},
       {{"match", "ios --udid * image auto *"},
        {"seq", {FakeIOS::Out("DeveloperImage already mounted\n")}}},
       {{"match", "ios tunnel start *"}, {"seq", {{{"hold", true}}}}}});
  for (const auto& r : FakeIOS::DeviceRules()) rules.push_back(r);
  fake.SetRules(rules);
  fake.SetDevice(kUdid, {{"tunnel", true}});
}

// Registers the client with `web` (polled dispatch) and stores the runner's IPA there.
void PreparePlatform(fakes::FakeWebApp& web) {
  json scenario = {{"autoRegisterKeys", {"e2e-key"}},
                   {"settings", {{"pollIntervalSeconds", 1}, {"heartbeatIntervalSeconds", 1}}}};
  ASSERT_TRUE(web.SetClientScenario(scenario.dump()));
  auto put = Tool({"curl", "-sS", "-X", "PUT", "--data-binary", "runner-build-7",
                   web.URL() + "/storage/wda/WebDriverAgentRunner.ipa"});
  ASSERT_TRUE(put.status.Success()) << put.err;
}

json WdaDetails(const fakes::FakeWebApp& web) {
  return {{"wdaPresignedUrl", web.URL() + "/storage/wda/WebDriverAgentRunner.ipa?X-Signature=5"}};
}

// The port the client's port map remembers for the device, 0 when none.
int RememberedPort(const Install& inst) {
  json ports = json::parse(ReadText(inst.Data() + "/ios-wda-ports.json"), nullptr, false);
  return ports.is_object() ? ports.value(kUdid, 0) : 0;
}

TEST(ClientWdaTest, ARunForAnIOSDeviceGetsWebDriverAgentAndLeavesNoneBehind) {
  Install inst;
  FakeIOS fake;
  AttachDevice(fake, inst);
  const std::string dumps = inst.Path("dumps");
  fs::create_directories(dumps);

  auto web = fakes::FakeWebApp::Start();
  ASSERT_TRUE(web) << web.error().Message();
  PreparePlatform(**web);

  Client client(
      inst.Options({"CV_APP_SERVER_URL=" + (*web)->URL(), "CV_AUTO_REGISTRATION_KEY=e2e-key",
                    "CV_GO_AGENT_BINARY_PATH=" + BuildPath("bin/fake-corvalt-agent"),
                    "FAKE_AGENT_DUMP_DIR=" + dumps, "FAKE_IOS_DIR=" + fake.StateDir()}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  ASSERT_TRUE(Eventually([&] {
    auto out = Tool({"curl", "-sS", "--cacert", inst.CA(), inst.URL("/devices")}).out;
    return out.find(kUdid) != std::string::npos;
  })) << client.Out();

  json run = {{"environmentResultId", 61},
              {"dedupId", "ios-run"},
              {"name", "iphone"},
              {"agentDeviceUuid", kUdid},
              {"iosWdaDetails", WdaDetails(**web)}};
  ASSERT_TRUE((*web)->QueueEnvironments({run.dump()}));
  ASSERT_TRUE(client.WaitEntry("executor spawned", "exec_uuid", "61")) << client.Out();
  ASSERT_TRUE(client.WaitEntry("executor exited cleanly", "exec_uuid", "61")) << client.Out();

  // The device got the platform's build, and WebDriverAgent was ready on the remembered port.
  EXPECT_EQ(fake.Device(kUdid)["apps"].value("com.facebook.WebDriverAgentRunner.xctrunner", ""),
            "runner-build-7");
  const int port = RememberedPort(inst);
  ASSERT_GT(port, 0) << client.Out();
  auto ready = client.Fields("wda: ready");
  ASSERT_EQ(ready.size(), 1u) << client.Out();
  EXPECT_EQ(ready[0]["port"], port);

  // The payload's ios block names both forwarded ports.
  json record;
  for (const auto& e : fs::directory_iterator(dumps)) {
    record = json::parse(ReadText(e.path().string()));
  }
  json payload = json::parse(record.value("payload", "{}"), nullptr, false);
  json ios = payload["shared_resources"]["ios"];
  ASSERT_TRUE(ios.is_object()) << payload.dump();
  EXPECT_EQ(ios["wda_port"], port);
  auto broadcast = client.Fields("wda: screen broadcast forwarding set up");
  ASSERT_EQ(broadcast.size(), 1u);
  EXPECT_EQ(ios["mjpeg_port"], broadcast[0]["host_port"]);
  EXPECT_EQ(payload["shared_resources"]["device_udid"], kUdid);

  // After the run, no runner and no forward is left.
  ASSERT_TRUE(client.WaitEntry("wda session ended", "udid", kUdid)) << client.Out();
  std::vector<int> pids;
  for (const auto& c : fake.Calls()) {
    auto args = c["args"];
    if (!args.empty() && (args[0] == "runwda" || args[0] == "forward")) {
      pids.push_back(c["pid"]);
    }
  }
  EXPECT_EQ(pids.size(), 3u);
  for (int pid : pids) EXPECT_TRUE(Eventually([&] { return Gone(pid); })) << pid;

  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
}

// The same kind of run carried out by corvalt-agent itself: the runner's Appium session is pointed
// at the WebDriverAgent the client launched, on the port its port map gave the device, and at the
// client's Appium.
TEST(ClientWdaTest, TheAgentPointsTheAppiumSessionAtTheSupervisedWebDriverAgent) {
  Install inst;
  FakeIOS fake;
  AttachDevice(fake, inst);
  const std::string appium_dir = inst.Path("appium");
  fs::create_directories(appium_dir);
  fs::create_directories(inst.Root() + "/appium/.corvalt_appium");
  const std::string appium = inst.Root() + "/appium/appium";
  std::ofstream(appium) << "#!/bin/sh\nexec node " +
                               SourcePath("testing/fakes/appium/fake-appium.mjs") + " \"$@\"\n";
  fs::permissions(appium, fs::perms::owner_all);
  std::ofstream(inst.Root() + "/appium/.corvalt_appium/.extracted");

  auto web = fakes::FakeWebApp::Start();
  ASSERT_TRUE(web) << web.error().Message();
  PreparePlatform(**web);
  auto runner = standin::PrepareSampleRun(**web);
  ASSERT_TRUE(runner) << runner.error().Message();

  Client client(inst.Options(
      {"CV_APP_SERVER_URL=" + (*web)->URL(), "CV_AUTO_REGISTRATION_KEY=e2e-key",
       "CV_GO_AGENT_BINARY_PATH=" + BuildPath("bin/corvalt-agent"), "CV_BT_NODE_PATH=node",
       "CV_BT_AGENT_PATH=" + (*runner)->EntryPath(), "CV_STARTER_CA_FILE=" + inst.CA(),
       "FAKE_IOS_DIR=" + fake.StateDir(), "FAKE_APPIUM_DIR=" + appium_dir}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  ASSERT_TRUE(Eventually([&] {
    auto out = Tool({"curl", "-sS", "--cacert", inst.CA(), inst.URL("/devices")}).out;
    return out.find(kUdid) != std::string::npos;
  })) << client.Out();
  ASSERT_TRUE(Eventually([&] { return !client.Fields("appium ready").empty(); })) << client.Out();
  const std::string appium_url = client.Fields("appium ready").at(0)["url"];

  // The sample run, as a native iOS run on the device, with one capability of its own.
  json run = standin::SampleEnvironment();
  run["applicationType"] = "IOSNative";
  run["agentDeviceUuid"] = kUdid;
  run["iosWdaDetails"] = WdaDetails(**web);
  run["webDriverSettings"] = {
      {"webDriverCapabilities", json::array({{{"capabilityName", "appium:bundleId"},
                                              {"capabilityValue", "com.example.shop"}}})}};
  ASSERT_TRUE((*web)->QueueEnvironments({run.dump()}));
  const std::string id = std::to_string(standin::kSampleEnvResultID);
  ASSERT_TRUE(client.WaitEntry("executor spawned", "exec_uuid", id)) << client.Out();
  ASSERT_TRUE(client.WaitEntry("executor exited cleanly", "exec_uuid", id)) << client.Out();

  const int port = RememberedPort(inst);
  ASSERT_GT(port, 0) << client.Out();
  auto ready = client.Fields("wda: ready");
  ASSERT_EQ(ready.size(), 1u) << client.Out();
  EXPECT_EQ(ready[0]["port"], port);
  // WebDriverAgent's own port on the device was forwarded to that host port.
  EXPECT_THAT(fake.CallsOf("ios forward"),
              ::testing::Contains(std::vector<std::string>{"forward", std::to_string(port), "8100",
                                                           "--udid", kUdid}));

  // The session the agent asked the runner for: the client's Appium, the run's own capability
  // (as JSON text), the iOS driver, and WebDriverAgent at the device's port (as plain text).
  auto sessions = (*runner)->RpcCalls("CreateSession");
  ASSERT_TRUE(sessions) << sessions.error().Message();
  ASSERT_EQ(sessions->size(), 1u) << client.Out();
  const json appium_config = (*sessions)[0]["request"]["appiumConfig"];
  EXPECT_EQ(appium_config["serverUrl"], appium_url);
  const json want = {{"appium:bundleId", "\"com.example.shop\""},
                     {"platformName", "iOS"},
                     {"appium:automationName", "XCUITest"},
                     {"appium:webDriverAgentUrl", "http://127.0.0.1:" + std::to_string(port)},
                     {"appium:wdaLocalPort", std::to_string(port)}};
  EXPECT_EQ(appium_config["capabilities"], want) << appium_config.dump();

  // The run's WebDriverAgent ends with it.
  ASSERT_TRUE(client.WaitEntry("wda session ended", "udid", kUdid)) << client.Out();
  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
}

}  // namespace
}  // namespace corvalt::testing
