#include "corvalt-client/internal/scheduler/loop.h"

#include <random>

namespace corvalt::client::scheduler {

namespace {

void RealWait(const Context& ctx, std::chrono::nanoseconds d, lifecycle::Trigger* trigger) {
  if (trigger) {
    trigger->WaitFor(ctx, d);
    return;
  }
  ctx.SleepFor(d);
}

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
  if (!options.wait) options.wait = RealWait;
  if (!options.rand) options.rand = ProcessRand;
  return options;
}

int64_t JitteredWait(int64_t interval_ns, const RandFn& rand) {
  int64_t spread = interval_ns / 5;
  int64_t r = spread > 0 ? rand(spread) : 0;
  return interval_ns - interval_ns / 10 + r;
}

void RunLoop(const Context& ctx, const std::function<void(const Context&)>& tick,
             const std::function<int64_t()>& interval_ns, lifecycle::Trigger* trigger,
             const LoopOptions& options) {
  while (!ctx.Done()) {
    tick(ctx);
    if (ctx.Done()) return;
    options.wait(ctx, std::chrono::nanoseconds(JitteredWait(interval_ns(), options.rand)), trigger);
  }
}

void LoopTask::StartLoop(const Context& parent, std::function<void(const Context&)> tick,
                         std::function<int64_t()> interval_ns,
                         std::shared_ptr<lifecycle::Trigger> trigger, const LoopOptions& options) {
  auto* wait =
      options.wait
          .target<void (*)(const Context&, std::chrono::nanoseconds, lifecycle::Trigger*)>();
  if (options.wait && (wait == nullptr || *wait != &RealWait)) {
    Start(parent, [tick = std::move(tick), interval_ns = std::move(interval_ns),
                   trigger = std::move(trigger), options](const Context& ctx) {
      RunLoop(ctx, tick, interval_ns, trigger.get(), options);
    });
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (done_ || timer_loop_) return;
    timer_loop_ = std::make_unique<lifecycle::TimerLoop>();
  }
  RandFn rand = options.rand ? options.rand : RandFn(ProcessRand);
  timer_loop_->Start(
      parent,
      [tick = std::move(tick), interval_ns = std::move(interval_ns),
       rand](const Context& ctx) -> std::optional<lifecycle::TimerLoop::Duration> {
        tick(ctx);
        return std::chrono::nanoseconds(JitteredWait(interval_ns(), rand));
      },
      lifecycle::TimerLoop::Duration::zero(), std::move(trigger));
}

LoopTask::~LoopTask() {
  timer_loop_.reset();  // cancels and waits
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  if (thread_.joinable()) thread_.join();
}

void LoopTask::Start(const Context& parent, std::function<void(const Context&)> body) {
  auto [ctx, cancel] = parent.WithCancel();
  auto done = std::make_shared<Done>();
  std::lock_guard lock(mu_);
  if (done_ || timer_loop_) return;
  cancel_ = cancel;
  done_ = done;
  thread_ = std::jthread([ctx = ctx, done, body = std::move(body)] {
    body(ctx);
    {
      std::lock_guard l(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
  });
}

void LoopTask::Stop(const Context& ctx) {
  std::function<void()> cancel;
  std::shared_ptr<Done> done;
  lifecycle::TimerLoop* timer_loop;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
    done = done_;
    timer_loop = timer_loop_.get();
  }
  if (timer_loop) timer_loop->Stop(ctx);
  if (!done) return;
  cancel();
  std::unique_lock lock(done->mu);
  auto ended = [&] { return done->done; };
  if (auto deadline = ctx.Deadline()) {
    done->cv.wait_until(lock, ctx.StopToken(), *deadline, ended);
  } else {
    done->cv.wait(lock, ctx.StopToken(), ended);
  }
}

}  // namespace corvalt::client::scheduler
