#include "corvalt-client/internal/appium/appium.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/mode/mode.h"
#include "foundation/net/client.h"
#include "foundation/net/server.h"
#include "foundation/os/file.h"
#include "foundation/os/process.h"
#include "foundation/os/recorded.h"
#include "foundation/os/write_file.h"

namespace corvalt::client::appium {

namespace {

namespace fs = std::filesystem;

bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A direct GET: the loopback address is never proxied.
Result<int> DirectGet(const Context& ctx, const std::string& url) {
  static net::Client client(net::ClientOptions{
      .timeout = kProbeTimeout, .connect_timeout = kProbeTimeout, .follow_redirects = false});
  auto resp = client.Do(ctx, {.method = "GET", .url = url, .proxy = std::string()});
  if (!resp) return Fail(resp.error());
  return resp->status;
}

// Go's way of writing a span of whole seconds: "1m30s", "10m0s", "45s".
std::string Span(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, (s % 3600) / 60, s % 60);
}

Options WithDefaults(Options options) {
  if (!options.timer) options.timer = lifecycle::SharedTimer();
  return options;
}

}  // namespace

struct Server::Hook {
  std::mutex mu;
  Server* server = nullptr;
};

Server::Server(std::string root_dir, std::string data_dir, bool delegate_ssl, Options options)
    : root_dir_(std::move(root_dir)),
      data_dir_(std::move(data_dir)),
      delegate_ssl_(delegate_ssl),
      options_(WithDefaults(std::move(options))),
      hook_(std::make_shared<Hook>()) {
  hook_->server = this;
}

Server::~Server() {
  {
    std::lock_guard lock(hook_->mu);
    hook_->server = nullptr;
  }
  // A server still running when the module goes away without its stop ends with it.
  auto [ctx, cancel] =
      Context::Background().WithTimeout(options_.stop_grace + std::chrono::seconds(5));
  Stop(ctx);
  cancel();
}

bool Server::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon() && !cfg.IsMobileDisabled;
}

std::string Server::Program() const { return (fs::path(root_dir_) / "appium" / "appium").string(); }

std::string Server::PidFile() const { return (fs::path(data_dir_) / "appium.pid").string(); }

std::string Server::URL() const {
  std::lock_guard lock(mu_);
  return port_ == 0 ? std::string() : fmt::format("http://127.0.0.1:{}", port_);
}

int Server::Pid() const {
  std::lock_guard lock(mu_);
  return cmd_ ? cmd_->Pid() : 0;
}

void Server::Precheck(const log::Logger& logger) const {
  if (!Exists(Program())) logger.Warn("appium binary missing", log::String("path", Program()));
}

Status Server::Start(const Context& ctx, const module::Deps& deps) {
  log_ = deps.Log;
  auto [run, cancel] = ctx.WithCancel();
  {
    std::lock_guard lock(mu_);
    run_ctx_ = run;
    cancel_ = cancel;
    stopped_ = false;
    backoff_.Reset();
  }
  Launch();
  return Ok();
}

Status Server::Stop(const Context& ctx) {
  std::function<void()> cancel;
  std::shared_ptr<os::Process> current;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (backoff_timer_ != 0) options_.timer->Cancel(backoff_timer_);
    cancel = cancel_;
    current = cmd_;
  }
  // Cancelled first, so no other server is started; a server being started right now is ended
  // by its own attempt.
  if (cancel) cancel();
  Terminate(current);
  task_.Stop(ctx);
  return Ok();
}

void Server::Launch() {
  std::error_code missing;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || run_ctx_.Done()) return;
    // While the program is not installed a try is a look-up on the calling thread (the timer's
    // worker) rather than a task of its own; the stray server it would end can only be one
    // recorded by an earlier try, which found nothing to start either.
    if (!missing_program_.load() || fs::exists(Program(), missing)) {
      task_.Start(run_ctx_, [this](const Context& c) { Attempt(c); });
      return;
    }
  }
  Failed(MissingProgram(missing));
  ScheduleRestart();
}

