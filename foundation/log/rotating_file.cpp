#include "foundation/log/rotating_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace corvalt::log {

const Error kErrEntryTooLarge = Error::New("log entry exceeds maximum file size");

namespace {

namespace fs = std::filesystem;

std::string ErrnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

// Creates `dir` and its missing parents with the bits 0755 (less the umask).
Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Failf("can't make directories for new logfile: {} is not a directory", dir);
  }
  const std::string parent = fs::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (auto s = MakeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Failf("can't make directories for new logfile: {}: {}", dir, ErrnoText(errno));
  }
  return Ok();
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write log file: {}", ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

constexpr std::string_view kBackupTimeExample = "2006-01-02T15-04-05.000";

// "2006-01-02T15-04-05.000" in UTC: sortable, and free of characters that some file systems
// refuse (":").
std::string BackupTime(SystemTime t) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss hms(ms - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::optional<SystemTime> ParseBackupTime(std::string_view text) {
  using namespace std::chrono;
  if (text.size() != kBackupTimeExample.size()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const char want = kBackupTimeExample[i];
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if ((want >= '0' && want <= '9') ? !digit : text[i] != want) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                           day(static_cast<unsigned>(num(8, 2)))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(num(11, 2)) + minutes(num(14, 2)) + seconds(num(17, 2)) +
         milliseconds(num(20, 3));
}

}  // namespace

// Holds the advisory lock on the lock file for one append or rotation.
class RotatingFile::FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() {
    if (locked_) ::flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  Status Acquire() {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return Failf("lock log file: {}", ErrnoText(errno));
    }
    locked_ = true;
    return Ok();
  }

 private:
  int fd_;
  bool locked_ = false;
};

RotatingFile::RotatingFile(RotatingFileOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  const fs::path path(options_.path);
  dir_ = path.parent_path().string();
  prefix_ = path.stem().string() + "-";
  ext_ = path.extension().string();
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Status RotatingFile::EnsureLockFile() {
  if (lock_fd_ >= 0) return Ok();
  if (auto st = MakeDirs(dir_); !st) return st;
  const std::string lock_path = options_.path + ".lock";
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return Failf("open log lock file {}: {}", lock_path, ErrnoText(errno));
  return Ok();
}

Result<RotatingFile::OpenFileInfo> RotatingFile::OpenCurrent() {
  struct stat at_path {};
  const bool exists = ::stat(options_.path.c_str(), &at_path) == 0;
  struct stat open_file {};
  if (fd_ >= 0) {
    if (exists && ::fstat(fd_, &open_file) == 0 && open_file.st_dev == at_path.st_dev &&
        open_file.st_ino == at_path.st_ino) {
      return OpenFileInfo{static_cast<uint64_t>(open_file.st_size), open_file.st_mode & 07777u};
    }
    // Another process rotated (or someone removed) the file: the lines go to the new one.
    ::close(fd_);
    fd_ = -1;
  }
  // Never through a link: one left at the log's name would have us append to whatever it names.
  fd_ = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return Failf("open log file {}: {}", options_.path, ErrnoText(errno));
  if (::fstat(fd_, &open_file) != 0) return Failf("stat log file: {}", ErrnoText(errno));
  return OpenFileInfo{static_cast<uint64_t>(open_file.st_size), open_file.st_mode & 07777u};
}

Status RotatingFile::Write(std::string_view line) {
  if (line.size() > options_.max_size) {
    return Fail(Error::WrapWithMessage(
        kErrEntryTooLarge, fmt::format("write length {} exceeds maximum file size {}", line.size(),
                                       options_.max_size)));
  }
  std::lock_guard lock(mu_);
  if (auto st = EnsureLockFile(); !st) return st;
  FileLock file_lock(lock_fd_);
  if (auto st = file_lock.Acquire(); !st) return st;
  auto info = OpenCurrent();
  if (!info) return Fail(info.error());
  if (info->size > 0 && info->size + line.size() > options_.max_size) {
    if (auto st = RotateLocked(info->mode); !st) return st;
  }
  return WriteAll(fd_, line);
}

Status RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  if (auto st = EnsureLockFile(); !st) return st;
  FileLock file_lock(lock_fd_);
  if (auto st = file_lock.Acquire(); !st) return st;
  auto info = OpenCurrent();
  if (!info) return Fail(info.error());
  if (info->size == 0) return Ok();
  return RotateLocked(info->mode);
}

Status RotatingFile::RotateLocked(uint32_t mode) {
  // Two rotations within one millisecond (tiny size limits, or two processes) would give the
  // same name; the later one takes the next free millisecond rather than replace a backup.
  const SystemTime now = options_.clock();
  std::string backup;
  for (int i = 0;; ++i) {
    if (i == 10000) return Failf("rotate log file: no free backup name near {}", BackupTime(now));
    backup = (fs::path(dir_) / (prefix_ + BackupTime(now + std::chrono::milliseconds(i)) + ext_))
                 .string();
    struct stat st {};
    if (::lstat(backup.c_str(), &st) != 0 && errno == ENOENT) break;
  }
  if (::rename(options_.path.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return Failf("can't rename log file: {}", ErrnoText(errno));
  }
  ::close(fd_);
  fd_ = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd_ < 0) return Failf("can't open new logfile: {}", ErrnoText(errno));
  // The new file keeps the bits of the one it replaces, whatever the umask says.
  (void)::fchmod(fd_, mode);
  Prune();
  return Ok();
}

void RotatingFile::Prune() {
  if (options_.max_backups <= 0 && options_.max_age <= ::corvalt::Duration::zero()) return;
  struct Backup {
    SystemTime time;
    fs::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (fs::directory_iterator it(dir_.empty() ? "." : dir_, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix_.size() + ext_.size() || !name.starts_with(prefix_) ||
        !name.ends_with(ext_)) {
      continue;
    }
    auto t = ParseBackupTime(
        std::string_view(name).substr(prefix_.size(), name.size() - prefix_.size() - ext_.size()));
    if (t) backups.push_back({*t, it->path()});
  }
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });
  const SystemTime cutoff =
      options_.clock() - std::chrono::duration_cast<SystemTime::duration>(options_.max_age);
  for (size_t i = 0; i < backups.size(); ++i) {
    const bool too_many =
        options_.max_backups > 0 && i >= static_cast<size_t>(options_.max_backups);
    const bool too_old = options_.max_age > ::corvalt::Duration::zero() && backups[i].time < cutoff;
    // Another process pruning at its own rotation may have removed it already.
    if (too_many || too_old) fs::remove(backups[i].path, ec);
  }
}

}  // namespace corvalt::log
