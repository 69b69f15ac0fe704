// Files and folders made below one folder without ever following a symbolic link, for content
// from outside (archive entries): a link anywhere on the way, or as the last part, is refused,
// so nothing lands outside the folder whatever links are already in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "foundation/base/error.h"

namespace corvalt::os {

// A path that meets a symbolic link on its way (or names one) is refused with an error that Is()
// this one.
extern const Error kErrThroughLink;  // "passes through a symbolic link"

// A file being written, closed on destruction (Close reports the error of closing).
class OutFile {
 public:
  OutFile() = default;
  explicit OutFile(int fd) : fd_(fd) {}
  OutFile(OutFile&& other) noexcept;
  OutFile& operator=(OutFile&& other) noexcept;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile();

  Status Write(const void* data, size_t size);
  // Moves the write position to `offset` (the bytes skipped read as zeros).
  Status Seek(int64_t offset);
  // Sets the file's size.
  Status Truncate(int64_t size);
  Status Close();

 private:
  int fd_ = -1;
};

// How paths below the folder are resolved. kKernel asks the kernel to resolve the whole path
// beneath the folder with no link followed (openat2) and falls back to kPerComponent where the
// kernel cannot; kPerComponent opens each folder on the way itself, never following a link.
enum class Resolve { kKernel, kPerComponent };

// A folder held open. Paths given to it are relative, "/"-separated, and hold no "." or ".."
// parts and no empty ones (such a path is refused: callers check names from outside first).
class BeneathDir {
 public:
  // `dir` itself may be reached through links; nothing below it is.
  static Result<BeneathDir> Open(const std::filesystem::path& dir,
                                 Resolve resolve = Resolve::kKernel);
  BeneathDir(BeneathDir&& other) noexcept;
  BeneathDir& operator=(BeneathDir&& other) noexcept;
  BeneathDir(const BeneathDir&) = delete;
  BeneathDir& operator=(const BeneathDir&) = delete;
  ~BeneathDir();

  // Creates the folder `rel` and its missing parents with `perms` (before the umask).
  Status MakeFolders(std::string_view rel, std::filesystem::perms perms) const;
  // Creates or truncates the file `rel` for writing; a new file gets exactly `perms` before the
  // umask. Its folder must exist.
  Result<OutFile> CreateFile(std::string_view rel, std::filesystem::perms perms) const;
  // Creates the symbolic link `rel` holding `target` exactly as given. Its folder must exist;
  // an existing entry of that name is an error.
  Status MakeLink(std::string_view rel, std::string_view target) const;

 private:
  BeneathDir(int fd, Resolve resolve) : fd_(fd), resolve_(resolve) {}
  int fd_ = -1;
  Resolve resolve_ = Resolve::kKernel;
};

}  // namespace corvalt::os
