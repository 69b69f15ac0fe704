#include "corvalt-client/internal/nuvo/nuvo.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>

#include "corvalt-client/internal/appcontrol/appcontrol.h"
#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/httpclient/httpclient.h"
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

Agent::Agent(const config::Config& cfg, log::Logger logger,
             std::chrono::milliseconds health_interval, Options options)
    : health_every_(health_interval),
      options_(std::move(options)),
      s_(SettingsFor(cfg)),
      log_(std::move(logger)) {}

Agent::Settings Agent::SettingsFor(const config::Config& cfg) {
  Settings s;
  std::string base = cfg.NuvoBrowserBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto layout = datadir::Resolve(cfg.DataDir);
  s.base_url = base;
  s.program = provisioning::NuvoBinaryPath(cfg.RootDir);
  s.program_dir = provisioning::NuvoDir(cfg.RootDir);
  s.version_file = provisioning::NuvoVersionFile(cfg.RootDir);
  s.pid_file = layout.NuvoPidFile;
  s.logs_dir = layout.LogsDir;
  s.log_file = (fs::path(layout.LogsDir) / "nuvo-browser-agent.log").string();
  s.http_port = HTTPPort(base);
  s.grpc_port = cfg.NuvoGRPCPort > 0 && cfg.NuvoGRPCPort <= 65535
                    ? static_cast<int>(cfg.NuvoGRPCPort)
                    : kDefaultGRPCPort;
  s.delegate_ssl = cfg.DelegateSSL;
  s.asset_proxy_url = cfg.AssetProxyURL;
  return s;
}

// The end of the supervision ends its program too.
Agent::~Agent() {
  std::shared_ptr<supervise::Supervisor> sup;
  {
    std::lock_guard lock(mu_);
    sup = std::move(sup_);
  }
  if (sup) sup->Stop();
}

bool Agent::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon() && !cfg.NuvoManifestURL.empty() &&
         !cfg.NuvoBrowserBaseURL.empty();
}

Status Agent::Start(const Context& ctx) {
  if (started_.load()) return Ok();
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

bool Agent::Running() const { return Pid() != 0; }

int Agent::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

bool Agent::Healthy() const {
  std::lock_guard lock(mu_);
  return sup_ && sup_->Ready();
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
  return options_.wait(ctx, d, kind);
}

SteadyTime Agent::Now() const { return options_.now(); }

void Agent::StartLoop(const Context& ctx) {
  std::shared_ptr<supervise::Supervisor> sup;
  {
    std::lock_guard lock(mu_);
    if (sup_) return;
    sup_ = sup = std::make_shared<supervise::Supervisor>(ProgramFor(), log_);
  }
  sup->Start(ctx);
}

void Agent::StopLoop(const Context&) {
  std::shared_ptr<supervise::Supervisor> sup;
  {
    std::lock_guard lock(mu_);
    sup = std::move(sup_);
  }
  // Ends the program (SIGTERM to its group, SIGKILL after the grace) and waits for the end.
  if (sup) sup->Stop();
  StopSurvivor();
}

supervise::Program Agent::ProgramFor() {
  supervise::Program p;
  p.name = "nuvo browser agent";
  p.launch = [this](const Context& ctx) { return Launch(ctx); };
  p.await_ready = [this](const Context& ctx, os::Process& proc) { return AwaitReady(ctx, proc); };
  p.probe = [this](const Context& ctx, os::Process& proc, std::string*) {
    return CheckHealth(ctx, proc);
  };
  p.first_probe = health_every_;
  p.probe_every = health_every_;
  p.on_ended = [this](const os::Process&) { Ended(); };
  p.on_restart = [this](const Status&, std::chrono::milliseconds, int64_t) {
    if (life_ready_) log_.Warn("nuvo browser agent exited; restarting");
  };
  p.backoff = Backoff(kFirstDelay, kMaxDelay, kStableLife);
  p.stop_grace = options_.kill_grace;
  p.say_stops = false;
  // Its output goes to its log file.
  p.tail_lines = 0;
  p.timer = options_.timer;
  return p;
}

Result<std::unique_ptr<os::Process>> Agent::Launch(const Context& ctx) {
  life_ready_ = false;
  failures_ = 0;
  if (!prober_) prober_ = httpclient::Prober::NewProber(kProbeTimeout);
  auto started = Spawn(ctx);
  if (started) return started;
  if (started.error().Is(ErrNotInstalled)) {
    log_.Debug("nuvo browser agent is not installed yet; waiting");
    return started;
  }
  if (!ctx.Done()) log_.Warn("nuvo browser agent failed to start", log::Err(started.error()));
  Ended();
  return started;
}

Result<std::unique_ptr<os::Process>> Agent::Spawn(const Context& ctx) {
  if (!Installed()) return Fail(ErrNotInstalled);
  if (auto st = EnsurePortFree(ctx, *prober_); !st) {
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
  {
    std::lock_guard lock(mu_);
    pid_ = (*started)->Pid();
    log_file_ = std::move(*file);
  }
  WritePidFile((*started)->Pid());
  return started;
}

Status Agent::AwaitReady(const Context& ctx, os::Process& proc) {
  // One that never gets ready is ended by the supervisor.
  if (auto st = WaitReady(ctx, *prober_, proc); !st) {
    if (!ctx.Done()) log_.Warn("nuvo browser agent failed to start", log::Err(st.error()));
    return st;
  }
  life_ready_ = true;
  log_.Info("nuvo browser agent ready", log::Int("pid", proc.Pid()),
            log::String("url", s_.base_url), log::Int("grpcPort", s_.grpc_port));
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

bool Agent::CheckHealth(const Context& ctx, os::Process& proc) {
  // Killed already: its end is near.
  if (failures_ >= kMaxHealthFailures) return false;
  if (ProbeHealth(ctx, *prober_)) {
    failures_ = 0;
    return true;
  }
  if (ctx.Done()) return false;
  ++failures_;
  log_.Warn("nuvo browser agent health check failed", log::Int("consecutiveFailures", failures_));
  if (failures_ < kMaxHealthFailures) return false;
  log_.Warn("killing wedged nuvo browser agent so it restarts", log::Int("failures", failures_),
            log::Int("pid", proc.Pid()));
  KillTree(proc);
  return false;
}

void Agent::Ended() {
  os::File file;
  {
    std::lock_guard lock(mu_);
    file = std::move(log_file_);
  }
  file.reset();
  ClearPidFile();
  // Last, so that a process no longer recorded has also been cleaned up after.
  std::lock_guard lock(mu_);
  pid_ = 0;
}

void Agent::KillTree(os::Process& proc) const {
  if (auto st = proc.TerminateGroup(options_.kill_grace); !st) {
    log_.Debug("could not end the nuvo browser agent's process group", log::Int("pid", proc.Pid()),
               log::Err(st.error()));
  }
}

std::shared_ptr<Agent> New(const config::Config& cfg, log::Logger logger,
                           std::chrono::milliseconds health_interval, Options options) {
  return std::make_shared<Agent>(cfg, std::move(logger), health_interval, std::move(options));
}

}  // namespace corvalt::client::nuvo
