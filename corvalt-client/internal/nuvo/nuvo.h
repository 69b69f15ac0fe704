// The supervisor of the nuvo browser agent, the provisioned helper whose address interactive
// recorder sessions receive. It waits until provisioning has installed the program, clears its
// port (an instance that an earlier run of ours left behind goes; anything else holding the port
// makes the start wait), starts it with its own temporary folder and its output appended to a
// log, waits until it answers "/health", checks it every half minute, kills it after three failed
// checks in a row and starts it again with a growing pause. As provisioning's guard of the asset
// it stops the program while a new version is moved into place and starts it again afterwards;
// as the control server's nuvo state it reports whether the program is installed and healthy.
//
// A process is ended only through the process group we started it in, or, for the one named in
// the pid file, only when that process runs the installed program and started before the file
// was written: a pid reused by another program, or a program of the same name that we did not
// start, is never touched.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/module/module.h"
#include "corvalt-client/internal/nuvo/guard.h"
#include "foundation/base/backoff.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/os/file.h"
#include "foundation/supervise/supervisor.h"

namespace corvalt::os {
class Process;
}
namespace corvalt::client::httpclient {
class Prober;
}

namespace corvalt::client::nuvo {

inline constexpr auto kHealthInterval = std::chrono::seconds(30);
inline constexpr auto kFirstDelay = std::chrono::seconds(1);
inline constexpr auto kMaxDelay = std::chrono::seconds(30);
// A life of at least this long brings the pause before the next start back to kFirstDelay.
inline constexpr auto kStableLife = std::chrono::seconds(60);
inline constexpr auto kReadyWait = std::chrono::seconds(30);
inline constexpr auto kReadyProbeGap = std::chrono::seconds(1);
inline constexpr auto kProbeTimeout = std::chrono::seconds(2);
inline constexpr int kMaxHealthFailures = 3;
// An older instance found on the port is awaited for this many probes, this far apart.
inline constexpr int kStopProbes = 10;
inline constexpr auto kStopProbeGap = std::chrono::milliseconds(500);
// The port is checked once and then again after each of this many pauses.
inline constexpr int kPortRetries = 3;
inline constexpr auto kPortCheckGap = std::chrono::milliseconds(500);
// How long a stopped program's group has after SIGTERM before it is killed.
inline constexpr auto kKillGrace = std::chrono::seconds(3);
inline constexpr int kDefaultHTTPPort = 7979;
inline constexpr int kDefaultGRPCPort = 50052;
inline constexpr char kHealthPath[] = "/health";

extern const Error ErrNotInstalled;  // "nuvo browser agent is not installed"
extern const Error ErrStillServing;  // "another nuvo browser agent is still serving it"

struct Options {
  // An interruptible wait within a life (readiness probes, port checks): false when `ctx` ended
  // it first. Default: ctx.SleepFor.
  KindWait wait = KindSleepWait;
  // The clock of the readiness deadline. Default: the steady clock.
  std::function<SteadyTime()> now = SteadyClock::now;
  std::chrono::milliseconds kill_grace = kKillGrace;
  // Where the lives and the back-offs between them run (its clock also measures a life's
  // length). Default: the process's shared timer.
  std::shared_ptr<supervise::Timer> timer;
};

// The HTTP port of the base address: its explicit port, or kDefaultHTTPPort when the address
// cannot be parsed, names no port or a port that is not positive.
int HTTPPort(std::string_view base_url);

// The last lines of a log for an error message: of the file's last 4096 bytes, trimmed, the last
// five lines joined by " | "; "unavailable" when the file cannot be read or is empty.
std::string TailLog(const std::string& path);

// Prepares "<program folder>/runtime" as the program's temporary folder, removing the stale
// self-extraction folders ("_MEI…") an earlier run left there, and returns the variables that
// point the program at it (TMP, TEMP, TMPDIR); none when the folder cannot be made.
std::vector<std::string> RuntimeTmpVars(const std::string& program_dir, const log::Logger& log);

class Agent final : public module::Module, public control::NuvoStateProvider, public Guard {
 public:
  // `cfg` gives the base address, the ports, the install and data folders and the launch's
  // settings.
  Agent(const config::Config& cfg, log::Logger logger,
        std::chrono::milliseconds health_interval = kHealthInterval, Options options = {});
  // Ends a running supervision and waits for it.
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return kAssetName; }
  // Starts the supervision loop; never fails, never waits.
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

  bool Healthy() const override;
  bool Installed() const override;
  std::string URL() const override;
  std::string Version() const override;

  void StopForInstall(const Context& ctx) override;
  void Restart() override;

  // Whether a program process is recorded now, and its id (0 when none).
  bool Running() const;
  int Pid() const;
  std::chrono::milliseconds HealthInterval() const { return health_every_; }

 private:
  // What a launch needs of the configuration.
  struct Settings {
    std::string base_url;
    std::string program;
    std::string program_dir;
    std::string version_file;
    std::string pid_file;
    std::string logs_dir;
    std::string log_file;
    int http_port = kDefaultHTTPPort;
    int grpc_port = kDefaultGRPCPort;
    bool delegate_ssl = false;
    std::string asset_proxy_url;
  };
  static Settings SettingsFor(const config::Config& cfg);
  void StartLoop(const Context& ctx);
  void StopLoop(const Context& ctx);
  // The program as the shared supervisor runs it: each life on a worker of the timer, the pause
  // before the next one a call due later on it.
  supervise::Program ProgramFor();
  // Clears the port and starts the program; the error of a failed start is logged here.
  Result<std::unique_ptr<os::Process>> Launch(const Context& ctx);
  Result<std::unique_ptr<os::Process>> Spawn(const Context& ctx);
  // Waits until a started program answers its health route.
  Status AwaitReady(const Context& ctx, os::Process& proc);
  Status WaitReady(const Context& ctx, const httpclient::Prober& prober, os::Process& proc);
  // One health check of a ready program; the third failure in a row kills it.
  bool CheckHealth(const Context& ctx, os::Process& proc);
  // Cleans up after a life: its log, its pid file and its record.
  void Ended();
  void KillTree(os::Process& proc) const;

  // Defined in port.cpp: the port, the pid file and what an older instance left behind.
  bool ProbeHealth(const Context& ctx, const httpclient::Prober& prober) const;
  Status EnsurePortFree(const Context& ctx, const httpclient::Prober& prober);
  void ReclaimOrphan();
  bool IsRecordedProgram(int pid) const;
  void WritePidFile(int pid) const;
  void ClearPidFile() const;
  void StopStray() const;
  void StopSurvivor();
  std::vector<std::string> NuvoEnv() const;

  bool Wait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) const;
  SteadyTime Now() const;

  const std::chrono::milliseconds health_every_;
  const Options options_;

  const Settings s_;
  const log::Logger log_;
  std::atomic<bool> started_{false};

  // Used by the lives only, which run one after another.
  std::unique_ptr<httpclient::Prober> prober_;
  bool life_ready_ = false;  // the current life got ready
  int failures_ = 0;         // failed health checks in a row

  mutable std::mutex mu_;  // guards the members below it
  std::optional<Context> base_ctx_;
  std::shared_ptr<supervise::Supervisor> sup_;  // the running supervision
  int pid_ = 0;                                 // the program's, while one runs
  os::File log_file_;
};

std::shared_ptr<Agent> New(const config::Config& cfg, log::Logger logger,
                           std::chrono::milliseconds health_interval = kHealthInterval,
                           Options options = {});

}  // namespace corvalt::client::nuvo
