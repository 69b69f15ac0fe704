/*
 * Carries debugger commands to the test runner and keeps the state they act on: debug points, the
 * paused step, and the skipped and acked steps. Apart from the launch acknowledgement, the
 * commands go through Control, which needs the runner and session given to SetDebugTarget. State
 * is guarded by mu_, which is released before calls to the runner, the web application or a hook,
 * so values are copied out first. A debug point toggle changes the local set, then the web
 * application's copy, then the runner, and is rolled back if one of the latter two refuses. Close
 * ends the notice queues and wakes waiters.
 */
#include "corvalt-agent/internal/debugger/bridge.h"

#include <optional>

#include <algorithm>
#include <charconv>

#include "agent/DebuggerEventService.pb.h"
#include "corvalt-agent/internal/btrunner/client.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "models/ElementSearchNotificationDTO.pb.h"
#include "models/TestCaseResultNotificationDTO.pb.h"
#include "models/TestStepStatusNotificationDTO.pb.h"

namespace corvalt::agent::debugger {

namespace {

using Action = btagent::DebugControlRequest::Action;

proto::DebuggerEventResponse Reply(proto::Result result, std::string message) {
  proto::DebuggerEventResponse r;
  r.set_result(result);
  r.set_message(std::move(message));
  return r;
}

proto::DebuggerEventResponse Success(std::string message = {}) {
  return Reply(proto::SUCCESS, std::move(message));
}

proto::DebuggerEventResponse Failure(std::string message) {
  return Reply(proto::FAILURE, std::move(message));
}

// Tells which actions set the test case running again. The test relies on the order of the
// enumerators: an action declared between RESUME and RUN_FROM_HERE is included without a change
// here.
bool Continuing(Action a) {
  return (a >= btagent::DebugControlRequest::ACTION_RESUME &&
          a <= btagent::DebugControlRequest::ACTION_RUN_FROM_HERE) ||
         a == btagent::DebugControlRequest::ACTION_RESTART;
}

// The same range without RESTART: a restart shows as running but does not go through the reload
// hook.
bool TakesReloadHook(Action a) {
  return a >= btagent::DebugControlRequest::ACTION_RESUME &&
         a <= btagent::DebugControlRequest::ACTION_RUN_FROM_HERE;
}

std::vector<int64_t> ToList(const std::unordered_set<int64_t>& s) {
  std::vector<int64_t> out(s.begin(), s.end());
  std::sort(out.begin(), out.end());  // stable logs and bodies; the order carries no meaning
  return out;
}

// Gives "[3,7]" for the ids 3 and 7, and "[]" for none.
std::string Join(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// Puts notices into the bridge's own queues. It holds a plain reference, so it must not be used
// after the bridge is gone; a bridge that owns it through pub_ meets this by itself.
class LocalPublisher final : public EventPublisher {
 public:
  explicit LocalPublisher(Bridge& b) : b_(b) {}

  void PublishCase(const proto::TestCaseResultNotificationDTO& n) override {
    Put(b_.CaseQueue(), n, "debugger notify buffer full, dropping case event");
  }
  void PublishElement(const proto::ElementSearchNotificationDTO& n) override {
    Put(b_.ElementQueue(), n, "debugger notify buffer full, dropping element event");
  }
  // Launch notices have no queue here, so this publisher ignores them.
  void PublishLaunch(const proto::DebuggerLaunchNotification&) override {}
  void PublishStep(const proto::TestStepStatusNotificationDTO& n) override {
    Put(b_.StepQueue(), n, "debugger notify buffer full, dropping step event");
  }

 private:
  // Copies the notice once into a shared constant object, so passing it on from the queue needs no
  // further copy. Push reports how many notices were lost, and a warning is logged only when that
  // is not zero.
  template <typename T>
  void Put(NoticeQueue<T>& q, const T& n, std::string_view warning) {
    // A full queue loses its oldest notice: the reader catches up with the newest state.
    if (uint64_t dropped = q.Push(std::make_shared<const T>(n))) {
      b_.Logger().Warn(warning, log::Uint("dropped", dropped));
    }
  }
  Bridge& b_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

BridgeOption WithPublisher(std::shared_ptr<EventPublisher> pub) {
  return [pub = std::move(pub)](Bridge& b) { b.pub_ = pub; };
}

std::shared_ptr<EventPublisher> NewLocalPublisher(Bridge& bridge) {
  return std::make_shared<LocalPublisher>(bridge);
}

Bridge::Bridge(const log::Logger& logger, proto::DebuggerLaunchNotification launch)
    : log_(logger.Named("debugger-bridge")), launch_(std::move(launch)) {}

// The local publisher needs the finished bridge, so it is set after construction. The options run
// last, which lets WithPublisher replace it; if two options set the same thing, the later one
// wins.
std::shared_ptr<Bridge> NewBridge(const log::Logger& logger,
                                  proto::DebuggerLaunchNotification launch,
                                  std::vector<BridgeOption> options) {
  auto b = std::make_shared<Bridge>(logger, std::move(launch));
  b->pub_ = NewLocalPublisher(*b);
  for (auto& opt : options) opt(*b);
  return b;
}

proto::DebuggerLaunchNotification BuildLaunch(const models::EnvironmentEntity& env,
                                              std::string_view server_url) {
  proto::DebuggerLaunchNotification n;
  n.set_from("agent");
  n.set_type("cv_1");
  n.set_iscloudflag(false);
  n.set_isdebugmode(true);
  n.set_serverurl(std::string(server_url));
  // Zero stands for "none found", and is also what the notice carries if no test case has an id.
  int64_t first = 0;
  for (const auto& suite : env.test_suites) {
    for (const auto& tc : suite.test_cases) {
      if (tc.id) {
        first = *tc.id;
        break;
      }
    }
    // The break above leaves just the inner loop, so this check ends the outer one. With a first
    // suite whose cases have no id and a second with ids 7 and 9, the result is 7.
    if (first) break;
  }
  n.set_testcaseid(first);
  // Absent values are sent as 0 or false, so the receiver cannot tell them from a real 0 or false.
  n.set_versionid(env.application_version_id.value_or(0));
  n.set_projectid(env.project_id.value_or(0));
  n.set_applicationtype(env.application_type);
  n.set_isnewui(env.is_new_ui_enabled.value_or(false));
  return n;
}

void Bridge::Close() {
  {
    // The flag is set under the lock, so a thread in WaitReady either sees it before sleeping or
    // is woken by the notify below.
    std::lock_guard lock(mu_);
    // Makes a second Close return at once, so the queues are closed one time only.
    if (stopped_) return;
    stopped_ = true;
  }
  state_cv_.notify_all();
  step_ch_.Close();
  case_ch_.Close();
  element_ch_.Close();
  log_.Debug("debugger streams signaled to stop");
}

bool Bridge::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

// ---------------------------------------------------------------------------------------------
// Attachment

void Bridge::SetDebugTarget(RunnerPtr bt, std::string session_id) {
  // Readiness needs both a runner and a session id, and is raised once. Clearing the target later
  // does not take it back, so a true result from WaitReady does not replace Control's own check of
  // the target.
  bool raise = false;
  {
    std::lock_guard lock(mu_);
    bt_ = std::move(bt);
    // Copied and not moved, because the id is logged after the lock is released.
    session_id_ = session_id;
    if (bt_ && !session_id_.empty() && !ready_) ready_ = raise = true;
  }
  if (raise) state_cv_.notify_all();
  log_.Debug("debug target attached", log::String("sessionId", session_id));
}

std::pair<Bridge::RunnerPtr, std::string> Bridge::DebugTarget() const {
  std::lock_guard lock(mu_);
  return {bt_, session_id_};
}

// Blocks until a debug target has been attached and returns true, or returns false once the bridge
// is closed or the context ends.
bool Bridge::WaitReady(const Context& ctx) {
  // Taking the lock before notifying closes the gap between the check of ctx.Done() and the start
  // of the wait, where a wake-up would be lost. The registration is made before this function
  // locks mu_, since the callback locks it too, and it is destroyed after the lock is released.
  auto on_cancel = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    state_cv_.notify_all();
  });
  auto deadline = ctx.Deadline();
  std::unique_lock lock(mu_);
  for (;;) {
    // Stopped wins over ready: a closed bridge has nobody left to serve.
    if (stopped_ || ctx.Done()) return false;
    if (ready_) return true;
    // The result of the timed wait is not used: the loop goes round and the checks at its top
    // decide, which also covers spurious wake-ups.
    if (deadline) {
      state_cv_.wait_until(lock, *deadline);
    } else {
      state_cv_.wait(lock);
    }
  }
}

void Bridge::SetBTHTTPPort(int port) {
  std::lock_guard lock(mu_);
  bt_http_port_ = port;
}

int Bridge::BTHTTPPort() const {
  std::lock_guard lock(mu_);
  return bt_http_port_;
}

void Bridge::SetAppiumTarget(std::string server_url, std::string appium_session_id) {
  {
    // Both values change under one lock, so AppiumTarget cannot pair a new URL with an old
    // session.
    std::lock_guard lock(mu_);
    appium_server_url_ = server_url;
    appium_session_id_ = appium_session_id;
  }
  log_.Debug("appium target attached", log::String("serverUrl", server_url),
             log::String("appiumSessionId", appium_session_id));
}

std::pair<std::string, std::string> Bridge::AppiumTarget() const {
  std::lock_guard lock(mu_);
  return {appium_server_url_, appium_session_id_};
}

// Replaces the whole set of debug points, with duplicates collapsing. Until a web client and a
// non-zero result id have been given here, PersistDebugPoints stores nothing.
void Bridge::SetDebugPoints(WebPtr web, std::string auth_token, int64_t tc_result_id,
                            const std::vector<int64_t>& step_ids) {
  std::lock_guard lock(mu_);
  web_ = std::move(web);
  auth_token_ = std::move(auth_token);
  tc_result_id_ = tc_result_id;
  debug_points_ = std::unordered_set<int64_t>(step_ids.begin(), step_ids.end());
}

// The caller must hold mu_.
std::vector<int64_t> Bridge::DebugPointsLocked() const { return ToList(debug_points_); }

std::vector<int64_t> Bridge::SavedDebugPoints() const {
  std::lock_guard lock(mu_);
  return DebugPointsLocked();
}

void Bridge::SetStepGroupInfos(std::shared_ptr<stepresult::StepGroupInfoMap> infos) {
  std::lock_guard lock(mu_);
  sg_infos_ = std::move(infos);
}

void Bridge::SetRestartHooks(RestartHook on_request, RestartHook on_cancel) {
  std::lock_guard lock(mu_);
  on_restart_request_ = std::move(on_request);
  on_restart_cancel_ = std::move(on_cancel);
}

void Bridge::SetOnBeforeContinue(BeforeContinueHook hook) {
  std::lock_guard lock(mu_);
  on_before_continue_ = std::move(hook);
}

void Bridge::SetOnClearResults(ClearResultsHook hook) {
  std::lock_guard lock(mu_);
  on_clear_results_ = std::move(hook);
}

void Bridge::SetStepOrder(const std::vector<int64_t>& step_ids) {
  std::unordered_map<int64_t, int64_t> order;
  // Maps each step id to its position. Since emplace keeps an existing entry, a repeated id keeps
  // its first place: 5, 8, 5 gives 5 at 0 and 8 at 1.
  for (size_t i = 0; i < step_ids.size(); ++i) order.emplace(step_ids[i], int64_t(i));
  std::lock_guard lock(mu_);
  step_order_ = std::move(order);
}

void Bridge::MarkPaused(int64_t step_id) {
  {
    std::lock_guard lock(mu_);
    // Stored before the status goes out, so a command sent in answer to PAUSED already finds the
    // step it refers to.
    paused_step_id_ = step_id;
  }
  PublishCaseStatus(mervana::PAUSED);
}

// Adds debug points for child steps and arms them in the runner. They are also noted in
// child_debug_points_, which keeps them out of the list sent to the web application.
void Bridge::SeedChildDebugPoints(const Context& ctx, const std::vector<int64_t>& step_ids) {
  std::vector<int64_t> added;
  {
    std::lock_guard lock(mu_);
    for (int64_t id : step_ids) {
      // An id that was already set is skipped and not marked as a child, so it is still stored.
      // With 4 set and 4 and 9 given, just 9 is added and armed.
      if (debug_points_.insert(id).second) {
        child_debug_points_.insert(id);
        added.push_back(id);
      }
    }
  }
  for (int64_t id : added) {
    btagent::DebugControlRequest req;
    req.set_action(btagent::DebugControlRequest::ACTION_INSERT_BP);
    req.set_step_id(id);
    req.set_definition("insert");
    auto r = Control(ctx, std::move(req));
    if (r.result() != proto::SUCCESS) {
      // A refusal is logged and the loop goes on; the point stays in the local set.
      log_.Warn("child debug point not armed in bt-runner", log::Int("stepId", id),
                log::String("error", r.message()));
    }
  }
  if (!added.empty()) RepublishStepSnapshot();
}

// ---------------------------------------------------------------------------------------------
// The control step

Bridge::Response Bridge::Control(const Context& ctx, btagent::DebugControlRequest req) {
  // Sends one request to the runner and turns the outcome into a reply. It takes mu_ itself and
  // calls a hook and the runner, so it must not be called with mu_ held.
  const Action action = req.action();
  const std::string name = btagent::DebugControlRequest::Action_Name(action);
  RunnerPtr bt;
  std::string session;
  BeforeContinueHook before;
  {
    // The copied pointer keeps the runner alive for the whole call, even if SetDebugTarget
    // replaces it meanwhile.
    std::lock_guard lock(mu_);
    bt = bt_;
    session = session_id_;
    before = on_before_continue_;
  }
  if (!bt || session.empty()) {
    log_.Warn("debug control before session ready", log::String("action", name));
    return Failure("no active debug session");
  }
  // Gives the test case a chance to be reloaded before it goes on. A failure here ends the command
  // before a status is published or the runner is called.
  if (TakesReloadHook(action) && before) {
    auto reloaded = before();
    if (!reloaded) {
      log_.Error("test case reload before continue failed", log::String("action", name),
                 log::Err(reloaded.error()));
      return Failure("test case reload failed: " + reloaded.error().Message());
    }
    // A true result means that something was reloaded, and this word passes the fact on to the
    // runner.
    if (*reloaded) req.set_definition("reload");
  }
  const bool continuing = Continuing(action);
  // Published before the call, because the runner may pause again before its reply is handled; a
  // RUNNING sent afterwards would then cover up the newer PAUSED.
  if (continuing) PublishCaseStatus(mervana::RUNNING);
  req.set_session_id(session);
  auto reply = bt->Control(ctx, req);
  // Two things can go wrong: the call itself fails and there is no reply, or the runner replies
  // but refuses. Both end in a failure, and both take back the RUNNING status.
  if (reply && reply->ok()) {
    log_.Debug("debug control applied", log::String("action", name));
    return Success(reply->message());
  }
  if (continuing) PublishCaseStatus(mervana::PAUSED);
  if (!reply) {
    log_.Error("debug control failed", log::String("action", name), log::Err(reply.error()));
    return Failure(reply.error().Message());
  }
  log_.Warn("debug control rejected", log::String("action", name),
            log::String("message", reply->message()));
  return Failure(reply->message());
}

Bridge::Response Bridge::ControlAction(const Context& ctx, Action action) {
  btagent::DebugControlRequest req;
  req.set_action(action);
  return Control(ctx, std::move(req));
}

Status Bridge::PersistDebugPoints(const Context& ctx) {
  // Sends the full list of debug points to the web application, not just the change.
  WebPtr web;
  std::string token;
  int64_t result_id = 0;
  std::vector<int64_t> ids;
  {
    std::lock_guard lock(mu_);
    // With nowhere to store the points this counts as success, so toggles still work for a session
    // without a web client or result id.
    if (!web_ || tc_result_id_ == 0) return Ok();
    web = web_;
    token = auth_token_;
    result_id = tc_result_id_;
    for (int64_t id : debug_points_) {
      // Child points are left out: with 4 and 9 set and 9 seeded as a child, just 4 is sent.
      if (!child_debug_points_.count(id)) ids.push_back(id);
    }
  }
  // The set has no fixed order; sorting makes equal sets give equal requests.
  std::sort(ids.begin(), ids.end());
  auto st = web->UpdateDebugPoints(ctx, token, result_id, ids);
  if (!st) {
    log_.Warn("failed to persist debug points", log::Err(st.error()));
    return st;
  }
  log_.Debug("persisted debug points", log::Int("count", int64_t(ids.size())));
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Commands

Bridge::Response Bridge::HandleDebuggerLaunchAction(const Context&) {
  log_.Debug("debugger launch action acknowledged");
  return Success();
}

Bridge::Response Bridge::HandleResumeAction(const Context& ctx, const proto::ResumeEventRequest&) {
  return ControlAction(ctx, btagent::DebugControlRequest::ACTION_RESUME);
}

Bridge::Response Bridge::HandleResumeRemoveDebugPointAction(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // Zero means that no paused step is known, so nothing is removed.
    if (paused_step_id_ != 0) debug_points_.erase(paused_step_id_);
  }
  (void)PersistDebugPoints(ctx);
  return ControlAction(ctx, btagent::DebugControlRequest::ACTION_RESUME_REMOVE_BP);
}

Bridge::Response Bridge::HandleStepOverAction(const Context& ctx, const proto::StepOverRequest&) {
  return ControlAction(ctx, btagent::DebugControlRequest::ACTION_STEP_OVER);
}

Bridge::Response Bridge::HandleSkipOverAction(const Context& ctx, const proto::SkipOverRequest&) {
  // Read before the action is sent: the runner may pause at the next step before the reply
  // arrives, and MarkPaused would then have replaced the id of the step that was skipped.
  int64_t paused = 0;
  {
    std::lock_guard lock(mu_);
    paused = paused_step_id_;
  }
  auto r = ControlAction(ctx, btagent::DebugControlRequest::ACTION_SKIP_OVER);
  if (r.result() == proto::SUCCESS && paused != 0) {
    {
      std::lock_guard lock(mu_);
      skipped_steps_.insert(paused);
    }
    RepublishStepSnapshot();
  }
  return r;
}

Bridge::Response Bridge::HandleRunThisStepAction(const Context& ctx) {
  return ControlAction(ctx, btagent::DebugControlRequest::ACTION_RUN_THIS_STEP);
}

Bridge::Response Bridge::HandleRerunAction(const Context& ctx) {
  return ControlAction(ctx, btagent::DebugControlRequest::ACTION_RERUN);
}

Bridge::Response Bridge::HandleRunTillDebugPointAction(const Context& ctx,
                                                       const proto::RunTillDebugPointRequest& in) {
  btagent::DebugControlRequest req;
  req.set_action(btagent::DebugControlRequest::ACTION_RUN_TILL);
  req.set_step_id(in.newdebugpoint());
  return Control(ctx, std::move(req));
}

Bridge::Response Bridge::HandleRunFromHereAction(const Context& ctx,
                                                 const proto::RunFromHereRequest& in) {
  btagent::DebugControlRequest req;
  req.set_action(btagent::DebugControlRequest::ACTION_RUN_FROM_HERE);
  req.set_step_id(in.target_step_id());
  req.set_forward_count(in.forward_step_count());
  auto r = Control(ctx, std::move(req));
  // The runner's reply says what became of the steps passed over, so it is read only after a
  // success.
  if (r.result() == proto::SUCCESS) ApplyRunFromHereOutcome(r.message());
  return r;
}

// Reads a message of the form "kind:id,id". For example "skipped: 4, x,0,7" gives the kind
// "skipped" with the ids 4 and 7. Text without a known prefix gives an empty result.
RunFromHereOutcome ParseRunFromHereOutcome(std::string_view message) {
  RunFromHereOutcome out;
  std::string kind;
  for (std::string_view k : {"skipped", "acked", "cleared"}) {
    // The size test comes first so that the character after the word exists. A bare "skipped"
    // without a colon does not match.
    if (message.size() > k.size() && message.substr(0, k.size()) == k && message[k.size()] == ':') {
      kind = std::string(k);
      message.remove_prefix(k.size() + 1);
      break;
    }
  }
  if (kind.empty()) return out;
  auto trim = [](std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::string_view();
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
  };
  for (;;) {
    auto comma = message.find(',');
    auto item = trim(message.substr(0, comma));
    int64_t v = 0;
    auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    // The whole item has to be one number that fits: "12a", an overflowing value and an empty item
    // are all dropped. Zero is dropped too, as elsewhere here it means "no step".
    if (!item.empty() && ec == std::errc() && p == item.data() + item.size() && v != 0) {
      out.ids.push_back(v);
    }
    if (comma == std::string_view::npos) break;
    message.remove_prefix(comma + 1);
  }
  // The kind is filled in only when an id was found, so callers need to test just the kind for
  // emptiness.
  if (!out.ids.empty()) out.kind = std::move(kind);
  return out;
}

void Bridge::ApplyRunFromHereOutcome(const std::string& message) {
  auto outcome = ParseRunFromHereOutcome(message);
  if (outcome.kind.empty()) return;
  if (outcome.kind == "skipped" || outcome.kind == "acked") {
    {
      std::lock_guard lock(mu_);
      // Both kinds are handled alike apart from the set they go into; the reference is used only
      // while the lock is held.
      auto& set = outcome.kind == "skipped" ? skipped_steps_ : acked_steps_;
      set.insert(outcome.ids.begin(), outcome.ids.end());
    }
    RepublishStepSnapshot();
    return;
  }
  ClearResultsHook hook;
  {
    std::lock_guard lock(mu_);
    // Cleared steps will run afresh, so neither mark may remain. The hook is copied here and
    // called after the lock is released.
    for (int64_t id : outcome.ids) {
      skipped_steps_.erase(id);
      acked_steps_.erase(id);
    }
    hook = on_clear_results_;
  }
  // The hook drops the streamer's rows and publishes the live results again.
  if (hook) hook(outcome.ids);
}

Bridge::Response Bridge::HandleInsertDebugPointAction(const Context& ctx,
                                                      const proto::InsertDebugPointRequest& in) {
  // Despite the name in the request this is a toggle: a point that is already set gets removed.
  const int64_t id = in.newdebugpoint();
  // Flips the point and tells whether it was set before. A second call restores the first state,
  // which is how the rollback below works.
  auto toggle = [&] {
    std::lock_guard lock(mu_);
    bool was_set = debug_points_.erase(id) > 0;
    if (!was_set) debug_points_.insert(id);
    return was_set;
  };
  // A point that was set before the flip is now being removed, so true maps to "remove".
  const std::string intent = toggle() ? "remove" : "insert";
  auto persisted = PersistDebugPoints(ctx);
  log_.Info("debug point toggled", log::Int("stepId", id), log::String("intent", intent),
            log::Raw("points", Join(SavedDebugPoints())));

  // A toggle the web application did not store is not armed either: the saved points and the
  // runner's stay what the next run and the debugger page will see.
  Response r;
  std::optional<Error> err;
  if (!persisted) {
    err = persisted.error();
    r = Failure("failed to persist debug points: " + err->Message());
  } else {
    btagent::DebugControlRequest req;
    // The same action serves both directions; the definition tells the runner which one is meant.
    req.set_action(btagent::DebugControlRequest::ACTION_INSERT_BP);
    req.set_step_id(id);
    req.set_definition(intent);
    r = Control(ctx, std::move(req));
    if (r.result() == proto::SUCCESS) return r;
  }

  (void)toggle();
  (void)PersistDebugPoints(ctx);
  // Publishes the restored points, so that a viewer does not keep showing the refused change.
  RepublishStepSnapshot();
  std::vector<log::Field> fields = {log::Int("stepId", id), log::String("intent", intent),
                                    log::String("reason", r.message())};
  if (err) fields.push_back(log::Err(*err));
  log_.Warn("debug point toggle rejected; rolled back", fields);
  return r;
}

void Bridge::SyncDebugPoints(const Context& ctx, const std::vector<int64_t>& wanted) {
  // The differences, in linear time: first the wanted ids that are not set, then the set ids
  // that are not wanted.
  std::vector<std::pair<int64_t, bool>> diffs;  // id, true when it is being inserted
  {
    // With 1 and 2 set and 2, 3, 3 wanted, the differences are 3 to insert and 1 to remove. The
    // lock is held from the comparison to the update, so no other toggle can come between.
    std::lock_guard lock(mu_);
    std::unordered_set<int64_t> want;
    want.reserve(wanted.size());
    for (int64_t id : wanted) {
      // The insert fails for a repeated id, so a duplicate in the wanted list yields one change at
      // most.
      if (want.insert(id).second && !debug_points_.count(id)) diffs.emplace_back(id, true);
    }
    for (int64_t id : debug_points_) {
      if (!want.count(id)) diffs.emplace_back(id, false);
    }
    // Applied after both loops, because erasing from the set while walking through it would
    // invalidate the iterator.
    for (const auto& [id, insert] : diffs) {
      if (insert) {
        debug_points_.insert(id);
      } else {
        debug_points_.erase(id);
      }
    }
  }
  if (diffs.empty()) return;
  // Reverses the given changes only, so it serves both the full rollback and the one for refused
  // points.
  auto undo = [&](const std::vector<std::pair<int64_t, bool>>& toggles) {
    std::lock_guard lock(mu_);
    for (const auto& [id, inserted] : toggles) {
      if (inserted) {
        debug_points_.erase(id);
      } else {
        debug_points_.insert(id);
      }
    }
  };
  // The whole batch is stored with one call before the runner hears of it. If that fails, all
  // changes are undone and the runner is not asked.
  if (auto persisted = PersistDebugPoints(ctx); !persisted) {
    undo(diffs);
    (void)PersistDebugPoints(ctx);
    RepublishStepSnapshot();
    log_.Warn("debug point synchronisation rejected; rolled back",
              log::Int("changes", int64_t(diffs.size())), log::Err(persisted.error()));
    return;
  }
  std::vector<std::pair<int64_t, bool>> refused;
  for (const auto& [id, insert] : diffs) {
    btagent::DebugControlRequest req;
    req.set_action(btagent::DebugControlRequest::ACTION_INSERT_BP);
    req.set_step_id(id);
    req.set_definition(insert ? "insert" : "remove");
    auto r = Control(ctx, std::move(req));
    if (r.result() != proto::SUCCESS) {
      log_.Warn("debug point toggle rejected; rolled back", log::Int("stepId", id),
                log::String("intent", insert ? "insert" : "remove"),
                log::String("reason", r.message()));
      // A refused point does not stop the others; it is collected and undone after the loop. If
      // the runner takes 3 but refuses to remove 1, the result is 1, 2 and 3.
      refused.emplace_back(id, insert);
    }
  }
  if (!refused.empty()) {
    undo(refused);
    (void)PersistDebugPoints(ctx);
    RepublishStepSnapshot();
  }
  log_.Info("debug points synchronised", log::Int("changes", int64_t(diffs.size())),
            log::Int("refused", int64_t(refused.size())));
}

Bridge::Response Bridge::HandleOnDemandPauseAction(const Context& ctx) {
  return ControlAction(ctx, btagent::DebugControlRequest::ACTION_ON_DEMAND_PAUSE);
}

Bridge::Response Bridge::HandleElementSearchAction(const Context& ctx,
                                                   const proto::ElementSearchRequest& in) {
  btagent::DebugControlRequest req;
  req.set_action(btagent::DebugControlRequest::ACTION_ELEMENT_SEARCH);
  req.set_locator_type(in.locatortype());
  req.set_definition(in.definition());
  return Control(ctx, std::move(req));
}

Bridge::Response Bridge::HandleRestartSession(const Context& ctx) {
  RestartHook on_request, on_cancel;
  {
    std::lock_guard lock(mu_);
    on_request = on_restart_request_;
    on_cancel = on_restart_cancel_;
  }
  // Told before the runner is, so that whoever handles the restart is prepared when the old run
  // ends. If the runner refuses, the cancel hook takes the announcement back.
  if (on_request) on_request();
  auto r = ControlAction(ctx, btagent::DebugControlRequest::ACTION_RESTART);
  if (r.result() == proto::SUCCESS) {
    std::lock_guard lock(mu_);
    // These marks belong to the run that has ended. The debug points are kept, as they apply to
    // the new run too.
    paused_step_id_ = 0;
    skipped_steps_.clear();
    acked_steps_.clear();
  } else if (on_cancel) {
    on_cancel();
  }
  return r;
}

Bridge::Response Bridge::HandleDetachAction(const Context& ctx, const proto::DetachEventRequest&) {
  auto r = ControlAction(ctx, btagent::DebugControlRequest::ACTION_DETACH);
  if (r.result() == proto::SUCCESS) {
    // Closing cannot be undone, so it waits for the runner's consent; after a failed detach the
    // session goes on and its notices are still delivered.
    Close();
  } else {
    log_.Debug("detach did not apply; keeping notification streams open");
  }
  return r;
}

}  // namespace corvalt::agent::debugger
