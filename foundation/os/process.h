// Child processes: start a program in its own process group, read its output through pipes,
// wait for it (with or without a time limit), signal or kill its whole group, and check whether
// a process is still alive. Only processes started here are ever signalled: nothing looks
// processes up by name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"

namespace corvalt::os {

// What a child's standard stream is connected to.
enum class Stdio {
  kNull,     // the null device
  kInherit,  // the parent's stream
  kPipe,     // a pipe the parent reads (stdout/stderr) or writes (stdin)
};

struct ProcessOptions {
  // Program path, or a bare name looked up in the parent's PATH.
  std::string program;
  // Arguments after the program name.
  std::vector<std::string> args;
  // Extra "KEY=VALUE" entries placed after the parent's environment; for a key given more than
  // once the last entry wins.
  std::vector<std::string> env;
  // Start from an empty environment instead of the parent's.
  bool clear_env = false;
  // Working directory; empty keeps the parent's.
  std::string dir;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code when the child exited, else -1
  int signal = 0;  // the signal that ended it, else 0

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string String() const;
};

// The reading end of a child's output pipe. Read returns 0 at the end of the stream.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  Result<size_t> Read(char* buf, size_t n);
  void Close();

 private:
  int fd_;
};

// The writing end of a child's input pipe.
class PipeWriter {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  Status Write(std::string_view data);
  void Close();

 private:
  int fd_;
};

// Splits a pipe into lines ("\n" or "\r\n" endings removed). A line longer than the limit ends
// the reading with kErrLineTooLong, like a scanner whose buffer is full.
class LineReader {
 public:
  LineReader(PipeReader& in, size_t max_line) : in_(in), max_line_(max_line) {}

  // The next line, std::nullopt at the end of the stream, or an error.
  Result<std::optional<std::string>> Next();

 private:
  PipeReader& in_;
  size_t max_line_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

extern const Error kErrLineTooLong;  // "token too long"

class Process {
 public:
  // Starts the program in a new process group of its own, with the default signal dispositions
  // and an empty signal mask (whatever the parent blocks or ignores).
  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& opts);

  // Kills the group of a child that was never waited for, then reaps it, so no zombie remains.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }

  // The pipes asked for with Stdio::kPipe; nullptr otherwise.
  PipeReader* Stdout() { return stdout_.get(); }
  PipeReader* Stderr() { return stderr_.get(); }
  PipeWriter* Stdin() { return stdin_.get(); }

  // Blocks until the child has ended. Safe to call from several threads and more than once.
  Result<ExitStatus> Wait();
  // Waits at most `timeout`; std::nullopt when the child is still running then.
  Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds timeout);

  // True until the child has ended.
  bool Alive();

  // Signals the child's whole process group. Once the child has been reaped these do nothing,
  // so a reused process id is never hit.
  Status Interrupt();  // console interrupt (SIGINT)
  Status Terminate();  // polite stop (SIGTERM)
  Status Kill();       // forced stop (SIGKILL)

 private:
  Process(int pid, int pidfd);
  Status SignalGroup(int sig);
  // Reaps the child if it has ended; returns its status then. Caller holds mu_.
  std::optional<ExitStatus> TryReapLocked();

  int pid_;
  int pidfd_;  // -1 when the kernel offers none
  std::unique_ptr<PipeReader> stdout_;
  std::unique_ptr<PipeReader> stderr_;
  std::unique_ptr<PipeWriter> stdin_;
  std::mutex mu_;
  std::optional<ExitStatus> status_;  // set once reaped
};

// Whether a process with that id exists (it may belong to anyone). When `start_time` is given
// it must also match the process's start time, which tells a reused id apart.
bool ProcessExists(int pid, std::optional<uint64_t> start_time = std::nullopt);

// The start time of a process in clock ticks since boot, or nullopt when it does not exist.
std::optional<uint64_t> ProcessStartTime(int pid);

}  // namespace corvalt::os
