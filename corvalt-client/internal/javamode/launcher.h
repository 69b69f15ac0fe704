// The Java agent's command line in mode "java": the program, the JVM options, the system
// properties and the class path. The properties carry every configuration value (passwords
// included), so they never go on the command line, where any local user could read them: they
// go into a JVM argument file (mode 0600, in the data directory) named on the command line as
// "@<file>" in their place.
#pragma once

#include <string>
#include <vector>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/javamode/supervisor.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::client::javamode {

inline constexpr std::string_view kAgentMainClass = "com.corvalt.agent.CorvaltAgent";

// The Java runtime: "java" (found on the search path) without CV_JAVA_HOME, else
// <CV_JAVA_HOME>/bin/java.
std::string JavaBin(const config::Config& cfg);
// "<jar>:<root>/lib/*".
std::string Classpath(const config::Config& cfg);
// The JVM options in order: -Xms, -Xmx, the heap dump, the GC log into `logs_dir`, the proxy
// options of the configuration, then the words of CV_ADDITIONAL_JVM_ARGS.
std::vector<std::string> JVMArgs(const config::Config& cfg, const std::string& logs_dir);
// "-DKEY=value" for every configuration key with a non-empty value (sorted by key).
std::vector<std::string> SystemProperties(const config::Config& cfg);

// `args` as the text of a JVM argument file: one quoted argument a line, with backslash,
// quote and line ends escaped, so every value comes through exactly.
std::string ArgumentFileText(const std::vector<std::string>& args);

struct Command {
  std::string program;
  std::vector<std::string> args;  // the JVM options, "@<argument file>", "-cp", ..., main class
};

// Writes the system properties into `argument_file` (0600) and returns the command that reads
// it. "write <path>: <reason>" when the file cannot be written.
Result<Command> BuildCommand(const config::Config& cfg, const std::string& logs_dir,
                             const std::string& argument_file);

// The Java agent of mode "java": its launch and supervision.
class Launcher {
 public:
  Launcher(config::Config cfg, log::Logger logger)
      : cfg_(std::move(cfg)), log_(std::move(logger)) {}

  // "agent jar not found at %q: %w" when the agent jar is missing.
  Status Preflight() const;
  // Prepares the data directory ("data dir: %w"), the install root and the starter pid file
  // (its error unchanged), then supervises the Java agent until `ctx` ends. The pid file and the
  // JVM argument file are removed on return. `tune` adjusts the supervisor's settings (tests).
  Status Launch(const Context& ctx, CommandChannel& ctrl,
                const std::function<void(SupervisorOptions&)>& tune = {}) const;

 private:
  config::Config cfg_;
  log::Logger log_;
};

}  // namespace corvalt::client::javamode
