// Child processes: start a program in its own process group, read its output through pipes,
// wait for it (with or without a time limit), signal or kill its whole group, and check whether
// a process is still alive. Only processes started here are ever signalled: nothing looks
// processes up by name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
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
  kStdout,   // standard error only: wherever standard output goes, in the order written
  kFile,     // standard output or error: ProcessOptions::output_file
};

struct ProcessOptions {
  // Program path, or a bare name looked up with LookPath in the parent's PATH (never in an
  // empty or relative folder of it) and run by the absolute path found.
  std::string program;
  // Arguments after the program name.
  std::vector<std::string> args;
  // Extra "KEY=VALUE" entries placed after the parent's environment; for a key given more than
  // once the last entry wins. The parent's own secrets (IsSecretEnvName) are never inherited: a
  // child that is meant to have one gets it here.
  std::vector<std::string> env;
  // Start from an empty environment instead of the parent's.
  bool clear_env = false;
  // Working directory; empty keeps the parent's.
  std::string dir;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
  // The open file that Stdio::kFile writes to (opened for appending, the child appends too);
  // the caller keeps it open until Start has returned.
  std::FILE* output_file = nullptr;
  // A session of its own (which is also a group of its own) instead of only a new group: the
  // child has no controlling terminal and no terminal signal meant for us reaches it.
  bool new_session = false;
  // Whether the child may outlive us (a hand-over). By default the child's group ends with this
  // process, however it ends, also by SIGKILL: a watcher process (forked at the first start)
  // sends the groups of the children not reaped yet SIGTERM, and SIGKILL 2 s later.
  bool outlives_us = false;
};

// Whether `name` is one of our programs' own secret settings (a password, token, key or
// credential under the "CV_" prefix, such as CV_REDIS_PASSWORD, CV_WEBAPP_JWT, CV_ACTIVATION_KEY
// or CV_PROXY_PASSWORD), which a child never inherits. Public keys are not secrets. The user's
// own variables are left alone: test code may rely on them.
bool IsSecretEnvName(std::string_view name);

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
  explicit PipeReader(int fd);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  Result<size_t> Read(char* buf, size_t n);
  // Ends a Read that is waiting, and every later one, with kErrReadCanceled. Safe from any
  // thread: a grandchild that keeps the pipe open must not hold the reader forever.
  void Cancel();
  void Close();

 private:
  friend class Process;  // reads its output pipes together (Process::ReadUntilExited)

  int fd_;
  int cancel_fd_;  // an eventfd that turns readable on Cancel; -1 when none could be made
};

extern const Error kErrReadCanceled;  // "read canceled"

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

// Splits output written in arbitrary pieces into lines for a log, keeping at most `max_line`
// bytes pending: a longer line is handed on cut to that length (with `cut` set) and the rest of
// it is dropped, so a child that never writes a newline cannot make us grow without limit.
// "\n" ends a line and one "\r" before it is removed. Finish hands on the last line when it
// had no newline. One writer at a time.
class LineSplitter {
 public:
  using Emit = std::function<void(std::string_view line, bool cut)>;
  LineSplitter(size_t max_line, Emit emit) : max_line_(max_line), emit_(std::move(emit)) {}

  void Write(std::string_view data);
  void Finish();

 private:
  size_t max_line_;
  Emit emit_;
  std::string pending_;
  bool skipping_ = false;  // inside the dropped rest of a cut line
};

// Reads the pipe to its end (or a failure, or Cancel) into `lines`, then calls Finish. Returns
// the read error, if any; the end of the stream is success.
Status CopyLines(PipeReader& in, LineSplitter& lines);

// A child wrote more output than its reader takes.
extern const Error kErrOutputTooLarge;  // "output too large"

// Reads the pipe to its end into `out`, which may hold at most `max` bytes in all. More output
// than that fails with kErrOutputTooLarge at once, `out` holding the first `max` bytes: cut
// output is never taken for the whole of it, and the caller stops the child, whose further
// writes nobody reads. A failed read (also one ended by Cancel) ends it with that error; the
// end of the stream is success.
Status ReadOutput(PipeReader& in, size_t max, std::string& out);

// A start refused because the program may not be run (no execute permission, or a system policy
// such as application control): callers tell it apart from a missing program with Is().
extern const Error kErrAccessDenied;  // "access denied"

// Whether Process::Start could find `program` at all, found out without starting anything: a
// path (relative ones only without `dir`) must exist, a bare name must be found by LookPath. A
// missing program fails with the error Start gives for it ("start <program>: No such file or
// directory"); whatever else may still go wrong (no execute permission, not a program) is left to
// Start. For supervisors that retry a program that may not be installed, so that each retry costs a
// look-up instead of a process start.
Status CheckProgram(const std::string& program, const std::string& dir = "");

// The folders of a PATH-style list (separated by ':') that a program may be looked up in, in
// order: only absolute ones. An empty or relative entry would name whatever folder we happen to
// run in, where anybody may have left a program of that name.
std::vector<std::string> SearchFolders(std::string_view path_list);

// The one look-up of a program by name: the absolute path of the first executable file `name`
// in SearchFolders(path_list), "" when there is none. A `name` holding a '/' is a path: it is
// returned made absolute when it is an executable file. The second form searches the PATH
// environment variable (the system's default folders when it is unset). Process::Start runs a
// bare name as the path this finds, so what runs is what a caller checked.
std::string LookPath(std::string_view name, std::string_view path_list);
std::string LookPath(std::string_view name);

