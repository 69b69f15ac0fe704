// Running a program to its end for its answer: one start, a time limit, bounded output and the
// whole process group ended when the time is up or the caller gives up. Every "run this tool and
// read what it says" goes through here, so each of them gets the same limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/os/process.h"

namespace corvalt::os {

// A program named by a relative path: what it names depends on the folder we happen to run in.
extern const Error kErrRelativeProgram;  // "program path is not absolute"

struct RunOptions {
  // The program and how it starts. `program` is an absolute path or a bare name, which is looked
  // up once with LookPath (absolute PATH folders only) and run by the path found; a relative path
  // is refused with kErrRelativeProgram. Standard input is the null device and standard output a
  // pipe, whatever these say; standard error goes where `stderr_mode` says: Stdio::kPipe reads
  // it into RunOutput::err, Stdio::kStdout into RunOutput::out in the order written.
  ProcessOptions process;
  // How long the program may run. When it passes, or the caller's context ends first, the
  // program's whole group is killed and the run fails with the context's error.
  std::chrono::milliseconds limit{0};
  // Bytes kept of each piped stream.
  size_t max_output = 0;
  // Past `max_output`: false (the default) stops the program and fails the run with
  // kErrOutputTooLarge, since cut output is no answer; true keeps the first `max_output` bytes
  // and reads the rest away, for output that only goes into a message.
  bool keep_cut = false;
};

struct RunOutput {
  std::string out;  // standard output (and standard error with Stdio::kStdout)
  std::string err;  // standard error with Stdio::kPipe
  // How the program ended; a program stopped by the run ends with "signal: killed". The
  // default (code -1, no signal) when it never started.
  ExitStatus status;
};

// Runs the program to its end. Once it has ended, whatever it left running in its group is
// killed too, so that its pipes close; output held open by something outside the group (a
// daemon in a session of its own) is waited for a short while, then no longer read. Fails when
// the program cannot start, on the time limit or the caller's cancel, on output past the bound
// (unless keep_cut) and on a failed read or wait; a program that ran and exited non-zero is no
// failure of the run (see `output.status`). `output` holds what was read also when the run
// fails.
Status RunWithLimit(const Context& ctx, const RunOptions& opts, RunOutput& output);

}  // namespace corvalt::os
