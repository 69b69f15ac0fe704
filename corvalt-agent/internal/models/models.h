// The execution payload: one environment run as the web application describes it, rooted at
// EnvironmentEntity, plus the test-case form that the web application also returns on its own
// and the step-level accessibility records. Members are held the way the JSON carries them:
//   - nullable members are std::optional: an absent key and null both leave them empty, which
//     readers must tell apart from 0, false and "";
//   - other members take their zero value when the key is absent or null;
//   - RawJSON members keep the value's text byte for byte for the part that decodes it later
//     (empty when absent or null);
//   - string-typed enumerations stay strings (see corvalt-agent/internal/enums).
// Decoding (Decode<T>) ignores unknown keys and fails the whole document, naming the member, on
// a value of the wrong JSON type or an integer that is not a whole 64-bit number.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"

namespace corvalt::agent::models {

// The exact text of a JSON value as received; empty when the member was absent or null.
using RawJSON = std::string;
using StringMap = std::map<std::string, std::string>;

struct AutohealSettings {
  std::optional<bool> is_computer_use_heal_debug_overlay_feature_enabled;
  std::optional<bool> is_autoheal_pre_analysis_enabled;
};

struct EnvironmentSettings {
  std::string browser;
  std::string browser_version;
  std::string platform;
  std::string appium_url;
  std::string app_url;
  std::string app_path_type;  // AppPathType
  std::string bundle_id;
  std::string execution_name;
  std::optional<int64_t> global_param_id;
  std::string run_by;
  std::optional<int64_t> env_run_id;
  std::string jwt_api_key;  // the run token; never log it
  std::string accessibility_api_key;
  std::string server_url;
  std::string raw_data_encryption_key;
  std::string test_data_encryption_key;
  std::optional<int64_t> accessibility_test_termination_grace_period;
  std::optional<bool> is_accessibility_test_enabled;
  std::string accessibility_type;      // AccessibilityTestingType
  std::string web_execution_model;     // "wem"
  std::string mobile_execution_model;  // "mem"
  std::optional<int64_t> step_timeout;
  std::optional<int64_t> pageload_timeout;
  std::optional<int64_t> execution_run_id;
  std::string hybrid_browser_driver_path;
  std::string is_dry;
  std::string chromedriver_executable_dir;
  std::string browser_version_found;  // "browser_version_found"
  std::string screenshot_local_path;  // "slPath"
  std::string result_screenshot_local_path;
  std::string element_screenshot_path;
  std::string page_source_path;
  std::string extensions_local_path;
  std::string tenant_id;  // "tenant_id"
  std::optional<int64_t> current_user_id;
  std::optional<bool> is_headless;
  std::optional<bool> capture_execution_video;
  std::optional<std::string> execution_video_mode;  // ExecutionVideoMode
  std::string os;                                   // Platform
  std::optional<bool> can_download_assets;
  std::optional<int64_t> platform_device_id;
  std::optional<bool> is_wild_card_device;
  std::string device_name;
  std::string device_unique_id;
  std::string win_app_driver_url;
  std::optional<bool> run_in_web_debug;
  std::optional<bool> is_sqs_feature_enabled;
  std::optional<bool> is_dynamic_test_device;
  std::optional<bool> is_high_light_enabled;
  std::optional<bool> run_addon_as_separate_process;
  std::optional<bool> is_gen_ai_autoheal_feature_enabled;
  std::optional<bool> is_legacy_autoheal_feature_enabled;
  std::optional<bool> is_json_path_feature_enabled;
  std::string external_agent_type;  // ExternalAgentType
  std::string uft_optional_args;
  std::optional<int64_t> test_case_multi_session_limit;
  std::optional<bool> is_emulator;
  std::optional<int64_t> autoheal_ai_confidence_threshold;
  std::optional<AutohealSettings> autoheal_settings;
  std::string connect_tunnel_name;
  std::string connect_tunnel_hostname;
  std::optional<int64_t> connect_tunnel_port;
  StringMap mock_server_headers;
  std::string app_pre_signed_url;
  std::string asset_proxy_url;
  std::string code_nav_url;
};

struct ExecutionSettingEntity {
  std::optional<int64_t> id;
  std::string name;
  std::optional<int64_t> step_time_out;  // seconds
  std::optional<bool> enforce_time_out;
  std::optional<int64_t> page_time_out;  // seconds
  std::optional<int64_t> app_version_id;
  std::string mail_list;
  std::string screenshot;       // Screenshot
  std::string screenshot_mode;  // ScreenshotMode
  std::optional<int64_t> global_parameters;
  std::string recovery_action;                 // RecoverAction
  std::string on_aborted_action;               // OnAbortedAction
  std::string on_suite_pre_requisite_fail;     // PreRequisiteAction
  std::string on_testcase_pre_requisite_fail;  // PreRequisiteAction
  std::string on_step_pre_requisite_fail;      // RecoverAction
  std::optional<bool> retry_session_creation;
  std::optional<int64_t> retry_session_creation_timeout;
  std::optional<int64_t> visual_test_result_time_out;
  std::optional<int64_t> salesforce_environment_id;
};

// The "executionSettings" object handed to the zelta conversion: only the "Run_Next_Step"
// recovery choices travel, and with neither set (or no settings at all) there is no object.
std::optional<StringMap> PlanRecoveryPayload(const ExecutionSettingEntity* settings);

struct TestCaseEntity {
  std::optional<int64_t> id;
  std::string test_case_name;
  std::optional<bool> is_step_group;
  std::optional<int64_t> application_version_id;
  std::optional<int64_t> start_time;
  std::optional<int64_t> end_time;
  std::optional<int64_t> group_result_id;
  std::string result;  // ResultConstant
  std::optional<int64_t> test_data_id;
  std::optional<int64_t> error_code;
  std::string message;
  std::optional<int64_t> phone_number_id;
  std::optional<int64_t> mail_box_id;
  std::optional<bool> consider_visual_test_result;
  std::optional<bool> expected_to_fail;
  std::optional<bool> is_data_driven;
  std::string test_data_set_name;
  std::optional<int64_t> pre_requisite;
  std::optional<int64_t> test_case_result_id;
  std::optional<int64_t> dependent_prerequisite_case_result_id;
  std::string pre_requisite_run_type;  // PreRequisiteRunType
  std::optional<int64_t> test_data_index;
  std::optional<int64_t> parent_test_data_id;
  std::string parent_iteration;
  std::vector<RawJSON> test_steps;
  std::optional<int64_t> test_step_id;
  std::optional<bool> has_after_test;
  std::optional<bool> is_after_test;
  RawJSON after_test_case_entity;  // a TestCaseEntity
  RawJSON after_test_case_config;
  std::optional<bool> is_iteration_entity;
  std::optional<bool> is_last_iteration;
  std::string recent_navigated_url;
  std::string execution_log_upload_url;
  RawJSON test_data_profile_entity;
  std::optional<int64_t> after_test_host_case_result_id;
  std::optional<int64_t> parent_id;
  std::vector<int64_t> debug_points;
  std::optional<int64_t> run_from_here_step_id;
  std::optional<bool> case_eligible_for_highlight;  // "caseEligbleForHighlight"
  std::vector<int64_t> etf_ignored_step_ids;
  std::optional<bool> is_execution_completed;

