/*
 * Checks how a run's payload becomes session configuration, by giving the builders small inputs
 * and comparing the messages and texts that come back. The browser and Appium tests look at which
 * fields are present as well as at their values, since the runner can tell an absent field from
 * one set to false. The naming tests fix the exact build and session names, and the last two tests
 * follow such names into capability maps and endpoint queries. Expected JSON and query texts are
 * compared literally, so a change of member order or escaping fails here too.
 */
#include "corvalt-agent/internal/btrunner/session_config.h"
#include "foundation/json/nlohmann.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace corvalt::agent::btrunner {
namespace {

// Decodes a payload text the way a real payload is decoded. A failed decode is recorded as a test
// failure, but an empty entity is still returned so that the caller does not read a missing value.
models::EnvironmentEntity Env(std::string_view json) {
  auto env = models::Decode<models::EnvironmentEntity>(json);
  // The message is streamed only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(env.has_value()) << env.error().Message();
  return env ? *env : models::EnvironmentEntity{};
}

// The web-driver settings of a payload.
models::WebDriverSettingsDTO Settings(const models::EnvironmentEntity& env) {
  // A non-fatal check: with value_or below, a payload without settings fails the test without
  // reading an empty optional.
  EXPECT_TRUE(env.web_driver_settings.has_value());
  return env.web_driver_settings.value_or(models::WebDriverSettingsDTO{});
}

TEST(BrowserConfigTest, ProviderFromEndpointAndVendor) {
  struct Case {
    std::string name;
    std::string caps;  // webDriverCapabilities items
    std::string ws;
    btagent::BrowserProviderType provider;
    bool cdp_endpoint;
  };
  const Case cases[] = {
      {"no endpoint is local", "[]", "", btagent::BROWSER_PROVIDER_TYPE_LOCAL, false},
      {"endpoint is remote", "[]", "wss://lab.example/pw", btagent::BROWSER_PROVIDER_TYPE_REMOTE,
       false},
      {"cdp vendor with endpoint", R"([{"capabilityName":"cv:vendor","capabilityValue":"sl"}])",
       "wss://lab.example/cdp", btagent::BROWSER_PROVIDER_TYPE_CDP, true},
      {"cdp vendor without endpoint stays local",
       R"([{"capabilityName":"cv:vendor","capabilityValue":"sl"}])", "",
       btagent::BROWSER_PROVIDER_TYPE_LOCAL, false},
      {"bare word vendor does not decode",
       R"([{"capabilityName":"cv:vendor","capabilityValue":sl}, {"capabilityName":"x"}])",
       "wss://lab.example/pw", btagent::BROWSER_PROVIDER_TYPE_REMOTE, false},
      {"reused session selects cdp",
       R"([{"capabilityName":"cv:reuseSessionId","capabilityValue":"abc"}])", "wss://l/x",
       btagent::BROWSER_PROVIDER_TYPE_CDP, true},
      {"empty reused session does not",
       R"([{"capabilityName":"cv:reuseSessionId","capabilityValue":""}])", "wss://l/x",
       btagent::BROWSER_PROVIDER_TYPE_REMOTE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::WebDriverSettingsDTO settings;
    // With exceptions turned off, a text that does not parse yields a discarded value, for which
    // is_array() is false. That sends the bare-word case to the else branch.
    auto items = nlohmann::json::parse(c.caps, nullptr, false);
    if (items.is_array()) {
      // The settings keep each capability item as its own JSON text, so the parsed array is split
      // and dumped item by item.
      for (const auto& item : items) settings.web_driver_capabilities.push_back(item.dump());
    } else {
      // Not valid JSON as a whole: hand the items over as raw texts.
      settings.web_driver_capabilities = {R"({"capabilityName":"cv:vendor","capabilityValue":sl})"};
    }
    settings.ws_endpoint = c.ws;
    auto cfg = BuildBrowserConfig(&settings, nullptr, btagent::PLATFORM_WEB);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->provider_type(), c.provider);
    EXPECT_EQ(cfg->has_cdp_endpoint(), c.cdp_endpoint);
    // The two endpoint fields exclude each other. ws_endpoint is expected in the local cases too,
    // so its presence alone does not mean that there is a remote browser.
    EXPECT_EQ(cfg->has_ws_endpoint(), !c.cdp_endpoint);
    if (c.cdp_endpoint) {
      EXPECT_EQ(cfg->cdp_endpoint(), c.ws);
    }
  }
}

// One payload covers the field mappings together: raw capability values, the shared browser,
// time-outs in seconds and optional flags.
TEST(BrowserConfigTest, FieldsFromThePayload) {
  auto env = Env(R"({
    "isHeadless": true,
    "executionSettings": {"pageTimeOut": 0, "stepTimeOut": 30, "enforceTimeOut": false},
    "shared_resources": {"browser": {"binary": "/opt/chrome/chrome"}},
    "webDriverSettings": {
      "webDriverCapabilities": [
        {"capabilityName": "browserName", "capabilityValue": "chrome"},
        {"capabilityName": "n", "capabilityValue": 5},
        {"capabilityName": "n", "capabilityValue": {"a" : 1}},
        "not an object"
      ],
      "playwrightBrowserType": "", "playwrightChannel": "msedge",
      "extraHTTPHeaders": {"X-A": "1"}
    }
  })");
  auto settings = Settings(env);
  // The same settings give no browser configuration for a mobile session, and a web session gives
  // none without settings.
  EXPECT_FALSE(BuildBrowserConfig(&settings, &env, btagent::PLATFORM_MOBILE).has_value());
  EXPECT_FALSE(BuildBrowserConfig(nullptr, &env, btagent::PLATFORM_WEB).has_value());
  auto cfg = BuildBrowserConfig(&settings, &env, btagent::PLATFORM_WEB);
  ASSERT_TRUE(cfg.has_value());
  // Values stay raw JSON: a text keeps its quotes, a later item replaces an earlier one.
  EXPECT_EQ(cfg->capabilities().at("browserName"), "\"chrome\"");
  // The space before the colon survives, which shows that the value is the payload's own text and
  // not a new serialisation of it.
  EXPECT_EQ(cfg->capabilities().at("n"), R"({"a" : 1})");
  // Four items leave two entries: "n" occurs twice under one key, and the item that is not an
  // object is skipped without failing the build.
  EXPECT_EQ(cfg->capabilities().size(), 2u);
  EXPECT_TRUE(cfg->has_browser_type());
  EXPECT_EQ(cfg->browser_type(), "");
  // The shared browser replaces the settings' channel.
  EXPECT_EQ(cfg->executable_path(), "/opt/chrome/chrome");
  EXPECT_FALSE(cfg->has_channel());
  EXPECT_TRUE(cfg->headless());
  // A page time-out of 0 leaves the field unset instead of sending 0 ms, while the step time-out
  // of 30 s becomes 30000 ms.
  EXPECT_FALSE(cfg->has_navigation_timeout_ms());
  EXPECT_EQ(cfg->step_timeout_ms(), 30000);
  // Presence is asserted before the value because an unset field would also read as false; the
  // payload's explicit false must reach the runner.
  ASSERT_TRUE(cfg->has_enforce_timeout());
  EXPECT_FALSE(cfg->enforce_timeout());
  EXPECT_EQ(cfg->extra_http_headers().at("X-A"), "1");
}

