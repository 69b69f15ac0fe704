// Settings and secrets are trusted only from places nobody else can change: on a shared machine
// another user who could write our data folder could plant settings that name a program of
// theirs, which we would then run as ourselves.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/os/unique_fd.h"

namespace corvalt::os {

// What every refusal below Is(): "unsafe data folder: ...". Other errors (a file where a folder
// belongs, no permission to make one) are not.
extern const Error kErrUnsafeDataFolder;

// Checks, as ssh's strict modes do, that `folder` and what is read from it belong to `uid` (or
// root) and that nobody else can change them:
// - every folder on the way to `folder` (as given, and where links lead) belongs to `uid` or root
//   and is not writable by group or others unless it has the sticky bit (as /tmp);
// - `folder` and each of `entries` (relative to `folder`, or absolute) belongs to `uid` or root
//   and is not writable by group or others; an entry that is a folder has each entry directly in
//   it checked the same way; an entry that is a link must belong to `uid` or root as well as what
//   it leads to.
// What does not exist yet passes: the program makes it itself. The error is one line naming the
// path and the fix: "unsafe data folder: <path> is writable by group or others (fix: chmod go-w
// <path>)", "... belongs to user N, not to user M running this program (fix: chown M <path>, or
// use a private data folder)".
// `folder_found`, when given, tells whether `folder` was there at this look: nothing may be read
// from a folder that was not, since anyone may make it right after.
Status CheckPrivatePaths(const std::filesystem::path& folder,
                         const std::vector<std::filesystem::path>& entries, uid_t uid = ::geteuid(),
                         bool* folder_found = nullptr);

// A folder judged private, held open: what is made in it is made in the folder that was judged,
// whatever happens to its path afterwards.
class PrivateFolder {
 public:
  // The path as it was asked for (links on the way not resolved).
  const std::filesystem::path& Path() const { return path_; }

  // Makes the folder `rel` ("/"-separated, no "." or ".." parts) and its missing parents below
  // this one, each new one with exactly `perms`, and judges every step as it is once it exists,
  // through the descriptor then used: it must be a folder that belongs to the running user or
  // root and is not writable by group or others. The walk is MakePrivateFolder's, going on from
  // this folder: a step that is a link of the running user's or root's (a folder the owner moved
  // to another disk) is followed, and the folder where it leads is judged as this one was, with
  // every folder on its way (from "/" for an absolute target) judged as a folder on the way; a
  // link of anyone else's is refused, as is one that ends at something other than such a folder.
  // A link that leads nowhere has its target made. A folder someone else made first is refused
  // like any other. Errors as MakePrivateFolder gives them.
  Result<PrivateFolder> MakeFolder(std::string_view rel, std::filesystem::perms perms) const;

  // Takes every mode bit outside `perms` away from this folder, through the descriptor held (its
  // path is not looked up again), so that a folder an earlier release left wider gets the mode
  // of a new one. A folder of root's, when the program runs as another user, is left as it is.
  Status NarrowMode(std::filesystem::perms perms) const;

 private:
  friend Result<PrivateFolder> MakePrivateFolder(const std::filesystem::path&,
                                                 std::filesystem::perms, uid_t);
  PrivateFolder(int fd, std::filesystem::path path, std::filesystem::path real, uid_t uid)
      : fd_(fd), path_(std::move(path)), real_(std::move(real)), uid_(uid) {}
  UniqueFd fd_;  // O_PATH
  std::filesystem::path path_;
  std::filesystem::path real_;  // where the walk found it, links resolved: what errors name
  uid_t uid_ = 0;
};

// Makes `folder` and the missing folders on the way to it, each new one with exactly `perms`,
// and judges each step once it exists, through the descriptor then used, by the rules of
// CheckPrivatePaths: a folder that appeared between an earlier look and this one (made or
// renamed there by another user) is refused like one that was always there. Links on the way
// and at `folder` are followed, step by step and at most 40 of them, only when they belong to
// `uid` or root, and then every folder where they lead is judged the same way (".." in a link's
// target goes up from where the walk is, and that folder is judged again). Errors as
// CheckPrivatePaths gives them (a link of another user's: "unsafe data folder: <path> is a link
// that belongs to user N, not to user M running this program (fix: rm <path>, or use a private
// data folder)"), or "mkdir <path>: <reason>" ("not a directory" for a file in the way, "Too many
// levels of symbolic links" for a loop of links).
Result<PrivateFolder> MakePrivateFolder(const std::filesystem::path& folder,
                                        std::filesystem::perms perms, uid_t uid = ::geteuid());

}  // namespace corvalt::os
