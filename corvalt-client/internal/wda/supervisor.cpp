/*
 * Starts, watches and ends one WebDriverAgent session per udid table entry. Start and
 * StartInstalled prepare the device and call Launch, which enters a Session in the table, gives it
 * a thread executing Run, and polls until the runner answers. Run owns the child processes; it
 * removes the entry and cancels `done` once they are gone, which is what StopSession and WaitReady
 * listen for. `mu_` guards the session table and `tasks_mu_` the thread list, and neither is held
 * while waiting for a session or joining a thread.
 */
#include "corvalt-client/internal/wda/supervisor.h"

#include <atomic>

#include <fmt/format.h>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/ios/cli.h"
#include "corvalt-client/internal/ios/mount.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/http.h"

namespace corvalt::client::wda {

namespace {

std::string LoopbackURL(int port) { return fmt::format("http://127.0.0.1:{}", port); }

// Runner log lines at level "error" that only say a forwarded connection closed.
bool BenignRunnerNoise(std::string_view msg) {
  return msg.find("close clientConn") != std::string_view::npos ||
         msg.find("close deviceConn") != std::string_view::npos;
}

// The "level" and "msg" members (names in any case) of a JSON object line.
bool DecodeLogLine(std::string_view line, std::string& level, std::string& msg) {
  // The empty check must come before front(), which is undefined on an empty view. Plain text
  // lines are turned away by their first character, before any JSON work.
  if (line.empty() || line.front() != '{' || !json::Valid(line)) return false;
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  bool have_level = false, have_msg = false;
  // The first string member that matches is kept. nlohmann::json sorts its keys, so with both
  // "LEVEL" and "level" present it is "LEVEL" that counts, wherever it stood in the line.
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) continue;
    if (!have_level && net::EqualFold(k, "level")) {
      level = v.get<std::string>();
      have_level = true;
    } else if (!have_msg && net::EqualFold(k, "msg")) {
      msg = v.get<std::string>();
      have_msg = true;
    }
  }
  // True says only that the line was an object: `level` and `msg` stay empty when their members
  // are absent or not strings, and Drain then logs the line at debug.
  return true;
}

// Tells a caller that gave up from a launch that failed, since only the latter earns a recovery.
// The error's kind counts as well as the context, so a step that reports cancellation or a passed
// deadline also ends the attempt.
bool ContextEnded(const Context& ctx, const Error& err) {
  return ctx.Done() || err.Is(kErrCanceled) || err.Is(kErrDeadlineExceeded);
}

}  // namespace

Clock Clock::Real() {
  return {.now = [] { return SteadyClock::now(); },
          .wait = SleepWait};
}

// Shared by the table, the thread executing Run and the task list, so it outlives its table entry.
// `cancel` asks the session to end; `done` tells that it has.
struct WdaSupervisor::Session {
  std::string udid;
  int host_port = 0;
  int mjpeg_port = 0;  // set before the session enters the table, never changed after
  std::function<void()> cancel;
  // Cancelled when the session's processes are gone and its entry has left the table.
  Context::WithCancelResult done = Context::Background().WithCancel();
  // Set after Run has returned, thus later than `done`. ReapTasks joins such a thread without a
  // noticeable wait.
  std::atomic<bool> task_finished{false};
};

WdaSupervisor::WdaSupervisor(SupervisorOptions options)
    : o_(std::move(options)),
      prober_(httpclient::Prober::NewProber(
          std::chrono::duration_cast<std::chrono::milliseconds>(kReadyProbeTimeout))) {}

// StopAll may give up waiting for a slow session, so the join of every thread must follow: the
// tasks use `this`, its mutexes and its table, and destroying a joinable std::thread terminates
// the program.
WdaSupervisor::~WdaSupervisor() {
  StopAll();
  ReapTasks(true);
}

// The request borrows raw pointers from `o_`, so it must not be used after the supervisor is gone.
WdaInstallRequest WdaSupervisor::InstallRequest(const std::string& udid,
                                                const std::string& url) const {
  return {.CLI = o_.cli.get(),
          .HTTP = o_.http.get(),
          .Marks = o_.marks.get(),
          .Log = o_.log,
          .DataDir = o_.data_dir,
          .UDID = udid,
          .PresignedURL = url};
}

