#include "foundation/net/internal/loop_group.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <exception>
#include <string>

#include "foundation/net/internal/server_core.h"
#include "foundation/os/memory.h"

namespace corvalt::net::internal {

namespace {

// How often the monitor looks at the loops while handlers run on them: a handler that holds a
// loop's thread across two looks (1-2 ticks) gives the loop to another thread.
constexpr auto kMonitorTick = std::chrono::milliseconds(2);
// Looks without a handler started on any loop before the monitor sleeps until the next one.
constexpr int kMonitorQuietTicks = 50;
// A burst worth trimming the heap after: this many requests served since the last trim, or
// handlers running on the loops for this many looks (a few long streams).
constexpr uint64_t kTrimAfterRequests = 10000;
constexpr int kTrimAfterBusyTicks = 100;

// The loop whose runner this thread is, and the handler it runs there, if any.
thread_local Lane* t_lane = nullptr;
thread_local const void* t_inline_run = nullptr;

// Threads carry names, so that a look at a running program tells what each one is for.
void NameThread(std::thread::native_handle_type thread, const std::string& name) {
#if defined(__linux__)
  if (!name.empty()) pthread_setname_np(thread, name.substr(0, 15).c_str());
#else
  (void)thread;
  (void)name;
#endif
}

}  // namespace

void HandlerWillWait() { LoopGroup::BeforeHandlerWait(); }

LoopGroup::LoopGroup(int io_threads, WorkerPool* runners, std::function<void(std::string_view)> log,
                     std::string name)
    : log_(std::move(log)), name_(std::move(name)), pool_(runners) {
  if (pool_ == nullptr) {
    // Runner threads only (handlers go to their server's workers): a loop handed over leaves
    // one thread behind until its handler returns.
    own_pool_ = std::make_unique<WorkerPool>(1, std::chrono::seconds(5), 0);
    pool_ = own_pool_.get();
  }
  for (int i = 0; i < std::max(1, io_threads); ++i) {
    iocs_.push_back(std::make_unique<boost::asio::io_context>(1));
    auto lane = std::make_unique<Lane>();
    lane->ioc = iocs_.back().get();
    lane->group = this;
    lanes_.push_back(std::move(lane));
  }
}

LoopGroup::~LoopGroup() {
  Stop();
  own_pool_.reset();  // joins a runner still finishing a handler
}

void LoopGroup::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  for (auto& ioc : iocs_) guards_.push_back(boost::asio::make_work_guard(*ioc));
  runners_ = lanes_.size();
  if (!own_pool_) monitor_ = std::jthread([this](std::stop_token stop) { Monitor(stop); });
  for (auto& lane : lanes_) {
    // The loops run on pool threads: a loop that is handed over moves to another one.
    pool_->Submit([this, l = lane.get()] { RunLane(l); }, /*beyond_cap=*/true);
  }
}

void LoopGroup::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (!started_) return;
  }
  if (own_pool_) {
    std::unique_lock lock(monitor_mu_);
    monitor_stop_.request_stop();
    monitor_cv_.wait(lock, [this] { return !monitor_running_; });
  } else {
    monitor_.request_stop();
    if (monitor_.joinable()) monitor_.join();
  }
  guards_.clear();
  for (auto& ioc : iocs_) ioc->stop();
  // A handler still running on a loop's thread is left to finish as any worker: the loop is
  // over, and its runner no longer counts.
  for (auto& lane : lanes_) {
    std::lock_guard lock(lane->mu);
    if (lane->inline_run != nullptr) {
      lane->inline_run = nullptr;
      std::lock_guard group_lock(mu_);
      --runners_;
    }
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return runners_ == 0; });
}

bool LoopGroup::RunAfterEvent(PendingRun& run) {
  // Dispatched by a loop's runner (not by a handler it is running).
  if (t_lane == nullptr || t_lane->group != this || t_inline_run != nullptr) return false;
  t_lane->pending.push_back(std::move(run));
  return true;
}

void LoopGroup::RunLane(Lane* lane) {
  if (own_pool_) NameThread(pthread_self(), name_);
  t_lane = lane;
  // A runner that takes over a loop first runs what its predecessor had not started.
  if (!RunPending(lane)) {
    t_lane = nullptr;
    return;
  }
  for (;;) {
    size_t n = 0;
    try {
      n = lane->ioc->run_one();
    } catch (const std::exception& e) {
      // Handlers catch what they can; anything else must not take the process down.
      std::string text = fmt::format("http: I/O thread: {}", e.what());
      if (log_) {
        log_(text);
      } else {
        fmt::print(stderr, "{}\n", text);
      }
      continue;
    }
    if (lane->pending_next < lane->pending.size() && !RunPending(lane)) {
      t_lane = nullptr;
      return;  // the loop has another runner now
    }
    if (n == 0 && lane->ioc->stopped()) break;
  }
  t_lane = nullptr;
  std::lock_guard lock(mu_);
  --runners_;
  cv_.notify_all();
}

