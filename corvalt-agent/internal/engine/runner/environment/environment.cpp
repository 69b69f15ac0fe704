/*
 * Takes one environment of a test run through preparation, execution and wind-up. Run calls
 * BeforeExecute, which turns the payload into a runtime configuration and starts the runtime, then
 * Execute, which repeats the suites for as long as debug restarts are requested, and finally
 * AfterExecute, also after an error. The runner owns the runtime through runtime_, while
 * rc_.BTRuntime lends the same object to the code that works on the run context; BeforeExecute
 * sets both and CloseRuntime clears both. When no session can be opened, MarkAsNotExecuted sends
 * the platform a report in its place.
 */
#include "corvalt-agent/internal/engine/runner/environment/environment.h"

#include <chrono>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "corvalt-agent/internal/btaddon/btaddon.h"
#include "corvalt-agent/internal/btaddon/downloader.h"
#include "corvalt-agent/internal/btrunner/process.h"
#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/btrunner/session_config.h"
#include "corvalt-agent/internal/debugger/bridge.h"
#include "corvalt-agent/pkg/util/util.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::agent::environment {
namespace {

// The message of an environment whose preparation a stop cut short (a stopped case's words).
constexpr std::string_view kMsgStopped = "Test execution was aborted by user";

bool IsTrue(const std::optional<bool>& b) { return b.value_or(false); }

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

planhook::HookInputs PlanHookInputs(const shared::RunContext& rc) {
  planhook::HookInputs in;
  in.ctx = rc.Ctx;
  in.runtime = rc.BTRuntime;
  in.environment_result_id = rc.Environment->environment_result_id;
  in.execution_run_id = rc.Environment->execution_run_id;
  in.test_plan_hook_id = rc.Environment->test_plan_hook_id;
  in.webapp_client = rc.WebappClient;
  in.auth_token = rc.AuthToken;
  in.reporter = rc.Reporter;
  in.junit_registry = rc.PlanHookJunit;
  in.agent_base_url = rc.AgentBaseURL;
  return in;
}

}  // namespace

bool IsSimulatorID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // With the length fixed at 36, one test per position covers the layout: an 'X' at index 8
    // fails because a dash is due there, a dash at index 9 because it is no hexadecimal digit.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !IsHex(id[i])) return false;
  }
  return true;
}

int SimulatorBroadcastPort(std::string_view udid) {
  // A signed 32-bit rolling hash that wraps: computed unsigned, read back as signed.
  uint32_t h = 0;
  // The cast to unsigned char makes a byte above 127 add 128 to 255 whatever the sign of char, so
  // an id gives the same port on every platform.
  for (char c : udid) h = h * 31u + static_cast<uint32_t>(static_cast<unsigned char>(c));
  const int32_t hs = static_cast<int32_t>(h);
  // The remainder takes the sign of hs, so 100 is added and the remainder taken again. A hash of
  // -250 gives -50, then 50, hence port 9150; a hash of 3105 gives 5, then 105, then 5, hence
  // 9105.
  return 9100 + static_cast<int>(((hs % 100) + 100) % 100);
}

