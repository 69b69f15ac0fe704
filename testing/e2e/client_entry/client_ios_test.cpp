// corvalt-client with the iOS device tool's fake under its install root: an attached device
// reaches the control route "/devices" and the fake platform, and leaves both on detach.
#include <gtest/gtest.h>

#include "foundation/json/nlohmann.h"
#include "testing/e2e/client_entry/client_harness.h"
#include "testing/fakes/ios/fake_ios.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::testing {
namespace {

using nlohmann::json;

// One step of a rule's "out" list, as the pair [stream, text]. With the stream "await" the text is
// no output but the name of an event: the "detach" step below holds back what follows it until the
// test calls Release("detach").
json Piece(const std::string& stream, const std::string& text) {
  return json::array({stream, text});
}

// The devices the control server lists, by udid.
std::map<std::string, json> Devices(const Install& inst) {
  // Each call asks the server anew, so this can be polled. Parsing without exceptions turns a
  // failed request or a reply that is not JSON into a value that is no object, and the result is
  // then an empty map.
  auto r = Tool({"curl", "-sS", "--cacert", inst.CA(), inst.URL("/devices")});
  auto j = json::parse(r.out, nullptr, false);
  std::map<std::string, json> out;
  if (!j.is_object() || !j["devices"].is_array()) return out;
  // A device without a "uniqueId" is kept under the empty key, and of two entries with the same
  // udid the later one wins.
  for (const auto& d : j["devices"]) out[d.value("uniqueId", "")] = d;
  return out;
}

// The platform's device calls for `udid`, oldest first.
std::vector<json> PlatformCalls(const json& state, const std::string& udid) {
  std::vector<json> out;
  if (!state.is_object() || !state["devices"].is_array()) return out;
  for (const auto& d : state["devices"]) {
    // The two calls carry the udid in different places: createDevice inside its body, updateDevice
    // beside it. The body is checked first because value() throws on anything but an object.
    if (d["call"] == "createDevice" && d["body"].is_object() &&
        d["body"].value("uniqueId", "") == udid) {
      out.push_back(d);
    } else if (d["call"] == "updateDevice" && d["udid"] == udid) {
      out.push_back(d);
    }
  }
  return out;
}

// Follows one device through attach, listing and detach. Each stage is waited for before the next
// is set off, since the client works through them in its own time.
TEST(ClientIOSTest, AttachedDeviceIsListedAndSyncedUntilItIsDetached) {
  Install inst;
  FakeIOS fake;
  fake.InstallToolAt(inst.Root());
  // The line break is a literal of its own because a raw string would keep the backslash and the n
  // as two characters.
  const std::string attached =
      R"({"MessageType":"Attached","DeviceID":3,"Properties":{"SerialNumber":"00008110-E2E"}})"
      "\n";
  // The detach message has no serial number, only DeviceID 3, so the client has to remember from
  // the attach message that 3 is 00008110-E2E.
  const std::string detached = R"({"MessageType":"Detached","DeviceID":3})"
                               "\n";
  // The rules are in place before the client starts, since it may call the tool at once. The
  // values here are those checked below: width 1179 comes back as "screenWidth", ProductType as
  // "productModel".
  fake.SetRules(json::array(
      {{{"match", "ios listen"},
        {"seq",
         {{{"out", json::array({Piece("stdout", attached), Piece("await", "detach"),
                                Piece("stdout", detached)})},
           {"hold", true}}}}},
       {{"match", "ios --udid 00008110-E2E info display"},
        {"seq", {FakeIOS::Out(R"({"width":1179,"height":2556})")}}},
       {{"match", "ios --udid 00008110-E2E info"},
        {"seq",
         {FakeIOS::Out(
             R"({"DeviceName":"Test Phone","ProductType":"iPhone15,2","ProductVersion":"17.2",)"
             R"("CPUArchitecture":"arm64e"})")}}},
       {{"match", "ios --udid 00008110-E2E image auto *"},
        {"seq", {FakeIOS::Out("DeveloperImage already mounted\n")}}},
       {{"match", "ios tunnel start *"}, {"seq", {{{"hold", true}}}}}}));

  auto web = fakes::FakeWebApp::Start();
  ASSERT_TRUE(web) << web.error().Message();
  json scenario = {{"autoRegisterKeys", {"e2e-key"}},
                   {"settings", {{"pollIntervalSeconds", 1}, {"heartbeatIntervalSeconds", 1}}}};
  ASSERT_TRUE((*web)->SetClientScenario(scenario.dump()));
  // Reads the platform's state afresh on each use; a state that cannot be fetched counts as no
  // calls.
  auto calls = [&] {
    return PlatformCalls(json::parse((*web)->ClientState().value_or("{}"), nullptr, false),
                         "00008110-E2E");
  };

  Client client(
      inst.Options({"FAKE_IOS_DIR=" + fake.StateDir(), "CV_APP_SERVER_URL=" + (*web)->URL(),
                    "CV_AUTO_REGISTRATION_KEY=e2e-key"}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  // The start message does not say that the device has been looked at yet, so the list is polled
  // until it holds the udid.
  ASSERT_TRUE(Eventually([&] { return Devices(inst).count("00008110-E2E") == 1; })) << client.Out();
  json d = Devices(inst)["00008110-E2E"];
  EXPECT_EQ(d["name"], "Test Phone");
  EXPECT_EQ(d["osName"], "IOS");
  EXPECT_EQ(d["osVersion"], "17.2");
  EXPECT_EQ(d["productModel"], "iPhone15,2");
  EXPECT_EQ(d["screenWidth"], 1179);
  EXPECT_EQ(d["screenHeight"], 2556);
  // Passes when "error" is absent as well as when it is empty.
  EXPECT_EQ(d.value("error", ""), "");

  // The platform is told of it, online, with its name and screen size.
  ASSERT_TRUE(Eventually([&] { return !calls().empty(); })) << client.Out();
  // The oldest call has to be the create: an update sent first would fail here.
  json created = calls().front();
  EXPECT_EQ(created["call"], "createDevice");
  EXPECT_EQ(created["body"]["name"], "Test Phone");
  EXPECT_EQ(created["body"]["osName"], "IOS");
  EXPECT_EQ(created["body"]["osVersion"], "17.2");
  EXPECT_EQ(created["body"]["screenWidth"], 1179);
  EXPECT_EQ(created["body"]["screenHeight"], 2556);
  EXPECT_EQ(created["body"]["isOnline"], true);

  // Released only now, after both the list and the platform have shown the device, so the offline
  // state below cannot be mistaken for one from before the attach.
  fake.Release("detach");
  ASSERT_TRUE(Eventually([&] { return Devices(inst).empty(); })) << client.Out();
  EXPECT_TRUE(client.WaitEntry("ios device detached", "udid", "00008110-E2E"));
  // The platform hears that it went offline, the same device as it was listed.
  json gone;
  // The create alone is one call, so at least two are needed. The newest one counts: an update
  // that still says online keeps the wait going, and the matching call stays in `gone` for the
  // checks after it.
  ASSERT_TRUE(Eventually([&] {
    auto all = calls();
    if (all.size() < 2) return false;
    gone = all.back();
    return gone["call"] == "updateDevice" && gone["body"]["isOnline"] == false;
  })) << json(calls()).dump();
  EXPECT_EQ(gone["body"]["name"], "Test Phone");
  EXPECT_EQ(gone["body"]["screenWidth"], 1179);
  EXPECT_EQ(gone["body"]["screenHeight"], 2556);

  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
}

}  // namespace
}  // namespace corvalt::testing
