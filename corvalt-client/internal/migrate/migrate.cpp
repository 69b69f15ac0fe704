#include "corvalt-client/internal/migrate/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "corvalt-client/internal/datadir/datadir.h"
#include "foundation/json/json.h"
#include "foundation/os/host.h"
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

struct Moved {
  std::string method;
  std::optional<Error> error;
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
                std::vector<std::pair<fs::path, fs::perms>>& folders) {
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
    const fs::path to = dst / entry.path().filename();
    const fs::file_status st = entry.symlink_status(ec);
    if (ec) return Fail(SysError(ec));
    if (fs::is_directory(st)) {
      fs::create_directories(to, ec);
      if (ec) return Fail(SysError(ec));
      fs::permissions(to, fs::perms(0700), fs::perm_options::replace, ec);
      if (ec) return Fail(SysError(ec));
      folders.emplace_back(to, st.permissions() & fs::perms::mask);
      if (auto s = CopyTree(entry.path(), to, folders); !s) return s;
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, ec);
      if (ec) return Fail(SysError(ec));
      fs::permissions(to, st.permissions() & fs::perms::mask, fs::perm_options::replace, ec);
      if (ec) return Fail(SysError(ec));
    }
  }
  return Ok();
}

Status CopyAll(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  const fs::file_status root = fs::status(src, ec);
  if (ec) return Fail(SysError(ec));
  fs::create_directories(dst, ec);
  if (ec) return Fail(SysError(ec));
  fs::permissions(dst, fs::perms(0700), fs::perm_options::replace, ec);
  if (ec) return Fail(SysError(ec));
  std::vector<std::pair<fs::path, fs::perms>> folders;
  folders.emplace_back(dst, root.permissions() & fs::perms::mask);
  if (auto st = CopyTree(src, dst, folders); !st) return st;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    fs::permissions(it->first, it->second, fs::perm_options::replace, ec);
    if (ec) return Fail(SysError(ec));
  }
  return Ok();
}

Moved Move(const Request& req, const RenameFunc& rename, const FreeSpaceFunc& free_space) {
  const fs::path staging = ParentOf(req.OldDir) / kStagingName;
  const fs::path target(req.NewDir);
  auto fail = [](Error e) { return Moved{"", std::move(e)}; };

  if (!Exists(staging)) {
    if (auto ec = rename(req.OldDir, staging)) {
      return fail(Error::Wrap(SysError(ec), fmt::format("stage {}", req.OldDir)));
    }
  } else {
    req.Log.Warn("resuming an interrupted data dir migration",
                 log::String("staging", staging.string()));
  }

  const fs::path parent = ParentOf(req.NewDir);
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) {
    fs::create_directories(parent, ec);
    if (!ec) fs::permissions(parent, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) return fail(Error::Wrap(SysError(ec), fmt::format("create {}", parent.string())));
  }

  auto placed = rename(staging, target);
  if (!placed) return {"rename", std::nullopt};
  if (placed != std::errc::cross_device_link) {
    return fail(Error::Wrap(SysError(placed), fmt::format("place {}", req.NewDir)));
  }

  // Across volumes the tree is copied; the staging folder stays until the copy is whole, so
  // the target volume needs room for the copy and some slack.
  auto total = TreeSize(staging);
  if (!total) return fail(Error::Wrap(total.error(), fmt::format("size {}", staging.string())));
  auto available = free_space(parent);
  if (!available) {
    return fail(Error::Wrap(available.error(), fmt::format("free space for {}", req.NewDir)));
  }
  const uint64_t need = *total * 5 / 2;
  if (*available < need) {
    return fail(Error::New(fmt::format(
        "insufficient space on the target volume: need {} bytes, have {}", need, *available)));
  }
  if (auto st = CopyAll(staging, target); !st) {
    return fail(Error::Wrap(st.error(), fmt::format("copy {}", staging.string())));
  }
  fs::remove_all(staging, ec);
  if (ec) {
    return {"copy", Error::Wrap(SysError(ec), fmt::format("remove {}", staging.string()))};
  }
  return {"copy", std::nullopt};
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