// A simulator gets a port derived from its id, another iOS device is read on 9100 with its
// capabilities untouched, and any other platform gets a free port. A port chosen here is written
// into the capabilities, so the call must come before the configuration goes to the runtime.
int DeviceBroadcastPort(const shared::RunContext& rc, btagent::AppiumConfig* appium,
                        const log::Logger& logger) {
  if (appium == nullptr || !video::Enabled(rc.Video.get())) return 0;
  auto* caps = appium->mutable_capabilities();
  auto platform = caps->find("platformName");
  std::string platform_name;
  if (platform != caps->end()) {
    // Capability values are JSON texts; a bare word is taken as it stands.
    auto v = nlohmann::json::parse(platform->second, nullptr, false);
    // The text "iOS" with its quotes parses to iOS, while a bare iOS is not valid JSON and is used
    // as it is. Exceptions are off in the parse, so bad text gives a discarded value instead of a
    // throw.
    platform_name = (!v.is_discarded() && v.is_string()) ? v.get<std::string>() : platform->second;
  }
  if (platform_name == "iOS") {
    const auto& env = *rc.Environment;
    std::string udid = env.agent_device_uuid;
    // agent_device_uuid wins, and device_unique_id is used only when it is empty. With both empty,
    // IsSimulatorID is false and the port is 9100.
    if (udid.empty() && env.env_settings) udid = env.env_settings->device_unique_id;
    if (IsSimulatorID(udid)) {
      const int port = SimulatorBroadcastPort(udid);
      (*caps)["appium:mjpegServerPort"] = std::to_string(port);
      logger.Info("Requested the simulator screen broadcast for execution video",
                  log::String("udid", udid), log::Int("mjpegPort", port));
      return port;
    }
    logger.Info("Reading the iOS device screen broadcast on the XCUITest default port",
                log::Int("mjpegPort", 9100));
    return 9100;
  }
  auto port = util::FindFreePort();
  if (!port) {
    logger.Warn("No free port for the device screen broadcast, execution video is off for this run",
                log::Err(port.error()));
    return 0;
  }
  (*caps)["appium:mjpegServerPort"] = std::to_string(*port);
  logger.Info("Requested the device screen broadcast for execution video",
              log::Int("mjpegPort", *port));
  return *port;
}

// Fills the metadata for the runtime configuration and for the plan hook by the same rules. Most
// fields are set only when the payload has a value, so that "not given" stays distinct from empty
// or zero; execution id, server URL and mode are set in every message.
std::optional<btagent::ExecutionMetadata> BuildExecutionMetadata(const shared::RunContext& rc) {
  if (rc.AgentBaseURL.empty()) return std::nullopt;
  const auto& env = *rc.Environment;
  btagent::ExecutionMetadata m;
  m.set_execution_id(rc.ExecutionID);
  m.set_server_url(rc.AgentBaseURL);
  if (env.environment_result_id) m.set_environment_result_id(*env.environment_result_id);
  if (env.execution_run_id) m.set_test_plan_result_id(*env.execution_run_id);
  if (env.run_meta_data && env.run_meta_data->is_ad_hoc_run) {
    m.set_is_ad_hoc_run(*env.run_meta_data->is_ad_hoc_run);
  }
  if (const auto& es = env.env_settings) {
    if (!es->tenant_id.empty()) m.set_tenant_id(es->tenant_id);
    if (es->autoheal_settings) {
      auto* a = m.mutable_autoheal_settings();
      if (es->autoheal_settings->is_computer_use_heal_debug_overlay_feature_enabled) {
        a->set_computer_use_debug_overlay(
            *es->autoheal_settings->is_computer_use_heal_debug_overlay_feature_enabled);
      }
      if (es->autoheal_settings->is_autoheal_pre_analysis_enabled) {
        a->set_autoheal_pre_analysis_enabled(
            *es->autoheal_settings->is_autoheal_pre_analysis_enabled);
      }
    }
    if (!es->connect_tunnel_name.empty()) m.set_connect_tunnel_name(es->connect_tunnel_name);
    if (!es->connect_tunnel_hostname.empty()) {
      m.set_connect_tunnel_hostname(es->connect_tunnel_hostname);
    }
    if (es->connect_tunnel_port) {
      m.set_connect_tunnel_port(static_cast<int32_t>(*es->connect_tunnel_port));
    }
    for (const auto& [k, v] : es->mock_server_headers) (*m.mutable_mock_server_headers())[k] = v;
  }
  m.set_mode(env.execution_lab_type == "Hybrid" ? "hybrid" : "server");
  if (env.execution_settings && !env.execution_settings->screenshot.empty()) {
    m.set_screenshot_option(env.execution_settings->screenshot);
  }
  if (!env.salesforce_execution_metadata.empty()) {
    m.set_salesforce_execution_metadata(env.salesforce_execution_metadata);
  }
  return m;
}

Runner::Runner(shared::RunContext& rc, shared::BTRunnerConfig cfg,
               const btrunner::Converter& converter, log::Logger logger, Options options)
    : rc_(rc),
      cfg_(std::move(cfg)),
      converter_(converter),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

Runner::~Runner() { CloseRuntime(); }

