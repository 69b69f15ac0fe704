// Threads for handlers. Handlers block (a streaming RPC may hold its thread for minutes), so the
// pool grows with demand up to a high cap instead of queueing behind busy workers, and threads
// that stay idle for a while end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace corvalt::net::internal {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads,
                      std::chrono::steady_clock::duration idle_exit = std::chrono::seconds(30));
  // Runs what was queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void Run();
  void JoinFinished(std::unique_lock<std::mutex>& lock);

  const size_t max_threads_;
  const std::chrono::steady_clock::duration idle_exit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace corvalt::net::internal
