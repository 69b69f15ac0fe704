/*
 * Carries one test case from loading to its posted result. Run builds the record, Execute fills it
 * through loading, reservations, session and steps, and AfterExecute closes the session, posts the
 * record and releases what was reserved. Most failures become a verdict in the record instead of
 * leaving the class, and a failure that coincides with a stop is reported as STOPPED. During the
 * steps the runner executes a converted file while a streamer gathers step results, and a
 * registered context lets callbacks reach both. Those pieces depend on each other's order:
 * conversion, then registration, then streamer, then execution, then draining, then the verdict.
 */
#include "corvalt-agent/internal/engine/runner/testcase/runner.h"

#include <exception>

#include <fmt/format.h>

#include "corvalt-agent/internal/autoheal/upload.h"
#include "corvalt-agent/internal/btaddon/btaddon.h"
#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/btrunner/session_config.h"
#include "corvalt-agent/internal/debugger/bridge.h"
#include "corvalt-agent/internal/engine/runner/testcase/convert.h"
#include "corvalt-agent/internal/engine/streamer/streamer.h"
#include "corvalt-agent/internal/steputil/steputil.h"
#include "corvalt-agent/internal/subtree/stepgroups.h"
#include "corvalt-agent/internal/upload/accessibility.h"
#include "corvalt-agent/internal/upload/upload.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "corvalt-agent/internal/webapp/urls.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::agent::testcase {
namespace {

using namespace std::chrono_literals;

// The mailbox and phone-number calls have a budget of their own; after a stop a release still
// goes out within the run's final reporting deadline.
constexpr auto kReservationBudget = 10s;
// Grace given to the event stream to end by itself, both on a normal drain and when a run is
// abandoned.
constexpr auto kStreamerGrace = 500ms;
constexpr auto kAutoHealBudget = 60s;

// Wall-clock milliseconds since the epoch, as the record needs real times. Differences between two
// readings follow any clock adjustment made in between.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The streamer as the runner callbacks see it.
class StreamerAccessor final : public subtree::StepResultAccessor {
 public:
  // Shares ownership of the streamer, because the accessor is placed in the registered context,
  // which callbacks may still use after RunTestSteps has returned.
  explicit StreamerAccessor(std::shared_ptr<streamer::Streamer> s) : s_(std::move(s)) {}
  std::vector<std::string> GetCompletedStepActions(int count) const override {
    return s_->GetCompletedStepActions(count);
  }
  std::shared_ptr<const stepresult::StepEntityLite> LookupStepEntity(
      int64_t step_id, const std::string& tree_id) const override {
    return s_->LookupStepEntity(step_id, tree_id);
  }
  void MarkFailedStepLocatorFired(int64_t step_id) override {
    s_->MarkFailedStepLocatorFired(step_id);
  }
  void PushAutoHealPending(int64_t step_id, int64_t element_id, std::string_view type,
                           std::string_view value) override {
    s_->PushAutoHealPending(step_id, element_id, type, value);
  }
  FailedStepLocator ResolveFailedStepLocatorContext(int64_t step_id) const override {
    auto c = s_->ResolveFailedStepLocatorContext(step_id);
    // Copies the streamer's answer field by field into the accessor interface's own type; the
    // order has to match that type's members.
    return {c.UUID, c.RunID, c.TestCaseResultID, c.Found};
  }
  void SetReusedElementFieldDefs(int64_t step_id, stepresult::RawMap defs) override {
    s_->SetReusedElementFieldDefs(step_id, std::move(defs));
  }
  bool WasFailedStepLocatorFired(int64_t step_id) const override {
    return s_->WasFailedStepLocatorFired(step_id);
  }

 private:
  std::shared_ptr<streamer::Streamer> s_;
};

// Adapts the streamer to what FinalizeExecution reads. It only borrows the streamer, so it must
// not outlive it; RunTestSteps keeps both for the length of the call.
class StreamerView final : public StepResultsView {
 public:
  explicit StreamerView(const streamer::Streamer& s) : s_(s) {}
  bool HasNonIgnoredFailure() const override { return s_.HasNonIgnoredFailure(); }
  std::optional<stepresult::TestCaseStepResult> LastNonIgnoredFailure() const override {
    return s_.LastNonIgnoredFailure();
  }
  std::vector<stepresult::TestCaseStepResult> AllResults() const override {
    return s_.AllResults();
  }
  int PagesCount() const override { return s_.PagesCount(); }

 private:
  const streamer::Streamer& s_;
};

// For cases that end before any step result exists: the upload is marked complete because nothing
// more will follow.
void FailResult(result::TestCaseResult& r, std::string message) {
  r.Result = std::string(kFailure);
  r.Message = std::move(message);
  r.StepResultsUploadCompleted = true;
}

// A session report that could not be sent at all (its task did not start).
void FailReport(result::TestCaseResult& r, const Error& err) {
  r.Result = std::string(kFailure);
  r.Message = err.Message();
}

// Touches just the verdict and its message; times and upload fields stay as they are.
void MarkStopped(result::TestCaseResult& r) {
  r.Result = std::string(kStopped);
  r.Message = std::string(kMsgAborted);
}

// The profile an iteration got from its data-driven runner wins over the loaded one.
bool KeepsOwnProfile(const models::TestCaseEntity& tc) {
  // Three things must hold: the case is an iteration, it has a profile, and that profile is not
  // the literal text "null", which counts as having none.
  return tc.is_iteration_entity.value_or(false) && !tc.test_data_profile_entity.empty() &&
         tc.test_data_profile_entity != "null";
}

// The healing outcome's upload of every case whose creator named no other.
void UploadAutoHeal(const Context& ctx, const AutoHealUpload& up) {
  autoheal::UploadInput in;
  in.entries = up.entries;
  in.application_version_id = up.application_version_id;
  in.test_case_result_id = up.test_case_result_id;
  in.test_case_result = up.test_case_result;
  in.webapp_client = up.webapp_client;
  in.base_url = up.base_url;
  in.token = up.token;
  in.logger = up.logger;
  autoheal::UploadAutoHealResults(ctx, in);
}

}  // namespace