// The application type decides the platform, and the resolved type is consulted only for
// "Unified". So AndroidNative stays Android although the resolved type is IOSNative, and Unified
// without a resolved type falls back to Android.
TEST(AppiumConfigTest, PlatformFromApplicationType) {
  struct Case {
    std::string type;
    std::string resolved;
    std::string platform;
    std::string automation;
  };
  const Case cases[] = {
      {"Unified", "IOSNative", "iOS", "XCUITest"},
      {"Unified", "AndroidHybrid", "Android", "UiAutomator2"},
      {"IOSWeb", "", "iOS", "XCUITest"},
      {"Unified", "", "Android", "UiAutomator2"},
      {"AndroidNative", "IOSNative", "Android", "UiAutomator2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.resolved);
    models::EnvironmentEntity env;
    env.application_type = c.type;
    env.resolved_app_type = c.resolved;
    // The port is set for the Android cases as well, so the missing WebDriverAgent capabilities
    // there come from the platform and not from missing input.
    env.shared_resources = models::SharedResources{.ios = models::IOSEndpoints{.wda_port = 8100}};
    models::WebDriverSettingsDTO settings;
    settings.web_driver_server_url = "http://127.0.0.1:4723";
    // A conflicting platformName from the payload: the derived platform must replace it.
    settings.web_driver_capabilities = {
        R"({"capabilityName":"platformName","capabilityValue":"Windows"})"};
    auto cfg = BuildAppiumConfig(&settings, &env, btagent::PLATFORM_MOBILE);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->server_url(), "http://127.0.0.1:4723");
    // Appium capabilities are expected as bare text, iOS without JSON quotes, unlike the browser
    // capabilities, which keep theirs.
    EXPECT_EQ(cfg->capabilities().at("platformName"), c.platform);
    EXPECT_EQ(cfg->capabilities().at("appium:automationName"), c.automation);
    bool ios = c.platform == "iOS";
    EXPECT_EQ(cfg->capabilities().contains("appium:webDriverAgentUrl"), ios);
    if (ios) {
      EXPECT_EQ(cfg->capabilities().at("appium:webDriverAgentUrl"), "http://127.0.0.1:8100");
      EXPECT_EQ(cfg->capabilities().at("appium:wdaLocalPort"), "8100");
    }
  }
}

