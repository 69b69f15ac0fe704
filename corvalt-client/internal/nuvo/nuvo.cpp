#include "corvalt-client/internal/nuvo/nuvo.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>

#include "corvalt-client/internal/appcontrol/appcontrol.h"
#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/lifecycle/timer.h"
#include "corvalt-client/internal/mode/mode.h"
#include "corvalt-client/internal/provisioning/provisioning.h"
#include "foundation/base/backoff.h"
#include "foundation/base/strings.h"
#include "foundation/os/process.h"

namespace corvalt::client::nuvo {

namespace fs = std::filesystem;

const Error ErrNotInstalled = Error::New("nuvo browser agent is not installed");
const Error ErrStillServing = Error::New("another nuvo browser agent is still serving it");

int HTTPPort(std::string_view base_url) {
  CURLU* u = curl_url();
  if (u == nullptr) return kDefaultHTTPPort;
  int port = kDefaultHTTPPort;
  const std::string url(base_url);
  char* text = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &text, 0) == CURLUE_OK && text != nullptr) {
    try {
      const int p = std::stoi(text);
      if (p > 0) port = p;
    } catch (...) {
    }
  }
  curl_free(text);
  curl_url_cleanup(u);
  return port;
}

struct Agent::Loop {
  Context ctx = Context::Background();  // the loop's; its end ends the loop and its program
  std::function<void()> cancel;
  Context done = Context::Background();  // ends with the loop
  std::function<void()> close_done;
  // Used by one step at a time: the steps follow one another.
  std::unique_ptr<httpclient::Prober> prober;
  Backoff delay{kFirstDelay, kMaxDelay, kStableLife};  // the pause before the next start
  std::mutex mu;                                       // guards `pending`
  lifecycle::Timer::Id pending = 0;                    // the scheduled next step, 0 when none
  std::unique_ptr<Context::Callback> on_cancel;
};

namespace {

// The end of a loop's context drops its scheduled step at once and ends the loop; a step already
// handed to a worker sees the end itself. Touches only the loop: it may run after the agent has
// gone.
template <typename LoopT>
void EndPendingStep(LoopT& loop) {
  std::lock_guard lock(loop.mu);
  if (loop.pending != 0 && lifecycle::SharedTimer()->Cancel(loop.pending)) {
    loop.pending = 0;
    loop.close_done();
  }
}

// Blocks until `done` has ended, or `limit` has passed.
bool AwaitDone(const Context& done, std::optional<std::chrono::nanoseconds> limit) {
  auto [wait, end_wait] =
      limit ? Context::Background().WithTimeout(*limit) : Context::Background().WithCancel();
  auto on_done = done.OnCancel(end_wait);
  while (!wait.Done()) wait.SleepFor(kLoopStopWait);
  end_wait();
  return done.Done();
}

}  // namespace

Agent::Agent(std::chrono::milliseconds health_interval, Options options)
    : health_every_(health_interval), options_(std::move(options)) {}

Agent::~Agent() {
  std::vector<std::shared_ptr<Loop>> loops;
  {
    std::lock_guard lock(mu_);
    if (loop_) loops.push_back(std::move(loop_));
    loops.insert(loops.end(), ended_.begin(), ended_.end());
    ended_.clear();
  }
  // The end of a loop's context ends its program too, and the loop follows.
  for (auto& l : loops) l->cancel();
  for (auto& l : loops) (void)AwaitDone(l->done, std::nullopt);
}

bool Agent::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon() && !cfg.NuvoManifestURL.empty() &&
         !cfg.NuvoBrowserBaseURL.empty();
}

