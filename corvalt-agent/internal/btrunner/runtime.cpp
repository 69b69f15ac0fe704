/*
 * Keeps one BT Runner process, one temporary project folder and at most one runner session
 * together, and sends imports into that session. NewRuntime makes the folder and then spawns the
 * process; CreateSession fills session_id_, which Target() pairs with the process's client for the
 * Converter. Close() goes the other way: session, process, folder. An empty session_id_, a null
 * process_ and an empty project_dir_ mean there is nothing to release, so repeated teardown does
 * nothing.
 */
#include "corvalt-agent/internal/btrunner/runtime.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "corvalt-agent/internal/btrunner/session_config.h"
#include "corvalt-agent/internal/btrunner/session_spec.h"
#include "foundation/json/json.h"

namespace corvalt::agent::btrunner {

namespace {

namespace fs = std::filesystem;

// A new private folder "zelta-<execution id>-<unique>" in the temporary folder.
Result<std::string> MakeProjectDir(const std::string& execution_id) {
  // The id comes from the payload: it names one folder and may not reach outside it.
  if (execution_id.find('/') != std::string::npos) {
    return Failf("pattern contains path separator");
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return Failf("{}", ec.message());
  std::string pattern = (tmp / ("zelta-" + execution_id + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so it gets a writable, null-terminated copy. With /tmp
  // and the id "42", the template /tmp/zelta-42-XXXXXX might become /tmp/zelta-42-a1B2c3, and
  // pattern still holds the template for the error message.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return Failf("mkdirtemp {}: {}", pattern, std::strerror(errno));
  }
  return std::string(buf.data());
}

// Shared body of both Converter imports. step_group picks the log wording, the error prefix and
// the payload type sent to the runner; the rest of the path is the same.
Result<ImportResult> Import(const log::Logger& logger, const Context& ctx,
                            const ImportTarget& target, int64_t id, const btaddon::Manifest& manifest,
                            std::string_view payload, bool step_group) {
  const char* id_key = step_group ? "stepGroupId" : "testCaseId";
  const char* what = step_group ? "importStepGroup" : "importTestCase";
  logger.Debug(step_group ? "Importing step group" : "Importing test case",
               log::String("sessionId", target.SessionID), log::Int(id_key, id),
               log::Int("bundles", static_cast<int64_t>(manifest.size())));
  // A target taken before CreateSession or after DestroySession has an empty session id, so it
  // fails here before the runner is called.
  if (target.RunnerClient == nullptr || target.SessionID.empty()) {
    return Fail(Error::Wrap(Error::New("conversion requires a live runner session"), what));
  }
  // The runner takes the manifest as one object with the add-on ids sorted; none when empty.
  std::string bundles = manifest.empty() ? std::string() : btaddon::EncodeManifest(manifest);
  auto resp =
      target.RunnerClient->ImportTestCase(ctx, target.SessionID, id, payload, bundles,
                                          step_group ? btagent::IMPORT_PAYLOAD_TYPE_STEP_GROUP
                                                     : btagent::IMPORT_PAYLOAD_TYPE_TEST_CASE);
  if (!resp) return Fail(Error::Wrap(resp.error(), what));
  // TestCaseID carries the step group's id when step_group is set. Success is true in every result
  // returned here, because failures leave through the error instead.
  ImportResult result{
      .Success = true, .TestCaseID = id, .File = resp->file(), .Steps = resp->steps()};
  if (step_group) {
    logger.Info("Step group imported", log::Int("stepGroupId", id),
                log::String("file", result.File));
  } else {
    logger.Info("Test case imported", log::Int("testCaseId", id), log::String("file", result.File),
                log::Int("steps", result.Steps));
  }
  return result;
}

}  // namespace

Result<ImportResult> Converter::ImportTestCase(const Context& ctx, const ImportTarget& target,
                                               int64_t id, const btaddon::Manifest& manifest,
                                               std::string_view payload) const {
  return Import(logger_, ctx, target, id, manifest, payload, false);
}

Result<ImportResult> Converter::ImportStepGroup(const Context& ctx, const ImportTarget& target,
                                                int64_t id, const btaddon::Manifest& manifest,
                                                std::string_view payload) const {
  return Import(logger_, ctx, target, id, manifest, payload, true);
}

// Relative path: id 42 gives tests/42.zelta.
std::string TestFilePath(int64_t id) {
  return (fs::path("tests") / (std::to_string(id) + ".zelta")).string();
}

// The prefix keeps a step group apart from a test case with the same id: 42 gives
// tests/stepgroup-42.zelta.
std::string StepGroupFilePath(int64_t id) {
  return (fs::path("tests") / ("stepgroup-" + std::to_string(id) + ".zelta")).string();
}

Result<std::unique_ptr<Runtime>> NewRuntime(const Context& ctx, RuntimeConfig config,
                                            const Converter& converter, const log::Logger& logger) {
  std::unique_ptr<Runtime> rt(new Runtime(converter, logger.Named("bt-runtime")));
  auto dir = MakeProjectDir(config.ExecutionID);
  // project_dir_ is still empty on this return, so the destructor of rt has no folder to remove.
  if (!dir) return Fail(Error::Wrap(dir.error(), "creating zelta project dir"));
  rt->project_dir_ = *dir;
  rt->logger_.Debug("Created zelta project dir", log::String("projectDir", rt->project_dir_));

  rt->browser_config_ = std::move(config.BrowserConfig);
  rt->appium_config_ = std::move(config.AppiumConfig);
  rt->mjpeg_port_ = config.MJPEGPort;
  rt->execution_metadata_ = std::move(config.ExecutionMetadata);
  rt->environment_test_data_ = std::move(config.EnvironmentTestData);
  rt->test_data_encryption_key_ = std::move(config.TestDataEncryptionKey);
  rt->raw_test_data_encryption_key_ = std::move(config.RawTestDataEncryptionKey);
  rt->addon_entries_ = std::move(config.AddonEntries);
  rt->addon_downloader_ = std::move(config.AddonDownloader);
  rt->shutdown_timeout_ = config.Process.ShutdownTimeout;
  if (!rt->addon_entries_.empty()) {
    rt->addons_manifest_ = btaddon::BuildManifestMap(rt->addon_entries_);
    rt->logger_.Debug("BT addon manifest built",
                      log::Int("entries", static_cast<int64_t>(rt->addon_entries_.size())));
  }

  auto process = Spawn(ctx, rt->logger_, config.Process);
  if (!process) {
    // This also clears project_dir_, so the Close() run by the destructor of rt finds neither a
    // process nor a folder.
    rt->RemoveProjectDir();
    return Fail(Error::Wrap(process.error(), "spawning BT Runner"));
  }
  rt->process_ = std::move(*process);
  rt->logger_.Info("BT Runtime initialized", log::Int("pid", rt->process_->PID()),
                   log::String("baseURL", rt->process_->BaseURL()),
                   log::String("projectDir", rt->project_dir_));
  return rt;
}

// After an explicit Close() this has no work left; otherwise it may block while the session and
// the process end.
Runtime::~Runtime() { Close(); }

// Gives 0 once Close() has dropped the process.
int Runtime::HTTPPort() const { return process_ ? process_->HTTPPort() : 0; }

// The client pointer points into process_, so a target must not be used after Close().
ImportTarget Runtime::Target() const {
  return {.RunnerClient = process_ ? &process_->RunnerClient() : nullptr, .SessionID = session_id_};
}

// Ok does not prove that a session exists: without a process this also returns Ok and leaves
// session_id_ empty, and a later import is then refused.
Status Runtime::CreateSession(const Context& ctx, btagent::Platform platform) {
  if (!process_) {
    logger_.Warn("No BT Runner process, skipping session creation");
    return Ok();
  }
  // Only one session id is kept, so the old session is ended before its id is overwritten. A
  // failure to end it is just logged and does not stop the new one.
  if (!session_id_.empty()) DestroySession(ctx);
  SessionSpec spec{
      .ProjectDir = project_dir_,
      .Platform = platform,
      .BrowserConfig = browser_config_,
      .AppiumConfig = appium_config_,
      .ExecutionMetadata = execution_metadata_,
      .EnvironmentTestData = environment_test_data_,
      .TestDataEncryptionKey = test_data_encryption_key_,
      .RawTestDataEncryptionKey = raw_test_data_encryption_key_,
  };
  auto resp = process_->RunnerClient().CreateSession(ctx, spec);
  if (!resp) return Fail(Error::Wrap(resp.error(), "creating BT Runner session"));
  session_id_ = resp->session_id();
  worktree_path_ = resp->worktree_path();
  logger_.Info("BT Runner session created", log::String("sessionId", session_id_),
               log::String("worktreePath", worktree_path_));
  return Ok();
}

void Runtime::DestroySession(const Context& ctx) {
  if (!process_ || session_id_.empty()) return;
  logger_.Debug("Destroying BT Runner session", log::String("sessionId", session_id_));
  auto done = process_->RunnerClient().DestroySession(ctx, session_id_);
  if (!done) {
    logger_.Warn("Failed to destroy BT Runner session", log::String("sessionId", session_id_),
                 log::Err(done.error()));
  }
  // Cleared even when the runner refused the call, so the session is not destroyed a second time
  // by CreateSession or Close().
  session_id_.clear();
  worktree_path_.clear();
}

// Changes only the stored configs and sends nothing to the runner. CreateSession reads them when
// it builds its spec, so a call made later affects the next session, not the current one.
void Runtime::UpdateSessionCapabilities(std::string_view build_name,
                                        std::string_view session_name) {
  if (appium_config_) {
    InjectSessionCapabilities(appium_config_->mutable_capabilities(), build_name, session_name);
  }
  if (browser_config_) {
    InjectSessionCapabilities(browser_config_->mutable_capabilities(), build_name, session_name);
    // An absent or empty endpoint is left as it is.
    if (browser_config_->has_ws_endpoint() && !browser_config_->ws_endpoint().empty()) {
      browser_config_->set_ws_endpoint(
          UpdateWsEndpointSessionName(browser_config_->ws_endpoint(), build_name, session_name));
    }
  }
}

// The order matters: the session can be ended only while the process still answers, and the folder
// goes after the process has been told to stop.
void Runtime::Close() {
  if (process_) {
    // The run's context may be cancelled by now; the session still gets its own time to end.
    auto ctx = Context::Background().WithTimeout(EffectiveShutdownTimeout(shutdown_timeout_));
    DestroySession(ctx.ctx);
    ctx.cancel();
    (void)process_->Stop();
    process_.reset();
    logger_.Debug("BT Runner process stopped");
  }
  RemoveProjectDir();
}

void Runtime::RemoveProjectDir() {
  if (project_dir_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failures through ec instead of throwing a filesystem_error,
  // which matters because this also runs from the destructor. A folder that is already gone is not
  // an error.
  fs::remove_all(project_dir_, ec);
  if (ec) {
    logger_.Warn("Failed to clean up zelta project dir", log::String("projectDir", project_dir_),
                 log::String("error", ec.message()));
  } else {
    logger_.Debug("Cleaned up zelta project dir", log::String("projectDir", project_dir_));
  }
  // Cleared after a failed removal too, so removal is tried once and a later Close() does not
  // repeat the warning.
  project_dir_.clear();
}

}  // namespace corvalt::agent::btrunner
