// The execution mode "java": the client runs none of its own modules and supervises the Java
// agent instead. This build prepares the host as that mode does and checks the agent jar, but
// has no Java-agent supervisor: it reports that and ends.
#pragma once

#include <string>

#include "corvalt-client/internal/config/config.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/net/tls.h"

namespace corvalt::client::javamode {

extern const Error kErrUnavailable;  // "java mode is not available in this build"

// AgentJarPath when it names a ".jar", else "agent.jar" in the install root (the derived
// default of CV_AGENT_JAR_PATH is the install root itself).
std::string JarPath(const config::Config& cfg);

// Runs the process in mode "java". "agent jar not found at %q: %w" without the jar; "data dir:
// %w" or the pid-file error when the host cannot be prepared; otherwise kErrUnavailable, after
// removing the pid file again.
Status Run(const log::Logger& logger, const config::Config& cfg, const net::TlsConfig& cert);

}  // namespace corvalt::client::javamode
