// The Java test engine backend (execution mode "both"): runs one dispatched execution by starting
// the platform's Java test engine in a Java runtime, one process per run. The launch, the child
// log, the tracking, the reaping and the back-stops are those of the execution-agent backend;
// only the command line, the launch environment and the log texts differ, and a Windows
// advanced run whose preparation failed gets its FAILURE back-stop at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/dispatch/goexec/goexec.h"

namespace corvalt::client::dispatch::javaexec {

inline constexpr char kMainClass[] = "com.corvalt.testengine.executor.TestEngineExecutor";
inline constexpr char kLabel[] = "java executor";

// "java" from the search path when CV_JAVA_HOME is empty, else <CV_JAVA_HOME>/bin/java.
std::string JavaBin(const config::Config& cfg);
// "-XX:TieredStopAtLevel=1", then the words of CV_JAVA_EXECUTOR_JVM_ARGS and of
// CV_ADDITIONAL_JVM_ARGS (split at runs of white space, no quoting).
std::vector<std::string> LeadingJVMArgs(const config::Config& cfg);
// The whole argument list of one run: the leading arguments, the proxy properties of the active
// strategy (when there is one), "-cp" "<jar>:<root>/lib/*" and the main class.
std::vector<std::string> Arguments(const config::Config& cfg,
                                   const std::optional<egress::Strategy>& strategy);
// The entries placed after the client's own environment, in order.
std::vector<std::string> LaunchEnv(const goexec::LaunchInputs& in, const std::string& local_host);

// The Java test engine's way of running a run; `local_host` is this machine's host name.
goexec::Flavor NewFlavor(std::string local_host);

// The backend: the execution-agent launch with the Java flavour. Its start fails with
// "java executor jar not found at %q: %w" when the jar is missing. The host name is read once,
// here (empty when it cannot be read).
std::shared_ptr<goexec::Backend> NewBackend(std::shared_ptr<egress::Selector> proxy_sel,
                                            std::shared_ptr<session::SharedResources> shared,
                                            goexec::Options options = {});

}  // namespace corvalt::client::dispatch::javaexec
