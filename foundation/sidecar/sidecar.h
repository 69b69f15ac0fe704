// The supervisor of a Node.js sidecar that both programs run (the API-step sidecar): the shared
// supervisor keeps one child running and starts it again with a growing wait whenever it ends;
// this part learns the child's port from its first output line and checks its "/health". A
// runtime that is not installed is said once and
// looked for again at a long interval (or at once when Recheck says something was installed),
// each look costing a look-up rather than a process start.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/supervise/supervisor.h"

namespace corvalt::os {
class Process;
}
namespace corvalt::net {
class Client;
}

namespace corvalt::sidecar {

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
  // Where the lives and the waits between them run; none: the process's shared timer.
  std::shared_ptr<supervise::Timer> RunOn;
};

// The sidecar as a program of the shared supervisor (foundation/supervise).
class SidecarSupervisor {
 public:
  SidecarSupervisor(SupervisorConfig cfg, log::Logger logger);
  // Stops the supervision if it still runs.
  ~SidecarSupervisor();
  SidecarSupervisor(const SidecarSupervisor&) = delete;
  SidecarSupervisor& operator=(const SidecarSupervisor&) = delete;

  // Starts the supervision; later calls do nothing. Ending `ctx` stops the child and ends the
  // supervision as Stop() does.
  void Start(const Context& ctx) { sup_.Start(ctx); }
  // Stops the running child's process group (SIGTERM, then SIGKILL after StopGracePeriod) and
  // waits until the supervision has ended. Safe to call more than once, and before Start (then
  // it only prevents a later Start).
  void Stop() { sup_.Stop(); }

  // Something may have installed the runtime: one found missing is looked for now rather than
  // at the end of its long wait.
  void Recheck() { sup_.Recheck(); }

  // "host:port" of the sidecar once it has announced its port, else "".
  std::string Address() const;
  bool Healthy() const { return sup_.Ready(); }
  int64_t RestartCount() const { return sup_.Restarts(); }
  supervise::Snapshot State() const { return sup_.State(); }

 private:
  supervise::Program ProgramFor();
  // Starts one sidecar child; a runtime that is not installed is an error said once.
  Result<std::unique_ptr<os::Process>> Launch();
  void OnLine(supervise::Stream stream, std::string_view line, size_t index);
  bool ProbeHealth(const Context& ctx, std::string* error);

  SupervisorConfig cfg_;
  log::Logger log_;
  std::unique_ptr<net::Client> http_;

  std::atomic<int> port_{0};
  // The latest try found the runtime missing; `missing_said_` (the lives' own) once that was
  // logged, until the runtime is back.
  std::atomic<bool> runtime_missing_{false};
  bool missing_said_ = false;
  // Last: its lives call back into the members above.
  supervise::Supervisor sup_;
};

// Whether a line announces the port: a JSON object whose "event" is "listening" and whose "port"
// is an integer from 1 to 65535 (key names in any letter case, other keys ignored). Returns that
// port.
std::optional<int> ParseListeningLine(std::string_view line);

}  // namespace corvalt::sidecar
