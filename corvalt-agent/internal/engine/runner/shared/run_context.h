// The state of one environment run that every runner level shares (environment, suite,
// data-driven case, test case, post-plan hook): the run's identity and token, its reporter and
// execution video, the BT Runner runtime of the environment, the stop status and the debugger's
// restart flag, and the books of the open runner session (its result-session record and whether
// its start has been reported).
//
// All runner levels of one environment run on the task that called Execute; only the status, the
// restart flag and Ctx are touched from other tasks. Session start and end reports go out on
// tasks of their own that the runner does not wait for; a task is joined once it has ended (when
// the next one starts), and the context waits for those still running when it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvalt-agent/internal/models/models.h"
#include "corvalt-agent/internal/result/records.h"
#include "corvalt-agent/internal/result/reporter.h"
#include "corvalt-agent/internal/subtree/subtree.h"
#include "corvalt-agent/internal/video/video.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

// Only named here: the runner's session schema is one 28k-line generated header. The underlying
// type is the one protoc gives every enum.
namespace btagent {
enum Platform : int;
}  // namespace btagent
namespace corvalt::agent::btrunner {
class Runtime;
}
namespace corvalt::agent::debugger {
class Bridge;
}
namespace corvalt::agent::planhook {
class Registry;
}
namespace corvalt::agent::webapp {
class Client;
}

namespace corvalt::agent::shared {

// Run statuses of the payload model.
inline constexpr std::string_view kStatusStarted = "STARTED";
inline constexpr std::string_view kStatusStopped = "STOPPED";

// Result entity types of result sessions.
inline constexpr std::string_view kEnvironmentResult = "ENVIRONMENT_RESULT";
inline constexpr std::string_view kTestSuiteResult = "TEST_SUITE_RESULT";
inline constexpr std::string_view kTestCaseResult = "TEST_CASE_RESULT";

// Bounds of the waits on the BT Runner and of the reports after a stop.
struct RunLimits {
  // A step without a configured step time-out gets this much of the execution budget.
  std::chrono::milliseconds default_step_timeout = std::chrono::seconds(60);
  // Added to the steps' share: session start-up, page loads, hooks.
  std::chrono::milliseconds execution_allowance = std::chrono::minutes(10);
  // Reports that still have to reach the web application once the run was stopped.
  std::chrono::milliseconds stopped_report_budget = std::chrono::seconds(10);
  // Creating or destroying a runner session; after a stop, destroying gets the stopped budget.
  std::chrono::milliseconds session_call_budget = std::chrono::minutes(2);
  std::chrono::milliseconds stopped_destroy_budget = std::chrono::seconds(10);
};

// The runner settings the engine core fills once from its configuration.
struct BTRunnerConfig {
  std::string NodePath;
  std::string BTAgentPath;
  std::string ExpectedBTVersion;
  std::chrono::milliseconds StartupTimeout{0};
  std::chrono::milliseconds ShutdownTimeout{0};
  std::string LogLevel;
  int StepResultBatchSize = 1;
  std::string AddonCacheDir;  // may be empty
  std::string RootDir;
  RunLimits Limits;
};

class RunContext;
// Runs a suite as a per-case after-suite and returns its result constant.
using RunSuiteFn = std::function<std::string(RunContext& rc, const models::TestSuiteEntity& suite,
                                             const log::Logger& logger)>;

struct RunContextParams {
  Context ctx = Context::Background();
  std::string request_id;
  std::string origin_request_id;
  std::string tenant_schema;
  models::EnvironmentEntity* payload = nullptr;  // not owned; outlives the run context
  std::shared_ptr<const webapp::Client> webapp_client;
  std::shared_ptr<subtree::Registry> subtree_registry;
  std::shared_ptr<planhook::Registry> plan_hook_junit;
  std::string agent_base_url;
  int step_result_batch_size = 1;
  video::Config video_config;
  log::Logger logger;
  RunLimits limits;
  // The parent of the final reporting after a stop: cancelling it (the engine core does on a
  // second stop signal) ends every report still waiting at once.
  Context final_report_ctx = Context::Background();
  // Replacements for tests; empty uses the production ones.
  result::ReporterOptions reporter_options;
  std::function<video::ServiceOptions(video::ServiceOptions)> adjust_video;
};

class RunContext {
 public:
  ~RunContext();  // waits for the session reports still in flight
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  std::string ExecutionID;
  std::string RunnerUUID;
  // The ids of the request or metadata that brought the run. Kept for the record only: calls
  // made on the run's own context send no trace headers.
  std::string RequestID;
  std::string OriginRequestID;
  std::string TenantSchema;
  models::EnvironmentEntity* Environment = nullptr;
  std::string AuthToken;  // never logged
  std::shared_ptr<const webapp::Client> WebappClient;
  std::shared_ptr<result::Reporter> Reporter;
  log::Logger Logger;
  // Set and cleared by the environment runner, which owns the runtime.
  btrunner::Runtime* BTRuntime = nullptr;
  std::string AgentBaseURL;
  std::shared_ptr<subtree::Registry> SubtreeRegistry;
  std::shared_ptr<planhook::Registry> PlanHookJunit;
  std::shared_ptr<video::Service> Video;
  int StepResultBatchSize = 1;
  std::shared_ptr<debugger::Bridge> DebugBridge;  // debug runs only
  RunSuiteFn RunSuiteAsAfterSuite;
  std::optional<result::TestPlanResultSessionEntity> TestPlanResultSession;
  std::map<int64_t, std::string> SuiteResults;
  // How many after-suites are running now (environment task only). An after-suite never runs an
  // after-suite of its own, neither once at its end nor after each of its cases: a suite that
  // names itself (or a ring of suites) would otherwise run until the stack overflows.
  int AfterSuiteDepth = 0;
  RunLimits Limits;
  Context Ctx = Context::Background();
  std::function<void()> Cancel;