Result Skipped(std::string reason) { return {"skipped", "", std::move(reason), {}}; }
Result Deferred(std::string reason) { return {"deferred", "", std::move(reason), {}}; }

}  // namespace

bool Migrated(const std::string& data_dir) { return Exists(ParentOf(data_dir) / kMarkerName); }

bool HasIdentity(const std::string& data_dir) {
  return Exists(datadir::Resolve(data_dir).AgentPropertiesFile);
}

std::pair<Result, std::optional<Error>> DataDir(const Request& req) {
  const auto start = SteadyClock::now();
  const RenameFunc rename = req.rename ? req.rename : SystemRename;
  const FreeSpaceFunc free_space = req.free_space ? req.free_space : SystemFreeSpace;
  const fs::path staging = ParentOf(req.OldDir) / kStagingName;

  if (Migrated(req.NewDir)) return {Skipped("already migrated"), std::nullopt};
  std::error_code ec;
  if (req.OldDir == req.NewDir ||
      (Exists(req.OldDir) && Exists(req.NewDir) && fs::equivalent(req.OldDir, req.NewDir, ec))) {
    return {Skipped("same directory"), std::nullopt};
  }
  // A move that stopped after staging, with the legacy folder gone since, left the identity in
  // the staging folder alone: it is placed like an interrupted move, or no later start would
  // ever find it.
  const bool stranded = !Exists(req.OldDir) && HasIdentity(staging.string());
  if (!HasIdentity(req.OldDir) && !stranded) return {Skipped("no legacy identity"), std::nullopt};
  if (HasIdentity(req.NewDir)) return {Skipped("target already holds identity"), std::nullopt};

  for (std::string_view name : kBlockingPidFiles) {
    if (datadir::PidFileLive((fs::path(req.OldDir) / name).string())) {
      return {Deferred(std::string(name) + " names a live process"), std::nullopt};
    }
  }
  const fs::path probe = ParentOf(req.OldDir) / kProbeName;
  if (auto st = os::WriteFileAtomic(probe, "ok", fs::perms(0600)); !st) {
    return {Deferred("staging location not writable: " + st.error().Message()), std::nullopt};
  }
  if (!fs::remove(probe, ec) || ec) {
    return {Deferred("staging location not writable: " +
                     (ec ? ec.message() : std::string("probe vanished"))),
            std::nullopt};
  }

  Moved moved = Move(req, rename, free_space);
  if (moved.error) {
    return {Deferred("move failed"), Error::Wrap(*moved.error, "move data dir")};
  }
  Result result{"migrated", moved.method, "",
                std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start)};
  if (auto st = Finalize(req); !st) {
    return {result, Error::Wrap(st.error(), "finalize migration")};
  }
  return {result, std::nullopt};
}

void MigrateDataDir(const std::vector<std::string>& args, const EntryOptions& options) {
  std::ostream& err = options.err != nullptr ? *options.err : std::cerr;
  const config::MigrationTarget paths = config::MigrationPaths(args, options.load);
  if (!paths.ok) return;

  Request req = options.move;
  req.OldDir = paths.legacy;
  req.NewDir = paths.target;
  req.Log = log::Logger();  // logging does not exist yet
  auto [result, error] = DataDir(req);
  if (error) err << "agent: data dir migration: " << error->Message() << "\n";
  if (result.Outcome != "skipped") {
    err << "agent: data dir " << result.Outcome << " " << result.Reason << "\n";
  }

  // Pinned for this process (and its children) only: CV_DATA_DIR is never kept in args.yml, so
  // every start decides again.
  if (HasIdentity(paths.legacy) && !HasIdentity(paths.target)) {
    auto set = options.setenv ? options.setenv : os::SetEnv;
    if (auto st = set("CV_DATA_DIR", paths.legacy); !st) {
      err << "agent: pin data dir: " << st.error().Message() << "\n";
    } else {
      err << "agent: running from the legacy data dir until the move lands: " << paths.legacy
          << "\n";
    }
  }
  err.flush();
}

}  // namespace corvalt::client::migrate
