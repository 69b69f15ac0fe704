// Work handed to tasks of their own, so that one slow piece (a run whose driver takes a minute
// to come up) never holds up the next, nor the loop that hands it out.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "foundation/base/context.h"

namespace corvalt::client::lifecycle {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task without a deadline: the owner ends the contexts its tasks use first.
  ~TaskGroup();

  // Starts `fn` on a task of its own and returns at once. Tasks that have ended are joined here
  // or by Wait, so finished work leaves no thread behind.
  void Go(std::function<void()> fn);
  // Until every task started so far has ended, or `ctx` has; true when none runs any more.
  bool Wait(const Context& ctx);
  // Tasks started and not ended yet.
  int Running() const;

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void JoinEnded();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;  // a list: each task keeps its entry's address
  int running_ = 0;
};

}  // namespace corvalt::client::lifecycle
