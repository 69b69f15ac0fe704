#include <string>
#include <vector>

#include "corvalt-client/internal/app/app.h"
#include "foundation/os/file.h"
#include "foundation/os/signals.h"

int main(int argc, char** argv) {
  // A console piped into a program that has quit must only stop the console output, not end
  // the client.
  (void)corvalt::os::IgnoreBrokenPipe();
  // Before anything opens a file or a socket: a standard stream the caller closed gets the null
  // device, so that no log file or connection takes its number and receives console output.
  (void)corvalt::os::ReserveStandardStreams();
  return corvalt::client::app::Main(std::vector<std::string>(argv + 1, argv + argc));
}
