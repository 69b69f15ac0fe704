// The test engine: the entry of the test runners. The engine core builds one per process with
// the collaborators every run shares and calls Execute once per environment payload (in the
// foreground in executor mode, on a task per accepted run in standalone mode). Execute builds
// the run's RunContext and hands it to the environment runner, which walks suites, data-driven
// cases and test cases and owns the BT Runner runtime of the environment.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corvalt-agent/internal/engine/runner/shared/run_context.h"
#include "corvalt-agent/internal/handler/handler.h"
#include "corvalt-agent/internal/subtree/subtree.h"
#include "corvalt-agent/internal/video/video.h"
#include "foundation/log/log.h"

namespace corvalt::agent::btrunner {
class Converter;
}

namespace corvalt::agent::engine {

// Runs one environment over its run context; an error is logged by Execute.
using EnvironmentRunner =
    std::function<Status(shared::RunContext& rc, const shared::BTRunnerConfig& cfg,
                         const btrunner::Converter& converter, const log::Logger& logger)>;

// Replacements for tests; empty members use the production behaviour.
struct EngineOptions {
  result::ReporterOptions reporter;
  std::function<video::ServiceOptions(video::ServiceOptions)> adjust_video;
  // Called with each run context right after it is built (tests keep it to stop the run).
  std::function<void(shared::RunContext&)> on_run_context;
};

class TestEngine final : public handler::Executor {
 public:
  // `converter` is shared by every run of the process and outlives the engine.
  TestEngine(std::shared_ptr<const webapp::Client> webapp_client,
             const btrunner::Converter& converter, shared::BTRunnerConfig bt_cfg,
             std::string agent_base_url, video::Config video_config,
             std::shared_ptr<subtree::Registry> subtree_registry,
             std::shared_ptr<planhook::Registry> plan_hook_junit, const log::Logger& logger,
             EngineOptions options = {});

  // Every later run context receives it (debug runs).
  void SetDebugBridge(std::shared_ptr<debugger::Bridge> bridge);
  // The environment runner; until one is set, every run ends at once with an error log line.
  void SetEnvironmentRunner(EnvironmentRunner runner);
  // The after-suite runner every run context offers the test-case runner.
  void SetRunSuiteAsAfterSuite(shared::RunSuiteFn fn);
  // The parent of every run's final reporting after a stop; the engine core cancels it on a
  // second stop signal, so that the runs stop waiting for the web application at once.
  void SetFinalReportContext(Context ctx) { final_report_ctx_ = std::move(ctx); }

  // Runs the environment completely; reports nothing to its caller.
  void Execute(const Context& ctx, const handler::ExecutionContext& ec,
               const std::string& environment_result_id,
               const models::EnvironmentEntity& entity) override;

 private:
  std::shared_ptr<const webapp::Client> webapp_client_;
  const btrunner::Converter& converter_;
  const shared::BTRunnerConfig bt_cfg_;
  const std::string agent_base_url_;
  const video::Config video_config_;
  const std::shared_ptr<subtree::Registry> subtree_registry_;
  const std::shared_ptr<planhook::Registry> plan_hook_junit_;
  const log::Logger logger_;
  const EngineOptions options_;
  // Set before runs start.
  std::shared_ptr<debugger::Bridge> debug_bridge_;
  EnvironmentRunner environment_runner_;
  shared::RunSuiteFn run_suite_as_after_suite_;
  Context final_report_ctx_ = Context::Background();
};

}  // namespace corvalt::agent::engine
