// The I/O loops of one or more servers, the threads that run them, and the monitor that watches
// the handlers running on them. A server on its own has a group of its own; servers that see a
// request now and then (a program's local listeners) share one group, and so one loop thread and
// one monitor for all of them. Only foundation/net sources include this header.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/net/internal/exchange.h"
#include "foundation/net/internal/worker_pool.h"

namespace corvalt::net::internal {

class LoopGroup;
class ServerCore;

// A request whose handler is to run on the loop's thread once the event that read it is handled.
struct PendingRun {
  std::shared_ptr<Exchange> ex;
  bool head_request = false;
  ServerCore* core = nullptr;  // kept alive by the exchange's connection
};

// One I/O loop (an io_context) and what its current runner thread keeps. Requests read on the
// loop run their handler on the loop's own thread, between two I/O events, when nothing else is
// in the way: a request then costs no thread hand-over. A handler that waits for its connection
// (more body, room for more output) or simply takes long gives the loop away: another thread
// becomes its runner, and the handler goes on as an ordinary worker.
struct Lane {
  LoopGroup* group = nullptr;
  boost::asio::io_context* ioc = nullptr;
  // Requests dispatched by the event just handled, from pending_next on. The runner adds to them
  // without the lock and takes them with it; a new runner takes on what is left.
  std::vector<PendingRun> pending;
  size_t pending_next = 0;

  std::mutex mu;
  // The handler now running on the runner thread (a token; never dereferenced), or null.
  const void* inline_run = nullptr;
  uint64_t inline_seq = 0;  // counts handlers run on the loop
  uint64_t seen_seq = 0;    // the monitor's view at its last look
};

class LoopGroup {
 public:
  // `io_threads` loops. The loops' runner threads come from `runners` (a server's own worker
  // pool, for a group of its own), or from a pool of the group's when null; a group with a pool
  // of its own names its threads `name` and `name`-mon. `log` receives what escapes a loop's
  // handlers (stderr when unset).
  LoopGroup(int io_threads, WorkerPool* runners,
            std::function<void(std::string_view)> log = nullptr, std::string name = {});
  // Stops the loops and waits for their runners. Every server of a shared group is gone by then.
  ~LoopGroup();
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;

  size_t size() const { return iocs_.size(); }
  boost::asio::io_context& ioc(size_t i) { return *iocs_[i % iocs_.size()]; }

  // Starts the runners and the monitor; later calls do nothing.
  void Start();
  // Stops the loops and waits for their runners; a handler still running on a loop's thread is
  // left to finish as any worker. Later calls do nothing.
  void Stop();

  // For a request read by the calling thread: queues it to run on this thread once the current
  // event is handled, when this thread runs one of the group's loops and no handler. False (and
  // `run` untouched) otherwise.
  bool RunAfterEvent(PendingRun& run);
  // Called by a handler about to wait for its connection: a handler running on a loop's thread
  // hands the loop to another thread first.
  static void BeforeHandlerWait();

 private:
  // The body of a loop's runner thread; returns when the loop stops or is handed over.
  void RunLane(Lane* lane);
  // Runs the handlers the last event dispatched; false when the loop was handed over meanwhile.
  bool RunPending(Lane* lane);
  // Hands the loop to a new runner (lane->mu held).
  void HandOverLocked(Lane* lane);
  void Monitor(std::stop_token stop);
  void WakeMonitor();

  std::function<void(std::string_view)> log_;
  std::string name_;
  std::unique_ptr<WorkerPool> own_pool_;
  WorkerPool* pool_;
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;  // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  // Runner threads of the loops (a loop handed over keeps its count).
  size_t runners_ = 0;  // guarded by mu_

  // A handler is running on one of the loops now.
  bool AnyInlineRun();

  // Watches the loops for handlers that hold a loop's thread too long. A group of a server's own
  // keeps a monitor thread; a shared group, whose loops are mostly idle, runs its monitor on a
  // thread of its pool only while handlers run on the loops.
  std::mutex monitor_mu_;
  std::condition_variable_any monitor_cv_;
  std::atomic<bool> monitor_idle_{true};
  std::jthread monitor_;
  std::stop_source monitor_stop_;  // the on-demand monitor's
  bool monitor_running_ = false;   // guarded by monitor_mu_: the on-demand monitor is on a thread
};

}  // namespace corvalt::net::internal
