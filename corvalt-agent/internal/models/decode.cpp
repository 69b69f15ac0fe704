// Decoding of the payload records. Every object is taken apart into members with their exact
// text (foundation/json's splitter), so raw members come out byte for byte; declared members are
// then decoded one by one with Go's rules: unknown keys ignored, null leaves the zero value (or no
// value for optionals), the wrong JSON type fails the document with the member's path.
#include <charconv>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvalt-agent/internal/models/models.h"
#include "foundation/json/json.h"

namespace corvalt::agent::models {
namespace {

std::string_view KindOf(std::string_view raw) { return json::RawTypeName(raw); }

bool IsNull(std::string_view raw) { return raw == "null"; }

Error TypeError(std::string_view raw, const std::string& path, std::string_view type) {
  std::string what(KindOf(raw));
  if (what == "number") what = fmt::format("number {}", raw);
  std::string where = path.empty() ? "value" : fmt::format("field {}", path);
  return Error::New(fmt::format("json: cannot unmarshal {} into {} of type {}", what, where, type));
}

std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

class Fields;

// Records are the types with a DecodeRecord overload below (found through Fields).
template <typename T>
concept Record = requires(Fields& f, T& v) {
  DecodeRecord(f, v);
};
template <Record T>
Status DecodeValue(std::string_view raw, const std::string& path, T& out);

// Value decoders: the exact text of one value -> a member. They run on text that has already
// been checked to be valid JSON.
Status DecodeValue(std::string_view raw, const std::string& path, int64_t& out) {
  if (IsNull(raw)) return Ok();
  if (KindOf(raw) != "number") return Fail(TypeError(raw, path, "int64"));
  // Like Go, the literal itself must be an integer: 1.5, 1e3 and 2^63 are refused.
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    return Fail(TypeError(raw, path, "int64"));
  }
  return Ok();
}

Status DecodeValue(std::string_view raw, const std::string& path, bool& out) {
  if (IsNull(raw)) return Ok();
  if (raw == "true" || raw == "false") {
    out = raw == "true";
    return Ok();
  }
  return Fail(TypeError(raw, path, "bool"));
}

Status DecodeValue(std::string_view raw, const std::string& path, std::string& out) {
  if (IsNull(raw)) return Ok();
  if (KindOf(raw) != "string") return Fail(TypeError(raw, path, "string"));
  // Decoded with the same rules as object keys (escapes resolved, surrogate pairs joined,
  // invalid UTF-8 as U+FFFD), straight into the member: a large string is copied once.
  auto decoded = json::DecodeString(raw);
  if (!decoded) return Failf("json: invalid string in field {}", path);
  out = std::move(*decoded);
  return Ok();
}

Status DecodeValue(std::string_view raw, const std::string& path, StringMap& out) {
  if (IsNull(raw)) return Ok();
  if (KindOf(raw) != "object") return Fail(TypeError(raw, path, "map[string]string"));
  auto members = json::SplitObjectViews(raw);
  if (!members) return Fail(Error::Wrap(members.error(), fmt::format("json: field {}", path)));
  out.clear();
  for (const auto& m : *members) {
    std::string value;
    if (auto st = DecodeValue(m.value, Join(path, m.key), value); !st) return st;
    out[m.key] = std::move(value);
  }
  return Ok();
}

template <typename T>
Status DecodeValue(std::string_view raw, const std::string& path, std::optional<T>& out) {
  if (IsNull(raw)) {
    out.reset();
    return Ok();
  }
  out.emplace();
  return DecodeValue(raw, path, *out);
}

template <typename T>
Status DecodeValue(std::string_view raw, const std::string& path, std::vector<T>& out) {
  if (IsNull(raw)) return Ok();
  if (KindOf(raw) != "array") return Fail(TypeError(raw, path, "array"));
  auto items = json::SplitArrayViews(raw);
  if (!items) return Fail(Error::Wrap(items.error(), fmt::format("json: field {}", path)));
  out.clear();
  out.resize(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    if (auto st = DecodeValue((*items)[i], fmt::format("{}[{}]", path, i), out[i]); !st) {
      return st;
    }
  }
  return Ok();
}

// The declared members of one object. Each getter decodes its key when present and records the
// first failure; Decode() of the whole record reports it. The members are views into the
// document, so nesting costs no copies of it.
class Fields {
 public:
  Fields(std::vector<json::RawMemberView> members, std::string path)
      : members_(std::move(members)), path_(std::move(path)) {
    for (const auto& m : members_) by_key_[m.key] = &m.value;
  }

