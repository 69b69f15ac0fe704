// The start of corvalt-agent: configuration, logger, application, exit status.
#pragma once

#include <string>
#include <vector>

#include "corvalt-agent/internal/config/config.h"
#include "foundation/log/log.h"

namespace corvalt::agent {

// The logger the application uses: console plus the shared log file under the data directory,
// or the console alone (see logging::InitializeLogger).
log::Logger InitializeLogger(const config::Config& cfg);

// Runs the program with the arguments after its name and returns the process exit status:
// 0 after a normal end or help, 1 for configuration, start-up and run failures, 2 for bad flags.
int Main(const std::vector<std::string>& args);

}  // namespace corvalt::agent
