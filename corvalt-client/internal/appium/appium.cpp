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
#include "foundation/os/procinfo.h"
#include "foundation/os/recorded.h"
#include "foundation/os/write_file.h"

namespace corvalt::client::appium {

namespace {

namespace fs = std::filesystem;

// Where the server listens and is dialed.
constexpr std::string_view kHost = "127.0.0.1";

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

Server::Server(std::string root_dir, std::string data_dir, bool delegate_ssl, log::Logger logger,
               Options options)
    : root_dir_(std::move(root_dir)),
      data_dir_(std::move(data_dir)),
      delegate_ssl_(delegate_ssl),
      options_(WithDefaults(std::move(options))),
      log_(std::move(logger)) {}

// A server still running when the module goes away without its stop ends with it.
Server::~Server() { Stop(Context::Background()); }

bool Server::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon() && !cfg.IsMobileDisabled;
}

std::string Server::Program() const { return (fs::path(root_dir_) / "appium" / "appium").string(); }

std::string Server::PidFile() const { return (fs::path(data_dir_) / "appium.pid").string(); }

std::string Server::URL() const {
  std::lock_guard lock(mu_);
  return port_ == 0 ? std::string() : fmt::format("http://{}:{}", kHost, port_);
}

int Server::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

bool Server::Healthy() const {
  std::lock_guard lock(mu_);
  return sup_ && sup_->Ready();
}

void Server::Precheck(const log::Logger& logger) const {
  if (!Exists(Program())) logger.Warn("appium binary missing", log::String("path", Program()));
}

Status Server::Start(const Context& ctx) {
  std::shared_ptr<supervise::Supervisor> sup;
  {
    std::lock_guard lock(mu_);
    if (sup_ && !stopped_) return Ok();
    stopped_ = false;
    sup_ = sup = std::make_shared<supervise::Supervisor>(ProgramFor(), log_);
  }
  sup->Start(ctx);
  return Ok();
}

Status Server::Stop(const Context&) {
  std::shared_ptr<supervise::Supervisor> sup;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    sup = sup_;
  }
  if (sup) sup->Stop();
  return Ok();
}

void Server::Recheck() {
  std::shared_ptr<supervise::Supervisor> sup;
  {
    std::lock_guard lock(mu_);
    sup = sup_;
  }
  if (sup) sup->Recheck();
}

supervise::Program Server::ProgramFor() {
  supervise::Program p;
  p.name = "appium";
  p.launch = [this](const Context& ctx) { return Launch(ctx); };
  p.await_ready = [this](const Context& ctx, os::Process& proc) { return AwaitReady(ctx, proc); };
  p.reset_when_ready = true;
  p.on_ended = [this](const os::Process& proc) { Forget(proc); };
  p.on_restart = [this](const Status&, std::chrono::milliseconds wait, int64_t) {
    log_.Warn("appium exited; restarting", log::Duration("backoff", wait));
  };
  p.hold_off = [this]() -> std::optional<std::chrono::milliseconds> {
    if (missing_program_.load()) return kMissingRecheck;
    return std::nullopt;
  };
  p.backoff = Backoff(kFirstBackoff, kMaxBackoff);
  p.stop_grace = options_.stop_grace;
  p.say_stops = false;
  p.timer = options_.timer;
  return p;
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

bool Server::Wait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) const {
  return options_.wait(ctx, d, kind);
}

SteadyTime Server::Now() const { return options_.now(); }

