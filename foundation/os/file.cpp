/*
 * Opens, creates and reads files, handing them out as stdio streams laid over descriptors, and
 * adds helpers for matching names, finding links and walking trees. Files are opened with open(2)
 * rather than fopen so that flags such as O_NOFOLLOW, O_EXCL and O_CLOEXEC can be set, and the
 * descriptor is then passed to fdopen. Until a stream has taken it over, each failing step has to
 * close the descriptor itself, and errno is saved first because close may change it.
 */
#include "foundation/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "foundation/os/reason.h"

namespace corvalt::os {

namespace {

// open(2)'s flags for fopen's mode letters; nullopt for a mode fopen would refuse.
std::optional<int> OpenFlags(std::string_view mode) {
  if (mode.empty()) return std::nullopt;
  // The '+' may stand anywhere after the letter, so "r+b" and "rb+" both give O_RDWR. A 'b'
  // changes nothing here.
  const bool plus = mode.find('+') != std::string_view::npos;
  int flags = 0;
  switch (mode[0]) {
    case 'r':
      flags = plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      return std::nullopt;
  }
  if (mode.find('x') != std::string_view::npos) flags |= O_EXCL;
  return flags;
}

// Takes over `fd` in either case: on success closing the stream closes it, on failure it is closed
// here.
Result<File> FileFromFd(int fd, const std::filesystem::path& path, const char* mode) {
  std::FILE* f = ::fdopen(fd, mode);
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    return Failf("open {}: {}", path.string(), Reason(err));
  }
  return File(f);
}

}  // namespace

Result<File> OpenFile(const std::filesystem::path& path, std::string_view mode) {
  const auto flags = OpenFlags(mode);
  if (!flags) {
    // Set as a failed open would set it, for callers that look at errno as well as at the result.
    errno = EINVAL;
    return Failf("open {}: {}", path.string(), Reason(EINVAL));
  }
  // A file opened to be written is never reached through a link: someone who could leave a link
  // at its name would have us write (or truncate) whatever the link names.
  const int nofollow = (*flags & O_CREAT) != 0 ? O_NOFOLLOW : 0;
  // O_NOCTTY keeps a terminal opened by path from becoming the controlling terminal of the
  // process. The mode 0666 counts only for a new file and is cut down by the umask.
  const int fd = ::open(path.c_str(), *flags | nofollow | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    const int err = errno;
    auto e = Failf("open {}: {}", path.string(), Reason(err));
    // Building the message may have changed errno, so it is put back.
    errno = err;
    return e;
  }
  std::string m(mode);
  // O_EXCL has already done the work of 'x' at the open, and it is not among the modes POSIX
  // defines for fdopen.
  std::erase(m, 'x');
  return FileFromFd(fd, path, m.c_str());
}

namespace {

// `flags` decides what happens to an existing file: O_TRUNC empties and reuses it, O_EXCL makes
// the open fail.
Result<File> CreateWithMode(const std::filesystem::path& path, std::filesystem::perms perms,
                            int flags) {
  const auto mode = static_cast<mode_t>(perms & std::filesystem::perms::mask);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, mode);
  if (fd < 0) return Failf("open {}: {}", path.string(), Reason(errno));
  // open applies the mode only to a new file, and through the umask.
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return Failf("chmod {}: {}", path.string(), Reason(err));
  }
  // Unlike fopen, fdopen truncates nothing for "w"; the mode only has to agree with O_WRONLY.
  return FileFromFd(fd, path, "wb");
}

}  // namespace

// An existing file stays the same file, so its other hard links see the new content, and its
// permissions are changed to `perms` as well.
Result<File> CreateFileWithMode(const std::filesystem::path& path, std::filesystem::perms perms) {
  return CreateWithMode(path, perms, O_TRUNC);
}

Result<File> CreateFreshFile(const std::filesystem::path& path, std::filesystem::perms perms) {
  // What a crash left behind goes, and so does a link someone left there (the link itself, never
  // what it names). A folder stays, and the create fails on it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
    return Failf("remove {}: {}", path.string(), Reason(errno));
  }
  // If something takes the name again after the unlink, O_EXCL fails with EEXIST instead of
  // writing into it.
  return CreateWithMode(path, perms, O_EXCL);
}

Result<File> CreateNewFileWithMode(const std::filesystem::path& path,
                                   std::filesystem::perms perms) {
  const auto mode = static_cast<mode_t>(perms & std::filesystem::perms::mask);
  // O_CREAT with O_EXCL also fails on a link at the last name, even a dangling one, so O_NOFOLLOW
  // is not needed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    auto failed = Failf("open {}: {}", path.string(), Reason(err));
    // Lets the caller tell a name already taken (EEXIST) from other failures.
    errno = err;
    return failed;
  }
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return Failf("chmod {}: {}", path.string(), Reason(err));
  }
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    return Failf("open {}: {}", path.string(), Reason(err));
  }
  return File(f);
}

