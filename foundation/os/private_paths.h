// Settings and secrets are trusted only from places nobody else can change: on a shared machine
// another user who could write our data folder could plant settings that name a program of
// theirs, which we would then run as ourselves.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "foundation/base/error.h"

namespace corvalt::os {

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
Status CheckPrivatePaths(const std::filesystem::path& folder,
                         const std::vector<std::filesystem::path>& entries,
                         uid_t uid = ::geteuid());

}  // namespace corvalt::os