// Attaches the case's name and result id to each line logged through the returned logger, so lines
// of different cases can be told apart.
log::Logger CaseScopedLogger(const shared::RunContext& rc, const models::TestCaseEntity& tc) {
  return rc.Logger.With({log::String("testCase", tc.test_case_name),
                         log::Int("testCaseResultId", tc.test_case_result_id.value_or(0))});
}

Runner::Runner(shared::RunContext& run) : rc(run), logger(run.Logger) {}
Runner::~Runner() = default;

// Always returns a record. The hooks are installed first because Execute and AfterExecute look
// them up in ext; an exception from either is turned into a FAILURE with its text as the message.
result::TestCaseResult Runner::Run() {
  InstallDebugHooks(*this);
  // Fills in the default only where the creator set nothing, so a replacement provided beforehand
  // stays in force.
  if (!ext.upload_auto_heal) ext.upload_auto_heal = UploadAutoHeal;
  InstallVisualHooks(*this);
  auto r = ConstructResult(testCase, suite, *rc.Environment, logger);
  try {
    Execute(r);
    AfterExecute(r);
  } catch (const std::exception& e) {
    logger.Error("Panic in case runner", log::String("panic", e.what()));
    FailResult(r, fmt::format("internal error: {}", e.what()));
    // FailResult marks the upload as complete, which cannot be claimed after an unexpected
    // exception, so the flag is cleared again.
    r.StepResultsUploadCompleted.reset();
  } catch (...) {
    logger.Error("Panic in case runner", log::String("panic", "unknown"));
    r.Result = std::string(kFailure);
    r.Message = "internal error: unknown";
  }
  return r;
}

// Goes through the preparation steps in order and leaves at the first that fails, with the reason
// in r. It returns no status: AfterExecute runs after an early return just as after a full run.
void Runner::Execute(result::TestCaseResult& r) {
  const int64_t start = NowMillis();
  r.StartTime = start;
  // Its destructor sets end time and duration on every way out, early returns and exceptions
  // included. A start of 1000 and an end of 1500 give a duration of 500.
  struct Finish {
    result::TestCaseResult& r;
    int64_t start;
    ~Finish() {
      const int64_t end = NowMillis();
      r.EndTime = end;
      r.Duration = end - start;
    }
  } finish{r, start};

  // The stop is tested before the prerequisite flags, so a case hit by both is reported as STOPPED
  // rather than failed.
  if (rc.IsStopped()) {
    logger.Debug("Execution is stopped, marking test case as STOPPED");
    MarkStopped(r);
    return;
  }
  if (skipOnSuitePreReq) {
    logger.Debug("Skipping due to suite prerequisite failure");
    FailResult(r, "Test suite prerequisite failed. Skipping test case execution");
    return;
  }
  if (skipOnCasePreReq) {
    logger.Debug("Skipping due to case prerequisite failure");
    FailResult(r, "Test case prerequisite failed. Skipping test case execution");
    return;
  }
  // A step that fails because the run was stopped meanwhile (its call cancelled) reports the
  // case STOPPED, not failed.
  auto stopped_meanwhile = [&](const Error& err) {
    // Returns false without touching r when no stop is under way, and the caller then reports its
    // own failure.
    if (!rc.IsStopped()) return false;
    logger.Debug("Execution stopped while preparing the test case", log::Err(err));
    MarkStopped(r);
    return true;
  };
  if (auto st = LoadTestCase(r); !st) {
    if (stopped_meanwhile(st.error())) return;
    logger.Error("Failed to load test case", log::Err(st.error()));
    FailResult(r, "Failed to fetch test case details - " + st.error().Message());
    return;
  }
  // Loading can succeed and still stop the run, when the loaded case already carries the result
  // STOPPED. Without this check the case would go on to reserve a mailbox and open a session.
  if (rc.IsStopped()) {
    MarkStopped(r);
    return;
  }
  // Comes after loading, which supplies the mailbox and phone number ids, and before the session,
  // so a refused reservation costs no session.
  if (auto st = AssignMailboxAndPhone(); !st) {
    if (stopped_meanwhile(st.error())) return;
    logger.Error("Failed to assign mailbox/phone resources", log::Err(st.error()));
    FailResult(r, "Failed to assign mailbox or phone number: " + st.error().Message());
    return;
  }
  if (auto st = StartSession(); !st) {
    if (stopped_meanwhile(st.error())) return;
    logger.Error("Failed to start test-case-level session", log::Err(st.error()));
    FailResult(r, "Failed to create session: " + st.error().Message());
    return;
  }
  RunTestSteps(r);
}

