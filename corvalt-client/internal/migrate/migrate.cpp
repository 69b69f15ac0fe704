#include "corvalt-client/internal/migrate/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "corvalt-client/internal/datadir/datadir.h"
#include "foundation/json/json.h"
#include "foundation/os/host.h"
#include "foundation/os/signals.h"
#include "foundation/os/write_file.h"

namespace corvalt::client::migrate {

namespace fs = std::filesystem;

namespace {

// Old installations that may still be running from the legacy folder.
constexpr std::string_view kBlockingPidFiles[] = {"agent-starter.pid", "agent-upgrade-manager.pid"};

Error SysError(const std::error_code& ec) { return Error::New(ec.message()); }

// The parent folder, also of a path written with a trailing separator.
fs::path ParentOf(const std::string& dir) {
  fs::path p(dir);
  if (!p.has_filename()) p = p.parent_path();
  return p.parent_path();
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::error_code SystemRename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

corvalt::Result<uint64_t> SystemFreeSpace(const fs::path& dir) {
  std::error_code ec;
  const fs::space_info info = fs::space(dir, ec);
  if (ec) return Fail(SysError(ec));
  return static_cast<uint64_t>(info.available);
}

// A copy that a stop signal ended between two files.
const Error kErrStopped = Error::New(std::string(kStoppedReason));

struct Moved {
  std::string method;
  std::optional<Error> error;
  bool staged = false;    // the data left the legacy folder for the staging folder
  uint64_t short_by = 0;  // bytes missing on the target volume
};

// The bytes of every entry under `root` that is not a folder (links count their own size).
corvalt::Result<uint64_t> TreeSize(const fs::path& root) {
  uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return Fail(SysError(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(SysError(ec));
    std::error_code st_ec;
    const fs::file_status st = it->symlink_status(st_ec);
    if (st_ec || fs::is_directory(st)) continue;
    if (fs::is_regular_file(st)) {
      std::error_code size_ec;
      const auto size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  if (ec) return Fail(SysError(ec));
  return total;
}

// Copies the folder `src` into `dst` in lexical order: folders and regular files with their
// permission bits, everything else (links, devices, sockets) left out. A folder's own bits are
// applied once its contents are in, so a read-only folder can still be filled.
Status CopyTree(const fs::path& src, const fs::path& dst,
                std::vector<std::pair<fs::path, fs::perms>>& folders,
                const std::function<bool()>& stop) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(src, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  if (ec) return Fail(SysError(ec));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    // Between two files: what is copied is whole, and the next start copies everything again.
    if (stop && stop()) return Fail(kErrStopped);
    const fs::path to = dst / entry.path().filename();
    const fs::file_status st = entry.symlink_status(ec);
    if (ec) return Fail(SysError(ec));
    if (fs::is_directory(st)) {
      fs::create_directories(to, ec);
      if (ec) return Fail(SysError(ec));
      fs::permissions(to, fs::perms(0700), fs::perm_options::replace, ec);
      if (ec) return Fail(SysError(ec));
      folders.emplace_back(to, st.permissions() & fs::perms::mask);
      if (auto s = CopyTree(entry.path(), to, folders, stop); !s) return s;
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, ec);
      if (ec) return Fail(SysError(ec));
      fs::permissions(to, st.permissions() & fs::perms::mask, fs::perm_options::replace, ec);
      if (ec) return Fail(SysError(ec));
    }
  }
  return Ok();
}

// A copy into a target that holds files already (a copy cut short, or what a run left while the
// move waited) replaces the files of the same name: the staged data wins.
Status CopyAll(const fs::path& src, const fs::path& dst, const std::function<bool()>& stop) {
  std::error_code ec;
  const fs::file_status root = fs::status(src, ec);
  if (ec) return Fail(SysError(ec));
  fs::create_directories(dst, ec);
  if (ec) return Fail(SysError(ec));
  fs::permissions(dst, fs::perms(0700), fs::perm_options::replace, ec);
  if (ec) return Fail(SysError(ec));
  std::vector<std::pair<fs::path, fs::perms>> folders;
  folders.emplace_back(dst, root.permissions() & fs::perms::mask);
  if (auto st = CopyTree(src, dst, folders, stop); !st) return st;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    fs::permissions(it->first, it->second, fs::perm_options::replace, ec);
    if (ec) return Fail(SysError(ec));
  }
  return Ok();
}

Moved Move(const Request& req, const RenameFunc& rename, const FreeSpaceFunc& free_space) {
  const fs::path staging = StagingDir(req.OldDir);
  const fs::path target(req.NewDir);
  Moved out;
  auto fail = [&out](Error e) {
    out.error = std::move(e);
    return out;
  };

  if (!Exists(staging)) {
    if (auto ec = rename(req.OldDir, staging)) {
      return fail(Error::Wrap(SysError(ec), fmt::format("stage {}", req.OldDir)));
    }
  } else {
    req.Log.Warn("resuming an interrupted data dir migration",
                 log::String("staging", staging.string()));
  }
  out.staged = true;

  const fs::path parent = ParentOf(req.NewDir);
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) {
    fs::create_directories(parent, ec);
    if (!ec) fs::permissions(parent, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) return fail(Error::Wrap(SysError(ec), fmt::format("create {}", parent.string())));
  }

  auto placed = rename(staging, target);
  if (!placed) {
    out.method = "rename";
    return out;
  }
  // Across volumes the tree is copied; so it is into a target that is not empty any more (a
  // copy cut short, or a run while the move waited): the move began when the target held no
  // identity, so anything there now came later and the staged data wins.
  const bool in_the_way =
      placed == std::errc::directory_not_empty || placed == std::errc::file_exists;
  if (placed != std::errc::cross_device_link && !in_the_way) {
    return fail(Error::Wrap(SysError(placed), fmt::format("place {}", req.NewDir)));
  }

  // The staging folder stays until the copy is whole, so the target volume needs room for the
  // copy and some slack.
  auto total = TreeSize(staging);
  if (!total) return fail(Error::Wrap(total.error(), fmt::format("size {}", staging.string())));
  auto available = free_space(parent);
  if (!available) {
    return fail(Error::Wrap(available.error(), fmt::format("free space for {}", req.NewDir)));
  }
  const uint64_t need = *total * 5 / 2;
  if (*available < need) {
    out.short_by = need - *available;
    return fail(Error::New(fmt::format(
        "insufficient space on the target volume: need {} bytes, have {}", need, *available)));
  }
  if (auto st = CopyAll(staging, target, req.stop_requested); !st) {
    if (st.error().Is(kErrStopped)) return fail(st.error());
    return fail(Error::Wrap(st.error(), fmt::format("copy {}", staging.string())));
  }
  out.method = "copy";
  fs::remove_all(staging, ec);
  if (ec) return fail(Error::Wrap(SysError(ec), fmt::format("remove {}", staging.string())));
  return out;
}

Status Finalize(const Request& req) {
  const std::string args_path = (fs::path(req.NewDir) / "args.yml").string();
  auto args = config::LoadArgs(args_path);
  if (!args) return Fail(Error::Wrap(args.error(), "read args.yml"));
  // Folder keys written by older releases would point the next start elsewhere.
  for (const char* key : {"CV_HOME", "CV_DATA_DIR", "CV_ROOT_DIR"}) args->erase(key);
  if (auto st = config::SaveArgs(args_path, *args); !st) {
    return Fail(Error::Wrap(st.error(), "write args.yml"));
  }

  const log::SystemTime now = req.now ? req.now() : std::chrono::system_clock::now();
  json::Writer w;
  w.BeginObject()
      .Member("schema", int64_t{1})
      .Member("movedAt", log::FormatTime(now, log::TimeLayout::kRfc3339, req.zone_offset))
      .Member("fromPath", req.OldDir)
      .EndObject();
  auto marker = w.Finish();
  if (!marker) return Fail(marker.error());
  return os::WriteFileAtomic(ParentOf(req.NewDir) / kMarkerName, *marker, fs::perms(0600));
}

Result Skipped(std::string reason) { return {"skipped", "", std::move(reason), {}, "", ""}; }
Result Deferred(std::string reason, std::string data_at, std::string advice) {
  return {"deferred", "", std::move(reason), {}, std::move(data_at), std::move(advice)};
}

// What the user can do about a move that failed after the data had left the legacy folder.
std::string AdviceAfterStaging(const Request& req, const Moved& moved) {
  const std::string staging = StagingDir(req.OldDir);
  if (moved.error && moved.error->Is(kErrStopped)) {
    return "the move is finished at the next start";
  }
  if (moved.short_by > 0) {
    return fmt::format(
        "the client runs from there; free {} more bytes on the volume of {} and the move is "
        "finished at the next start",
        moved.short_by, ParentOf(req.NewDir).string());
  }
  return fmt::format(
      "the client runs from there and the move is tried again at every start; to finish it by "
      "hand, stop the client and move everything in {} into {}",
      staging, req.NewDir);
}

}  // namespace

std::string StagingDir(const std::string& old_dir) {
  return (ParentOf(old_dir) / kStagingName).string();
}

bool Migrated(const std::string& data_dir) { return Exists(ParentOf(data_dir) / kMarkerName); }

bool HasIdentity(const std::string& data_dir) {
  return Exists(datadir::Resolve(data_dir).AgentPropertiesFile);
}

std::pair<Result, std::optional<Error>> DataDir(const Request& req) {
  const auto start = SteadyClock::now();
  const RenameFunc rename = req.rename ? req.rename : SystemRename;
  const FreeSpaceFunc free_space = req.free_space ? req.free_space : SystemFreeSpace;
  const std::string staging = StagingDir(req.OldDir);

  if (Migrated(req.NewDir)) return {Skipped("already migrated"), std::nullopt};
  std::error_code ec;
  if (req.OldDir == req.NewDir ||
      (Exists(req.OldDir) && Exists(req.NewDir) && fs::equivalent(req.OldDir, req.NewDir, ec))) {
    return {Skipped("same directory"), std::nullopt};
  }
  // An identity in the staging folder is a move that started and did not finish: the marker is
  // written last. It is finished whatever became of the legacy folder and whatever the target
  // holds by now: the move began when the target held no identity, so one found there is a copy
  // cut short or was made by a run while the move waited, and the staged identity wins.
  const bool unfinished = HasIdentity(staging);
  if (!HasIdentity(req.OldDir) && !unfinished) return {Skipped("no legacy identity"), std::nullopt};
  if (HasIdentity(req.NewDir) && !unfinished) {
    return {Skipped("target already holds identity"), std::nullopt};
  }

  // Until the data leaves it, it is where it was: the staging folder of an unfinished move (a
  // client may run from it), else the legacy folder.
  const std::string data_at = unfinished ? staging : req.OldDir;
  for (const std::string& dir : {req.OldDir, staging}) {
    if (dir == staging && !unfinished) continue;
    for (std::string_view name : kBlockingPidFiles) {
      if (datadir::PidFileLive((fs::path(dir) / name).string())) {
        return {
            Deferred(std::string(name) + " names a live process", data_at,
                     "stop the agent that runs from " + dir + "; the move runs at the next start"),
            std::nullopt};
      }
    }
  }
  const fs::path probe = ParentOf(req.OldDir) / kProbeName;
  const std::string writable_advice = "make " + ParentOf(req.OldDir).string() +
                                      " writable for this user; the move runs at the next start";
  if (auto st = os::WriteFileAtomic(probe, "ok", fs::perms(0600)); !st) {
    return {Deferred("staging location not writable: " + st.error().Message(), data_at,
                     writable_advice),
            std::nullopt};
  }
  if (!fs::remove(probe, ec) || ec) {
    return {Deferred("staging location not writable: " +
                         (ec ? ec.message() : std::string("probe vanished")),
                     data_at, writable_advice),
            std::nullopt};
  }

  Moved moved = Move(req, rename, free_space);
  if (moved.error) {
    if (!moved.staged) {
      return {Deferred("move failed", data_at, "the move is tried again at every start"),
              Error::Wrap(*moved.error, "move data dir")};
    }
    if (moved.error->Is(kErrStopped)) {
      return {Deferred(std::string(kStoppedReason), staging, AdviceAfterStaging(req, moved)),
              std::nullopt};
    }
    return {Deferred("move failed", staging, AdviceAfterStaging(req, moved)),
            Error::Wrap(*moved.error, "move data dir")};
  }
  Result result{
      "migrated", moved.method,
      "",         std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start),
      "",         ""};
  if (auto st = Finalize(req); !st) {
    return {result, Error::Wrap(st.error(), "finalize migration")};
  }
  return {result, std::nullopt};
}