  // Never in JSON: set by the data-driven runner while iterations run.
  std::optional<int64_t> data_driven_parent_result_id;
  std::optional<bool> has_following_iteration_in_run;
};

struct TestSuiteEntity {
  std::optional<int64_t> id;
  std::string name;
  std::optional<int64_t> pre_requisite;
  std::optional<int64_t> group_result_id;
  std::optional<int64_t> start_time;
  std::vector<TestCaseEntity> test_cases;
  std::optional<bool> run_test_cases_in_parallel;
  std::string pre_requisite_result;  // ResultConstant
  std::optional<bool> has_after_suite;
  RawJSON after_test_suite_config;
  std::optional<int64_t> after_suite_host_suite_result_id;
  std::string after_suite_host_suite_result;   // ResultConstant
  std::string after_suite_host_case_result;    // ResultConstant
  std::string last_test_case_result_in_suite;  // ResultConstant
  std::optional<bool> is_execution_completed;
};

struct Permissions {
  std::vector<std::string> fs;
  std::vector<std::string> net;
  std::vector<std::string> env;
  bool spawn = false;
};

struct MervanaPluginNlpParameter {
  int64_t id = 0;
  std::string name;
  std::string reference;
  std::string type;
  std::optional<bool> is_runtime_variable;
};

struct MervanaPluginNlpEntity {
  int64_t id = 0;
  std::string fully_qualified_name;
  std::string class_path;
  std::string modified_hash;
  std::string external_installed_version_unique_id;
  std::vector<MervanaPluginNlpParameter> plugin_parameters;
  std::optional<Permissions> permissions;
};

struct DriverSessionRequest {
  std::optional<int64_t> mobile_session_id;
  std::string name;
  std::string execution_lab_type;  // ExecutionLabType
  std::string application_type;    // ApplicationType
  std::string platform;            // Platform
  std::string unique_id;
  std::string web_driver_server_url;
  std::string jwt_api_key;
  std::string agent_uuid;  // "agentUUID"
  std::string application_path_type;
  std::optional<bool> is_debug_mode;
};

struct RunMetaData {
  std::optional<bool> is_ad_hoc_run;
  std::optional<bool> is_re_run;
  std::string trigger_type;  // TriggeredType
  std::optional<int64_t> run_id;
  std::optional<int64_t> start_time;
  std::string triggered_by_email;
  std::optional<int64_t> test_data_id;
};

struct WebDriverSettingsDTO {
  // Each an object {"capabilityName": string, "capabilityValue": any}; decoded by their user.
  std::vector<RawJSON> web_driver_capabilities;
  std::string web_driver_server_url;
  std::string ws_endpoint;
  std::string playwright_browser_type;
  std::string playwright_channel;
  std::string tunnel_session_id;
  std::string tunnel_session_api_url;
  StringMap extra_http_headers;  // "extraHTTPHeaders"
};

struct BackupDeviceEntity {
  std::optional<int64_t> id;
  std::optional<int64_t> environment_id;
  std::string name;
  std::string platform_device_id;
  std::optional<int64_t> order;
  std::optional<WebDriverSettingsDTO> web_driver_settings;
};

struct VariableEntity {
  std::string key;
  std::string value;
  std::optional<bool> is_encrypted;
};

struct EnvironmentTestDataEntity {
  std::string environment_profile_name;
  std::vector<VariableEntity> variables;
};

// The part of the client agent's "shared_resources" block that this program reads; the client
// writes more members, which are ignored here.
struct BrowserSpec {
  std::string name;
  std::string binary;
  std::string version;
};

struct IOSEndpoints {
  int64_t wda_port = 0;  // "wda_port"
};

struct SharedResources {
  std::optional<BrowserSpec> browser;
  std::optional<IOSEndpoints> ios;
};

struct EnvironmentEntity {
  std::optional<int64_t> id;
  std::optional<int64_t> environment_result_id;
  std::string name;
  std::optional<int64_t> execution_id;
  std::optional<int64_t> execution_run_id;
  std::optional<int64_t> environment_id;
  std::optional<int64_t> duration;
  std::optional<int64_t> start_time;
  std::string application_type;    // ApplicationType
  std::string resolved_app_type;   // ApplicationType
  std::string execution_lab_type;  // ExecutionLabType
  std::optional<EnvironmentSettings> env_settings;
  std::optional<ExecutionSettingEntity> execution_settings;
  std::vector<TestSuiteEntity> test_suites;
  std::vector<TestCaseEntity> test_cases;
  std::vector<MervanaPluginNlpEntity> bt_addons;
  std::optional<int64_t> error_code;
  std::string agent_device_uuid;
  std::optional<bool> match_browser_version;
  std::optional<bool> run_test_suites_in_parallel;
  std::optional<bool> is_headless;
  std::optional<bool> create_session_at_case_level;
  std::optional<bool> create_session_at_iteration_level;
  std::optional<bool> reset_session_at_suite_level;
  std::optional<bool> run_in_mobile_debug;
  std::optional<bool> run_in_web_debug;
  std::string debug_launcher_url;
  std::optional<int64_t> application_version_id;
  std::optional<int64_t> project_id;
  std::optional<bool> pause_on_failure;
  std::optional<DriverSessionRequest> driver_session_request;
  std::optional<RunMetaData> run_meta_data;
  std::vector<BackupDeviceEntity> backup_devices;
  std::optional<bool> universal_lab;
  std::optional<bool> enable_universal_lab;
  std::string previous_lab_type;  // CorvaltLabType
  std::optional<bool> enabled_session_creation_timeout;
  std::optional<bool> is_new_ui_enabled;
  std::optional<int64_t> target_machine_id;
  std::optional<int64_t> prerequisite_environment_id;
  std::optional<int64_t> mobile_inspection_id;
  std::optional<int64_t> test_plan_hook_id;
  std::optional<EnvironmentTestDataEntity> environment_test_data_entity;
  std::string uft_elements_presigned_url;
  std::string uft_installation_path;
  RawJSON salesforce_rule_definitions_map;
  RawJSON salesforce_execution_metadata;
  std::optional<bool> is_session_already_switched;
  std::string switched_session_id;
  int64_t session_retry_count = 0;
  RawJSON ios_wda_details;
  std::string log_level;
  std::string agent_url;
  std::optional<bool> is_execution_completed;
  std::optional<WebDriverSettingsDTO> web_driver_settings;
  std::optional<int64_t> device_wait_time;
  std::optional<SharedResources> shared_resources;  // "shared_resources"
};

// Step-level records: they travel inside a test step's JSON and inside step results, where
// every member is left out when empty.
struct CallBackInfoEntity {
  std::string callback_url;
  StringMap metadata;
};

struct AccessibilityTestingDetailsEntity {
  std::string result_presigned_url;
  std::string screenshot_presigned_upload_url;
  std::string page_source_pre_signed_upload_url;
  std::optional<bool> accessibility_enabled;
  std::string page_source;
  std::optional<CallBackInfoEntity> callback_info;
  std::string accessibility_submission_base_url;
  std::string screenshot_presigned_download_url;
  std::string page_source_pre_signed_download_url;
  std::string accessibility_testing_type;  // AccessibilityTestingType
};

// Decodes one JSON document into T. A top-level null gives the zero record, as it does for
// members. Supported: every record above, and std::vector<TestCaseEntity> (the iterations of a
// data-driven case).
template <typename T>
Result<T> Decode(std::string_view json);

// Decodes an execution payload for a run: as Decode, and a payload without "envSettings" is
// refused, since every run needs its token and tenant from there.
Result<EnvironmentEntity> DecodeRunPayload(std::string_view json);
extern const Error kErrNoEnvSettings;  // "payload has no envSettings"

// Encodes the step-level records the way the shared definition does: declaration order, every
// empty member left out.
std::string Encode(const AccessibilityTestingDetailsEntity& details);
std::string Encode(const CallBackInfoEntity& info);

// True when `s` has the textual form of a UUID (36 characters, hyphens at positions 9, 14, 19
// and 24 counted from 1, hexadecimal digits of either case elsewhere); such a device identifier
// names an iOS simulator.
bool HasUUIDForm(std::string_view s);

}  // namespace corvalt::agent::models
