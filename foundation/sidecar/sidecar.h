// The supervisor of a Node.js sidecar that both programs run (the API-step sidecar): it keeps one
// child running, learns the child's port from its first output line, checks its "/health" and
// starts it again with a growing wait whenever it ends. An ended child's whole process group goes
// with it, so nothing it started outlives it. A runtime that is not installed is said once and
// looked for again at a long interval (or at once when Recheck says something was installed),
// each look costing a look-up rather than a process start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/base/backoff.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::os {
class Process;
}
namespace corvalt::net {
class Client;
}

namespace corvalt::sidecar {

// The name callers know the wait seam by.
using WaitFunc = Wait;

struct SupervisorConfig {
  std::string NodePath;          // "node" when empty
  std::string EntryPath;         // the sidecar's script
  std::string Host;              // where it listens and is reached; "127.0.0.1" when empty
  std::vector<std::string> Env;  // extra "KEY=VALUE" entries, after everything else
  std::chrono::milliseconds InitialBackoff{500};
  std::chrono::milliseconds MaxBackoff{15000};
  std::chrono::milliseconds HealthCheckInterval{30000};  // 0: no health checks
  // How often a runtime that is not installed is looked for again.
  std::chrono::milliseconds MissingRecheck{std::chrono::minutes(10)};
  // At a stop the child's group gets SIGTERM, and SIGKILL when the child is still up after this.
  std::chrono::milliseconds StopGracePeriod{5000};
  // Entries that come right after the program's own environment, before BT_API_STEP_HOST (the
  // runtime's own options, such as NODE_OPTIONS).
  std::vector<std::string> RuntimeEnv;
  // Rewrites the error of a failed start before it is logged and counted (the client marks a
  // start refused by an application-control policy); none: the error as it is.
  std::function<Error(const Error&)> WrapStartError;
  // Runs `fn` once `d` has passed, on a thread of the caller's, and returns what drops the call
  // while it has not run yet (true then). With it the supervision keeps no thread of its own: a
  // life of the sidecar runs in such a call, and the wait before the next life is one. Without
  // it (or with an injected wait) the supervision runs on a thread of its own.
  using Scheduler =
      std::function<std::function<bool()>(std::chrono::milliseconds d, std::function<void()> fn)>;
  Scheduler Schedule;
};

class SidecarSupervisor {
 public:
  SidecarSupervisor(SupervisorConfig cfg, log::Logger logger, WaitFunc wait = {});
  // Stops the loop if it still runs.
  ~SidecarSupervisor();
  SidecarSupervisor(const SidecarSupervisor&) = delete;
  SidecarSupervisor& operator=(const SidecarSupervisor&) = delete;

  // Starts the supervision loop (on its own thread, or in calls of the config's Schedule); later
  // calls do nothing. Ending `ctx` stops the
  // child and ends the loop as Stop() does.
  void Start(const Context& ctx);
  // Stops the running child's process group (SIGTERM, then SIGKILL after StopGracePeriod), ends
  // the loop and waits for it. Safe to call more than once, and before Start (then it only
  // prevents a later Start).
  void Stop();

  // Something may have installed the runtime: one found missing is looked for now rather than
  // at the end of its long wait.
  void Recheck();

  // "host:port" of the sidecar once it has announced its port, else "".
  std::string Address() const;
  bool Healthy() const { return health_ok_.load(); }
  int64_t RestartCount() const { return restart_count_.load(); }

 private:
  void Loop(Context ctx);
  // One life and the back-off after it, as a scheduled call; then the next is scheduled.
  void Step();
  void ScheduleStep(std::chrono::milliseconds d);
  // Marks the loop ended and wakes Stop; the last thing a loop does with this object.
  void FinishLoop();
  // Runs one child until it ends; the error is why it ended (none after a stop or status 0).
  Status RunChild(const Context& ctx);
  // Counts a life that ended with `err` and says that it is restarted after `backoff`.
  void LogEnd(const Error& err, std::chrono::milliseconds backoff);
  // The wait of the thread loop while the runtime is missing; false when `ctx` ended.
  bool WaitForRuntime(const Context& ctx);
  void ReadStdout(os::Process& proc);
  void ReadStderr(os::Process& proc);
  // One health check; logs and stores a change of the result.
  void CheckHealth(const Context& ctx);
  bool ProbeHealth(const Context& ctx, std::string* error);

  SupervisorConfig cfg_;
  log::Logger log_;
  WaitFunc wait_;
  std::unique_ptr<net::Client> http_;

  std::mutex mu_;  // guards the members below it
  bool started_ = false;
  bool stopped_ = false;
  bool loop_done_ = false;
  std::condition_variable loop_done_cv_;
  std::function<void()> cancel_loop_;
  std::thread loop_;
  std::once_flag join_once_;

  // The scheduled loop (with cfg_.Schedule): its context, set once by Start, and its back-off.
  std::optional<Context> loop_ctx_;
  Backoff backoff_;
  std::mutex step_mu_;             // guards pending_
  std::function<bool()> pending_;  // drops the scheduled step; empty while none
  bool injected_wait_ = false;

  std::atomic<int> port_{0};
  std::atomic<int64_t> restart_count_{0};
  std::atomic<bool> health_ok_{false};
  // The latest try found the runtime missing; `missing_said_` (the loop's own) once that was
  // logged, until the runtime is back.
  std::atomic<bool> runtime_missing_{false};
  bool missing_said_ = false;
  std::mutex recheck_mu_;  // guards recheck_
  std::condition_variable recheck_cv_;
  bool recheck_ = false;
  // Last: goes first, so it never runs on a half-destroyed supervisor.
  std::unique_ptr<Context::Callback> on_cancel_;
};

// Whether a line announces the port: a JSON object whose "event" is "listening" and whose "port"
// is an integer from 1 to 65535 (key names in any letter case, other keys ignored). Returns that
// port.
std::optional<int> ParseListeningLine(std::string_view line);

}  // namespace corvalt::sidecar