Result<std::chrono::system_clock::time_point> EntryModTime(const std::filesystem::path& path) {
  struct ::stat st {};
  // lstat gives the time of a link itself, not of what it points to.
  if (::lstat(path.c_str(), &st) != 0) return Failf("lstat {}: {}", path.string(), Reason(errno));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

namespace {

// The limit is inclusive: with `max_bytes` of 10, a file of 10 bytes is returned and one of 11 is
// an error. Each piece is checked before it is appended, so `data` never grows past the limit.
Result<std::string> ReadAll(std::FILE* f, const std::filesystem::path& path, size_t max_bytes) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    if (data.size() + n > max_bytes) {
      return Failf("read {}: file larger than {} bytes", path.string(), max_bytes);
    }
    data.append(buf, n);
    // fread comes up short only at the end or on an error, which ferror tells apart below. A file
    // of exactly 65,536 bytes takes a second read that returns 0.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f)) return Failf("read {}: {}", path.string(), Reason(errno));
  return data;
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path, size_t max_bytes) {
  auto f = OpenFile(path, "rb");
  if (!f) return Fail(f.error());
  return ReadAll(f->get(), path, max_bytes);
}

Result<std::string> ReadRegularFile(const std::filesystem::path& path, size_t max_bytes) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer that may never come.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Failf("open {}: {}", path.string(), Reason(errno));
  struct ::stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the one read even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Failf("read {}: {}", path.string(), Reason(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("read {}: not a regular file", path.string());
  }
  // O_NONBLOCK was only for the open; the stream reads with ordinary blocking calls.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return Failf("read {}: {}", path.string(), Reason(err));
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    return Failf("open {}: {}", path.string(), Reason(err));
  }
  File owned(f);
  return ReadAll(owned.get(), path, max_bytes);
}

// Belongs at the start of a program, before other threads open anything. With a standard number
// free, the next file or socket opened could land on 2 and receive the error messages. Going
// upwards matters: with 0 and 2 closed, the first open fills 0, 1 is skipped, and the next open
// gets 2.
Status ReserveStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free number, which is this one. Standard streams are meant for
    // children, so no close-on-exec here.
    int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got == -1) return Failf("open /dev/null: {}", std::strerror(errno));
    if (got != fd) {
      ::close(got);
      return Failf("standard stream {} could not be reserved", fd);
    }
  }
  return Ok();
}

// The whole name has to match, and '*' stands for any run of characters, also an empty one or one
// with a '/'. "a*b" on "acbb": the star first takes nothing, then "c", then "cb" after the b at
// index 2 turns out not to be the last character, and the final b matches.
bool MatchStar(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Lets the latest star take one more character and tries again behind it. Earlier stars need
      // no second try, as the latest can take up whatever they would have.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<std::filesystem::path> FirstLinkBelow(const std::filesystem::path& base,
                                                    const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const fs::path rel = path.lexically_normal().lexically_relative(base.lexically_normal());
  // A path outside `base` is returned itself, so a caller sees it as refused: "/srv/b" against
  // "/srv/a" is "../b". A path equal to `base` gives "." and ends with nullopt; `base` itself is
  // not examined.
  if (rel.empty() || *rel.begin() == "..") return path;
  fs::path at = base;
  for (const auto& part : rel) {
    if (part == ".") continue;
    at /= part;
    std::error_code ec;
    const auto type = fs::symlink_status(at, ec).type();
    if (type == fs::file_type::symlink) return at;
    // Below a missing part there can be no link yet.
    if (type == fs::file_type::not_found || ec) return std::nullopt;
  }
  return std::nullopt;
}

// Calls `visit` for a folder before its contents, but not for `root` itself. Links to folders are
// visited and not entered. The entry belongs to the iterator, so a visitor that needs it later
// must copy it.
void WalkTree(const std::filesystem::path& root,
              const std::function<void(const std::filesystem::directory_entry&)>& visit) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The iterator would list what a linked root points to.
  if (fs::symlink_status(root, ec).type() != fs::file_type::directory) return;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  while (!ec && it != end) {
    visit(*it);
    it.increment(ec);
    if (ec && it != end) {  // an unreadable folder: go on past it
      ec.clear();
      it.pop(ec);
    }
  }
}

}  // namespace corvalt::os