EntryOutcome MigrateDataDir(const std::vector<std::string>& args, const EntryOptions& options) {
  std::ostream& err = options.err != nullptr ? *options.err : std::cerr;
  const config::MigrationTarget paths = config::MigrationPaths(args, options.load);
  if (!paths.ok) return {};

  Request req = options.move;
  req.OldDir = paths.legacy;
  req.NewDir = paths.target;
  req.Log = log::Logger();  // logging does not exist yet
  // No handler for the stop signals exists yet: held back, a stop ends a copy between two files
  // instead of in the middle of one, and then ends the process.
  std::optional<os::HeldStopSignals> held;
  if (!req.stop_requested) {
    held.emplace();
    req.stop_requested = [&held] { return held->Pending(); };
  }
  auto [result, error] = DataDir(req);
  EntryOutcome outcome;
  if (held) outcome.stop = !held->Take().empty();
  if (error) err << "agent: data dir migration: " << error->Message() << "\n";
  if (result.Outcome != "skipped") {
    err << "agent: data dir " << result.Outcome << " " << result.Reason << "\n";
  }
  if (result.Outcome == "deferred") {
    err << "agent: the data is in " << result.DataAt << "; " << result.Advice << "\n";
    outcome.deferred = result;
  }
  if (result.Reason == kStoppedReason) {
    outcome.stop = true;
  } else if (outcome.stop) {
    err << "agent: a stop signal came during the data dir move; not starting\n";
  }

  // Pinned for this process (and its children) only: CV_DATA_DIR is never kept in args.yml, so
  // every start decides again. The identity of a move that has not finished wins over the
  // legacy folder's and over none: a run without it would register the machine anew.
  const std::string staging = StagingDir(paths.legacy);
  std::string pin;
  std::string pin_line;
  if (result.Outcome == "deferred" && HasIdentity(staging)) {
    pin = staging;
    pin_line = "agent: running from the staging folder of the data dir move until it lands: ";
  } else if (HasIdentity(paths.legacy) && !HasIdentity(paths.target)) {
    pin = paths.legacy;
    pin_line = "agent: running from the legacy data dir until the move lands: ";
  }
  if (!pin.empty() && !outcome.stop) {  // a process that ends here runs from nowhere
    auto set = options.setenv ? options.setenv : os::SetEnv;
    if (auto st = set("CV_DATA_DIR", pin); !st) {
      err << "agent: pin data dir: " << st.error().Message() << "\n";
    } else {
      err << pin_line << pin << "\n";
    }
  }
  err.flush();
  return outcome;
}

}  // namespace corvalt::client::migrate
