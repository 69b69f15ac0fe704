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

// Copies one output pipe of a driver into its tail until the pipe ends or is cancelled.
void Drain(os::PipeReader* in, TailBuffer* tail) {
  if (in == nullptr) return;
  char buf[4096];
  for (;;) {
    auto n = in->Read(buf, sizeof buf);
    if (!n || *n == 0) return;
    tail->Write(std::string_view(buf, *n));
  }
}

}  // namespace

// The output readers of one started driver.
struct Daemon::Readers {
  std::thread out, err;
  void Join(os::Process* proc) {
    // A grandchild that left the group may still hold the pipes: the reads are ended here.
    if (proc != nullptr) {
      if (proc->Stdout()) proc->Stdout()->Cancel();
      if (proc->Stderr()) proc->Stderr()->Cancel();
    }
    if (out.joinable()) out.join();
    if (err.joinable()) err.join();
  }
};

Probe TCPProbe(int port) {
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  return [addr, port](const Context& ctx, int pid) {
    if (!os::ProcessTreeListensOn(pid, port)) return false;
    // No time-out of its own: the context bounds it. A day stands for "none".
    return static_cast<bool>(net::DialTCP(ctx, addr, std::chrono::hours(24)));
  };
}

void TailBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  for (char c : data) {
    if (c == '\0') continue;
    if (c != '\n') {
      // A driver that never ends its line must not make us grow: the rest of a long line goes.
      if (partial_.size() < kTailLineBytes) {
        partial_.push_back(c);
      } else if (c != '\r') {  // carriage returns before the newline are dropped anyway
        partial_cut_ = true;
      }
      continue;
    }
    std::string line = std::move(partial_);
    partial_.clear();
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (partial_cut_) line += kTailCutMark;
    partial_cut_ = false;
    if (line.empty()) continue;
    lines_.push_back(std::move(line));
    if (lines_.size() > max_) lines_.erase(lines_.begin());
  }
}

std::vector<std::string> TailBuffer::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out = lines_;
  if (partial_.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
    out.push_back(partial_cut_ ? partial_ + std::string(kTailCutMark) : partial_);
  }
  return out;
}

Daemon::Daemon(std::string name, std::string binary, std::vector<std::string> args, Probe probe,
               log::Logger log, Options options)
    : name_(std::move(name)),
      binary_(std::move(binary)),
      args_(std::move(args)),
      probe_(std::move(probe)),
      log_(std::move(log)),
      options_(std::move(options)) {}

Daemon::~Daemon() {
  bool started;
  {
    std::lock_guard lock(mu_);
    started = started_;
  }
  if (started) Stop(Context::Background());
  if (task_.joinable()) task_.join();
}

void Daemon::SetGracefulStop(GracefulStop graceful) { graceful_ = std::move(graceful); }

void Daemon::SetEnv(std::vector<std::string> env) { env_ = std::move(env); }

int Daemon::Pid() const {
  std::lock_guard lock(mu_);
  return cmd_ ? cmd_->Pid() : 0;
}

bool Daemon::Wait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) const {
  if (options_.wait) return options_.wait(ctx, d, kind);
  return ctx.SleepFor(d);
}

SteadyTime Daemon::Now() const { return options_.now ? options_.now() : SteadyClock::now(); }

void Daemon::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  auto [run, cancel] = ctx.WithCancel();
  cancel_ = cancel;
  auto [done, close_done] = Context::Background().WithCancel();
  done_ = done;
  close_done_ = close_done;
  task_ = std::thread([this, run = run] { Supervise(run); });
}

void Daemon::Stop(const Context& ctx) {
  std::function<void()> cancel;
  Context done = Context::Background();
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    cancel = cancel_;
    done = done_;
  }
  if (!stopping_.exchange(true)) RequestGracefulStop(ctx);
  cancel();
  std::shared_ptr<os::Process> current;
  {
    std::lock_guard lock(mu_);
    current = cmd_;
  }
  if (current) (void)current->TerminateGroup(options_.kill_grace);
  // Until the supervision task has ended or the caller's context does.
  auto [wait, end_wait] = ctx.WithCancel();
  auto on_done = done.OnCancel(end_wait);
  while (!wait.Done()) wait.SleepFor(std::chrono::hours(1));
  end_wait();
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
  Context done = Context::Background();
  {
    std::lock_guard lock(mu_);
    done = done_;
  }
  // The first of: the grace, the end of the stop's context, the end of the supervision task.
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

