#include "corvalt-client/internal/javamode/supervisor.h"

#include <algorithm>
#include <thread>

#include "foundation/base/backoff.h"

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

class Supervisor {
 public:
  Supervisor(const Context& ctx, const SupervisorOptions& opts, CommandChannel& ctrl,
             const log::Logger& logger)
      : ctx_(ctx),
        opts_(opts),
        ctrl_(ctrl),
        log_(logger),
        wait_(opts.wait ? opts.wait : Wait(SleepWait)),
        backoff_(opts.initial_backoff, opts.max_backoff) {}

  void Run() {
    // The listener may still run after this returns (a sender that filled the slot just before
    // the close): it holds the wake-up state, not the supervisor.
    ctrl_.SetListener([sync = sync_] {
      std::lock_guard lock(sync->mu);
      sync->cv.notify_all();
    });
    auto on_cancel = ctx_.OnCancel([this] { Wake(); });
    for (;;) {
      if (want_up_ && !proc_ && !timer_) {
        if (!Launch()) ArmTimer();
      }
      std::optional<JavaCommand> cmd;
      bool exited = false, fired = false;
      {
        std::unique_lock lock(sync_->mu);
        sync_->cv.wait(lock, [&] {
          if (ctx_.Done()) return true;
          if ((cmd = ctrl_.TryTake())) return true;
          exited = exited_;
          fired = timer_fired_;
          return exited || fired;
        });
      }
      if (ctx_.Done()) {
        DropTimer();
        Terminate();
        if (opts_.on_end) opts_.on_end();
        break;
      }
      if (cmd) {
        Apply(*cmd);
      } else if (exited) {
        Status st = Reap();
        if (!want_up_) continue;
        if (st) {
          log_.Warn("Java agent exited; restarting", log::Duration("backoff", backoff_.Peek()));
        } else {
          log_.Warn("Java agent exited; restarting", log::Err(st.error()),
                    log::Duration("backoff", backoff_.Peek()));
        }
        ArmTimer();
      } else if (fired) {
        DropTimer();
      }
    }
    ctrl_.SetListener(nullptr);
    ctrl_.Close();
  }

 private:
  void Wake() {
    std::lock_guard lock(sync_->mu);
    sync_->cv.notify_all();
  }

  bool Launch() {
    auto started = os::Process::Start(opts_.process);
    if (!started) {
      Error err =
          opts_.wrap_start_error ? opts_.wrap_start_error(started.error()) : started.error();
      log_.Error("failed to launch Java agent", log::Err(err));
      return false;
    }
    proc_ = std::move(*started);
    log_.Info("Java agent started", log::Int("pid", proc_->Pid()));
    {
      std::lock_guard lock(sync_->mu);
      exited_ = false;
    }
    waiter_ = std::thread([this, proc = proc_.get()] {
      for (;;) {
        auto ended = proc->WaitExitedFor(std::chrono::hours(1));
        if (ended && *ended) break;
        if (!ended) std::this_thread::sleep_for(milliseconds(100));
      }
      std::lock_guard lock(sync_->mu);
      exited_ = true;
      sync_->cv.notify_all();
    });
    return true;
  }

  // Forgets the ended process; its exit is the result.
  Status Reap() {
    waiter_.join();
    auto exit = proc_->Wait();
    proc_.reset();
    {
      std::lock_guard lock(sync_->mu);
      exited_ = false;
    }
    if (!exit) return Fail(exit.error());
    if (!exit->Success()) return Failf("{}", exit->String());
    return Ok();
  }

  // Ends the running agent's process group: SIGTERM, SIGKILL after the grace.
  void Terminate() {
    if (!proc_) return;
    auto in_time = proc_->TerminateGroup(opts_.stop_grace);
    if (!in_time) {
      log_.Error("stopping Java agent failed", log::Err(in_time.error()));
      (void)proc_->KillGroup();
    }
    (void)Reap();
  }

  void ArmTimer() {
    auto t = ctx_.WithCancel();
    timer_.emplace();
    timer_->cancel = t.cancel;
    // The wait only grows; only a start command sets it back.
    const auto d = backoff_.Next();
    timer_->thread = std::thread([this, tctx = t.ctx, d] {
      if (!wait_(tctx, d)) return;
      std::lock_guard lock(sync_->mu);
      timer_fired_ = true;
      sync_->cv.notify_all();
    });
  }

  void DropTimer() {
    if (!timer_) return;
    timer_->cancel();
    timer_->thread.join();
    timer_.reset();
    std::lock_guard lock(sync_->mu);
    timer_fired_ = false;
  }

  void Apply(JavaCommand& cmd) {
    switch (cmd.kind) {
      case JavaCmdKind::kStart:
        log_.Info("start-java-agent: resuming Java agent");
        want_up_ = true;
        backoff_.Reset();
        DropTimer();
        break;
      case JavaCmdKind::kStop:
        log_.Info("stop-java-agent: stopping Java agent");
        want_up_ = false;
        Terminate();
        DropTimer();
        break;
    }
    if (cmd.done) cmd.done();
  }

  struct Timer {
    std::function<void()> cancel;
    std::thread thread;
  };

  const Context& ctx_;
  const SupervisorOptions& opts_;
  CommandChannel& ctrl_;
  log::Logger log_;
  Wait wait_;

  bool want_up_ = true;
  Backoff backoff_;
  std::unique_ptr<os::Process> proc_;
  std::thread waiter_;
  std::optional<Timer> timer_;

  struct Sync {
    std::mutex mu;  // guards the members below `sync_`
    std::condition_variable cv;
  };
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  bool exited_ = false;
  bool timer_fired_ = false;
};

}  // namespace

void Supervise(const Context& ctx, const SupervisorOptions& opts, CommandChannel& ctrl,
               const log::Logger& logger) {
  Supervisor(ctx, opts, ctrl, logger).Run();
}

}  // namespace corvalt::client::javamode
