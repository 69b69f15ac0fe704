#include "corvalt-client/internal/javamode/supervisor.h"

namespace corvalt::client::javamode {

using std::chrono::milliseconds;

bool CommandChannel::Put(JavaCommand cmd) {
  std::function<void()> listener;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !slot_; });
    if (closed_) {
      lock.unlock();
      if (cmd.done) cmd.done();
      return false;
    }
    slot_ = std::move(cmd);
    listener = listener_;
  }
  if (listener) listener();
  return true;
}

std::optional<JavaCommand> CommandChannel::TryTake() {
  std::lock_guard lock(mu_);
  std::optional<JavaCommand> out = std::move(slot_);
  slot_.reset();
  if (out) cv_.notify_all();
  return out;
}

void CommandChannel::Close() {
  std::optional<JavaCommand> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    left = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
  }
  // A command nobody will apply any more must not keep its sender waiting.
  if (left && left->done) left->done();
}

void CommandChannel::SetListener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

void JVMController::StartJava() {
  if (!ctrl_->Put({JavaCmdKind::kStart, nullptr})) {
    log_.Warn("start-java-agent: supervision has ended; nothing to start");
  }
}

void JVMController::StopJava() {
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto done = std::make_shared<bool>(false);
  bool queued = ctrl_->Put({JavaCmdKind::kStop, [mu, cv, done] {
                              std::lock_guard lock(*mu);
                              *done = true;
                              cv->notify_all();
                            }});
  if (!queued) log_.Warn("stop-java-agent: supervision has ended; nothing to stop");
  std::unique_lock lock(*mu);
  cv->wait(lock, [&] { return *done; });
}

namespace {

// Carries out the commands on the supervision of the agent: a stop ends the supervision of the
// current lives, a start begins one (or, while one runs, drops its pause and its back-off).
class Supervisor {
 public:
  Supervisor(const Context& ctx, const SupervisorOptions& opts, CommandChannel& ctrl,
             const log::Logger& logger)
      : ctx_(ctx), opts_(opts), ctrl_(ctrl), log_(logger) {}

  void Run() {
    // The listener may still run after this returns (a sender that filled the slot just before
    // the close): it holds the wake-up state, not the supervisor.
    auto wake = [sync = sync_] {
      std::lock_guard lock(sync->mu);
      sync->cv.notify_all();
    };
    ctrl_.SetListener(wake);
    auto on_cancel = ctx_.OnCancel(wake);
    StartLives();
    for (;;) {
      std::optional<JavaCommand> cmd;
      {
        std::unique_lock lock(sync_->mu);
        sync_->cv.wait(lock, [&] { return ctx_.Done() || (cmd = ctrl_.TryTake()); });
      }
      if (ctx_.Done()) break;
      Apply(*cmd);
    }
    lives_.reset();
    if (opts_.on_end) opts_.on_end();
    ctrl_.SetListener(nullptr);
    ctrl_.Close();
  }

 private:
  supervise::Program ProgramFor() {
    supervise::Program p;
    p.name = "Java agent";
    p.launch = [this](const Context&) -> Result<std::unique_ptr<os::Process>> {
      launch_failed_ = false;
      auto started = os::Process::Start(opts_.process);
      if (!started) {
        launch_failed_ = true;
        Error err =
            opts_.wrap_start_error ? opts_.wrap_start_error(started.error()) : started.error();
        log_.Error("failed to launch Java agent", log::Err(err));
        return Fail(err);
      }
      log_.Info("Java agent started", log::Int("pid", (*started)->Pid()));
      return started;
    };
    p.on_restart = [this](const Status& end, milliseconds backoff, int64_t) {
      if (end) {
        log_.Warn("Java agent exited; restarting", log::Duration("backoff", backoff));
      } else if (!launch_failed_) {
        log_.Warn("Java agent exited; restarting", log::Err(end.error()),
                  log::Duration("backoff", backoff));
      }
    };
    // The pause only grows; only a start command sets it back.
    p.backoff = Backoff(opts_.initial_backoff, opts_.max_backoff);
    p.stop_grace = opts_.stop_grace;
    p.tail_lines = 0;
    p.timer = opts_.timer;
    return p;
  }

  void StartLives() {
    lives_ = std::make_unique<supervise::Supervisor>(ProgramFor(), log_);
    lives_->Start(ctx_);
  }

  void Apply(JavaCommand& cmd) {
    switch (cmd.kind) {
      case JavaCmdKind::kStart:
        log_.Info("start-java-agent: resuming Java agent");
        if (lives_) {
          lives_->ResetBackoff();
        } else {
          StartLives();
        }
        break;
      case JavaCmdKind::kStop:
        log_.Info("stop-java-agent: stopping Java agent");
        // Returns once the agent's process group has ended (SIGTERM, SIGKILL after the grace).
        lives_.reset();
        break;
    }
    if (cmd.done) cmd.done();
  }

  const Context& ctx_;
  const SupervisorOptions& opts_;
  CommandChannel& ctrl_;
  log::Logger log_;
  std::unique_ptr<supervise::Supervisor> lives_;
  // Set by the launch and read after its life, both on the supervision's step.
  bool launch_failed_ = false;

  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
};

}  // namespace

void Supervise(const Context& ctx, const SupervisorOptions& opts, CommandChannel& ctrl,
               const log::Logger& logger) {
  Supervisor(ctx, opts, ctrl, logger).Run();
}

}  // namespace corvalt::client::javamode
