#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/base/backoff.h"
#include "foundation/base/strings.h"
#include "foundation/net/client.h"
#include "foundation/os/process.h"
#include "foundation/sidecar/sidecar.h"

namespace corvalt::sidecar {

namespace {

using std::chrono::milliseconds;

constexpr size_t kMaxLine = 1 << 20;
constexpr auto kFirstHealthCheck = milliseconds(500);
constexpr auto kHealthTimeout = std::chrono::seconds(2);
// The status alone tells the health; the body is read to its end only so that the connection
// can serve the next check, and one past this much costs the connection instead.
constexpr size_t kHealthBodyDrain = 1 << 20;
// Once the sidecar has ended and its group is gone, its output readers get this long to reach
// the end of the pipes: something that left its group and still holds them must not hold back
// the restart or the stop.
constexpr auto kPipeDrainLimit = std::chrono::seconds(5);

// Reads a pipe to its end without looking at it, so a child never blocks on a full pipe after
// we stopped reading its lines.
void Drain(os::PipeReader& pipe) {
  char buf[16384];
  for (;;) {
    auto n = pipe.Read(buf, sizeof buf);
    if (!n || *n == 0) return;
  }
}

}  // namespace

SidecarSupervisor::SidecarSupervisor(SupervisorConfig cfg, log::Logger logger, WaitFunc wait)
    : cfg_(std::move(cfg)),
      log_(std::move(logger)),
      wait_(wait ? wait : Wait(SleepWait)),
      http_(std::make_unique<net::Client>(net::ClientOptions{
          .max_idle_transfers = 2,
          .version = net::HttpVersion::kHttp1,
      })),
      backoff_(cfg_.InitialBackoff, cfg_.MaxBackoff),
      injected_wait_(static_cast<bool>(wait)) {}

SidecarSupervisor::~SidecarSupervisor() { Stop(); }

void SidecarSupervisor::Start(const Context& ctx) {
  Context loop_ctx = Context::Background();
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    auto loop = ctx.WithCancel();
    cancel_loop_ = loop.cancel;
    if (!cfg_.Schedule) {
      loop_ = std::thread([this, loop_ctx = loop.ctx] { Loop(loop_ctx); });
      return;
    }
    loop_ctx = loop.ctx;
    loop_ctx_ = loop.ctx;
  }
  // The end of the loop's context drops a scheduled step at once and ends the loop; a step
  // already running sees the end itself.
  on_cancel_ = loop_ctx.OnCancel([this] {
    bool dropped = false;
    {
      std::lock_guard lock(step_mu_);
      if (pending_ && pending_()) {
        pending_ = nullptr;
        dropped = true;
      }
    }
    if (dropped) FinishLoop();
  });
  ScheduleStep(milliseconds(0));
}

void SidecarSupervisor::ScheduleStep(milliseconds d) {
  {
    std::lock_guard lock(step_mu_);
    if (!loop_ctx_->Done()) {
      pending_ = cfg_.Schedule(d, [this] {
        {
          std::lock_guard step_lock(step_mu_);
          pending_ = nullptr;
        }
        Step();
      });
      return;
    }
  }
  FinishLoop();
}

void SidecarSupervisor::Step() {
  const Context& ctx = *loop_ctx_;
  if (ctx.Done()) return FinishLoop();
  Status st = RunChild(ctx);
  port_.store(0);
  health_ok_.store(false);
  if (ctx.Done()) return FinishLoop();
  if (runtime_missing_.load()) {
    if (injected_wait_) {
      if (!wait_(ctx, cfg_.MissingRecheck)) return FinishLoop();
      return ScheduleStep(milliseconds(0));
    }
    return ScheduleStep(cfg_.MissingRecheck);
  }
  // The wait only grows: a sidecar that keeps ending is not worth starting more often.
  const auto backoff = std::chrono::duration_cast<milliseconds>(backoff_.Next());
  if (!st) LogEnd(st.error(), backoff);
  if (injected_wait_) {
    // An injected wait is the caller's to keep short; the scheduler is for the real one.
    if (!wait_(ctx, backoff)) return FinishLoop();
    return ScheduleStep(milliseconds(0));
  }
  ScheduleStep(backoff);
}

void SidecarSupervisor::FinishLoop() {
  std::lock_guard lock(mu_);
  loop_done_ = true;
  loop_done_cv_.notify_all();
}

void SidecarSupervisor::Stop() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cancel = cancel_loop_;
  }
  if (cancel) cancel();
  {
    std::unique_lock lock(mu_);
    loop_done_cv_.wait(lock, [this] { return !started_ || loop_done_; });
  }
  std::call_once(join_once_, [this] {
    if (loop_.joinable()) loop_.join();
  });
}

std::string SidecarSupervisor::Address() const {
  int port = port_.load();
  if (port == 0) return "";
  return fmt::format("{}:{}", cfg_.Host.empty() ? "127.0.0.1" : cfg_.Host, port);
}

