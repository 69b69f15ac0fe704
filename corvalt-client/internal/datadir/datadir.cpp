#include "corvalt-client/internal/datadir/datadir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "foundation/base/strings.h"
#include "foundation/os/file.h"
#include "foundation/os/host.h"
#include "foundation/os/private_paths.h"
#include "foundation/os/process.h"
#include "foundation/os/write_file.h"

namespace corvalt::client::datadir {

namespace fs = std::filesystem;

namespace {

constexpr auto kFolderMode = fs::perms(0755);
constexpr auto kSecretFolderMode = fs::perms(0700);
constexpr auto kMarkerMode = fs::perms(0644);
constexpr size_t kMaxPidFileBytes = 4096;
constexpr size_t kMaxMarkerBytes = 4096;
// How long a start that finds the pid file locked waits for the holder's id to read it back.
constexpr int kHolderIdAttempts = 50;
constexpr auto kHolderIdPause = std::chrono::milliseconds(20);

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// How long an escaped value may be as a path element of its own; longer ones keep a prefix of
// this many bytes and a digest of the whole value, so the element (and the path) stays well
// inside what file systems take.
constexpr size_t kMaxElementBytes = 80;
constexpr size_t kKeptPrefixBytes = 40;

// Names Windows gives to devices, with or without an extension: never a file of ours.
bool ReservedOnWindows(std::string_view escaped) {
  std::string base = ToLower(escaped.substr(0, escaped.find('.')));
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) &&
         base[3] >= '0' && base[3] <= '9';
}

// The first 16 hex digits of the value's SHA-256.
std::string Digest(std::string_view value) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(value.data(), value.size(), md, &len, EVP_sha256(), nullptr) != 1 || len < 8) {
    return "0000000000000000";
  }
  std::string out;
  for (unsigned int i = 0; i < 8; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// One path element from an outside value: ordinary ids stay as they are, anything that could
// leave the folder or name a special entry is percent-encoded; a value that would still make a
// bad file name (too long, a device name or a trailing dot on Windows) becomes a bounded prefix,
// "~" and a digest of the value. "~" is always encoded otherwise, so no plain value reads alike.
std::string PathElement(std::string_view value) {
  if (value.empty()) return "unknown";
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (plain) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (out.size() <= kMaxElementBytes && out.back() != '.' && !ReservedOnWindows(out)) return out;
  size_t keep = std::min(out.size(), kKeptPrefixBytes);
  // Never half an escape: a "%XX" cut short would read as another byte.
  if (const size_t pct = out.rfind('%', keep - 1); pct != std::string::npos && pct + 3 > keep) {
    keep = pct;
  }
  return out.substr(0, keep) + "~" + Digest(value);
}

Result<int64_t> ParsePid(const std::string& path, std::string_view text) {
  const std::string_view t = TrimSpace(text);
  int64_t pid = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) {
    return Failf("parse pid file {}: invalid process id {}", path, Quote(t));
  }
  return pid;
}

}  // namespace

Layout Resolve(const std::string& data_dir) {
  Layout l;
  const std::string& d = data_dir;
  l.Root = d;
  l.ConfigDir = Join(d, "config");
  l.AgentPropertiesFile = Join(l.ConfigDir, "agent.properties");
  l.LogsDir = Join(d, "logs");
  l.ExecutionLogsDir = Join(l.LogsDir, "execution-logs");
  l.MobileInspectionLogsDir = Join(l.LogsDir, "mobile-inspection-logs");
  l.TempDir = Join(d, "temp");
  l.CacheDir = Join(d, "cache");
  l.CertsDir = Join(d, "certs");
  l.PendingExecutionsDir = Join(d, "pending_executions");
  l.CompletedExecutionsDir = Join(d, "completed_executions");
  l.IOSPairRecordsDir = Join(d, "ios-pair-records");
  l.BrowserProfilesDir = Join(d, "browser-profiles");
  l.ExecutionProfilesDir = Join(l.BrowserProfilesDir, "executions");
  l.VelaroProfilesDir = Join(l.BrowserProfilesDir, "velaro");
  l.ClassesDir = Join(d, "classes");
  l.CustomClassesDir = Join(d, "custom_classes");
  l.AdditionalLibsDir = Join(d, "additional_libs");
  l.UpgradeDir = Join(d, "upgrade");
  l.ScreenshotsDir = Join(d, "screenshots");
  l.VideosDir = Join(d, "videos");
  l.ExtensionsDir = Join(d, "extensions");
  l.UploadDir = Join(d, "upload");
  l.StepResultsDir = Join(d, "test_step_results");
  l.AnalyticsDir = Join(d, ".analytics");
  l.AgentStarterPidFile = Join(d, "agent-starter.pid");
  l.NuvoPidFile = Join(d, "nuvo-browser-agent.pid");
  l.UpgradeManagerPidFile = Join(d, "agent-upgrade-manager.pid");
  return l;
}

