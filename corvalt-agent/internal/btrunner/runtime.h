// What one environment run holds of the BT Runner: a temporary project folder, the runner process
// with its client, the configuration every runner session of the run is created with, the add-on
// manifest, and the one runner session that is open. The Converter has the open session turn a
// test case or a step group into a zelta script under the session's "tests" folder.
//
// A Runtime is used by the runner levels of one environment, one after another on the
// environment's task; it has no lock of its own. Close may race only with the process's cancel
// watcher, which the process's once-only stop makes safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "btagent/BTAgentSessionService.pb.h"
#include "corvalt-agent/internal/btaddon/btaddon.h"
#include "corvalt-agent/internal/btaddon/downloader.h"
#include "corvalt-agent/internal/btrunner/client.h"
#include "corvalt-agent/internal/btrunner/process.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::agent::btrunner {

struct RuntimeConfig {
  ProcessConfig Process;
  std::optional<btagent::BrowserConfig> BrowserConfig;
  std::optional<btagent::AppiumConfig> AppiumConfig;
  std::string ExecutionID;  // names the project folder
  std::optional<btagent::ExecutionMetadata> ExecutionMetadata;
  std::optional<btagent::EnvironmentTestData> EnvironmentTestData;
  std::string TestDataEncryptionKey;     // secret
  std::string RawTestDataEncryptionKey;  // secret
  std::vector<btaddon::Entry> AddonEntries;
  std::shared_ptr<btaddon::Downloader> AddonDownloader;  // may be absent
  int MJPEGPort = 0;  // the device's MJPEG broadcast port, 0 when none
};

// What a conversion needs of the runner.
struct ImportTarget {
  const Client* RunnerClient = nullptr;
  std::string SessionID;
};

struct ImportResult {
  bool Success = false;
  int64_t TestCaseID = 0;
  std::string File;
  int32_t Steps = 0;
};

class Converter {
 public:
  // The engine makes one per process, with a logger named "zelta-converter".
  explicit Converter(const log::Logger& logger) : logger_(logger) {}

  // `payload` is the JSON text of the test case (step group) that the caller built.
  Result<ImportResult> ImportTestCase(const Context& ctx, const ImportTarget& target, int64_t id,
                                      const btaddon::Manifest& manifest,
                                      std::string_view payload) const;
  Result<ImportResult> ImportStepGroup(const Context& ctx, const ImportTarget& target, int64_t id,
                                       const btaddon::Manifest& manifest,
                                       std::string_view payload) const;

 private:
  log::Logger logger_;
};

// "tests/<id>.zelta" and "tests/stepgroup-<id>.zelta", relative to the session's worktree.
std::string TestFilePath(int64_t id);
std::string StepGroupFilePath(int64_t id);

class Runtime {
 public:
  ~Runtime();  // closes
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Opens a runner session for the platform, ending an open one first. Without a runner process
  // (after Close) it only warns.
  Status CreateSession(const Context& ctx, btagent::Platform platform);
  // Ends the open session; a failure is logged and the session forgotten all the same.
  void DestroySession(const Context& ctx);
  // Writes vendor session names into the session configuration for the next CreateSession.
  void UpdateSessionCapabilities(std::string_view build_name, std::string_view session_name);
  // Ends the session and the runner under the shutdown time-out (independent of the run's
  // context) and removes the project folder. A second call does nothing.
  void Close();

  int HTTPPort() const;
  const std::string& LabSessionID() const { return lab_session_id_; }
  void SetLabSessionID(std::string id) { lab_session_id_ = std::move(id); }
  int MJPEGServerPort() const { return mjpeg_port_; }
  const std::string& ProjectDir() const { return project_dir_; }
  const std::string& SessionID() const { return session_id_; }
  const std::string& WorktreePath() const { return worktree_path_; }
  // The runner process; nullptr after Close.
  btrunner::Process* RunnerProcess() const { return process_.get(); }
  const Converter& ZeltaConverter() const { return converter_; }
  const std::vector<btaddon::Entry>& AddonEntries() const { return addon_entries_; }
  // Built from the add-on entries; empty when there are none.
  const btaddon::Manifest& AddonsManifest() const { return addons_manifest_; }
  btaddon::Downloader* AddonDownloader() const { return addon_downloader_.get(); }
  // The same downloader for holders that may outlive a test case (the runner callbacks).
  const std::shared_ptr<btaddon::Downloader>& SharedAddonDownloader() const {
    return addon_downloader_;
  }
  // The open session for conversions (no client after Close).
  ImportTarget Target() const;

  const std::optional<btagent::BrowserConfig>& BrowserConfig() const { return browser_config_; }
  const std::optional<btagent::AppiumConfig>& AppiumConfig() const { return appium_config_; }

 private:
  friend Result<std::unique_ptr<Runtime>> NewRuntime(const Context& ctx, RuntimeConfig config,
                                                     const Converter& converter,
                                                     const log::Logger& logger);
  Runtime(const Converter& converter, const log::Logger& logger)
      : converter_(converter), logger_(logger) {}
  void RemoveProjectDir();

  std::unique_ptr<btrunner::Process> process_;
  const Converter& converter_;
  std::optional<btagent::BrowserConfig> browser_config_;
  std::optional<btagent::AppiumConfig> appium_config_;
  int mjpeg_port_ = 0;
  std::optional<btagent::ExecutionMetadata> execution_metadata_;
  std::optional<btagent::EnvironmentTestData> environment_test_data_;
  std::string test_data_encryption_key_;
  std::string raw_test_data_encryption_key_;
  std::vector<btaddon::Entry> addon_entries_;
  btaddon::Manifest addons_manifest_;
  std::shared_ptr<btaddon::Downloader> addon_downloader_;
  std::string session_id_;
  std::string worktree_path_;
  std::string lab_session_id_;
  std::string project_dir_;
  std::chrono::milliseconds shutdown_timeout_{0};
  log::Logger logger_;
};

// Makes the project folder ("zelta-<execution id>-<unique>" in the system's temporary folder),
// spawns the runner with the run's context and returns the runtime; on failure nothing is left
// behind.
Result<std::unique_ptr<Runtime>> NewRuntime(const Context& ctx, RuntimeConfig config,
                                            const Converter& converter, const log::Logger& logger);

}  // namespace corvalt::agent::btrunner
