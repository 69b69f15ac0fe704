#include "foundation/supervise/timer.h"

#include <pthread.h>

#include <algorithm>

namespace corvalt::supervise {

namespace {

// Threads carry names, so that a look at a running client tells what each one is for.
void NameThisThread(const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

}  // namespace

ManualClock::ManualClock() : now_(SteadyClock::now().time_since_epoch().count()) {}

void ManualClock::Advance(Duration d) {
  now_.fetch_add(d.count());
  std::lock_guard lock(timers_mu_);
  for (Timer* t : timers_) t->Wake();
}

std::vector<ManualClock::Duration> ManualClock::Waits() {
  std::lock_guard lock(waits_mu_);
  return waits_;
}

bool ManualClock::AwaitWaits(size_t n, Duration limit) {
  std::unique_lock lock(waits_mu_);
  return waits_cv_.wait_for(lock, limit, [&] { return waits_.size() >= n; });
}

void ManualClock::Attach(Timer* timer) {
  std::lock_guard lock(timers_mu_);
  timers_.push_back(timer);
}

void ManualClock::Detach(Timer* timer) {
  std::lock_guard lock(timers_mu_);
  std::erase(timers_, timer);
}

void ManualClock::PassWaits(size_t n) {
  std::lock_guard lock(waits_mu_);
  pass_ = n;
}

bool ManualClock::Waiting(Duration d) {
  std::lock_guard lock(waits_mu_);
  waits_.push_back(d);
  waits_cv_.notify_all();
  if (pass_ == 0) return false;
  --pass_;
  now_.fetch_add(d.count());
  return true;
}

Timer::Timer(std::chrono::steady_clock::duration idle_exit, size_t keep)
    : idle_exit_(idle_exit), keep_(keep) {}

Timer::Timer(std::shared_ptr<ManualClock> clock)
    : idle_exit_(std::chrono::seconds(10)), keep_(0), clock_(std::move(clock)) {
  clock_->Attach(this);
}

Timer::~Timer() {
  (void)Stop(Context::Background());
  if (clock_) clock_->Detach(this);
}

bool Timer::AwaitSettled(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  return settled_cv_.wait_for(lock, limit, [&] {
    return running_ == 0 && (stopping_ || due_.empty() || due_.begin()->first > Now());
  });
}

void Timer::Wake() {
  std::lock_guard lock(mu_);
  timer_cv_.notify_all();
}

bool Timer::Stop(const Context& ctx) {
  decltype(due_) dropped;
  std::thread timer;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(due_);
    by_id_.clear();
    for (Worker* w : idle_) w->cv.notify_one();
    idle_.clear();
    timer = std::move(timer_thread_);
  }
  // What the dropped calls hold goes outside the lock: it may call back into the timer.
  dropped.clear();
  timer_cv_.notify_all();
  if (timer.joinable()) timer.join();  // it runs no work: it ends at once
  // Registered before the lock is taken: a context that is done already calls at once.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    ended_cv_.notify_all();
  });
  const auto me = std::this_thread::get_id();
  {
    std::unique_lock lock(mu_);
    const auto ended = [&] {
      if (ctx.Done()) return true;
      return std::all_of(workers_.begin(), workers_.end(), [&](const auto& w) {
        return w.second->ended || w.second->thread.get_id() == me;
      });
    };
    if (auto deadline = ctx.Deadline()) {
      ended_cv_.wait_until(lock, *deadline, ended);
    } else {
      ended_cv_.wait(lock, ended);
    }
  }
  const bool joined_all = JoinEnded();
  std::lock_guard lock(mu_);
  return joined_all && workers_.empty();
}

Timer::Id Timer::At(SteadyTime when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return 0;
  const Id id = next_id_++;
  // Started with the first call of any kind: it also joins the workers that leave.
  if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { RunTimer(); });
  const SteadyTime now = Now();
  if (when <= now || (clock_ && clock_->Waiting(when - now))) {
    DispatchLocked(std::move(fn));
  } else {
    auto it = due_.emplace(when, std::make_pair(id, std::move(fn)));
    by_id_.emplace(id, it);
    if (due_.begin() == it) timer_cv_.notify_one();  // earlier than what the timer waits for
  }
  return id;
}