  // Marks the run STOPPED, then cancels Ctx.
  void Stop();
  bool IsStopped() const;
  std::string Status() const;
  // Marks the run STOPPED after the environment runner has run its suites (nothing is cancelled).
  void MarkFinished();

  void RequestRestart() { restart_requested_.store(true); }
  void ClearRestartRequested() { restart_requested_.store(false); }
  bool IsRestartRequested() const { return restart_requested_.load(); }

  // Books a new runner session of a result entity and starts its video.
  void PrepareSession(int64_t result_entity_id, std::string_view result_entity_type);
  // Reports the start of the current session once (after a test case executed in it). Fails
  // only when the report's task cannot start (the system refuses a thread); the report is then
  // not sent.
  ::corvalt::Status ReportSessionStart();
  // Stops the session's video and reports its end (after its start, when one was reported).
  // Fails like ReportSessionStart.
  ::corvalt::Status EndSessionReporting();
  bool SessionStartReported() const { return session_start_reported_; }

  // The context for a call that must reach the web application or the runner even when the run
  // was stopped: Ctx while the run goes on (limited to `live_budget` when given), else the
  // final reporting's context limited to `budget`. The final reporting of a stopped run shares
  // one deadline (stopped_report_budget from its first call), so that a slow web application
  // cannot hold the stop for a budget per call. Call the returned cancel when done.
  Context::WithCancelResult CallContext(
      std::chrono::milliseconds budget,
      std::optional<std::chrono::milliseconds> live_budget = std::nullopt) const;
  Context::WithCancelResult ReportContext() const {
    return CallContext(Limits.stopped_report_budget);
  }

  // Waits for the session reports in flight.
  void WaitReports();

 private:
  friend Result<std::unique_ptr<RunContext>> NewRunContext(RunContextParams params);
  RunContext() = default;

  // Starts a report task; joins the ones that have ended first.
  ::corvalt::Status Spawn(std::function<void()> fn);

  // The shared deadline of the final reporting, made by the first call after the stop.
  Context FinalReportContext() const;

  Context final_report_parent_ = Context::Background();
  mutable std::mutex final_mu_;
  mutable std::optional<Context::WithCancelResult> final_report_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> restart_requested_{false};
  bool session_start_reported_ = false;
  // The start report of the current session, which its end report waits for.
  std::shared_future<void> pending_start_;
  // The end report of the previous session, which the next start report waits for: the
  // platform sees one session end before the next one starts (a debug restart's new session).
  std::shared_future<void> pending_end_;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
  // Declared last: unregistered first, before the state it touches goes.
  std::unique_ptr<Context::Callback> parent_cancel_;
};

// "<tenant>[-<environmentResultId>][-<environmentId>]", the tenant reduced to characters that are
// safe in a folder name (the runtime's project folder is named after it).
std::string MakeExecutionID(std::string_view tenant_schema,
                            const models::EnvironmentEntity& payload);

Result<std::unique_ptr<RunContext>> NewRunContext(RunContextParams params);

// The runner session platform of a payload: mobile for the Android and iOS native and hybrid
// types and iOS web (the resolved type of a "Unified" application counts), web otherwise.
btagent::Platform ResolvePlatform(const models::EnvironmentEntity& payload);

}  // namespace corvalt::agent::shared
