#include <string>
#include <vector>

#include "corvalt-agent/cmd/agent/entry.h"
#include "foundation/os/file.h"
#include "foundation/os/signals.h"

int main(int argc, char** argv) {
  // Before anything can write: a console piped into a program that has quit must only fail our
  // writes to it (the console output stops, the log file and the run go on), not end the agent.
  (void)corvalt::os::IgnoreBrokenPipe();
  // Before anything opens a file or a socket: a standard stream the caller closed gets the null
  // device, or the log's lock file (or a connection) takes its number and the console's lines.
  (void)corvalt::os::ReserveStandardStreams();
  return corvalt::agent::Main(std::vector<std::string>(argv + 1, argv + argc));
}
