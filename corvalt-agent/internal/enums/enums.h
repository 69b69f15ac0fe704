// String enumerations of the platform's test JSON. The values double as the wire text of the
// payload and of the documents exchanged with the web application and the BT Runner, so members
// that carry them stay plain strings: a value outside these sets is accepted and simply matches
// none of the comparisons below.
#pragma once

#include <string_view>

namespace corvalt::agent::enums {

struct ApplicationType {
  static constexpr std::string_view kWebApplication = "WebApplication";
  static constexpr std::string_view kMobileWeb = "MobileWeb";
  static constexpr std::string_view kAndroidNative = "AndroidNative";
  static constexpr std::string_view kAndroidHybrid = "AndroidHybrid";
  static constexpr std::string_view kIOSWeb = "IOSWeb";
  static constexpr std::string_view kIOSNative = "IOSNative";
  static constexpr std::string_view kIOSHybrid = "IOSHybrid";
  static constexpr std::string_view kRest = "Rest";
  static constexpr std::string_view kDatabase = "Database";
  static constexpr std::string_view kWindows = "WINDOWS";
  static constexpr std::string_view kMac = "MAC";
  static constexpr std::string_view kWindowsUFT = "WINDOWS_UFT";
  static constexpr std::string_view kSalesforce = "Salesforce";
  static constexpr std::string_view kWindowsAdvanced = "WINDOWS_ADVANCED";
  static constexpr std::string_view kUnified = "Unified";
};

// The concrete type of a run: "Unified" defers to the resolved type, unless that is empty, in
// which case the run stays "Unified" (and is then no mobile type).
std::string_view ResolveApplicationType(std::string_view application_type,
                                        std::string_view resolved_app_type);
// Types whose runs open mobile runner sessions (iOS and Android apps and iOS web).
bool IsMobileApplicationType(std::string_view type);
// Types that select the iOS Appium settings.
bool IsIOSApplicationType(std::string_view type);

struct ExecutionLabType {
  static constexpr std::string_view kHybrid = "Hybrid";
  static constexpr std::string_view kCorvaltLab = "CorvaltLab";
  static constexpr std::string_view kBrowserStack = "BrowserStack";
  static constexpr std::string_view kLambdaTest = "LambdaTest";
  static constexpr std::string_view kSauceLabs = "SauceLabs";
};

// Labs whose sessions get provider session and build names.
bool IsExternal(std::string_view execution_lab_type);

struct ResultConstant {
  static constexpr std::string_view kSuccess = "SUCCESS";
  static constexpr std::string_view kFailure = "FAILURE";
  static constexpr std::string_view kNotExecuted = "NOT_EXECUTED";
  static constexpr std::string_view kQueued = "QUEUED";
  static constexpr std::string_view kStopped = "STOPPED";
  static constexpr std::string_view kPaused = "PAUSED";
  static constexpr std::string_view kRunning = "RUNNING";
};

struct StatusConstant {
  static constexpr std::string_view kInProgress = "STATUS_IN_PROGRESS";
  static constexpr std::string_view kCompleted = "STATUS_COMPLETED";
};

struct ResultEntityType {
  static constexpr std::string_view kEnvironmentResult = "ENVIRONMENT_RESULT";
  static constexpr std::string_view kTestSuiteResult = "TEST_SUITE_RESULT";
  static constexpr std::string_view kTestCaseResult = "TEST_CASE_RESULT";
};

struct TestCaseResultUpdateAction {
  static constexpr std::string_view kDefault = "DEFAULT";
};

struct ExecutionStatus {
  static constexpr std::string_view kStarted = "STARTED";
  static constexpr std::string_view kStopped = "STOPPED";
};

struct Screenshot {
  static constexpr std::string_view kNone = "NONE";
  static constexpr std::string_view kAllTypes = "ALL_TYPES";
  static constexpr std::string_view kFailedSteps = "FAILED_STEPS";
  static constexpr std::string_view kHonorStepLevelSettings = "HONOR_STEP_LEVEL_SETTINGS";
};

struct StepLevelScreenshot {
  static constexpr std::string_view kAlways = "ALWAYS";
  static constexpr std::string_view kStepFailure = "STEP_FAILURE";
  static constexpr std::string_view kNoScreenshot = "NO_SCREENSHOT";
};

struct ScreenshotMode {
  static constexpr std::string_view kBrowserBased = "BROWSER_BASED";
  static constexpr std::string_view kFullWindowScreen = "FULL_WINDOW_SCREEN";
};

struct RecoverAction {
  static constexpr std::string_view kRunNextTestcase = "Run_Next_Testcase";
  static constexpr std::string_view kRunNextStep = "Run_Next_Step";
};

struct OnAbortedAction {
  static constexpr std::string_view kReuseSession = "Reuse_Session";
  static constexpr std::string_view kRestartSession = "Restart_Session";
};

struct PreRequisiteAction {
  static constexpr std::string_view kAbort = "Abort";
  static constexpr std::string_view kContinue = "Continue";
};

struct PreRequisiteRunType {
  static constexpr std::string_view kOnlyFailure = "ONLY_FAILURE";
};

struct AfterSuiteRunType {
  static constexpr std::string_view kRunAfterSuite = "RUN_AFTER_SUITE";
  static constexpr std::string_view kRunAfterEachCase = "RUN_AFTER_EACH_CASE";
};

struct AfterSuiteFailActionType {
  static constexpr std::string_view kFail = "FAIL";
};

struct ExecutionVideoMode {
  static constexpr std::string_view kOff = "OFF";
  static constexpr std::string_view kBrowserBased = "BROWSER_BASED";
};

}  // namespace corvalt::agent::enums