bool LoopGroup::RunPending(Lane* lane) {
  for (;;) {
    PendingRun run;
    {
      // Taken under the lock: when the loop is handed over, the new runner takes on the rest.
      std::lock_guard lock(lane->mu);
      if (lane->pending_next == lane->pending.size()) {
        lane->pending.clear();
        lane->pending_next = 0;
        return true;
      }
      run = std::move(lane->pending[lane->pending_next++]);
    }
    // A request whose body is still on its way would have its handler wait for the loop this
    // thread runs: it goes to a worker.
    if (!run.ex->BodyComplete()) {
      run.core->RunOnWorker(std::move(run.ex), run.head_request);
      continue;
    }
    const void* token = run.ex.get();
    {
      std::lock_guard lock(lane->mu);
      lane->inline_run = token;
      ++lane->inline_seq;
    }
    WakeMonitor();
    t_inline_run = token;
    run.core->RunHandler(run.ex, run.head_request);
    t_inline_run = nullptr;
    // The exchange goes first: the server it belongs to may be waiting for it to go.
    run.ex.reset();
    std::lock_guard lock(lane->mu);
    if (lane->inline_run != token) return false;  // another thread runs the loop now
    lane->inline_run = nullptr;
  }
}

void LoopGroup::HandOverLocked(Lane* lane) {
  lane->inline_run = nullptr;
  pool_->Submit([this, lane] { RunLane(lane); }, /*beyond_cap=*/true);
}

void LoopGroup::BeforeHandlerWait() {
  if (t_inline_run == nullptr || t_lane == nullptr) return;
  Lane* lane = t_lane;
  std::lock_guard lock(lane->mu);
  if (lane->inline_run == t_inline_run) lane->group->HandOverLocked(lane);
}

void LoopGroup::WakeMonitor() {
  if (!monitor_idle_.load(std::memory_order_relaxed)) return;
  bool spawn = false;
  {
    std::lock_guard lock(monitor_mu_);
    monitor_idle_.store(false, std::memory_order_relaxed);
    if (own_pool_ && !monitor_running_ && !monitor_stop_.stop_requested()) {
      monitor_running_ = true;
      spawn = true;
    }
  }
  if (spawn) {
    pool_->Submit(
        [this] {
          NameThread(pthread_self(), name_ + "-mon");
          Monitor(monitor_stop_.get_token());
        },
        /*beyond_cap=*/true);
    return;
  }
  monitor_cv_.notify_one();
}

bool LoopGroup::AnyInlineRun() {
  for (auto& lane : lanes_) {
    std::lock_guard lane_lock(lane->mu);
    if (lane->inline_run != nullptr) return true;
  }
  return false;
}

void LoopGroup::Monitor(std::stop_token stop) {
  int quiet = 0;
  uint64_t served = 0;       // handlers run on the loops, as of the last look
  uint64_t served_trim = 0;  // ... as of the last trim
  int busy_ticks = 0;        // looks that found handlers at work since the last trim
  std::unique_lock lock(monitor_mu_);
  while (!stop.stop_requested()) {
    if (quiet >= kMonitorQuietTicks) {
      if (served - served_trim >= kTrimAfterRequests || busy_ticks >= kTrimAfterBusyTicks) {
        // A burst of requests is over: what the allocator kept of it goes back to the system.
        served_trim = served;
        busy_ticks = 0;
        lock.unlock();
        os::ReleaseFreeMemory();
        lock.lock();
      }
      monitor_idle_.store(true, std::memory_order_relaxed);
      // A handler that started just before its wake-up saw the monitor busy is looked at here.
      if (AnyInlineRun()) {
        monitor_idle_.store(false, std::memory_order_relaxed);
        quiet = 0;
        continue;
      }
      if (own_pool_) break;  // started again by the next handler that runs on a loop
      monitor_cv_.wait(lock, stop, [this] { return !monitor_idle_.load(); });
      quiet = 0;
      continue;
    }
    monitor_cv_.wait_for(lock, stop, kMonitorTick, [] { return false; });
    if (stop.stop_requested()) break;
    lock.unlock();
    bool active = false;
    for (auto& lane : lanes_) {
      std::lock_guard lane_lock(lane->mu);
      if (lane->inline_seq != lane->seen_seq || lane->inline_run != nullptr) active = true;
      served += lane->inline_seq - lane->seen_seq;
      if (lane->inline_run != nullptr && lane->inline_seq == lane->seen_seq) {
        // The same handler as at the last look: the loop's other connections have waited
        // long enough.
        HandOverLocked(lane.get());
      }
      lane->seen_seq = lane->inline_seq;
    }
    quiet = active ? 0 : quiet + 1;
    if (active) ++busy_ticks;
    lock.lock();
  }
  if (own_pool_) {
    monitor_idle_.store(true, std::memory_order_relaxed);
    monitor_running_ = false;
    monitor_cv_.notify_all();  // Stop() waits for this
  }
}

}  // namespace corvalt::net::internal
