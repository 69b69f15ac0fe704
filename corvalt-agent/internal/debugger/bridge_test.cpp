#include "corvalt-agent/internal/debugger/bridge.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/DebuggerEventService.pb.h"
#include "corvalt-agent/internal/debugger/test_util.h"
#include "models/TestCaseResultNotificationDTO.pb.h"
#include "models/TestStepStatusNotificationDTO.pb.h"

namespace corvalt::agent::debugger {
namespace {

using btagent::DebugControlRequest;
using testutil::FakeDebugService;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proto::DebuggerLaunchNotification launch;
    launch.set_testcaseid(500);
    bridge = NewBridge(log.logger, launch);
  }

  void Attach() {
    bridge->SetDebugTarget(peers.Runner(log.logger), "sess-1");
    bridge->SetDebugPoints(peers.WebApp(log.logger), "tok", 900, {});
  }

  // A case notice in force, so that the control step has something to turn RUNNING or PAUSED.
  void SeedCase() {
    result::TestCaseResult r;
    r.ID = 900;
    r.TestCaseID = 500;
    r.Result = "RUNNING";
    bridge->PublishCaseResult(&r);
    DrainCases();
  }

  std::vector<mervana::ResultConstant> DrainCases() {
    std::vector<mervana::ResultConstant> out;
    while (bridge->CaseQueue().Size() > 0) {
      auto n = bridge->CaseQueue().Pop(Context::Background());
      out.push_back(n->testcaseresult().result());
    }
    return out;
  }

  std::vector<std::shared_ptr<const proto::TestStepStatusNotificationDTO>> DrainSteps() {
    std::vector<std::shared_ptr<const proto::TestStepStatusNotificationDTO>> out;
    while (bridge->StepQueue().Size() > 0)
      out.push_back(bridge->StepQueue().Pop(Context::Background()));
    return out;
  }

  testutil::TestLog log;
  testutil::FakePeers peers;
  std::shared_ptr<Bridge> bridge;
  Context ctx = Context::Background();
};

TEST_F(BridgeTest, CommandsBeforeASessionFailWithoutNotices) {
  SeedCase();
  auto r = bridge->HandleResumeAction(ctx, {});
  EXPECT_EQ(r.result(), proto::FAILURE);
  EXPECT_EQ(r.message(), "no active debug session");
  EXPECT_TRUE(DrainCases().empty());
  EXPECT_TRUE(peers.debug->Requests().empty());
  EXPECT_EQ(log.Count("debug control before session ready"), 1u);
  EXPECT_EQ(bridge->HandleDebuggerLaunchAction(ctx).result(), proto::SUCCESS);
}