// Closes the case however Execute ended. The order matters: hooks that may change the verdict and
// the session's end come before the post, so that the posted record contains their effect.
void Runner::AfterExecute(result::TestCaseResult& r) {
  if (ext.run_after_test) ext.run_after_test(*this, r);
  if (ShouldEndSessionNow()) {
    // A session end that could not even be sent fails the case, never silently.
    if (auto st = EndSession(); !st) FailReport(r, st.error());
  }
  r.Status = "STATUS_COMPLETED";
  r.UpdateAction = "DEFAULT";
  // Decides on which side of the post the visual hook runs. If the visual result counts it must
  // run before, as it may still change r; otherwise it runs after and does not delay the report.
  const bool visual_counts = testCase.consider_visual_test_result.value_or(false);
  if (visual_counts && ext.visual_considered) ext.visual_considered(*this, r);
  if (ext.run_after_suite_per_case) ext.run_after_suite_per_case(*this, r);
  // Three retries after the first try, so at most four attempts.
  PostResult(r, 3);
  ReleaseMailboxAndPhone();
  if (!visual_counts && ext.visual_not_considered) ext.visual_not_considered(*this, r);
  logger.Info("Test case completed", log::Int("testCaseResultId", r.ID),
              log::String("result", r.Result), log::String("message", r.Message));
}

// Fetches the full case and merges it into testCase, then refreshes the record from it. Fields not
// listed here, such as the case's name and ids, keep the values the case was created with.
Status Runner::LoadTestCase(result::TestCaseResult& r) {
  const int64_t id = testCase.id.value_or(0);
  const int64_t result_id = testCase.test_case_result_id.value_or(0);
  logger.Debug("Loading test case from webapp", log::Int("testCaseId", id),
               log::Int("testCaseResultId", result_id));
  auto loaded = rc.Reporter->LoadTestCase(rc.Ctx, rc.AuthToken, id, result_id, result_id,
                                          testCase.test_step_id);
  if (!loaded) return Fail(Error::Wrap(loaded.error(), "fetching test case entity"));
  // Step definitions carry test data and locators: only their number is logged.
  logger.Debug("Received test case steps from webapp", log::Int("testCaseId", id),
               log::Int("steps", static_cast<int64_t>(loaded->test_steps.size())));
  if (loaded->result == kStopped) {
    logger.Debug("Loaded test case indicates STOPPED, propagating to runner");
    // Only requests the stop; loading carries on and can return Ok, and Execute checks for the
    // stop right afterwards.
    rc.Stop();
  }
  auto& tc = testCase;
  tc.test_steps = std::move(loaded->test_steps);
  tc.expected_to_fail = loaded->expected_to_fail;
  tc.error_code = loaded->error_code;
  tc.message = std::move(loaded->message);
  tc.test_data_set_name = std::move(loaded->test_data_set_name);
  tc.parent_iteration = std::move(loaded->parent_iteration);
  tc.recent_navigated_url = std::move(loaded->recent_navigated_url);
  tc.test_data_index = loaded->test_data_index;
  tc.execution_log_upload_url = std::move(loaded->execution_log_upload_url);
  tc.test_step_id = loaded->test_step_id;
  tc.phone_number_id = loaded->phone_number_id;
  tc.mail_box_id = loaded->mail_box_id;
  tc.run_from_here_step_id = loaded->run_from_here_step_id;
  tc.application_version_id = loaded->application_version_id;
  tc.etf_ignored_step_ids = std::move(loaded->etf_ignored_step_ids);
  // Has to look at the profile before it is overwritten. An iteration holding its own data row
  // would otherwise run with the profile of the loaded case.
  if (!KeepsOwnProfile(tc))
    tc.test_data_profile_entity = std::move(loaded->test_data_profile_entity);
  // Comes before the error code check, so that a case the server reports as faulty still has its
  // ids and data set name in the record.
  PopulateResultFromTestCase(r, tc);
  // The request itself can succeed and still deliver an error; an absent code and 0 both mean
  // there is none.
  if (tc.error_code && *tc.error_code != 0) {
    return Failf("server error (code {}): {}", *tc.error_code, tc.message);
  }
  return Ok();
}

// Sends one status change for a mailbox or phone number. Assigning and releasing use the same
// address and differ only in the status text, and `what` serves to begin the error message.
Status Runner::PutReservation(std::string_view what, std::string url, int64_t id,
                              std::string_view status) {
  json::Writer w;
  w.BeginObject().Member("id", id).Member("status", status).EndObject();
  auto call = rc.CallContext(kReservationBudget, kReservationBudget);
  auto resp = rc.WebappClient->Put(call.ctx, url, rc.AuthToken, w.Finish().value());
  call.cancel();
  if (!resp) return Fail(Error::Wrap(resp.error(), fmt::format("{} {}", what, id)));
  // A reservation the web application refused was not made: the case cannot rely on it, and
  // this run must not release it later.
  if (!resp->IsSuccess()) return Failf("{} {}: status {}", what, id, resp->status_code);
  return Ok();
}