void SidecarSupervisor::Loop(Context ctx) {
  Backoff backoff(cfg_.InitialBackoff, cfg_.MaxBackoff);
  while (!ctx.Done()) {
    Status st = RunChild(ctx);
    port_.store(0);
    health_ok_.store(false);
    if (ctx.Done()) break;
    if (runtime_missing_.load()) {
      if (!WaitForRuntime(ctx)) break;
      continue;
    }
    // The wait only grows: a sidecar that keeps ending is not worth starting more often.
    const auto pause = std::chrono::duration_cast<milliseconds>(backoff.Next());
    if (!st) LogEnd(st.error(), pause);
    if (!wait_(ctx, pause)) break;
  }
  FinishLoop();
}

bool SidecarSupervisor::WaitForRuntime(const Context& ctx) {
  if (injected_wait_) return wait_(ctx, cfg_.MissingRecheck);
  // Registered before the lock is taken: an ended context runs the callback at once.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(recheck_mu_);
    recheck_cv_.notify_all();
  });
  std::unique_lock lock(recheck_mu_);
  recheck_cv_.wait_for(lock, cfg_.MissingRecheck, [&] { return recheck_ || ctx.Done(); });
  recheck_ = false;
  return !ctx.Done();
}

void SidecarSupervisor::Recheck() {
  if (!runtime_missing_.load()) return;
  if (cfg_.Schedule && !injected_wait_) {
    bool dropped = false;
    {
      std::lock_guard lock(step_mu_);
      if (pending_ && pending_()) {
        pending_ = nullptr;
        dropped = true;
      }
    }
    if (dropped) ScheduleStep(milliseconds(0));
    return;
  }
  std::lock_guard lock(recheck_mu_);
  recheck_ = true;
  recheck_cv_.notify_all();
}

void SidecarSupervisor::LogEnd(const Error& err, milliseconds backoff) {
  const int64_t n = ++restart_count_;
  log_.Warn("sidecar exited unexpectedly; will restart", log::Err(err),
            log::Duration("backoff", backoff), log::Int("restartCount", n));
}