// Both conditions are needed: a mobile session without a server URL gets no configuration, and
// neither does a web session with one.
TEST(AppiumConfigTest, NoneWithoutServerOrForWeb) {
  models::WebDriverSettingsDTO settings;
  EXPECT_FALSE(BuildAppiumConfig(&settings, nullptr, btagent::PLATFORM_MOBILE).has_value());
  settings.web_driver_server_url = "http://127.0.0.1:4723";
  EXPECT_FALSE(BuildAppiumConfig(&settings, nullptr, btagent::PLATFORM_WEB).has_value());
  models::EnvironmentEntity env;
  env.execution_settings = models::ExecutionSettingEntity{};
  env.execution_settings->step_time_out = 7;
  env.execution_settings->page_time_out = 9;
  auto cfg = BuildAppiumConfig(&settings, &env, btagent::PLATFORM_MOBILE);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->step_timeout_ms(), 7000);
  // The execution settings do not say whether time-outs are enforced, so the field stays unset and
  // is not sent as false.
  EXPECT_FALSE(cfg->has_enforce_timeout());
}

// The payload's step and page time-outs are seconds of any size; the runner's fields hold 32-bit
// milliseconds: past them a time-out is the largest, never a product that overflowed (INT64_MAX
// seconds became -1000 ms).
TEST(BrowserConfigTest, TimeOutsPastThirtyTwoBitsOfMillisecondsAreTheLargest) {
  struct Case {
    int64_t seconds;
    int32_t want_ms;
  };
  // The cases sit on both sides of two limits. 2147483 s is 2147483000 ms and still fits 32 bits;
  // 2147484 s would be 2147484000 ms, above 2147483647, and is capped. INT64_MAX / 1000 is the
  // last count whose product fits 64 bits, so one second more would overflow if it were multiplied
  // before the range check.
  const Case cases[] = {
      {INT32_MAX / 1000, INT32_MAX / 1000 * 1000},
      {INT32_MAX / 1000 + 1, INT32_MAX},
      {INT64_MAX / 1000, INT32_MAX},
      {INT64_MAX / 1000 + 1, INT32_MAX},
      {INT64_MAX, INT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    models::EnvironmentEntity env;
    env.execution_settings = models::ExecutionSettingEntity{};
    env.execution_settings->step_time_out = c.seconds;
    env.execution_settings->page_time_out = c.seconds;
    models::WebDriverSettingsDTO settings;
    auto browser = BuildBrowserConfig(&settings, &env, btagent::PLATFORM_WEB);
    ASSERT_TRUE(browser.has_value());
    EXPECT_EQ(browser->step_timeout_ms(), c.want_ms);
    EXPECT_EQ(browser->navigation_timeout_ms(), c.want_ms);
    // The same settings object now gains a server URL, so the Appium builder returns a
    // configuration and its cap is checked with the same seconds.
    settings.web_driver_server_url = "http://127.0.0.1:4723";
    auto appium = BuildAppiumConfig(&settings, &env, btagent::PLATFORM_MOBILE);
    ASSERT_TRUE(appium.has_value());
    EXPECT_EQ(appium->step_timeout_ms(), c.want_ms);
  }
}

// Variables keep their order, and a missing encryption flag stays distinguishable from an explicit
// false.
TEST(EnvironmentTestDataTest, VariablesInOrder) {
  EXPECT_FALSE(BuildEnvironmentTestData(nullptr).has_value());
  models::EnvironmentTestDataEntity entity{
      .environment_profile_name = "staging",
      .variables = {{.key = "a", .value = "1"}, {.key = "b", .value = "2", .is_encrypted = false}}};
  auto data = BuildEnvironmentTestData(&entity);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->environment_profile_name(), "staging");
  ASSERT_EQ(data->variables_size(), 2);
  EXPECT_EQ(data->variables(0).key(), "a");
  EXPECT_FALSE(data->variables(0).has_is_encrypted());
  ASSERT_TRUE(data->variables(1).has_is_encrypted());
  EXPECT_FALSE(data->variables(1).is_encrypted());
}

