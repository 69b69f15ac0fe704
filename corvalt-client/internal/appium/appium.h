// The module "appium-server": keeps one Appium server running on the loopback address for the
// life of the client. It ends the Appium that an earlier run of the client left behind (the one
// written down in data/appium.pid, never one found by name), picks a free port, starts the
// server in a process group of its own, waits for the install's extraction marker and for the
// status route, and restarts the server with a growing back-off whenever it exits (the shared
// supervisor, foundation/supervise). Runs and sessions read its address through URL.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/lifecycle/timer.h"
#include "corvalt-client/internal/module/module.h"
#include "foundation/base/backoff.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/supervise/supervisor.h"

namespace corvalt::os {
class Process;
}

namespace corvalt::client::appium {

inline constexpr auto kFirstBackoff = std::chrono::seconds(1);
inline constexpr auto kMaxBackoff = std::chrono::seconds(30);
// How often a program that is not installed is looked for again.
inline constexpr auto kMissingRecheck = std::chrono::minutes(10);
inline constexpr auto kMarkerWait = std::chrono::seconds(600);
inline constexpr auto kMarkerStep = std::chrono::seconds(5);
inline constexpr auto kReadyWait = std::chrono::seconds(90);
inline constexpr auto kProbeTimeout = std::chrono::seconds(2);
inline constexpr auto kProbeGap = std::chrono::seconds(1);
// How long a stopped Appium has to end after SIGTERM before its group is killed.
inline constexpr auto kStopGrace = std::chrono::seconds(5);

struct Options {
  // An interruptible wait: false when `ctx` ended it. Default: ctx.SleepFor.
  KindWait wait = KindSleepWait;
  // The clock of the marker and readiness deadlines. Default: the steady clock.
  std::function<SteadyTime()> now = SteadyClock::now;
  // The status of one GET of the status route, or the transport error. Default: a direct GET
  // (no proxy) with kProbeTimeout.
  std::function<Result<int>(const Context& ctx, const std::string& url)> probe;
  std::chrono::milliseconds stop_grace = kStopGrace;
  // The timer the back-off waits on, so that a supervisor that backs off holds no thread.
  // Default: the process's shared timer.
  std::shared_ptr<lifecycle::Timer> timer;
};

// Each life of the server runs on a worker of the timer and the back-off between lives is a call
// due later on it. A program that is not installed is said once and looked for again every
// kMissingRecheck (or at once on Recheck), each look only a look-up on the timer's worker.
class Server final : public module::Module, public control::AppiumURLProvider {
 public:
  Server(std::string root_dir, std::string data_dir, bool delegate_ssl, log::Logger logger,
         Options options = {});
  ~Server() override;

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return "appium-server"; }
  // Starts the supervisor and returns; never fails, also without an installed Appium.
  Status Start(const Context& ctx) override;
  // Ends the supervisor and the server (SIGTERM to its group, SIGKILL after the grace) and waits
  // for both.
  Status Stop(const Context& ctx) override;

  // "http://127.0.0.1:<port>" of the latest started server; empty before the first start.
  std::string URL() const override;
  bool Healthy() const;
  // Warns "appium binary missing" when the program is not installed.
  void Precheck(const log::Logger& logger) const;
  // Something may have installed the program: one found missing is looked for now rather than
  // at the end of its long wait.
  void Recheck();

  // <root>/appium/appium
  std::string Program() const;
  // <data>/appium.pid
  std::string PidFile() const;
  // The process id of the latest started server (0 before the first).
  int Pid() const;

 private:
  supervise::Program ProgramFor();
  // Starts a server on a free port; a missing program is an error said once.
  Result<std::unique_ptr<os::Process>> Launch(const Context& ctx);
  // Waits for the extraction marker and for the status route.
  Status AwaitReady(const Context& ctx, os::Process& proc);
  // Logs a failed start; a missing program only the first time in a row.
  void Failed(const Error& err);
  // "appium binary at <program>: <why it is missing>", from the failed look-up's error.
  Error MissingProgram(const std::error_code& ec) const;
  // Probes the status route until it answers 200 while the process tree of `proc` listens on
  // the port; a 200 from another program's listener there is no readiness. A server that has
  // exited is not waited for.
  Status WaitForStatus(const Context& ctx, int port, os::Process& proc);
  void WaitForMarker(const Context& ctx);
  void EndRecorded();
  // The record goes with its process, unless a newer server has replaced it meanwhile.
  void Forget(const os::Process& proc);
  bool Wait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) const;
  SteadyTime Now() const;
  std::vector<std::string> Environment() const;

  const std::string root_dir_;
  const std::string data_dir_;
  const bool delegate_ssl_;
  const Options options_;
  const log::Logger log_;
  mutable std::mutex mu_;  // guards the members below it
  int port_ = 0;
  int pid_ = 0;
  bool stopped_ = false;
  std::shared_ptr<supervise::Supervisor> sup_;
  // The latest try found no program to start; `missing_said_` once that was logged, until the
  // program is back.
  std::atomic<bool> missing_program_{false};
  std::atomic<bool> missing_said_{false};
};

}  // namespace corvalt::client::appium
