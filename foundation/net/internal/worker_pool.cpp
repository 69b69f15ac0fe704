#include "foundation/net/internal/worker_pool.h"

#include <algorithm>
#include <utility>

#include "foundation/os/memory.h"

namespace corvalt::net::internal {

void WorkerPool::Wake::Notify() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_one();
}

bool WorkerPool::Wake::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, d, [this] { return set_; })) return false;
  set_ = false;
  return true;
}

void WorkerPool::Wake::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return set_; });
  set_ = false;
}

WorkerPool::WorkerPool(size_t max_threads, std::chrono::steady_clock::duration idle_exit,
                       size_t floor)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit), floor_(floor) {}

WorkerPool::~WorkerPool() {
  std::vector<std::unique_ptr<Worker>> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) {
      w->stop = true;
      w->wake.Notify();
    }
    idle_.clear();
  }
  // Busy workers see `stopping_` when their task ends; they first run what is queued.
  for (;;) {
    std::unique_ptr<Worker> w;
    {
      std::lock_guard lock(mu_);
      if (!workers_.empty()) {
        w = std::move(workers_.back());
        workers_.pop_back();
      } else if (!exited_.empty()) {
        w = std::move(exited_.back());
        exited_.pop_back();
      } else {
        break;
      }
    }
    w->thread.join();
  }
}

void WorkerPool::Submit(std::function<void()> task, bool beyond_cap) {
  Worker* wake = nullptr;
  std::unique_ptr<Worker> fresh;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      wake = idle_.back();
      idle_.pop_back();
      wake->task = std::move(task);
    } else if (workers_.size() < max_threads_ || beyond_cap) {
      fresh = std::make_unique<Worker>();
      fresh->task = std::move(task);
      Worker* w = fresh.get();
      workers_.push_back(std::move(fresh));
      w->thread = std::thread([this, w] { Run(w); });
    } else {
      queue_.push_back(std::move(task));
    }
  }
  if (wake != nullptr) wake->wake.Notify();
  Reap();
}

size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void WorkerPool::Reap() {
  std::vector<std::unique_ptr<Worker>> done;
  {
    std::lock_guard lock(mu_);
    if (exited_.empty()) return;
    done.swap(exited_);
  }
  for (auto& w : done) w->thread.join();
}

void WorkerPool::Run(Worker* self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!self->task && !queue_.empty()) {
      self->task = std::move(queue_.front());
      queue_.pop_front();
    }
    if (self->task) {
      auto task = std::move(self->task);
      self->task = nullptr;
      lock.unlock();
      task();
      task = nullptr;  // captured state goes before the next wait
      lock.lock();
      continue;
    }
    if (stopping_ || self->stop) return;
    idle_.push_back(self);
    lock.unlock();
    bool woken = self->wake.WaitFor(idle_exit_);
    lock.lock();
    if (woken) continue;  // a task (or stop) was handed over
    auto it = std::find(idle_.begin(), idle_.end(), self);
    if (it == idle_.end()) {
      // Chosen just as the wait ran out: the hand-over's release is on its way.
      lock.unlock();
      self->wake.Wait();
      lock.lock();
      continue;
    }
    idle_.erase(it);
    if (idle_.size() < floor_) continue;  // a few idle threads stay for the next burst
    // Idle too long: leave, and join those that left before. A later Submit (or the
    // destructor) joins this thread.
    auto owned = std::find_if(workers_.begin(), workers_.end(),
                              [self](const auto& w) { return w.get() == self; });
    std::vector<std::unique_ptr<Worker>> earlier;
    earlier.swap(exited_);
    if (owned != workers_.end()) {
      exited_.push_back(std::move(*owned));
      workers_.erase(owned);
    }
    bool at_floor = idle_.size() <= floor_;
    lock.unlock();
    for (auto& w : earlier) w->thread.join();
    // The burst is over: what the allocator kept of it (arenas of threads that are gone,
    // buffers of finished requests) goes back to the system.
    if (at_floor) os::ReleaseFreeMemory();
    return;
  }
}

}  // namespace corvalt::net::internal
