// The environment runner: one environment of a run from start to end on its run context. It turns
// the payload into the BT Runner's runtime configuration, creates the runtime (which spawns the
// runner), opens the environment-level session where the environment owns it, runs the suites in
// order through the suite runner (skipping those whose prerequisite suite did not succeed) and,
// whatever happens, does the end-of-environment work: the open result session's end report, the
// post-plan hook, the runtime's close and the video drain.
//
// Everything runs on the task of Execute; the run's status, restart flag and Ctx are the only
// state touched from other tasks.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "btagent/BTAgentSessionService.pb.h"
#include "corvalt-agent/internal/engine/runner/shared/run_context.h"
#include "corvalt-agent/internal/engine/runner/suite/suite.h"
#include "corvalt-agent/internal/planhook/planhook.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::agent::btrunner {
class Converter;
struct RuntimeConfig;
}  // namespace corvalt::agent::btrunner

namespace corvalt::agent::environment {

// Replacements and call points that other parts fill in; empty members do nothing or use the
// production behaviour.
struct Options {
  // The post-plan hook, called with the runtime still open at the end of a run that was not
  // cancelled; empty runs the run's own hook (planhook::RunPlanHook) with `plan_hook`.
  std::function<void(shared::RunContext&)> post_plan_hook;
  planhook::HookRunOptions plan_hook;
  // Runs each case (tests).
  suite::CaseRunFn run_case;
};

class Runner {
 public:
  Runner(shared::RunContext& rc, shared::BTRunnerConfig cfg, const btrunner::Converter& converter,
         log::Logger logger, Options options = {});
  ~Runner();

  // The preparation error, "internal error: ..." after a crash, else ok. The end-of-environment
  // work has been done when it returns.
  Status Run();

 private:
  Status BeforeExecute();
  Result<btrunner::RuntimeConfig> BuildRuntimeConfig();
  void Execute();
  Status CreateDeviceLevelSessionIfNeeded();
  void RunSuites();
  bool CanSkipOnSuitePreReqFailed(const models::TestSuiteEntity& suite);
  Status RestartOnFreshRuntime();
  void MarkAsNotExecuted(const Error& err);
  void AfterExecute();
  void CloseRuntime();

  shared::RunContext& rc_;
  const shared::BTRunnerConfig cfg_;
  const btrunner::Converter& converter_;
  const log::Logger logger_;
  Options options_;
  std::unique_ptr<btrunner::Runtime> runtime_;
};

// The runner's execution metadata of the run, none without the agent's base URL.
std::optional<btagent::ExecutionMetadata> BuildExecutionMetadata(const shared::RunContext& rc);

// The port on which a mobile device's screen is served for the execution video (0: none); may set
// "appium:mjpegServerPort" in the Appium capabilities.
int DeviceBroadcastPort(const shared::RunContext& rc, btagent::AppiumConfig* appium,
                        const log::Logger& logger);

// Whether a device id has the layout of an iOS simulator's id (8-4-4-4-12 hexadecimal digits).
bool IsSimulatorID(std::string_view id);
// 9100..9199, the same for the same id.
int SimulatorBroadcastPort(std::string_view udid);

}  // namespace corvalt::agent::environment