// CV_STACK_NAME belongs to the whole process and changes the build name. It is cleared before each
// test, so that the machine's own value does not matter, and after it, so that a value set by one
// test does not reach the next.
class SessionNamesTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("CV_STACK_NAME"); }
  void TearDown() override { ::unsetenv("CV_STACK_NAME"); }
};

TEST_F(SessionNamesTest, LabRunsGetNames) {
  auto env = Env(R"({"executionLabType": "BrowserStack", "environmentResultId": 34,
                     "envSettings": {"runBy": "A", "executionRunId": 12, "executionName": "N",
                                     "tenant_id": "t1"}})");
  auto names = SessionNamesFor(&env, 0, 56);
  ASSERT_TRUE(names.has_value());
  // Suite result 0 drops the S part, and the other ids appear in fixed order: run 12, environment
  // result 34, case 56.
  EXPECT_EQ(names->session_name, "[Playwright][A][P-12][D-34][T-56] N");
  EXPECT_EQ(names->build_name, "[Playwright][dev] t1");
  EXPECT_EQ(BuildSessionName(&env, 7, 0), "[Playwright][A][P-12][D-34][S-7] N");
  ::setenv("CV_STACK_NAME", "prod", 1);
  // The variable is read again on each call: the same tenant gave "dev" above, before it was set
  // to "prod".
  EXPECT_EQ(BuildSessionBuildName("t1"), "[Playwright][prod] t1");
}

TEST_F(SessionNamesTest, OtherRunsGetNone) {
  // Lab names match by exact case, so "browserstack" gets no names although "BrowserStack" does.
  for (const char* lab : {"Local", "browserstack", "", "Hybrid"}) {
    models::EnvironmentEntity env;
    env.execution_lab_type = lab;
    EXPECT_FALSE(SessionNamesFor(&env, 1, 2).has_value()) << lab;
  }
  EXPECT_FALSE(SessionNamesFor(nullptr, 1, 2).has_value());
  // Without an environment even the valid ids 1 and 2 are left out, and only the fixed prefix
  // remains.
  EXPECT_EQ(BuildSessionName(nullptr, 1, 2), "[Playwright]");
  models::EnvironmentEntity no_settings;
  // A lab run whose payload has no environment settings still gets names; the parts that would
  // come from them are missing, which leaves the build name's trailing space.
  no_settings.execution_lab_type = "SauceLabs";
  auto names = SessionNamesFor(&no_settings, 0, 0);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->build_name, "[Playwright][dev] ");
  EXPECT_EQ(names->session_name, "[Playwright]");
}

