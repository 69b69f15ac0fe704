#include "foundation/os/private_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "foundation/os/reason.h"
#include "foundation/os/unique_fd.h"

namespace corvalt::os {

const Error kErrUnsafeDataFolder = Error::New("unsafe data folder");

namespace {

namespace fs = std::filesystem;

enum class Kind {
  kAncestor,  // a folder on the way: shared ones with the sticky bit (as /tmp) are fine
  kOwn,       // the data folder or what is read from it: nobody else may write it
};

Status Unsafe(const std::string& what) {
  return Fail(Error::WrapWithMessage(kErrUnsafeDataFolder, "unsafe data folder: " + what));
}

Status CheckOwner(const fs::path& path, const struct ::stat& st, uid_t uid, bool link) {
  if (st.st_uid == uid || st.st_uid == 0) return Ok();
  return Unsafe(fmt::format(
      "{} {} user {}, not to user {} running this program (fix: {}, or use a private data "
      "folder)",
      path.string(), link ? "is a link that belongs to" : "belongs to", st.st_uid, uid,
      link ? fmt::format("rm {}", path.string())
           : fmt::format("chown {} {}", uid, path.string())));
}

Status CheckMode(const fs::path& path, const struct ::stat& st, Kind kind) {
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return Ok();
  if (kind == Kind::kAncestor && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return Ok();
  return Unsafe(fmt::format("{} is writable by group or others (fix: chmod go-w {})",
                            path.string(), path.string()));
}

// Checks one path; `exists` tells whether there was anything to check.
Status CheckOne(const fs::path& path, Kind kind, uid_t uid, bool* exists = nullptr) {
  if (exists != nullptr) *exists = false;
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Ok();
    return Unsafe(fmt::format("{}: {}", path.string(), Reason(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    if (auto s = CheckOwner(path, st, uid, true); !s) return s;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Ok();  // leads nowhere: nothing to read
      return Unsafe(fmt::format("{}: {}", path.string(), Reason(errno)));
    }
  }
  if (auto s = CheckOwner(path, st, uid, false); !s) return s;
  if (auto s = CheckMode(path, st, kind); !s) return s;
  if (exists != nullptr) *exists = true;
  return Ok();
}

// The folders on the way to `path`, from the root down, without `path` itself.
std::vector<fs::path> Ancestors(const fs::path& path) {
  std::vector<fs::path> out;
  fs::path at;
  const fs::path normal = path.lexically_normal();
  for (auto it = normal.begin(); it != normal.end(); ++it) {
    if (std::next(it) == normal.end()) break;
    at /= *it;
    if (it->empty()) continue;
    out.push_back(at);
  }
  return out;
}

// At most this many links are followed on the way to a folder, as the kernel allows.
constexpr int kMaxLinks = 40;

// The entry `name` in the folder `dir`, opened without following it (a link is opened as the
// link); made as a folder with exactly `perms` when nothing is there. Another process making it
// first is no error: what is there is judged by the caller either way.
Result<UniqueFd> OpenOrMake(int dir, const std::string& name, const fs::path& path,
                            fs::perms perms) {
  constexpr int kFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(dir, name.c_str(), kFlags));
  if (fd.get() < 0 && errno == ENOENT) {
    const auto mode = static_cast<mode_t>(perms);
    if (::mkdirat(dir, name.c_str(), mode) == 0) {
      // Exactly these bits, whatever the umask. The entry is ours in a folder judged already, so
      // nobody else can have put anything else at its name meanwhile.
      if (::fchmodat(dir, name.c_str(), mode, 0) != 0) {
        return Failf("chmod {}: {}", path.string(), Reason(errno));
      }
    } else if (errno != EEXIST) {
      return Failf("mkdir {}: {}", path.string(), Reason(errno));
    }
    fd = UniqueFd(::openat(dir, name.c_str(), kFlags));
  }
  if (fd.get() < 0) return Failf("mkdir {}: {}", path.string(), Reason(errno));
  return fd;
}

// Judges an open folder (not a link) at `path` as a step of kind `kind`.
Status JudgeFolder(int fd, const fs::path& path, Kind kind, uid_t uid) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return Unsafe(fmt::format("{}: {}", path.string(), Reason(errno)));
  if (!S_ISDIR(st.st_mode)) return Failf("mkdir {}: not a directory", path.string());
  if (auto s = CheckOwner(path, st, uid, false); !s) return s;
  return CheckMode(path, st, kind);
}

// One step of a walk: the name to take from the folder at hand, and how the folder it leads to is
// judged.
struct Step {
  std::string name;
  Kind kind;
};

// Where a walk stands: the folder at hand, held open, and its path with the links on the way
// resolved (what the messages name).
struct Place {
  UniqueFd fd;
  fs::path at;
};

Status FromRoot(Place* place) {
  place->fd = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  place->at = "/";
  if (place->fd.get() < 0) return Failf("open /: {}", Reason(errno));
  return Ok();
}

// Takes the steps in `todo` from the folder at hand (judged already), making what is missing
// with exactly `perms` and judging each folder reached, through the descriptor then used. A link
// that belongs to `uid` or root is followed: where it leads is put in front of the steps left, so
// every folder on its way is judged as a folder on the way and the one it ends at as the step it
// stands for; ".." and "." come only from such a target. Any other link is refused. On success
// `place` is the last folder reached.
Status Walk(Place* place, std::deque<Step> todo, fs::perms perms, uid_t uid) {
  int links = 0;
  while (!todo.empty()) {
    const Step step = std::move(todo.front());
    todo.pop_front();
    if (step.name == ".") {
      // Where a link leads may end in "."; the folder at hand then stands for the link.
      if (step.kind == Kind::kOwn) {
        if (auto s = JudgeFolder(place->fd.get(), place->at, step.kind, uid); !s) return s;
      }
      continue;
    }
    if (step.name == "..") {
      // The folder above the one at hand, which the walk may have come through, is judged
      // again all the same.
      UniqueFd up(::openat(place->fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      place->at = place->at.parent_path();
      if (up.get() < 0) return Failf("open {}: {}", place->at.string(), Reason(errno));
      if (auto s = JudgeFolder(up.get(), place->at, step.kind, uid); !s) return s;
      place->fd = std::move(up);
      continue;
    }
    const fs::path path = place->at / step.name;
    auto fd = OpenOrMake(place->fd.get(), step.name, path, perms);
    if (!fd) return Fail(fd.error());
    struct ::stat st {};
    if (::fstat(fd->get(), &st) != 0) {
      return Unsafe(fmt::format("{}: {}", path.string(), Reason(errno)));
    }
    if (!S_ISLNK(st.st_mode)) {
      if (auto s = JudgeFolder(fd->get(), path, step.kind, uid); !s) return s;
      place->fd = std::move(*fd);
      place->at = path;
      continue;
    }
    // A link of ours (or root's) in a folder judged already stays as it is: whoever put it there
    // could as well have put the folder there. Follow it, step by step.
    if (auto s = CheckOwner(path, st, uid, true); !s) return s;
    if (++links > kMaxLinks) return Failf("mkdir {}: {}", path.string(), Reason(ELOOP));
    std::string target(static_cast<size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlinkat(fd->get(), "", target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
      return Failf("readlink {}: {}", path.string(), Reason(n < 0 ? errno : ENAMETOOLONG));
    }
    target.resize(static_cast<size_t>(n));
    const fs::path to(target);
    std::vector<Step> steps;
    for (const auto& part : to.relative_path()) {
      if (!part.empty()) steps.push_back({part.string(), Kind::kAncestor});
    }
    if (!steps.empty()) steps.back().kind = step.kind;
    todo.insert(todo.begin(), steps.begin(), steps.end());
    if (to.is_absolute()) {
      if (auto s = FromRoot(place); !s) return s;
      const Kind kind = steps.empty() ? step.kind : Kind::kAncestor;
      if (auto s = JudgeFolder(place->fd.get(), place->at, kind, uid); !s) return s;
    }
  }
  return Ok();
}

}  // namespace

Result<PrivateFolder> PrivateFolder::MakeFolder(std::string_view rel, fs::perms perms) const {
  // Each folder of the path asked for is the program's own, like this one.
  std::deque<Step> todo;
  size_t start = 0;
  while (start <= rel.size()) {
    const size_t slash = std::min(rel.find('/', start), rel.size());
    std::string name(rel.substr(start, slash - start));
    start = slash + 1;
    if (name.empty() || name == "." || name == "..") {
      return Failf("mkdir {}: not a plain relative path", (path_ / std::string(rel)).string());
    }
    todo.push_back({std::move(name), Kind::kOwn});
  }
  Place place{UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)), real_};
  if (place.fd.get() < 0) return Failf("open {}: {}", path_.string(), Reason(errno));
  if (auto s = Walk(&place, std::move(todo), perms, uid_); !s) return Fail(s.error());
  return PrivateFolder(place.fd.release(), path_ / std::string(rel), std::move(place.at), uid_);
}

Status PrivateFolder::NarrowMode(fs::perms perms) const {
  struct ::stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Failf("stat {}: {}", real_.string(), Reason(errno));
  const auto allowed = static_cast<mode_t>(perms);
  // A folder of root's that a program running as another user may use is not ours to change.
  if (st.st_uid != uid_ || (st.st_mode & 07777 & ~allowed) == 0) return Ok();
  // Through the folder held open: a descriptor opened for its path alone cannot change its mode,
  // so it is opened again through itself, with no look-up of its path.
  UniqueFd dir(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fchmod(dir.get(), st.st_mode & 07777 & allowed) != 0) {
    return Failf("chmod {}: {}", real_.string(), Reason(errno));
  }
  return Ok();
}

Result<PrivateFolder> MakePrivateFolder(const fs::path& folder, fs::perms perms, uid_t uid) {
  std::error_code ec;
  const fs::path given = fs::absolute(folder, ec).lexically_normal();
  if (ec) return Fail(Unsafe(fmt::format("{}: {}", folder.string(), ec.message())).error());
  // The folders on the way may be shared ones with the sticky bit; the folder itself is ours.
  std::deque<Step> todo;
  for (const auto& part : given.relative_path()) {
    if (!part.empty()) todo.push_back({part.string(), Kind::kAncestor});
  }
  if (!todo.empty()) todo.back().kind = Kind::kOwn;
  Place place;
  if (auto s = FromRoot(&place); !s) return Fail(s.error());
  if (auto s =
          JudgeFolder(place.fd.get(), place.at, todo.empty() ? Kind::kOwn : Kind::kAncestor, uid);
      !s) {
    return Fail(s.error());
  }
  if (auto s = Walk(&place, std::move(todo), perms, uid); !s) return Fail(s.error());
  return PrivateFolder(place.fd.release(), given, std::move(place.at), uid);
}

Status CheckPrivatePaths(const fs::path& folder, const std::vector<fs::path>& entries, uid_t uid,
                         bool* folder_found) {
  if (folder_found != nullptr) *folder_found = false;
  std::error_code ec;
  fs::path given = fs::absolute(folder, ec).lexically_normal();
  if (ec) return Unsafe(fmt::format("{}: {}", folder.string(), ec.message()));
  if (given.filename().empty() && given.has_parent_path()) given = given.parent_path();
  std::set<fs::path> ancestors;
  for (const auto& a : Ancestors(given)) ancestors.insert(a);
  // Where links on the way lead: whoever can change those folders can change ours.
  const fs::path real = fs::weakly_canonical(given, ec);
  if (!ec) {
    for (const auto& a : Ancestors(real)) ancestors.insert(a);
  }
  // From the root down, so the first complaint is about the folder nearest the root.
  for (const auto& a : ancestors) {
    if (auto s = CheckOne(a, Kind::kAncestor, uid); !s) return s;
  }
  if (auto s = CheckOne(given, Kind::kOwn, uid, folder_found); !s) return s;
  for (const auto& entry : entries) {
    const fs::path path = entry.is_absolute() ? entry : given / entry;
    bool exists = false;
    if (auto s = CheckOne(path, Kind::kOwn, uid, &exists); !s) return s;
    if (!exists || !fs::is_directory(path, ec)) continue;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto s = CheckOne(it->path(), Kind::kOwn, uid); !s) return s;
    }
    if (ec) return Unsafe(fmt::format("{}: {}", path.string(), ec.message()));
  }
  return Ok();
}

}  // namespace corvalt::os
