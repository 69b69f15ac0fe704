// The debugger bridge of a debug run: one per process, between the debugger clients (the local
// debugger server's Connect services and REST routes, the cloud control stream) and the BT
// Runner's debug service. It turns each client command into one control request of the runner
// session of the running test case, keeps what the runner does not keep for the clients (the
// debug-point set and its persistence in the web application, the paused step, the steps a
// run-from-here skipped or acknowledged, the last step and case notifications) and publishes
// the live notifications. It never pauses or executes anything itself.
//
// Wiring (executor mode and the test-case runner):
//   auto bridge = debugger::NewBridge(logger, debugger::BuildLaunch(env, server_url));
//   per test case, once its runner session exists: SetDebugTarget, SetBTHTTPPort,
//   SetDebugPoints, SetRestartHooks, SetOnBeforeContinue, SetOnClearResults, SetStepOrder,
//   SetStepGroupInfos; StartDebug on the runner; Consume() on its debug-event stream on a task
//   of its own; PublishCaseRunning and PublishStepResults(id, {}).
//   At the end of the run: Close(), then stop the server.
//
// One mutex guards the mutable state; it is never held while a hook runs, while the runner or
// the web application is called, or while a notification is handed to the publisher.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "btagent/BTAgentDebugService.pb.h"
#include "corvalt-agent/internal/debugger/commands_fwd.h"
#include "corvalt-agent/internal/models/models.h"
#include "corvalt-agent/internal/result/records.h"
#include "corvalt-agent/internal/stepresult/record.h"
#include "corvalt-agent/internal/stepresult/registry.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/rpc/client.h"
#include "models/DebuggerEventResponse.pb.h"
#include "models/DebuggerLaunchNotification.pb.h"
#include "models/ResultConstant.pb.h"

// Declared only: the step notification's schema pulls in most of the generated models, which
// the bridge's users (the runners, the program's wiring) do not touch. Sources that build or
// read these messages include their generated headers themselves.
namespace proto {
class AutoHealedStepResultDTO;
class ElementSearchNotificationDTO;
class TestCaseResult;
class TestCaseResultNotificationDTO;
class TestStepResultDTO;
class TestStepStatusNotificationDTO;
}  // namespace proto

namespace corvalt::agent::btrunner {
class Client;
}
namespace corvalt::agent::webapp {
class Client;
}

namespace corvalt::agent::debugger {

// Where notifications go: the local publisher (queues read by the local server's streams) or
// the cloud transport's publisher. No operation may block its caller.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual void PublishCase(const proto::TestCaseResultNotificationDTO& n) = 0;
  virtual void PublishElement(const proto::ElementSearchNotificationDTO& n) = 0;
  virtual void PublishLaunch(const proto::DebuggerLaunchNotification& n) = 0;
  virtual void PublishStep(const proto::TestStepStatusNotificationDTO& n) = 0;
};

// Notification queue of one kind: bounded, and full means the oldest notice goes, so a client
// that reads slowly (or no client at all) never holds the run up and always gets the newest
// state once it reads again. Each item is taken by exactly one reader.
template <typename T>
class NoticeQueue {
 public:
  explicit NoticeQueue(size_t capacity) : capacity_(capacity) {}

  // Appends; when full the oldest item is dropped first. Returns the number of drops so far
  // when this push dropped one, else 0.
  uint64_t Push(std::shared_ptr<const T> item) {
    std::lock_guard lock(mu_);
    uint64_t dropped_now = 0;
    if (items_.size() >= capacity_) {
      items_.pop_front();
      dropped_now = ++dropped_;
    }
    items_.push_back(std::move(item));
    cv_.notify_one();
    return dropped_now;
  }

