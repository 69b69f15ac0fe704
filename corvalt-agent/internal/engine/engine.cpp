#include "corvalt-agent/internal/engine/engine.h"

#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/webapp/client.h"

namespace corvalt::agent::engine {

TestEngine::TestEngine(std::shared_ptr<const webapp::Client> webapp_client,
                       const btrunner::Converter& converter, shared::BTRunnerConfig bt_cfg,
                       std::string agent_base_url, video::Config video_config,
                       std::shared_ptr<subtree::Registry> subtree_registry,
                       std::shared_ptr<planhook::Registry> plan_hook_junit,
                       const log::Logger& logger, EngineOptions options)
    : webapp_client_(std::move(webapp_client)),
      converter_(converter),
      bt_cfg_(std::move(bt_cfg)),
      agent_base_url_(std::move(agent_base_url)),
      video_config_(std::move(video_config)),
      subtree_registry_(std::move(subtree_registry)),
      plan_hook_junit_(std::move(plan_hook_junit)),
      logger_(logger.Named("test-engine")),
      options_(std::move(options)) {}

void TestEngine::SetDebugBridge(std::shared_ptr<debugger::Bridge> bridge) {
  debug_bridge_ = std::move(bridge);
}

void TestEngine::SetEnvironmentRunner(EnvironmentRunner runner) {
  environment_runner_ = std::move(runner);
}

void TestEngine::SetRunSuiteAsAfterSuite(shared::RunSuiteFn fn) {
  run_suite_as_after_suite_ = std::move(fn);
}

void TestEngine::Execute(const Context& ctx, const handler::ExecutionContext& ec,
                         const std::string& environment_result_id,
                         const models::EnvironmentEntity& entity) {
  const log::Logger run_logger =
      logger_.With({log::String("environmentResultId", environment_result_id),
                    log::String("tenantSchema", ec.TenantSchema)});
  run_logger.Info("Execution starting");
  // The runner levels write their flags into the payload; the caller's copy stays as it was.
  models::EnvironmentEntity payload = entity;
  shared::RunContextParams p;
  p.ctx = ctx;
  p.request_id = ec.RequestID;
  p.origin_request_id = ec.OriginRequestID;
  p.tenant_schema = ec.TenantSchema;
  p.payload = &payload;
  p.webapp_client = webapp_client_;
  p.subtree_registry = subtree_registry_;
  p.plan_hook_junit = plan_hook_junit_;
  p.agent_base_url = agent_base_url_;
  p.step_result_batch_size = bt_cfg_.StepResultBatchSize;
  p.video_config = video_config_;
  p.logger = run_logger;
  p.limits = bt_cfg_.Limits;
  p.final_report_ctx = final_report_ctx_;
  p.reporter_options = options_.reporter;
  p.adjust_video = options_.adjust_video;
  auto rc = shared::NewRunContext(std::move(p));
  if (!rc) {
    run_logger.Error("Device runner finished with error", log::Err(rc.error()));
    return;
  }
  (*rc)->DebugBridge = debug_bridge_;
  (*rc)->RunSuiteAsAfterSuite = run_suite_as_after_suite_;
  if (options_.on_run_context) options_.on_run_context(**rc);

  Status st = environment_runner_ ? environment_runner_(**rc, bt_cfg_, converter_,
                                                        (*rc)->Logger.Named("test-device-runner"))
                                  : Failf("environment runner is not available in this build");
  (*rc)->MarkFinished();
  if (st) {
    run_logger.Info("Device runner finished successfully");
  } else {
    run_logger.Error("Device runner finished with error", log::Err(st.error()));
  }
  // The session reports still in flight and the queued videos go out before the run ends.
  (*rc)->WaitReports();
  if ((*rc)->Video) (*rc)->Video->Drain((*rc)->Ctx);
}

}  // namespace corvalt::agent::engine