// Each id is remembered only once its reservation was accepted, since ReleaseMailboxAndPhone goes
// by these ids. If the mailbox is granted and the phone number refused, the case fails but the
// mailbox is still given back in AfterExecute.
Status Runner::AssignMailboxAndPhone() {
  const std::string& base = rc.WebappClient->BaseURL();
  if (testCase.mail_box_id) {
    const int64_t id = *testCase.mail_box_id;
    if (auto st = PutReservation("assigning mailbox", webapp::MailboxReleaseURL(base, id), id,
                                 "ASSIGNED");
        !st) {
      return st;
    }
    assignedMailboxID = id;
  }
  if (testCase.phone_number_id) {
    const int64_t id = *testCase.phone_number_id;
    if (auto st = PutReservation("assigning phone number", webapp::PhoneReleaseURL(base, id), id,
                                 "ASSIGNED");
        !st) {
      return st;
    }
    assignedPhoneNumberID = id;
  }
  return Ok();
}

// Releases what this run assigned, not what the case asks for. A failed release is logged and does
// not change the verdict, which has been posted by then; the id is cleared either way, so a second
// call sends nothing.
void Runner::ReleaseMailboxAndPhone() {
  const std::string& base = rc.WebappClient->BaseURL();
  if (assignedMailboxID) {
    const int64_t id = *assignedMailboxID;
    if (auto st = PutReservation("releasing mailbox", webapp::MailboxReleaseURL(base, id), id,
                                 "AVAILABLE");
        !st) {
      logger.Warn("Failed to release mailbox", log::Int("mailboxId", id), log::Err(st.error()));
    }
    assignedMailboxID.reset();
  }
  if (assignedPhoneNumberID) {
    const int64_t id = *assignedPhoneNumberID;
    if (auto st = PutReservation("releasing phone number", webapp::PhoneReleaseURL(base, id), id,
                                 "AVAILABLE");
        !st) {
      logger.Warn("Failed to release phone number", log::Int("phoneNumberId", id),
                  log::Err(st.error()));
    }
    assignedPhoneNumberID.reset();
  }
}

// True for an iteration whose environment does not ask for a session per iteration. The session
// then belongs to the data-driven runner, and this case must neither open nor close one.
bool Runner::CanCreateSessionOnDDLevel() const {
  return testCase.is_iteration_entity.value_or(false) &&
         !rc.Environment->create_session_at_iteration_level.value_or(false);
}

// Cases of a suite that runs them in parallel need a session each, even if the environment does
// not ask for one per case.
bool Runner::CanCreateSessionOnTestCaseLevel() const {
  return rc.Environment->create_session_at_case_level.value_or(false) ||
         (suite != nullptr && suite->run_test_cases_in_parallel.value_or(false));
}

// Decides whether this case opens a session. After-test cases, step groups and iterations with a
// shared session are ruled out before the settings are consulted, so those settings cannot
// override them.
bool Runner::SessionDue() const {
  if (testCase.is_after_test.value_or(false)) {
    logger.Debug("Skip test-case-level session: after-test execution");
    return false;
  }
  if (testCase.is_step_group.value_or(false)) {
    logger.Debug("Skip test-case-level session: step group");
    return false;
  }
  if (CanCreateSessionOnDDLevel()) {
    logger.Debug("Skip test-case-level session: managed at data-driven level");
    return false;
  }
  if (!CanCreateSessionOnTestCaseLevel()) return false;
  // A case with a prerequisite continues in the session its prerequisite left open, unless the
  // prerequisite only runs on failure.
  return !(testCase.pre_requisite && testCase.pre_requisite_run_type != "ONLY_FAILURE");
}

// Returning Ok does not mean that a session was created: it also covers a stopped run and a case
// that uses someone else's session.
Status Runner::StartSession() {
  if (rc.IsStopped()) {
    logger.Debug("Skip test-case-level session: execution is stopped");
    return Ok();
  }
  if (!SessionDue()) return Ok();
  logger.Debug("Creating test-case-level BT Runner session");
  if (rc.BTRuntime == nullptr) return Failf("no BT Runner runtime");
  const int64_t result_id = testCase.test_case_result_id.value_or(0);
  const int64_t suite_result = suite != nullptr ? suite->group_result_id.value_or(0) : 0;
  // The names must be in the capabilities before CreateSession is called, as they are meant for
  // the session about to be made. Without names the capabilities stay as they are.
  if (auto names = btrunner::SessionNamesFor(rc.Environment, suite_result, result_id)) {
    rc.BTRuntime->UpdateSessionCapabilities(names->build_name, names->session_name);
  }
  auto create = rc.Ctx.WithTimeout(rc.Limits.session_call_budget);
  auto st = rc.BTRuntime->CreateSession(create.ctx, shared::ResolvePlatform(*rc.Environment));
  create.cancel();
  if (!st) return st;
  // Reached only after the session exists; a failed creation returns above and prepares nothing to
  // report.
  rc.PrepareSession(result_id, shared::kTestCaseResult);
  return Ok();
}

// Mirrors SessionDue but leaves out the case's own prerequisite: a case that continued in its
// prerequisite's session is the one to end it, unless a further case depends on it.
bool Runner::ShouldEndSessionNow() const {
  if (testCase.is_step_group.value_or(false) || testCase.is_after_test.value_or(false)) {
    return false;
  }
  if (CanCreateSessionOnDDLevel() || !CanCreateSessionOnTestCaseLevel()) return false;
  if (testCase.dependent_prerequisite_case_result_id && suite != nullptr) {
    for (const auto& other : suite->test_cases) {
      // Both sides are optionals, and the right one is known to have a value, so a case without a
      // result id never matches.
      if (other.test_case_result_id == testCase.dependent_prerequisite_case_result_id) {
        return false;  // the dependent case of this suite continues in the session
      }
    }
  }
  return true;
}