  // The oldest item; null once the queue is closed or `ctx` ends first.
  std::shared_ptr<const T> Pop(const Context& ctx) {
    auto on_cancel = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    auto deadline = ctx.Deadline();
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_ || ctx.Done()) return nullptr;
      if (!items_.empty()) {
        auto item = std::move(items_.front());
        items_.pop_front();
        return item;
      }
      if (deadline) {
        cv_.wait_until(lock, *deadline);
      } else {
        cv_.wait(lock);
      }
    }
  }

  // Wakes every reader; later Pops return null at once.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const T>> items_;
  uint64_t dropped_ = 0;
  bool closed_ = false;
};

inline constexpr size_t kNotifyQueueSize = 128;

// The launch notification of a run: the first test case with an id, the payload's version,
// project, application type and new-UI flag, and the web application's URL in force.
proto::DebuggerLaunchNotification BuildLaunch(const models::EnvironmentEntity& env,
                                              std::string_view server_url);

class Bridge;
using BridgeOption = std::function<void(Bridge&)>;
// Sends the notifications to `pub` rather than to the local queues (cloud runs).
BridgeOption WithPublisher(std::shared_ptr<EventPublisher> pub);

// Hooks of the test-case runner.
using RestartHook = std::function<void()>;
using BeforeContinueHook = std::function<Result<bool>()>;  // reloaded?
using ClearResultsHook = std::function<void(const std::vector<int64_t>&)>;

