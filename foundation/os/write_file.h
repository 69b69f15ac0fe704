// Writing whole files that readers must never see half-written, with exact permission bits
// (secrets 0600, markers 0644) whatever the process's umask.
#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/base/error.h"

namespace corvalt::os {

// Returned by CreateFileExclusive when something already exists at the path.
extern const Error kErrFileExists;  // "file exists"

// Writes `data` into a temporary file beside `path` ("<path>.tmp.<pid>.<n>", one name per write)
// created with exactly `mode`, then renames it over `path`: a reader sees the old content or the
// new, never a part, and concurrent writers each land a whole file (the last one stays). A
// failure leaves `path` as it was.
// Errors: "write <path>: <reason>".
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       std::filesystem::perms mode);

// Creates `path` holding `data` with exactly `mode`, only when nothing exists there (a link
// counts); the file appears whole. kErrFileExists (wrapped) when the path is taken.
Status CreateFileExclusive(const std::filesystem::path& path, std::string_view data,
                           std::filesystem::perms mode);

}  // namespace corvalt::os
