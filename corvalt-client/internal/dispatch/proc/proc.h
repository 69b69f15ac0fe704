// What every launcher of run and session children shares: the run key that names one launch, the
// child tracker of a backend (count, stop, the reason a run was stopped), the child log that
// captures a child's output into a file without terminal colour sequences, and the small process
// handle that the launchers and their tests go through.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/os/process.h"
#include "foundation/supervise/timer.h"

namespace corvalt::client::dispatch::proc {

// `n` bytes from the system's cryptographic random source.
using RandomSource = std::function<Result<std::string>(size_t n)>;
Result<std::string> SystemRandom(size_t n);

// The execution UUID, "-" and 16 lower-case hex characters from 8 random bytes; when the random
// source fails, the decimal value of a process-wide counter (1 for the first such key).
std::string NewRunKey(std::string_view exec_uuid, const RandomSource& random = SystemRandom);

// A started child as its launcher sees it.
class Child {
 public:
  virtual ~Child() = default;
  virtual int Pid() const = 0;
  // Asks the child's whole process group to stop (an interrupt); the kill follows the grace
  // period unless the child ends first. Safe from any thread, any number of times.
  virtual void Stop() = 0;
  // Blocks until the child has ended (killed at the end of the grace period when a stop was not
  // heeded) and its output has been handed on; whatever the child left running in its group is
  // killed too, so nothing of the run outlives it.
  virtual Result<os::ExitStatus> Wait() = 0;
  // Whether a stop reached the child while it was still running.
  virtual bool Stopped() const = 0;
};

// Receives a child's output (standard output and error), chunk by chunk, on the thread that
// waits for the child.
using OutputFn = std::function<void(std::string_view chunk)>;

// How long the output of an ended child may still arrive (from something that left its group
// with the pipe) before the reading is cut off.
inline constexpr auto kOutputDrain = std::chrono::seconds(2);

// A child started through foundation/os: its own process group, its three standard streams and
// nothing else of ours.
class ProcessChild final : public Child {
 public:
  // Starts `opts`; with `out`, standard output and error are both read into it (their modes in
  // `opts` are replaced by pipes). Wait reads them, on the thread that waits for the child's end
  // anyway, so a child holds no thread of its own. Until Wait is called the pipes hold what the
  // child writes, and a child that fills one waits.
  static Result<std::shared_ptr<ProcessChild>> Start(os::ProcessOptions opts,
                                                     std::chrono::milliseconds stop_grace,
                                                     OutputFn out = {});
  ProcessChild(std::unique_ptr<os::Process> process, std::chrono::milliseconds stop_grace,
               OutputFn out = {});
  ~ProcessChild() override;
  int Pid() const override { return pid_; }
  void Stop() override;
  Result<os::ExitStatus> Wait() override;
  bool Stopped() const override { return stopped_.load(); }

 private:
  std::unique_ptr<os::Process> process_;
  const int pid_;
  const std::chrono::milliseconds grace_;
  const OutputFn out_;
  std::mutex wait_mu_;  // one Wait at a time: the output has one reader
  std::mutex mu_;
  std::optional<SteadyTime> stop_at_;  // when the first stop was asked for
  std::atomic<bool> stopped_{false};
  std::atomic<bool> ended_{false};
};

inline constexpr auto kStopGrace = std::chrono::seconds(10);

// The running children of one backend, by run key, and the stop reasons by execution UUID.
class Tracker {
 public:
  void Add(const std::string& run_key, const std::string& exec_uuid, std::shared_ptr<Child> child);
  void Remove(const std::string& run_key);
  int Count() const;
  // Stops every tracked child of the execution.
  void Signal(const std::string& exec_uuid) const;
  void SignalAll() const;
  // Records the reason (replacing an earlier one, also without a tracked child), then Signal.
  void SignalWithReason(const std::string& exec_uuid, const std::string& reason);
  // The recorded reason ("" when none); taking it forgets it.
  std::string Reason(const std::string& exec_uuid);
  // The run keys tracked now.
  std::vector<std::string> Keys() const;
  // Whether a tracked child of the execution has the process id `pid`.
  bool HasChild(const std::string& exec_uuid, int64_t pid) const;

 private:
  struct Tracked {
    std::string exec_uuid;
    std::shared_ptr<Child> child;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, Tracked> children_;
  std::map<std::string, std::string> reason_;
};

struct ChildLogOptions {
  // Runs the progress line every 30 s, and its clock is the time of the lines. Default: the
  // client's shared timer, so a log holds no thread of its own.
  std::shared_ptr<supervise::Timer> timer = supervise::SharedTimer();
  // Never opens a file that is already there (another launch of the same run may still write it,
  // or its upload may not have read it yet): when the path is taken, the first free of
  // "<name>-2<ext>", "<name>-3<ext>", ... is created instead, and Path() names it.
  bool fresh_file = false;
};

// How many names a fresh log tries before it gives up.
inline constexpr int kMaxLogNames = 1000;

inline constexpr auto kProgressInterval = std::chrono::seconds(30);
inline constexpr size_t kMaxTailLine = 1 << 20;

// Captures a child's output: each chunk loses its terminal colour sequences and goes to the file;
// line feeds and the time of the last write are counted for the progress line "<label> running"
// logged every 30 s. Always usable: without a file the output is counted and dropped.
class ChildLog {
 public:
  ~ChildLog();
  ChildLog(const ChildLog&) = delete;
  ChildLog& operator=(const ChildLog&) = delete;

  // Never fails and never blocks on anything but the file write.
  void Write(std::string_view chunk);
  const std::string& Path() const { return path_; }
  // Ends the progress task and closes the file; a second call does nothing.
  void Close();
  // The last `n` lines of the file, oldest first.
  std::vector<std::string> Tail(int n) const;
  // Logs the progress line now (what the progress task does every interval).
  void LogProgress() const;
  int64_t Lines() const { return lines_.load(); }

 private:
  friend std::pair<std::unique_ptr<ChildLog>, Status> NewChildLogAt(log::Logger, std::string,
                                                                    std::string, std::string,
                                                                    ChildLogOptions);
  ChildLog(log::Logger logger, std::string id, std::string label, ChildLogOptions options);
  // The progress lines on the shared timer; `ticks->mu` is held.
  struct Ticks;
  static void ArmProgress(ChildLog* self, const std::shared_ptr<Ticks>& ticks);

  const log::Logger log_;
  const std::string id_;
  const std::string label_;
  const ChildLogOptions options_;
  const std::string running_;  // the progress message
  std::string path_;
  SteadyTime start_;
  std::mutex mu_;
  std::FILE* f_ = nullptr;
  std::atomic<int64_t> lines_{0};
  std::atomic<int64_t> last_activity_;  // steady nanoseconds
  std::shared_ptr<Ticks> ticks_;
  std::once_flag closed_;
};

// Opens (creates or empties; with `fresh_file`, creates a new one) the file, its folders made as
// needed (0755). Always returns a usable log; with an error when there is no file behind it.
std::pair<std::unique_ptr<ChildLog>, Status> NewChildLogAt(log::Logger logger, std::string path,
                                                           std::string id, std::string label,
                                                           ChildLogOptions options = {});
// NewChildLogAt with "<id>.log" in `folder`.
std::pair<std::unique_ptr<ChildLog>, Status> NewChildLog(log::Logger logger,
                                                         const std::string& folder, std::string id,
                                                         std::string label,
                                                         ChildLogOptions options = {});

// The chunk without terminal colour sequences (ESC "[", digits and ";", one letter).
std::string StripColour(std::string_view chunk);

}  // namespace corvalt::client::dispatch::proc
