// The execution mode "java": the client runs none of its own modules. It keeps the Java agent
// running under supervision and serves a reduced control server on the starter port, through
// which local programs start and stop the Java agent, drive mock proxies and restart the client.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/javamode/supervisor.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/net/tls.h"

namespace corvalt::client::javamode {

// AgentJarPath when it names a ".jar", else "agent.jar" in the install root (the derived
// default of CV_AGENT_JAR_PATH is the install root itself).
std::string JarPath(const config::Config& cfg);

struct RunOptions {
  // Stop on the interrupt and terminate signals (tests end `stop` instead).
  bool catch_signals = true;
  // Ending it acts as a stop signal.
  Context stop = Context::Background();
  // Become the subreaper of the Java agent's tree and sweep its orphans at the end.
  bool subreaper = true;
  // The bound for the control server's graceful shutdown: a request still open then (a stop
  // command's caller, say) does not hold the mode's end.
  std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(30);
  // Adjusts the supervisor's settings (tests: the restart waits, the agent's environment).
  std::function<void(SupervisorOptions&)> tune;
  // Called with the control server's port once it serves (tests bind port 0).
  std::function<void(int port)> on_serving;
  // The self-restart after "/restart-self" (default ReexecSelf).
  std::function<Status()> reexec;
};

// Runs the process in mode "java" until a stop signal or "/restart-self": "agent jar not found
// at %q: %w" before anything starts without the jar; "start control server: %w" when the
// starter port cannot be bound; the data-directory or pid-file error of Launch. After a restart
// request (and a supervision that ended cleanly) the program is started again first.
Status Run(const log::Logger& logger, const config::Config& cfg, const net::TlsConfig& cert);
Status Run(const log::Logger& logger, const config::Config& cfg, const net::TlsConfig& cert,
           const RunOptions& options);

// Starts this program again with the same arguments, environment and working folder, its
// outputs on ours, and does not wait for it.
Status ReexecSelf();

}  // namespace corvalt::client::javamode