// The status covers preparation errors and crashes. Errors that Execute meets later, such as a
// session that cannot be created, are reported to the platform by MarkAsNotExecuted and leave the
// status ok.
Status Runner::Run() {
  logger_.Info("Starting device runner", log::String("executionId", rc_.ExecutionID),
               log::String("runnerUUID", rc_.RunnerUUID));
  // The end-of-environment work runs on every way out, a crash included; the crash is turned
  // into the run's error after it.
  std::optional<Error> outcome;
  try {
    if (auto st = BeforeExecute(); !st) {
      logger_.Error("beforeExecute failed", log::Err(st.error()));
      MarkAsNotExecuted(st.error());
      outcome = st.error();
    } else {
      Execute();
      rc_.MarkFinished();
    }
  } catch (const std::exception& e) {
    logger_.Error("Panic in device runner", log::String("panic", e.what()),
                  log::String("stack", "unavailable"));
    outcome = Error::New(fmt::format("internal error: {}", e.what()));
  } catch (...) {
    logger_.Error("Panic in device runner", log::String("panic", "unknown"),
                  log::String("stack", "unavailable"));
    outcome = Error::New("internal error: unknown");
  }
  // The wind-up has its own try so that its exception does not replace an earlier cause: with
  // outcome already set to "internal error: A", a later B is only logged.
  try {
    AfterExecute();
  } catch (const std::exception& e) {
    logger_.Error("Panic in device runner", log::String("panic", e.what()),
                  log::String("stack", "unavailable"));
    if (!outcome) outcome = Error::New(fmt::format("internal error: {}", e.what()));
  }
  if (outcome) return Fail(*outcome);
  return Ok();
}

Result<btrunner::RuntimeConfig> Runner::BuildRuntimeConfig() {
  auto& env = *rc_.Environment;
  btrunner::RuntimeConfig c;
  c.Process.NodePath = cfg_.NodePath;
  c.Process.BTAgentPath = cfg_.BTAgentPath;
  c.Process.ExpectedVersion = cfg_.ExpectedBTVersion;
  c.Process.StartupTimeout = cfg_.StartupTimeout;
  c.Process.ShutdownTimeout = cfg_.ShutdownTimeout;
  c.Process.LogLevel = cfg_.LogLevel;
  c.Process.GRPCPort = 0;
  if (rc_.DebugBridge) {
    c.Process.RecorderExtensionPath = btrunner::ResolveRecorderExtension(cfg_.RootDir, logger_);
  }
  const auto platform = shared::ResolvePlatform(env);
  const models::WebDriverSettingsDTO* wds =
      env.web_driver_settings ? &*env.web_driver_settings : nullptr;
  c.BrowserConfig = btrunner::BuildBrowserConfig(wds, &env, platform);
  if (c.BrowserConfig) {
    auto& b = *c.BrowserConfig;
    // Capability values are JSON texts, so the path goes in through dump(), which adds the quoting
    // and escaping that JSON needs.
    if (!c.Process.RecorderExtensionPath.empty()) {
      (*b.mutable_capabilities())["loadExtensions"] =
          nlohmann::json(c.Process.RecorderExtensionPath).dump();
    }
    logger_.Debug("Browser config for BT Runner", log::Int("provider", b.provider_type()),
                  log::String("browserType", b.browser_type()), log::String("channel", b.channel()),
                  log::Bool("hasWsEndpoint", !b.ws_endpoint().empty()),
                  log::Bool("hasExtensions", !c.Process.RecorderExtensionPath.empty()));
  }
  c.AppiumConfig = btrunner::BuildAppiumConfig(wds, &env, platform);
  if (c.AppiumConfig && IsTrue(env.run_in_mobile_debug)) {
    (*c.AppiumConfig->mutable_capabilities())["appium:forceAppLaunch"] = "true";
  }
  c.ExecutionID = rc_.ExecutionID;
  c.ExecutionMetadata = BuildExecutionMetadata(rc_);
  if (env.environment_test_data_entity) {
    c.EnvironmentTestData = btrunner::BuildEnvironmentTestData(&*env.environment_test_data_entity);
  }
  if (env.env_settings) {
    c.TestDataEncryptionKey = env.env_settings->test_data_encryption_key;
    c.RawTestDataEncryptionKey = env.env_settings->raw_data_encryption_key;
  }
  for (const auto& addon : env.bt_addons) c.AddonEntries.push_back(btaddon::EntryFromEnv(addon));
  logger_.Debug("BT addons received from env payload", log::Int("count", c.AddonEntries.size()));
  std::filesystem::path cache = cfg_.AddonCacheDir;
  if (cache.empty()) cache = std::filesystem::temp_directory_path() / "bt-addons-cache";
  c.AddonDownloader = btaddon::NewDownloader(cache, logger_);
  // This comes after the Appium configuration is built, because it reads the platform from it and
  // may add the port in place; the pointer therefore goes to the copy held in c.
  c.MJPEGPort = DeviceBroadcastPort(rc_, c.AppiumConfig ? &*c.AppiumConfig : nullptr, logger_);
  return c;
}