// Each command's runner action and fields, and the RUNNING/PAUSED notices of continuing actions
// on success and on refusal.
TEST_F(BridgeTest, ControlStepPerCommand) {
  struct Case {
    std::string name;
    std::function<proto::DebuggerEventResponse(Bridge&, const Context&)> call;
    DebugControlRequest::Action action;
    bool continuing;
    std::function<void(const DebugControlRequest&)> check = [](const DebugControlRequest&) {};
  };
  std::vector<Case> cases = {
      {"resume", [](Bridge& b, const Context& c) { return b.HandleResumeAction(c, {}); },
       DebugControlRequest::ACTION_RESUME, true},
      {"step over", [](Bridge& b, const Context& c) { return b.HandleStepOverAction(c, {}); },
       DebugControlRequest::ACTION_STEP_OVER, true},
      {"run this step", [](Bridge& b, const Context& c) { return b.HandleRunThisStepAction(c); },
       DebugControlRequest::ACTION_RUN_THIS_STEP, true},
      {"rerun", [](Bridge& b, const Context& c) { return b.HandleRerunAction(c); },
       DebugControlRequest::ACTION_RERUN, true},
      {"run till",
       [](Bridge& b, const Context& c) {
         proto::RunTillDebugPointRequest r;
         r.set_newdebugpoint(77);
         return b.HandleRunTillDebugPointAction(c, r);
       },
       DebugControlRequest::ACTION_RUN_TILL, true,
       [](const DebugControlRequest& r) { EXPECT_EQ(r.step_id(), 77); }},
      {"run from here",
       [](Bridge& b, const Context& c) {
         proto::RunFromHereRequest r;
         r.set_target_step_id(31);
         r.set_forward_step_count(4);
         return b.HandleRunFromHereAction(c, r);
       },
       DebugControlRequest::ACTION_RUN_FROM_HERE, true,
       [](const DebugControlRequest& r) {
         EXPECT_EQ(r.step_id(), 31);
         EXPECT_EQ(r.forward_count(), 4);
       }},
      {"pause", [](Bridge& b, const Context& c) { return b.HandleOnDemandPauseAction(c); },
       DebugControlRequest::ACTION_ON_DEMAND_PAUSE, false},
      {"element search",
       [](Bridge& b, const Context& c) {
         proto::ElementSearchRequest r;
         r.set_locatortype("xpath");
         r.set_definition("//a");
         return b.HandleElementSearchAction(c, r);
       },
       DebugControlRequest::ACTION_ELEMENT_SEARCH, false,
       [](const DebugControlRequest& r) {
         EXPECT_EQ(r.locator_type(), "xpath");
         EXPECT_EQ(r.definition(), "//a");
       }},
      {"restart", [](Bridge& b, const Context& c) { return b.HandleRestartSession(c); },
       DebugControlRequest::ACTION_RESTART, true},
  };
  Attach();
  SeedCase();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool accept : {true, false}) {
      peers.debug->Script({{.ok = accept, .message = accept ? "done" : "not paused"}});
      size_t before = peers.debug->Requests().size();
      auto r = c.call(*bridge, ctx);
      EXPECT_EQ(r.result(), accept ? proto::SUCCESS : proto::FAILURE);
      EXPECT_EQ(r.message(), accept ? "done" : "not paused");
      auto reqs = peers.debug->Requests();
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().action(), c.action);
      EXPECT_EQ(reqs.back().session_id(), "sess-1");
      c.check(reqs.back());
      std::vector<mervana::ResultConstant> want;
      if (c.continuing) want.push_back(mervana::RUNNING);
      if (c.continuing && !accept) want.push_back(mervana::PAUSED);
      EXPECT_EQ(DrainCases(), want);
    }
  }
}

TEST_F(BridgeTest, TransportErrorRepliesWithTheErrorAndPauses) {
  Attach();
  SeedCase();
  peers.debug->Script({{.message = "runner gone", .transport_error = true}});
  auto r = bridge->HandleResumeAction(ctx, {});
  EXPECT_EQ(r.result(), proto::FAILURE);
  EXPECT_NE(r.message().find("runner gone"), std::string::npos) << r.message();
  EXPECT_EQ(r.message().rfind("debug control: ", 0), 0u) << r.message();
  EXPECT_EQ(DrainCases(), (std::vector{mervana::RUNNING, mervana::PAUSED}));
  EXPECT_EQ(log.Count("debug control failed"), 1u);
}

TEST_F(BridgeTest, BeforeContinueHook) {
  Attach();
  SeedCase();
  bridge->SetOnBeforeContinue([]() -> Result<bool> { return Failf("payload gone"); });
  auto r = bridge->HandleResumeAction(ctx, {});
  EXPECT_EQ(r.result(), proto::FAILURE);
  EXPECT_EQ(r.message(), "test case reload failed: payload gone");
  EXPECT_TRUE(peers.debug->Requests().empty());
  EXPECT_TRUE(DrainCases().empty());

  bridge->SetOnBeforeContinue([]() -> Result<bool> { return true; });
  EXPECT_EQ(bridge->HandleStepOverAction(ctx, {}).result(), proto::SUCCESS);
  EXPECT_EQ(peers.debug->Requests().back().definition(), "reload");
  // Restart gets the notices but not the reload hook; a failing hook would otherwise stop it.
  bridge->SetOnBeforeContinue([]() -> Result<bool> { return Failf("never called"); });
  EXPECT_EQ(bridge->HandleRestartSession(ctx).result(), proto::SUCCESS);
}