// Reports the end, destroys the session and removes the subtree context, in that order. A failed
// report does not keep the session alive; its status is returned at the end, and the caller turns
// it into a FAILURE.
Status Runner::EndSession() {
  logger.Debug("Destroying test-case-level BT Runner session");
  // Read before the session is destroyed, because the path is the key under which the context was
  // registered and is needed afterwards to remove it.
  const std::string worktree = rc.BTRuntime != nullptr ? rc.BTRuntime->WorktreePath() : "";
  auto reported = rc.EndSessionReporting();
  if (rc.BTRuntime != nullptr) {
    auto call = rc.CallContext(rc.Limits.stopped_destroy_budget, rc.Limits.session_call_budget);
    rc.BTRuntime->DestroySession(call.ctx);
    call.cancel();
  }
  UnregisterSubtreeContext(worktree);
  return reported;
}

void Runner::UnregisterSubtreeContext(const std::string& worktree_path) {
  if (rc.SubtreeRegistry && !worktree_path.empty()) rc.SubtreeRegistry->Unregister(worktree_path);
}

// Prepares the steps in two passes: those not meant for the platform are dropped, then addon steps
// are rewritten. testCase.test_steps itself stays complete, and the streamer later receives that
// full list together with the skipped ids.
Result<std::string> Runner::BuildConverterPayload() {
  const auto& env = *rc.Environment;
  auto filtered = steputil::FilterStepsForPlatformWithSkipped(
      testCase.test_steps, env.application_type, env.resolved_app_type, logger);
  // Kept in the runner for CreateStreamer, which is why the conversion has to come first.
  platformSkippedStepIDs = filtered.skipped.value_or(std::set<int64_t>{});
  auto rewritten = btaddon::RewriteStepSlice(filtered.steps);
  if (!rewritten) return Fail(Error::Wrap(rewritten.error(), "rewriting addon steps"));
  // Refers into one of two local results, so no steps are copied, and the reference is valid until
  // this function returns.
  const auto& steps = rewritten->changed ? rewritten->steps : filtered.steps;
  const auto host = ResolveHostResults(hostCaseResult, hostIterationResult, suite);
  const models::ExecutionSettingEntity* settings =
      env.execution_settings ? &*env.execution_settings : nullptr;
  return testcase::BuildConverterPayload(testCase, steps, settings, host);
}

// Has the steps imported as a runnable file and returns its path, which is derived from the case
// id and not from the import's reply. The call gets the same time budget as the execution.
Result<std::string> Runner::ConvertToZelta() {
  if (rc.BTRuntime == nullptr) return Failf("no BT Runner runtime");
  auto payload = BuildConverterPayload();
  if (!payload) return Fail(payload.error());
  const int64_t id = testCase.id.value_or(0);
  auto convert = rc.Ctx.WithTimeout(ExecutionBudgetOfCase());
  auto imported = rc.BTRuntime->ZeltaConverter().ImportTestCase(
      convert.ctx, rc.BTRuntime->Target(), id, rc.BTRuntime->AddonsManifest(), *payload);
  convert.cancel();
  if (!imported) return Fail(imported.error());
  // Masked before it is stored, and the hash is taken of the masked text. Two payloads that differ
  // just in masked values therefore have the same hash.
  convertedPayloadMasked = MaskConverterPayload(*payload);
  convertedPayloadHash = Sha256(convertedPayloadMasked);
  return btrunner::TestFilePath(id);
}

// Makes the case known under its worktree path, so callbacks from the runner can find its ids,
// clients and step groups. Without a registry, runtime or path nothing is registered, and the case
// runs on without a context.
void Runner::RegisterSubtreeContext() {
  if (!rc.SubtreeRegistry || rc.BTRuntime == nullptr) return;
  const std::string worktree = rc.BTRuntime->WorktreePath();
  if (worktree.empty()) {
    logger.Debug("No worktree path, skipping subtree registration");
    return;
  }
  auto maps = BuildStepGroupMap(testCase.test_steps);
  // One shared map, handed to the context here and to the streamer in CreateStreamer, so both see
  // the same step group details. An existing map is kept, not replaced.
  if (!stepGroupInfos) stepGroupInfos = std::make_shared<stepresult::StepGroupInfoMap>();
  const auto& env = *rc.Environment;
  auto c = std::make_shared<subtree::Context>();
  c->AuthToken = rc.AuthToken;
  c->WebappClient = rc.WebappClient;
  c->WebappBaseURL = rc.WebappClient->BaseURL();
  // Copies: the callbacks may outlive the runtime (a load in flight when the run stops).
  c->Converter = std::make_shared<btrunner::Converter>(rc.BTRuntime->ZeltaConverter());
  if (auto* p = rc.BTRuntime->RunnerProcess()) c->BTClient = p->SharedRunnerClient();
  c->AddonsManifestMap = rc.BTRuntime->AddonsManifest();
  c->AddonDownloader = rc.BTRuntime->SharedAddonDownloader();
  c->TestCaseResultID = testCase.test_case_result_id.value_or(0);
  // The case is its own root here, so both ids are equal.
  c->RootTestCaseResultID = c->TestCaseResultID;
  c->EnvRunID = env.environment_result_id.value_or(0);
  c->ExecutionRunID = env.execution_run_id.value_or(0);
  c->SessionID = rc.BTRuntime->SessionID();
  c->TenantID = env.env_settings ? env.env_settings->tenant_id : "";
  c->StepGroupStepMap = std::move(maps.first_host);
  c->StepGroupAllHostSteps = std::move(maps.all_hosts);
  c->StepGroupInfos = stepGroupInfos;
  c->ApplicationType = env.application_type;
  c->ResolvedAppType = env.resolved_app_type;
  c->ApplicationVersionID = env.application_version_id.value_or(0);
  c->ExecutionSettings = env.execution_settings;
  c->Logger = logger;
  if (rc.DebugBridge) {
    // Captures the bridge and the run's context by value instead of the runner, so the callback
    // does not depend on this object still existing.
    c->OnChildDebugPoints = [bridge = rc.DebugBridge,
                             ctx = rc.Ctx](const std::vector<int64_t>& ids) {
      bridge->SeedChildDebugPoints(ctx, ids);
    };
  }
  // Counted from the context, as the maps were moved into it and the local ones can no longer be
  // relied on.
  const size_t groups = c->StepGroupStepMap.size();
  rc.SubtreeRegistry->Register(worktree, c);
  logger.Debug("Registered subtree context", log::String("worktreePath", worktree),
               log::Int("stepGroupCount", static_cast<int64_t>(groups)));
  if (ext.prepopulate_step_groups) {
    ext.prepopulate_step_groups(*this, c, worktree);
  } else {
    subtree::PrePopulateStepGroupInfos(rc.Ctx, *c, worktree, logger);
  }
}

