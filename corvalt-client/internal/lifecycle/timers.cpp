#include "corvalt-client/internal/lifecycle/timers.h"

namespace corvalt::client::lifecycle {

Timers::Timers() : thread_([this](std::stop_token stop) { Run(stop); }) {}

Timers::~Timers() {
  thread_.request_stop();
  cv_.notify_all();
}

Timers::Id Timers::After(Clock::duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  Id id = next_++;
  auto at = Clock::now() + std::max(d, Clock::duration::zero());
  due_.emplace(std::make_pair(at, id), std::move(fn));
  when_.emplace(id, at);
  cv_.notify_all();
  return id;
}

bool Timers::Cancel(Id id) {
  std::lock_guard lock(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return false;
  due_.erase({it->second, id});
  when_.erase(it);
  return true;
}

void Timers::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    auto first = due_.begin();
    auto at = first->first.first;
    if (Clock::now() < at) {
      cv_.wait_until(lock, stop, at,
                     [&] { return due_.empty() || due_.begin()->first.first < at; });
      continue;
    }
    auto fn = std::move(first->second);
    when_.erase(first->first.second);
    due_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
}

Timers& SharedTimers() {
  // Never destroyed: callbacks of modules may still be set while the process ends.
  static Timers* timers = new Timers();
  return *timers;
}

}  // namespace corvalt::client::lifecycle
