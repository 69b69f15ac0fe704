#include "corvalt-client/internal/lifecycle/timer.h"

namespace corvalt::client::lifecycle {

// ---- TimerLoop

struct TimerLoop::State : std::enable_shared_from_this<State> {
  enum class Phase { kWaiting, kRunning, kDone };

  // The loop's (which keeps it alive): a worker that still holds this state after the loop is
  // gone must not be the one that ends the timer, which would join that very worker.
  Timer* timer = nullptr;
  Step step;
  std::shared_ptr<Trigger> trigger;
  Context ctx = Context::Background();
  std::function<void()> cancel;

  std::mutex mu;
  std::condition_variable_any done_cv;
  Phase phase = Phase::kDone;
  uint64_t seq = 0;        // the run that is due; older ones that still fire are ignored
  Timer::Id armed = 0;     // the timer call of the current wait, 0 when none
  bool past_stop = false;  // counted among TasksPastTheirStop until the step ends
  std::unique_ptr<Context::Callback> on_cancel;

  // Arms the wait before run `seq`. Called with `mu` held.
  void ArmLocked(Duration wait) {
    ++seq;
    phase = Phase::kWaiting;
    armed = 0;
    std::weak_ptr<State> weak = weak_from_this();
    auto run = [weak, s = seq] {
      if (auto self = weak.lock()) self->Run(s);
    };
    if (wait <= Duration::zero()) {
      timer->Post(std::move(run));
    } else if (wait != kForever) {
      auto now = timer->Now();
      SteadyTime when = wait >= SteadyTime::max() - now ? SteadyTime::max() : now + wait;
      armed = timer->At(when, std::move(run));
    }
  }

  void FinishLocked() {
    phase = Phase::kDone;
    if (past_stop) {
      past_stop = false;
      detail::CountTaskPastStop(-1);
    }
    if (armed != 0) timer->Cancel(armed);
    armed = 0;
    done_cv.notify_all();
  }

  void Run(uint64_t s) {
    {
      std::lock_guard lock(mu);
      if (phase != Phase::kWaiting || s != seq) return;
      phase = Phase::kRunning;
      armed = 0;
    }
    std::optional<Duration> next;
    if (!ctx.Done()) next = step(ctx);
    std::unique_ptr<Context::Callback> gone;
    std::lock_guard lock(mu);
    if (!next || ctx.Done()) {
      gone = std::move(on_cancel);  // destroyed after the lock is released (declared first)
      FinishLocked();
      return;
    }
    // A signal that came during the step (or was waiting) runs the next step at once.
    if (trigger && trigger->TryTake()) {
      ArmLocked(Duration::zero());
    } else {
      ArmLocked(*next);
    }
  }

  // The trigger fired: a loop that waits runs now.
  void Fired() {
    std::lock_guard lock(mu);
    if (phase != Phase::kWaiting) return;  // a running step takes the signal at its end
    if (!trigger->TryTake()) return;
    if (armed != 0) timer->Cancel(armed);
    ArmLocked(Duration::zero());
  }

  // The loop's context was cancelled: a loop that waits ends now.
  void Cancelled() {
    std::lock_guard lock(mu);
    if (phase == Phase::kWaiting) FinishLocked();
  }
};

TimerLoop::TimerLoop() : TimerLoop(SharedTimer()) {}

TimerLoop::TimerLoop(std::shared_ptr<Timer> timer) : timer_(std::move(timer)) {}

TimerLoop::~TimerLoop() {
  if (!state_) return;
  state_->cancel();
  std::unique_lock lock(state_->mu);
  state_->done_cv.wait(lock, [&] { return state_->phase == State::Phase::kDone; });
  lock.unlock();
  if (state_->trigger) state_->trigger->SetListener(nullptr);
  state_->on_cancel.reset();
}

void TimerLoop::Start(const Context& parent, Step step, Duration first_wait,
                      std::shared_ptr<Trigger> trigger) {
  if (state_) return;
  auto state = std::make_shared<State>();
  auto [ctx, cancel] = parent.WithCancel();
  state->timer = timer_.get();
  state->step = std::move(step);
  state->trigger = std::move(trigger);
  state->ctx = ctx;
  state->cancel = cancel;
  state_ = state;
  std::weak_ptr<State> weak = state;
  {
    std::lock_guard lock(state->mu);
    if (first_wait > Duration::zero() && state->trigger && state->trigger->TryTake()) {
      first_wait = Duration::zero();
    }
    state->ArmLocked(first_wait);
  }
  if (state->trigger) {
    state->trigger->SetListener([weak] {
      if (auto s = weak.lock()) s->Fired();
    });
  }
  // Registered last: a context cancelled already ends the loop at once.
  auto on_cancel = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) s->Cancelled();
  });
  std::lock_guard lock(state->mu);
  if (state->phase != State::Phase::kDone) state->on_cancel = std::move(on_cancel);
}

void TimerLoop::Stop(const Context& ctx) {
  if (!state_) return;
  state_->cancel();
  auto wake = ctx.OnCancel([s = state_] {
    std::lock_guard lock(s->mu);
    s->done_cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  auto ended = [&] { return state_->phase == State::Phase::kDone || ctx.Done(); };
  if (auto deadline = ctx.Deadline()) {
    state_->done_cv.wait_until(lock, *deadline, ended);
  } else {
    state_->done_cv.wait(lock, ended);
  }
  // A step still running past the stop's deadline: the process may end without waiting for it.
  if (state_->phase != State::Phase::kDone && !state_->past_stop) {
    state_->past_stop = true;
    detail::CountTaskPastStop(1);
  }
}

bool TimerLoop::Running() {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->phase != State::Phase::kDone;
}

}  // namespace corvalt::client::lifecycle
