#include "corvalt-agent/internal/btrunner/process.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "corvalt-agent/pkg/util/util.h"
#include "foundation/os/process.h"
#include "foundation/os/procinfo.h"

namespace corvalt::agent::btrunner {

namespace {

constexpr std::chrono::milliseconds kReadyPollInterval{500};
// After the runner has exited, its output pipes get this long to drain; a grandchild that keeps
// them open must not hold the exit back.
constexpr std::chrono::seconds kPipeDrainLimit{5};
// Starts in all when the runner's ports turn out to be taken by the time it binds them.
constexpr int kPortAttempts = 3;

// What a runner's tree left behind gets this long after SIGTERM before it is killed.
constexpr std::chrono::seconds kLeftoverGrace{2};

// A runner's descendant that detached into a session of its own (as browser launchers start
// browsers) outlives the runner's group; the agent, as subreaper, adopts it once its parent
// ends. Adopted processes cannot be told apart by the runner they came from, so they are ended
// when the last runner of this process has stopped; while others run, the ended ones are only
// reaped. The agent starts nothing else that detaches, and its own children are never adopted.
std::mutex& RunnersMu() {
  static std::mutex mu;
  return mu;
}
int& LiveRunners() {
  static int n = 0;
  return n;
}

// Before a runner is started: a sweep in progress ends first, so it never takes what the new
// runner leaves.
void RunnerStarting() {
  std::lock_guard lock(RunnersMu());
  ++LiveRunners();
}

void RunnerStopped(const log::Logger& logger) {
  std::lock_guard lock(RunnersMu());
  if (--LiveRunners() > 0) {
    (void)os::ReapEndedAdoptedChildren();
    return;
  }
  auto ended = os::EndAdoptedChildren(kLeftoverGrace, [&](int pid) {
    logger.Info("Ending process left behind by BT Runner", log::Int("pid", pid),
                log::String("image", os::ExecutableName(pid)));
    return true;
  });
  if (!ended.empty()) {
    logger.Info("Ended processes left behind by BT Runner",
                log::Int("count", static_cast<int64_t>(ended.size())));
  }
}

// Whether `line` ends with the address of `port` (":<port>", as node names the address it could
// not listen on), trailing spaces aside.
bool NamesPort(std::string_view line, int port) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  const std::string suffix = fmt::format(":{}", port);
  return line.size() >= suffix.size() && line.substr(line.size() - suffix.size()) == suffix;
}

std::chrono::milliseconds Effective(std::chrono::milliseconds configured,
                                    std::chrono::milliseconds fallback) {
  return configured.count() > 0 ? configured : fallback;
}

}  // namespace

std::chrono::milliseconds EffectiveShutdownTimeout(std::chrono::milliseconds configured) {
  return Effective(configured, kDefaultShutdownTimeout);
}

// One start on the given gRPC port; `port_taken` tells whether the runner ended because one of
// its ports was in use.
Result<std::unique_ptr<Process>> SpawnOnce(const Context& ctx, const log::Logger& logger,
                                           const ProcessConfig& config, int grpc_port,
                                           bool& port_taken);

Result<std::unique_ptr<Process>> Spawn(const Context& ctx, const log::Logger& logger,
                                       const ProcessConfig& config) {
  for (int attempt = 1;; ++attempt) {
    int grpc_port = config.GRPCPort;
    if (grpc_port == 0) {
      auto port = util::FindFreePort();
      if (!port) return Fail(Error::Wrap(port.error(), "allocating gRPC port"));
      grpc_port = *port;
    }
    bool port_taken = false;
    auto p = SpawnOnce(ctx, logger, config, grpc_port, port_taken);
    if (p || !port_taken || attempt == kPortAttempts || ctx.Done()) return p;
    logger.Named("bt-runner-process")
        .Warn("BT Runner port was taken before the runner bound it; starting it again",
              log::Int("attempt", attempt + 1));
  }
}

