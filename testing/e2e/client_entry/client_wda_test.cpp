// corvalt-client with an attached iOS device (the device tool's fake under its install root) and
// a run dispatched for it: WebDriverAgent is installed from the platform's IPA, launched and
// forwarded before the run's agent starts, the payload names its ports, and nothing of it is
// left once the run has ended.
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "testing/e2e/client_entry/client_harness.h"
#include "testing/fakes/ios/fake_ios.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kUdid[] = "00008110-WDARUN";

json Out(const std::string& text) {
  return {{"out", json::array({json::array({"stdout", text})})}};
}

TEST(ClientWdaTest, ARunForAnIOSDeviceGetsWebDriverAgentAndLeavesNoneBehind) {
  Install inst;
  FakeIOS fake;
  fake.InstallToolAt(inst.Root());
  const std::string dumps = inst.Path("dumps");
  fs::create_directories(dumps);
  const std::string attached = std::string(R"({"MessageType":"Attached","DeviceID":4,)") +
                               R"("Properties":{"SerialNumber":")" + kUdid + "\"}}\n";
  json rules = json::array(
      {{{"match", "ios listen"},
        {"seq", {{{"out", json::array({json::array({"stdout", attached})})}, {"hold", true}}}}},
       {{"match", std::string("ios --udid ") + kUdid + " info display"},
        {"seq", {Out(R"({"width":1179,"height":2556})")}}},
       {{"match", std::string("ios --udid ") + kUdid + " info"},
        {"seq",
         {Out(R"({"DeviceName":"Test Phone","ProductType":"iPhone15,2","ProductVersion":"17.2",)"
              R"("CPUArchitecture":"arm64e"})")}}},
       {{"match", "ios --udid * image auto *"}, {"seq", {Out("DeveloperImage already mounted\n")}}},
       {{"match", "ios tunnel start *"}, {"seq", {{{"hold", true}}}}}});
  for (const auto& r : FakeIOS::DeviceRules()) rules.push_back(r);
  fake.SetRules(rules);
  fake.SetDevice(kUdid, {{"tunnel", true}});

  auto web = fakes::FakeWebApp::Start();
  ASSERT_TRUE(web) << web.error().Message();
  json scenario = {{"autoRegisterKeys", {"e2e-key"}},
                   {"settings", {{"pollIntervalSeconds", 1}, {"heartbeatIntervalSeconds", 1}}}};
  ASSERT_TRUE((*web)->SetClientScenario(scenario.dump()));
  auto put = Tool({"curl", "-sS", "-X", "PUT", "--data-binary", "runner-build-7",
                   (*web)->URL() + "/storage/wda/WebDriverAgentRunner.ipa"});
  ASSERT_TRUE(put.status.Success()) << put.err;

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
              {"iosWdaDetails",
               {{"wdaPresignedUrl",
                 (*web)->URL() + "/storage/wda/WebDriverAgentRunner.ipa?X-Signature=5"}}}};
  ASSERT_TRUE((*web)->QueueEnvironments({run.dump()}));
  ASSERT_TRUE(client.WaitEntry("executor spawned", "exec_uuid", "61")) << client.Out();
  ASSERT_TRUE(client.WaitEntry("executor exited cleanly", "exec_uuid", "61")) << client.Out();

  // The device got the platform's build, and WebDriverAgent was ready on the remembered port.
  EXPECT_EQ(fake.Device(kUdid)["apps"].value("com.facebook.WebDriverAgentRunner.xctrunner", ""),
            "runner-build-7");
  json ports = json::parse(ReadText(inst.Data() + "/ios-wda-ports.json"), nullptr, false);
  ASSERT_TRUE(ports.is_object()) << client.Out();
  const int port = ports.value(kUdid, 0);
  ASSERT_GT(port, 0);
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

}  // namespace
}  // namespace corvalt::testing
