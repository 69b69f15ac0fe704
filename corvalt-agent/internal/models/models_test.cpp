#include "corvalt-agent/internal/models/models.h"
#include "foundation/json/nlohmann.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace corvalt::agent::models {
namespace {

std::string ReadFixture(const std::string& name) {
  const char* src = std::getenv("CORVALT_SOURCE_DIR");
  std::string path =
      std::string(src ? src : ".") + "/corvalt-agent/internal/models/testdata/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PayloadFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = ReadFixture("payload.json");
    auto decoded = DecodeRunPayload(text_);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    env_ = std::move(*decoded);
  }

  // The text of a raw member must be a slice of the document as received.
  void ExpectVerbatim(const std::string& raw) {
    ASSERT_FALSE(raw.empty());
    EXPECT_NE(text_.find(raw), std::string::npos) << "not verbatim: " << raw;
  }

  std::string text_;
  EnvironmentEntity env_;
};

TEST_F(PayloadFixtureTest, RootMembers) {
  EXPECT_EQ(env_.id, 7001);
  EXPECT_EQ(env_.environment_result_id, 880123);
  EXPECT_EQ(env_.name, "Chrome 124 - Windows 11");
  EXPECT_EQ(env_.execution_run_id, 99120);
  EXPECT_EQ(env_.environment_id, 4410);
  EXPECT_FALSE(env_.duration.has_value());  // null
  EXPECT_EQ(env_.application_type, "Unified");
  EXPECT_EQ(env_.resolved_app_type, "IOSNative");
  EXPECT_EQ(env_.execution_lab_type, "Hybrid");
  EXPECT_FALSE(env_.error_code.has_value());
  EXPECT_EQ(env_.agent_device_uuid, "6F9619FF-8B86-D011-B42D-00CF4FC964FF");
  EXPECT_EQ(env_.is_headless, true);
  EXPECT_EQ(env_.run_in_web_debug, false);
  EXPECT_EQ(env_.create_session_at_iteration_level, true);
  EXPECT_EQ(env_.mobile_inspection_id, 4243);
  EXPECT_EQ(env_.test_plan_hook_id, 12);
  EXPECT_FALSE(env_.prerequisite_environment_id.has_value());
  EXPECT_EQ(env_.is_new_ui_enabled, true);
  EXPECT_EQ(env_.session_retry_count, 2);
  EXPECT_EQ(env_.previous_lab_type, "PRIVATE");
  EXPECT_EQ(env_.device_wait_time, 600);
  ASSERT_EQ(env_.test_cases.size(), 1u);
  EXPECT_EQ(env_.test_cases[0].test_case_name, "Pay with card");
}

TEST_F(PayloadFixtureTest, Settings) {
  const EnvironmentSettings& s = *env_.env_settings;
  EXPECT_EQ(s.jwt_api_key, "eyJhbGciOiJIUzI1NiJ9.run-token.signature");
  EXPECT_EQ(s.tenant_id, "tenant_acme");
  EXPECT_EQ(s.hybrid_browser_driver_path, "C:\\drivers");
  EXPECT_EQ(s.browser_version_found, "124.0.6367.91");
  EXPECT_EQ(s.screenshot_local_path, "/tmp/shots");
  EXPECT_EQ(s.web_execution_model, "PLAYWRIGHT");
  EXPECT_EQ(s.mobile_execution_model, "APPIUM");
  EXPECT_EQ(s.step_timeout, 0);  // present zero, not absent
  EXPECT_FALSE(s.env_run_id.has_value());
  EXPECT_FALSE(s.run_in_web_debug.has_value());
  EXPECT_EQ(s.is_headless, false);
  EXPECT_EQ(s.execution_video_mode, "BROWSER_BASED");
  EXPECT_EQ(s.platform_device_id, 314);
  EXPECT_EQ(s.connect_tunnel_port, 8443);
  ASSERT_TRUE(s.autoheal_settings.has_value());
  EXPECT_EQ(s.autoheal_settings->is_computer_use_heal_debug_overlay_feature_enabled, false);
  EXPECT_EQ(s.autoheal_settings->is_autoheal_pre_analysis_enabled, true);
  EXPECT_EQ(s.mock_server_headers,
            (StringMap{{"X-Mock-Delay", "0"}, {"X-Mock-Scenario", "checkout"}}));

  const ExecutionSettingEntity& e = *env_.execution_settings;
  EXPECT_EQ(e.step_time_out, 30);
  EXPECT_EQ(e.enforce_time_out, false);
  EXPECT_EQ(e.page_time_out, 45);
  EXPECT_EQ(e.screenshot, "FAILED_STEPS");
  EXPECT_EQ(e.recovery_action, "Run_Next_Step");
  EXPECT_EQ(e.on_suite_pre_requisite_fail, "Abort");
  EXPECT_EQ(e.on_testcase_pre_requisite_fail, "Continue");
  EXPECT_EQ(e.visual_test_result_time_out, 300);
  EXPECT_FALSE(e.global_parameters.has_value());
}

