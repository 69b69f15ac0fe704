/*
 * Makes folders, files and links below a folder held open as a descriptor, refusing to pass
 * through symbolic links. The methods that take a relative path first cut it up with Split, then
 * open the parent folders one by one with WalkFolders and make the last part relative to the
 * descriptor that comes back. CreateFile may first hand the whole path to the kernel through
 * OpenBeneath, which signals with ENOSYS in errno that the walk has to do the work instead.
 */
#include "foundation/os/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/os/reason.h"
#include "foundation/os/unique_fd.h"

namespace corvalt::os {

const Error kErrThroughLink = Error::New("passes through a symbolic link");

namespace {

// A successful result holds at least one part, because empty text fails as an empty part; callers
// rely on this for back() and size() - 1. "a/b" gives {"a", "b"}, while "/a" and "a/" fail on the
// empty part before or after the slash.
Result<std::vector<std::string>> Split(std::string_view rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    const std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") {
      return Failf("path {:?} is not a plain relative path", std::string(rel));
    }
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The error of an open that met a link, or `err` as it is.
Error OpenError(int dir, const std::string& name, int err, std::string_view what,
                std::string_view rel) {
  struct ::stat st {};
  // Opening a link with O_DIRECTORY and O_NOFOLLOW gives ENOTDIR on Linux, the same as a plain
  // file, so a look at the entry itself has to tell the two apart.
  if (err == ELOOP || err == EXDEV ||
      (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
       S_ISLNK(st.st_mode))) {
    return Error::Wrap(kErrThroughLink, fmt::format("{} {}", what, rel));
  }
  return Error::New(fmt::format("{} {}: {}", what, rel, Reason(err)));
}

// Opens the folders `parts[0..count)` one after the other below `root`, creating missing ones
// when `create` is set. A link on the way is refused: every step is opened without following.
Result<UniqueFd> WalkFolders(int root, const std::vector<std::string>& parts, size_t count,
                             bool create, mode_t mode, std::string_view rel) {
  // Works on a duplicate, so moving on from folder to folder never gives up the caller's `root`.
  // With a count of 0 the duplicate itself is the result, which serves entries directly below the
  // root.
  UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return Failf("open {}: {}", rel, Reason(errno));
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = parts[i];
    // EEXIST says only that the name is taken, perhaps by a file or a link; the open that follows
    // settles whether it is a folder.
    if (create && ::mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return Failf("mkdir {}: {}", rel, Reason(errno));
    }
    // Each name is looked up in the folder already held open, so replacing an earlier part by a
    // link in the meantime does not change where the later parts land.
    UniqueFd next(
        ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return Fail(OpenError(cur.get(), name, errno, "open", rel));
    cur = std::move(next);
  }
  return cur;
}

// openat2 with every link refused and the path kept beneath `root`; ENOSYS where the kernel (or
// a sandbox filter) does not offer it.
int OpenBeneath(int root, std::string_view rel, int flags, mode_t mode) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  // Zeroed in full because the kernel rejects unknown fields and bits that are not zero.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 fails on mode bits outside 07777, which open would ignore; the caller's mask keeps
  // them out.
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path(rel);
  const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
  // A sandbox filter may answer EPERM for a call it does not know, and E2BIG means the kernel
  // knows a smaller struct. Both become ENOSYS so that CreateFile tries the walk; a genuine EPERM
  // then shows up again there.
  if (fd < 0 && (errno == EPERM || errno == E2BIG)) errno = ENOSYS;
  return static_cast<int>(fd);
#else
  (void)root, (void)rel, (void)flags, (void)mode;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

OutFile::OutFile(OutFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
  // Without this check, assigning an object to itself would close its descriptor and keep the dead
  // number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutFile::~OutFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Goes on after a short write: if 4 of 10 bytes are taken, the next call offers the remaining 6.
// On an error the bytes already written stay in the file. A size of 0 succeeds without a system
// call.
Status OutFile::Write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write: {}", Reason(errno));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

Status OutFile::Seek(int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Failf("seek: {}", Reason(errno));
  }
  return Ok();
}

// The write position stays where it was, so a Write after shrinking the file continues at the old
// offset unless Seek comes first.
Status OutFile::Truncate(int64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Failf("truncate: {}", Reason(errno));
  return Ok();
}

Status OutFile::Close() {
  // Given up before closing, since Linux frees the number even when close reports an error; a
  // second close could hit a descriptor opened since. Calling Close again returns Ok.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return Failf("close: {}", Reason(errno));
  return Ok();
}

Result<BeneathDir> BeneathDir::Open(const std::filesystem::path& dir, Resolve resolve) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", dir.string(), Reason(errno));
  return BeneathDir(fd, resolve);
}

BeneathDir::BeneathDir(BeneathDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), resolve_(other.resolve_) {}

BeneathDir& BeneathDir::operator=(BeneathDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    resolve_ = other.resolve_;
  }
  return *this;
}

