#include "foundation/os/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/os/reason.h"

namespace corvalt::os {

const Error kErrLocked = Error::New("locked by another holder");

namespace {

// A holder that removed the file between our open and our lock may do so again; a few rounds
// settle any realistic race.
constexpr int kLockAttempts = 16;

}  // namespace

LockedFile::LockedFile(LockedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor of the open file drops the lock
}

Result<LockedFile> LockedFile::TryLock(const std::filesystem::path& path,
                                       std::filesystem::perms mode) {
  const auto bits = static_cast<mode_t>(mode & std::filesystem::perms::mask);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, bits);
    if (fd < 0) return Failf("open {}: {}", path.string(), Reason(errno));
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return Fail(Error::Wrap(kErrLocked, "lock " + path.string()));
      return Failf("lock {}: {}", path.string(), Reason(err));
    }
    // The lock is on the file we opened; it guards the path only while the path still names it.
    struct ::stat held {
    }, named{};
    if (::fstat(fd, &held) != 0) {
      const int err = errno;
      ::close(fd);
      return Failf("lock {}: {}", path.string(), Reason(err));
    }
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
      ::close(fd);
      continue;
    }
    if (!S_ISREG(held.st_mode)) {
      ::close(fd);
      return Failf("lock {}: not a regular file", path.string());
    }
    // Exact bits whatever the umask; a file another user created keeps its own.
    if ((held.st_mode & 07777) != bits) (void)::fchmod(fd, bits);
    return LockedFile(fd, path);
  }
  return Failf("lock {}: the file keeps being replaced", path.string());
}

Result<std::string> LockedFile::Read(size_t max_bytes) const {
  if (fd_ < 0) return Failf("read {}: not held", path_.string());
  std::string data;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("read {}: {}", path_.string(), Reason(errno));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      return Failf("read {}: file larger than {} bytes", path_.string(), max_bytes);
    }
    data.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return data;
}

Status LockedFile::Rewrite(std::string_view data) {
  if (fd_ < 0) return Failf("write {}: not held", path_.string());
  if (::ftruncate(fd_, 0) != 0) return Failf("write {}: {}", path_.string(), Reason(errno));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write {}: {}", path_.string(), Reason(errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd_) != 0) return Failf("write {}: {}", path_.string(), Reason(errno));
  return Ok();
}

}  // namespace corvalt::os
