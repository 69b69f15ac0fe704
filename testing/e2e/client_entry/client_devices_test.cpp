// corvalt-client with a mobile device, run as a program: the install's adb (the fake adb with an
// emulator in its fixture) and Appium (the fake Appium) are found under the install root; the
// emulator reaches the control route "/devices" and the fake platform, and a run for it carries
// the device, the Appium address and the adb server, its device held until the run ends.
#include <chrono>

#include "foundation/os/recorded.h"
#include "testing/e2e/client_entry/client_harness.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

void WriteFile(const std::string& path, const std::string& text, bool exec = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  if (exec) fs::permissions(path, fs::perms::owner_all);
}

TEST(ClientDevicesTest, AnEmulatorIsListedSyncedAndHeldByItsRun) {
  Install inst;
  const std::string adb_dir = inst.Path("adb");
  const std::string appium_dir = inst.Path("appium");
  const std::string dumps = inst.Path("dumps");
  fs::create_directories(appium_dir);
  fs::create_directories(dumps);
  WriteFile(adb_dir + "/devices", "List of devices attached\nemulator-5554\tdevice\n");
  WriteFile(adb_dir + "/emulator-5554/props/ro.boot.qemu.avd_name", "Pixel_7_API_34\n");
  WriteFile(adb_dir + "/emulator-5554/props/ro.build.version.release", "14\n");
  WriteFile(adb_dir + "/emulator-5554/props/ro.product.model", "sdk_gphone64_x86_64\n");
  WriteFile(adb_dir + "/emulator-5554/packages/com.android.chrome", "versionName=120.0.1\n");
  WriteFile(inst.Root() + "/android/platform-tools/adb",
            "#!/bin/sh\nexec " + SourcePath("testing/fakes/adb/fake-adb") + " \"$@\"\n", true);
  WriteFile(
      inst.Root() + "/appium/appium",
      "#!/bin/sh\nexec node " + SourcePath("testing/fakes/appium/fake-appium.mjs") + " \"$@\"\n",
      true);
  WriteFile(inst.Root() + "/appium/.corvalt_appium/.extracted", "");

  auto web = fakes::FakeWebApp::Start();
  ASSERT_TRUE(web) << web.error().Message();
  json scenario = {{"autoRegisterKeys", {"e2e-key"}},
                   {"settings", {{"pollIntervalSeconds", 1}, {"heartbeatIntervalSeconds", 1}}}};
  ASSERT_TRUE((*web)->SetClientScenario(scenario.dump()));
  auto state = [&] { return json::parse((*web)->ClientState().value_or("{}")); };

  Client client(
      inst.Options({"CV_APP_SERVER_URL=" + (*web)->URL(), "CV_AUTO_REGISTRATION_KEY=e2e-key",
                    "CV_GO_AGENT_BINARY_PATH=" + BuildPath("bin/fake-corvalt-agent"),
                    "FAKE_AGENT_DUMP_DIR=" + dumps, "FAKE_ADB_DIR=" + adb_dir,
                    "FAKE_APPIUM_DIR=" + appium_dir}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();

  // The control route lists the emulator as adb described it.
  json listed;
  ASSERT_TRUE(Eventually([&] {
    auto out = Tool({"curl", "-sS", "--cacert", inst.CA(), inst.URL("/devices")}).out;
    listed = json::parse(out, nullptr, false);
    return listed.is_object() && listed["devices"].size() == 1;
  })) << listed.dump();
  EXPECT_EQ(listed["devices"][0]["uniqueId"], "emulator-5554");
  EXPECT_EQ(listed["devices"][0]["name"], "Pixel_7_API_34 [emulator-5554]");
  EXPECT_EQ(listed["devices"][0]["browserList"][0]["majorVersion"], 120);

  // The platform has it too.
  ASSERT_TRUE(Eventually([&] {
    json st = state();
    for (const auto& d : st["devices"]) {
      if (d["call"] == "createDevice" && d["body"]["uniqueId"] == "emulator-5554") return true;
    }
    return false;
  })) << state()["devices"].dump();
  ASSERT_TRUE(Eventually([&] { return !client.Fields("appium ready").empty(); })) << client.Out();

  // A run for the device holds it; a second run for it meanwhile is refused.
  json run = {{"environmentResultId", 51},
              {"dedupId", "device-run"},
              {"name", "android"},
              {"agentDeviceUuid", "emulator-5554"},
              {"fakeAgent", {{"waitForInterrupt", true}}}};
  ASSERT_TRUE((*web)->QueueEnvironments({run.dump()}));
  ASSERT_TRUE(client.WaitEntry("executor spawned", "exec_uuid", "51")) << client.Out();
  ASSERT_TRUE(Eventually([&] { return FakeAgentRecords(dumps).size() == 1; }));
  json record = json::parse(ReadText(dumps + "/" + FakeAgentRecords(dumps).at(0)));
  json payload = json::parse(record["payload"].get<std::string>(), nullptr, false);
  std::string text = payload.dump();
  EXPECT_NE(text.find(R"("device_udid":"emulator-5554")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("appium_url":"http://127.0.0.1:)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("adb":{)"), std::string::npos) << text;

  json second = run;
  second["environmentResultId"] = 52;
  second["dedupId"] = "device-run-2";
  ASSERT_TRUE((*web)->QueueEnvironments({second.dump()}));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& f : client.Fields("dispatch failed")) {
      if (f.dump().find("device reserved by another execution") != std::string::npos) return true;
    }
    return false;
  })) << client.Out();
  EXPECT_EQ(client.Entries("executor spawned", "exec_uuid", "52"), 0u);

  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
  // At stop the device is reported offline.
  bool offline = false;
  json st = state();
  for (const auto& d : st["devices"]) {
    if (d["call"] == "updateDevice" && d["udid"] == "emulator-5554" &&
        d["body"]["isOnline"] == false) {
      offline = true;
    }
  }
  EXPECT_TRUE(offline) << state()["devices"].dump();
}

}  // namespace
}  // namespace corvalt::testing