Status Agent::Start(const Context& ctx, const module::Deps& deps) {
  if (started_.load()) return Ok();
  const auto& cfg = deps.Config;
  std::string base = cfg.NuvoBrowserBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto layout = datadir::Resolve(cfg.DataDir);
  s_.base_url = base;
  s_.program = provisioning::NuvoBinaryPath(cfg.RootDir);
  s_.program_dir = provisioning::NuvoDir(cfg.RootDir);
  s_.version_file = provisioning::NuvoVersionFile(cfg.RootDir);
  s_.pid_file = layout.NuvoPidFile;
  s_.logs_dir = layout.LogsDir;
  s_.log_file = (fs::path(layout.LogsDir) / "nuvo-browser-agent.log").string();
  s_.http_port = HTTPPort(base);
  s_.grpc_port = cfg.NuvoGRPCPort > 0 && cfg.NuvoGRPCPort <= 65535
                     ? static_cast<int>(cfg.NuvoGRPCPort)
                     : kDefaultGRPCPort;
  s_.delegate_ssl = cfg.DelegateSSL;
  s_.asset_proxy_url = cfg.AssetProxyURL;
  log_ = deps.Log;
  {
    std::lock_guard lock(mu_);
    base_ctx_ = ctx;
  }
  started_.store(true);
  StartLoop(ctx);
  return Ok();
}

Status Agent::Stop(const Context& ctx) {
  if (started_.load()) StopLoop(ctx);
  return Ok();
}

bool Agent::Installed() const {
  if (!started_.load()) return false;
  std::error_code ec;
  const auto st = fs::status(s_.program, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string Agent::URL() const { return started_.load() ? s_.base_url : std::string(); }

std::string Agent::Version() const {
  return started_.load() ? provisioning::ReadProperty(s_.version_file, "version") : std::string();
}

bool Agent::Running() const {
  std::lock_guard lock(mu_);
  return cmd_ != nullptr;
}

int Agent::Pid() const {
  std::lock_guard lock(mu_);
  return cmd_ ? cmd_->Pid() : 0;
}

void Agent::StopForInstall(const Context& ctx) {
  if (!started_.load()) return;
  log_.Info("stopping nuvo browser agent for install");
  StopLoop(ctx);
}

void Agent::Restart() {
  std::optional<Context> base;
  {
    std::lock_guard lock(mu_);
    base = base_ctx_;
  }
  if (base) StartLoop(*base);
}

bool Agent::Wait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) const {
  if (options_.wait) return options_.wait(ctx, d, kind);
  return ctx.SleepFor(d);
}

SteadyTime Agent::Now() const { return options_.now ? options_.now() : SteadyClock::now(); }

void Agent::StartLoop(const Context& ctx) {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(mu_);
    if (loop_) return;
    // Loops stopped earlier that have ended by now are dropped here, the rest later.
    std::erase_if(ended_, [](const std::shared_ptr<Loop>& l) { return l->done.Done(); });
    auto [loop_ctx, cancel] = ctx.WithCancel();
    auto [done, close_done] = Context::Background().WithCancel();
    loop = std::make_shared<Loop>();
    loop->ctx = loop_ctx;
    loop->cancel = cancel;
    loop->done = done;
    loop->close_done = close_done;
    loop->on_cancel = loop->ctx.OnCancel([l = loop.get()] { EndPendingStep(*l); });
    loop_ = loop;
  }
  ScheduleStep(loop, std::chrono::nanoseconds(0));
}

void Agent::StopLoop(const Context&) {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(mu_);
    loop = std::move(loop_);
    loop_.reset();
    if (loop) ended_.push_back(loop);
  }
  if (loop) {
    loop->cancel();
    KillCurrent();
    // A wait of its own: the caller's deadline must not cut the clean-up below short.
    if (!AwaitDone(loop->done, kLoopStopWait)) {
      log_.Warn("nuvo browser agent supervisor did not exit in time",
                log::Duration("waited", kLoopStopWait));
    }
  }
  StopSurvivor();
  healthy_.store(false);
}

void Agent::ScheduleStep(const std::shared_ptr<Loop>& loop, std::chrono::nanoseconds d) {
  std::lock_guard lock(loop->mu);
  if (loop->ctx.Done()) {
    loop->close_done();
    return;
  }
  loop->pending = lifecycle::SharedTimer()->After(d, [this, loop] {
    {
      std::lock_guard step_lock(loop->mu);
      loop->pending = 0;
    }
    Step(loop);
  });
}