// Runs at the start and again on each debug restart, so its writes to the payload must bear
// repeating, as these plain assignments do. The runtime pointers are assigned only on success; a
// failure leaves nothing for CloseRuntime to close.
Status Runner::BeforeExecute() {
  auto& env = *rc_.Environment;
  if (env.env_settings) {
    auto& es = *env.env_settings;
    if (env.execution_run_id) es.execution_run_id = env.execution_run_id;
    if (env.is_headless) es.is_headless = env.is_headless;
    if (env.run_in_web_debug) es.run_in_web_debug = env.run_in_web_debug;
    es.os = es.platform;
  }
  // Code 0 counts as no error. Code 3 ends the preparation with "pre-execution error (code 3)"
  // before any runner process is started.
  if (env.error_code && *env.error_code != 0) {
    return Failf("pre-execution error (code {})", *env.error_code);
  }
  logger_.Debug("BT-ADDONS env payload check", log::Int("btAddonsCount", env.bt_addons.size()),
                log::Int("testSuites", env.test_suites.size()),
                log::Int("testCases", env.test_cases.size()));
  auto cfg = BuildRuntimeConfig();
  if (!cfg) return Fail(cfg.error());
  auto rt = btrunner::NewRuntime(rc_.Ctx, std::move(*cfg), converter_, logger_);
  if (!rt) return Fail(Error::Wrap(rt.error(), "initializing BT Runtime"));
  runtime_ = std::move(*rt);
  rc_.BTRuntime = runtime_.get();
  return Ok();
}

void Runner::Execute() {
  const auto& env = *rc_.Environment;
  if (env.test_suites.empty()) {
    logger_.Warn("No test suites to execute");
    logger_.Info("No testcases available in this environment");
    return;
  }
  // One pass for the first run and one more for each debug restart. A stop wins over a pending
  // restart, since a cancelled context could not carry a new run.
  for (;;) {
    if (auto st = CreateDeviceLevelSessionIfNeeded(); !st) {
      MarkAsNotExecuted(st.error());
      return;
    }
    RunSuites();
    if (!rc_.IsRestartRequested() || rc_.Ctx.Done()) return;
    if (auto st = RestartOnFreshRuntime(); !st) {
      MarkAsNotExecuted(st.error());
      return;
    }
  }
}

// Session creation is left to the suites or cases when sessions are per case, when suites run in
// parallel, or when the first suite runs its cases in parallel; of the suites, only the first
// one's flag counts.
Status Runner::CreateDeviceLevelSessionIfNeeded() {
  const auto& env = *rc_.Environment;
  const bool first_parallel =
      !env.test_suites.empty() && IsTrue(env.test_suites.front().run_test_cases_in_parallel);
  if (IsTrue(env.create_session_at_case_level) || IsTrue(env.run_test_suites_in_parallel) ||
      first_parallel) {
    logger_.Debug("Deferring BT Runner session creation to suite/test-case level");
    return Ok();
  }
  logger_.Debug("Creating environment-level BT Runner session");
  if (auto names = btrunner::SessionNamesFor(&env, 0, 0)) {
    rc_.BTRuntime->UpdateSessionCapabilities(names->build_name, names->session_name);
  }
  if (auto st = rc_.BTRuntime->CreateSession(rc_.Ctx, shared::ResolvePlatform(env)); !st) {
    return Fail(Error::Wrap(st.error(), "BT Runner session creation failed"));
  }
  rc_.PrepareSession(env.environment_result_id.value_or(0), shared::kEnvironmentResult);
  return Ok();
}

