// The recorder mode's session payload and the three settings it may supply.
#include "corvalt-agent/internal/app/app_recorder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "corvalt-agent/internal/app/payload.h"
#include "testing/support/run_program.h"

namespace corvalt::agent::app {
namespace {

constexpr std::string_view kPayload = R"({
  "mobileInspectionId": 5,
  "envSettings": {"appiumUrl": "http://payload:4723", "jwtApiKey": "payload-jwt"},
  "driverSessionRequest": {"agentUUID": "payload-agent"}
})";

class RecorderPayloadTest : public ::testing::Test {
 protected:
  std::string Write(std::string_view text) {
    std::string path = dir_.Join("session.json");
    std::ofstream(path) << text;
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(RecorderPayloadTest, FillsOnlyWhatTheEnvironmentLeftEmpty) {
  struct Case {
    std::string name;
    std::string payload;
    config::Config given;
    std::string appium, jwt, agent;
  };
  config::Config env_all;
  env_all.AppiumURL = "http://env:4723";
  env_all.WebappJWT = "env-jwt";
  env_all.AgentUUID = "env-agent";
  config::Config env_appium;
  env_appium.AppiumURL = "http://env:4723";
  for (const auto& c : std::vector<Case>{
           {"payload fills all",
            std::string(kPayload),
            {},
            "http://payload:4723",
            "payload-jwt",
            "payload-agent"},
           {"environment wins", std::string(kPayload), env_all, "http://env:4723", "env-jwt",
            "env-agent"},
           {"mixed", std::string(kPayload), env_appium, "http://env:4723", "payload-jwt",
            "payload-agent"},
           {"no envSettings", R"({"driverSessionRequest": {"agentUUID": "a"}})", env_appium,
            "http://env:4723", "", "a"},
       }) {
    SCOPED_TRACE(c.name);
    config::Config cfg = c.given;
    cfg.PayloadPath = Write(c.payload);
    auto p = LoadRecorderPayload(cfg);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    ASSERT_NE(*p, nullptr);
    EXPECT_EQ(cfg.AppiumURL, c.appium);
    EXPECT_EQ(cfg.WebappJWT, c.jwt);
    EXPECT_EQ(cfg.AgentUUID, c.agent);
  }
}

TEST_F(RecorderPayloadTest, WithoutPayloadFileTheEnvironmentMustNameAppium) {
  config::Config cfg;
  cfg.AppiumURL = "http://env:4723";
  auto p = LoadRecorderPayload(cfg);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, nullptr);

  config::Config none;
  auto missing = LoadRecorderPayload(none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "recorder mode requires an Appium URL (CV_APPIUM_URL or payload "
            "envSettings.appiumUrl)");

  config::Config no_appium;
  no_appium.PayloadPath = Write(R"({"envSettings": {"jwtApiKey": "j"}})");
  auto still = LoadRecorderPayload(no_appium);
  ASSERT_FALSE(still.has_value());
  EXPECT_TRUE(still.error().Message().starts_with("recorder mode requires an Appium URL"));
}

TEST_F(RecorderPayloadTest, UnreadablePayloadsNameTheStep) {
  struct Case {
    std::string name;
    std::string path;
    std::string prefix;
  };
  std::string bad_json = Write("{\"mobileInspectionId\": \"five\"}");
  for (const auto& c : std::vector<Case>{
           {"missing", dir_.Join("nope.json"),
            "reading recorder payload: reading file " + dir_.Join("nope.json") + ": open "},
           {"directory", dir_.path(), "reading recorder payload: reading file " + dir_.path()},
           {"wrong type", bad_json, "reading recorder payload: parsing environment entity JSON: "},
       }) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.AppiumURL = "http://env:4723";
    cfg.PayloadPath = c.path;
    auto p = LoadRecorderPayload(cfg);
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().Message().starts_with(c.prefix)) << p.error().Message();
  }
}

}  // namespace
}  // namespace corvalt::agent::app