std::shared_ptr<Bridge> NewBridge(const log::Logger& logger,
                                  proto::DebuggerLaunchNotification launch,
                                  std::vector<BridgeOption> options = {});

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  using Response = proto::DebuggerEventResponse;
  using RunnerPtr = std::shared_ptr<const btrunner::Client>;
  using WebPtr = std::shared_ptr<const webapp::Client>;

  Bridge(const log::Logger& logger, proto::DebuggerLaunchNotification launch);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Ends every live stream and releases WaitReady; later calls do nothing. Leaves the runner,
  // the run and the servers alone.
  void Close();
  bool Stopped() const;

  const proto::DebuggerLaunchNotification& Launch() const { return launch_; }
  const log::Logger& Logger() const { return log_; }

  // ---- Attachment by the test-case runner ----
  void SetDebugTarget(RunnerPtr bt, std::string session_id);
  std::pair<RunnerPtr, std::string> DebugTarget() const;
  // True once a runner and a session are attached; false when the bridge is closed or `ctx`
  // ends first.
  bool WaitReady(const Context& ctx);
  void SetBTHTTPPort(int port);
  int BTHTTPPort() const;
  void SetAppiumTarget(std::string server_url, std::string appium_session_id);
  std::pair<std::string, std::string> AppiumTarget() const;
  void SetDebugPoints(WebPtr web, std::string auth_token, int64_t tc_result_id,
                      const std::vector<int64_t>& step_ids);
  void SeedChildDebugPoints(const Context& ctx, const std::vector<int64_t>& step_ids);
  std::vector<int64_t> SavedDebugPoints() const;
  // Brings the debug points to `wanted` (child points included): toggles every difference,
  // saves the result once, arms or disarms each toggled point in the runner, and rolls back
  // (saving once more) the toggles the runner refused; a failed save rolls back all of them.
  // Failures are logged, as for a single toggle.
  void SyncDebugPoints(const Context& ctx, const std::vector<int64_t>& wanted);
  void SetStepGroupInfos(std::shared_ptr<stepresult::StepGroupInfoMap> infos);
  void SetRestartHooks(RestartHook on_request, RestartHook on_cancel);
  void SetOnBeforeContinue(BeforeContinueHook hook);
  void SetOnClearResults(ClearResultsHook hook);
  void SetStepOrder(const std::vector<int64_t>& step_ids);
  // Called by the debug-event consumer: records the paused step and publishes PAUSED.
  void MarkPaused(int64_t step_id);

  // ---- Commands (DebuggerEventService); failures are FAILURE replies, never errors ----
  Response HandleDebuggerLaunchAction(const Context& ctx);
  Response HandleResumeAction(const Context& ctx, const proto::ResumeEventRequest& req);
  Response HandleResumeRemoveDebugPointAction(const Context& ctx);
  Response HandleStepOverAction(const Context& ctx, const proto::StepOverRequest& req);
  Response HandleSkipOverAction(const Context& ctx, const proto::SkipOverRequest& req);
  Response HandleRunThisStepAction(const Context& ctx);
  Response HandleRerunAction(const Context& ctx);
  Response HandleRunTillDebugPointAction(const Context& ctx,
                                         const proto::RunTillDebugPointRequest& req);
  Response HandleRunFromHereAction(const Context& ctx, const proto::RunFromHereRequest& req);
  Response HandleInsertDebugPointAction(const Context& ctx,
                                        const proto::InsertDebugPointRequest& req);
  Response HandleOnDemandPauseAction(const Context& ctx);
  Response HandleElementSearchAction(const Context& ctx, const proto::ElementSearchRequest& req);
  Response HandleRestartSession(const Context& ctx);
  Response HandleDetachAction(const Context& ctx, const proto::DetachEventRequest& req);
  // The control step with a bare action (the REST routes' resume, pause and step over).
  Response ControlAction(const Context& ctx, btagent::DebugControlRequest::Action action);

  // ---- Notifications ----
  // Live step results of the running case (main tree first, then step groups): mapped, placed
  // in their step groups, overlaid with skipped and acknowledged steps, sorted, published.
  void PublishStepResults(int64_t test_case_id,
                          const std::vector<stepresult::TestCaseStepResult>& rows);
  void PublishCaseResult(const result::TestCaseResult* record);
  void PublishCaseRunning(const result::TestCaseResult* record);
  // Store the snapshot, then hand over to the publisher.
  void PublishStep(const proto::TestStepStatusNotificationDTO& n);
  void PublishCase(const proto::TestCaseResultNotificationDTO& n);
  void PublishElement(const proto::ElementSearchNotificationDTO& n);

  // Live streams of the local server: the snapshot first (steps, cases), then each queued item
  // until the bridge closes or `ctx` ends (both clean ends). A send error ends the stream with
  // that error.
  Status StreamSteps(
      const Context& ctx,
      const std::function<Status(const proto::TestStepStatusNotificationDTO&)>& send);
  Status StreamCases(
      const Context& ctx,
      const std::function<Status(const proto::TestCaseResultNotificationDTO&)>& send);
  Status StreamElements(
      const Context& ctx,
      const std::function<Status(const proto::ElementSearchNotificationDTO&)>& send);

  // Snapshots (tests, and the cloud transport's late joiners).
  std::shared_ptr<const proto::TestStepStatusNotificationDTO> StepSnapshot() const;
  std::shared_ptr<const proto::TestCaseResultNotificationDTO> CaseSnapshot() const;

  // Local publisher queues.
  NoticeQueue<proto::TestStepStatusNotificationDTO>& StepQueue() { return step_ch_; }
  NoticeQueue<proto::TestCaseResultNotificationDTO>& CaseQueue() { return case_ch_; }
  NoticeQueue<proto::ElementSearchNotificationDTO>& ElementQueue() { return element_ch_; }

 private:
  friend BridgeOption WithPublisher(std::shared_ptr<EventPublisher> pub);
  friend std::shared_ptr<Bridge> NewBridge(const log::Logger&, proto::DebuggerLaunchNotification,
                                           std::vector<BridgeOption>);

  Response Control(const Context& ctx, btagent::DebugControlRequest req);
  // Stores the points that are not child points; the error when the web application did not
  // take them (nothing to do without a target is success).
  Status PersistDebugPoints(const Context& ctx);
  void PublishCaseStatus(mervana::ResultConstant code);
  void RepublishStepSnapshot();
  void PublishWithSkips(int64_t test_case_id, std::vector<proto::TestStepResultDTO> list);
  void SortByStepOrder(std::vector<proto::TestStepResultDTO>& list) const;
  void ApplyRunFromHereOutcome(const std::string& message);
  std::vector<int64_t> DebugPointsLocked() const;

  log::Logger log_;
  const proto::DebuggerLaunchNotification launch_;
  std::shared_ptr<EventPublisher> pub_;

  mutable std::mutex mu_;
  RunnerPtr bt_;
  std::string session_id_;
  std::string appium_server_url_;
  std::string appium_session_id_;
  int bt_http_port_ = 0;
  WebPtr web_;
  std::string auth_token_;  // never logged
  int64_t tc_result_id_ = 0;
  std::unordered_set<int64_t> debug_points_;
  std::unordered_set<int64_t> child_debug_points_;
  std::unordered_set<int64_t> skipped_steps_;
  std::unordered_set<int64_t> acked_steps_;
  int64_t paused_step_id_ = 0;
  std::unordered_map<int64_t, int64_t> step_order_;
  std::shared_ptr<stepresult::StepGroupInfoMap> sg_infos_;
  RestartHook on_restart_request_;
  RestartHook on_restart_cancel_;
  BeforeContinueHook on_before_continue_;
  ClearResultsHook on_clear_results_;
  std::shared_ptr<const proto::TestStepStatusNotificationDTO> step_snap_;
  std::shared_ptr<const proto::TestCaseResultNotificationDTO> case_snap_;
  bool stopped_ = false;
  bool ready_ = false;
  std::condition_variable state_cv_;  // ready_ and stopped_

  NoticeQueue<proto::TestStepStatusNotificationDTO> step_ch_{kNotifyQueueSize};
  NoticeQueue<proto::TestCaseResultNotificationDTO> case_ch_{kNotifyQueueSize};
  NoticeQueue<proto::ElementSearchNotificationDTO> element_ch_{kNotifyQueueSize};
};