  template <typename T>
  void Get(std::string_view key, T& out) {
    if (const std::string_view* raw = Find(key)) {
      Record(DecodeValue(*raw, Join(path_, key), out));
    }
  }

  // A raw member: its text as received; null counts as absent.
  void Raw(std::string_view key, RawJSON& out) {
    if (const std::string_view* raw = Find(key); raw != nullptr && !IsNull(*raw)) out = *raw;
  }

  // A list of raw values: each element's text as received.
  void RawList(std::string_view key, std::vector<RawJSON>& out) {
    const std::string_view* raw = Find(key);
    if (raw == nullptr || IsNull(*raw)) return;
    const std::string path = Join(path_, key);
    if (KindOf(*raw) != "array") return Record(Fail(TypeError(*raw, path, "array")));
    auto items = json::SplitArrayViews(*raw);
    if (!items)
      return Record(Fail(Error::Wrap(items.error(), fmt::format("json: field {}", path))));
    out.assign(items->begin(), items->end());
  }

  Status status() const { return status_; }

 private:
  const std::string_view* Find(std::string_view key) const {
    if (!status_) return nullptr;  // the first failure stands
    auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : it->second;
  }
  void Record(Status st) {
    if (status_ && !st) status_ = std::move(st);
  }

  std::vector<json::RawMemberView> members_;
  std::string path_;
  std::unordered_map<std::string_view, const std::string_view*> by_key_;
  Status status_;
};

// The members of each record, in declaration order.
void DecodeRecord(Fields& f, AutohealSettings& v) {
  f.Get("isComputerUseHealDebugOverlayFeatureEnabled",
        v.is_computer_use_heal_debug_overlay_feature_enabled);
  f.Get("isAutohealPreAnalysisEnabled", v.is_autoheal_pre_analysis_enabled);
}

void DecodeRecord(Fields& f, EnvironmentSettings& v) {
  f.Get("browser", v.browser);
  f.Get("browserVersion", v.browser_version);
  f.Get("platform", v.platform);
  f.Get("appiumUrl", v.appium_url);
  f.Get("appUrl", v.app_url);
  f.Get("appPathType", v.app_path_type);
  f.Get("bundleId", v.bundle_id);
  f.Get("executionName", v.execution_name);
  f.Get("globalParamId", v.global_param_id);
  f.Get("runBy", v.run_by);
  f.Get("envRunId", v.env_run_id);
  f.Get("jwtApiKey", v.jwt_api_key);
  f.Get("accessibilityApiKey", v.accessibility_api_key);
  f.Get("serverUrl", v.server_url);
  f.Get("rawDataEncryptionKey", v.raw_data_encryption_key);
  f.Get("testDataEncryptionKey", v.test_data_encryption_key);
  f.Get("accessibilityTestTerminationGracePeriod", v.accessibility_test_termination_grace_period);
  f.Get("isAccessibilityTestEnabled", v.is_accessibility_test_enabled);
  f.Get("accessibilityType", v.accessibility_type);
  f.Get("wem", v.web_execution_model);
  f.Get("mem", v.mobile_execution_model);
  f.Get("stepTimeout", v.step_timeout);
  f.Get("pageloadTimeout", v.pageload_timeout);
  f.Get("executionRunId", v.execution_run_id);
  f.Get("hybridBrowserDriverPath", v.hybrid_browser_driver_path);
  f.Get("isDry", v.is_dry);
  f.Get("chromedriverExecutableDir", v.chromedriver_executable_dir);
  f.Get("browser_version_found", v.browser_version_found);
  f.Get("slPath", v.screenshot_local_path);
  f.Get("resultScreenshotLocalPath", v.result_screenshot_local_path);
  f.Get("elementScreenshotPath", v.element_screenshot_path);
  f.Get("pageSourcePath", v.page_source_path);
  f.Get("extensionsLocalPath", v.extensions_local_path);
  f.Get("tenant_id", v.tenant_id);
  f.Get("currentUserId", v.current_user_id);
  f.Get("isHeadless", v.is_headless);
  f.Get("captureExecutionVideo", v.capture_execution_video);
  f.Get("executionVideoMode", v.execution_video_mode);
  f.Get("os", v.os);
  f.Get("canDownloadAssets", v.can_download_assets);
  f.Get("platformDeviceId", v.platform_device_id);
  f.Get("isWildCardDevice", v.is_wild_card_device);
  f.Get("deviceName", v.device_name);
  f.Get("deviceUniqueId", v.device_unique_id);
  f.Get("winAppDriverUrl", v.win_app_driver_url);
  f.Get("runInWebDebug", v.run_in_web_debug);
  f.Get("isSqsFeatureEnabled", v.is_sqs_feature_enabled);
  f.Get("isDynamicTestDevice", v.is_dynamic_test_device);
  f.Get("isHighLightEnabled", v.is_high_light_enabled);
  f.Get("runAddonAsSeparateProcess", v.run_addon_as_separate_process);
  f.Get("isGenAIAutohealFeatureEnabled", v.is_gen_ai_autoheal_feature_enabled);
  f.Get("isLegacyAutohealFeatureEnabled", v.is_legacy_autoheal_feature_enabled);
  f.Get("isJsonPathFeatureEnabled", v.is_json_path_feature_enabled);
  f.Get("externalAgentType", v.external_agent_type);
  f.Get("uftOptionalArgs", v.uft_optional_args);
  f.Get("testCaseMultiSessionLimit", v.test_case_multi_session_limit);
  f.Get("isEmulator", v.is_emulator);
  f.Get("autohealAIConfidenceThreshold", v.autoheal_ai_confidence_threshold);
  f.Get("autohealSettings", v.autoheal_settings);
  f.Get("connectTunnelName", v.connect_tunnel_name);
  f.Get("connectTunnelHostname", v.connect_tunnel_hostname);
  f.Get("connectTunnelPort", v.connect_tunnel_port);
  f.Get("mockServerHeaders", v.mock_server_headers);
  f.Get("appPreSignedUrl", v.app_pre_signed_url);
  f.Get("assetProxyUrl", v.asset_proxy_url);
  f.Get("codeNavUrl", v.code_nav_url);
}

void DecodeRecord(Fields& f, ExecutionSettingEntity& v) {
  f.Get("id", v.id);
  f.Get("name", v.name);
  f.Get("stepTimeOut", v.step_time_out);
  f.Get("enforceTimeOut", v.enforce_time_out);
  f.Get("pageTimeOut", v.page_time_out);
  f.Get("appVersionId", v.app_version_id);
  f.Get("mailList", v.mail_list);
  f.Get("screenshot", v.screenshot);
  f.Get("screenshotMode", v.screenshot_mode);
  f.Get("globalParameters", v.global_parameters);
  f.Get("recoveryAction", v.recovery_action);
  f.Get("onAbortedAction", v.on_aborted_action);
  f.Get("onSuitePreRequisiteFail", v.on_suite_pre_requisite_fail);
  f.Get("onTestcasePreRequisiteFail", v.on_testcase_pre_requisite_fail);
  f.Get("onStepPreRequisiteFail", v.on_step_pre_requisite_fail);
  f.Get("retrySessionCreation", v.retry_session_creation);
  f.Get("retrySessionCreationTimeout", v.retry_session_creation_timeout);
  f.Get("visualTestResultTimeOut", v.visual_test_result_time_out);
  f.Get("salesforceEnvironmentId", v.salesforce_environment_id);
}

void DecodeRecord(Fields& f, TestCaseEntity& v) {
  f.Get("id", v.id);
  f.Get("testCaseName", v.test_case_name);
  f.Get("isStepGroup", v.is_step_group);
  f.Get("applicationVersionId", v.application_version_id);
  f.Get("startTime", v.start_time);
  f.Get("endTime", v.end_time);
  f.Get("groupResultId", v.group_result_id);
  f.Get("result", v.result);
  f.Get("testDataId", v.test_data_id);
  f.Get("errorCode", v.error_code);
  f.Get("message", v.message);
  f.Get("phoneNumberId", v.phone_number_id);
  f.Get("mailBoxId", v.mail_box_id);
  f.Get("considerVisualTestResult", v.consider_visual_test_result);
  f.Get("expectedToFail", v.expected_to_fail);
  f.Get("isDataDriven", v.is_data_driven);
  f.Get("testDataSetName", v.test_data_set_name);
  f.Get("preRequisite", v.pre_requisite);
  f.Get("testCaseResultId", v.test_case_result_id);
  f.Get("dependentPrerequisiteCaseResultId", v.dependent_prerequisite_case_result_id);
  f.Get("preRequisiteRunType", v.pre_requisite_run_type);
  f.Get("testDataIndex", v.test_data_index);
  f.Get("parentTestDataId", v.parent_test_data_id);
  f.Get("parentIteration", v.parent_iteration);
  f.RawList("testSteps", v.test_steps);
  f.Get("testStepId", v.test_step_id);
  f.Get("hasAfterTest", v.has_after_test);
  f.Get("isAfterTest", v.is_after_test);
  f.Raw("afterTestCaseEntity", v.after_test_case_entity);
  f.Raw("afterTestCaseConfig", v.after_test_case_config);
  f.Get("isIterationEntity", v.is_iteration_entity);
  f.Get("isLastIteration", v.is_last_iteration);
  f.Get("recentNavigatedUrl", v.recent_navigated_url);
  f.Get("executionLogUploadUrl", v.execution_log_upload_url);
  f.Raw("testDataProfileEntity", v.test_data_profile_entity);
  f.Get("afterTestHostCaseResultId", v.after_test_host_case_result_id);
  f.Get("parentId", v.parent_id);
  f.Get("debugPoints", v.debug_points);
  f.Get("runFromHereStepId", v.run_from_here_step_id);
  f.Get("caseEligbleForHighlight", v.case_eligible_for_highlight);
  f.Get("etfIgnoredStepIds", v.etf_ignored_step_ids);
  f.Get("isExecutionCompleted", v.is_execution_completed);
}

void DecodeRecord(Fields& f, TestSuiteEntity& v) {
  f.Get("id", v.id);
  f.Get("name", v.name);
  f.Get("preRequisite", v.pre_requisite);
  f.Get("groupResultId", v.group_result_id);
  f.Get("startTime", v.start_time);
  f.Get("testCases", v.test_cases);
  f.Get("runTestCasesInParallel", v.run_test_cases_in_parallel);
  f.Get("preRequisiteResult", v.pre_requisite_result);
  f.Get("hasAfterSuite", v.has_after_suite);
  f.Raw("afterTestSuiteConfig", v.after_test_suite_config);
  f.Get("afterSuiteHostSuiteResultId", v.after_suite_host_suite_result_id);
  f.Get("afterSuiteHostSuiteResult", v.after_suite_host_suite_result);
  f.Get("afterSuiteHostCaseResult", v.after_suite_host_case_result);
  f.Get("lastTestCaseResultInSuite", v.last_test_case_result_in_suite);
  f.Get("isExecutionCompleted", v.is_execution_completed);
}

void DecodeRecord(Fields& f, Permissions& v) {
  f.Get("fs", v.fs);
  f.Get("net", v.net);
  f.Get("env", v.env);
  f.Get("spawn", v.spawn);
}

void DecodeRecord(Fields& f, MervanaPluginNlpParameter& v) {
  f.Get("id", v.id);
  f.Get("name", v.name);
  f.Get("reference", v.reference);
  f.Get("type", v.type);
  f.Get("isRuntimeVariable", v.is_runtime_variable);
}

void DecodeRecord(Fields& f, MervanaPluginNlpEntity& v) {
  f.Get("id", v.id);
  f.Get("fullyQualifiedName", v.fully_qualified_name);
  f.Get("classPath", v.class_path);
  f.Get("modifiedHash", v.modified_hash);
  f.Get("externalInstalledVersionUniqueId", v.external_installed_version_unique_id);
  f.Get("pluginParameters", v.plugin_parameters);
  f.Get("permissions", v.permissions);
}

void DecodeRecord(Fields& f, DriverSessionRequest& v) {
  f.Get("mobileSessionId", v.mobile_session_id);
  f.Get("name", v.name);
  f.Get("executionLabType", v.execution_lab_type);
  f.Get("applicationType", v.application_type);
  f.Get("platform", v.platform);
  f.Get("uniqueId", v.unique_id);
  f.Get("webDriverServerUrl", v.web_driver_server_url);
  f.Get("jwtApiKey", v.jwt_api_key);
  f.Get("agentUUID", v.agent_uuid);
  f.Get("applicationPathType", v.application_path_type);
  f.Get("isDebugMode", v.is_debug_mode);
}

void DecodeRecord(Fields& f, RunMetaData& v) {
  f.Get("isAdHocRun", v.is_ad_hoc_run);
  f.Get("isReRun", v.is_re_run);
  f.Get("triggerType", v.trigger_type);
  f.Get("runId", v.run_id);
  f.Get("startTime", v.start_time);
  f.Get("triggeredByEmail", v.triggered_by_email);
  f.Get("testDataId", v.test_data_id);
}

void DecodeRecord(Fields& f, WebDriverSettingsDTO& v) {
  f.RawList("webDriverCapabilities", v.web_driver_capabilities);
  f.Get("webDriverServerUrl", v.web_driver_server_url);
  f.Get("wsEndpoint", v.ws_endpoint);
  f.Get("playwrightBrowserType", v.playwright_browser_type);
  f.Get("playwrightChannel", v.playwright_channel);
  f.Get("tunnelSessionId", v.tunnel_session_id);
  f.Get("tunnelSessionApiUrl", v.tunnel_session_api_url);
  f.Get("extraHTTPHeaders", v.extra_http_headers);
}

void DecodeRecord(Fields& f, BackupDeviceEntity& v) {
  f.Get("id", v.id);
  f.Get("environmentId", v.environment_id);
  f.Get("name", v.name);
  f.Get("platformDeviceId", v.platform_device_id);
  f.Get("order", v.order);
  f.Get("webDriverSettings", v.web_driver_settings);
}

void DecodeRecord(Fields& f, VariableEntity& v) {
  f.Get("key", v.key);
  f.Get("value", v.value);
  f.Get("isEncrypted", v.is_encrypted);
}

void DecodeRecord(Fields& f, EnvironmentTestDataEntity& v) {
  f.Get("environmentProfileName", v.environment_profile_name);
  f.Get("variables", v.variables);
}

void DecodeRecord(Fields& f, BrowserSpec& v) {
  f.Get("name", v.name);
  f.Get("binary", v.binary);
  f.Get("version", v.version);
}

void DecodeRecord(Fields& f, IOSEndpoints& v) { f.Get("wda_port", v.wda_port); }

void DecodeRecord(Fields& f, SharedResources& v) {
  f.Get("browser", v.browser);
  f.Get("ios", v.ios);
}

void DecodeRecord(Fields& f, EnvironmentEntity& v) {
  f.Get("id", v.id);
  f.Get("environmentResultId", v.environment_result_id);
  f.Get("name", v.name);
  f.Get("executionId", v.execution_id);
  f.Get("executionRunId", v.execution_run_id);
  f.Get("environmentId", v.environment_id);
  f.Get("duration", v.duration);
  f.Get("startTime", v.start_time);
  f.Get("applicationType", v.application_type);
  f.Get("resolvedAppType", v.resolved_app_type);
  f.Get("executionLabType", v.execution_lab_type);
  f.Get("envSettings", v.env_settings);
  f.Get("executionSettings", v.execution_settings);
  f.Get("testSuites", v.test_suites);
  f.Get("testCases", v.test_cases);
  f.Get("btAddons", v.bt_addons);
  f.Get("errorCode", v.error_code);
  f.Get("agentDeviceUuid", v.agent_device_uuid);
  f.Get("matchBrowserVersion", v.match_browser_version);
  f.Get("runTestSuitesInParallel", v.run_test_suites_in_parallel);
  f.Get("isHeadless", v.is_headless);
  f.Get("createSessionAtCaseLevel", v.create_session_at_case_level);
  f.Get("createSessionAtIterationLevel", v.create_session_at_iteration_level);
  f.Get("resetSessionAtSuiteLevel", v.reset_session_at_suite_level);
  f.Get("runInMobileDebug", v.run_in_mobile_debug);
  f.Get("runInWebDebug", v.run_in_web_debug);
  f.Get("debugLauncherURL", v.debug_launcher_url);
  f.Get("applicationVersionId", v.application_version_id);
  f.Get("projectId", v.project_id);
  f.Get("pauseOnFailure", v.pause_on_failure);
  f.Get("driverSessionRequest", v.driver_session_request);
  f.Get("runMetaData", v.run_meta_data);
  f.Get("backupDevices", v.backup_devices);
  f.Get("universalLab", v.universal_lab);
  f.Get("enableUniversalLab", v.enable_universal_lab);
  f.Get("previousLabType", v.previous_lab_type);
  f.Get("enabledSessionCreationTimeout", v.enabled_session_creation_timeout);
  f.Get("isNewUIEnabled", v.is_new_ui_enabled);
  f.Get("targetMachineId", v.target_machine_id);
  f.Get("prerequisiteEnvironmentId", v.prerequisite_environment_id);
  f.Get("mobileInspectionId", v.mobile_inspection_id);
  f.Get("testPlanHookId", v.test_plan_hook_id);
  f.Get("environmentTestDataEntity", v.environment_test_data_entity);
  f.Get("uftElementsPresignedUrl", v.uft_elements_presigned_url);
  f.Get("uftInstallationPath", v.uft_installation_path);
  f.Raw("salesforceRuleDefinitionsMap", v.salesforce_rule_definitions_map);
  f.Raw("salesforceExecutionMetadata", v.salesforce_execution_metadata);
  f.Get("isSessionAlreadySwitched", v.is_session_already_switched);
  f.Get("switchedSessionId", v.switched_session_id);
  f.Get("sessionRetryCount", v.session_retry_count);
  f.Raw("iosWdaDetails", v.ios_wda_details);
  f.Get("logLevel", v.log_level);
  f.Get("agentUrl", v.agent_url);
  f.Get("isExecutionCompleted", v.is_execution_completed);
  f.Get("webDriverSettings", v.web_driver_settings);
  f.Get("deviceWaitTime", v.device_wait_time);
  f.Get("shared_resources", v.shared_resources);
}

void DecodeRecord(Fields& f, CallBackInfoEntity& v) {
  f.Get("callbackUrl", v.callback_url);
  f.Get("metadata", v.metadata);
}

void DecodeRecord(Fields& f, AccessibilityTestingDetailsEntity& v) {
  f.Get("resultPresignedUrl", v.result_presigned_url);
  f.Get("screenshotPresignedUploadUrl", v.screenshot_presigned_upload_url);
  f.Get("pageSourcePreSignedUploadUrl", v.page_source_pre_signed_upload_url);
  f.Get("accessibilityEnabled", v.accessibility_enabled);
  f.Get("pageSource", v.page_source);
  f.Get("callbackInfo", v.callback_info);
  f.Get("accessibilitySubmissionBaseUrl", v.accessibility_submission_base_url);
  f.Get("screenshotPresignedDownloadUrl", v.screenshot_presigned_download_url);
  f.Get("pageSourcePreSignedDownloadUrl", v.page_source_pre_signed_download_url);
  f.Get("accessibilityTestingType", v.accessibility_testing_type);
}

template <Record T>
Status DecodeValue(std::string_view raw, const std::string& path, T& out) {
  if (IsNull(raw)) return Ok();
  if (KindOf(raw) != "object") return Fail(TypeError(raw, path, "object"));
  auto members = json::SplitObjectViews(raw);
  if (!members) {
    return Fail(path.empty() ? members.error()
                             : Error::Wrap(members.error(), fmt::format("json: field {}", path)));
  }
  Fields fields(std::move(*members), path);
  DecodeRecord(fields, out);
  return fields.status();
}

}  // namespace

