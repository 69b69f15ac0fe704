/*
 * Carries wake-ups, a release record and the life of background threads between parts of the
 * process, with each object guarding its state by a mutex of its own. A trigger holds at most one
 * signal, and whoever takes it clears it. A background task runs its function on a thread, marks
 * itself done under the lock, and is joined by a stop, a new start or the destructor. Runs that
 * outlast their stop are added to one process-wide count and leave it when they end.
 */
#include "corvalt-client/internal/lifecycle/lifecycle.h"

namespace corvalt::client::lifecycle {

namespace {

std::atomic<int> g_tasks_past_stop{0};

}  // namespace

int TasksPastTheirStop() { return g_tasks_past_stop.load(); }

void detail::CountTaskPastStop(int delta) { g_tasks_past_stop.fetch_add(delta); }

void Trigger::Fire() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    if (pending_) return;
    pending_ = true;
    // Copied under the lock and called after it is released, so a listener may call TryTake or
    // SetListener here although the mutex is not recursive.
    listener = listener_;
  }
  cv_.notify_one();
  if (listener) listener();
}

void Trigger::SetListener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  // A Fire that copied the earlier listener may still call it after this returns.
  listener_ = std::move(listener);
}

bool Trigger::TryTake() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

// The slot decides the result: a signal already pending is taken and gives true even when the
// context has ended.
bool Trigger::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  auto ready = [this] { return pending_; };
  // The stop token follows cancellation only; a deadline is waited for explicitly.
  bool got = ctx.Deadline() ? cv_.wait_until(lock, ctx.StopToken(), *ctx.Deadline(), ready)
                            : cv_.wait(lock, ctx.StopToken(), ready);
  if (!got) return false;
  pending_ = false;
  return true;
}

Trigger::WaitResult Trigger::WaitFor(const Context& ctx,
                                     std::chrono::steady_clock::duration timeout) {
  // The wait ends at the earlier of the timeout and the context's deadline, and timer_first
  // remembers which. With a timeout of 1 h and a deadline 1 s ago, until is the deadline and the
  // answer is kDone, not kTimeout.
  auto until = std::chrono::steady_clock::now() + timeout;
  bool timer_first = true;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until) {
    until = *deadline;
    timer_first = false;
  }
  std::unique_lock lock(mu_);
  bool got = cv_.wait_until(lock, ctx.StopToken(), until, [this] { return pending_; });
  if (got) {
    pending_ = false;
    return WaitResult::kFired;
  }
  if (ctx.Done() || !timer_first) return WaitResult::kDone;
  return WaitResult::kTimeout;
}

std::shared_ptr<Trigger> NewTrigger() { return std::make_shared<Trigger>(); }

std::shared_ptr<Termination> NewTermination() { return std::make_shared<Termination>(); }

void SkiffRelease::Set(std::string version, bool force) {
  auto record = std::make_shared<const Record>(Record{std::move(version), force});
  std::lock_guard lock(mu_);
  current_ = std::move(record);
}

// The caller gets a share of the record, so it stays readable while Set puts another in its place.
std::shared_ptr<const SkiffRelease::Record> SkiffRelease::Load() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::string SkiffRelease::LatestVersion() const {
  auto record = Load();
  return record ? record->version : std::string();
}

bool SkiffRelease::ForceUpgrade() const {
  auto record = Load();
  return record ? record->force : false;
}

std::shared_ptr<SkiffRelease> NewSkiffRelease() { return std::make_shared<SkiffRelease>(); }

std::string LatestVersion(const SkiffRelease* release) {
  return release ? release->LatestVersion() : std::string();
}

bool ForceUpgrade(const SkiffRelease* release) { return release ? release->ForceUpgrade() : false; }

BackgroundTask::~BackgroundTask() {
  if (auto cancel = TakeCancel()) cancel();
  // Has no time limit, unlike Stop: a function that ignores its context holds the destructor until
  // it returns.
  if (task_.joinable()) task_.join();
}

std::function<void()> BackgroundTask::TakeCancel() {
  std::lock_guard lock(mu_);
  // Copied, not cleared, so the destructor can cancel again after a Stop.
  return cancel_;
}

void BackgroundTask::Start(const Context& ctx, std::function<void(const Context&)> fn) {
  auto [run_ctx, cancel] = ctx.WithCancel();
  {
    std::lock_guard lock(mu_);
    cancel_ = cancel;
  }
  // A previous run ends first: its thread marks the task done on its way out, which must not
  // land on the new run.
  if (task_.joinable()) task_.join();
  {
    std::lock_guard lock(mu_);
    // Set before the thread exists, so Running is true as soon as Start returns, unless the
    // function has already ended.
    done_ = false;
  }
  task_ = std::thread([this, c = run_ctx, fn = std::move(fn)] {
    fn(c);
    std::lock_guard lock(mu_);
    done_ = true;
    if (past_stop_) {
      past_stop_ = false;
      g_tasks_past_stop.fetch_sub(1);
    }
    done_cv_.notify_all();
  });
}

bool BackgroundTask::Running() {
  std::lock_guard lock(mu_);
  return !done_;
}

void BackgroundTask::Stop(const Context& ctx) {
  if (auto cancel = TakeCancel()) cancel();
  // Wake at the deadline or at cancellation of the stop context itself.
  auto wake = ctx.OnCancel([this] {
    // Taking the lock keeps the wake-up from falling between the waiter's check of ctx.Done() and
    // its sleep, where it would be lost.
    std::lock_guard lock(mu_);
    done_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (auto deadline = ctx.Deadline()) {
    done_cv_.wait_until(lock, *deadline, [&] { return done_ || ctx.Done(); });
  } else {
    done_cv_.wait(lock, [&] { return done_ || ctx.Done(); });
  }
  if (!done_) {
    // A second Stop on the same overdue run must not count it twice, since its thread subtracts
    // only one.
    if (!past_stop_) {
      past_stop_ = true;
      g_tasks_past_stop.fetch_add(1);
    }
    return;
  }
  lock.unlock();
  // Never from the task itself (it would wait for its own end); the destructor joins then.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

}  // namespace corvalt::client::lifecycle
