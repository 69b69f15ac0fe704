#include "foundation/supervise/supervisor.h"

#include <thread>

#include "foundation/base/strings.h"
#include "foundation/os/process.h"

namespace corvalt::supervise {

namespace {

using std::chrono::milliseconds;

constexpr size_t kMaxLine = 1 << 20;
// Once the child has ended and its group is gone, its output readers get this long to reach the
// end of the pipes: something that left its group and still holds them must not hold back the
// restart or the stop.
constexpr auto kPipeDrainLimit = std::chrono::seconds(5);

}  // namespace

std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kStopped:
      return "stopped";
    case Phase::kStarting:
      return "starting";
    case Phase::kRunning:
      return "running";
    case Phase::kReady:
      return "ready";
    case Phase::kBackingOff:
      return "backing-off";
  }
  return "stopped";
}

Supervisor::Supervisor(Program program, log::Logger logger)
    : p_(std::move(program)), log_(std::move(logger)), timer_(p_.timer ? p_.timer : SharedTimer()) {
  auto [done, close_done] = Context::Background().WithCancel();
  done_ = done;
  close_done_ = close_done;
}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::Start(const Context& ctx) {
  Context loop_ctx = Context::Background();
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    auto loop = ctx.WithCancel();
    cancel_loop_ = loop.cancel;
    loop_ctx = loop.ctx;
    loop_ctx_ = loop.ctx;
  }
  // The end of the loop's context drops a waiting call at once and ends the supervision; a life
  // that is running sees the end itself.
  on_cancel_ = loop_ctx.OnCancel([this] {
    if (DropPending()) FinishLoop();
  });
  ScheduleStep(milliseconds(0));
}

bool Supervisor::DropPending() {
  std::lock_guard lock(step_mu_);
  if (pending_ == 0 || !timer_->Cancel(pending_)) return false;
  pending_ = 0;
  held_ = false;
  return true;
}

void Supervisor::ScheduleStep(milliseconds d) {
  {
    std::lock_guard lock(step_mu_);
    if (!loop_ctx_->Done()) {
      pending_ = timer_->After(d, [this] {
        {
          std::lock_guard step_lock(step_mu_);
          pending_ = 0;
          held_ = false;
        }
        Step();
      });
      if (pending_ != 0) return;
    }
  }
  FinishLoop();
}

void Supervisor::Step() {
  const Context& ctx = *loop_ctx_;
  if (ctx.Done()) return FinishLoop();
  const SteadyTime born = timer_->Now();
  Status st = RunLife(ctx);
  if (ctx.Done()) return FinishLoop();
  if (p_.again && !p_.again()) return FinishLoop();
  int64_t restarts = restarts_.load();
  {
    std::lock_guard lock(state_mu_);
    phase_ = Phase::kBackingOff;
    pid_ = 0;
    if (!st) {
      last_error_ = st.error().Message();
      restarts = ++restarts_;
    }
  }
  if (auto hold = p_.hold_off ? p_.hold_off() : std::nullopt) {
    {
      std::lock_guard lock(step_mu_);
      held_ = true;
    }
    return ScheduleStep(*hold);
  }
  if (reset_backoff_.exchange(false)) p_.backoff.Reset();
  // The pause only grows (unless a life was long enough to show the trouble is over): a program
  // that keeps ending is not worth starting more often.
  p_.backoff.Lived(timer_->Now() - born);
  const auto pause = std::chrono::duration_cast<milliseconds>(p_.backoff.Next());
  if (p_.on_restart) p_.on_restart(st, pause, restarts);
  ScheduleStep(pause);
}

void Supervisor::FinishLoop() {
  SetPhase(Phase::kStopped, 0);
  close_done_();
  // Last: once Stop has seen this, the supervisor may be gone.
  std::lock_guard lock(mu_);
  loop_done_ = true;
  loop_done_cv_.notify_all();
}

bool Supervisor::Stop(const Context& ctx) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cancel = cancel_loop_;
  }
  if (cancel) cancel();
  // Registered before the lock is taken: an ended context calls it at once.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    loop_done_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto ended = [&] { return !started_ || loop_done_ || ctx.Done(); };
  if (auto deadline = ctx.Deadline()) {
    loop_done_cv_.wait_until(lock, *deadline, ended);
  } else {
    loop_done_cv_.wait(lock, ended);
  }
  return !started_ || loop_done_;
}