// Null means that the case runs without streamed step results: both a missing runner process and a
// failed creation are logged as warnings and do not fail the case. Later users of the streamer
// therefore test for null.
std::shared_ptr<streamer::Streamer> Runner::CreateStreamer() {
  auto* process = rc.BTRuntime != nullptr ? rc.BTRuntime->RunnerProcess() : nullptr;
  if (process == nullptr) {
    logger.Warn("BT Runner client not available, skipping step result streaming");
    return nullptr;
  }
  const auto& env = *rc.Environment;
  const auto& bt = process->RunnerClient();
  auto fetcher = upload::NewBTRunnerFetcher(bt);
  streamer::StreamerConfig cfg;
  cfg.ResultUploader =
      std::make_shared<upload::ResultUploader>(rc.Reporter, rc.Logger.Named("result-uploader"));
  cfg.ScreenshotUploader = std::make_shared<upload::ScreenshotUploader>(
      fetcher, rc.Reporter, rc.Logger.Named("screenshot-uploader"));
  cfg.PageSourceUploader = std::make_shared<upload::PageSourceUploader>(
      fetcher, rc.Reporter, rc.Logger.Named("pagesource-uploader"));
  cfg.BTClient = streamer::NewBTRunnerClient(bt);
  cfg.WebappPersister = rc.Reporter;
  if (ext.on_results_changed) cfg.OnResultsChanged = ext.on_results_changed;
  cfg.SessionID = rc.BTRuntime->SessionID();
  cfg.TestCaseResultID = testCase.test_case_result_id.value_or(0);
  cfg.TestCaseName = testCase.test_case_name;
  cfg.EnvRunID = env.environment_result_id.value_or(0);
  cfg.RunID = env.execution_run_id.value_or(0);
  cfg.AuthToken = rc.AuthToken;
  // The unfiltered steps; together with the skipped ids below, the streamer can still account for
  // steps that were not converted.
  cfg.RawSteps = testCase.test_steps;
  cfg.BatchSize = rc.StepResultBatchSize;
  cfg.Logger = logger;
  // Filled by RegisterSubtreeContext. Were the streamer created before the registration, it would
  // get a null map and not share the context's details.
  cfg.StepGroupInfos = stepGroupInfos;
  cfg.PlatformSkippedStepIDs = platformSkippedStepIDs;
  cfg.ResolvedAppType = env.resolved_app_type;
  // Without execution settings these fields keep the defaults of the streamer's configuration.
  if (const auto& es = env.execution_settings) {
    cfg.GlobalStepTimeOutSec = es->step_time_out;
    cfg.EnforceTimeOut = es->enforce_time_out;
    cfg.ScreenshotOption = es->screenshot;
    cfg.RecoveryAction = es->recovery_action;
    cfg.OnStepPreReqFail = es->on_step_pre_requisite_fail;
  }
  cfg.CaseEligibleForHighlight = testCase.case_eligible_for_highlight;
  if (const auto& s = env.env_settings) {
    cfg.AccessibilityApiKey = s->accessibility_api_key;
    cfg.IsAccessibilityTestEnabled = s->is_accessibility_test_enabled;
  }
  cfg.WebappClient = upload::NewWebappRawClient(rc.WebappClient);
  cfg.Env = streamerEnv;
  auto made = streamer::NewStreamer(std::move(cfg));
  if (!made) {
    logger.Warn("Failed to create step result streamer", log::Err(made.error()));
    return nullptr;
  }
  return std::shared_ptr<streamer::Streamer>(std::move(*made));
}