// Runs the suites one after another until the run is cancelled or a restart is requested. A suite
// cut short that way gets no completion flag and no entry in SuiteResults, so its partial result
// cannot decide a later suite's prerequisite.
void Runner::RunSuites() {
  const auto& suites = rc_.Environment->test_suites;
  logger_.Debug("Running test suites", log::Int("count", suites.size()));
  for (size_t i = 0; i < rc_.Environment->test_suites.size(); ++i) {
    // A copy: the suite runner writes its flags into its own suite.
    const models::TestSuiteEntity s = rc_.Environment->test_suites[i];
    const bool skip = CanSkipOnSuitePreReqFailed(s);
    suite::Runner runner(rc_, s, skip, suite::SuiteScopedLogger(rc_, s), options_.run_case);
    std::string result = runner.Run();
    if (rc_.Ctx.Done()) {
      logger_.Debug("Context canceled, stopping suite iteration");
      return;
    }
    if (rc_.IsRestartRequested()) {
      logger_.Debug("Restart requested, stopping suite iteration");
      return;
    }
    rc_.Environment->test_suites[i].is_execution_completed = true;
    logger_.Debug("Suite completed", log::String("suite", s.name), log::String("result", result));
    // The move comes after the log line, which still needs the text. A suite without an id is
    // stored under 0, a key that is not looked up, because prerequisites of 0 or less are ignored.
    rc_.SuiteResults[s.id.value_or(0)] = std::move(result);
  }
}

// True means skip. The prerequisite's result comes from this run if known, else from the platform
// when nothing runs in parallel, else from the payload; anything but "SUCCESS" skips, an empty
// result included. If suite 12 requires suite 11 and SuiteResults[11] is "FAILURE", suite 12 is
// skipped. Missing execution settings count as "Abort".
bool Runner::CanSkipOnSuitePreReqFailed(const models::TestSuiteEntity& s) {
  const auto& env = *rc_.Environment;
  if (env.execution_settings && env.execution_settings->on_suite_pre_requisite_fail != "Abort") {
    return false;
  }
  const int64_t prereq = s.pre_requisite.value_or(0);
  if (prereq <= 0) return false;
  std::string result;
  if (auto it = rc_.SuiteResults.find(prereq); it != rc_.SuiteResults.end()) {
    result = it->second;
  } else if (!IsTrue(s.run_test_cases_in_parallel) && !IsTrue(env.run_test_suites_in_parallel)) {
    auto fetched = rc_.Reporter->FetchPreRequisiteSuiteResult(rc_.Ctx, rc_.AuthToken,
                                                              s.group_result_id.value_or(0));
    if (!fetched) {
      logger_.Error("Failed to fetch prerequisite suite result", log::Int("prereqId", prereq),
                    log::Err(fetched.error()));
      // A result that cannot be fetched counts as a failure, so the suite is skipped rather than
      // run on an unconfirmed prerequisite.
      result = "FAILURE";
    } else {
      result = *fetched;
    }
  } else {
    result = s.pre_requisite_result;
  }
  logger_.Debug("Suite prerequisite result", log::Int("prereqId", prereq),
                log::String("result", result));
  return result != "SUCCESS";
}

// The restart flag is cleared first, or Execute would restart again after the next pass. The old
// runtime is closed before BeforeExecute creates another, and the suite results are dropped so
// that the abandoned run decides no prerequisite of the new one.
Status Runner::RestartOnFreshRuntime() {
  logger_.Info("Debug restart requested; re-running suites on a fresh runtime");
  rc_.ClearRestartRequested();
  // The debug points the tester set during the run hold for every case of the new one.
  if (rc_.DebugBridge) {
    const auto saved = rc_.DebugBridge->SavedDebugPoints();
    for (auto& s : rc_.Environment->test_suites) {
      for (auto& tc : s.test_cases) tc.debug_points = saved;
    }
    logger_.Debug("Re-applied saved debug points", log::Int("count", saved.size()));
  }
  // The session of the abandoned run ends before the new run opens its own, so that the
  // platform never sees two sessions of the environment open at once.
  rc_.EndSessionReporting();
  CloseRuntime();
  rc_.SuiteResults.clear();
  if (auto st = BeforeExecute(); !st) {
    return Fail(Error::Wrap(st.error(), "debug restart runtime recreation failed"));
  }
  return Ok();
}

