#include "foundation/os/write_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "foundation/os/reason.h"

namespace corvalt::os {

const Error kErrFileExists = Error::New("file exists");

namespace {

// Creates `path` (which must not exist) holding `data` with exactly `mode`; errno on failure.
int WriteNew(const std::string& path, std::string_view data, std::filesystem::perms mode) {
  const auto bits = static_cast<mode_t>(mode) & 07777;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
  if (fd < 0) return errno;
  int err = 0;
  // The umask may have taken bits away; the caller asked for these exactly.
  if (::fchmod(fd, bits) != 0) err = errno;
  size_t done = 0;
  while (err == 0 && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) ::unlink(path.c_str());
  return err;
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       std::filesystem::perms mode) {
  const std::string target = path.string();
  // Every write has a temporary name of its own (this process, this write), so two writers of
  // one file, in one process or two, never write into or rename each other's half-written file:
  // the last rename wins with a whole file. A name left by a crashed process with a reused id is
  // stepped over.
  static std::atomic<uint64_t> sequence{0};
  std::string temp;
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    temp = fmt::format("{}.tmp.{}.{}", target, ::getpid(), sequence.fetch_add(1));
    err = WriteNew(temp, data, mode);
  }
  if (err != 0) return Failf("write {}: {}", target, Reason(err));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int rename_err = errno;
    ::unlink(temp.c_str());
    return Failf("write {}: {}", target, Reason(rename_err));
  }
  return Ok();
}

Status CreateFileExclusive(const std::filesystem::path& path, std::string_view data,
                           std::filesystem::perms mode) {
  const std::string target = path.string();
  // Written under a name of its own and linked in, so no reader ever sees it half-written and
  // two writers racing leave exactly one whole file.
  const std::string temp = target + ".tmp." + std::to_string(::getpid());
  ::unlink(temp.c_str());
  if (const int err = WriteNew(temp, data, mode); err != 0) {
    return Failf("write {}: {}", target, Reason(err));
  }
  const int rc = ::link(temp.c_str(), target.c_str());
  const int err = rc == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  if (err == EEXIST) return Fail(Error::Wrap(kErrFileExists, "write " + target));
  if (err != 0) return Failf("write {}: {}", target, Reason(err));
  return Ok();
}

}  // namespace corvalt::os