Status Layout::EnsureExists() const {
  // Made here and judged as they are once they exist, through the descriptors then used: a
  // folder that someone else made (or renamed into place) after an earlier look, or a link of
  // someone else's left where a folder belongs, is refused rather than used. A link of the
  // owner's (a folder moved to another disk) leads to a folder judged as this one is.
  auto root = os::MakePrivateFolder(Root, kFolderMode);
  if (!root) return Fail(root.error());
  struct Folder {
    const std::string* path;
    bool secret = false;  // holds the control server's key: nobody else may list or enter it
  };
  const Folder folders[] = {
      {&ConfigDir},
      {&LogsDir},
      {&ExecutionLogsDir},
      {&MobileInspectionLogsDir},
      {&TempDir},
      {&CacheDir},
      {&CertsDir, true},
      {&PendingExecutionsDir},
      {&CompletedExecutionsDir},
      {&IOSPairRecordsDir},
      {&ExecutionProfilesDir},
      {&VelaroProfilesDir},
      {&AnalyticsDir},
  };
  for (const Folder& folder : folders) {
    const fs::path rel = fs::path(*folder.path).lexically_relative(Root);
    const fs::perms mode = folder.secret ? kSecretFolderMode : kFolderMode;
    auto made = root->MakeFolder(rel.generic_string(), mode);
    if (!made) return Fail(made.error());
    // An earlier release made it 0755, as every other folder.
    if (folder.secret) {
      if (auto st = made->NarrowMode(mode); !st) return st;
    }
  }
  return Ok();
}

size_t Layout::RemoveStalePayloads() const {
  // The folder itself is opened without following a link, and every removal is made in the
  // folder so opened: a link left in its place never leads the removals out of the data folder.
  const int fd =
      ::open(PendingExecutionsDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  size_t removed = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.ends_with(".json") && !name.ends_with(".json.tmp")) continue;
    struct ::stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    // A link goes as a link: unlinkat never follows one.
    if (::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

std::string Layout::ExecutionLogFile(std::string_view tenant, std::string_view run_id,
                                     std::string_view result_id) const {
  return Join(Join(Join(ExecutionLogsDir, PathElement(tenant)), "run-" + PathElement(run_id)),
              "test-device-result-" + PathElement(result_id) + ".log");
}

void Setup(const std::string& root_dir, const std::string& data_dir, const std::string& version,
           const log::Logger& logger) {
  std::error_code ec;

  // A link into the data directory beside the program, for people looking for the logs. Only
  // where nothing is (not even a broken link): whatever is there was put there on purpose.
  const std::string link = Join(root_dir, "agent_data");
  const auto link_status = fs::symlink_status(link, ec);
  if (link_status.type() == fs::file_type::not_found) {
    std::error_code link_ec;
    fs::create_directory_symlink(data_dir, link, link_ec);
    if (link_ec) {
      logger.Warn("failed to create data directory shortcut",
                  log::String("error", fmt::format("symlink {}: {}", link, link_ec.message())));
    }
  }

  const std::string marker = Join(root_dir, ".datadir");
  if (auto st = os::WriteFileAtomic(marker, data_dir, kMarkerMode); !st) {
    logger.Debug("could not write the data dir marker", log::String("path", marker),
                 log::Err(st.error()));
  }

  // Downloaded files carry no marks to remove here; the marker still records the version so the
  // install root reads the same on every platform.
  const std::string cleared = Join(root_dir, ".quarantine-cleared");
  if (auto text = os::ReadFile(cleared, kMaxMarkerBytes); text && TrimSpace(*text) == version) {
    return;
  }
  if (auto st = os::WriteFileAtomic(cleared, version, kMarkerMode); !st) {
    logger.Debug("could not write the attribute marker", log::String("path", cleared),
                 log::Err(st.error()));
  }
}

Result<int64_t> ReadPid(const std::string& path) {
  auto text = os::ReadFile(path, kMaxPidFileBytes);
  if (!text) return Fail(text.error());
  return ParsePid(path, *text);
}

bool IsProcessAlive(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return os::ProcessExists(static_cast<int>(pid));
}

bool PidFileLive(const std::string& path) {
  auto pid = ReadPid(path);
  return pid && IsProcessAlive(*pid);
}

Result<os::LockedFile> CreatePidFile(const std::string& path, const log::Logger& logger) {
  const int64_t self = os::CurrentProcessId();
  auto lock = os::LockedFile::TryLock(path, kMarkerMode);
  if (!lock) {
    if (!lock.error().Is(os::kErrLocked)) return Fail(Error::Wrap(lock.error(), "write pid file"));
    // The holder writes its id right after taking the lock; give it a moment to appear.
    for (int attempt = 0; attempt < kHolderIdAttempts; ++attempt) {
      if (auto pid = ReadPid(path)) {
        return Failf("an agent instance is already running (pid {})", *pid);
      }
      std::this_thread::sleep_for(kHolderIdPause);
    }
    return Failf("an agent instance is already running (pid file {} is locked)", path);
  }
  // Unlocked files are still read: an instance of an earlier release never locked its file.
  if (auto text = lock->Read(kMaxPidFileBytes)) {
    if (auto pid = ParsePid(path, *text)) {
      // Our own id in the file is a leftover of an earlier start that happened to get the same
      // id (a container's first process is always 1), never a second instance.
      if (*pid != self && IsProcessAlive(*pid)) {
        return Failf("an agent instance is already running (pid {})", *pid);
      }
      logger.Info("stale pid file, overwriting", log::Int("pid", *pid));
    }
  }
  if (auto st = lock->Rewrite(fmt::format("{}\n", self)); !st) {
    return Fail(Error::Wrap(st.error(), "write pid file"));
  }
  logger.Info("pid file created", log::Int("pid", self), log::String("file", path));
  return std::move(*lock);
}

void DeletePidFile(const std::string& path, const log::Logger& logger) {
  std::error_code ec;
  if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) {
    logger.Warn("failed to delete pid file", log::String("file", path),
                log::String("error", fmt::format("remove {}: {}", path, ec.message())));
    return;
  }
  logger.Info("pid file deleted", log::String("file", path));
}

}  // namespace corvalt::client::datadir
