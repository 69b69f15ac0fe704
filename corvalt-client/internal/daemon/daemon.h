// The supervisor of one local Windows desktop driver program (WinAppDriver, Tarnwick): starts it
// in its own folder with its standard input held open, keeps the last lines of its output for the
// log, decides readiness with a probe, restarts it with a growing pause whenever it exits, and
// stops it on request, politely first when the driver offers a way, then by ending its process
// group.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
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

namespace corvalt::client::daemon {

inline constexpr size_t kTailLines = 20;
// The most bytes of one line the tail keeps; the rest of a longer line is dropped and the line
// ends in kTailCutMark.
inline constexpr size_t kTailLineBytes = 2048;
inline constexpr std::string_view kTailCutMark = " [line cut]";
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

// The last lines of a driver's output, each cut to kTailLineBytes. NUL bytes are dropped (so
// UTF-16 output of ASCII text reads as plain text), trailing carriage returns removed and empty
// lines skipped. Safe for one writer and any number of readers at once.
class TailBuffer {
 public:
  explicit TailBuffer(size_t max = kTailLines) : max_(max) {}
  void Write(std::string_view data);
  // The complete lines, oldest first, then the unfinished one when it holds more than blanks.
  std::vector<std::string> Snapshot() const;

 private:
  const size_t max_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool partial_cut_ = false;  // bytes of the unfinished line were dropped
};

struct Options {
  // An interruptible wait: false when `ctx` ended it first. Default: ctx.SleepFor.
  KindWait wait;
  // The clock of the readiness deadline. Default: the steady clock.
  std::function<SteadyTime()> now;
  std::chrono::milliseconds kill_grace = kKillGrace;
};

class Daemon {
 public:
  Daemon(std::string name, std::string binary, std::vector<std::string> args, Probe probe,
         log::Logger log, Options options = {});
  // Stops a daemon that is still running and waits for its supervision task.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Set before Start.
  void SetGracefulStop(GracefulStop graceful);
  // Extra "NAME=value" entries after the client's environment; they win over inherited ones.
  void SetEnv(std::vector<std::string> env);

  // Starts the supervision task on a cancellable child of `ctx` and returns at once. A daemon is
  // started once.
  void Start(const Context& ctx);
  // Graceful request (once), then the supervision ends and the driver's group is ended; waits
  // for the supervision task until `ctx` ends.
  void Stop(const Context& ctx);
  bool Healthy() const { return healthy_.load(); }
  // The process id of the current driver; 0 when none runs.
  int Pid() const;

 private:
  struct Readers;
  void Supervise(const Context& ctx);
  // Starts a driver and waits until it is ready; a started process is left in `proc` (and
  // already ended when it never became ready).
  Status SpawnAndWaitReady(const Context& ctx, std::shared_ptr<os::Process>& proc,
                           Readers& readers);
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

  mutable std::mutex mu_;  // guards cmd_, cancel_, started_
  std::shared_ptr<os::Process> cmd_;
  std::function<void()> cancel_;
  bool started_ = false;
  // Cancelled when the supervision task has ended.
  Context done_ = Context::Background();
  std::function<void()> close_done_;
  std::atomic<bool> healthy_{false};
  std::atomic<bool> stopping_{false};
  std::thread task_;
};

}  // namespace corvalt::client::daemon