void Agent::Step(const std::shared_ptr<Loop>& loop) {
  const Context& ctx = loop->ctx;
  if (ctx.Done()) {
    loop->close_done();
    return;
  }
  if (!loop->prober) loop->prober = httpclient::Prober::NewProber(kProbeTimeout);
  const auto began = Now();
  const bool installed = RunOnce(ctx, *loop->prober);
  healthy_.store(false);
  if (ctx.Done()) {
    loop->close_done();
    return;
  }
  if (installed) loop->delay.Lived(Now() - began);
  const auto delay = loop->delay.Next();
  if (options_.wait) {
    // An injected wait is the caller's to keep short; the timer is for the real one.
    if (!Wait(ctx, delay, WaitKind::kBackoff)) {
      loop->close_done();
      return;
    }
    ScheduleStep(loop, std::chrono::nanoseconds(0));
    return;
  }
  ScheduleStep(loop, delay);
}

bool Agent::RunOnce(const Context& ctx, const httpclient::Prober& prober) {
  std::shared_ptr<os::Process> proc;
  auto st = SpawnAndWaitReady(ctx, prober, proc);
  if (!st && st.error().Is(ErrNotInstalled)) {
    log_.Debug("nuvo browser agent is not installed yet; waiting");
    return false;
  }
  if (!st && !ctx.Done()) log_.Warn("nuvo browser agent failed to start", log::Err(st.error()));
  WaitExit(proc);
  if (st && !ctx.Done()) log_.Warn("nuvo browser agent exited; restarting");
  return true;
}

Status Agent::SpawnAndWaitReady(const Context& ctx, const httpclient::Prober& prober,
                                std::shared_ptr<os::Process>& proc) {
  if (!Installed()) return Fail(ErrNotInstalled);
  if (auto st = EnsurePortFree(ctx, prober); !st) {
    return Fail(
        Error::Wrap(st.error(), fmt::format("port {} is held by another process", s_.http_port)));
  }

  std::error_code ec;
  fs::create_directories(s_.logs_dir, ec);
  auto file = os::OpenFile(s_.log_file, "ab");
  if (!file) return Fail(Error::Wrap(file.error(), fmt::format("open nuvo log {}", s_.log_file)));

  // A stop while the port was being cleared: nothing to start any more.
  if (auto err = ctx.Err()) return Fail(*err);
  auto started = os::Process::Start({
      .program = s_.program,
      .args = {"--grpc", "--grpc-port", std::to_string(s_.grpc_port)},
      .env = NuvoEnv(),
      .dir = s_.program_dir,
      .stdout_mode = os::Stdio::kFile,
      .stderr_mode = os::Stdio::kStdout,
      .output_file = file->get(),
  });
  if (!started) return Fail(appcontrol::Wrap(started.error(), s_.program));
  proc = std::move(*started);
  // The end of the loop ends the program: on a timer worker, since the grace before the kill
  // must not hold whoever ended the loop.
  auto kill_on_end = ctx.OnCancel([proc, grace = options_.kill_grace] {
    lifecycle::SharedTimer()->Post([proc, grace] { (void)proc->TerminateGroup(grace); });
  });
  {
    std::lock_guard lock(mu_);
    cmd_ = proc;
    log_file_ = std::move(*file);
    kill_on_end_ = std::move(kill_on_end);
  }
  WritePidFile(proc->Pid());

  if (auto st = WaitReady(ctx, prober, *proc); !st) {
    KillTree(*proc);
    return st;
  }
  healthy_.store(true);
  log_.Info("nuvo browser agent ready", log::Int("pid", proc->Pid()),
            log::String("url", s_.base_url), log::Int("grpcPort", s_.grpc_port));
  StartMonitor(ctx, proc);
  return Ok();
}