Error Server::MissingProgram(const std::error_code& ec) const {
  auto cause =
      Error::New(ec && ec != std::errc::no_such_file_or_directory ? ec.message()
                                                                  : "no such file or directory");
  return Error::Wrap(cause, "appium binary at " + Program());
}

void Server::Failed(const Error& err) {
  if (!missing_program_.load()) {
    log_.Warn("appium failed to start", log::Err(err));
    return;
  }
  if (missing_said_.exchange(true)) return;
  log_.Warn("appium failed to start", log::Err(err));
  log_.Warn("appium not installed; looking for it again later",
            log::Duration("interval", kMissingRecheck));
}

void Server::Recheck() {
  if (!missing_program_.load()) return;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || backoff_timer_ == 0 || !options_.timer->Cancel(backoff_timer_)) {
      return;
    }
    backoff_timer_ = 0;
  }
  Launch();
}

bool Server::Wait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) const {
  if (options_.wait) return options_.wait(ctx, d, kind);
  return ctx.SleepFor(d);
}

SteadyTime Server::Now() const { return options_.now ? options_.now() : SteadyClock::now(); }

void Server::Terminate(const std::shared_ptr<os::Process>& proc) {
  if (!proc) return;
  (void)proc->TerminateGroup(options_.stop_grace);
  std::error_code ec;
  // The record goes with its process, unless a newer server has replaced it meanwhile.
  auto rec = os::ReadFile(PidFile(), 256);
  if (rec) {
    auto parsed = os::ParseProcessRecord(*rec);
    if (parsed && parsed->pid == proc->Pid()) fs::remove(PidFile(), ec);
  }
}

void Server::Attempt(const Context& ctx) {
  std::shared_ptr<os::Process> proc;
  if (auto st = StartAndWait(ctx, proc); st) {
    backoff_.Reset();
  } else if (!ctx.Done()) {
    Failed(st.error());
  }
  // A server that failed readiness has been ended already; a ready one runs until it exits.
  while (proc && !ctx.Done()) {
    auto exited = proc->WaitExitedFor(std::chrono::milliseconds(500));
    if (!exited || *exited) break;
  }
  healthy_.store(false);
  // Whatever it left in its group goes with it.
  Terminate(proc);
  if (ctx.Done()) return;
  ScheduleRestart();
}

void Server::ScheduleRestart() {
  std::chrono::nanoseconds wait = kMissingRecheck;
  if (!missing_program_.load()) {
    wait = backoff_.Next();
    log_.Warn("appium exited; restarting", log::Duration("backoff", wait));
  }
  auto restart = [hook = hook_] {
    std::lock_guard lock(hook->mu);
    if (hook->server) hook->server->Launch();
  };
  std::lock_guard lock(mu_);
  if (stopped_) return;
  backoff_timer_ = options_.timer->After(wait, restart);
}

std::vector<std::string> Server::Environment() const {
  fs::path root(root_dir_);
  std::vector<std::string> env = {
      "APPIUM_HOME=" + (root / "appium").string(), "ANDROID_HOME=" + (root / "android").string(),
      "JAVA_HOME=" + (root / "jre").string(),      "APPIUM_APPS_CACHE_IGNORE_URL_QUERY=true",
      "APPIUM_APPS_CACHE_MAX_AGE=43200",
  };
  if (delegate_ssl_) env.push_back("NODE_TLS_REJECT_UNAUTHORIZED=0");
  return env;
}

void Server::EndRecorded() {
  auto text = os::ReadFile(PidFile(), 256);
  if (!text) return;
  std::error_code ec;
  auto rec = os::ParseProcessRecord(*text);
  if (rec) {
    auto ended = os::EndRecordedGroup(*rec, options_.stop_grace);
    if (!ended) {
      log_.Warn("end earlier appium failed", log::Int("pid", rec->pid), log::Err(ended.error()));
      return;
    }
    if (*ended) log_.Info("ended earlier appium", log::Int("pid", rec->pid));
  }
  fs::remove(PidFile(), ec);
}