std::string WdaSupervisor::URL(const std::string& udid) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(udid);
  return it == sessions_.end() ? "" : LoopbackURL(it->second->host_port);
}

int WdaSupervisor::MjpegPortFor(const std::string& udid) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(udid);
  return it == sessions_.end() ? 0 : it->second->mjpeg_port;
}

Result<std::string> WdaSupervisor::Start(const Context& ctx, const std::string& udid,
                                         const devices::IosWdaDetails& details) {
  return StartWith(ctx, udid, &details);
}

Result<std::string> WdaSupervisor::StartWith(const Context& ctx, const std::string& udid,
                                             const devices::IosWdaDetails* details) {
  // This lookup precedes the check of `details`, so a null pointer is accepted while a session is
  // in the table.
  if (auto url = URL(udid); !url.empty()) return url;
  if (details == nullptr) return Failf("wda details missing in payload");

  o_.log.Info("wda: ensuring WebDriverAgent is installed", log::String("udid", udid));
  if (auto st = EnsureWdaInstalled(ctx, InstallRequest(udid, details->WdaPresignedURL)); !st) {
    o_.log.Warn("wda: could not ensure WebDriverAgent is installed", log::String("udid", udid),
                log::Err(st.error()));
    return Fail(st.error());
  }
  o_.log.Info("wda: waiting for ios tunnel", log::String("udid", udid));
  if (auto st = WaitForTunnel(ctx, udid); !st) {
    o_.log.Warn("wda: tunnel not ready", log::String("udid", udid), log::Err(st.error()));
    return Fail(Error::Wrap(st.error(), "wait tunnel"));
  }
  auto port = o_.ports->PortFor(udid);
  if (!port) return Fail(Error::Wrap(port.error(), "allocate wda port"));
  if (!port->persisted) {
    // The port is good for this launch; only its reuse after a restart of the client is lost.
    o_.log.Warn("wda: could not remember the host port", log::String("udid", udid),
                log::Int("port", port->port), log::Err(port->persisted.error()));
  }
  auto url = Launch(ctx, udid, port->port);
  // The error is read only when `url` holds none. A readiness timeout is an ordinary failure and
  // goes on to the recovery; a cancelled caller gets its error back with no reinstall.
  if (url || ContextEnded(ctx, url.error())) return url;
  o_.log.Warn("wda: launch failed, reinstalling and retrying", log::String("udid", udid),
              log::Err(url.error()));
  Recover(ctx, udid, details);
  // The second launch keeps the host port of the first, and its result is final, whether or not
  // the recovery's steps worked.
  return Launch(ctx, udid, port->port);
}

Result<std::string> WdaSupervisor::StartInstalled(const Context& ctx, const std::string& udid) {
  if (auto url = URL(udid); !url.empty()) return url;
  // Asked first, so a device without the app fails at once instead of after a tunnel wait of up to
  // 30 seconds.
  if (!RunnerAppPresent(ctx, *o_.cli, udid)) {
    return Failf("wda not installed on {} (run an execution once to install it)", udid);
  }
  o_.log.Info("wda: waiting for ios tunnel", log::String("udid", udid));
  if (auto st = WaitForTunnel(ctx, udid); !st) {
    return Fail(Error::Wrap(st.error(), "wait tunnel"));
  }
  auto port = o_.ports->PortFor(udid);
  if (!port) return Fail(Error::Wrap(port.error(), "allocate wda port"));
  if (!port->persisted) {
    o_.log.Warn("wda: could not remember the host port", log::String("udid", udid),
                log::Int("port", port->port), log::Err(port->persisted.error()));
  }
  return Launch(ctx, udid, port->port);
}

// Lists the tunnels until the output contains the udid. A failed listing counts as "not yet". If
// listings took no time there would be 60 of them, at 0, 0.5 and so on up to 29.5 seconds; at 30
// the deadline check ends the loop.
Status WdaSupervisor::WaitForTunnel(const Context& ctx, const std::string& udid) {
  const SteadyTime deadline = o_.clock.now() + kTunnelWait;
  while (o_.clock.now() < deadline) {
    auto out = o_.cli->RunWithTimeout(ctx, kTunnelListTimeout, {"tunnel", "ls"});
    if (out && out->find(udid) != std::string::npos) return Ok();
    if (!o_.clock.wait(ctx, kTunnelPoll)) {
      return Fail(ctx.Err().value_or(kErrCanceled));
    }
  }
  return Failf("tunnel for {} not ready within 30s", udid);
}

