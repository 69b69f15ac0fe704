#include "foundation/os/private_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <set>
#include <string>
#include <system_error>

#include "foundation/os/reason.h"

namespace corvalt::os {

namespace {

namespace fs = std::filesystem;

enum class Kind {
  kAncestor,  // a folder on the way: shared ones with the sticky bit (as /tmp) are fine
  kOwn,       // the data folder or what is read from it: nobody else may write it
};

Status Unsafe(const std::string& what) { return Failf("unsafe data folder: {}", what); }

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

}  // namespace

Status CheckPrivatePaths(const fs::path& folder, const std::vector<fs::path>& entries, uid_t uid) {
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
  if (auto s = CheckOne(given, Kind::kOwn, uid); !s) return s;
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
