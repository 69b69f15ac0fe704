// The bridge against the fake BT Runner started as the agent starts the real one: a pause that
// the runner reports on its debug-event stream, and the resume that the bridge sends back.
#include <gtest/gtest.h>

#include <thread>

#include "agent/DebuggerEventService.pb.h"
#include "corvalt-agent/internal/btrunner/process.h"
#include "corvalt-agent/internal/btrunner/test_util.h"
#include "corvalt-agent/internal/debugger/bridge.h"
#include "models/TestCaseResultNotificationDTO.pb.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/support/node_peers.h"

namespace corvalt::agent::debugger {
namespace {

TEST(FakeRunner, PauseAtADebugPointAndResume) {
  ASSERT_TRUE(corvalt::testing::NodePeersReady());
  btrunner::testutil::TestLog log;
  auto fake = fakes::FakeBTRunner::Prepare(R"({
    "debugEvents": [{"kind": "KIND_PAUSED", "stepId": "12", "pauseReason": "breakpoint"}],
    "methods": {"Control": [{"reply": {"ok": true, "message": "resumed"}}]}
  })");
  ASSERT_TRUE(fake) << fake.error().Message();
  auto proc =
      btrunner::Spawn(Context::Background(), log.logger, btrunner::testutil::FakeConfig(**fake));
  ASSERT_TRUE(proc) << proc.error().Message();
  // The process owns its client and outlives the bridge's use of it here.
  std::shared_ptr<const btrunner::Client> runner(&(*proc)->RunnerClient(),
                                                 [](const btrunner::Client*) {});

  auto bridge = NewBridge(log.logger, {});
  bridge->SetDebugTarget(runner, "sess-x");
  bridge->SetDebugPoints(nullptr, "", 0, {12});
  result::TestCaseResult rec;
  rec.ID = 900;
  bridge->PublishCaseRunning(&rec);

  btagent::StartDebugRequest start;
  start.set_session_id("sess-x");
  for (int64_t id : bridge->SavedDebugPoints()) start.add_breakpoints(id);
  start.set_pause_on_failure(true);
  ASSERT_TRUE(runner->StartDebug(Context::Background(), start));
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto stream = runner->StreamDebugEvents(ctx, "sess-x");
  ASSERT_TRUE(stream) << stream.error().Message();
  std::thread consumer([&, c = ctx] { Consume(c, **stream, *bridge, log.logger); });

  ASSERT_TRUE(btrunner::testutil::Eventually([&] {
    auto snap = bridge->CaseSnapshot();
    return snap && snap->testcaseresult().result() == mervana::PAUSED;
  }));
  auto r = bridge->HandleResumeAction(Context::Background(), {});
  EXPECT_EQ(r.result(), proto::SUCCESS);
  EXPECT_EQ(r.message(), "resumed");
  EXPECT_EQ(bridge->CaseSnapshot()->testcaseresult().result(), mervana::RUNNING);
  cancel();
  consumer.join();
  EXPECT_EQ(log.Count("debug event stream ended with error"), 0u);

  auto calls = (*fake)->RpcCalls("Control");
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0]["request"]["action"], "ACTION_RESUME");
  EXPECT_EQ((*calls)[0]["request"]["sessionId"], "sess-x");
  auto starts = (*fake)->RpcCalls("StartDebug");
  ASSERT_TRUE(starts && starts->size() == 1);
  EXPECT_EQ((*starts)[0]["request"]["breakpoints"], nlohmann::json::array({"12"}));
  (void)(*proc)->Kill();
}

}  // namespace
}  // namespace corvalt::agent::debugger