Result<std::string> WdaSupervisor::Launch(const Context& ctx, const std::string& udid,
                                          int host_port) {
  // The session's context derives from the caller's, so cancelling `ctx` ends the session even
  // after a successful launch. Restart passes a detached context for this reason.
  auto session_ctx = ctx.WithCancel();
  auto s = std::make_shared<Session>();
  s->udid = udid;
  s->host_port = host_port;
  s->cancel = session_ctx.cancel;
  // Port 0 marks a session without a screen broadcast; the launch goes on, and Run skips that
  // forward.
  if (auto mjpeg = PortMgr::FreeLoopbackPort(); mjpeg) {
    s->mjpeg_port = *mjpeg;
  } else {
    o_.log.Warn("wda: no host port for the screen broadcast", log::String("udid", udid),
                log::Err(mjpeg.error()));
  }
  {
    // The entry must be in the table before the thread starts. If Run failed at once and looked
    // for its entry first, it would find nothing to erase, and the entry added afterwards would
    // remain for a dead session.
    std::lock_guard lock(mu_);
    sessions_[udid] = s;
  }
  // Each launch clears away the threads of sessions that have ended, so the list does not grow
  // with every restart.
  ReapTasks(false);
  {
    std::lock_guard lock(tasks_mu_);
    tasks_.emplace_back(s, std::thread([this, s, sctx = session_ctx.ctx] {
                          Run(s, sctx);
                          s->task_finished = true;
                        }));
  }
  o_.log.Info("wda: waiting for WebDriverAgent to become ready", log::String("udid", udid),
              log::Int("port", host_port));
  if (auto st = WaitReady(ctx, *s); !st) {
    o_.log.Warn("wda: not ready", log::String("udid", udid), log::Err(st.error()));
    // Stops exactly this session instead of looking it up by udid, and waits for its processes so
    // that a retry can bind the same host port.
    StopSession(s);
    return Fail(st.error());
  }
  o_.log.Info("wda: ready", log::String("udid", udid), log::Int("port", host_port));
  return LoopbackURL(host_port);
}

// Reads one child's output until it ends or a read fails. Reading must go on for the child's whole
// life, as a process blocks when it writes to a full pipe.
void WdaSupervisor::Drain(const std::string& stream, const std::string& udid,
                          os::PipeReader& pipe) const {
  os::LineReader lines(pipe, kMaxChildLine);
  for (;;) {
    auto line = lines.Next();
    if (!line || !*line) return;
    std::string level, msg;
    if (DecodeLogLine(**line, level, msg) && net::EqualFold(level, "error") &&
        !BenignRunnerNoise(msg)) {
      o_.log.Warn("wda runner error", log::String("stream", stream), log::String("udid", udid),
                  log::String("error", msg));
    } else {
      o_.log.Debug("wda child output", log::String("stream", stream), log::String("udid", udid),
                   log::String("line", **line));
    }
  }
}

