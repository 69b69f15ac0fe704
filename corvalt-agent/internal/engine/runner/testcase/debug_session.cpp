// The debug wiring of a test case in a debug run: the bridge follows the case's runner session,
// its debug points, live results and definition, the runner's debug events reach it on a task of
// their own for as long as the case executes, and a mobile debug run registers the device's
// Appium session for mirroring. A resume after the tester edited the case reloads and reconverts
// it before the runner continues.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "corvalt-agent/internal/btrunner/client.h"
#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/debugger/bridge.h"
#include "corvalt-agent/internal/engine/runner/testcase/convert.h"
#include "corvalt-agent/internal/engine/runner/testcase/outcome.h"
#include "corvalt-agent/internal/engine/runner/testcase/runner.h"
#include "corvalt-agent/internal/engine/streamer/streamer.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/os/host.h"

namespace corvalt::agent::testcase {

namespace {

using namespace std::chrono_literals;

constexpr auto kInspectionProbeInterval = 500ms;
constexpr auto kInspectionDeadline = 300s;

int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The reload hook reaches into the runner from the debugger's control tasks; the runner goes
// away when the case ends, while the bridge lives on. The guard lets the clean-up disarm the
// hook, waiting for a reload in progress, before the runner is gone; the lock is never held
// while the reload runs.
class ReloadGuard {
 public:
  ReloadGuard(Runner* runner, result::TestCaseResult* result) : runner_(runner), result_(result) {}

  Result<bool> Reload() {
    {
      std::lock_guard lock(mu_);
      if (runner_ == nullptr) return false;  // the case is over; nothing to reload
      ++active_;
    }
    auto reloaded = runner_->ReloadTestCaseForResume(*result_);
    std::lock_guard lock(mu_);
    if (--active_ == 0) idle_.notify_all();
    return reloaded;
  }

  void Disarm() {
    std::unique_lock lock(mu_);
    runner_ = nullptr;
    result_ = nullptr;
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  Runner* runner_;
  result::TestCaseResult* result_;
  int active_ = 0;
};

// Registers the device's Appium session with the web application's mobile inspection once the
// runner has one, so that the debugger can mirror the device. Runs until the registration was
// tried, the deadline passed or `ctx` ended.
void WatchMobileInspection(const Context& ctx, std::shared_ptr<const btrunner::Client> client,
                           std::string session, std::shared_ptr<debugger::Bridge> bridge,
                           std::shared_ptr<const webapp::Client> web, std::string token,
                           std::string agent_uuid, int64_t inspection_id, std::string hostname,
                           log::Logger logger) {
  const auto deadline = std::chrono::steady_clock::now() + kInspectionDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!ctx.SleepFor(kInspectionProbeInterval)) return;
    auto info = client->GetMobileSessionInfo(ctx, session);
    if (!info || info->appium_session_id().empty()) continue;
    bridge->SetAppiumTarget(info->server_url(), info->appium_session_id());
    webapp::MobileInspectionUpdateRequest body;
    body.id = inspection_id;
    body.status = "STARTED";
    body.started_at = UnixMillisNow();
    body.last_active_at = body.started_at;
    body.session_id = info->appium_session_id();
    body.agent_hostname = hostname;
    auto st = web ? web->UpdateMobileInspectionSession(ctx, token, agent_uuid, inspection_id, body)
                  : Status(Failf("no web application client"));
    if (!st) {
      logger.Warn("mobile debug: inspection session registration failed", log::Err(st.error()));
      return;
    }
    logger.Info("mobile debug: appium session registered", log::Int("inspectionId", inspection_id),
                log::String("appiumSessionId", info->appium_session_id()));
    return;
  }
  logger.Warn("mobile debug: appium session never appeared within deadline; mirror will not start");
}

// The watch task of a mobile debug run, or none.
std::optional<std::jthread> RegisterMobileDebugSession(
    Runner& r, const Context& ctx, std::shared_ptr<const btrunner::Client> client,
    const std::string& session, std::shared_ptr<debugger::Bridge> bridge) {
  const auto& env = *r.rc.Environment;
  if (!env.run_in_mobile_debug.value_or(false) || !env.driver_session_request) return std::nullopt;
  const auto& req = *env.driver_session_request;
  int64_t inspection_id = req.mobile_session_id.value_or(0);
  if (inspection_id == 0) inspection_id = env.mobile_inspection_id.value_or(0);
  if (inspection_id == 0 || req.agent_uuid.empty()) {
    r.logger.Warn("mobile debug: no inspection id / agent uuid in payload; mirror will not start");
    return std::nullopt;
  }
  auto hostname = os::Hostname();
  return std::jthread(WatchMobileInspection, ctx, std::move(client), session, std::move(bridge),
                      r.rc.WebappClient, r.rc.AuthToken, req.agent_uuid, inspection_id,
                      hostname ? *hostname : std::string(), r.logger);
}

void LogPayloadDiff(const log::Logger& logger, std::string_view previous,
                    std::string_view current) {
  const size_t shorter = std::min(previous.size(), current.size());
  size_t i = 0;
  while (i < shorter && previous[i] == current[i]) ++i;
  const size_t from = i > 60 ? i - 60 : 0;
  auto window = [&](std::string_view s) {
    return std::string(
        s.substr(std::min(from, s.size()), std::min(s.size(), i + 120) - std::min(from, s.size())));
  };
  logger.Info("Debug resume payload changed", log::Int("firstDiffOffset", static_cast<int64_t>(i)),
              log::String("previous", window(previous)), log::String("current", window(current)));
}

// Live rows of the case for the debugger, after the debugger cleared steps that run again.
debugger::ClearResultsHook ClearResultsHook(std::shared_ptr<streamer::Streamer> streamer,
                                            std::weak_ptr<debugger::Bridge> weak, int64_t tc_id) {
  return [streamer, weak, tc_id](const std::vector<int64_t>& ids) {
    streamer->DropResultsByStepIDs(ids);
    if (auto b = weak.lock()) b->PublishStepResults(tc_id, streamer->RestructuredLiveResults());
  };
}

// The child debug points that step groups loaded on demand bring along go to the bridge.
void AttachChildDebugPoints(Runner& r, const std::shared_ptr<debugger::Bridge>& bridge) {
  if (!r.rc.SubtreeRegistry || r.rc.BTRuntime == nullptr) return;
  auto c = r.rc.SubtreeRegistry->Lookup(r.rc.BTRuntime->WorktreePath());
  if (!c) return;
  std::weak_ptr<debugger::Bridge> weak = bridge;
  c->OnChildDebugPoints = [weak, ctx = r.rc.Ctx](const std::vector<int64_t>& ids) {
    if (auto b = weak.lock()) b->SeedChildDebugPoints(ctx, ids);
  };
}

}  // namespace

