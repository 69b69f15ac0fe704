// The debug wiring of a test case in a debug run: the bridge follows the case's runner session,
// its debug points and live results, and the runner's debug events reach it on a task of their
// own for as long as the case executes.
#include <thread>

#include "corvalt-agent/internal/btrunner/client.h"
#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/debugger/bridge.h"
#include "corvalt-agent/internal/engine/runner/testcase/outcome.h"
#include "corvalt-agent/internal/engine/runner/testcase/runner.h"
#include "corvalt-agent/internal/engine/streamer/streamer.h"

namespace corvalt::agent::testcase {

namespace {

std::function<void()> StartDebugSession(Runner& r, std::shared_ptr<debugger::Bridge> bridge) {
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
  auto streamer = r.streamer;
  if (streamer) {
    std::weak_ptr<debugger::Bridge> weak = bridge;
    bridge->SetOnClearResults([streamer, weak, tc_id](const std::vector<int64_t>& ids) {
      streamer->DropResultsByStepIDs(ids);
      if (auto b = weak.lock()) b->PublishStepResults(tc_id, streamer->RestructuredLiveResults());
    });
    bridge->SetStepOrder(streamer->StepOrder());
  }
  bridge->SetStepGroupInfos(r.stepGroupInfos);

  btagent::StartDebugRequest start;
  start.set_session_id(session);
  for (int64_t id : bridge->SavedDebugPoints()) start.add_breakpoints(id);
  start.set_pause_on_failure(true);
  if (auto st = client->StartDebug(rc.Ctx, start); !st) {
    r.logger.Warn("Failed to start debug mode in BT Runner", log::Err(st.error()));
  }
  auto scope = rc.Ctx.WithCancel();
  // The stream opens on the consumer's task: the runner may hold its reply back until the
  // execution, which starts only after this returns, produces the first event.
  std::jthread consumer([ctx = scope.ctx, client, session, bridge, log = r.logger] {
    auto stream = client->StreamDebugEvents(ctx, session);
    if (!stream) {
      if (!ctx.Done()) log.Warn("Failed to open debug event stream", log::Err(stream.error()));
      return;
    }
    debugger::Consume(ctx, **stream, *bridge, log);
  });
  auto record = ConstructResult(r.testCase, r.suite, *rc.Environment, r.logger);
  bridge->PublishCaseRunning(&record);
  bridge->PublishStepResults(tc_id, {});
  auto shared_consumer = std::make_shared<std::jthread>(std::move(consumer));
  return [cancel = scope.cancel, shared_consumer] {
    cancel();
    if (shared_consumer->joinable()) shared_consumer->join();
  };
}

}  // namespace

void InstallDebugHooks(Runner& r) {
  auto bridge = r.rc.DebugBridge;
  if (!bridge) return;
  const int64_t tc_id = r.testCase.id.value_or(0);
  if (!r.ext.start_debug_session) {
    r.ext.start_debug_session = [bridge](Runner& runner) {
      return StartDebugSession(runner, bridge);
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
