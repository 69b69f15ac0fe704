// Runs one of our programs to its end for a test and collects what it printed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/os/process.h"
#include "testing/support/temp_dir.h"  // TempDir, for the tests that include it from here

namespace corvalt::testing {

struct ProgramOutput {
  os::ExitStatus status;
  std::string out;
  std::string err;
};

// Starts the program with both output streams piped, reads them to their end and waits. A
// program still running after `timeout` is killed and reported as an error.
Result<ProgramOutput> RunProgram(os::ProcessOptions options,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A path in the build tree ("bin/corvalt-agent") from CORVALT_BINARY_DIR.
std::string BuildPath(const std::string& relative);
// A path in the source tree from CORVALT_SOURCE_DIR.
std::string SourcePath(const std::string& relative);

// Whether process `pid` is gone: no longer there, reaped while its state was being read, or a
// zombie nobody will reap (our group's strays are reparented).
bool ProcessGone(int pid);

}  // namespace corvalt::testing
