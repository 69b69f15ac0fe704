#include "corvalt-client/internal/daemon/daemon.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "corvalt-client/internal/appcontrol/appcontrol.h"
#include "foundation/base/backoff.h"
#include "foundation/net/dial.h"
#include "foundation/os/process.h"
#include "foundation/os/procinfo.h"

namespace corvalt::client::daemon {

namespace {

namespace fs = std::filesystem;

// Go's way of writing a span of whole seconds: "45s", "1m0s".
std::string Span(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, (s % 3600) / 60, s % 60);
}

}  // namespace

Probe TCPProbe(int port) {
  // The program's own listener is looked for where it is dialed: another program may hold the
  // port on an address the program's listener does not take.
  static constexpr std::string_view kHost = "127.0.0.1";
  const std::string addr = fmt::format("{}:{}", kHost, port);
  return [addr, port](const Context& ctx, int pid) {
    if (!os::ProcessTreeListensOn(pid, kHost, port)) return false;
    // No time-out of its own: the context bounds it. A day stands for "none".
    return static_cast<bool>(net::DialTCP(ctx, addr, std::chrono::hours(24)));
  };
}

Daemon::Daemon(std::string name, std::string binary, std::vector<std::string> args, Probe probe,
               log::Logger log, Options options)
    : name_(std::move(name)),
      binary_(std::move(binary)),
      args_(std::move(args)),
      probe_(std::move(probe)),
      log_(std::move(log)),
      options_(std::move(options)),
      sup_(ProgramFor(), log_) {}

Daemon::~Daemon() {
  bool started;
  {
    std::lock_guard lock(mu_);
    started = started_;
  }
  if (started) Stop(Context::Background());
  sup_.Stop();
}

void Daemon::SetGracefulStop(GracefulStop graceful) { graceful_ = std::move(graceful); }

void Daemon::SetEnv(std::vector<std::string> env) { env_ = std::move(env); }

void Daemon::SetPrecondition(Precondition precondition, Backoff pause) {
  precondition_ = std::move(precondition);
  held_pause_ = pause;
}

int Daemon::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

bool Daemon::Wait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) const {
  return options_.wait(ctx, d, kind);
}

SteadyTime Daemon::Now() const { return options_.now(); }

supervise::Program Daemon::ProgramFor() {
  supervise::Program p;
  p.name = name_;
  p.launch = [this](const Context& ctx) { return Launch(ctx); };
  p.await_ready = [this](const Context& ctx, os::Process& proc) { return AwaitReady(ctx, proc); };
  p.reset_when_ready = true;
  p.on_ended = [this](const os::Process&) { Ended(); };
  // A daemon that was asked to stop is not started again when it ends.
  p.again = [this] { return !stopping_.load(); };
  p.on_restart = [this](const Status&, std::chrono::milliseconds wait, int64_t) {
    log_.Debug("daemon exited; restarting", log::String("daemon", name_),
               log::Duration("backoff", wait));
  };
  p.hold_off = [this]() -> std::optional<std::chrono::milliseconds> {
    if (!held_) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(held_pause_.Next());
  };
  p.backoff = Backoff(kFirstBackoff, kMaxBackoff);
  p.stop_grace = options_.kill_grace;
  p.say_stops = false;
  p.tail_lines = kTailLines;
  p.timer = options_.timer;
  return p;
}

void Daemon::Start(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  sup_.Start(ctx);
}

void Daemon::Stop(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
  }
  if (!stopping_.exchange(true) && (launched_.load() || !precondition_)) RequestGracefulStop(ctx);
  // Until the supervision has ended or the caller's context does; the driver goes either way.
  (void)sup_.Stop(ctx);
}

