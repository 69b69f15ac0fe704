// The supervisor of one local Windows desktop driver program (WinAppDriver, Tarnwick): starts it
// in its own folder with its standard input held open, keeps the last lines of its output for the
// log, decides readiness with a probe, restarts it with a growing pause whenever it exits (the
// shared supervisor, foundation/supervise), and stops it on request, politely first when the
// driver offers a way, then by ending its process group.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/backoff.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/supervise/supervisor.h"
#include "foundation/supervise/tail.h"

namespace corvalt::os {
class Process;
}

namespace corvalt::client::daemon {

inline constexpr size_t kTailLines = 20;
using supervise::kTailCutMark;
using supervise::kTailLineBytes;
inline constexpr auto kProbeGap = std::chrono::seconds(1);
inline constexpr auto kReadyWait = std::chrono::seconds(60);
inline constexpr auto kFirstBackoff = std::chrono::seconds(1);
inline constexpr auto kMaxBackoff = std::chrono::seconds(30);
inline constexpr auto kGracefulRequest = std::chrono::seconds(3);
inline constexpr auto kGracefulExit = std::chrono::seconds(4);
// How long a driver's group has after SIGTERM before it is killed.
inline constexpr auto kKillGrace = std::chrono::seconds(2);

// Readiness test of a started driver, given the driver's process id: true when it is ready.
using Probe = std::function<bool(const Context& ctx, int pid)>;
// Asks the driver to end by itself.
using GracefulStop = std::function<Status(const Context& ctx)>;

// Ready when the driver's own process tree listens on "127.0.0.1:<port>" and a connection to it
// opens (with the probe's context and no time-out of its own; it is closed at once). Another
// program that took the port before the driver could bind it is not the driver.
Probe TCPProbe(int port);

using supervise::TailBuffer;

struct Options {
  // An interruptible wait within a life (readiness probes) or a stop (the graceful grace): false
  // when `ctx` ended it first. Default: ctx.SleepFor.
  KindWait wait = KindSleepWait;
  // The clock of the readiness deadline. Default: the steady clock.
  std::function<SteadyTime()> now = SteadyClock::now;
  std::chrono::milliseconds kill_grace = kKillGrace;
  // Where the lives and the back-offs between them run. Default: the process's shared timer.
  std::shared_ptr<supervise::Timer> timer;
};

class Daemon {
 public:
  Daemon(std::string name, std::string binary, std::vector<std::string> args, Probe probe,
         log::Logger log, Options options = {});
  // Stops a daemon that is still running and waits for its supervision.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Set before Start.
  void SetGracefulStop(GracefulStop graceful);
  // Extra "NAME=value" entries after the client's environment; they win over inherited ones.
  void SetEnv(std::vector<std::string> env);
  // What must hold before a driver can start (it is installed, its port is free), asked before
  // each start with the pause that follows a refusal: false holds the start back for `pause`'s
  // next pause (the crash back-off stays where it was). A daemon that never got past it sends no
  // graceful stop request. Set before Start.
  using Precondition = std::function<bool(std::chrono::nanoseconds next_pause)>;
  void SetPrecondition(Precondition precondition, Backoff pause);

  // Starts the supervision (the shared supervisor, on the timer) and returns at once. A daemon is
  // started once.
  void Start(const Context& ctx);
  // Graceful request (once), then the supervision ends and the driver's group is ended; waits
  // for the supervision until `ctx` ends.
  void Stop(const Context& ctx);
  bool Healthy() const { return sup_.Ready(); }
  // The process id of the current driver; 0 when none runs.
  int Pid() const;

 private:
  supervise::Program ProgramFor();
  // Starts a driver; the error of a failed start is logged here.
  Result<std::unique_ptr<os::Process>> Launch(const Context& ctx);
  // Waits until the probe finds the driver ready.
  Status AwaitReady(const Context& ctx, os::Process& proc);
  // After a life: the output of a driver that never got ready is logged.
  void Ended();
  void RequestGracefulStop(const Context& ctx);
  bool Wait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) const;
  SteadyTime Now() const;

  const std::string name_;
  const std::string binary_;
  const std::vector<std::string> args_;
  const Probe probe_;
  const log::Logger log_;
  const Options options_;
  GracefulStop graceful_;
  std::vector<std::string> env_;

  mutable std::mutex mu_;  // guards the members below it
  int pid_ = 0;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  Precondition precondition_;
  Backoff held_pause_{std::chrono::seconds(0), std::chrono::seconds(0)};
  bool held_ = false;                  // the latest start was held back (the lives' own)
  std::atomic<bool> launched_{false};  // a driver was started once
  // Set by a life that never got ready, for Ended (the same life's thread).
  bool ready_failed_ = false;
  std::optional<Error> ready_error_;
  // Last: its lives call back into the members above.
  supervise::Supervisor sup_;
};

}  // namespace corvalt::client::daemon
