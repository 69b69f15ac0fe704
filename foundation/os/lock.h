// A file held with an exclusive advisory lock for as long as its owner lives: the single-instance
// guard of a program (its pid file). The lock belongs to the open file, so it ends with the
// owner, with the process, or with a crash, and never outlives them; the descriptor is
// close-on-exec, so no child program inherits it.
#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/base/error.h"

namespace corvalt::os {

// Returned (wrapped) by LockedFile::TryLock while another open file holds the lock.
extern const Error kErrLocked;  // "locked by another holder"

class LockedFile {
 public:
  LockedFile() = default;
  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  // Releases the lock; the file stays.
  ~LockedFile();

  // Opens `path` (created with exactly `mode` when missing; a link there is refused) and takes
  // its lock without waiting. The file locked is the one the path names afterwards: a holder that
  // removes the file while this one waits for it leaves nothing behind to share. kErrLocked
  // (wrapped: "lock <path>: ...") while another holder has it.
  static Result<LockedFile> TryLock(const std::filesystem::path& path, std::filesystem::perms mode);

  // The whole content of the locked file.
  Result<std::string> Read(size_t max_bytes) const;
  // Replaces the content of the locked file (the same file, so the lock stays with it).
  Status Rewrite(std::string_view data);

  bool Held() const { return fd_ >= 0; }
  const std::filesystem::path& Path() const { return path_; }

 private:
  LockedFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace corvalt::os
