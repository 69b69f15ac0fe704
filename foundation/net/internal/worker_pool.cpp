#include "foundation/net/internal/worker_pool.h"

#include <utility>

namespace corvalt::net::internal {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::steady_clock::duration idle_exit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  while (!threads_.empty()) {
    auto node = threads_.extract(threads_.begin());
    lock.unlock();
    node.mapped().join();
    lock.lock();
  }
  JoinFinished(lock);
}

void WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  // Idle workers each take one task; only when there are more tasks than idle workers does a
  // new thread start.
  if (idle_ >= tasks_.size()) {
    cv_.notify_one();
  } else if (threads_.size() < max_threads_) {
    std::thread t([this] { Run(); });
    threads_.emplace(t.get_id(), std::move(t));
  }
  JoinFinished(lock);
}

void WorkerPool::JoinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  done.swap(finished_);
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // captured state goes before the next wait
      lock.lock();
      continue;
    }
    if (stopping_) return;  // the destructor joins us
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_exit_, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woke) {
      // Idle too long: leave, and let a later Submit (or the destructor) join this thread.
      auto it = threads_.find(std::this_thread::get_id());
      if (it != threads_.end()) {
        finished_.push_back(std::move(it->second));
        threads_.erase(it);
      }
      return;
    }
  }
}

}  // namespace corvalt::net::internal
