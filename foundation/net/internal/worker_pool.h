// Threads for handlers. Handlers block (a streaming RPC may hold its thread for minutes), so the
// pool grows with demand up to a high cap instead of queueing behind busy workers. Idle threads
// beyond a small floor end after a short while, and once the pool is back at its floor the heap
// the burst left behind is handed back to the system.
//
// A task goes straight to an idle worker, which sleeps on a wake-up signal of its own: the pool's
// lock is only held for a few pointer moves, so the I/O threads that submit and the workers that
// finish rarely meet on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvalt::net::internal {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads,
                      std::chrono::steady_clock::duration idle_exit = std::chrono::seconds(5),
                      size_t floor = 4);
  // Runs what was queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // `beyond_cap`: the task runs on a thread of its own even at the cap (the server's I/O loops,
  // which must never wait behind handlers).
  void Submit(std::function<void()> task, bool beyond_cap = false);
  // Threads now in the pool, busy or idle.
  size_t Threads();

 private:
  // A one-shot wake-up. (Not std::binary_semaphore: its waits spin with sched_yield first,
  // which on a busy machine hands the CPU away and costs more than the sleep it avoids.)
  class Wake {
   public:
    void Notify();
    // True when notified within `d` (the notification is consumed).
    bool WaitFor(std::chrono::steady_clock::duration d);
    void Wait();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
  };

  struct Worker {
    std::thread thread;
    Wake wake;
    std::function<void()> task;  // handed over under the pool's lock
    bool stop = false;
  };

  void Run(Worker* self);
  void Reap();

  const size_t max_threads_;
  const std::chrono::steady_clock::duration idle_exit_;
  const size_t floor_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // tasks waiting for a worker (at the cap)
  std::vector<Worker*> idle_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> exited_;  // to be joined outside the lock
  bool stopping_ = false;
};

}  // namespace corvalt::net::internal