void Daemon::Supervise(const Context& ctx) {
  Backoff backoff(kFirstBackoff, kMaxBackoff);
  for (;;) {
    std::shared_ptr<os::Process> proc;
    Readers readers;
    if (auto st = SpawnAndWaitReady(ctx, proc, readers); st) {
      backoff.Reset();
    } else if (!ctx.Done()) {
      log_.Debug("daemon failed to start", log::String("daemon", name_), log::Err(st.error()));
    }
    if (proc) {
      while (!ctx.Done()) {
        auto exited = proc->WaitExitedFor(std::chrono::milliseconds(250));
        if (!exited || *exited) break;
      }
      // The driver's whole group goes, also what it left running when it exited by itself.
      (void)proc->TerminateGroup(options_.kill_grace);
      if (proc->Stdin()) proc->Stdin()->Close();
      readers.Join(proc.get());
      std::lock_guard lock(mu_);
      if (cmd_ == proc) cmd_.reset();
    }
    healthy_.store(false);
    if (ctx.Done() || stopping_.load()) break;
    log_.Debug("daemon exited; restarting", log::String("daemon", name_),
               log::Duration("backoff", backoff.Peek()));
    if (!Wait(ctx, backoff.Next(), WaitKind::kBackoff)) break;
  }
  close_done_();
}

Status Daemon::SpawnAndWaitReady(const Context& ctx, std::shared_ptr<os::Process>& proc,
                                 Readers& readers) {
  if (std::error_code ec; !fs::exists(binary_, ec)) {
    auto cause =
        Error::New(ec && ec != std::errc::no_such_file_or_directory ? ec.message()
                                                                    : "no such file or directory");
    return Fail(Error::Wrap(cause, "stat " + binary_));
  }
  if (auto err = ctx.Err()) return Fail(*err);

  auto tail = std::make_shared<TailBuffer>(kTailLines);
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
  if (!started) return Fail(appcontrol::Wrap(started.error(), binary_));
  proc = std::move(*started);
  readers.out = std::thread([in = proc->Stdout(), tail] { Drain(in, tail.get()); });
  readers.err = std::thread([in = proc->Stderr(), tail] { Drain(in, tail.get()); });
  {
    std::lock_guard lock(mu_);
    cmd_ = proc;
  }

  Status ready = Failf("daemon {} not ready within {}", name_, Span(kReadyWait));
  for (const auto until = Now() + kReadyWait; Now() < until;) {
    if (probe_(ctx, proc->Pid())) {
      ready = Ok();
      break;
    }
    // A driver that ended (one that could not bind its port, say) will not become ready: the
    // restart's pause then grows instead of each crash following a short wait.
    if (auto exited = proc->WaitExitedFor(std::chrono::milliseconds(0)); exited && *exited) {
      ready = Failf("daemon {} exited before it was ready", name_);
      break;
    }
    if (!Wait(ctx, kProbeGap, WaitKind::kProbe)) {
      ready = Fail(ctx.Err().value_or(kErrCanceled));
      break;
    }
  }
  if (!ready) {
    (void)proc->TerminateGroup(options_.kill_grace);
    readers.Join(proc.get());
    if (auto lines = tail->Snapshot(); !lines.empty()) {
      log_.Warn("daemon output before readiness failure", log::String("daemon", name_),
                log::Strings("output", std::move(lines)));
    }
    return ready;
  }
  // From here on the output is only drained, never looked at.
  healthy_.store(true);
  log_.Info("daemon ready", log::String("daemon", name_), log::Int("pid", proc->Pid()));
  return Ok();
}

}  // namespace corvalt::client::daemon
