// The one-time move of a legacy data directory (the per-user config folder of earlier installs)
// to the current default location, at every start before the configuration is resolved and
// before logging exists, so that the registered identity and everything else comes along. It is
// skipped when there is nothing to do, deferred while the old installation still runs, done by
// one rename on one volume and by a copy across volumes, and finished by a marker that stops later
// attempts. The marker is written last: a staging folder that holds an identity is a move cut
// short (by a signal, a crash or a failure), which the next start finishes. While the move cannot
// land, the process is pinned through CV_DATA_DIR for this run to the folder that holds the
// identity: the staging folder, else the legacy folder when the target holds none.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "corvalt-client/internal/config/config.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::client::migrate {

// Beside the legacy folder: the folder being moved, and the probe of that location.
inline constexpr std::string_view kStagingName = ".agent-data-migrating";
inline constexpr std::string_view kProbeName = ".migrate-probe";
// In the parent folder of the data directory that received the move.
inline constexpr std::string_view kMarkerName = ".data-migrated";

using RenameFunc =
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>;
// Bytes available to this user on the volume of a folder.
using FreeSpaceFunc = std::function<corvalt::Result<uint64_t>(const std::filesystem::path&)>;

struct Request {
  std::string OldDir;  // the legacy data directory
  std::string NewDir;  // the target data directory
  log::Logger Log;     // the move's own messages

  // The system's rename, free space and clock unless set (tests).
  RenameFunc rename;
  FreeSpaceFunc free_space;
  std::function<log::SystemTime()> now;
  log::ZoneOffsetFn zone_offset;
  // Asked before each entry of a copy: true ends the copy there (a stop signal came), and the
  // next start finishes the move. Nothing stops a copy when unset.
  std::function<bool()> stop_requested;
};

// The reason of a move that a stop signal cut short.
inline constexpr std::string_view kStoppedReason = "stopped by a signal";

struct Result {
  std::string Outcome;  // "skipped", "deferred" or "migrated"
  std::string Method;   // "rename" or "copy" when migrated
  std::string Reason;   // empty when migrated
  std::chrono::nanoseconds Duration{0};
  // When deferred: the folder that holds the data now, and what the user can do about it.
  std::string DataAt;
  std::string Advice;
};

// Moves OldDir to NewDir when it should; see the file comment. An error always comes with a
// result ("deferred" with "move failed", or "migrated" when only the finalisation failed).
std::pair<Result, std::optional<Error>> DataDir(const Request& req);

// The folder a move of `old_dir` goes through, beside it. Holding an identity, it is a move that
// started and did not finish.
std::string StagingDir(const std::string& old_dir);

// The marker of a finished move lies in the parent folder of `data_dir`.
bool Migrated(const std::string& data_dir);
// `data_dir` holds a registered identity: its config/agent.properties exists.
bool HasIdentity(const std::string& data_dir);

struct EntryOptions {
  // The environment and user folders the paths are built from (the process's by default).
  config::LoadOptions load;
  // Where the "agent: ..." lines go; std::cerr by default.
  std::ostream* err = nullptr;
  // Sets CV_DATA_DIR for the rest of the process; os::SetEnv by default.
  std::function<Status(const std::string& name, const std::string& value)> setenv;
  // Rename, free space and clock of the move (OldDir, NewDir and Log are filled in). Unless
  // stop_requested is set, the stop signals are held back during the move and looked at
  // between files.
  Request move;
};

struct EntryOutcome {
  // A stop signal arrived during the move: the process ends without starting. A copy it cut
  // short is finished at the next start.
  bool stop = false;
  // A move that was deferred (Outcome "deferred"), for the log once it exists.
  std::optional<Result> deferred;
};

// The first step of the process: the move of a legacy data directory found for these arguments
// (without the program name), its "agent: ..." lines on standard error, and the pin to the
// folder that holds the identity while the move has not landed. Nothing here fails the start.
EntryOutcome MigrateDataDir(const std::vector<std::string>& args, const EntryOptions& options = {});

}  // namespace corvalt::client::migrate
