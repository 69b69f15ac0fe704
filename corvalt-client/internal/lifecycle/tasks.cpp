#include "corvalt-client/internal/lifecycle/tasks.h"

#include <algorithm>
#include <chrono>

namespace corvalt::client::lifecycle {

TaskGroup::~TaskGroup() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void TaskGroup::Go(std::function<void()> fn) {
  JoinEnded();
  std::lock_guard lock(mu_);
  auto it = tasks_.emplace(tasks_.end());
  ++running_;
  // Stored under the lock the task needs to end, so its entry is complete before it is marked.
  it->thread = std::thread([this, it, fn = std::move(fn)] {
    fn();
    std::lock_guard end(mu_);
    it->done = true;
    --running_;
    cv_.notify_all();
  });
}

void TaskGroup::JoinEnded() {
  std::list<Task> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
  }
  for (auto& t : ended) t.thread.join();
}

bool TaskGroup::Wait(const Context& ctx) {
  {
    std::unique_lock lock(mu_);
    // Woken by each task's end, and at least every 100 ms to see the context end.
    while (running_ > 0 && !ctx.Done()) {
      auto step = std::chrono::milliseconds(100);
      if (auto left = ctx.Remaining()) {
        step = std::min(step, std::chrono::duration_cast<std::chrono::milliseconds>(*left) +
                                  std::chrono::milliseconds(1));
      }
      cv_.wait_for(lock, step);
    }
  }
  JoinEnded();
  return Running() == 0;
}

int TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace corvalt::client::lifecycle
