// The test runners' client for everything they exchange with the web application about results:
// result sessions, test-case results, prerequisites, after-suite entities, test cases and their
// data-driven iterations, presigned storage URLs, the persisting of API-step fields and the
// visual-testing trigger. One per run, shared by every task of the run: it holds no mutable
// state. Every operation is one request with the caller's context and the run token; the only
// repetition is the wait for a result that still reads "RUNNING". Writes are never retried here:
// the runner that owns a result decides how often to try.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvalt-agent/internal/models/models.h"
#include "corvalt-agent/internal/result/records.h"
#include "corvalt-agent/internal/upload/upload.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::agent::webapp {
class Client;
}

namespace corvalt::agent::result {

inline constexpr int kPollAttempts = 5;
inline constexpr std::chrono::seconds kPollWait{5};

struct ReporterOptions {
  // The wait between two polls of a RUNNING result: true when the full time passed, false when
  // the context ended it. Tests replace it; the default is ctx.SleepFor.
  std::function<bool(const Context& ctx, std::chrono::milliseconds wait)> wait;
};

class Reporter final : public upload::Reporter,
                       public upload::ScreenshotReporter,
                       public upload::WebappStepResultPersister {
 public:
  // `tenant_id` is envSettings.tenant_id of the payload: the first segment of storage paths.
  static std::shared_ptr<Reporter> New(std::shared_ptr<const webapp::Client> client,
                                       std::string tenant_id, const log::Logger& logger,
                                       ReporterOptions options = {});

  Status StartTestPlanResultSession(const Context& ctx, std::string_view token,
                                    const TestPlanResultSessionEntity& session) const;
  Status EndTestPlanResultSession(const Context& ctx, std::string_view token,
                                  const TestPlanResultSessionEntity& session) const;
  Status UpdateTestCaseResult(const Context& ctx, std::string_view token,
                              const TestCaseResult& result) const;

  // The record, or nullopt when it still read "RUNNING" after the last poll.
  Result<std::optional<TestCaseResult>> FetchTestCaseResult(const Context& ctx,
                                                            std::string_view token,
                                                            int64_t test_case_result_id) const;
  Result<std::optional<TestCaseResult>> FetchPreRequisiteCaseResult(
      const Context& ctx, std::string_view token, int64_t dependent_case_result_id) const;
  // The prerequisite's result text; "FAILURE" when it still read "RUNNING" after the last poll.
  Result<std::string> FetchPreRequisiteSuiteResult(const Context& ctx, std::string_view token,
                                                   int64_t dependent_suite_result_id) const;

  // By the host case when `host_case_result_id` is given and above 0, else by the suite.
  Result<models::TestSuiteEntity> FetchAfterSuiteEntity(
      const Context& ctx, std::string_view token, int64_t suite_result_id,
      std::optional<int64_t> host_case_result_id) const;
  // False for an empty reply body.
  Result<bool> IsLastEnvironmentCompleted(const Context& ctx, std::string_view token,
                                          int64_t environment_result_id) const;
  Result<bool> IsLastCaseInSuite(const Context& ctx, std::string_view token,
                                 int64_t test_case_result_id) const;

  Result<models::TestCaseEntity> LoadTestCase(const Context& ctx, std::string_view token,
                                              int64_t test_case_id, int64_t test_case_result_id,
                                              int64_t root_test_case_result_id,
                                              std::optional<int64_t> host_step_id) const;
  // The iterations of a data-driven case.
  Result<std::vector<models::TestCaseEntity>> CreateDataDrivenResults(
      const Context& ctx, std::string_view token, const StepGroupResultEntity& entity) const;

  Result<upload::StepResultPresignedURL> GetStepResultPagePresignedURL(
      const Context& ctx, std::string_view token, int page_number, int64_t run_id,
      int64_t test_case_result_id) const override;
  // A WRITE URL for "<tenant>/executions/<result id>/<asset name>" (no expiry).
  Result<upload::StepResultPresignedURL> GetScreenshotPresignedURL(
      const Context& ctx, std::string_view token, int64_t test_case_result_id,
      std::string_view asset_name) const override;
  Result<upload::ExecutionVideoUploadURL> GetExecutionVideoUploadURL(
      const Context& ctx, std::string_view token, std::string_view result_entity_type,
      int64_t result_entity_id) const;

  // An empty list sends nothing and returns an empty list.
  Result<std::vector<upload::RelatedFieldsResponseEntity>> PersistStepResults(
      const Context& ctx, std::string_view token,
      const std::vector<upload::RelatedFieldsRequestEntity>& entities) const override;

  // `request_json` is sent as the body.
  Status TriggerVisualTesting(const Context& ctx, std::string_view token,
                              int64_t test_case_result_id, std::string_view request_json) const;
  // consolidatedVisualResult of the result (one GET, no polling).
  Result<std::string> FetchVisualTestState(const Context& ctx, std::string_view token,
                                           int64_t test_case_result_id) const;

  std::shared_ptr<const webapp::Client> WebappClient() const override { return client_; }

  Reporter(std::shared_ptr<const webapp::Client> client, std::string base_url,
           std::string tenant_id, log::Logger logger, ReporterOptions options);

 private:
  Result<std::optional<TestCaseResult>> PollCaseResult(const Context& ctx, std::string_view token,
                                                       const std::string& url,
                                                       const std::string& label) const;
  template <typename T>
  Result<std::optional<T>> PollUntilNotRunning(
      const Context& ctx, const std::string& label, const std::function<Result<T>()>& fetch,
      const std::function<std::string_view(const T&)>& result_of) const;

  const std::shared_ptr<const webapp::Client> client_;
  const std::string base_url_;
  const std::string tenant_id_;
  const log::Logger logger_;
  const ReporterOptions options_;
};

// The characters a tenant id or asset name keeps in a storage path: letters, digits, '.', '-'
// and '_'; every other byte becomes '_', and a name of dots only becomes "_", so that a value
// from the payload cannot add or climb path segments.
std::string SafeStorageName(std::string_view name);

}  // namespace corvalt::agent::result