BeneathDir::~BeneathDir() {
  if (fd_ >= 0) ::close(fd_);
}

// Walks part by part whatever `resolve_` says. If a later part fails, the folders made before it
// remain.
Status BeneathDir::MakeFolders(std::string_view rel, std::filesystem::perms perms) const {
  auto parts = Split(rel);
  if (!parts) return Fail(parts.error());
  const auto mode = static_cast<mode_t>(perms & std::filesystem::perms::mask);
  auto dir = WalkFolders(fd_, *parts, parts->size(), true, mode, rel);
  if (!dir) return Fail(dir.error());
  return Ok();
}

Result<OutFile> BeneathDir::CreateFile(std::string_view rel, std::filesystem::perms perms) const {
  auto parts = Split(rel);
  if (!parts) return Fail(parts.error());
  const auto mode = static_cast<mode_t>(perms & std::filesystem::perms::mask);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  if (resolve_ == Resolve::kKernel) {
    const int fd = OpenBeneath(fd_, rel, kFlags, mode);
    if (fd >= 0) return OutFile(fd);
    if (errno != ENOSYS) {
      const int err = errno;
      // Which part was a link is not told by the kernel; ELOOP and EXDEV say one was.
      if (err == ELOOP || err == EXDEV)
        return Fail(Error::Wrap(kErrThroughLink, fmt::format("open {}", rel)));
      if (err != ENOTDIR) return Failf("open {}: {}", rel, Reason(err));
      // ENOTDIR: a file or a link where a folder should be; the walk below tells which.
    }
  }
  // Only the parents are walked: for "a/b/c" this opens a and b, and c is then opened within b.
  // Nothing is created here, so the mode of 0 goes unused.
  auto dir = WalkFolders(fd_, *parts, parts->size() - 1, false, 0, rel);
  if (!dir) return Fail(dir.error());
  const std::string& leaf = parts->back();
  const int fd = ::openat(dir->get(), leaf.c_str(), kFlags, mode);
  if (fd < 0) return Fail(OpenError(dir->get(), leaf, errno, "open", rel));
  return OutFile(fd);
}

// The target is not checked and may point outside the folder. symlinkat does not follow an
// existing link at the last name, so that case is reported as a plain EEXIST failure and not as
// kErrThroughLink.
Status BeneathDir::MakeLink(std::string_view rel, std::string_view target) const {
  auto parts = Split(rel);
  if (!parts) return Fail(parts.error());
  auto dir = WalkFolders(fd_, *parts, parts->size() - 1, false, 0, rel);
  if (!dir) return Fail(dir.error());
  const std::string text(target);
  if (::symlinkat(text.c_str(), dir->get(), parts->back().c_str()) != 0) {
    return Failf("symlink {}: {}", rel, Reason(errno));
  }
  return Ok();
}

}  // namespace corvalt::os
