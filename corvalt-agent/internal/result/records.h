// The result records the test runners exchange with the web application, in their exact JSON
// form: keys in declaration order, empty members left out where the platform's schema says so
// ("omitempty"), other absent members written as null. Also the ranking by which a suite folds
// the results of its cases.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/error.h"

namespace corvalt::agent::result {

// One raw JSON member kept as received (metaData values).
using RawMembers = std::vector<std::pair<std::string, std::string>>;

// A result session: one runner session of one environment, suite or test-case result.
struct TestPlanResultSessionEntity {
  int64_t ID = 0;  // left out when 0; never set by the agent
  int64_t ExecutionRunID = 0;
  int64_t EnvironmentRunID = 0;
  int64_t ResultEntityID = 0;
  std::string ResultEntityType;  // ENVIRONMENT_RESULT, TEST_SUITE_RESULT, TEST_CASE_RESULT
  std::string SessionID;
  std::optional<int64_t> PlatformDeviceID;
  std::string DeviceName;
  std::optional<int64_t> SessionCreatedOn;    // epoch milliseconds
  std::optional<int64_t> SessionCompletedOn;  // epoch milliseconds
  std::optional<int64_t> DeviceAllocatedOn;   // epoch milliseconds
  std::optional<bool> IsExecutedOnBackupDevice;
  std::string PlatformAssetsEndpointURL;
  bool FailedBeforeStepsExecution = false;
  std::string Result;     // left out when empty
  std::string Message;    // left out when empty
  int64_t ErrorCode = 0;  // left out when 0
  RawMembers MetaData;    // left out when empty; written with sorted keys
};

struct TestCaseResultMetric {
  int64_t TotalCount = 0;
  int64_t PassedCount = 0;
  int64_t FailedCount = 0;
  int64_t StoppedCount = 0;
  int64_t NotExecutedCount = 0;
  int64_t QueuedCount = 0;
  int64_t SkippedCount = 0;
  int64_t RunningCount = 0;
  int64_t AutoHealedCount = 0;
};

// A test-case or data-driven case result as the agent writes and reads it.
struct TestCaseResult {
  int64_t ID = 0;
  int64_t TestCaseID = 0;
  std::string TestCaseName;
  std::optional<int64_t> GroupResultID;
  int64_t GroupID = 0;
  int64_t ExecutionResultID = 0;
  int64_t EnvRunID = 0;
  std::optional<int64_t> ParentID;
  std::string Result;  // left out when empty
  std::string Status;  // left out when empty
  std::string Message;
  std::optional<int64_t> ErrorCode;
  std::optional<int64_t> StartTime;  // epoch milliseconds
  std::optional<int64_t> EndTime;    // epoch milliseconds
  std::optional<int64_t> Duration;   // milliseconds
  std::optional<bool> IsStepGroup;
  std::optional<bool> DataDriven;
  std::optional<bool> IsReRun;
  std::optional<bool> IsAdHocRun;
  std::optional<int64_t> TestDataID;
  std::string TestDataSetName;
  std::string UpdateAction;  // left out when empty
  std::optional<bool> StepResultsUploadCompleted;
  std::optional<int64_t> StepResultsPagesCount;
  std::optional<result::TestCaseResultMetric> TestCaseResultMetric;
  std::string HostResult;                 // left out when empty
  std::string AfterSuiteHostSuiteResult;  // left out when empty
  std::string AfterSuiteHostCaseResult;   // left out when empty
  std::string LastCaseResultInSuite;      // left out when empty
  bool IsAfterSuiteFailed = false;        // left out when false
  // Step-result records, each the JSON text of one record (left out when empty).
  std::vector<std::string> TestCaseStepResults;
  std::vector<TestCaseResult> TestCaseResults;                       // left out when empty
  std::optional<TestPlanResultSessionEntity> TestPlanResultSession;  // left out when absent
  std::string PreRequisiteRunType;                                   // left out when empty
  bool ConsiderVisualTestResult = false;                             // left out when false
  std::string ConsolidatedVisualResult;                              // left out when empty
};

// Request record of result creation (data-driven iterations).
struct StepGroupResultEntity {
  int64_t ID = 0;  // left out when 0
  int64_t StepID = 0;
  int64_t TestCaseResultID = 0;
  std::optional<int64_t> ParentTestDataID;
  std::string TestDataSetName;
  std::string StepGroupStepResultUUID;
  std::string SessionID;
  std::shared_ptr<const StepGroupResultEntity> AfterTestCaseResultEntity;  // left out when null
};

// Reply of the suite prerequisite query.
struct PreRequisiteResult {
  std::optional<int64_t> ID;
  std::string Result;
};

// JSON forms. Encoding fails only on an invalid raw member (a step-result record, a metaData
// value), never on the record's own fields.
Result<std::string> Encode(const TestPlanResultSessionEntity& session);
Result<std::string> Encode(const TestCaseResult& result);
Result<std::string> Encode(const StepGroupResultEntity& entity);

// Decoding: unknown keys are ignored, null leaves a member empty, a value of the wrong JSON type
// fails the document naming the member.
Result<TestCaseResult> DecodeTestCaseResult(std::string_view json);
Result<PreRequisiteResult> DecodePreRequisiteResult(std::string_view json);
Result<TestPlanResultSessionEntity> DecodeTestPlanResultSession(std::string_view json);

// The weight of a result text: SUCCESS 0, FAILURE 1, NOT_EXECUTED 3, QUEUED 5, STOPPED 6,
// PAUSED 7, RUNNING 9; any other text (the empty one included) 0.
int ResultRank(std::string_view result);
// Worst wins: `next` when it weighs at least as much as `current`, else `current`.
std::string MaxResult(std::string_view current, std::string_view next);

}  // namespace corvalt::agent::result
