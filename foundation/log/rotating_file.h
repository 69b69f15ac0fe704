// A log file that rotates by size and may be shared by several processes. "agent.log" is written
// by the client and by every execution agent it starts, each with its own rotation policy, so
// every append and every rotation happens under an advisory lock on "<file>.lock" beside it:
// lines are appended whole, and a process whose open file was rotated away by another one
// notices (the path no longer names its file) and reopens before it writes.
//
// Backups are named "<stem>-<UTC time of rotation>.<ext>" in the same folder, for example
// "agent-2026-12-13T18-31-47.123.log", and pruned by count and age after each rotation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/base/duration.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::log {

// A single line longer than the maximum size can never fit and is refused.
extern const Error kErrEntryTooLarge;  // "log entry exceeds maximum file size"

struct RotatingFileOptions {
  std::string path;
  // Rotate before a write that would take the file past this many bytes.
  uint64_t max_size = 10 * 1024 * 1024;
  // Backups kept (the oldest by the time in the name go first); 0 keeps all.
  int max_backups = 0;
  // Backups older than this are deleted; zero keeps them whatever their age.
  ::corvalt::Duration max_age{0};
  // Time of rotations (backup names) and of the age limit; default the system clock.
  std::function<SystemTime()> clock;
};

class RotatingFile final : public Sink {
 public:
  // Nothing is touched on disk until the first write creates the folder (0755), the file (0600)
  // and the lock file as needed; an existing file is appended to.
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one whole line, rotating first when it would not fit.
  Status Write(std::string_view line) override;
  // Lines are handed to the system as they are written; there is nothing buffered to flush.
  Status Sync() override { return Ok(); }
  // Rotates now (if the file has anything in it).
  Status Rotate();

  const std::string& Path() const { return options_.path; }

 private:
  class FileLock;
  struct OpenFileInfo {
    uint64_t size = 0;
    uint32_t mode = 0;
  };
  // All below are called with mu_ and the file lock held.
  // Makes fd_ the file the path names now (reopening after a rotation by another process).
  Result<OpenFileInfo> OpenCurrent();
  Status RotateLocked(uint32_t mode);
  void Prune();
  Status EnsureLockFile();

  RotatingFileOptions options_;
  std::string dir_;
  std::string prefix_;  // "agent-"
  std::string ext_;     // ".log"
  std::mutex mu_;
  int fd_ = -1;
  int lock_fd_ = -1;
};

}  // namespace corvalt::log