TEST_F(PayloadFixtureTest, SuitesAndCases) {
  ASSERT_EQ(env_.test_suites.size(), 1u);
  const TestSuiteEntity& suite = env_.test_suites[0];
  EXPECT_EQ(suite.id, 301);
  EXPECT_FALSE(suite.pre_requisite.has_value());
  EXPECT_EQ(suite.group_result_id, 60001);
  EXPECT_EQ(suite.pre_requisite_result, "SUCCESS");
  EXPECT_EQ(suite.last_test_case_result_in_suite, "FAILURE");
  ASSERT_EQ(suite.test_cases.size(), 2u);

  const TestCaseEntity& tc = suite.test_cases[0];
  EXPECT_EQ(tc.test_case_result_id, 7700101);
  EXPECT_EQ(tc.dependent_prerequisite_case_result_id, 7700102);
  EXPECT_EQ(tc.error_code, 0);
  EXPECT_EQ(tc.pre_requisite, 0);
  EXPECT_EQ(tc.mail_box_id, 17);
  EXPECT_FALSE(tc.phone_number_id.has_value());
  EXPECT_EQ(tc.pre_requisite_run_type, "ONLY_FAILURE");
  EXPECT_EQ(tc.debug_points, (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(tc.etf_ignored_step_ids.empty());
  EXPECT_EQ(tc.case_eligible_for_highlight, true);
  EXPECT_EQ(tc.parent_id, 7700000);
  EXPECT_FALSE(tc.data_driven_parent_result_id.has_value());

  const TestCaseEntity& dd = suite.test_cases[1];
  EXPECT_EQ(dd.is_data_driven, true);
  EXPECT_TRUE(dd.test_steps.empty());
  EXPECT_FALSE(dd.has_after_test.has_value());
  EXPECT_TRUE(dd.after_test_case_entity.empty());
}

TEST_F(PayloadFixtureTest, AddonsDevicesAndResources) {
  ASSERT_EQ(env_.bt_addons.size(), 1u);
  const MervanaPluginNlpEntity& addon = env_.bt_addons[0];
  EXPECT_EQ(addon.id, 501);
  EXPECT_EQ(addon.modified_hash, "5f2c9e");
  ASSERT_EQ(addon.plugin_parameters.size(), 3u);
  EXPECT_EQ(addon.plugin_parameters[0].type, "ELEMENT");
  EXPECT_FALSE(addon.plugin_parameters[0].is_runtime_variable.has_value());
  EXPECT_EQ(addon.plugin_parameters[2].is_runtime_variable, true);
  ASSERT_TRUE(addon.permissions.has_value());
  EXPECT_EQ(addon.permissions->fs, std::vector<std::string>{"read"});
  EXPECT_EQ(addon.permissions->net, std::vector<std::string>{"assets.example.test"});
  EXPECT_FALSE(addon.permissions->spawn);

  ASSERT_TRUE(env_.driver_session_request.has_value());
  EXPECT_EQ(env_.driver_session_request->mobile_session_id, 4242);
  EXPECT_EQ(env_.driver_session_request->agent_uuid, "c5a1f3f2-aaaa-bbbb-cccc-0123456789ab");
  ASSERT_TRUE(env_.run_meta_data.has_value());
  EXPECT_EQ(env_.run_meta_data->is_ad_hoc_run, true);
  EXPECT_EQ(env_.run_meta_data->is_re_run, false);
  ASSERT_EQ(env_.backup_devices.size(), 1u);
  EXPECT_EQ(env_.backup_devices[0].web_driver_settings->web_driver_server_url,
            "http://127.0.0.1:4724");

  ASSERT_TRUE(env_.environment_test_data_entity.has_value());
  const auto& vars = env_.environment_test_data_entity->variables;
  ASSERT_EQ(vars.size(), 3u);
  EXPECT_EQ(vars[1].is_encrypted, true);
  EXPECT_FALSE(vars[2].is_encrypted.has_value());

  const WebDriverSettingsDTO& wd = *env_.web_driver_settings;
  EXPECT_EQ(wd.playwright_channel, "chrome");
  EXPECT_EQ(wd.extra_http_headers, (StringMap{{"X-Trace", "on"}}));
  ASSERT_EQ(wd.web_driver_capabilities.size(), 4u);
  EXPECT_EQ(wd.web_driver_capabilities[1],
            R"({"capabilityName": "appium:newCommandTimeout", "capabilityValue": 300})");

  // Only browser and ios are read; the client's other members (appium_url, adb) are ignored.
  ASSERT_TRUE(env_.shared_resources.has_value());
  EXPECT_EQ(env_.shared_resources->browser->binary, "/usr/bin/chromium");
  EXPECT_EQ(env_.shared_resources->ios->wda_port, 8100);
}

TEST_F(PayloadFixtureTest, RawMembersAreByteIdentical) {
  const TestCaseEntity& tc = env_.test_suites[0].test_cases[0];
  ASSERT_EQ(tc.test_steps.size(), 4u);
  // Spacing, number text (1.50, 1e3) and escapes stay exactly as sent.
  EXPECT_EQ(tc.test_steps[0],
            R"({"id": 1, "action": "navigate", )"
            R"("testData": "https://shop.example.test/?q=a&b=<c>", "stepNumber": "1"})");
  const std::string step2_head = R"({ "id" : 2 , "action":"click",  "weight": 1.50, "ratio": 1e3, )"
                                 R"("label": "caf\u00e9 \ud83d\ude00",)";
  EXPECT_EQ(tc.test_steps[1].substr(0, step2_head.size()), step2_head);
  EXPECT_EQ(tc.test_steps[2], "null");  // an element's text, even null, is kept
  EXPECT_EQ(tc.test_steps[3], R"([ "odd" , "but kept" ])");
  for (const auto& step : tc.test_steps) ExpectVerbatim(step);

  ExpectVerbatim(tc.after_test_case_entity);
  ExpectVerbatim(tc.after_test_case_config);
  ExpectVerbatim(tc.test_data_profile_entity);
  ExpectVerbatim(env_.test_suites[0].after_test_suite_config);
  EXPECT_EQ(env_.salesforce_rule_definitions_map, R"({"rules":   [ ]})");
  EXPECT_EQ(env_.salesforce_execution_metadata, R"({"org": "acme", "apiVersion": 59.0})");
  ExpectVerbatim(env_.ios_wda_details);
  for (const auto& cap : env_.web_driver_settings->web_driver_capabilities) ExpectVerbatim(cap);

  // A raw test case decodes later into the same record.
  auto after = Decode<TestCaseEntity>(tc.after_test_case_entity);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->test_case_name, "Log out");
  EXPECT_EQ(after->test_steps, std::vector<std::string>{R"({"id": 90, "action": "logout"})"});
}

TEST_F(PayloadFixtureTest, StepAccessibilityDetailsRoundTrip) {
  const std::string& step = env_.test_suites[0].test_cases[0].test_steps[1];
  auto member = nlohmann::json::parse(step).at("accessibilityTestingDetailsEntity").dump();
  auto details = Decode<AccessibilityTestingDetailsEntity>(member);
  ASSERT_TRUE(details) << details.error().Message();
  EXPECT_EQ(details->accessibility_submission_base_url, "https://a11y.example.test");
  ASSERT_TRUE(details->callback_info.has_value());
  EXPECT_EQ(details->callback_info->metadata, (StringMap{{"a", "1"}, {"b", "2"}}));
  // Empty members are left out; metadata keys come sorted.
  EXPECT_EQ(Encode(*details),
            R"({"resultPresignedUrl":"https://storage.example.test/r.json?sig=1",)"
            R"("screenshotPresignedUploadUrl":"https://storage.example.test/s.png?sig=2",)"
            R"("accessibilityEnabled":true,)"
            R"("callbackInfo":{"callbackUrl":"https://app.example.test/cb",)"
            R"("metadata":{"a":"1","b":"2"}},)"
            R"("accessibilitySubmissionBaseUrl":"https://a11y.example.test",)"
            R"("accessibilityTestingType":"AXE"})");
}

TEST(StepRecordEncodeTest, EmptyMembersOmittedAndGoEscapes) {
  EXPECT_EQ(Encode(AccessibilityTestingDetailsEntity{}), "{}");
  AccessibilityTestingDetailsEntity d;
  d.accessibility_enabled = false;  // present false is written
  d.callback_info.emplace();        // present but empty
  d.page_source = "<html>&</html>";
  EXPECT_EQ(
      Encode(d),
      R"({"accessibilityEnabled":false,"pageSource":"\u003chtml\u003e\u0026\u003c/html\u003e",)"
      R"("callbackInfo":{}})");
  EXPECT_EQ(Encode(CallBackInfoEntity{"https://x/cb", {{"z", "1"}, {"Authorization", "t"}}}),
            R"({"callbackUrl":"https://x/cb","metadata":{"Authorization":"t","z":"1"}})");
}

// Absent and null behave the same for every member; for nullable members both differ from the
// zero value.
TEST(PresenceTest, AbsentNullAndZero) {
  struct Case {
    const char* json;
    bool has_run_id;
    int64_t retry_count;
    bool has_headless;
  };
  const Case cases[] = {
      {R"({})", false, 0, false},
      {R"({"executionRunId": null, "sessionRetryCount": null, "isHeadless": null})", false, 0,
       false},
      {R"({"executionRunId": 0, "sessionRetryCount": 0, "isHeadless": false})", true, 0, true},
      {R"({"executionRunId": 5, "sessionRetryCount": 3, "isHeadless": true})", true, 3, true},
  };
  for (const auto& c : cases) {
    auto env = Decode<EnvironmentEntity>(c.json);
    ASSERT_TRUE(env) << c.json << ": " << env.error().Message();
    EXPECT_EQ(env->execution_run_id.has_value(), c.has_run_id) << c.json;
    EXPECT_EQ(env->session_retry_count, c.retry_count) << c.json;
    EXPECT_EQ(env->is_headless.has_value(), c.has_headless) << c.json;
  }

  auto nulls = Decode<EnvironmentEntity>(
      R"({"envSettings": null, "testSuites": null, "name": null,
          "salesforceExecutionMetadata": null,
          "shared_resources": {"browser": null, "ios": {"wda_port": null}}})");
  ASSERT_TRUE(nulls) << nulls.error().Message();
  EXPECT_FALSE(nulls->env_settings.has_value());
  EXPECT_TRUE(nulls->test_suites.empty());
  EXPECT_EQ(nulls->name, "");
  EXPECT_EQ(nulls->salesforce_execution_metadata, "");
  EXPECT_FALSE(nulls->shared_resources->browser.has_value());
  EXPECT_EQ(nulls->shared_resources->ios->wda_port, 0);

  auto empty_string = Decode<EnvironmentSettings>(R"({"executionVideoMode": ""})");
  ASSERT_TRUE(empty_string);
  EXPECT_EQ(empty_string->execution_video_mode, std::optional<std::string>(""));
}

TEST(DecodeErrorTest, WrongTypesFailTheDocumentNamingTheMember) {
  struct Case {
    const char* json;
    const char* expected;  // the error text
  };
  const Case cases[] = {
      {R"({"envSettings": {"stepTimeout": "30"}})",
       "json: cannot unmarshal string into field envSettings.stepTimeout of type int64"},
      {R"({"environmentResultId": 1.5})",
       "json: cannot unmarshal number 1.5 into field environmentResultId of type int64"},
      {R"({"environmentResultId": 1e3})",
       "json: cannot unmarshal number 1e3 into field environmentResultId of type int64"},
      {R"({"environmentResultId": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field environmentResultId of type "
       "int64"},
      {R"({"isHeadless": "true"})",
       "json: cannot unmarshal string into field isHeadless of type bool"},
      {R"({"name": 12})", "json: cannot unmarshal number 12 into field name of type string"},
      {R"({"testSuites": {}})",
       "json: cannot unmarshal object into field testSuites of type array"},
      {R"({"testSuites": [{"testCases": [{}, {"testSteps": {}}]}]})",
       "json: cannot unmarshal object into field testSuites[0].testCases[1].testSteps of type "
       "array"},
      {R"({"envSettings": []})",
       "json: cannot unmarshal array into field envSettings of type object"},
      {R"({"envSettings": {"mockServerHeaders": {"a": 1}}})",
       "json: cannot unmarshal number 1 into field envSettings.mockServerHeaders.a of type string"},
      {R"({"btAddons": [{"permissions": {"spawn": 1}}]})",
       "json: cannot unmarshal number 1 into field btAddons[0].permissions.spawn of type bool"},
      {R"({"testSuites": [{"testCases": [{"debugPoints": [1, "2"]}]}]})",
       "json: cannot unmarshal string into field testSuites[0].testCases[0].debugPoints[1] of "
       "type int64"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    auto env = Decode<EnvironmentEntity>(c.json);
    ASSERT_FALSE(env) << c.json;
    EXPECT_EQ(env.error().Message(), c.expected) << c.json;
  }
}

TEST(DecodeErrorTest, IntegerLimitsAndNotJSON) {
  auto min = Decode<EnvironmentEntity>(R"({"id": -9223372036854775808, "projectId": -0})");
  ASSERT_TRUE(min) << min.error().Message();
  EXPECT_EQ(min->id, INT64_MIN);
  EXPECT_EQ(min->project_id, 0);

  for (const char* bad : {"", "{", R"({"id": 1,})", "{} {}", R"({"x": [1, 2})", "nul"}) {
    auto env = Decode<EnvironmentEntity>(bad);
    ASSERT_FALSE(env) << bad;
    EXPECT_EQ(env.error().Message().rfind("json: ", 0), 0u) << env.error().Message();
  }
  // Malformed text is refused even inside a member nobody reads.
  EXPECT_FALSE(Decode<EnvironmentEntity>(R"({"unknown": [tru]})"));
}

TEST(DecodeRunPayloadTest, RefusesPayloadWithoutEnvSettings) {
  for (const char* json : {R"({"name": "x"})", R"({"envSettings": null})", "null"}) {
    auto env = DecodeRunPayload(json);
    ASSERT_FALSE(env) << json;
    EXPECT_TRUE(env.error().Is(kErrNoEnvSettings)) << env.error().Message();
  }
  auto ok = DecodeRunPayload(R"({"envSettings": {}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->env_settings->tenant_id, "");
}

TEST(DecodeTest, StringsDecodeLikeGo) {
  auto env = Decode<EnvironmentEntity>(
      "{\"name\": \"caf\\u00e9 \\ud83d\\ude00 \\\" \\n\", \"agentUrl\": \"bad \xff byte\","
      " \"logLevel\": \"lone \\ud800\"}");
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->name, "caf\u00e9 \U0001F600 \" \n");
  EXPECT_EQ(env->agent_url, "bad \uFFFD byte");  // invalid UTF-8 becomes U+FFFD, not a failure
  EXPECT_EQ(env->log_level, "lone \uFFFD");
}

TEST(DecodeTest, DuplicateKeysLastWinsAndTopLevelNull) {
  auto env = Decode<EnvironmentEntity>(R"({"name": "first", "name": "second"})");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->name, "second");

  auto none = Decode<TestCaseEntity>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->id.has_value());
}

TEST(DecodeTest, IterationList) {
  auto list = Decode<std::vector<TestCaseEntity>>(
      R"([{"id": 1, "isIterationEntity": true, "testDataSetName": "set A"},
          {"id": 2, "isLastIteration": true, "testSteps": [ {"a":1} ]}])");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].test_data_set_name, "set A");
  EXPECT_EQ((*list)[1].is_last_iteration, true);
  EXPECT_EQ((*list)[1].test_steps, std::vector<std::string>{R"({"a":1})"});

  EXPECT_FALSE(Decode<std::vector<TestCaseEntity>>(R"({"id": 1})"));
}