// The local publisher: puts notifications into the bridge's queues, dropping the oldest of a
// full queue with a warning that counts the drops. Launch notifications are not queued (local
// clients ask for them with startSession).
std::shared_ptr<EventPublisher> NewLocalPublisher(Bridge& bridge);

// Mapping of the streamer's rows and the runners' case records to the wire schema.
proto::TestStepResultDTO ToStepResultDTO(const stepresult::TestCaseStepResult& row);
std::optional<proto::AutoHealedStepResultDTO> ToAutoHealDTO(
    const stepresult::TestCaseStepResult& row);
proto::TestCaseResult ToTestCaseResult(const result::TestCaseResult& record);
mervana::ResultConstant ResultConstantOf(std::string_view text);

// Run-from-here reply of the runner: "skipped:", "acked:" or "cleared:" and comma-separated
// step ids; kind is empty when the message is none of these or names no usable id.
struct RunFromHereOutcome {
  std::string kind;
  std::vector<int64_t> ids;
};
RunFromHereOutcome ParseRunFromHereOutcome(std::string_view message);

// Order keys: position in the case's flat step order, extended by the position inside each
// step group for the steps of that group.
using OrderKeys = std::unordered_map<int64_t, std::vector<int64_t>>;
OrderKeys BuildOrderKeys(const std::unordered_map<int64_t, int64_t>& step_order,
                         const stepresult::StepGroupInfoMap* sg_infos);
void SortByOrderKeys(std::vector<proto::TestStepResultDTO>& list, const OrderKeys& keys);

// Reads the runner's debug events of one test case until the stream ends: pauses, step, case
// and element notifications go to the bridge. Closes the stream before returning. The test-case
// runner runs it on a task of its own and cancels `ctx` when the case's debug session ends.
void Consume(const Context& ctx, rpc::ClientStream<btagent::DebugEvent>& stream, Bridge& bridge,
             const log::Logger& logger);

}  // namespace corvalt::agent::debugger
