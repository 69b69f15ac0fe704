// Visual testing of a test case: after the case has run, the step results whose steps are
// marked for visual comparison (and that produced a screenshot) are sent to the web application,
// which compares each screenshot with its baseline. When the case lets the visual outcome count,
// the agent waits for the consolidated verdict and a "FAILURE" turns the case result into a
// failure before it is posted; otherwise the comparison is only started.
//
// One Service per test case that triggers, used on the test-case runner's task after the
// streamer has been drained; it keeps no state between calls. Nothing here ever fails the case
// with an error of its own: failed calls and time-outs are logged and the result stays as it
// was.
//
//   visual::Service svc(visual::NewReporter(rc.Reporter), logger);
//   auto req = visual::BuildRequest(tc, result_id, run_id, streamer->AllResults(), logger);
//   svc.Trigger(ctx, token, result_id, req);
//   svc.WaitUntilComplete(ctx, token, result, timeout_minutes);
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
#include "corvalt-agent/internal/stepresult/record.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::agent::result {
class Reporter;
}

namespace corvalt::agent::visual {

inline constexpr std::string_view kVisualFailureMessage =
    "Visual differences were detected when comparing the screenshot against the baseline.";

// What the service needs of the web application.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // The consolidated visual result the web application holds for the case result.
  virtual Result<std::string> FetchVisualTestState(const Context& ctx, std::string_view token,
                                                   int64_t test_case_result_id) const = 0;
  // PUT of `request_json` to the case result's visual-testing trigger; non-2xx is an error.
  virtual Status TriggerVisualTesting(const Context& ctx, std::string_view token,
                                      int64_t test_case_result_id,
                                      std::string_view request_json) const = 0;
};

// The run's result reporter as the service's reporter.
std::shared_ptr<Reporter> NewReporter(std::shared_ptr<const result::Reporter> reporter);

struct ViewPort {
  int64_t left = 0;
  int64_t top = 0;
  int64_t width = 0;
  int64_t height = 0;
};

// One eligible step of the request.
struct StepResult {
  std::string uuid;
  int64_t step_id = 0;
  std::string step_hierarchy;  // left out when empty
  std::string action;          // left out when empty
  std::string result;          // left out when empty
  std::optional<int64_t> step_group_host_case_result_id;
  int64_t test_case_result_id = 0;
  int64_t run_id = 0;
  int64_t env_run_id = 0;  // left out when 0
  std::string screenshot_name;
  std::string parent_loop_iteration_name;  // left out when empty
  std::optional<int64_t> parent_loop_test_data_id;
  std::optional<ViewPort> view_port_rect;
  std::string image_path;
};

struct Request {
  std::vector<StepResult> step_results;
};

// The body: {"stepResults": [...]} with the members in declaration order.
Result<std::string> EncodeRequest(const Request& request);

// The request for the eligible rows of `rows` (in list order), or none when there are none.
std::optional<Request> BuildRequest(const models::TestCaseEntity& test_case,
                                    int64_t test_case_result_id, int64_t run_id,
                                    const std::vector<stepresult::TestCaseStepResult>& rows,
                                    const log::Logger& logger);

// Waits and clock of the verdict polling; the defaults are the real ones.
struct ServiceOptions {
  // Sleeps `d` unless `ctx` ends first (false then).
  std::function<bool(const Context& ctx, std::chrono::milliseconds d)> wait;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Between two fetches of the verdict.
  std::chrono::milliseconds poll_interval = std::chrono::seconds(10);
  // Each call to the web application gets at most this long, so that one stuck call cannot
  // hold the case beyond its configured wait.
  std::chrono::milliseconds call_budget = std::chrono::seconds(60);
};

class Service {
 public:
  Service(std::shared_ptr<const Reporter> reporter, const log::Logger& logger,
          ServiceOptions options = {});

  // Sends the request; nothing for none. A failure is logged only.
  void Trigger(const Context& ctx, std::string_view token, int64_t test_case_result_id,
               const std::optional<Request>& request) const;
  // Polls the verdict until it is final, the time-out (held to kMaxWait) passes or `ctx` ends; a
  // final verdict is applied to `result`.
  void WaitUntilComplete(const Context& ctx, std::string_view token, result::TestCaseResult& result,
                         int64_t timeout_minutes) const;

 private:
  std::shared_ptr<const Reporter> reporter_;
  log::Logger logger_;
  ServiceOptions options_;
};

// Applies a final verdict: consolidatedVisualResult always, result and message only for a
// "FAILURE" that counts.
void ApplyFinalState(result::TestCaseResult& result, std::string_view state,
                     const log::Logger& logger);

}  // namespace corvalt::agent::visual