TEST(PlanRecoveryPayloadTest, OnlyRunNextStepTravels) {
  struct Case {
    const char* recovery;
    const char* on_step;
    std::optional<StringMap> want;
  };
  const Case cases[] = {
      {"", "", std::nullopt},
      {"Run_Next_Testcase", "Run_Next_Testcase", std::nullopt},
      {"run_next_step", "", std::nullopt},  // case-sensitive
      {"Run_Next_Step", "", StringMap{{"recoveryAction", "Run_Next_Step"}}},
      {"", "Run_Next_Step", StringMap{{"onStepPreRequisiteFail", "Run_Next_Step"}}},
      {"Run_Next_Step", "Run_Next_Step",
       StringMap{{"onStepPreRequisiteFail", "Run_Next_Step"}, {"recoveryAction", "Run_Next_Step"}}},
  };
  for (const auto& c : cases) {
    ExecutionSettingEntity s;
    s.recovery_action = c.recovery;
    s.on_step_pre_requisite_fail = c.on_step;
    EXPECT_EQ(PlanRecoveryPayload(&s), c.want) << c.recovery << "/" << c.on_step;
  }
  EXPECT_EQ(PlanRecoveryPayload(nullptr), std::nullopt);
}

TEST(HasUUIDFormTest, Table) {
  struct Case {
    const char* s;
    bool want;
  };
  const Case cases[] = {
      {"6F9619FF-8B86-D011-B42D-00CF4FC964FF", true},
      {"6f9619ff-8b86-d011-b42d-00cf4fc964ff", true},
      {"00008110-001A2B3C4D5E6F70", false},            // a real device id
      {"6F9619FF-8B86-D011-B42D-00CF4FC964F", false},  // 35 characters
      {"6F9619FF8B86-D011-B42D-00CF4FC964FF-", false},
      {"6F9619FG-8B86-D011-B42D-00CF4FC964FF", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasUUIDForm(c.s), c.want) << c.s;
}

}  // namespace
}  // namespace corvalt::agent::models