Status SidecarSupervisor::RunChild(const Context& ctx) {
  os::ProcessOptions opts;
  opts.program = cfg_.NodePath.empty() ? "node" : cfg_.NodePath;
  opts.args = {cfg_.EntryPath};
  opts.env = cfg_.RuntimeEnv;
  if (!cfg_.Host.empty()) opts.env.push_back("BT_API_STEP_HOST=" + cfg_.Host);
  opts.env.insert(opts.env.end(), cfg_.Env.begin(), cfg_.Env.end());
  opts.stdout_mode = os::Stdio::kPipe;
  opts.stderr_mode = os::Stdio::kPipe;

  // A runtime that is not installed is found missing by a look-up, without starting anything,
  // and said once: until it is installed, each later look finds the same.
  if (auto found = os::CheckProgram(opts.program); !found) {
    runtime_missing_.store(true);
    ++restart_count_;
    Error err = cfg_.WrapStartError ? cfg_.WrapStartError(found.error()) : found.error();
    if (!missing_said_) {
      missing_said_ = true;
      log_.Error("failed to spawn sidecar", log::String("entry", cfg_.EntryPath), log::Err(err));
      log_.Warn("sidecar runtime not installed; looking for it again later", log::Err(err),
                log::Duration("interval", cfg_.MissingRecheck));
    }
    return Fail(err);
  }
  if (runtime_missing_.exchange(false)) {
    missing_said_ = false;
    log_.Info("sidecar runtime found", log::String("program", opts.program));
  }
  auto started = os::Process::Start(opts);
  if (!started) {
    Error err = cfg_.WrapStartError ? cfg_.WrapStartError(started.error()) : started.error();
    log_.Error("failed to spawn sidecar", log::String("entry", cfg_.EntryPath), log::Err(err));
    return Fail(err);
  }
  os::Process& proc = **started;
  log_.Info("sidecar spawned", log::Int("pid", proc.Pid()), log::String("entry", cfg_.EntryPath));

  // What this child's helper threads report, guarded by `mu`.
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  int readers_running = 2;
  auto reader_done = [&] {
    std::lock_guard lock(mu);
    --readers_running;
    cv.notify_all();
  };
  std::thread out([this, &proc, &reader_done] {
    ReadStdout(proc);
    reader_done();
  });
  std::thread err([this, &proc, &reader_done] {
    ReadStderr(proc);
    reader_done();
  });
  // Notices the end of the child without reaping it: while it is unreaped its group id stays
  // ours, so whatever it left running in its group can still be stopped.
  std::thread waiter([this, &proc, &mu, &cv, &exited] {
    for (;;) {
      auto ended = proc.WaitExitedFor(std::chrono::hours(1));
      if (ended && *ended) break;
      if (!ended) {
        log_.Error("waiting for sidecar failed", log::Int("pid", proc.Pid()),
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

  // This thread also runs the health checks between its waits, so a life costs no thread of
  // its own for them.
  const bool checks = cfg_.HealthCheckInterval.count() > 0;
  auto next_check = SteadyClock::now() + kFirstHealthCheck;
  bool stopping;
  {
    std::unique_lock lock(mu);
    auto done = [&] { return exited || ctx.Done(); };
    for (;;) {
      auto until = checks ? next_check : SteadyTime::max();
      if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
      if (until == SteadyTime::max()) {
        cv.wait(lock, done);
      } else {
        cv.wait_until(lock, until, done);
      }
      if (done() || !checks) break;
      if (SteadyClock::now() < next_check) continue;
      lock.unlock();
      CheckHealth(ctx);
      lock.lock();
      next_check = SteadyClock::now() + cfg_.HealthCheckInterval;
    }
    stopping = !exited;
  }
  // Its port is no longer worth calling, whatever happens next.
  port_.store(0);
  if (stopping) {
    log_.Debug("stopping sidecar: terminating its process group", log::Int("pid", proc.Pid()),
               log::Duration("grace", cfg_.StopGracePeriod));
    auto in_time = proc.TerminateGroup(cfg_.StopGracePeriod);
    if (!in_time) {
      log_.Error("stopping sidecar failed", log::Int("pid", proc.Pid()), log::Err(in_time.error()));
    } else if (!*in_time) {
      log_.Warn("sidecar did not exit within the grace period, killed it",
                log::Int("pid", proc.Pid()), log::Duration("grace", cfg_.StopGracePeriod));
    }
  } else if (auto killed = proc.KillGroup(); !killed) {
    // It ended by itself: what it left running in its group (and holding its output) goes too.
    log_.Error("ending sidecar's process group failed", log::Int("pid", proc.Pid()),
               log::Err(killed.error()));
  }
  waiter.join();
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kPipeDrainLimit, [&] { return readers_running == 0; })) {
      log_.Debug("sidecar output still open after its exit; no longer reading it",
                 log::Int("pid", proc.Pid()));
      proc.Stdout()->Cancel();
      proc.Stderr()->Cancel();
    }
  }
  out.join();
  err.join();
  on_stop.reset();

  if (ctx.Done()) return Ok();
  auto exit = proc.Wait();
  if (!exit) return Fail(exit.error());
  if (!exit->Success()) return Failf("{}", exit->String());
  return Ok();
}

void SidecarSupervisor::ReadStdout(os::Process& proc) {
  os::PipeReader& pipe = *proc.Stdout();
  os::LineReader lines(pipe, kMaxLine);
  bool first = true;
  for (;;) {
    auto next = lines.Next();
    if (!next) {
      log_.Debug("sidecar stdout scanner closed", log::Err(next.error()));
      Drain(pipe);
      return;
    }
    if (!*next) return;
    std::string_view line = TrimSpace(**next);
    if (line.empty()) continue;
    if (first) {
      // Only the first line may announce the port; a later one is just output.
      first = false;
      if (auto port = ParseListeningLine(line)) {
        port_.store(*port);
        log_.Info("sidecar listening", log::Int("port", *port));
        continue;
      }
      log_.Warn("sidecar first stdout line was not a listening event",
                log::String("line", std::string(line)));
    }
    log_.Info("sidecar", log::String("stream", "stdout"), log::String("line", std::string(line)));
  }
}

void SidecarSupervisor::ReadStderr(os::Process& proc) {
  os::PipeReader& pipe = *proc.Stderr();
  os::LineReader lines(pipe, kMaxLine);
  for (;;) {
    auto next = lines.Next();
    if (!next) {
      log_.Debug("sidecar log scanner closed", log::String("stream", "stderr"),
                 log::Err(next.error()));
      Drain(pipe);
      return;
    }
    if (!*next) return;
    std::string_view line = TrimSpace(**next);
    if (line.empty()) continue;
    log_.Info("sidecar", log::String("stream", "stderr"), log::String("line", std::string(line)));
  }
}

void SidecarSupervisor::CheckHealth(const Context& ctx) {
  std::string error;
  bool healthy = ProbeHealth(ctx, &error);
  if (ctx.Done()) return;
  if (healthy != health_ok_.load()) {
    if (healthy) {
      log_.Info("sidecar healthy");
    } else if (!error.empty()) {
      log_.Warn("sidecar unhealthy", log::String("error", error));
    } else {
      log_.Warn("sidecar unhealthy");
    }
    health_ok_.store(healthy);
  }
}

bool SidecarSupervisor::ProbeHealth(const Context& ctx, std::string* error) {
  std::string addr = Address();
  if (addr.empty()) return false;
  net::ClientRequest req;
  req.method = "GET";
  req.url = "http://" + addr + "/health";
  req.timeout = kHealthTimeout;
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) {
    *error = resp.error().Message();
    return false;
  }
  char buf[16384];
  for (size_t read = 0; read <= kHealthBodyDrain;) {
    auto n = resp->Body().Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    read += *n;
  }
  if (resp->status != 200) *error = fmt::format("/health answered {}", resp->status);
  return resp->status == 200;
}

}  // namespace corvalt::sidecar
