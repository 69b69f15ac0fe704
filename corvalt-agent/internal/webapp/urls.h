// Addresses of the web application's agent endpoints. Every builder takes the client's base
// address first and returns the base, then "/api/agents", then the endpoint path. Numbers are
// written in decimal; values from outside are escaped as one path segment (PathEscape) or as a
// query value (QueryEscape); a query of several values lists its keys sorted by name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace corvalt::agent::webapp {

inline constexpr std::string_view kAgentsPath = "/api/agents";

// Percent-encodes `s` as one path segment: letters, digits, "-_.~" and "$&+:=@" stay, "/" and
// everything else is encoded (upper-case hex).
std::string PathEscape(std::string_view s);
// Percent-encodes `s` as a query key or value: letters, digits and "-_.~" stay, a space becomes
// "+", everything else is encoded.
std::string QueryEscape(std::string_view s);
// "k1=v1&k2=v2" with keys in byte order and both sides query-escaped.
std::string EncodeQuery(const std::map<std::string, std::string>& values);

// Test cases and their results.
std::string TestCaseDetailsURL(std::string_view base, int64_t test_case_id,
                               const std::map<std::string, std::string>& query);
std::string TestCaseResultURL(std::string_view base, int64_t test_case_result_id);
std::string TestCaseResultV2URL(std::string_view base, int64_t test_case_result_id);
std::string TriggerVisualTestingURL(std::string_view base, int64_t test_case_result_id);
std::string LastTestCaseCheckURL(std::string_view base, int64_t test_case_result_id);
std::string TestCasePreRequisiteResultURL(std::string_view base, int64_t test_case_result_id);
std::string TestSuitePreRequisiteResultURL(std::string_view base, int64_t suite_result_id);
std::string LastEnvironmentCheckURL(std::string_view base, int64_t environment_result_id);
std::string AfterSuiteEntityFromHostCaseURL(std::string_view base, int64_t host_case_result_id);
std::string AfterSuiteEntityFromHostSuiteURL(std::string_view base, int64_t host_suite_result_id);
std::string TestPlanResultSessionStartURL(std::string_view base);
std::string TestPlanResultSessionEndURL(std::string_view base);
std::string StepGroupResultURL(std::string_view base);
std::string DataDrivenResultURL(std::string_view base);

// Step results, uploads and video.
std::string TestStepResultsURL(std::string_view base);
std::string StepResultPagePresignedURL(std::string_view base, int64_t page_number, int64_t run_id,
                                       int64_t test_case_result_id);
std::string PresignedURL(std::string_view base);
std::string ExecutionVideoUploadURL(std::string_view base);

// Test plan hooks and reports.
std::string JunitReportURL(std::string_view base, int64_t test_plan_result_id);
std::string TestPlanHookLoadURL(std::string_view base, int64_t test_plan_result_id);
std::string PlanRunResultURL(std::string_view base, int64_t test_plan_result_id);
std::string CICDCredentialsURL(std::string_view base, int64_t id);
std::string RunTimeDataSnapshotURL(std::string_view base, int64_t environment_result_id);
std::string TestPlanHookResultURL(std::string_view base);

// Platform AI, OCR and code navigation.
std::string OCRTextPointsURL(std::string_view base);
std::string OCRFindImageURL(std::string_view base);
std::string OlvioGenerateURL(std::string_view base);
std::string AgenticTestGenerateURL(std::string_view base);
std::string FailureAnalysisValidateURL(std::string_view base, std::string_view analysis_id);
std::string CodenavGenerateLocatorsURL(std::string_view base);

// Locators and healing.
std::string BackupLocatorsURL(std::string_view base, int64_t element_id,
                              std::string_view application_type);
std::string BackupLocatorsExecutionResultsURL(std::string_view base);
std::string BackupLocatorExecutionResultsURL(std::string_view base);
std::string FailedStepLocatorTreeURL(std::string_view base);
std::string AutoHealContextURL(std::string_view base, int64_t element_id,
                               int64_t application_version_id, int64_t test_step_id, bool unified);
std::string SavedLocatorURL(std::string_view base, int64_t application_version_id,
                            int64_t element_id, std::string_view application_type);
std::string AutoHealElementPresignedURLsURL(std::string_view base, int64_t application_version_id,
                                            std::string_view application_type);
std::string AutoHealTestCaseResultPresignedURL(std::string_view base, int64_t test_case_result_id);
std::string MarkAsHealedURL(std::string_view base);
std::string UpdateLearnedLocatorURL(std::string_view base);
std::string ReplaceElementURL(std::string_view base);
std::string ElementScreenshotsURL(std::string_view base, int64_t element_id);
std::string AnalyticsPresignedURLsURL(std::string_view base);

// Mailboxes and phone numbers.
std::string MailboxLatestMessageURL(std::string_view base, int64_t mailbox_id);
std::string MailboxReleaseURL(std::string_view base, int64_t mailbox_id);
std::string MailboxMessageProcessedURL(std::string_view base, int64_t mailbox_id,
                                       int64_t message_id);
std::string PhoneLatestMessageURL(std::string_view base, int64_t phone_number_id);
std::string PhoneReleaseURL(std::string_view base, int64_t phone_number_id);
std::string GenerateMailboxAliasURL(std::string_view base, int64_t mailbox_id,
                                    int64_t test_case_result_id);
std::string MailboxAliasLatestMessageURL(std::string_view base, std::string_view alias);
std::string MailboxAliasReleaseURL(std::string_view base, std::string_view alias);

// Typed operations' endpoints.
std::string UpdateDebugPointsURL(std::string_view base);
std::string MobileInspectionURL(std::string_view base, std::string_view agent_uuid,
                                int64_t inspection_id);

}  // namespace corvalt::agent::webapp
