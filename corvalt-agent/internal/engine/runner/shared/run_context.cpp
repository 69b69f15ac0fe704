/*
 * Builds the shared state of one environment run and reports its runner sessions to the web
 * application. NewRunContext derives the run's own cancellable context, then the reporter, logger
 * and video service that hang on it. For each session the order is PrepareSession,
 * ReportSessionStart, EndSessionReporting; the two reports run on threads started by Spawn and are
 * chained by shared futures, so that a start waits for the previous end and an end waits for its
 * own start. Once Ctx is cancelled, CallContext switches reports to a separate context with a
 * common deadline, which lets the last ones still go out.
 */
#include "corvalt-agent/internal/engine/runner/shared/run_context.h"

#include <fmt/format.h>

#include "btagent/BTAgentSessionService.pb.h"
#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/video/screencast/screencast.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "corvalt-agent/pkg/util/util.h"

namespace corvalt::agent::shared {
namespace {

// Wall-clock milliseconds since the Unix epoch, for timestamps in session records. The system
// clock can be set back, so do not measure durations with it.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The video service mints its upload addresses through the run's reporter.
class ReporterMinter final : public video::URLMinter {
 public:
  explicit ReporterMinter(std::shared_ptr<result::Reporter> reporter)
      : reporter_(std::move(reporter)) {}
  Result<video::ExecutionVideoUploadURL> GetExecutionVideoUploadURL(
      const Context& ctx, std::string_view token, std::string_view result_entity_type,
      int64_t result_entity_id) override {
    auto url =
        reporter_->GetExecutionVideoUploadURL(ctx, token, result_entity_type, result_entity_id);
    // An error is handed on to the video service; on success only the address is taken over into
    // the video service's own type.
    if (!url) return Fail(url.error());
    return video::ExecutionVideoUploadURL{url->UploadURL};
  }