void Daemon::RequestGracefulStop(const Context& ctx) {
  if (!graceful_) return;
  {
    auto [req, cancel] = ctx.WithTimeout(kGracefulRequest);
    auto st = graceful_(req);
    cancel();
    if (!st) {
      log_.Debug("graceful stop request failed", log::String("daemon", name_),
                 log::Err(st.error()));
      return;
    }
  }
  const Context& done = sup_.Done();
  // The first of: the grace, the end of the stop's context, the end of the supervision.
  auto [wait, end_wait] = ctx.WithCancel();
  auto on_done = done.OnCancel(end_wait);
  const bool outlasted = Wait(wait, kGracefulExit, WaitKind::kGraceful);
  end_wait();
  if (done.Done()) {
    log_.Info("daemon exited on request", log::String("daemon", name_));
  } else if (outlasted && !ctx.Done()) {
    log_.Debug("daemon outlasted the graceful stop request", log::String("daemon", name_));
  }
}

Result<std::unique_ptr<os::Process>> Daemon::Launch(const Context& ctx) {
  ready_failed_ = false;
  ready_error_.reset();
  held_ = precondition_ && !precondition_(held_pause_.Peek());
  if (held_) return Failf("daemon {} held back", name_);
  auto fail = [&](Error err) -> Result<std::unique_ptr<os::Process>> {
    if (!ctx.Done()) {
      log_.Debug("daemon failed to start", log::String("daemon", name_), log::Err(err));
    }
    return Fail(std::move(err));
  };
  if (std::error_code ec; !fs::exists(binary_, ec)) {
    auto cause =
        Error::New(ec && ec != std::errc::no_such_file_or_directory ? ec.message()
                                                                    : "no such file or directory");
    return fail(Error::Wrap(cause, "stat " + binary_));
  }
  if (auto err = ctx.Err()) return fail(*err);

  // Standard input is a pipe whose writing end stays with us (close-on-exec) until the driver
  // has exited: some drivers end as soon as their input ends.
  auto started = os::Process::Start({
      .program = binary_,
      .args = args_,
      .env = env_,
      .dir = fs::path(binary_).parent_path().string(),
      .stdin_mode = os::Stdio::kPipe,
      .stdout_mode = os::Stdio::kPipe,
      .stderr_mode = os::Stdio::kPipe,
  });
  if (!started) return fail(appcontrol::Wrap(started.error(), binary_));
  launched_.store(true);
  std::lock_guard lock(mu_);
  pid_ = (*started)->Pid();
  return started;
}

Status Daemon::AwaitReady(const Context& ctx, os::Process& proc) {
  Status ready = Failf("daemon {} not ready within {}", name_, Span(kReadyWait));
  for (const auto until = Now() + kReadyWait; Now() < until;) {
    if (probe_(ctx, proc.Pid())) {
      ready = Ok();
      break;
    }
    // A driver that ended (one that could not bind its port, say) will not become ready: the
    // restart's pause then grows instead of each crash following a short wait.
    if (auto exited = proc.WaitExitedFor(std::chrono::milliseconds(0)); exited && *exited) {
      ready = Failf("daemon {} exited before it was ready", name_);
      break;
    }
    if (!Wait(ctx, kProbeGap, WaitKind::kProbe)) {
      ready = Fail(ctx.Err().value_or(kErrCanceled));
      break;
    }
  }
  if (!ready) {
    // The supervisor ends its group; its output is logged once read to the end (Ended).
    ready_failed_ = true;
    if (!ctx.Done()) ready_error_ = ready.error();
    return ready;
  }
  // From here on the output is only drained, never looked at.
  log_.Info("daemon ready", log::String("daemon", name_), log::Int("pid", proc.Pid()));
  return Ok();
}

void Daemon::Ended() {
  if (ready_failed_) {
    if (auto lines = sup_.State().tail; !lines.empty()) {
      log_.Warn("daemon output before readiness failure", log::String("daemon", name_),
                log::Strings("output", std::move(lines)));
    }
    if (ready_error_) {
      log_.Debug("daemon failed to start", log::String("daemon", name_), log::Err(*ready_error_));
    }
  }
  std::lock_guard lock(mu_);
  pid_ = 0;
}

}  // namespace corvalt::client::daemon
