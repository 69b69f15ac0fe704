#include "corvalt-client/internal/scheduler/loop.h"

#include <random>

namespace corvalt::client::scheduler {

namespace {

// One generator for every loop of the process; the lock keeps concurrent draws sound.
int64_t ProcessRand(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  std::lock_guard lock(mu);
  return dist(gen);
}

}  // namespace

LoopOptions WithDefaults(LoopOptions options) {
  if (!options.timer) options.timer = lifecycle::SharedTimer();
  if (!options.rand) options.rand = ProcessRand;
  return options;
}

int64_t JitteredWait(int64_t interval_ns, const RandFn& rand) {
  int64_t spread = interval_ns / 5;
  int64_t r = spread > 0 ? rand(spread) : 0;
  return interval_ns - interval_ns / 10 + r;
}

void LoopTask::StartLoop(const Context& parent, std::function<void(const Context&)> tick,
                         std::function<int64_t()> interval_ns,
                         std::shared_ptr<lifecycle::Trigger> trigger, const LoopOptions& options) {
  const LoopOptions o = WithDefaults(options);
  {
    std::lock_guard lock(mu_);
    if (timer_loop_) return;
    timer_loop_ = std::make_unique<lifecycle::TimerLoop>(o.timer);
  }
  timer_loop_->Start(
      parent,
      [tick = std::move(tick), interval_ns = std::move(interval_ns),
       rand = o.rand](const Context& ctx) -> std::optional<lifecycle::TimerLoop::Duration> {
        tick(ctx);
        return std::chrono::nanoseconds(JitteredWait(interval_ns(), rand));
      },
      lifecycle::TimerLoop::Duration::zero(), std::move(trigger));
}

LoopTask::~LoopTask() { timer_loop_.reset(); }  // cancels and waits

void LoopTask::Stop(const Context& ctx) {
  lifecycle::TimerLoop* timer_loop;
  {
    std::lock_guard lock(mu_);
    timer_loop = timer_loop_.get();
  }
  if (timer_loop) timer_loop->Stop(ctx);
}

}  // namespace corvalt::client::scheduler
