// corvalt-client with the iOS device tool's fake under its install root.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/e2e/client_entry/client_harness.h"
#include "testing/fakes/ios/fake_ios.h"

namespace corvalt::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json Piece(const std::string& stream, const std::string& text) {
  return json::array({stream, text});
}

json Out(const std::string& text) { return {{"out", json::array({Piece("stdout", text)})}}; }

// The devices the control server lists, by udid.
std::map<std::string, json> Devices(const Install& inst) {
  auto r = Tool({"curl", "-sS", "--cacert", inst.CA(), inst.URL("/devices")});
  auto j = json::parse(r.out, nullptr, false);
  std::map<std::string, json> out;
  if (!j.is_object() || !j["devices"].is_array()) return out;
  for (const auto& d : j["devices"]) out[d.value("uniqueId", "")] = d;
  return out;
}

bool Eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

TEST(ClientIOSTest, AttachedDeviceIsListedUntilItIsDetached) {
  Install inst;
  FakeIOS fake;
  fake.InstallToolAt(inst.Root());
  const std::string attached =
      R"({"MessageType":"Attached","DeviceID":3,"Properties":{"SerialNumber":"00008110-E2E"}})"
      "\n";
  const std::string detached = R"({"MessageType":"Detached","DeviceID":3})"
                               "\n";
  fake.SetRules(json::array(
      {{{"match", "ios listen"},
        {"seq",
         {{{"out", json::array({Piece("stdout", attached), Piece("await", "detach"),
                                Piece("stdout", detached)})},
           {"hold", true}}}}},
       {{"match", "ios --udid 00008110-E2E info display"},
        {"seq", {Out(R"({"width":1179,"height":2556})")}}},
       {{"match", "ios --udid 00008110-E2E info"},
        {"seq",
         {Out(R"({"DeviceName":"Test Phone","ProductType":"iPhone15,2","ProductVersion":"17.2",)"
              R"("CPUArchitecture":"arm64e"})")}}},
       {{"match", "ios --udid 00008110-E2E image auto *"},
        {"seq", {Out("DeveloperImage already mounted\n")}}},
       {{"match", "ios tunnel start *"}, {"seq", {{{"hold", true}}}}}}));

  Client client(inst.Options({"FAKE_IOS_DIR=" + fake.StateDir()}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  ASSERT_TRUE(Eventually([&] { return Devices(inst).count("00008110-E2E") == 1; })) << client.Out();
  json d = Devices(inst)["00008110-E2E"];
  EXPECT_EQ(d["name"], "Test Phone");
  EXPECT_EQ(d["osName"], "IOS");
  EXPECT_EQ(d["osVersion"], "17.2");
  EXPECT_EQ(d["productModel"], "iPhone15,2");
  EXPECT_EQ(d["screenWidth"], 1179);
  EXPECT_EQ(d["screenHeight"], 2556);
  EXPECT_EQ(d.value("error", ""), "");

  fake.Release("detach");
  ASSERT_TRUE(Eventually([&] { return Devices(inst).empty(); })) << client.Out();
  EXPECT_TRUE(client.WaitEntry("ios device detached", "udid", "00008110-E2E"));

  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
}

}  // namespace
}  // namespace corvalt::testing