Status Server::StartAndWait(const Context& ctx, std::shared_ptr<os::Process>& proc) {
  EndRecorded();

  int port = 0;
  {
    auto l = net::Listener::Listen("127.0.0.1", 0);
    if (!l) return Fail(Error::Wrap(l.error(), "allocate port"));
    port = l->Port();
  }

  const std::string program = Program();
  if (std::error_code ec; !fs::exists(program, ec)) {
    missing_program_.store(true);
    return Fail(MissingProgram(ec));
  }
  if (missing_program_.exchange(false) && missing_said_.exchange(false)) {
    log_.Info("appium found", log::String("path", program));
  }

  const std::string log_file =
      (fs::path(datadir::Resolve(data_dir_).LogsDir) / "appium.log").string();
  std::error_code ec;
  fs::create_directories(fs::path(log_file).parent_path(), ec);
  auto started = os::Process::Start({
      .program = program,
      .args = {"--address", "127.0.0.1", "--port", std::to_string(port), "--log", log_file,
               "--log-level", "info", "--log-no-colors", "--log-timestamp", "--allow-insecure",
               "uiautomator2:chromedriver_autodownload,*:custom_geckodriver_executable"},
      .env = Environment(),
      .dir = (fs::path(root_dir_) / "appium").string(),
      .stdin_mode = os::Stdio::kNull,
      .stdout_mode = os::Stdio::kNull,
      .stderr_mode = os::Stdio::kNull,
  });
  if (!started) return Fail(Error::Wrap(started.error(), "start appium"));
  proc = std::move(*started);
  {
    std::lock_guard lock(mu_);
    port_ = port;
    cmd_ = proc;
  }
  // Written down so that the next client start can end this server if we cannot.
  if (auto start_time = proc->StartTime()) {
    fs::create_directories(fs::path(PidFile()).parent_path(), ec);
    if (auto st = os::WriteFileAtomic(PidFile(), os::FormatProcessRecord(proc->Pid(), *start_time),
                                      fs::perms::owner_read | fs::perms::owner_write);
        !st) {
      log_.Warn("record appium pid failed", log::Err(st.error()));
    }
  }

  WaitForMarker(ctx);
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto st = WaitForStatus(ctx, port); !st) {
    if (!ctx.Done()) Terminate(proc);
    return st;
  }
  healthy_.store(true);
  log_.Info("appium ready", log::Int("pid", proc->Pid()),
            log::String("url", fmt::format("http://127.0.0.1:{}", port)));
  return Ok();
}

void Server::WaitForMarker(const Context& ctx) {
  const std::string marker =
      (fs::path(root_dir_) / "appium" / ".corvalt_appium" / ".extracted").string();
  if (Exists(marker)) return;
  log_.Info("waiting for appium bundle to extract");
  const auto until = Now() + kMarkerWait;
  while (Now() < until) {
    if (!Wait(ctx, kMarkerStep, WaitKind::kMarker)) return;
    if (Exists(marker)) {
      log_.Info("appium bundle extracted");
      return;
    }
  }
  log_.Warn("appium extraction marker still absent; starting anyway",
            log::Duration("waited", std::chrono::nanoseconds(kMarkerWait)));
}

Status Server::WaitForStatus(const Context& ctx, int port) {
  const std::string url = fmt::format("http://127.0.0.1:{}/status", port);
  const auto until = Now() + kReadyWait;
  while (Now() < until) {
    auto status = options_.probe ? options_.probe(ctx, url) : DirectGet(ctx, url);
    if (status && *status == 200) return Ok();
    if (!Wait(ctx, kProbeGap, WaitKind::kProbe)) {
      return Fail(ctx.Err().value_or(kErrCanceled));
    }
  }
  return Failf("appium /status not 200 within {}", Span(kReadyWait));
}

}  // namespace corvalt::client::appium