// Body of the session's thread. Every way out passes through `finish`, without which StopSession
// would wait its full time and the table would keep a dead entry.
void WdaSupervisor::Run(const std::shared_ptr<Session>& s, const Context& sctx) {
  const std::string& udid = s->udid;
  std::vector<std::thread> helpers;
  std::unique_ptr<ios::Running> mjpeg;
  auto finish = [&] {
    // The kill comes before the joins because the drain thread returns only when its pipe ends.
    // That thread holds a bare pointer to `mjpeg`, which therefore must live until the join.
    if (mjpeg) {
      mjpeg->Kill();
      (void)mjpeg->Wait();
    }
    for (auto& t : helpers) t.join();
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(udid);
      // Erases only its own entry: a session that took longer to end than StopSession waits may
      // find a newer one under the same udid.
      if (it != sessions_.end() && it->second == s) sessions_.erase(it);
    }
    // Last, so that whoever sees `done` cancelled finds the processes reaped and the entry gone.
    s->done.cancel();
  };

  auto runner = o_.cli->Stream(
      sctx, {"runwda", "--bundleid", std::string(kRunnerBundle), "--testrunnerbundleid",
             std::string(kRunnerBundle), "--xctestconfig", std::string(kXcTestConfig), "--env",
             fmt::format("USE_PORT={}", kRunnerDevicePort), "--udid", udid});
  if (!runner) {
    o_.log.Warn("wda runwda failed to start", log::String("udid", udid), log::Err(runner.error()));
    return finish();
  }
  std::shared_ptr<ios::Running> run_proc = std::move(*runner);
  helpers.emplace_back([this, run_proc, udid] { Drain("runwda", udid, run_proc->Output()); });

  auto forward = o_.cli->Stream(sctx, {"forward", std::to_string(s->host_port),
                                       std::to_string(kRunnerDevicePort), "--udid", udid});
  if (!forward) {
    o_.log.Warn("wda forward failed to start", log::String("udid", udid),
                log::Err(forward.error()));
    // The runner is already being drained, so it has to be killed here or the join in `finish`
    // would last as long as the runner does.
    run_proc->Kill();
    (void)run_proc->Wait();
    return finish();
  }
  std::shared_ptr<ios::Running> fwd_proc = std::move(*forward);
  helpers.emplace_back([this, fwd_proc, udid] { Drain("forward", udid, fwd_proc->Output()); });

  if (s->mjpeg_port != 0) {
    auto m = o_.cli->Stream(sctx, {"forward", std::to_string(s->mjpeg_port),
                                   std::to_string(kMjpegDevicePort), "--udid", udid});
    // A failure here is only logged, and no thread below watches this forward, so its exit does
    // not end the session. The port stays recorded either way.
    if (m) {
      mjpeg = std::move(*m);
      helpers.emplace_back(
          [this, p = mjpeg.get(), udid] { Drain("mjpeg-forward", udid, p->Output()); });
      o_.log.Info("wda: screen broadcast forwarding set up", log::String("udid", udid),
                  log::Int("host_port", s->mjpeg_port), log::Int("device_port", kMjpegDevicePort));
    } else {
      o_.log.Warn("wda: screen broadcast forward failed to start", log::String("udid", udid),
                  log::Err(m.error()));
    }
  }
  o_.log.Info("wda session started", log::String("udid", udid), log::Int("port", s->host_port),
              log::Int("runwda_pid", run_proc->Pid()), log::Int("forward_pid", fwd_proc->Pid()));

  // The first of: the session's context ends, the forward exits, the runner exits.
  auto ended = Context::Background().WithCancel();
  auto on_cancel = sctx.OnCancel(ended.cancel);
  std::thread run_wait([run_proc, e = ended.cancel] {
    (void)run_proc->Wait();
    e();
  });
  std::thread fwd_wait([fwd_proc, e = ended.cancel] {
    (void)fwd_proc->Wait();
    e();
  });
  // SleepFor returns true when the full hour passed and false once the context ended, so the loop
  // simply sleeps until one of the three events.
  while (ended.ctx.SleepFor(std::chrono::hours(1))) {
  }
  // Whichever event came first, both processes are killed, since each waiting thread returns only
  // when its own process has exited.
  run_proc->Kill();
  fwd_proc->Kill();
  run_wait.join();
  fwd_wait.join();
  on_cancel.reset();
  o_.log.Info("wda session ended", log::String("udid", udid));
  finish();
}

// Polls "/status" about once a second for 90 seconds. A refused connection and a status other than
// 200 both mean "try again"; the timeout error set up front stands unless another outcome replaces
// it.
Status WdaSupervisor::WaitReady(const Context& ctx, const Session& s) {
  const std::string url = LoopbackURL(s.host_port) + "/status";
  const SteadyTime deadline = o_.clock.now() + kReadyWait;
  // Polls and waits end as soon as the session is over.
  auto probe = ctx.WithCancel();
  auto on_done = s.done.ctx.OnCancel(probe.cancel);
  Status result = Failf("wda /status not 200 within 1m30s");
  while (o_.clock.now() < deadline) {
    if (auto resp = prober_->Get(probe.ctx, url); resp && resp->status == 200) {
      result = Ok();
      break;
    }
    if (!o_.clock.wait(probe.ctx, kReadyPoll)) {
      // `probe` ends in both cases, so the caller's own context is asked: if it has an error the
      // caller gave up, otherwise the session ended by itself.
      if (auto err = ctx.Err()) {
        result = Fail(*err);
      } else {
        result = Failf("wda runner exited before becoming ready");
      }
      break;
    }
  }
  on_done.reset();
  probe.cancel();
  return result;
}