// Starts a program that is meant to outlive us and that we never stop (a hand-over): in a session
// of its own (outlives_us), with nothing of ours but its standard streams, as Process::Start
// does. No handle
// is kept; a background thread reaps the child when it ends, so it never lingers as a zombie.
// Returns its process id.
Result<int> StartDetached(ProcessOptions opts);

class Process {
 public:
  // Starts the program in a new process group of its own, with the default signal dispositions
  // and an empty signal mask (whatever the parent blocks or ignores). The child gets its three
  // standard streams and nothing else: every other descriptor of ours is closed in it, also one
  // opened without close-on-exec by a library, so a child that outlives us holds none of our
  // listening sockets, files or pipes. Its soft limit of open files is the one we were started
  // with when we raised ours (DescriptorLimitForChildren), never above ours; its hard limit is
  // ours. Unless ProcessOptions::outlives_us, the child's group ends within a few seconds of our
  // own end, whatever ended us. A refused start wraps kErrAccessDenied.
  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& opts);

  // Kills the group of a child that was never reaped (also one that ended by itself but left
  // processes in its group), then reaps it, so neither a zombie nor a stray group member remains.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  // The child's start time as ProcessExists takes it (nullopt when it could not be read), so a
  // pid written down now can later be told apart from a reused one.
  std::optional<uint64_t> StartTime() const { return start_time_; }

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

  // Waits at most `timeout` for the child to end WITHOUT reaping it: its id, and so its group's
  // id, stay reserved, and KillGroup still reaches whatever the child left running in its group.
  // True once the child has ended.
  Result<bool> WaitExitedFor(std::chrono::milliseconds timeout);

  // Receives a chunk of the child's output (standard output or error).
  using OutputSink = std::function<void(std::string_view chunk)>;

  // One thread reads the child's output and waits for its end: what the output pipes
  // (Stdio::kPipe) hold goes to `out` as it comes, until the child has ended (not reaped, as
  // with WaitExitedFor) or `timeout` has passed. A pipe that reaches its end, fails or is
  // canceled is closed, and read no more. True once the child has ended.
  Result<bool> ReadUntilExited(std::chrono::milliseconds timeout, const OutputSink& out);
  // Reads the output pipes on to their end (once the child has ended, what it left there), for
  // at most `timeout`: something that left the child's group may hold them open. The pipes are
  // closed then; true when both had reached their end.
  Result<bool> ReadToEnd(std::chrono::milliseconds timeout, const OutputSink& out);

  // Kills every process of the child's group, also after the child itself has ended (unless
  // something has already reaped it: Wait, WaitFor and Alive reap), then reaps the child. Later
  // and concurrent calls find the child reaped and succeed without signalling anything.
  Status KillGroup();

  // Stops the child's whole group politely, then by force: SIGTERM to the group, at most `grace`
  // for the child to end, then KillGroup, which also takes whatever the child left running in
  // its group (members that ignore SIGTERM or did not end with it). True when the child ended
  // within the grace period, false when it had to be killed. Nothing is signalled once the child
  // has been reaped.
  Result<bool> TerminateGroup(std::chrono::milliseconds grace);

  // Signals the child's whole process group, also after the child itself has ended as long as
  // nothing has reaped it (its unreaped id keeps the group id ours). Once the child has been
  // reaped these do nothing, so a reused process id is never hit.
  Status Interrupt();  // console interrupt (SIGINT)
  Status Terminate();  // polite stop (SIGTERM)
  Status Kill();       // forced stop (SIGKILL)

 private:
  Process(int pid, int pidfd);
  Status SignalGroup(int sig);
  Status SignalGroupLocked(int sig);
  // Reaps the child if it has ended; returns its status then. Caller holds mu_.
  std::optional<ExitStatus> TryReapLocked();
  // Whether the child has ended, without reaping it.
  bool Exited();
  // Reads the output pipes until `deadline`, until both have ended, or (with `until_exited`)
  // until the child has ended; true when the last of these happened.
  Result<bool> ReadOutputUntil(std::chrono::steady_clock::time_point deadline, bool until_exited,
                               const OutputSink& out);

  int pid_;
  int pidfd_;  // -1 when the kernel offers none
  std::optional<uint64_t> start_time_;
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

// A process that is a subreaper (prctl PR_SET_CHILD_SUBREAPER) adopts the orphaned descendants
// of its children. These two look only at such adopted children: a child started through
// Process belongs to its handle and is never listed nor reaped here.
// The ids of the adopted children, running or ended but not reaped yet. Each stays ours to
// signal until it is reaped, so its id cannot name another process meanwhile.
std::vector<int> AdoptedChildren();
// Reaps every adopted child that has ended; the ids reaped.
std::vector<int> ReapEndedAdoptedChildren();

// Makes this process the subreaper of its descendants (Linux; an error elsewhere).
Status BecomeSubreaper();

// The name of the executable that `pid` runs ("" when it cannot be read).
std::string ExecutableName(int pid);

// Ends the adopted children for which `filter` (when given) says yes: SIGTERM to the process
// group of each when it leads one (else to it alone), SIGKILL after `grace` to what is left,
// then reaps them. A child that a kill cannot end (stuck in the kernel) is waited for a few
// seconds at most and left to a later reap. Our own children (started through Process) are
// never touched. Returns the ids ended and reaped. One sweep or reap at a time.
std::vector<int> EndAdoptedChildren(std::chrono::milliseconds grace,
                                    const std::function<bool(int pid)>& filter = nullptr);

}  // namespace corvalt::os