void Server::Forget(const os::Process& proc) {
  std::error_code ec;
  auto rec = os::ReadFile(PidFile(), 256);
  if (rec) {
    auto parsed = os::ParseProcessRecord(*rec);
    if (parsed && parsed->pid == proc.Pid()) fs::remove(PidFile(), ec);
  }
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

Result<std::unique_ptr<os::Process>> Server::Launch(const Context& ctx) {
  const std::string program = Program();
  // While the program is not installed a try is only a look-up; the stray server it would end
  // can only be one recorded by an earlier try, which found nothing to start either.
  if (std::error_code ec; missing_program_.load() && !fs::exists(program, ec)) {
    Error err = MissingProgram(ec);
    Failed(err);
    return Fail(err);
  }
  EndRecorded();

  int port = 0;
  {
    auto l = net::Listener::Listen(kHost, 0);
    if (!l) {
      Error err = Error::Wrap(l.error(), "allocate port");
      if (!ctx.Done()) Failed(err);
      return Fail(err);
    }
    port = l->Port();
  }

  if (std::error_code ec; !fs::exists(program, ec)) {
    missing_program_.store(true);
    Error err = MissingProgram(ec);
    if (!ctx.Done()) Failed(err);
    return Fail(err);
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
      .args = {"--address", std::string(kHost), "--port", std::to_string(port), "--log", log_file,
               "--log-level", "info", "--log-no-colors", "--log-timestamp", "--allow-insecure",
               "uiautomator2:chromedriver_autodownload,*:custom_geckodriver_executable"},
      .env = Environment(),
      .dir = (fs::path(root_dir_) / "appium").string(),
      .stdin_mode = os::Stdio::kNull,
      .stdout_mode = os::Stdio::kNull,
      .stderr_mode = os::Stdio::kNull,
  });
  if (!started) {
    Error err = Error::Wrap(started.error(), "start appium");
    if (!ctx.Done()) Failed(err);
    return Fail(err);
  }
  os::Process& proc = **started;
  {
    std::lock_guard lock(mu_);
    port_ = port;
    pid_ = proc.Pid();
  }
  // Written down so that the next client start can end this server if we cannot.
  if (auto start_time = proc.StartTime()) {
    fs::create_directories(fs::path(PidFile()).parent_path(), ec);
    if (auto st = os::WriteFileAtomic(PidFile(), os::FormatProcessRecord(proc.Pid(), *start_time),
                                      fs::perms::owner_read | fs::perms::owner_write);
        !st) {
      log_.Warn("record appium pid failed", log::Err(st.error()));
    }
  }

  return started;
}

Status Server::AwaitReady(const Context& ctx, os::Process& proc) {
  WaitForMarker(ctx);
  if (auto err = ctx.Err()) return Fail(*err);
  int port;
  {
    std::lock_guard lock(mu_);
    port = port_;
  }
  if (auto st = WaitForStatus(ctx, port, proc); !st) {
    // The supervisor ends the server that never became ready.
    if (!ctx.Done()) Failed(st.error());
    return st;
  }
  log_.Info("appium ready", log::Int("pid", proc.Pid()),
            log::String("url", fmt::format("http://{}:{}", kHost, port)));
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

Status Server::WaitForStatus(const Context& ctx, int port, os::Process& proc) {
  const std::string url = fmt::format("http://{}:{}/status", kHost, port);
  const int pid = proc.Pid();
  const auto until = Now() + kReadyWait;
  bool foreign_answer = false;
  while (Now() < until) {
    auto status = options_.probe ? options_.probe(ctx, url) : DirectGet(ctx, url);
    if (status && *status == 200) {
      // The port was free when picked, not reserved: until our server binds it, another program
      // that took it meanwhile may be the one answering, and the runs would then be sent there.
      // Our server then cannot bind and ends, which ends this start; the next picks another
      // port.
      if (os::ProcessTreeListensOn(pid, kHost, port)) return Ok();
      if (!foreign_answer) {
        log_.Warn("appium port answered by another program; waiting for the server itself",
                  log::Int("port", port));
        foreign_answer = true;
      }
    }
    // A server that ended (one that could not bind its port, say) will not become ready: the
    // supervisor restarts it after its back-off instead of after the rest of the limit. It is
    // not reaped here, so that its group can still be ended, and its exit status is not known.
    if (auto exited = proc.WaitExitedFor(std::chrono::milliseconds(0)); exited && *exited) {
      return Failf("appium exited before it was ready");
    }
    if (!Wait(ctx, kProbeGap, WaitKind::kProbe)) {
      return Fail(ctx.Err().value_or(kErrCanceled));
    }
  }
  return Failf("appium /status not 200 within {}", Span(kReadyWait));
}

}  // namespace corvalt::client::appium
