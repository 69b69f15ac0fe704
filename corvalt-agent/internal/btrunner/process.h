// The supervised BT Runner child of one run (or one recording session). Spawn picks the two
// loopback ports, starts `node <entry>` with the runner's environment, turns its output into log
// lines, waits until it serves, and hands back the process with a Client bound to it. A reaper
// notices the child's exit (which also ends a readiness wait at once); a cancel watcher stops a
// runner that outlives its run's cancellation by the shutdown time-out. Stop and Kill end the
// runner's whole process group, once, so no browser or driver it started is left behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "corvalt-agent/internal/btrunner/client.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::os {
class Process;
}

namespace corvalt::agent::btrunner {

struct ProcessConfig {
  std::string NodePath;                         // node executable
  std::string BTAgentPath;                      // the runner's entry file, its only argument
  std::string ExpectedVersion;                  // pinned runner version; empty: no comparison
  std::chrono::milliseconds StartupTimeout{0};  // readiness limit; <= 0 means 30 s
  // Grace of the cancel watcher and of Stop (from SIGTERM to SIGKILL); <= 0 means 10 s.
  std::chrono::milliseconds ShutdownTimeout{0};
  int GRPCPort = 0;                   // port of the Connect services; 0 chooses a free one
  std::string LogLevel;               // passed to the runner; empty means "info"
  std::string RecorderExtensionPath;  // recorder extension folder; empty means none
};

inline constexpr std::chrono::milliseconds kDefaultStartupTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kDefaultShutdownTimeout = std::chrono::seconds(10);
// The time-out that applies for a configured one (zero or less means the default).
std::chrono::milliseconds EffectiveShutdownTimeout(std::chrono::milliseconds configured);

// Longest output line logged whole; longer ones are logged cut.
inline constexpr size_t kMaxOutputLine = 64 * 1024;

class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& BaseURL() const { return base_url_; }
  int HTTPPort() const { return http_port_; }
  int PID() const { return pid_; }
  const ProcessConfig& Config() const { return config_; }
  // Shared by every task of the run; lives as long as the process object.
  const Client& RunnerClient() const { return *client_; }
  // The same client for holders that may outlive the process object (a step-group load still
  // in flight when the runtime closes): its calls then fail, they never touch freed memory.
  std::shared_ptr<const Client> SharedRunnerClient() const { return client_; }

  // Stop and Kill end the runner's whole group at most once: the call that does it returns its
  // error (if any); every other call waits for the exit and succeeds. After the exit both return
  // success at once. Stop asks first (SIGTERM to the group) and kills what is left after the
  // shutdown time-out; Kill kills the group at once.
  Status Stop();
  Status Kill();

  // True once the runner has exited (and stays so).
  bool Exited() const;
  // Waits at most `timeout` for the exit; true once it happened.
  bool WaitExited(std::chrono::milliseconds timeout) const;

 private:
  friend Result<std::unique_ptr<Process>> SpawnOnce(const Context& ctx, const log::Logger& logger,
                                                    const ProcessConfig& config, int grpc_port,
                                                    bool& port_taken);
  Process() = default;

  Status StopOnce(bool graceful);
  // Waits for the exit after the group was stopped (or logs why it could not be).
  Status FinishStop(const Status& ended, std::string_view what);
  // True once the runner process itself has ended (its output may still be draining).
  bool ChildEnded() const;
  void Reap();
  void WatchCancel(Context ctx);
  void Pump(int stream);

  std::unique_ptr<os::Process> child_;
  std::shared_ptr<Client> client_;
  std::string base_url_;
  int http_port_ = 0;
  int pid_ = 0;
  ProcessConfig config_;
  log::Logger logger_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool exited_ = false;
  bool child_ended_ = false;
  std::function<void()> on_child_end_;  // run once by the reaper when the child ends
  bool stop_started_ = false;
  bool closing_ = false;     // the object is going away: the cancel watcher ends
  bool port_taken_ = false;  // the runner said one of its ports was already in use
  bool http_port_taken_ = false;  // ... and that port was the HTTP port we picked
  int pumps_running_ = 0;

  std::thread stdout_pump_;
  std::thread stderr_pump_;
  std::thread reaper_;
  std::thread cancel_watcher_;
};

// Starts the runner and waits until it serves. `ctx` is the run's context: it bounds the
// readiness wait, and its cancellation arms the cancel watcher. A runner that does not become
// ready is killed before this returns ("BT Runner startup: ..."). The ports it picks are only
// free when picked: a runner that ends at start because another program took one meanwhile is
// started again on fresh ports (twice at most).
Result<std::unique_ptr<Process>> Spawn(const Context& ctx, const log::Logger& logger,
                                       const ProcessConfig& config);

// The folder of the browser recorder extension for debug runs: CV_RECORDER_EXTENSION_PATH when
// set, else "recorder/build" under the install root when it holds a manifest.json, else "".
std::string ResolveRecorderExtension(const std::string& root_dir, const log::Logger& logger);

}  // namespace corvalt::agent::btrunner