Result<std::unique_ptr<Process>> SpawnOnce(const Context& ctx, const log::Logger& logger,
                                           const ProcessConfig& config, int grpc_port,
                                           bool& port_taken) {
  log::Logger log = logger.Named("bt-runner-process");

  // Both ports come from the system one after the other; the second probe must not hand back
  // the first.
  Result<int> http_port = util::FindFreePort();
  for (int i = 0; i < 3 && http_port && *http_port == grpc_port; ++i) {
    http_port = util::FindFreePort();
  }
  if (!http_port) return Fail(Error::Wrap(http_port.error(), "allocating HTTP port"));
  std::string base_url = fmt::format("http://127.0.0.1:{}", grpc_port);
  log.Info("Spawning BT Runner process", log::String("nodePath", config.NodePath),
           log::String("btAgentPath", config.BTAgentPath), log::Int("grpcPort", grpc_port),
           log::Int("httpPort", *http_port));

  os::ProcessOptions opts;
  opts.program = config.NodePath;
  opts.args = {config.BTAgentPath};
  // Our entries come after the inherited environment and win over it.
  opts.env = {
      fmt::format("PORT={}", *http_port),
      fmt::format("GRPC_PORT={}", grpc_port),
      "HOST=127.0.0.1",
      "NODE_ENV=production",
      "NODE_OPTIONS=--openssl-legacy-provider",
      "LOG_LEVEL=" + (config.LogLevel.empty() ? std::string("info") : config.LogLevel),
  };
  if (!config.RecorderExtensionPath.empty()) {
    opts.env.push_back("BT_RECORDER_EXTENSION_PATH=" + config.RecorderExtensionPath);
  }
  opts.stdin_mode = os::Stdio::kNull;
  opts.stdout_mode = os::Stdio::kPipe;
  opts.stderr_mode = os::Stdio::kPipe;
  RunnerStarting();
  auto child = os::Process::Start(opts);
  if (!child) {
    RunnerStopped(log);
    return Fail(Error::Wrap(child.error(), "starting BT Runner"));
  }

  std::unique_ptr<Process> p(new Process());
  p->child_ = std::move(*child);
  p->pid_ = p->child_->Pid();
  p->http_port_ = *http_port;
  p->base_url_ = base_url;
  p->config_ = config;
  p->logger_ = log;
  p->client_ = std::make_shared<Client>(base_url, logger);
  if (!config.ExpectedVersion.empty()) p->client_->ExpectVersion(config.ExpectedVersion);
  // A runner that dies while starting ends the readiness wait at once instead of leaving it to
  // poll a dead port until the start-up limit.
  auto startup = ctx.WithCancel();
  p->on_child_end_ = startup.cancel;
  p->pumps_running_ = 2;
  p->stdout_pump_ = std::thread([raw = p.get()] { raw->Pump(1); });
  p->stderr_pump_ = std::thread([raw = p.get()] { raw->Pump(2); });
  p->reaper_ = std::thread([raw = p.get()] { raw->Reap(); });
  p->cancel_watcher_ = std::thread([raw = p.get(), ctx] { raw->WatchCancel(ctx); });
  log.Info("BT Runner process started", log::Int("pid", p->pid_), log::String("baseURL", base_url));

  auto timeout = Effective(config.StartupTimeout, kDefaultStartupTimeout);
  // Only the runner's own listener makes it ready: a runner of another run that bound the port
  // first would otherwise answer for it while ours is still loading, and take this run's calls.
  // Ours then fails to bind and ends; on ports of our own picking the start is made again.
  auto ready = p->client_->WaitForReady(
      startup.ctx, timeout, kReadyPollInterval,
      [pid = p->pid_, grpc_port] { return os::ProcessTreeListensOn(pid, "127.0.0.1", grpc_port); });
  if (!ready) {
    if (!ctx.Done() && p->ChildEnded()) {
      // Killing the group also takes whatever the runner left behind, and reaps it, so its
      // status can be told.
      (void)p->Kill();
      auto status = p->child_->Wait();
      std::string how = status ? status->String() : status.error().Message();
      log.Error("BT Runner exited before it was ready", log::Int("pid", p->pid_),
                log::String("status", how));
      // The runner's last words may still be in its pipes.
      (void)p->WaitExited(kPipeDrainLimit + std::chrono::seconds(1));
      {
        std::lock_guard lock(p->mu_);
        // A start is made again where a port of our own picking was taken: the gRPC port unless
        // configured (a configured one stays as given, and a start that found it taken fails),
        // and the HTTP port always.
        port_taken = p->port_taken_ && (config.GRPCPort == 0 || p->http_port_taken_);
      }
      return Fail(Error::New(fmt::format("BT Runner startup: BT Runner exited: {}", how)));
    }
    log.Error("BT Runner failed to become ready, killing process", log::Int("pid", p->pid_),
              log::Err(ready.error()));
    (void)p->Kill();
    return Fail(Error::Wrap(ready.error(), "BT Runner startup"));
  }
  return p;
}

Process::~Process() {
  if (child_) (void)Kill();
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  for (auto* t : {&cancel_watcher_, &reaper_, &stdout_pump_, &stderr_pump_}) {
    if (t->joinable()) t->join();
  }
}

void Process::Pump(int stream) {
  os::PipeReader* pipe = stream == 1 ? child_->Stdout() : child_->Stderr();
  const char* name = stream == 1 ? "stdout" : "stderr";
  os::LineSplitter lines(kMaxOutputLine, [&](std::string_view line, bool cut) {
    // Node reports a port that is already taken as "listen EADDRINUSE: address already in use
    // <host>:<port>".
    if (line.find("EADDRINUSE") != std::string_view::npos) {
      std::lock_guard lock(mu_);
      port_taken_ = true;
      if (NamesPort(line, http_port_)) http_port_taken_ = true;
    }
    if (cut) {
      logger_.Debug("BT Runner output", log::String("stream", name), log::String("line", line),
                    log::Bool("truncated", true));
    } else {
      logger_.Debug("BT Runner output", log::String("stream", name), log::String("line", line));
    }
  });
  (void)os::CopyLines(*pipe, lines);
  std::lock_guard lock(mu_);
  --pumps_running_;
  cv_.notify_all();
}

