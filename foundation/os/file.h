// Files the programs open for themselves. Every one is opened close-on-exec, so a child program
// started while it is open never inherits it (a sidecar outliving the agent must not keep the
// agent's files open).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/error.h"

namespace corvalt::os {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens with fopen's mode letters ("rb", "wb", "ab", "wbx", ...). A mode that creates ("w",
// "a") never follows a link at `path`: it fails (ELOOP) instead of writing wherever the link
// leads. Errors read "open <path>: <reason>"; errno is left as the failed open set it (EEXIST for
// "x").
Result<File> OpenFile(const std::filesystem::path& path, std::string_view mode);

// Creates or truncates `path` for writing with exactly `perms` (an existing file is set to them
// too), whatever the umask, so a private file is never readable by others, not even while empty.
// A link at `path` is not followed: the open fails (ELOOP) and what it names stays as it was.
Result<File> CreateFileWithMode(const std::filesystem::path& path, std::filesystem::perms perms);

// Creates `path` for writing with exactly `perms`, failing when anything (a file, a link, even a
// dangling one) is already there: what was there is never emptied nor written through. errno is
// left as the failed open set it (EEXIST when taken).
Result<File> CreateNewFileWithMode(const std::filesystem::path& path, std::filesystem::perms perms);

// As CreateFileWithMode for a temporary file at a fixed name: whatever file or link is at `path`
// is removed first (a leftover of a crash, or a link someone planted), and the file is created
// afresh, exclusively, so no file that existed before (nor one linked to another name) is ever
// written. A folder at `path` makes it fail.
Result<File> CreateFreshFile(const std::filesystem::path& path, std::filesystem::perms perms);

// The modification time of the entry itself: a symbolic link's own time, not its target's.
Result<std::chrono::system_clock::time_point> EntryModTime(const std::filesystem::path& path);

// The whole file; a file larger than max_bytes is refused ("read <path>: file larger than N
// bytes") without reading it.
Result<std::string> ReadFile(const std::filesystem::path& path, size_t max_bytes);

// As ReadFile, for a file that must be a regular one: anything else at the path (a named pipe,
// a device, a folder) is refused without waiting on it: "read <path>: not a regular file".
Result<std::string> ReadRegularFile(const std::filesystem::path& path, size_t max_bytes);

// Opens the null device on each standard stream (input, output, error) that the caller left
// closed. Called first thing in main: otherwise the next file or socket opened takes that
// number, and console output lands in a log file or on a connection.
Status ReserveStandardStreams();

// Shell-style match of a file name where "*" stands for any run of characters (the only
// wildcard; every other character stands for itself).
bool MatchStar(std::string_view pattern, std::string_view name);

// Visits every entry below `root`, at any depth, folders before their contents. The walk never
// enters linked folders, not even at the root: a root that is a symbolic link visits nothing, as
// does a root that cannot be listed. A folder that cannot be read is passed over while the walk
// goes on with the rest. `visit` may remove the entry it is given when that entry is not a folder.
// The first symbolic link on the way from `base` down to `path`: each entry below `base` that
// leads there, `path` itself included, is checked without following it. `base` itself is not
// checked (a data folder the user keeps elsewhere through a link is theirs to choose). Nothing
// when no entry is a link or the way ends at an entry that does not exist; `path` itself when it
// does not lie lexically below `base`.
std::optional<std::filesystem::path> FirstLinkBelow(const std::filesystem::path& base,
                                                    const std::filesystem::path& path);

void WalkTree(const std::filesystem::path& root,
              const std::function<void(const std::filesystem::directory_entry&)>& visit);

}  // namespace corvalt::os
