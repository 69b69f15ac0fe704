#include "foundation/os/write_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace corvalt::os {

const Error kErrFileExists = Error::New("file exists");

namespace {

std::string Reason(int err) { return std::generic_category().message(err); }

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
  const std::string temp = target + ".tmp";
  ::unlink(temp.c_str());  // left behind by an earlier write that was cut short
  if (const int err = WriteNew(temp, data, mode); err != 0) {
    return Failf("write {}: {}", target, Reason(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Failf("write {}: {}", target, Reason(err));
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