// Each step is tried even when an earlier one failed, and failures are only logged: the launch
// that follows decides the outcome.
void WdaSupervisor::Recover(const Context& ctx, const std::string& udid,
                            const devices::IosWdaDetails* details) {
  HardReset(ctx, udid);
  if (!ios::IsImageMounted(ctx, *o_.cli, udid)) {
    o_.log.Warn("wda: developer image not mounted; re-mounting before reinstall",
                log::String("udid", udid));
    // A copy, because `o_` is const and the shared client and data folder have to be filled in.
    ios::MountSettings settings = o_.mount;
    settings.data_dir = o_.data_dir;
    settings.http = o_.http.get();
    if (auto st = ios::MountIfNeeded(ctx, *o_.cli, o_.log, settings, udid); !st) {
      o_.log.Warn("wda: developer image re-mount failed", log::String("udid", udid),
                  log::Err(st.error()));
    }
  }
  auto req = InstallRequest(udid, details ? details->WdaPresignedURL : "");
  if (auto st = ReinstallWda(ctx, req); !st) {
    o_.log.Warn("wda: reinstall failed", log::String("udid", udid), log::Err(st.error()));
  }
}

void WdaSupervisor::StopSession(const std::shared_ptr<Session>& s) {
  s->cancel();
  // True means the whole wait passed without `done`, so the processes may still be there when this
  // returns.
  if (s->done.ctx.SleepFor(kStopWait)) {
    o_.log.Warn("wda: session still ending, its processes are reaped in the background",
                log::String("udid", s->udid));
  }
}

void WdaSupervisor::Stop(const std::string& udid) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(udid);
    if (it == sessions_.end()) return;
    s = it->second;
  }
  // Called after `mu_` is released: Run needs that mutex to erase its entry before it cancels
  // `done`, so holding it here would make the wait run to its limit.
  StopSession(s);
}

void WdaSupervisor::StopAll() {
  std::vector<std::string> udids;
  {
    std::lock_guard lock(mu_);
    // The udids are copied because Stop takes `mu_` itself and sessions leave the table meanwhile.
    // Stops run one after another, so three stuck sessions take about 30 seconds.
    for (const auto& [udid, _] : sessions_) udids.push_back(udid);
  }
  for (const auto& udid : udids) Stop(udid);
}

void WdaSupervisor::HardReset(const Context& ctx, const std::string& udid) {
  Stop(udid);
  auto kill =
      o_.cli->RunCombined(ctx, kKillTimeout, {"kill", std::string(kRunnerBundle), "--udid", udid});
  if (kill.status) return;
  // The kill's failure is not returned. The process listing only enriches the warning, and
  // "unknown" remains when the listing fails too.
  std::string presence = "unknown";
  if (auto ps = o_.cli->RunWithTimeout(ctx, kPsTimeout, {"ps", "--udid", udid}); ps) {
    presence = ps->find(kRunnerBundle) != std::string::npos ? "running" : "not-running";
  }
  o_.log.Warn("wda hard reset: on-device kill failed", log::String("udid", udid),
              log::Err(kill.status.error()), log::String("out", kill.output),
              log::String("runner_presence", presence));
}

Result<std::string> WdaSupervisor::Restart(const Context& ctx, const std::string& udid,
                                           const devices::IosWdaDetails& details) {
  o_.log.Info("wda: restart requested", log::String("udid", udid));
  // Must precede the start, which would otherwise find the old session in the table and return its
  // URL without launching anything.
  HardReset(ctx, udid);
  // The new session outlives the request that asked for it, keeping its request values.
  const Context launch = Context::Background().WithValues(ctx.Values());
  // Without a download address nothing can be installed, so the app already on the device is used,
  // with a single launch.
  if (!details.WdaPresignedURL.empty()) return Start(launch, udid, details);
  return StartInstalled(launch, udid);
}

// Threads are moved out under the lock and joined after it, so a long join does not hold up a
// launch that wants to add its own. With `all` set, unfinished tasks are waited for as well.
void WdaSupervisor::ReapTasks(bool all) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (all || it->first->task_finished) {
        finished.push_back(std::move(it->second));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.join();
}

}  // namespace corvalt::client::wda