// Runs the steps and leaves the final verdict in r. Results reach it on two ways: the runner's
// reply to the call, and the streamer's events while the call is in progress. FinalizeExecution
// joins them once the streamer has been drained.
void Runner::RunTestSteps(result::TestCaseResult& r) {
  logger.Debug("runTestSteps: starting",
               log::Int("stepCount", static_cast<int64_t>(testCase.test_steps.size())));
  // A case without steps succeeds at once, before any conversion, and so does not need a runtime.
  if (testCase.test_steps.empty()) {
    r.Result = std::string(kSuccess);
    r.Message = std::string(kMsgCompleted);
    r.StepResultsUploadCompleted = true;
    return;
  }
  auto file = ConvertToZelta();
  // A conversion cut off by a stop also returns an error, so the stop has to be tested first or
  // the case would be reported as failed.
  if (!file && rc.IsStopped()) {
    logger.Debug("Execution stopped during the conversion", log::Err(file.error()));
    MarkStopped(r);
    return;
  }
  if (!file) {
    logger.Error("Failed to convert test steps to zelta", log::Err(file.error()));
    FailResult(r, "Failed to convert steps: " + file.error().Message());
    return;
  }
  RegisterSubtreeContext();
  streamer = CreateStreamer();
  // The context was registered without a streamer, since the streamer could only be made
  // afterwards; here the two are joined. The lookup finds nothing if the registration was skipped.
  if (streamer && rc.SubtreeRegistry) {
    const std::string worktree = rc.BTRuntime->WorktreePath();
    if (auto c = rc.SubtreeRegistry->Lookup(worktree)) {
      c->Streamer = std::make_shared<StreamerAccessor>(streamer);
      // Registered again so that the callbacks' lookups are ordered after the attachment.
      rc.SubtreeRegistry->Register(worktree, c);
    }
  }
  // May stay empty, so it is tested before each call. From here on both ways out, restart and
  // normal end, have to call it.
  std::function<void()> cleanup;
  if (ext.start_debug_session) cleanup = ext.start_debug_session(*this, r);
  if (rc.DebugBridge) {
    // A copy is posted as RUNNING, so the web application shows the case in progress while it is
    // debugged. r gets the same result as a placeholder, which FinalizeExecution replaces.
    auto running = r;
    running.Result = std::string(kRunning);
    PostResult(running, 1);
    r.Result = std::string(kRunning);
  }
  // Started before the execution call, which blocks until the case ends; events are thus read
  // while the steps are still running.
  if (streamer) streamer->Start(rc.Ctx);

  // The runner gets the case's step budget; a runner that hangs past it fails the case instead
  // of holding the run forever.
  const auto budget = ExecutionBudgetOfCase();
  std::optional<btagent::ExecuteSessionResponse> reply;
  std::optional<Error> exec_err;
  {
    // The runtime cannot be null at this point, since the conversion would have failed without it,
    // but the process may be. That case becomes an execution error and takes the same path as a
    // failed call.
    auto* process = rc.BTRuntime->RunnerProcess();
    auto exec = rc.Ctx.WithTimeout(budget);
    if (process == nullptr) {
      exec_err = Error::New("BT Runner client not available");
    } else {
      auto res = process->RunnerClient().ExecuteSession(exec.ctx, rc.BTRuntime->SessionID(), *file);
      if (res) {
        reply = std::move(*res);
      } else {
        exec_err = res.error();
        // Tells a timeout from a stop: if the call's context has ended while the run's has not,
        // the case's own budget ran out.
        if (exec.ctx.Done() && !rc.Ctx.Done()) {
          logger.Error("BT Runner execution exceeded its time budget",
                       log::Duration("budget", budget));
        }
      }
    }
    exec.cancel();
  }

  // On a restart the results are not wanted: nothing is flushed or mapped, and r keeps its RUNNING
  // result. PostResult checks the same flag and sends nothing.
  if (rc.IsRestartRequested()) {
    logger.Info("Debug restart requested; abandoning current run");
    AbandonStreamer();
    if (cleanup) cleanup();
    return;
  }
  // Must come before anything that reads the streamer, as step group outcomes, failures and page
  // counts are complete only after the last events and the final flush.
  DrainStreamer();
  if (streamer) {
    // Only the run's ids are taken from r here, so it does not matter that its verdict is not
    // final yet.
    PostStepGroupResults(
        r, streamer->StepGroupOutcomes(),
        [this](const result::TestCaseResult& record) {
          auto call = rc.ReportContext();
          auto st = rc.Reporter->UpdateTestCaseResult(call.ctx, rc.AuthToken, record);
          call.cancel();
          return st;
        },
        logger);
  }
  auto start_reported = CaptureLabSession(reply ? &*reply : nullptr);
  ExecutionOutcome outcome;
  outcome.reply = reply ? &*reply : nullptr;
  outcome.error = exec_err;
  // Read after the execution, so that a stop that came in during the call is included.
  outcome.run_stopped = rc.IsStopped();
  std::optional<StreamerView> view;
  // Without a streamer the view stays empty and FinalizeExecution gets a null pointer: the verdict
  // then rests on the reply alone.
  if (streamer) view.emplace(*streamer);
  FinalizeExecution(r, testCase, view ? &*view : nullptr, outcome, logger);
  // Applied after the mapping, which would otherwise overwrite it; a session start that could not
  // be reported fails even a case whose steps passed.
  if (!start_reported) FailReport(r, start_reported.error());
  // The healing summary carries the case's final outcome, so it is made after the mapping.
  ProcessAutoHealResults(r);
  if (cleanup) cleanup();
}