TEST_F(BridgeTest, ToggleIsPersistedAndRolledBackWhenTheRunnerRefuses) {
  Attach();
  bridge->SetDebugPoints(peers.WebApp(log.logger), "tok", 900, {5});
  // Accepted insert: one update with the new set.
  auto r = bridge->HandleInsertDebugPointAction(ctx, [] {
    proto::InsertDebugPointRequest q;
    q.set_newdebugpoint(9);
    return q;
  }());
  EXPECT_EQ(r.result(), proto::SUCCESS);
  EXPECT_EQ(peers.debug->Requests().back().definition(), "insert");
  EXPECT_EQ(bridge->SavedDebugPoints(), (std::vector<int64_t>{5, 9}));
  // Refused removal: the set is restored and persisted again, the snapshot republished.
  peers.debug->Script({{.ok = false, .message = "step not found"}});
  DrainSteps();
  proto::InsertDebugPointRequest q;
  q.set_newdebugpoint(5);
  r = bridge->HandleInsertDebugPointAction(ctx, q);
  EXPECT_EQ(r.result(), proto::FAILURE);
  EXPECT_EQ(r.message(), "step not found");
  EXPECT_EQ(peers.debug->Requests().back().definition(), "remove");
  EXPECT_EQ(bridge->SavedDebugPoints(), (std::vector<int64_t>{5, 9}));
  EXPECT_EQ(peers.PersistedSets(), (std::vector<std::vector<int64_t>>{{5, 9}, {9}, {5, 9}}));
  auto steps = DrainSteps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]->testcaseid(), 500);  // no snapshot yet: the launch's test case
  EXPECT_EQ(log.Count("debug point toggle rejected; rolled back"), 1u);
  for (const auto& req : peers.WebRequests()) EXPECT_EQ(req.method, "PUT");
}

// The web application refusing to store a toggle rolls it back before the runner arms it; other
// commands that persist (resume and remove) only log the refusal.
TEST_F(BridgeTest, ToggleTheWebApplicationRefusesIsRolledBackUnarmed) {
  Attach();
  bridge->SetDebugPoints(peers.WebApp(log.logger), "tok", 900, {5});
  peers.webapp_status = 500;
  DrainSteps();
  proto::InsertDebugPointRequest q;
  q.set_newdebugpoint(3);
  auto r = bridge->HandleInsertDebugPointAction(ctx, q);
  EXPECT_EQ(r.result(), proto::FAILURE);
  EXPECT_EQ(r.message(), "failed to persist debug points: update debug points: status 500");
  EXPECT_EQ(bridge->SavedDebugPoints(), std::vector<int64_t>{5});
  EXPECT_TRUE(peers.debug->Requests().empty());
  // The toggled set, then the restored one.
  EXPECT_EQ(peers.PersistedSets(), (std::vector<std::vector<int64_t>>{{3, 5}, {5}}));
  auto steps = DrainSteps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]->debugpoints_size(), 1);
  EXPECT_EQ(log.Count("failed to persist debug points"), 2u);
  EXPECT_EQ(log.Count("debug point toggle rejected; rolled back"), 1u);

  peers.debug->Script({{.ok = true}});
  EXPECT_EQ(bridge->HandleResumeRemoveDebugPointAction(ctx).result(), proto::SUCCESS);
  EXPECT_EQ(peers.debug->Requests().back().action(), DebugControlRequest::ACTION_RESUME_REMOVE_BP);
}