void Process::Reap() {
  for (;;) {
    auto ended = child_->WaitExitedFor(std::chrono::hours(1));
    if (!ended) {
      // Only a broken poll gets here; keep watching rather than never raising the exit.
      logger_.Error("Waiting for BT Runner failed", log::Int("pid", pid_), log::Err(ended.error()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (*ended) break;
  }
  std::function<void()> on_end;
  {
    std::lock_guard lock(mu_);
    child_ended_ = true;
    on_end = std::move(on_child_end_);
  }
  if (on_end) on_end();
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kPipeDrainLimit, [&] { return pumps_running_ == 0; })) {
    child_->Stdout()->Cancel();
    child_->Stderr()->Cancel();
  }
  exited_ = true;
  cv_.notify_all();
}

void Process::WatchCancel(Context ctx) {
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (!exited_ && !closing_ && !ctx.Done()) {
    if (auto deadline = ctx.Deadline()) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  if (exited_ || closing_) return;
  auto grace = EffectiveShutdownTimeout(config_.ShutdownTimeout);
  if (cv_.wait_for(lock, grace, [&] { return exited_ || closing_; })) return;
  lock.unlock();
  logger_.Warn("Run context canceled and BT Runner still up, stopping it", log::Int("pid", pid_));
  (void)Stop();
}

bool Process::ChildEnded() const {
  std::lock_guard lock(mu_);
  return child_ended_;
}

bool Process::Exited() const {
  std::lock_guard lock(mu_);
  return exited_;
}

bool Process::WaitExited(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return exited_; });
}

Status Process::Stop() { return StopOnce(true); }
Status Process::Kill() { return StopOnce(false); }

Status Process::StopOnce(bool graceful) {
  bool ended_before = false;
  {
    std::unique_lock lock(mu_);
    if (stop_started_) {
      cv_.wait(lock, [&] { return exited_; });
      return Ok();
    }
    stop_started_ = true;
    ended_before = child_ended_;
  }
  Status ended = Ok();
  // What the closing line says: the runner that ended on the termination signal (or had
  // already ended) was not killed.
  std::string_view what = "BT Runner killed";
  if (graceful) {
    // The termination signal lets the runner close its browsers and sessions; what is still up
    // after the grace period is killed. Either way the whole group goes, so browsers and drivers
    // the runner started go with it, also after the runner already exited by itself.
    const auto grace = EffectiveShutdownTimeout(config_.ShutdownTimeout);
    logger_.Info("Stopping BT Runner process", log::Int("pid", pid_));
    auto in_time = child_->TerminateGroup(grace);
    if (in_time && !*in_time) {
      logger_.Warn("BT Runner did not exit within the grace period, killed it",
                   log::Int("pid", pid_), log::Duration("grace", grace));
    } else if (in_time) {
      what = "BT Runner stopped";
    }
    if (!in_time) ended = Fail(in_time.error());
  } else {
    ended = child_->KillGroup();
  }
  if (ended_before) what = "BT Runner had already exited";
  return FinishStop(ended, what);
}

Status Process::FinishStop(const Status& ended, std::string_view what) {
  if (!ended) {
    logger_.Error("Failed to kill BT Runner", log::Int("pid", pid_), log::Err(ended.error()));
    return Fail(Error::Wrap(ended.error(), fmt::format("killing BT Runner (pid {})", pid_)));
  }
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return exited_; });
  }
  auto status = child_->Wait();
  logger_.Info(log::Message(what), log::Int("pid", pid_),
               log::String("status", status ? status->String() : status.error().Message()));
  RunnerStopped(logger_);
  return Ok();
}

std::string ResolveRecorderExtension(const std::string& root_dir, const log::Logger& logger) {
  if (const char* env = std::getenv("CV_RECORDER_EXTENSION_PATH"); env != nullptr && *env != 0) {
    return env;
  }
  if (!root_dir.empty()) {
    auto dir = (std::filesystem::path(root_dir) / "recorder" / "build").string();
    auto manifest = std::filesystem::path(dir) / "manifest.json";
    std::error_code ec;
    if (std::filesystem::is_regular_file(manifest, ec)) return dir;
    std::string why = ec ? ec.message() : "no such file or directory";
    logger.Warn("recorder extension not found; debug run continues without recorder/velaro",
                log::String("dir", dir),
                log::String("error", fmt::format("stat {}: {}", manifest.string(), why)));
  }
  return "";
}

}  // namespace corvalt::agent::btrunner
