// The session spawners: the children that serve interactive sessions. `GoSpawner` starts
// corvalt-agent in recorder mode, `JavaSpawner` the Java test engine in session mode. Each keeps
// its running children by session id, copies their output into "<id>.log" in the execution-log
// folder, reaps them on a task of their own and then calls its completion handler (which clears
// the session's announced endpoint). A session's child has no run key, no upload and no back-stop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/dispatch/goexec/goexec.h"
#include "corvalt-client/internal/dispatch/proc/proc.h"
#include "corvalt-client/internal/executors/executors.h"
#include "corvalt-client/internal/session/session.h"

namespace corvalt::client::session::spawn {

inline constexpr char kJavaMainClass[] = "com.corvalt.testengine.executor.TestEngineExecutor";
inline constexpr char kGoLabel[] = "go session";
inline constexpr char kJavaLabel[] = "java session";

struct Options {
  // How long a stopped child has to end after the interrupt before its group is killed.
  std::chrono::milliseconds stop_grace = dispatch::proc::kStopGrace;
  // Default: foundation/os processes (dispatch::proc::ProcessChild).
  dispatch::goexec::SpawnFunc spawn;
  // The progress lines of the child logs.
  dispatch::proc::ChildLogOptions child_log;
  // The machine's host name for the Java engine (default: the system's).
  std::function<Result<std::string>()> hostname;
};

// What both spawners share: the table of running children, their reapers and their stop.
class ChildSpawner : public Spawner, public executors::ChildLookup {
 public:
  // Stops whatever still runs and waits for the reapers.
  ~ChildSpawner() override;

  void SetCompletionHandler(std::function<void(const std::string& session_id)> fn) override;
  // Interrupts the child's process group (killed after the grace period); does not wait.
  void Stop(const std::string& session_id) override;
  // Only a child this spawner started may announce under its session id.
  bool IsOwnChild(const std::string& session_id, int64_t pid) const override;
  // The children running now.
  int Count() const;

 protected:
  ChildSpawner(log::Logger logger, std::shared_ptr<SharedResources> shared, config::Config cfg,
               std::string kind, Options options);

  // Starts `opts` with the session's child log and tracks the child.
  Status Launch(const std::string& session_id, os::ProcessOptions opts);
  // The debugger entries of the recording front's TLS; "provision session cert: ..." without.
  Result<std::vector<std::string>> DebuggerEnv() const;

  const log::Logger log_;
  const std::shared_ptr<SharedResources> shared_;
  const config::Config cfg_;
  const std::string kind_;  // "go" or "java"
  const Options options_;
  const std::string callback_url_;

 private:
  struct Tracked {
    std::shared_ptr<dispatch::proc::Child> child;
  };
  void Reaper(std::string session_id, std::shared_ptr<dispatch::proc::Child> child,
              std::shared_ptr<dispatch::proc::ChildLog> clog, bool has_file);
  void JoinFinishedReapers();

  mutable std::mutex mu_;  // guards procs_, the handler and the reapers
  std::map<std::string, Tracked> procs_;
  std::function<void(const std::string&)> on_reap_;
  struct ReaperTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<ReaperTask> reapers_;
};

// corvalt-agent in recorder mode.
class GoSpawner final : public ChildSpawner {
 public:
  GoSpawner(log::Logger logger, std::shared_ptr<SharedResources> shared, config::Config cfg,
            Options options = {});
  // When the agent's binary path is configured.
  bool Enabled() const override { return !binary_.empty(); }
  Status Spawn(const std::string& session_id, const std::string& payload_path) override;

 private:
  const std::string binary_;
};

// The Java test engine in session mode.
class JavaSpawner final : public ChildSpawner {
 public:
  JavaSpawner(log::Logger logger, std::shared_ptr<SharedResources> shared, config::Config cfg,
              Options options = {});
  // When the executor jar is configured.
  bool Enabled() const override { return !jar_path_.empty(); }
  Status Spawn(const std::string& session_id, const std::string& payload_path) override;

  const std::string& JavaBin() const { return java_bin_; }
  const std::vector<std::string>& JVMArgs() const { return jvm_args_; }

 private:
  const std::string java_bin_;
  const std::string jar_path_;
  const std::string lib_dir_;
  const std::vector<std::string> jvm_args_;
};

// The child's own entries after the client's environment: the configuration, then the session's.
std::vector<std::string> GoSessionEnv(const config::Config& cfg, const std::string& payload_path,
                                      const std::string& callback_url,
                                      const std::string& session_id,
                                      const std::vector<std::string>& debugger_env);
std::vector<std::string> JavaSessionEnv(const config::Config& cfg, const std::string& hostname,
                                        const std::string& payload_path,
                                        const std::string& callback_url,
                                        const std::string& session_id,
                                        const std::vector<std::string>& debugger_env);

// Accepts an announcement when any of the lookups knows the child (runs and session children).
class AnyChildLookup final : public executors::ChildLookup {
 public:
  explicit AnyChildLookup(std::vector<std::shared_ptr<const executors::ChildLookup>> lookups)
      : lookups_(std::move(lookups)) {}
  bool IsOwnChild(const std::string& id, int64_t pid) const override {
    for (const auto& l : lookups_) {
      if (l && l->IsOwnChild(id, pid)) return true;
    }
    return false;
  }

 private:
  std::vector<std::shared_ptr<const executors::ChildLookup>> lookups_;
};

}  // namespace corvalt::client::session::spawn