TEST_F(BridgeTest, ChildPointsAreArmedShownButNeverPersisted) {
  Attach();
  bridge->SetDebugPoints(peers.WebApp(log.logger), "tok", 900, {1});
  peers.debug->Script({{.ok = true}, {.ok = false, .message = "unknown step"}});
  bridge->SeedChildDebugPoints(ctx, {1, 40, 41});
  auto reqs = peers.debug->Requests();
  ASSERT_EQ(reqs.size(), 2u);  // 1 was already a point
  EXPECT_EQ(reqs[0].step_id(), 40);
  EXPECT_EQ(reqs[1].definition(), "insert");
  EXPECT_EQ(log.Count("child debug point not armed in bt-runner"), 1u);
  EXPECT_EQ(bridge->SavedDebugPoints(), (std::vector<int64_t>{1, 40, 41}));
  auto steps = DrainSteps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]->debugpoints_size(), 3);
  EXPECT_TRUE(peers.PersistedSets().empty());
  // Toggling a child point off and on again keeps it out of the persisted list.
  proto::InsertDebugPointRequest q;
  q.set_newdebugpoint(40);
  peers.debug->Script({{.ok = true}});
  bridge->HandleInsertDebugPointAction(ctx, q);
  bridge->HandleInsertDebugPointAction(ctx, q);
  EXPECT_EQ(peers.PersistedSets(), (std::vector<std::vector<int64_t>>{{1}, {1}}));
}

TEST(RunFromHere, ParsesTheRunnersReply) {
  struct Case {
    std::string msg;
    std::string kind;
    std::vector<int64_t> ids;
  };
  std::vector<Case> cases = {
      {"skipped:12, x,0 , 13", "skipped", {12, 13}},
      {"acked:7", "acked", {7}},
      {"cleared: 4,5", "cleared", {4, 5}},
      {"skipped:", "", {}},
      {"skipped:0,x", "", {}},
      {"done:1,2", "", {}},
      {"Skipped:1", "", {}},
  };
  for (const auto& c : cases) {
    auto o = ParseRunFromHereOutcome(c.msg);
    EXPECT_EQ(o.kind, c.kind) << c.msg;
    EXPECT_EQ(o.ids, c.ids) << c.msg;
  }
}

TEST_F(BridgeTest, RunFromHereOutcomeMarksSteps) {
  Attach();
  std::vector<int64_t> cleared;
  bridge->SetOnClearResults([&](const std::vector<int64_t>& ids) { cleared = ids; });
  bridge->SetStepOrder({10, 11, 12, 13});
  peers.debug->Script({{.ok = true, .message = "skipped:12, x,0 , 13"}});
  bridge->HandleRunFromHereAction(ctx, {});
  auto steps = DrainSteps();
  ASSERT_EQ(steps.size(), 1u);
  ASSERT_EQ(steps[0]->livestepresults_size(), 2);
  EXPECT_EQ(steps[0]->livestepresults(0).stepid(), 12);
  EXPECT_EQ(steps[0]->livestepresults(0).result(), "NOT_EXECUTED");
  EXPECT_EQ(steps[0]->livestepresults(0).testcaseresultid(), 900);
  EXPECT_EQ(steps[0]->livestepresults(1).stepid(), 13);

  peers.debug->Script({{.ok = true, .message = "acked:11"}});
  bridge->HandleRunFromHereAction(ctx, {});
  steps = DrainSteps();
  ASSERT_EQ(steps.size(), 1u);
  ASSERT_EQ(steps[0]->livestepresults_size(), 3);
  EXPECT_EQ(steps[0]->livestepresults(0).stepid(), 11);
  EXPECT_EQ(steps[0]->livestepresults(0).result(), "SUCCESS");

  peers.debug->Script({{.ok = true, .message = "cleared:12,11"}});
  bridge->HandleRunFromHereAction(ctx, {});
  EXPECT_TRUE(DrainSteps().empty());  // the hook republishes, not the bridge
  EXPECT_EQ(cleared, (std::vector<int64_t>{12, 11}));
  bridge->PublishStepResults(500, {});
  steps = DrainSteps();
  ASSERT_EQ(steps.size(), 1u);
  ASSERT_EQ(steps[0]->livestepresults_size(), 1);
  EXPECT_EQ(steps[0]->livestepresults(0).stepid(), 13);
}

