// Names of everything corvalt-client keeps under its data directory, the folders created at
// every start, the single-instance pid files and the preparation of the install root (the
// "agent_data" link, the ".datadir" and ".quarantine-cleared" markers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/os/lock.h"

namespace corvalt::client::datadir {

// Every path under the data directory; building it touches no file.
struct Layout {
  std::string Root;
  std::string ConfigDir;
  std::string AgentPropertiesFile;
  std::string LogsDir;
  std::string ExecutionLogsDir;
  std::string MobileInspectionLogsDir;
  std::string TempDir;
  std::string CacheDir;
  std::string CertsDir;
  std::string PendingExecutionsDir;
  std::string CompletedExecutionsDir;
  std::string IOSPairRecordsDir;
  std::string BrowserProfilesDir;
  std::string ExecutionProfilesDir;
  std::string VelaroProfilesDir;
  std::string ClassesDir;
  std::string CustomClassesDir;
  std::string AdditionalLibsDir;
  std::string UpgradeDir;
  std::string ScreenshotsDir;
  std::string VideosDir;
  std::string ExtensionsDir;
  std::string UploadDir;
  std::string StepResultsDir;
  std::string AnalyticsDir;
  std::string AgentStarterPidFile;
  std::string NuvoPidFile;
  std::string UpgradeManagerPidFile;

  // Creates the folders the client needs (with missing parents, 0755; CertsDir 0700, and an
  // existing one of the running user's with more bits, as earlier releases made it, is narrowed
  // to 0700), in a fixed order, and judges each as it is once it exists, through the descriptor
  // then used: the data folder and the folders on the way as os::MakePrivateFolder does, each
  // folder in it as os::PrivateFolder::MakeFolder does. So a folder in it may be a link of the
  // running user's or root's (the owner moved `logs` to another disk): it is followed and the
  // folder where it leads is judged as the data folder is; a link of anyone else's is refused. A
  // folder made by someone else between an earlier look and this one is refused like any other.
  // The first failure is returned and the later folders are not attempted.
  Status EnsureExists() const;

  // <execution-logs>/<tenant>/run-<run id>/test-device-result-<result id>.log. Each value is one
  // path element: bytes other than letters, digits, ".", "_" and "-" are percent-encoded, as are
  // a whole "." or "..", and an empty value is "unknown". A value that is still no good file name
  // (over 80 bytes encoded, a Windows device name, a trailing ".") is its first 40 encoded bytes,
  // "~" and 16 hex digits of its SHA-256. Creates nothing.
  std::string ExecutionLogFile(std::string_view tenant, std::string_view run_id,
                               std::string_view result_id) const;

  // Removes the run payloads ("*.json", "*.json.tmp") an earlier process left in
  // PendingExecutionsDir: each holds its run's token, and no run of it is left (its children
  // ended with it). Links are removed as links; a folder that is itself a link (even one the
  // start followed) is left alone, so nothing outside the data folder is ever removed.
  // Call it only while holding the pid file, so that no other instance's runs are touched.
  // Returns how many files went.
  size_t RemoveStalePayloads() const;
};

// The layout of the data directory `data_dir`.
Layout Resolve(const std::string& data_dir);

// Prepares the install root at every start; each step is independent and only logs failures.
void Setup(const std::string& root_dir, const std::string& data_dir, const std::string& version,
           const log::Logger& logger);

// Takes the single-instance pid file: locks it and writes this process's id into it, unless
// another instance holds the lock or a live process other than this one is named there: "an
// agent instance is already running (pid %d)". The lock lasts as long as the returned holder
// (keep it for the life of the process), so two instances started at the same moment can never
// both run.
Result<os::LockedFile> CreatePidFile(const std::string& path, const log::Logger& logger);
// Removes a pid file, logging the outcome. Its holder gives the lock up afterwards.
void DeletePidFile(const std::string& path, const log::Logger& logger);
// The decimal id in a pid file (white space trimmed).
Result<int64_t> ReadPid(const std::string& path);
// Whether a process with exactly this id exists (one owned by another user counts).
bool IsProcessAlive(int64_t pid);
// ReadPid succeeds and that process is alive.
bool PidFileLive(const std::string& path);

}  // namespace corvalt::client::datadir