template <typename T>
Result<T> Decode(std::string_view json) {
  // Go checks the whole document before decoding any of it: malformed text anywhere, even in
  // a member nobody reads, is a syntax error rather than a partial decode. The check keeps
  // nothing, and the decoders below work on views of `json`: only the decoded members are new.
  if (auto st = json::Validate(json); !st) return Fail(st.error());
  T out{};
  // Whitespace around the document is not part of any value's text.
  size_t begin = json.find_first_not_of(" \t\r\n");
  size_t end = json.find_last_not_of(" \t\r\n");
  std::string_view value = json.substr(begin, end - begin + 1);
  if (auto st = DecodeValue(value, "", out); !st) return Fail(st.error());
  return out;
}

template Result<EnvironmentEntity> Decode<EnvironmentEntity>(std::string_view);
template Result<EnvironmentSettings> Decode<EnvironmentSettings>(std::string_view);
template Result<ExecutionSettingEntity> Decode<ExecutionSettingEntity>(std::string_view);
template Result<TestSuiteEntity> Decode<TestSuiteEntity>(std::string_view);
template Result<TestCaseEntity> Decode<TestCaseEntity>(std::string_view);
template Result<std::vector<TestCaseEntity>> Decode<std::vector<TestCaseEntity>>(std::string_view);
template Result<MervanaPluginNlpEntity> Decode<MervanaPluginNlpEntity>(std::string_view);
template Result<WebDriverSettingsDTO> Decode<WebDriverSettingsDTO>(std::string_view);
template Result<SharedResources> Decode<SharedResources>(std::string_view);
template Result<AccessibilityTestingDetailsEntity> Decode<AccessibilityTestingDetailsEntity>(
    std::string_view);
template Result<CallBackInfoEntity> Decode<CallBackInfoEntity>(std::string_view);

const Error kErrNoEnvSettings = Error::New("payload has no envSettings");

Result<EnvironmentEntity> DecodeRunPayload(std::string_view json) {
  auto entity = Decode<EnvironmentEntity>(json);
  if (!entity) return entity;
  if (!entity->env_settings) return Fail(kErrNoEnvSettings);
  return entity;
}

}  // namespace corvalt::agent::models
