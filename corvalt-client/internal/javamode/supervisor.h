// Keeps the Java agent running in mode "java": starts it, starts it again after a growing wait
// when it ends, and carries out the start and stop commands of the control server, which reach it
// only through a one-slot command channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvalt-client/internal/control/control.h"
#include "foundation/base/backoff.h"
#include "foundation/base/context.h"
#include "foundation/log/log.h"
#include "foundation/os/process.h"
#include "foundation/supervise/supervisor.h"

namespace corvalt::client::javamode {

enum class JavaCmdKind { kStart = 0, kStop = 1 };

// One command; `done`, when set, is called once the supervisor has applied it.
struct JavaCommand {
  JavaCmdKind kind = JavaCmdKind::kStart;
  std::function<void()> done;
};

// A channel with one slot. Once closed (supervision has ended), commands are no longer taken:
// Put answers at once.
class CommandChannel {
 public:
  // Waits while the slot is full; false (and `done` called) when the channel is closed.
  bool Put(JavaCommand cmd);
  std::optional<JavaCommand> TryTake();
  void Close();
  // Called after every Put that filled the slot (the supervisor's wake-up).
  void SetListener(std::function<void()> listener);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<JavaCommand> slot_;
  bool closed_ = false;
  std::function<void()> listener_;
};

// The control server's side of the channel.
class JVMController final : public control::JavaController {
 public:
  JVMController(std::shared_ptr<CommandChannel> ctrl, log::Logger logger)
      : ctrl_(std::move(ctrl)), log_(std::move(logger)) {}
  // Returns once the start command sits in the channel.
  void StartJava() override;
  // Returns once the Java agent's process has ended (at once after supervision has ended).
  void StopJava() override;

 private:
  std::shared_ptr<CommandChannel> ctrl_;
  log::Logger log_;
};

struct SupervisorOptions {
  os::ProcessOptions process;  // the Java agent's program, arguments, folder and environment
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
  // After SIGTERM to the agent's process group, SIGKILL when it is still up after this.
  std::chrono::milliseconds stop_grace{30000};
  // Rewrites a start error before it is logged (application-control policies).
  std::function<Error(const Error&)> wrap_start_error;
  // Where the agent's lives and back-offs run; none: the process's shared timer.
  std::shared_ptr<supervise::Timer> timer;
  // Runs once the agent has been ended at the end of the supervision (the orphan sweep).
  std::function<void()> on_end;
};

// Supervises until `ctx` ends, then ends the agent and returns. Closes `ctrl` on its way out.
void Supervise(const Context& ctx, const SupervisorOptions& opts, CommandChannel& ctrl,
               const log::Logger& logger);

}  // namespace corvalt::client::javamode
