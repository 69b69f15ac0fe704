#include "corvalt-agent/internal/webapp/urls.h"

#include <gtest/gtest.h>

namespace corvalt::agent::webapp {
namespace {

constexpr std::string_view kBase = "https://app.example.test";

TEST(EscapeTest, PathSegmentAndQueryRules) {
  struct Case {
    std::string in, path, query;
  };
  const Case cases[] = {
      {"plain-_.~AZaz09", "plain-_.~AZaz09", "plain-_.~AZaz09"},
      {"a b", "a%20b", "a+b"},
      {"qa+1@mail.test", "qa+1@mail.test", "qa%2B1%40mail.test"},
      {"a/b?c;d,e", "a%2Fb%3Fc%3Bd%2Ce", "a%2Fb%3Fc%3Bd%2Ce"},
      {"$&:=", "$&:=", "%24%26%3A%3D"},
      {"100%#", "100%25%23", "100%25%23"},
      {"caf\xC3\xA9", "caf%C3%A9", "caf%C3%A9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
  EXPECT_EQ(EncodeQuery({{"z", "1"}, {"a b", "x&y"}, {"B", ""}}), "B=&a+b=x%26y&z=1");
}

TEST(URLBuilderTest, Table) {
  const std::string a = std::string(kBase) + "/api/agents";
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {TestCaseDetailsURL(kBase, 12, {}), a + "/test_case/12"},
      {TestCaseDetailsURL(kBase, 12,
                          {{"testCaseResultId", "5"},
                           {"id", "12"},
                           {"hostStepId", ""},
                           {"rootTestCaseResultId", "4"}}),
       a + "/test_case/12?id=12&rootTestCaseResultId=4&testCaseResultId=5"},
      {TestCaseDetailsURL(kBase, 1, {{"hostStepId", ""}}), a + "/test_case/1?"},
      {TestCaseResultURL(kBase, 7), a + "/test_case_results/7"},
      {TestCaseResultV2URL(kBase, 7), a + "/test_case_results/7"},
      {TriggerVisualTestingURL(kBase, 7), a + "/test_case_results/7/trigger_visual_testing"},
      {LastTestCaseCheckURL(kBase, 7), a + "/test_case_results/7/is_last_completed"},
      {TestCasePreRequisiteResultURL(kBase, 7), a + "/test_case_results/7/pre-requisite-result"},
      {TestSuitePreRequisiteResultURL(kBase, 8), a + "/test_suite_results/8/pre-requisite-result"},
      {LastEnvironmentCheckURL(kBase, 9), a + "/environment_results/9/is_last_completed"},
      {AfterSuiteEntityFromHostCaseURL(kBase, 3), a + "/after_suite_entity/host_case_result_id/3"},
      {AfterSuiteEntityFromHostSuiteURL(kBase, 4),
       a + "/after_suite_entity/host_suite_result_id/4"},
      {TestPlanResultSessionStartURL(kBase), a + "/test_plan_result_sessions/start"},
      {TestPlanResultSessionEndURL(kBase), a + "/test_plan_result_sessions/end"},
      {StepGroupResultURL(kBase), a + "/step_group_results/"},
      {DataDrivenResultURL(kBase), a + "/test_case_data_driven_results/"},
      {TestStepResultsURL(kBase), a + "/test_step_results"},
      {StepResultPagePresignedURL(kBase, 2, 99, -5),
       a + "/test_step_results/"
           "page_upload_presigned_url?pageNumber=2&runId=99&testCaseResultId=-5"},
      {PresignedURL(kBase), a + "/presigned-url"},
      {ExecutionVideoUploadURL(kBase), a + "/executions/video/upload-url"},
      {JunitReportURL(kBase, 11), a + "/junit_reports/11"},
      {TestPlanHookLoadURL(kBase, 11), a + "/test_plan_hook/11?runtime=BT"},
      {PlanRunResultURL(kBase, 11), a + "/execution_results/11/addon?resultType=plan"},
      {CICDCredentialsURL(kBase, 6), a + "/cicd_credentials/6"},
      {RunTimeDataSnapshotURL(kBase, 880123), a + "/run_time_data?environmentResultId=880123"},
      {TestPlanHookResultURL(kBase), a + "/test_plan_hook_result"},
      {OCRTextPointsURL(kBase), a + "/ocr-text-points"},
      {OCRFindImageURL(kBase), a + "/ocr-text-points/find-image-coordinates"},
      {OlvioGenerateURL(kBase), a + "/olvio/generation/generate"},
      {AgenticTestGenerateURL(kBase), a + "/agentic-test/generation/generate"},
      {FailureAnalysisValidateURL(kBase, "fa 1/../x"),
       a + "/agentic-test/v1/failure-analysis/fa%201%2F..%2Fx/validate"},
      {CodenavGenerateLocatorsURL(kBase), a + "/codenav/generate-locators"},
      {BackupLocatorsURL(kBase, 5, ""), a + "/backup-locators/5?framework=playwright"},
      {BackupLocatorsURL(kBase, 5, "Web Application"),
       a + "/backup-locators/5?framework=playwright&appType=Web+Application"},
      {BackupLocatorsExecutionResultsURL(kBase), a + "/backup-locators/execution-results"},
      {BackupLocatorExecutionResultsURL(kBase), a + "/backup-locators/execution-results"},
      {FailedStepLocatorTreeURL(kBase), a + "/locator_tree/failed_step_locator_tree"},
      {AutoHealContextURL(kBase, 5, 0, 0, false), a + "/auto-heal/context/5"},
      {AutoHealContextURL(kBase, 5, -1, -1, false), a + "/auto-heal/context/5"},
      {AutoHealContextURL(kBase, 5, 0, 3, false), a + "/auto-heal/context/5?testStepId=3"},
      {AutoHealContextURL(kBase, 5, 0, 0, true), a + "/auto-heal/context/5?unified=true"},
      {AutoHealContextURL(kBase, 5, 9001, 3, true),
       a + "/auto-heal/context/5?applicationVersionId=9001&testStepId=3&unified=true"},
      {SavedLocatorURL(kBase, 9001, 5, ""), a + "/auto-heal/auto-healed-element/9001/5"},
      {SavedLocatorURL(kBase, 9001, 5, "IOS&x=1"),
       a + "/auto-heal/auto-healed-element/9001/5?appType=IOS%26x%3D1"},
      {AutoHealElementPresignedURLsURL(kBase, 9001, ""),
       a + "/auto-heal/element-presigned-urls/9001"},
      {AutoHealElementPresignedURLsURL(kBase, 9001, "AndroidNative"),
       a + "/auto-heal/element-presigned-urls/9001?appType=AndroidNative"},
      {AutoHealTestCaseResultPresignedURL(kBase, 7),
       a + "/auto-heal/test-case-result-presigned-url/7"},
      {MarkAsHealedURL(kBase), a + "/auto-heal/mark-as-healed"},
      {UpdateLearnedLocatorURL(kBase), a + "/auto-heal/learned-locator"},
      {ReplaceElementURL(kBase), a + "/auto-heal/replace-element"},
      {ElementScreenshotsURL(kBase, 5), a + "/ui-identifiers/screenshots/5"},
      {AnalyticsPresignedURLsURL(kBase), a + "/presigned-url/analytics"},
      {MailboxLatestMessageURL(kBase, 17), a + "/mail_boxes/17/latest_message"},
      {MailboxReleaseURL(kBase, 17), a + "/mail_boxes/17"},
      {MailboxMessageProcessedURL(kBase, 17, 3), a + "/mail_boxes/17/messages/3"},
      {PhoneLatestMessageURL(kBase, 8), a + "/phone_numbers/8/latest_message"},
      {PhoneReleaseURL(kBase, 8), a + "/phone_numbers/8"},
      {GenerateMailboxAliasURL(kBase, 17, 7700101),
       a + "/mail_box_alias/generate_unique_email/17/7700101"},
      {MailboxAliasLatestMessageURL(kBase, "qa+run 1@mail.test"),
       a + "/mail_box_alias/latest_message/qa+run%201@mail.test"},
      {MailboxAliasReleaseURL(kBase, "a/b@mail.test"), a + "/mail_box_alias/a%2Fb@mail.test"},
      {UpdateDebugPointsURL(kBase), a + "/test_case_results/update_debug_points"},
      {MobileInspectionURL(kBase, "c5a1f3f2-aaaa", 42), a + "/c5a1f3f2-aaaa/mobile_inspections/42"},
      {MobileInspectionURL(kBase, "../x", 42), a + "/..%2Fx/mobile_inspections/42"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace corvalt::agent::webapp
