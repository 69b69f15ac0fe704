// The execution-agent backend: runs one dispatched execution by starting corvalt-agent in executor
// mode as a child process. For each run it writes the payload file, builds the launch environment
// (the one contract between the client and the execution agent), captures the child's output in
// the run's execution log, tracks the child, and reaps it when it exits: the log is queued for
// upload, the payload archived, a back-stop result posted when the child did not end cleanly (or
// ended a debug run), and the run reported complete to the dispatcher.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/dispatch/dispatch.h"
#include "corvalt-client/internal/dispatch/execlog/execlog.h"
#include "corvalt-client/internal/dispatch/proc/proc.h"
#include "corvalt-client/internal/dispatch/result/result.h"
#include "corvalt-client/internal/egress/egress.h"
#include "corvalt-client/internal/executors/executors.h"
#include "corvalt-client/internal/session/session.h"

namespace corvalt::client::identity {
class Service;
}

namespace corvalt::client::dispatch::goexec {

inline constexpr char kAnnouncePath[] = "/internal/executor/announce";
inline constexpr char kLabel[] = "go executor";
inline constexpr int kTailLines = 20;

// Starts one child whose output goes to `out`; tests put fakes behind it.
using SpawnFunc = std::function<Result<std::shared_ptr<proc::Child>>(const os::ProcessOptions& opts,
                                                                     proc::OutputFn out)>;

struct LaunchInputs;

// What sets one kind of run child apart from another. The defaults are corvalt-agent's; the Java
// test engine's backend runs its engine through the same launch, reaping and back-stops with
// its own.
struct Flavor {
  std::string name = "execution-agent launch";  // the backend's name
  std::string what = "executor";  // the child in log texts and errors: "<what> spawned"
  std::string label = kLabel;     // the child log's label
  bool for_agent = true;          // the payload is prepared for corvalt-agent
  // The program of every run, looked up when the backend starts; its error keeps the backend
  // from starting. Default: CV_GO_AGENT_BINARY_PATH, which must exist.
  std::function<Result<std::string>(const config::Config& cfg)> program;
  // The command of one run (its program is `opts.program` already). Default: no arguments, no
  // folder of its own, LaunchEnv.
  std::function<void(const config::Config& cfg, const LaunchInputs& in, os::ProcessOptions& opts)>
      command;
  // Whether a run whose preparation failed gets its FAILURE back-stop at once. Default: never.
  std::function<bool(const Environment& env)> backstop_failed_preparation;
};

struct Options {
  // How long a stopped child has to end after the interrupt before it is killed.
  std::chrono::milliseconds stop_grace = proc::kStopGrace;
  // Default: foundation/os processes (proc::ProcessChild).
  SpawnFunc spawn;
  // The progress lines of the child logs (tests inject the clock and the ticks).
  proc::ChildLogOptions child_log;
  Flavor flavor;
};

// What the launch environment is made of, besides the client's own environment.
struct LaunchInputs {
  std::vector<std::string> config_env;  // config::Env of the client's configuration
  std::string payload_path;
  std::string callback_url;
  std::string exec_uuid;
  TraceHeaders trace;
  std::string root_dir;
  std::vector<std::string> proxy_env;        // ProxyEnvFor of the active strategy
  std::optional<egress::Strategy> strategy;  // the active strategy, when there is a selector
  std::vector<std::string> debugger_env;     // empty unless a debug run has its debugger files
};

// The entries placed after the client's own environment, in order (for a name given twice the
// later entry wins).
std::vector<std::string> LaunchEnv(const LaunchInputs& in);

// The announcement address: "https://<host>:<starter port>/internal/executor/announce".
std::string CallbackURL(const config::Config& cfg);

// Starts the child of a run or a session, its output going to `log`: through `spawn` when set,
// else as a foundation/os process that has `stop_grace` to end once stopped. When it cannot
// start, `log` is closed and the error, "spawn <what>: ...", names the program.
Result<std::shared_ptr<proc::Child>> LaunchChild(const os::ProcessOptions& opts,
                                                 const std::shared_ptr<proc::ChildLog>& log,
                                                 const SpawnFunc& spawn,
                                                 std::chrono::milliseconds stop_grace,
                                                 const std::string& what);

class Backend final : public dispatch::Backend, public executors::ChildLookup {
 public:
  // `proxy_sel` (the egress-proxy selector, read at every launch) and `shared` may be absent.
  Backend(std::shared_ptr<egress::Selector> proxy_sel,
          std::shared_ptr<session::SharedResources> shared, Options options = {});
  // Stops whatever still runs and waits for the reapers.
  ~Backend() override;

  std::string Name() const override { return options_.flavor.name; }
  static bool Enabled(const config::Config& cfg) { return !cfg.GoAgentBinaryPath.empty(); }
  void SetLogUploader(std::shared_ptr<execlog::Uploader> uploader) override;
  void SetCompletionHandler(std::function<void(const std::string& exec_uuid)> fn) override;
  Status Start(const Services& services) override;
  Status Run(const Context& ctx, const Environment& env, const TraceHeaders& trace,
             const std::string& exec_uuid) override;
  int ActiveCount() const override { return tracker_.Count(); }
  // Answers the announcement route: only a child this backend started may announce.
  bool IsOwnChild(const std::string& exec_uuid, int64_t pid) const override {
    return tracker_.HasChild(exec_uuid, pid);
  }
  void StopExecutor(const std::string& exec_uuid) override { tracker_.Signal(exec_uuid); }
  void StopExecutorWithReason(const std::string& exec_uuid, const std::string& reason) override {
    tracker_.SignalWithReason(exec_uuid, reason);
  }
  // Stops every child, then waits (within the context's deadline) for their reapers, so the
  // back-stops and log uploads of the stopped runs are not lost.
  void Stop(const Context& ctx) override;

 private:
  struct Reap {
    std::string exec_uuid;
    std::string run_key;
    std::function<void()> cleanup;
    std::shared_ptr<proc::Child> child;
    std::shared_ptr<proc::ChildLog> log;
    bool debug = false;
    std::string payload_path;
  };
  void Reaper(Reap r);
  void Complete(const std::string& exec_uuid);
  std::string AgentToken() const;
  void JoinFinishedReapers();

  const std::shared_ptr<egress::Selector> proxy_sel_;
  const std::shared_ptr<session::SharedResources> shared_;
  const Options options_;

  config::Config cfg_;
  log::Logger log_;
  datadir::Layout layout_;
  proc::Tracker tracker_;
  std::string binary_;
  std::string callback_url_;
  std::shared_ptr<identity::Service> identity_;
  std::shared_ptr<result::Failer> failer_;

  mutable std::mutex mu_;  // guards the handler, the uploader and the reapers
  std::shared_ptr<execlog::Uploader> exec_logs_;
  std::function<void(const std::string&)> on_complete_;
  struct ReaperTask {
    std::thread thread;  // handed over under mu_ once started
    std::atomic<bool> done{false};
  };
  std::vector<std::shared_ptr<ReaperTask>> reapers_;
  int reaping_ = 0;
  std::condition_variable reaped_cv_;
};

}  // namespace corvalt::client::dispatch::goexec