// Derived from the steps, the configured step timeout if there is one, and the run's limits for
// the default timeout and the allowance. Conversion and execution each get the full amount.
std::chrono::milliseconds Runner::ExecutionBudgetOfCase() const {
  const auto& es = rc.Environment->execution_settings;
  return ExecutionBudget(testCase.test_steps, es ? es->step_time_out : std::optional<int64_t>{},
                         rc.Limits.default_step_timeout, rc.Limits.execution_allowance);
}

// Ends the stream, waits for it, and only then flushes, so that the flush includes the last events
// received. Errors are logged and do not affect the verdict, which uses whatever results arrived.
void Runner::DrainStreamer() {
  if (!streamer) return;
  streamer->StopGraceful(kStreamerGrace);
  if (auto err = streamer->Wait()) {
    logger.Warn("Event stream ended with error", log::Err(*err));
  }
  // After a stop the final document goes out under a fresh bounded context.
  auto call = rc.ReportContext();
  if (auto st = streamer->FlushAll(call.ctx); !st) {
    logger.Warn("Failed to flush step results", log::Err(st.error()));
  }
  call.cancel();
}

// Like DrainStreamer but without the flush, as the results of an abandoned run are not to be sent.
void Runner::AbandonStreamer() {
  if (!streamer) return;
  streamer->StopGraceful(kStreamerGrace);
  streamer->Wait();
}

// Stores the lab's session id before the start is reported, so that the report can include it. The
// start is reported even if the call failed or the reply has no such id.
Status Runner::CaptureLabSession(const btagent::ExecuteSessionResponse* reply) {
  if (reply != nullptr && reply->has_lab_session_id() && !reply->lab_session_id().empty() &&
      rc.BTRuntime != nullptr) {
    rc.BTRuntime->SetLabSessionID(reply->lab_session_id());
    logger.Info("Lab session ID captured", log::String("labSessionId", reply->lab_session_id()));
  }
  return rc.ReportSessionStart();
}

// Counts the healed elements into the record's metric and hands the collected entries to the
// upload. The two are separate: with entries but a count of 0 the metric stays as it was, and the
// upload still goes out.
void Runner::ProcessAutoHealResults(result::TestCaseResult& r) {
  if (!streamer) return;
  auto collected = streamer->CollectAutoHealMetadata();
  if (collected.empty()) return;
  std::vector<nlohmann::json> metas;
  metas.reserve(collected.size());
  for (const auto& e : collected) metas.push_back(e.AutoHealMetadata);
  const int64_t healed = CountHealedElements(metas);
  if (healed > 0) {
    // Created only if absent, so other values already in the metric are preserved.
    if (!r.TestCaseResultMetric) r.TestCaseResultMetric = result::TestCaseResultMetric{};
    r.TestCaseResultMetric->AutoHealedCount = healed;
    logger.Debug("Set autoHealedCount on result metric", log::Int("healedCount", healed),
                 log::Int("testCaseResultId", r.ID));
  }
  if (!ext.upload_auto_heal) return;
  AutoHealUpload up;
  for (const auto& e : collected) {
    auto row = stepresult::MarshalRecord(e.StepResult);
    nlohmann::json entry = {{"autoHealMetadata", e.AutoHealMetadata}};
    // Parsed with exceptions turned off, so malformed text does not throw out of this function; a
    // row that could not be serialized is sent as null.
    entry["stepResult"] = row ? nlohmann::json::parse(*row, nullptr, false) : nullptr;
    up.entries.push_back(std::move(entry));
  }
  up.application_version_id = rc.Environment->application_version_id.value_or(0);
  up.test_case_result_id = r.ID;
  up.test_case_result = r.Result;
  up.webapp_client = rc.WebappClient;
  up.base_url = rc.WebappClient->BaseURL();
  up.token = rc.AuthToken;
  up.logger = logger;
  auto call = rc.CallContext(kAutoHealBudget, kAutoHealBudget);
  ext.upload_auto_heal(call.ctx, up);
  call.cancel();
}

// Sends the record until it is accepted, the tries are used up or time runs out. With retries 1
// there are at most two attempts. Failure is only logged, so the caller does not learn of it.
void Runner::PostResult(const result::TestCaseResult& r, int retries) {
  if (rc.IsRestartRequested()) return;
  // Published once, before the first attempt, so a debugging client gets the result even if the
  // web application cannot be reached.
  if (rc.DebugBridge && ext.publish_case_result) ext.publish_case_result(r);
  for (int attempt = 1; attempt <= retries + 1; ++attempt) {
    // A stopped run still reports its case, under a short budget of its own.
    auto call = rc.ReportContext();
    auto st = rc.Reporter->UpdateTestCaseResult(call.ctx, rc.AuthToken, r);
    // Read before the cancel below, so that it tells whether the deadline passed and not that the
    // call was ended here.
    const bool out_of_time = call.ctx.Done();
    call.cancel();
    if (st) return;
    logger.Error("Failed to post test case result", log::Int("testCaseResultId", r.ID),
                 log::Int("attempt", attempt), log::Int("maxRetries", retries),
                 log::Err(st.error()));
    // The stopped run's reporting deadline has passed (or its wait was abandoned): a further
    // attempt could not be answered in time, and the one that timed out may have landed.
    if (out_of_time) {
      logger.Error("Gave up posting test case result: reporting deadline passed",
                   log::Int("testCaseResultId", r.ID));
      return;
    }
  }
  logger.Error("Exhausted retries posting test case result", log::Int("testCaseResultId", r.ID));
}

}  // namespace corvalt::agent::testcase