void Supervisor::Recheck() {
  {
    std::lock_guard lock(step_mu_);
    if (!held_) return;
  }
  if (DropPending()) ScheduleStep(milliseconds(0));
}

void Supervisor::ResetBackoff() {
  // Taken by the step after the next life, whether that life starts now or is running.
  reset_backoff_.store(true);
  if (DropPending()) ScheduleStep(milliseconds(0));
}

Snapshot Supervisor::State() const {
  std::lock_guard lock(state_mu_);
  return {.name = p_.name,
          .phase = phase_,
          .pid = pid_,
          .restarts = restarts_.load(),
          .last_error = last_error_,
          .tail = tail_ ? tail_->Snapshot() : std::vector<std::string>()};
}

void Supervisor::SetPhase(Phase phase, int pid) {
  std::lock_guard lock(state_mu_);
  phase_ = phase;
  pid_ = pid;
}

Status Supervisor::RunLife(const Context& ctx) {
  auto tail = std::make_shared<TailBuffer>(p_.tail_lines);
  {
    std::lock_guard lock(state_mu_);
    phase_ = Phase::kStarting;
    pid_ = 0;
    tail_ = tail;
  }
  auto started = p_.launch(ctx);
  if (!started) return Fail(started.error());
  std::unique_ptr<os::Process> owned = std::move(*started);
  os::Process& proc = *owned;
  SetPhase(Phase::kRunning, proc.Pid());

  // What this child's helper threads report, guarded by `mu`.
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  int readers_running = 0;
  auto reader_done = [&] {
    std::lock_guard lock(mu);
    --readers_running;
    cv.notify_all();
  };
  // Counted before the first reader starts: a reader that is done at once counts itself out
  // under `mu`, which this thread does not hold.
  std::vector<Stream> streams;
  for (Stream s : {Stream::kStdout, Stream::kStderr}) {
    if ((s == Stream::kStdout ? proc.Stdout() : proc.Stderr()) != nullptr) streams.push_back(s);
  }
  readers_running = static_cast<int>(streams.size());
  std::vector<std::thread> readers;
  for (Stream s : streams) {
    readers.emplace_back([this, &proc, &reader_done, &tail, s] {
      Read(proc, s, *tail);
      reader_done();
    });
  }
  // Notices the end of the child without reaping it: while it is unreaped its group id stays
  // ours, so whatever it left running in its group can still be stopped.
  std::thread waiter([this, &proc, &mu, &cv, &exited] {
    for (;;) {
      auto ended = proc.WaitExitedFor(std::chrono::hours(1));
      if (ended && *ended) break;
      if (!ended) {
        log_.Error(fmt::format("waiting for {} failed", p_.name), log::Int("pid", proc.Pid()),
                   log::Err(ended.error()));
        std::this_thread::sleep_for(milliseconds(100));
      }
    }
    std::lock_guard lock(mu);
    exited = true;
    cv.notify_all();
  });
  auto on_stop = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });

  Status readiness = Ok();
  if (p_.await_ready) {
    readiness = p_.await_ready(ctx, proc);
    if (readiness) {
      ready_.store(true);
      SetPhase(Phase::kReady, proc.Pid());
      // Only the life's own thread touches the back-off.
      if (p_.reset_when_ready) p_.backoff.Reset();
    }
  }

  // This thread also runs the probes between its waits, so a life costs no thread of its own
  // for them.
  const bool probes = p_.probe && p_.probe_every.count() > 0;
  auto next_probe = SteadyClock::now() + p_.first_probe;
  bool stopping;
  {
    std::unique_lock lock(mu);
    auto done = [&] { return exited || ctx.Done(); };
    // A child that never got ready is not waited for: it is stopped.
    while (readiness) {
      auto until = probes ? next_probe : SteadyTime::max();
      if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
      if (until == SteadyTime::max()) {
        cv.wait(lock, done);
      } else {
        cv.wait_until(lock, until, done);
      }
      if (done() || !probes) break;
      if (SteadyClock::now() < next_probe) continue;
      lock.unlock();
      Probe(ctx, proc);
      lock.lock();
      next_probe = SteadyClock::now() + p_.probe_every;
    }
    stopping = !exited;
  }
  // A child that ended, or is being stopped, is not ready, before anyone hears of its end: an
  // owner that clears its own record of the child in a hook below must not be asked in between
  // and answer "not running" beside "ready".
  ready_.store(false);
  {
    std::lock_guard lock(state_mu_);
    if (phase_ == Phase::kReady) phase_ = Phase::kRunning;
  }
  // What it offered is no longer worth calling, whatever happens next.
  if (p_.on_down) p_.on_down();
  if (stopping && !p_.say_stops) {
    (void)proc.TerminateGroup(p_.stop_grace);
  } else if (stopping) {
    log_.Debug(fmt::format("stopping {}: terminating its process group", p_.name),
               log::Int("pid", proc.Pid()), log::Duration("grace", p_.stop_grace));
    auto in_time = proc.TerminateGroup(p_.stop_grace);
    if (!in_time) {
      log_.Error(fmt::format("stopping {} failed", p_.name), log::Int("pid", proc.Pid()),
                 log::Err(in_time.error()));
    } else if (!*in_time) {
      log_.Warn(fmt::format("{} did not exit within the grace period, killed it", p_.name),
                log::Int("pid", proc.Pid()), log::Duration("grace", p_.stop_grace));
    }
  } else if (auto killed = proc.KillGroup(); !killed && p_.say_stops) {
    // It ended by itself: what it left running in its group (and holding its output) goes too.
    log_.Error(fmt::format("ending {}'s process group failed", p_.name),
               log::Int("pid", proc.Pid()), log::Err(killed.error()));
  }
  waiter.join();
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kPipeDrainLimit, [&] { return readers_running == 0; })) {
      log_.Debug(fmt::format("{} output still open after its exit; no longer reading it", p_.name),
                 log::Int("pid", proc.Pid()));
      if (proc.Stdout()) proc.Stdout()->Cancel();
      if (proc.Stderr()) proc.Stderr()->Cancel();
    }
  }
  for (auto& r : readers) r.join();
  on_stop.reset();
  if (p_.on_down) p_.on_down();
  if (p_.on_ended) p_.on_ended(proc);

  if (ctx.Done()) return Ok();
  if (!readiness) return readiness;
  auto exit = proc.Wait();
  if (!exit) return Fail(exit.error());
  if (!exit->Success()) return Failf("{}", exit->String());
  return Ok();
}

