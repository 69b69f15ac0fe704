#include "corvalt-agent/internal/webapp/urls.h"

#include <fmt/format.h>

namespace corvalt::agent::webapp {
namespace {

enum class EscapeMode { kPathSegment, kQueryComponent };

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool ShouldEscape(unsigned char c, EscapeMode mode) {
  if (Unreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // Reserved characters: a path segment keeps those that cannot end or split it.
      if (mode == EscapeMode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string Escape(std::string_view s, EscapeMode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == EscapeMode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// base + "/api/agents" + path
std::string Agents(std::string_view base, std::string_view path) {
  return fmt::format("{}{}{}", base, kAgentsPath, path);
}

// The query parts of the application type, sent only when there is one.
std::string AppTypeSuffix(char sep, std::string_view application_type) {
  if (application_type.empty()) return {};
  return fmt::format("{}appType={}", sep, QueryEscape(application_type));
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, EscapeMode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, EscapeMode::kQueryComponent); }

std::string EncodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, value] : values) {  // std::map iterates in byte order
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

std::string TestCaseDetailsURL(std::string_view base, int64_t test_case_id,
                               const std::map<std::string, std::string>& query) {
  std::string url = Agents(base, fmt::format("/test_case/{}", test_case_id));
  if (query.empty()) return url;
  std::map<std::string, std::string> given;
  for (const auto& [key, value] : query) {
    if (!value.empty()) given.emplace(key, value);
  }
  url += '?';
  url += EncodeQuery(given);
  return url;
}

std::string TestCaseResultURL(std::string_view base, int64_t id) {
  return Agents(base, fmt::format("/test_case_results/{}", id));
}
std::string TestCaseResultV2URL(std::string_view base, int64_t id) {
  return Agents(base, fmt::format("/test_case_results/{}", id));
}
std::string TriggerVisualTestingURL(std::string_view base, int64_t id) {
  return Agents(base, fmt::format("/test_case_results/{}/trigger_visual_testing", id));
}
std::string LastTestCaseCheckURL(std::string_view base, int64_t id) {
  return Agents(base, fmt::format("/test_case_results/{}/is_last_completed", id));
}
std::string TestCasePreRequisiteResultURL(std::string_view base, int64_t id) {
  return Agents(base, fmt::format("/test_case_results/{}/pre-requisite-result", id));
}
std::string TestSuitePreRequisiteResultURL(std::string_view base, int64_t id) {
  return Agents(base, fmt::format("/test_suite_results/{}/pre-requisite-result", id));
}
std::string LastEnvironmentCheckURL(std::string_view base, int64_t id) {
  return Agents(base, fmt::format("/environment_results/{}/is_last_completed", id));
}
std::string AfterSuiteEntityFromHostCaseURL(std::string_view base, int64_t id) {
  return Agents(base, fmt::format("/after_suite_entity/host_case_result_id/{}", id));
}
std::string AfterSuiteEntityFromHostSuiteURL(std::string_view base, int64_t id) {
  return Agents(base, fmt::format("/after_suite_entity/host_suite_result_id/{}", id));
}
std::string TestPlanResultSessionStartURL(std::string_view base) {
  return Agents(base, "/test_plan_result_sessions/start");
}
std::string TestPlanResultSessionEndURL(std::string_view base) {
  return Agents(base, "/test_plan_result_sessions/end");
}
std::string StepGroupResultURL(std::string_view base) {
  return Agents(base, "/step_group_results/");
}
std::string DataDrivenResultURL(std::string_view base) {
  return Agents(base, "/test_case_data_driven_results/");
}

std::string TestStepResultsURL(std::string_view base) { return Agents(base, "/test_step_results"); }
std::string StepResultPagePresignedURL(std::string_view base, int64_t page_number, int64_t run_id,
                                       int64_t test_case_result_id) {
  return Agents(base, "/test_step_results/page_upload_presigned_url?" +
                          EncodeQuery({{"pageNumber", std::to_string(page_number)},
                                       {"runId", std::to_string(run_id)},
                                       {"testCaseResultId", std::to_string(test_case_result_id)}}));
}
std::string PresignedURL(std::string_view base) { return Agents(base, "/presigned-url"); }
std::string ExecutionVideoUploadURL(std::string_view base) {
  return Agents(base, "/executions/video/upload-url");
}

std::string JunitReportURL(std::string_view base, int64_t id) {
  return Agents(base, fmt::format("/junit_reports/{}", id));
}
std::string TestPlanHookLoadURL(std::string_view base, int64_t id) {
  return Agents(base, fmt::format("/test_plan_hook/{}?runtime=BT", id));
}
std::string PlanRunResultURL(std::string_view base, int64_t id) {
  return Agents(base, fmt::format("/execution_results/{}/addon?resultType=plan", id));
}
std::string CICDCredentialsURL(std::string_view base, int64_t id) {
  return Agents(base, fmt::format("/cicd_credentials/{}", id));
}
std::string RunTimeDataSnapshotURL(std::string_view base, int64_t id) {
  return Agents(base, fmt::format("/run_time_data?environmentResultId={}", id));
}
std::string TestPlanHookResultURL(std::string_view base) {
  return Agents(base, "/test_plan_hook_result");
}

std::string OCRTextPointsURL(std::string_view base) { return Agents(base, "/ocr-text-points"); }
std::string OCRFindImageURL(std::string_view base) {
  return Agents(base, "/ocr-text-points/find-image-coordinates");
}
std::string OlvioGenerateURL(std::string_view base) {
  return Agents(base, "/olvio/generation/generate");
}
std::string AgenticTestGenerateURL(std::string_view base) {
  return Agents(base, "/agentic-test/generation/generate");
}
std::string FailureAnalysisValidateURL(std::string_view base, std::string_view analysis_id) {
  return Agents(
      base, fmt::format("/agentic-test/v1/failure-analysis/{}/validate", PathEscape(analysis_id)));
}
std::string CodenavGenerateLocatorsURL(std::string_view base) {
  return Agents(base, "/codenav/generate-locators");
}

std::string BackupLocatorsURL(std::string_view base, int64_t element_id,
                              std::string_view application_type) {
  return Agents(base, fmt::format("/backup-locators/{}?framework=playwright{}", element_id,
                                  AppTypeSuffix('&', application_type)));
}
std::string BackupLocatorsExecutionResultsURL(std::string_view base) {
  return Agents(base, "/backup-locators/execution-results");
}
std::string BackupLocatorExecutionResultsURL(std::string_view base) {
  return Agents(base, "/backup-locators/execution-results");
}
std::string FailedStepLocatorTreeURL(std::string_view base) {
  return Agents(base, "/locator_tree/failed_step_locator_tree");
}
std::string AutoHealContextURL(std::string_view base, int64_t element_id,
                               int64_t application_version_id, int64_t test_step_id, bool unified) {
  std::map<std::string, std::string> query;
  if (application_version_id > 0) {
    query["applicationVersionId"] = std::to_string(application_version_id);
  }
  if (test_step_id > 0) query["testStepId"] = std::to_string(test_step_id);
  if (unified) query["unified"] = "true";
  std::string url = Agents(base, fmt::format("/auto-heal/context/{}", element_id));
  // Appended in place: `"?" + EncodeQuery(...)` builds a temporary only to copy it again (and
  // trips GCC 12's -Wrestrict false positive on std::string's insert at -O3).
  if (!query.empty()) {
    url += '?';
    url += EncodeQuery(query);
  }
  return url;
}
std::string SavedLocatorURL(std::string_view base, int64_t application_version_id,
                            int64_t element_id, std::string_view application_type) {
  return Agents(base, fmt::format("/auto-heal/auto-healed-element/{}/{}{}", application_version_id,
                                  element_id, AppTypeSuffix('?', application_type)));
}
std::string AutoHealElementPresignedURLsURL(std::string_view base, int64_t application_version_id,
                                            std::string_view application_type) {
  return Agents(base, fmt::format("/auto-heal/element-presigned-urls/{}{}", application_version_id,
                                  AppTypeSuffix('?', application_type)));
}
std::string AutoHealTestCaseResultPresignedURL(std::string_view base, int64_t id) {
  return Agents(base, fmt::format("/auto-heal/test-case-result-presigned-url/{}", id));
}
std::string MarkAsHealedURL(std::string_view base) {
  return Agents(base, "/auto-heal/mark-as-healed");
}
std::string UpdateLearnedLocatorURL(std::string_view base) {
  return Agents(base, "/auto-heal/learned-locator");
}
std::string ReplaceElementURL(std::string_view base) {
  return Agents(base, "/auto-heal/replace-element");
}
std::string ElementScreenshotsURL(std::string_view base, int64_t element_id) {
  return Agents(base, fmt::format("/ui-identifiers/screenshots/{}", element_id));
}
std::string AnalyticsPresignedURLsURL(std::string_view base) {
  return Agents(base, "/presigned-url/analytics");
}

std::string MailboxLatestMessageURL(std::string_view base, int64_t mailbox_id) {
  return Agents(base, fmt::format("/mail_boxes/{}/latest_message", mailbox_id));
}
std::string MailboxReleaseURL(std::string_view base, int64_t mailbox_id) {
  return Agents(base, fmt::format("/mail_boxes/{}", mailbox_id));
}
std::string MailboxMessageProcessedURL(std::string_view base, int64_t mailbox_id,
                                       int64_t message_id) {
  return Agents(base, fmt::format("/mail_boxes/{}/messages/{}", mailbox_id, message_id));
}
std::string PhoneLatestMessageURL(std::string_view base, int64_t phone_number_id) {
  return Agents(base, fmt::format("/phone_numbers/{}/latest_message", phone_number_id));
}
std::string PhoneReleaseURL(std::string_view base, int64_t phone_number_id) {
  return Agents(base, fmt::format("/phone_numbers/{}", phone_number_id));
}
std::string GenerateMailboxAliasURL(std::string_view base, int64_t mailbox_id,
                                    int64_t test_case_result_id) {
  return Agents(base, fmt::format("/mail_box_alias/generate_unique_email/{}/{}", mailbox_id,
                                  test_case_result_id));
}
std::string MailboxAliasLatestMessageURL(std::string_view base, std::string_view alias) {
  return Agents(base, fmt::format("/mail_box_alias/latest_message/{}", PathEscape(alias)));
}
std::string MailboxAliasReleaseURL(std::string_view base, std::string_view alias) {
  return Agents(base, fmt::format("/mail_box_alias/{}", PathEscape(alias)));
}

std::string UpdateDebugPointsURL(std::string_view base) {
  return Agents(base, "/test_case_results/update_debug_points");
}
std::string MobileInspectionURL(std::string_view base, std::string_view agent_uuid,
                                int64_t inspection_id) {
  // The agent id comes from configuration or the payload: kept to one path segment.
  return Agents(base,
                fmt::format("/{}/mobile_inspections/{}", PathEscape(agent_uuid), inspection_id));
}

}  // namespace corvalt::agent::webapp