bool HasFollowingWorkInRun(const models::TestCaseEntity& tc, const models::TestSuiteEntity* suite) {
  if (tc.has_following_iteration_in_run.value_or(false)) return true;
  if (!tc.dependent_prerequisite_case_result_id || suite == nullptr) return false;
  for (const auto& other : suite->test_cases) {
    if (other.test_case_result_id == tc.dependent_prerequisite_case_result_id) return true;
  }
  return false;
}

Result<bool> Runner::ReloadTestCaseForResume(result::TestCaseResult& r) {
  if (auto st = LoadTestCase(r); !st) return Fail(st.error());
  auto payload = BuildConverterPayload();
  if (!payload) return Fail(payload.error());
  const std::string masked = MaskConverterPayload(*payload);
  if (Sha256(masked) == convertedPayloadHash) return false;
  logger.Info("Debug resume: test case changed, reconverting");
  if (!convertedPayloadMasked.empty()) LogPayloadDiff(logger, convertedPayloadMasked, masked);
  auto file = ConvertToZelta();
  if (!file) return Fail(file.error());
  // The new definition's step groups get a fresh subtree context; the streamer (and the debug
  // hooks) follow the case into it.
  std::shared_ptr<subtree::StepResultAccessor> accessor;
  std::function<void(const std::vector<int64_t>&)> child_points;
  if (rc.SubtreeRegistry && rc.BTRuntime != nullptr) {
    if (auto old = rc.SubtreeRegistry->Lookup(rc.BTRuntime->WorktreePath())) {
      accessor = old->Streamer;
      child_points = old->OnChildDebugPoints;
    }
  }
  RegisterSubtreeContext();
  if (rc.SubtreeRegistry && rc.BTRuntime != nullptr) {
    if (auto c = rc.SubtreeRegistry->Lookup(rc.BTRuntime->WorktreePath())) {
      if (streamer) c->Streamer = accessor;
      c->OnChildDebugPoints = child_points;
    }
  }
  if (streamer) {
    if (auto st = streamer->RefreshStepEntities(testCase.test_steps, platformSkippedStepIDs); !st) {
      return Fail(st.error());
    }
    if (rc.DebugBridge) rc.DebugBridge->SetStepOrder(streamer->StepOrder());
  }
  return true;
}