void Supervisor::Read(os::Process& proc, Stream stream, TailBuffer& tail) {
  os::PipeReader& pipe = *(stream == Stream::kStdout ? proc.Stdout() : proc.Stderr());
  // Past a line longer than kMaxLine (or a read error) the stream is no longer looked at as
  // lines; it is still read to its end, into the tail, so the child never blocks on a full pipe.
  bool as_lines = true;
  size_t index = 0;
  os::LineSplitter split(kMaxLine, [&](std::string_view raw, bool cut) {
    if (!as_lines) return;
    if (cut) {
      as_lines = false;
      if (p_.on_read_error) p_.on_read_error(stream, os::kErrLineTooLong);
      return;
    }
    std::string_view line = TrimSpace(raw);
    if (line.empty()) return;
    if (p_.on_line) p_.on_line(stream, line, index);
    ++index;
  });
  char buf[16384];
  for (;;) {
    auto n = pipe.Read(buf, sizeof buf);
    if (!n) {
      if (as_lines && p_.on_read_error) p_.on_read_error(stream, n.error());
      return;
    }
    if (*n == 0) break;
    const std::string_view chunk(buf, *n);
    tail.Write(chunk);
    split.Write(chunk);
  }
  split.Finish();
}

void Supervisor::Probe(const Context& ctx, os::Process& proc) {
  std::string error;
  const bool ready = p_.probe(ctx, proc, &error);
  if (ctx.Done() || ready == ready_.load()) return;
  if (p_.on_ready) p_.on_ready(ready, error);
  ready_.store(ready);
  std::lock_guard lock(state_mu_);
  if (phase_ == Phase::kRunning || phase_ == Phase::kReady) {
    phase_ = ready ? Phase::kReady : Phase::kRunning;
  }
}

}  // namespace corvalt::supervise