Status Agent::WaitReady(const Context& ctx, const httpclient::Prober& prober, os::Process& proc) {
  auto exited = [&proc] {
    auto r = proc.WaitExitedFor(std::chrono::milliseconds(0));
    return !r || *r;
  };
  for (const auto deadline = Now() + kReadyWait; Now() < deadline;) {
    if (ProbeHealth(ctx, prober) && !exited()) return Ok();
    if (exited()) return Failf("exited during startup; nuvo log: {}", TailLog(s_.log_file));
    if (!Wait(ctx, kReadyProbeGap, WaitKind::kProbe)) {
      return Fail(ctx.Err().value_or(kErrCanceled));
    }
  }
  return Failf("{}{} did not answer 200 within {}s; nuvo log: {}", s_.base_url, kHealthPath,
               std::chrono::seconds(kReadyWait).count(), TailLog(s_.log_file));
}

void Agent::StartMonitor(const Context& ctx, std::shared_ptr<os::Process> proc) {
  struct State {
    std::unique_ptr<httpclient::Prober> prober;
    int failures = 0;
  };
  auto state = std::make_shared<State>();
  state->prober = httpclient::Prober::NewProber(kProbeTimeout);
  auto monitor = std::make_unique<lifecycle::TimerLoop>();
  // The step runs on a timer worker; WaitExit stops the monitor before the life ends, and the
  // agent outlives every life.
  monitor->Start(
      ctx,
      [this, proc, state](const Context& mctx) -> std::optional<lifecycle::TimerLoop::Duration> {
        if (ProbeHealth(mctx, *state->prober)) {
          healthy_.store(true);
          state->failures = 0;
          return health_every_;
        }
        if (mctx.Done()) return std::nullopt;
        healthy_.store(false);
        ++state->failures;
        log_.Warn("nuvo browser agent health check failed",
                  log::Int("consecutiveFailures", state->failures));
        if (state->failures < kMaxHealthFailures) return health_every_;
        log_.Warn("killing wedged nuvo browser agent so it restarts",
                  log::Int("failures", state->failures), log::Int("pid", proc->Pid()));
        KillTree(*proc);
        return std::nullopt;
      },
      health_every_);
  std::lock_guard lock(mu_);
  monitor_ = std::move(monitor);
}

void Agent::WaitExit(const std::shared_ptr<os::Process>& proc) {
  std::unique_ptr<lifecycle::TimerLoop> monitor;
  os::File file;
  std::unique_ptr<Context::Callback> kill_on_end;
  {
    std::lock_guard lock(mu_);
    monitor = std::move(monitor_);
    file = std::move(log_file_);
    kill_on_end = std::move(kill_on_end_);
  }
  if (proc) {
    for (;;) {
      auto ended = proc->WaitExitedFor(std::chrono::hours(1));
      if (!ended || *ended) break;
    }
    // Whatever the program left running in its group goes with it.
    KillTree(*proc);
  }
  if (monitor) {
    auto [stop, end_stop] = Context::Background().WithTimeout(kLoopStopWait);
    monitor->Stop(stop);
    end_stop();
  }
  healthy_.store(false);
  kill_on_end.reset();
  file.reset();
  ClearPidFile();
  // Last, so that a process no longer recorded has also been cleaned up after.
  std::lock_guard lock(mu_);
  cmd_.reset();
}

void Agent::KillTree(os::Process& proc) const {
  if (auto st = proc.TerminateGroup(options_.kill_grace); !st) {
    log_.Debug("could not end the nuvo browser agent's process group", log::Int("pid", proc.Pid()),
               log::Err(st.error()));
  }
}

void Agent::KillCurrent() {
  std::shared_ptr<os::Process> proc;
  {
    std::lock_guard lock(mu_);
    proc = cmd_;
  }
  if (proc) KillTree(*proc);
}

std::shared_ptr<Agent> New(std::chrono::milliseconds health_interval, Options options) {
  return std::make_shared<Agent>(health_interval, std::move(options));
}

}  // namespace corvalt::client::nuvo
