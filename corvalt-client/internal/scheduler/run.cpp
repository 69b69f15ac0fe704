#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/mode/mode.h"
#include "corvalt-client/internal/scheduler/scheduler.h"

namespace corvalt::client::scheduler {

bool EnabledIn(const config::Config& cfg) {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon();
}

RunScheduler::RunScheduler(std::shared_ptr<dispatch::Sink> dispatcher, RunDeps deps,
                           LoopOptions loop)
    : dispatcher_(std::move(dispatcher)),
      deps_(std::move(deps)),
      loop_(WithDefaults(std::move(loop))) {}

bool RunScheduler::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  return EnabledIn(cfg);
}

void RunScheduler::SetPollInterval(std::chrono::nanoseconds d) {
  if (d.count() > 0) interval_ns_.store(d.count());
}

std::chrono::nanoseconds RunScheduler::PollInterval() const {
  return std::chrono::nanoseconds(interval_ns_.load());
}

Status RunScheduler::Start(const Context& ctx) {
  int64_t unset = 0;
  interval_ns_.compare_exchange_strong(
      unset, std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultPollInterval).count());
  task_.StartLoop(
      ctx, [this](const Context& c) { Tick(c); }, [this] { return interval_ns_.load(); }, nullptr,
      loop_);
  return Ok();
}

Status RunScheduler::Stop(const Context& ctx) {
  task_.Stop(ctx);  // ends the context the dispatches in flight use
  dispatches_.Wait(ctx);
  return Ok();
}

void RunScheduler::Tick(const Context& ctx) {
  if (!deps_.identity || !deps_.web || !deps_.identity->IsRegistered()) {
    deps_.log.Debug("run-scheduler tick skipped (unregistered)");
    return;
  }
  if (deps_.termination && deps_.termination->Marked()) {
    deps_.log.Debug("run-scheduler tick skipped (draining)");
    return;
  }
  int active = dispatcher_ ? dispatcher_->ActiveCount() : 0;
  // The heartbeat may clear the identity at any moment: a poll never goes out with an empty id.
  const std::string uuid = deps_.identity->UUID();
  if (uuid.empty()) {
    deps_.log.Debug("run-scheduler tick skipped (unregistered)");
    return;
  }
  auto reply = deps_.web->FetchPendingExecutions(ctx, uuid, deps_.identity->JWT(), active);
  if (!reply) {
    if (ctx.Done()) return;  // stopped during the call: nothing went wrong with the poll
    if (reply.error().Is(webapp::kErrAgentDeleted)) {
      if (auto st = deps_.identity->Deregister(); !st) {
        deps_.log.Error("deregister failed", log::Err(st.error()));
      }
      return;
    }
    deps_.log.Warn("run-scheduler poll failed", log::Err(reply.error()));
    return;
  }
  if (reply->Environments.empty()) return;
  deps_.log.Info("received executions", log::Int("count", int64_t(reply->Environments.size())),
                 log::String("request_id", reply->Trace.RequestID));
  if (!dispatcher_) return;
  // Each execution on a task of its own: one run's preparation (a desktop driver may take more
  // than a minute to come up) must hold up neither the others of this poll nor the next poll.
  for (const auto& env : reply->Environments) {
    dispatches_.Go([this, ctx, env, trace = reply->Trace] {
      if (auto st = dispatcher_->Dispatch(ctx, env, trace); !st) {
        deps_.log.Error("dispatch failed", log::Int("env_result_id", env.EnvironmentResultID),
                        log::Err(st.error()));
      }
    });
  }
}

}  // namespace corvalt::client::scheduler