namespace {

std::function<void()> StartDebugSession(Runner& r, result::TestCaseResult& res,
                                        std::shared_ptr<debugger::Bridge> bridge) {
  auto& rc = r.rc;
  auto* rt = rc.BTRuntime;
  auto* process = rt != nullptr ? rt->RunnerProcess() : nullptr;
  if (process == nullptr) {
    r.logger.Warn("BT Runner not available, case runs without debugging");
    return nullptr;
  }
  const int64_t tcr_id = r.testCase.test_case_result_id.value_or(0);
  const int64_t tc_id = r.testCase.id.value_or(0);
  const std::string session = rt->SessionID();
  // A client of the bridge's own: it outlives the case's runtime in the bridge's hands.
  auto client = std::make_shared<btrunner::Client>(process->BaseURL(), r.logger);
  bridge->SetDebugTarget(client, session);
  bridge->SetBTHTTPPort(rt->HTTPPort());
  bridge->SetDebugPoints(rc.WebappClient, rc.AuthToken, tcr_id, r.testCase.debug_points);
  bridge->SetRestartHooks([&rc] { rc.RequestRestart(); }, [&rc] { rc.ClearRestartRequested(); });
  auto guard = std::make_shared<ReloadGuard>(&r, &res);
  bridge->SetOnBeforeContinue([guard]() -> Result<bool> { return guard->Reload(); });
  if (r.streamer) {
    bridge->SetOnClearResults(ClearResultsHook(r.streamer, bridge, tc_id));
    bridge->SetStepOrder(r.streamer->StepOrder());
  } else {
    bridge->SetOnClearResults(nullptr);
  }
  bridge->SetStepGroupInfos(r.stepGroupInfos);
  AttachChildDebugPoints(r, bridge);
  auto disarm = [guard] { guard->Disarm(); };

  btagent::StartDebugRequest start;
  start.set_session_id(session);
  for (int64_t id : r.testCase.debug_points) start.add_breakpoints(id);
  start.set_run_from_here_step_id(r.testCase.run_from_here_step_id.value_or(0));
  start.set_pause_on_failure(true);
  start.set_suppress_end_of_test_hold(HasFollowingWorkInRun(r.testCase, r.suite));
  if (auto st = client->StartDebug(rc.Ctx, start); !st) {
    r.logger.Warn("StartDebug failed; continuing without debug controls", log::Err(st.error()));
    return disarm;
  }
  auto scope = rc.Ctx.WithCancel();
  // The stream opens on the consumer's task: the runner may hold its reply back until the
  // execution, which starts only after this returns, produces the first event.
  std::jthread consumer([ctx = scope.ctx, cancel = scope.cancel, client, session, bridge,
                         log = r.logger] {
    auto stream = client->StreamDebugEvents(ctx, session);
    if (!stream) {
      if (!ctx.Done()) {
        log.Warn("StreamDebugEvents failed; pause events unavailable", log::Err(stream.error()));
      }
      cancel();
      return;
    }
    debugger::Consume(ctx, **stream, *bridge, log);
  });
  auto watch = RegisterMobileDebugSession(r, scope.ctx, client, session, bridge);
  bridge->PublishCaseRunning(&res);
  bridge->PublishStepResults(tc_id, {});
  r.logger.Info("debug session started", log::String("sessionId", session),
                log::Int("breakpoints", static_cast<int64_t>(r.testCase.debug_points.size())));
  struct Tasks {
    std::jthread consumer;
    std::optional<std::jthread> watch;
  };
  auto tasks = std::make_shared<Tasks>(Tasks{std::move(consumer), std::move(watch)});
  return [cancel = scope.cancel, tasks, disarm] {
    cancel();
    if (tasks->consumer.joinable()) tasks->consumer.join();
    if (tasks->watch && tasks->watch->joinable()) tasks->watch->join();
    disarm();
  };
}

}  // namespace

void InstallDebugHooks(Runner& r) {
  auto bridge = r.rc.DebugBridge;
  if (!bridge) return;
  const int64_t tc_id = r.testCase.id.value_or(0);
  if (!r.ext.start_debug_session) {
    r.ext.start_debug_session = [bridge](Runner& runner, result::TestCaseResult& res) {
      return StartDebugSession(runner, res, bridge);
    };
  }
  if (!r.ext.publish_case_result) {
    r.ext.publish_case_result = [bridge](const result::TestCaseResult& rec) {
      bridge->PublishCaseResult(&rec);
    };
  }
  if (!r.ext.on_results_changed) {
    r.ext.on_results_changed = [bridge,
                                tc_id](const std::vector<stepresult::TestCaseStepResult>& rows) {
      bridge->PublishStepResults(tc_id, rows);
    };
  }
}

}  // namespace corvalt::agent::testcase