bool Timer::Cancel(Id id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  due_.erase(it->second);
  by_id_.erase(it);
  return true;
}

size_t Timer::Threads() {
  std::lock_guard lock(mu_);
  return workers_.size() + exited_.size() + (timer_thread_.joinable() ? 1 : 0);
}

void Timer::RunTimer() {
  NameThisThread("timer");
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!exited_.empty()) {
      // A worker that left has ended its run (it was moved here under the lock on its way out).
      auto done = std::move(exited_);
      exited_.clear();
      lock.unlock();
      for (auto& w : done) w->thread.join();
      done.clear();
      lock.lock();
      continue;
    }
    if (due_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (first->first > Now()) {
      if (clock_) {
        timer_cv_.wait(lock);  // till the clock moves
        continue;
      }
      // A copy: the wait reads its deadline again on waking, when a Cancel may have erased the
      // entry it came from.
      const SteadyTime when = first->first;
      timer_cv_.wait_until(lock, when);
      continue;
    }
    auto fn = std::move(first->second.second);
    by_id_.erase(first->second.first);
    due_.erase(first);
    DispatchLocked(std::move(fn));
  }
}

void Timer::DispatchLocked(std::function<void()> fn) {
  ++running_;
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(fn);
    w->cv.notify_one();
    return;
  }
  auto w = std::make_unique<Worker>();
  Worker* raw = w.get();
  raw->task = std::move(fn);
  workers_.emplace(raw, std::move(w));
  raw->thread = std::thread([this, raw] { RunWorker(raw); });
}

void Timer::RunWorker(Worker* self) {
  NameThisThread("timer-work");
  std::unique_lock lock(mu_);
  for (;;) {
    if (self->task) {
      auto fn = std::move(self->task);
      self->task = nullptr;
      lock.unlock();
      fn();
      fn = nullptr;  // what the work holds goes before the next wait
      lock.lock();
      --running_;
      settled_cv_.notify_all();
      continue;
    }
    if (stopping_) {
      self->ended = true;
      ended_cv_.notify_all();
      return;
    }
    idle_.push_back(self);
    const auto handed = [&] { return self->task || stopping_; };
    if (workers_.size() <= keep_) {
      self->cv.wait(lock, handed);  // one of those kept
    } else {
      self->cv.wait_for(lock, idle_exit_, handed);
    }
    if (self->task || stopping_) continue;  // handed work (the dispatcher took it off idle_)
    if (auto at = std::find(idle_.begin(), idle_.end(), self); at != idle_.end()) idle_.erase(at);
    // Others left while this one waited: it is kept now.
    if (workers_.size() <= keep_) continue;
    // Idle too long: leave. The timer's thread (or the stop) joins this thread.
    if (auto it = workers_.find(self); it != workers_.end()) {
      exited_.push_back(std::move(it->second));
      workers_.erase(it);
    }
    timer_cv_.notify_one();
    return;
  }
}

bool Timer::JoinEnded() {
  const auto me = std::this_thread::get_id();
  std::vector<std::unique_ptr<Worker>> done;
  {
    std::lock_guard lock(mu_);
    done.swap(exited_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->second->ended || it->second->thread.get_id() == me) {
        done.push_back(std::move(it->second));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  bool joined_all = true;
  for (auto& w : done) {
    if (w->thread.get_id() == me) {
      w->thread.detach();  // only this thread's own end is left to run
      joined_all = false;
    } else {
      w->thread.join();
    }
  }
  return joined_all;
}

std::shared_ptr<Timer> SharedTimer() {
  // Workers that found nothing to do for two seconds end, all but two: the steps of an idle
  // client (a heartbeat, a poll, a retry, which may overlap) take the ones kept instead of
  // starting a thread each, and the workers of a busy start are gone soon after. (Measured with
  // the heartbeat and the poll at 1 s intervals: one kept worker cost about half as much CPU
  // again as two.)
  static auto* timer = new std::shared_ptr<Timer>(
      std::make_shared<Timer>(std::chrono::seconds(2), 2));  // never ends
  return *timer;
}

}  // namespace corvalt::supervise