 private:
  // Shared ownership: the reporter lives at least as long as this minter.
  std::shared_ptr<result::Reporter> reporter_;
};

// Compares ASCII ranges, so the answer does not depend on the locale. Each byte of a multi-byte
// UTF-8 character is refused, and MakeExecutionID turns each into its own '_'. Dots pass here; a
// name made only of dots is dealt with there.
bool SafeFolderChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

std::string MakeExecutionID(std::string_view tenant_schema,
                            const models::EnvironmentEntity& payload) {
  std::string id;
  id.reserve(tenant_schema.size() + 24);
  // The id names the run's temporary project folder: a tenant schema from the launch must not
  // add or climb path segments.
  for (char c : tenant_schema) id += SafeFolderChar(c) ? c : '_';
  // A name of dots alone would still mean the current or parent folder, so ".." becomes "__". In
  // "../etc/x y" the slashes and the space are already replaced, and ".._etc_x_y" is an ordinary
  // name whose dots may stay.
  if (id.find_first_not_of('.') == std::string::npos && !id.empty()) id.assign(id.size(), '_');
  // An absent id leaves no gap: tenant "t1" with only environment id 12 gives "t1-12".
  if (payload.environment_result_id) id += fmt::format("-{}", *payload.environment_result_id);
  if (payload.environment_id) id += fmt::format("-{}", *payload.environment_id);
  return id;
}

btagent::Platform ResolvePlatform(const models::EnvironmentEntity& payload) {
  std::string_view type = payload.application_type;
  // The resolved type counts only for "Unified": "WebApplication" resolved to "IOSNative" stays
  // web. A "Unified" application with no resolved type matches nothing below and is web too.
  if (type == "Unified" && !payload.resolved_app_type.empty()) type = payload.resolved_app_type;
  if (type == "IOSWeb" || type == "IOSHybrid" || type == "IOSNative" || type == "AndroidHybrid" ||
      type == "AndroidNative") {
    return btagent::PLATFORM_MOBILE;
  }
  return btagent::PLATFORM_WEB;
}

// The order matters: the execution id is needed by the logger, and the token and reporter by the
// video options. Fails only when the payload is null.
Result<std::unique_ptr<RunContext>> NewRunContext(RunContextParams p) {
  if (p.payload == nullptr) return Failf("new run context: no payload");
  // The constructor is private and open to this friend function, which std::make_unique could not
  // use. The object stays at one heap address, so the raw pointer taken next remains valid when
  // the unique_ptr is returned.
  std::unique_ptr<RunContext> rc(new RunContext());
  RunContext* self = rc.get();
  // The run keeps the ids of the request (or metadata) that brought it, but its own calls are no
  // request's calls: they carry no trace ids, whatever context the caller ran it on.
  auto derived = p.ctx.WithValues(RequestValues{}).WithCancel();
  rc->RequestID = p.request_id;
  rc->OriginRequestID = p.origin_request_id;
  rc->TenantSchema = p.tenant_schema;
  rc->Ctx = derived.ctx;
  rc->Cancel = derived.cancel;
  // A run ended from outside (the engine core's shutdown) is a stopped run like one ended by
  // Stop: its test case is reported STOPPED, not failed.
  rc->parent_cancel_ = p.ctx.OnCancel([self] { self->stopped_.store(true); });

  rc->ExecutionID = MakeExecutionID(p.tenant_schema, *p.payload);
  rc->Environment = p.payload;
  const auto& settings = p.payload->env_settings;
  // The settings are optional: without them the run has an empty token and an empty tenant id.
  rc->AuthToken = settings ? settings->jwt_api_key : "";
  rc->WebappClient = p.webapp_client;
  rc->Reporter = result::Reporter::New(p.webapp_client, settings ? settings->tenant_id : "",
                                       p.logger, std::move(p.reporter_options));
  rc->RunnerUUID = util::GenerateUUID();
  rc->Logger = p.logger.With({log::String("executionId", rc->ExecutionID)});

  const auto decision = video::DecideCapture(p.payload, &p.video_config);
  video::ServiceOptions vo;
  vo.minter = std::make_shared<ReporterMinter>(rc->Reporter);
  vo.uploader = video::WebappFileUploader(p.webapp_client);
  vo.token = rc->AuthToken;
  vo.capture_on = decision.capture_on;
  vo.run_headless = decision.run_headless;
  vo.mobile = decision.mobile;
  vo.browser_level = decision.browser_level;
  vo.logger = p.logger;
  // Applied after all the defaults are filled in, so that a replacement sees them and can override
  // each one.
  if (p.adjust_video) vo = p.adjust_video(std::move(vo));
  rc->Video = video::Service::New(p.video_config, std::move(vo));

  rc->AgentBaseURL = p.agent_base_url;
  rc->SubtreeRegistry = p.subtree_registry;
  rc->PlanHookJunit = p.plan_hook_junit;
  rc->StepResultBatchSize = p.step_result_batch_size;
  rc->Limits = p.limits;
  rc->final_report_parent_ = p.final_report_ctx;
  return rc;
}

// The parent's callback goes first because it writes to this object. Reports are awaited before
// Cancel, since those started while the run was live use contexts derived from Ctx and would be
// cut off.
RunContext::~RunContext() {
  parent_cancel_.reset();
  WaitReports();
  if (Cancel) Cancel();
  std::lock_guard lock(final_mu_);
  if (final_report_) final_report_->cancel();
}

void RunContext::Stop() {
  // The status first: a level that sees the cancelled context must also see the stop.
  stopped_.store(true);
  if (Cancel) Cancel();
}

bool RunContext::IsStopped() const { return stopped_.load(); }

std::string RunContext::Status() const {
  return std::string(stopped_.load() ? kStatusStopped : kStatusStarted);
}

// Ctx stays live, so later reports still take the live branch of CallContext. IsStopped is
// therefore also true for a run that ended normally and does not prove a cancellation.
void RunContext::MarkFinished() { stopped_.store(true); }

Context::WithCancelResult RunContext::CallContext(
    std::chrono::milliseconds budget, std::optional<std::chrono::milliseconds> live_budget) const {
  // Ctx is looked at once, when the call begins: a call that got a live context is cancelled with
  // the run and is not moved to the final reporting. While the run is live, `budget` plays no
  // part.
  if (!Ctx.Done()) return live_budget ? Ctx.WithTimeout(*live_budget) : Ctx.WithCancel();
  // The earlier deadline wins: with one hour left in the shared budget, a call asking for two
  // hours gets one hour, and a call asking for one second gets one second.
  return FinalReportContext().WithTimeout(budget);
}

Context RunContext::FinalReportContext() const {
  // Report tasks and the runner can arrive here together; the lock makes them share one context.
  // Its time starts at the first call, not at the stop.
  std::lock_guard lock(final_mu_);
  if (!final_report_) {
    final_report_ =
        final_report_parent_.WithValues(RequestValues{}).WithTimeout(Limits.stopped_report_budget);
  }
  return final_report_->ctx;
}

::corvalt::Status RunContext::Spawn(std::function<void()> fn) {
  // Declared before the lock: the ended tasks are joined after it is released.
  std::vector<std::jthread> ended;
  std::lock_guard lock(tasks_mu_);
  // A finished thread that nobody joined keeps its stack: a run of thousands of sessions must
  // not keep two per session until it ends.
  std::erase_if(tasks_, [&](Task& t) {
    // The flag is set as the task's last step, so joining such a thread takes hardly any time.
    if (!t.ended->load()) return false;
    ended.push_back(std::move(t.thread));
    return true;
  });
  auto flag = std::make_shared<std::atomic<bool>>(false);
  try {
    // Room is made before the thread exists, so the push_back below cannot fail on allocation with
    // a thread already running.
    tasks_.reserve(tasks_.size() + 1);
    std::jthread thread([fn = std::move(fn), flag] {
      struct MarkEnded {
        std::atomic<bool>& f;
        ~MarkEnded() { f.store(true); }
      } mark{*flag};
      fn();
    });
    // A refused thread or a failed allocation arrives in the handler below as an exception and
    // becomes an error status; the task has then not run.
    tasks_.push_back(Task{std::move(thread), flag});
  } catch (const std::exception& e) {
    return Failf("starting a report task: {}", e.what());
  }
  return Ok();
}

void RunContext::WaitReports() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Taking the list out under the lock lets the joins run without it. Tasks spawned after the
    // swap are not awaited by this call.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// End the previous session first: a record still open here is overwritten and gets no end report.
// Nothing is sent yet.
void RunContext::PrepareSession(int64_t result_entity_id, std::string_view result_entity_type) {
  result::TestPlanResultSessionEntity s;
  s.ExecutionRunID = Environment->execution_run_id.value_or(0);
  s.EnvironmentRunID = Environment->environment_result_id.value_or(0);
  s.ResultEntityID = result_entity_id;
  s.ResultEntityType = std::string(result_entity_type);
  const int64_t now = NowMillis();
  s.SessionCreatedOn = now;
  s.DeviceAllocatedOn = now;
  s.IsExecutedOnBackupDevice = false;
  if (const auto& es = Environment->env_settings) {
    if (es->platform_device_id) s.PlatformDeviceID = es->platform_device_id;
    if (!es->device_name.empty()) s.DeviceName = es->device_name;
  }
  TestPlanResultSession = std::move(s);
  session_start_reported_ = false;
  // pending_end_ is kept on purpose: the new session's start report has to wait for it.
  pending_start_ = {};

  video::SessionInfo info;
  info.result_entity_type = std::string(result_entity_type);
  info.result_entity_id = result_entity_id;
  if (BTRuntime != nullptr) {
    auto* process = BTRuntime->RunnerProcess();
    // Frames need both a runner process and an open session; the broadcast port is passed on
    // whenever there is a runtime.
    if (process != nullptr && !BTRuntime->SessionID().empty()) {
      info.frame_source =
          video::NewScreencastSource(process->RunnerClient(), BTRuntime->SessionID());
    }
    info.broadcast_port = BTRuntime->MJPEGServerPort();
  }
  if (Video) Video->StartSession(Ctx, info);
  Logger.Debug("Session prepared (API call deferred until execution starts)",
               log::Int("resultEntityId", result_entity_id),
               log::String("resultEntityType", result_entity_type));
}

::corvalt::Status RunContext::ReportSessionStart() {
  if (!TestPlanResultSession || session_start_reported_) return Ok();
  if (BTRuntime != nullptr) {
    // The lab's session id is preferred to the runner's. It is stored in the record, not just in
    // the snapshot, so the end report carries it too.
    TestPlanResultSession->SessionID =
        !BTRuntime->LabSessionID().empty() ? BTRuntime->LabSessionID() : BTRuntime->SessionID();
  }
  // Set before the task is spawned: if that fails, a second call in this session returns Ok and
  // sends nothing.
  session_start_reported_ = true;
  Logger.Info("Reporting session start", log::String("sessionId", TestPlanResultSession->SessionID),
              log::Int("resultEntityId", TestPlanResultSession->ResultEntityID));
  auto done = std::make_shared<std::promise<void>>();
  // The task works on a copy because EndSessionReporting may move the record away while it runs.
  // Capturing `this` is possible because the destructor joins the tasks.
  auto spawned =
      Spawn([this, snapshot = *TestPlanResultSession, done, previous_end = pending_end_] {
        if (previous_end.valid()) previous_end.wait();
        auto call = ReportContext();
        auto st = Reporter->StartTestPlanResultSession(call.ctx, AuthToken, snapshot);
        call.cancel();
        if (!st) {
          Logger.Error("Failed to report session start", log::Err(st.error()),
                       log::Int("resultEntityId", snapshot.ResultEntityID));
        }
        // Reached after a failed report as well, so the waiting end report is released either way.
        done->set_value();
      });
  if (!spawned) {
    // No start went out: the end report must not wait for one.
    Logger.Error("Failed to report session start", log::Err(spawned.error()),
                 log::Int("resultEntityId", TestPlanResultSession->ResultEntityID));
    return Fail(Error::Wrap(spawned.error(), "reporting session start"));
  }
  pending_start_ = done->get_future().share();
  return Ok();
}

::corvalt::Status RunContext::EndSessionReporting() {
  // The video is stopped even when no session record is open.
  if (Video) Video->StopSession(Ctx);
  if (!TestPlanResultSession) return Ok();
  auto record = std::move(*TestPlanResultSession);
  // A moved-from optional still holds a value; without the reset a second call would report the
  // end again.
  TestPlanResultSession.reset();
  record.SessionCompletedOn = NowMillis();
  Logger.Info("Reporting session end", log::String("sessionId", record.SessionID),
              log::Int("resultEntityId", record.ResultEntityID));
  auto start = std::move(pending_start_);
  pending_start_ = {};
  auto done = std::make_shared<std::promise<void>>();
  // Kept apart because the record is moved into the task and the failure log below still needs the
  // id.
  const int64_t entity_id = record.ResultEntityID;
  auto spawned = Spawn([this, record = std::move(record), start, done] {
    // The platform must see a session start before its end.
    if (start.valid()) start.wait();
    auto call = ReportContext();
    auto st = Reporter->EndTestPlanResultSession(call.ctx, AuthToken, record);
    call.cancel();
    if (!st) {
      Logger.Error("Failed to report session end", log::Err(st.error()),
                   log::Int("resultEntityId", record.ResultEntityID));
    }
    done->set_value();
  });
  if (!spawned) {
    Logger.Error("Failed to report session end", log::Err(spawned.error()),
                 log::Int("resultEntityId", entity_id));
    // No end went out for this session, so the next start has nothing to wait for.
    pending_end_ = {};
    return Fail(Error::Wrap(spawned.error(), "reporting session end"));
  }
  pending_end_ = done->get_future().share();
  return Ok();
}

}  // namespace corvalt::agent::shared