// Called after a failed preparation, session creation or restart. A report that fails is only
// logged, so the caller can carry on to the wind-up.
void Runner::MarkAsNotExecuted(const Error& err) {
  // A preparation cut short by a stop (the runner's start-up cancelled) is a stopped
  // environment, not one that could not run.
  const bool stopped = rc_.IsStopped();
  if (stopped) {
    logger_.Info("Marking environment as STOPPED", log::Err(err));
  } else {
    logger_.Error("Marking environment as NOT_EXECUTED", log::Err(err));
  }
  const auto& env = *rc_.Environment;
  result::TestPlanResultSessionEntity s;
  s.ExecutionRunID = env.execution_run_id.value_or(0);
  s.EnvironmentRunID = env.environment_result_id.value_or(0);
  s.ResultEntityID = env.environment_result_id.value_or(0);
  s.ResultEntityType = std::string(shared::kEnvironmentResult);
  s.Result = stopped ? "STOPPED" : "NOT_EXECUTED";
  s.Message = stopped ? std::string(kMsgStopped) : err.Message();
  s.FailedBeforeStepsExecution = true;
  s.SessionCompletedOn = NowMillis();
  // ReportContext is used instead of rc_.Ctx because a stop has already cancelled rc_.Ctx, and the
  // STOPPED report still has to go out.
  auto call = rc_.ReportContext();
  auto st = rc_.Reporter->EndTestPlanResultSession(call.ctx, rc_.AuthToken, s);
  call.cancel();
  if (!st) {
    logger_.Error(
        stopped ? "Failed to report STOPPED session" : "Failed to report NOT_EXECUTED session",
        log::Err(st.error()));
  }
}

// May be called repeatedly: the first call resets runtime_ and later ones return at the top. The
// lent pointer is cleared before Close, so that nothing reaches a closing runtime through rc_.
void Runner::CloseRuntime() {
  if (!runtime_) return;
  // Callbacks of the closing runner must no longer find a test case of this run.
  if (rc_.SubtreeRegistry && !runtime_->WorktreePath().empty()) {
    rc_.SubtreeRegistry->Unregister(runtime_->WorktreePath());
  }
  rc_.BTRuntime = nullptr;
  runtime_->Close();
  runtime_.reset();
}

// On both paths the session's end is reported before the runtime closes, and the video is drained
// last, once the runtime is gone. Only a run that was not cancelled gets its plan hook, which
// comes before CloseRuntime because it is given the runtime.
void Runner::AfterExecute() {
  if (rc_.Ctx.Done()) {
    logger_.Debug("Context canceled, closing BT Runtime without reporting");
    // The open result session is still ended: a stopped environment must not stay "running" on
    // the platform. The report gets a fresh bounded context of its own.
    rc_.EndSessionReporting();
    CloseRuntime();
    if (rc_.Video) rc_.Video->Drain(rc_.Ctx);
    return;
  }
  logger_.Debug("Initiating after-execution tasks");
  rc_.Environment->is_execution_completed = true;
  rc_.EndSessionReporting();
  // This point is also reached after a failed preparation, when rc_.BTRuntime is null, so a hook
  // has to allow for that.
  if (options_.post_plan_hook) {
    options_.post_plan_hook(rc_);
  } else {
    planhook::RunPlanHook(PlanHookInputs(rc_), BuildExecutionMetadata(rc_), logger_,
                          options_.plan_hook);
  }
  CloseRuntime();
  logger_.Debug("After-execution tasks completed");
  if (rc_.Video) rc_.Video->Drain(rc_.Ctx);
}

}  // namespace corvalt::agent::environment
