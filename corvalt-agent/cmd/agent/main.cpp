#include <string>
#include <vector>

#include "corvalt-agent/cmd/agent/entry.h"
#include "foundation/os/signals.h"

int main(int argc, char** argv) {
  // Before anything can write: a console piped into a program that has quit must only fail our
  // writes to it (the console output stops, the log file and the run go on), not end the agent.
  (void)corvalt::os::IgnoreBrokenPipe();
  return corvalt::agent::Main(std::vector<std::string>(argv + 1, argv + argc));
}