TEST_F(BridgeTest, RestartAndSkipOverBookkeeping) {
  Attach();
  int requested = 0, cancelled = 0;
  bridge->SetRestartHooks([&] { ++requested; }, [&] { ++cancelled; });
  // Skip-over with nothing paused still reaches the runner and marks nothing.
  bridge->HandleSkipOverAction(ctx, {});
  EXPECT_TRUE(DrainSteps().empty());
  bridge->MarkPaused(8);
  bridge->HandleSkipOverAction(ctx, {});
  auto steps = DrainSteps();
  ASSERT_EQ(steps.size(), 1u);
  ASSERT_EQ(steps[0]->livestepresults_size(), 1);
  EXPECT_EQ(steps[0]->livestepresults(0).stepid(), 8);
  // A refused restart keeps the bookkeeping and cancels the request.
  peers.debug->Script({{.ok = false, .message = "busy"}});
  bridge->HandleRestartSession(ctx);
  EXPECT_EQ(requested, 1);
  EXPECT_EQ(cancelled, 1);
  bridge->PublishStepResults(500, {});
  EXPECT_EQ(DrainSteps().at(0)->livestepresults_size(), 1);
  // An accepted one clears skipped steps; debug points stay.
  bridge->SetDebugPoints(nullptr, "", 0, {4});
  peers.debug->Script({{.ok = true}});
  bridge->HandleRestartSession(ctx);
  EXPECT_EQ(cancelled, 1);
  bridge->PublishStepResults(500, {});
  auto after = DrainSteps().at(0);
  EXPECT_EQ(after->livestepresults_size(), 0);
  EXPECT_EQ(after->debugpoints_size(), 1);
}

TEST_F(BridgeTest, ResumeRemovingThePausedPoint) {
  Attach();
  bridge->SetDebugPoints(peers.WebApp(log.logger), "tok", 900, {3, 8});
  bridge->HandleResumeRemoveDebugPointAction(ctx);  // nothing paused: set unchanged, persisted
  bridge->MarkPaused(8);
  bridge->HandleResumeRemoveDebugPointAction(ctx);
  EXPECT_EQ(peers.PersistedSets(), (std::vector<std::vector<int64_t>>{{3, 8}, {3}}));
  EXPECT_EQ(peers.debug->Requests().back().action(), DebugControlRequest::ACTION_RESUME_REMOVE_BP);
}

TEST_F(BridgeTest, DetachClosesOnlyWhenApplied) {
  Attach();
  peers.debug->Script({{.ok = false, .message = "no"}});
  bridge->HandleDetachAction(ctx, {});
  EXPECT_FALSE(bridge->Stopped());
  peers.debug->Script({{.ok = true}});
  bridge->HandleDetachAction(ctx, {});
  EXPECT_TRUE(bridge->Stopped());
  bridge->Close();  // a second close does nothing
  EXPECT_EQ(log.Count("debugger streams signaled to stop"), 1u);
}

TEST_F(BridgeTest, WaitReadyReleasesOnAttachOrClose) {
  std::atomic<int> got{-1};
  std::thread t([&] { got = bridge->WaitReady(ctx) ? 1 : 0; });
  bridge->SetDebugTarget(nullptr, "s");  // no runner yet: not ready
  bridge->SetDebugTarget(peers.Runner(log.logger), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got, -1);
  bridge->SetDebugTarget(peers.Runner(log.logger), "s");
  t.join();
  EXPECT_EQ(got, 1);

  auto other = NewBridge(log.logger, {});
  std::thread t2([&] { got = other->WaitReady(ctx) ? 1 : 0; });
  other->Close();
  t2.join();
  EXPECT_EQ(got, 0);
  auto [c, cancel] = ctx.WithCancel();
  cancel();
  EXPECT_FALSE(NewBridge(log.logger, {})->WaitReady(c));
}

}  // namespace
}  // namespace corvalt::agent::debugger