// The two cv: entries are added in any case, but a vendor block is changed only if its text is a
// JSON object. Other texts and unrelated capabilities stay as they were.
TEST(InjectSessionCapabilitiesTest, VendorBlocks) {
  CapabilityMap caps;
  caps["bstack:options"] = R"({"os":"Windows","buildName":"old"})";
  caps["sauce:options"] = "\"not an object\"";
  caps["LT:Options"] = "";
  caps["other"] = "1";
  InjectSessionCapabilities(&caps, "B<1>", "S \"2\"");
  EXPECT_EQ(caps.at("cv:buildName"), R"("B\u003c1\u003e")");
  EXPECT_EQ(caps.at("cv:sessionName"), R"("S \"2\"")");
  // The old build name is replaced, the session name is added, and "os" is kept; the members come
  // out in alphabetical order.
  EXPECT_EQ(caps.at("bstack:options"),
            R"({"buildName":"B\u003c1\u003e","os":"Windows","sessionName":"S \"2\""})");
  EXPECT_EQ(caps.at("sauce:options"), "\"not an object\"");
  EXPECT_EQ(caps.at("LT:Options"), "");
  EXPECT_EQ(caps.at("other"), "1");
  InjectSessionCapabilities(nullptr, "b", "s");  // nothing to do, no crash
}

TEST(UpdateWsEndpointTest, QueryRewrite) {
  struct Case {
    std::string name;
    std::string endpoint;
    std::string want;
  };
  // A rewritten query is encoded anew with its parameters sorted, so caps moves before z in the
  // grid case, while the fragment and the host's spelling are kept. The host decides the names:
  // browserstack.com, matched without regard to case, adds top-level buildName and sessionName;
  // lambdatest.com puts build and name into LT:Options, replacing a text there. With any other
  // host here, only an existing name and existing vendor objects are updated, next to the cv:
  // entries.
  const Case cases[] = {
      {"empty", "", ""},
      {"no query object stays byte for byte", "wss://x.example/pw?b=2&a=%7e1&flag",
       "wss://x.example/pw?b=2&a=%7e1&flag"},
      {"empty object is not rewritten", "wss://x.example/pw?caps=%7B%7D",
       "wss://x.example/pw?caps=%7B%7D"},
      {"unparsable endpoint", "wss://x.example:port/?caps=%7B%22a%22%3A1%7D",
       "wss://x.example:port/?caps=%7B%22a%22%3A1%7D"},
      {"no provider: existing names and vendor blocks",
       R"(wss://grid.example/pw?z=1&caps={"name":"x","bstack:options":{},"LT:Options":"t"})",
       "wss://grid.example/pw?caps=%7B%22LT%3AOptions%22%3A%22t%22%2C%22bstack%3Aoptions%22%3A%7B%"
       "22buildName%22%3A%22B%22%2C%22sessionName%22%3A%22S%22%7D%2C%22cv%3AbuildName%22%3A%22B%"
       "22%2C%22cv%3AsessionName%22%3A%22S%22%2C%22name%22%3A%22S%22%7D&z=1"},
      {"browserstack sets top-level names",
       "wss://cdp.BrowserStack.com/playwright?caps=%7B%22browser%22%3A%22chrome%22%7D#frag",
       "wss://cdp.BrowserStack.com/playwright?caps=%7B%22browser%22%3A%22chrome%22%2C%22buildName%"
       "22%3A%22B%22%2C%22cv%3AbuildName%22%3A%22B%22%2C%22cv%3AsessionName%22%3A%22S%22%2C%"
       "22sessionName%22%3A%22S%22%7D#frag"},
      {"lambdatest replaces a text options block",
       "wss://cdp.lambdatest.com/playwright?capabilities=%7B%22LT%3AOptions%22%3A%22x%22%7D",
       "wss://cdp.lambdatest.com/playwright?capabilities=%7B%22LT%3AOptions%22%3A%7B%22build%22%3A%"
       "22B%22%2C%22name%22%3A%22S%22%7D%2C%22cv%3AbuildName%22%3A%22B%22%2C%22cv%3AsessionName%"
       "22%3A%22S%22%7D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UpdateWsEndpointSessionName(c.endpoint, "B", "S"), c.want);
  }
}

}  // namespace
}  // namespace corvalt::agent::btrunner
