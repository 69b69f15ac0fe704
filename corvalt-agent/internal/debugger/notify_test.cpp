#include <gtest/gtest.h>

#include <thread>

#include "btagent/BTAgentDebugService.rpc.h"
#include "corvalt-agent/internal/debugger/bridge.h"
#include "corvalt-agent/internal/debugger/test_util.h"
#include "models/ElementSearchNotificationDTO.pb.h"
#include "models/TestCaseResultNotificationDTO.pb.h"
#include "models/TestStepStatusNotificationDTO.pb.h"

namespace corvalt::agent::debugger {
namespace {

using stepresult::TestCaseStepResult;

TestCaseStepResult Row(int64_t step, std::string result, std::string tree = {}) {
  TestCaseStepResult r;
  r.step_id = step;
  r.result = std::move(result);
  r.source_tree_id = std::move(tree);
  r.uuid = "u" + std::to_string(step);
  return r;
}

std::vector<int64_t> Ids(const proto::TestStepStatusNotificationDTO& n) {
  std::vector<int64_t> out;
  for (const auto& d : n.livestepresults()) out.push_back(d.stepid());
  return out;
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proto::DebuggerLaunchNotification launch;
    launch.set_testcaseid(500);
    bridge = NewBridge(log.logger, launch);
  }
  std::shared_ptr<const proto::TestStepStatusNotificationDTO> Last() {
    std::shared_ptr<const proto::TestStepStatusNotificationDTO> n;
    while (bridge->StepQueue().Size() > 0) n = bridge->StepQueue().Pop(Context::Background());
    return n;
  }

  testutil::TestLog log;
  std::shared_ptr<Bridge> bridge;
};

TEST_F(NotifyTest, StepGroupsPlacementAndOrder) {
  auto infos = stepresult::NewStepGroupInfoMap();
  auto g = std::make_shared<stepresult::StepGroupExecInfo>();
  g->tree_id = "stepgroup-70";
  g->result_id = 7000;
  g->step_group_step_result_uuid = "sg-uuid";
  g->host_step_id = 3;
  g->step_order = std::make_shared<const std::vector<int64_t>>(std::vector<int64_t>{31, 32});
  auto entities = std::make_shared<stepresult::EntityMap>();
  auto e = std::make_shared<stepresult::StepEntityLite>();
  e->id = 32;
  e->parent_id = 31;
  (*entities)[32] = e;
  g->step_entities = entities;
  infos->Put(g->tree_id, g);
  bridge->SetStepGroupInfos(infos);
  bridge->SetStepOrder({1, 2, 3, 4});

  // Streamer order: main tree first, then the group's rows; an unknown tree is not shown; a
  // step without a key goes last.
  bridge->PublishStepResults(
      500, {Row(4, "SUCCESS"), Row(3, "SUCCESS"), Row(99, ""), Row(32, "FAILURE", "stepgroup-70"),
            Row(31, "SUCCESS", "stepgroup-70"), Row(50, "SUCCESS", "other-tree")});
  auto n = Last();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->from(), "corvalt_web");
  EXPECT_EQ(n->type(), "cv_debug_status_1");
  EXPECT_EQ(n->testcaseid(), 500);
  EXPECT_EQ(Ids(*n), (std::vector<int64_t>{3, 31, 32, 4, 99}));
  const auto& host = n->livestepresults(0);
  EXPECT_EQ(host.uuid(), "sg-uuid");  // the host step carries its group's result uuid
  EXPECT_EQ(host.stepgrouptestcaseresultid(), 7000);
  const auto& child = n->livestepresults(2);
  EXPECT_EQ(child.stepgroupresultuuid(), "sg-uuid");
  EXPECT_EQ(child.parentid(), 31);
  EXPECT_EQ(child.metadata().teststep().id(), 32);
}

TEST(OrderKeys, NestedGroupsAndPrefixes) {
  auto infos = stepresult::NewStepGroupInfoMap();
  auto add = [&](std::string tree, int64_t host, std::vector<int64_t> order) {
    auto g = std::make_shared<stepresult::StepGroupExecInfo>();
    g->tree_id = tree;
    g->host_step_id = host;
    g->step_order = std::make_shared<const std::vector<int64_t>>(std::move(order));
    infos->Put(tree, g);
  };
  add("stepgroup-2", 20, {200, 201});  // nested: hosted by a step of the first group
  add("stepgroup-1", 3, {30, 20});
  auto keys = BuildOrderKeys({{1, 0}, {3, 3}, {4, 4}}, infos.get());
  EXPECT_EQ(keys[30], (std::vector<int64_t>{3, 0}));
  EXPECT_EQ(keys[201], (std::vector<int64_t>{3, 1, 1}));
  std::vector<proto::TestStepResultDTO> list;
  for (int64_t id : {4, 201, 9, 3, 200, 30, 1}) list.emplace_back().set_stepid(id);
  SortByOrderKeys(list, keys);
  std::vector<int64_t> got;
  for (const auto& d : list) got.push_back(d.stepid());
  EXPECT_EQ(got, (std::vector<int64_t>{1, 3, 30, 200, 201, 4, 9}));
}

TEST_F(NotifyTest, OverlayOfPlaceholdersSkippedAndAckedSteps) {
  // Without a step order the streamer's order is kept.
  bridge->PublishStepResults(500, {Row(1, ""), Row(1, "SUCCESS"), Row(2, ""), Row(2, "")});
  EXPECT_EQ(Ids(*Last()), (std::vector<int64_t>{1, 2, 2}));
}

TEST_F(NotifyTest, MappingOfRows) {
  TestCaseStepResult r = Row(0, "RUNNING");
  r.metadata = stepresult::Metadata{};
  r.MutableTestStep().id = 77;
  r.error_code = 12;
  r.duration = 340;
  r.test_case_result_id = 900;
  r.field_definition_details =
      stepresult::RawMap{{"ok", R"({"definition":"//a","unknownKey":1})"}, {"bad", "[1"}};
  r.auto_heal_metadata = nlohmann::json::parse(R"({"stepResultUuid":"s1","healedElements":{
      "e1":{"elementId":5,"healType":"GEN_AI_AUTOHEAL_V2","actionType":"nope",
            "originalLocatorType":"csspath","healedLocatorType":"??","status":"FAILURE",
            "isLearned":true}}})");
  auto d = ToStepResultDTO(r);
  EXPECT_EQ(d.stepid(), 77);
  EXPECT_EQ(d.metadata().teststep().id(), 77);
  EXPECT_EQ(d.errorcode(), 12);
  EXPECT_EQ(d.duration(), 340);
  EXPECT_EQ(d.fielddefinitiondetails_size(), 1);
  ASSERT_TRUE(d.has_autohealmetadata());
  EXPECT_EQ(d.autohealmetadata().status(), proto::AUTO_HEAL_SUCCESS);
  const auto& el = d.autohealmetadata().healedelements().at("e1");
  EXPECT_EQ(el.elementid(), 5);
  EXPECT_EQ(proto::AutoHealType_Name(el.healtype()), "GEN_AI_AUTOHEAL_V2");
  EXPECT_EQ(el.actiontype(), 0);
  EXPECT_EQ(proto::LocatorType_Name(el.originallocatortype()), "csspath");
  EXPECT_EQ(el.healedlocatortype(), 0);
  EXPECT_EQ(el.status(), proto::AUTO_HEAL_FAILURE);
  EXPECT_TRUE(el.islearned());
  // A finished step with unresolved metadata carries none.
  r.result = "SUCCESS";
  r.auto_heal_metadata = nlohmann::json::parse(R"({"healedElements":{}})");
  EXPECT_FALSE(ToStepResultDTO(r).has_autohealmetadata());
}

TEST(CaseMapping, ResultTexts) {
  std::vector<std::pair<std::string, mervana::ResultConstant>> cases = {
      {"SUCCESS", mervana::SUCCESS},
      {"FAILURE", mervana::FAILURE},
      {"QUEUED", mervana::QUEUED},
      {"STOPPED", mervana::STOPPED},
      {"PAUSED", mervana::PAUSED},
      {"RUNNING", mervana::RUNNING},
      {"NOT_EXECUTED", mervana::NOT_EXECUTED},
      {"", mervana::NOT_EXECUTED},
      {"ABORTED", mervana::NOT_EXECUTED}};
  for (const auto& [text, want] : cases) EXPECT_EQ(ResultConstantOf(text), want) << text;
  result::TestCaseResult rec;
  rec.ID = 1;
  rec.GroupResultID = 4;
  rec.Result = "FAILURE";
  rec.StartTime = 99;
  auto w = ToTestCaseResult(rec);
  EXPECT_EQ(w.groupresultid(), 4);
  EXPECT_FALSE(w.has_starttime());
}

TEST_F(NotifyTest, CaseNoticesNeedASnapshot) {
  bridge->MarkPaused(3);
  EXPECT_EQ(bridge->CaseQueue().Size(), 0u);
  result::TestCaseResult rec;
  rec.ID = 1;
  rec.Result = "SUCCESS";
  bridge->PublishCaseRunning(&rec);
  bridge->MarkPaused(3);
  EXPECT_EQ(bridge->CaseQueue().Size(), 2u);
  EXPECT_EQ(bridge->CaseSnapshot()->testcaseresult().result(), mervana::PAUSED);
  EXPECT_EQ(bridge->CaseSnapshot()->type(), "cv_24");
  bridge->PublishCaseResult(nullptr);
  EXPECT_EQ(bridge->CaseQueue().Size(), 2u);
}

// A full queue loses its oldest notices; the stream opened afterwards gets the snapshot (the
// newest notice) and then the queued ones, oldest first.
TEST_F(NotifyTest, FullQueueDropsTheOldest) {
  for (int i = 1; i <= 130; ++i) bridge->PublishStepResults(i, {});
  EXPECT_EQ(log.Count("debugger notify buffer full, dropping step event"), 2u);
  EXPECT_EQ(log.Entries("debugger notify buffer full, dropping step event").back()["dropped"], 2);
  std::vector<int64_t> seen;
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto st = bridge->StreamSteps(ctx, [&](const proto::TestStepStatusNotificationDTO& n) -> Status {
    seen.push_back(n.testcaseid());
    if (seen.size() == 129) bridge->Close();
    return Ok();
  });
  EXPECT_TRUE(st);
  ASSERT_EQ(seen.size(), 129u);
  EXPECT_EQ(seen[0], 130);
  EXPECT_EQ(seen[1], 3);
  EXPECT_EQ(seen.back(), 130);
}

TEST_F(NotifyTest, StreamsEndOnCloseOrCallEndAndPassSendErrors) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t(
      [&, c = ctx] { EXPECT_TRUE(bridge->StreamElements(c, [](const auto&) { return Ok(); })); });
  cancel();
  t.join();
  proto::ElementSearchNotificationDTO e;
  e.set_xpath("//x");
  bridge->PublishElement(e);
  auto st = bridge->StreamElements(Context::Background(),
                                   [](const auto&) -> Status { return Failf("client gone"); });
  EXPECT_FALSE(st);
  std::thread t2([&] {
    EXPECT_TRUE(bridge->StreamCases(Context::Background(), [](const auto&) { return Ok(); }));
  });
  bridge->Close();
  t2.join();
}

TEST_F(NotifyTest, ConsumesTheRunnersDebugEvents) {
  testutil::FakePeers peers;
  result::TestCaseResult rec;
  rec.ID = 1;
  bridge->PublishCaseRunning(&rec);
  (void)bridge->CaseQueue().Pop(Context::Background());

  std::vector<btagent::DebugEvent> events;
  auto add = [&](btagent::DebugEvent::Kind kind, std::string payload, int64_t step = 0) {
    auto& e = events.emplace_back();
    e.set_kind(kind);
    e.set_payload(std::move(payload));
    e.set_step_id(step);
  };
  proto::TestStepStatusNotificationDTO step;
  step.set_type("runner-step");
  proto::ElementSearchNotificationDTO el;
  el.set_xpath("//b");
  add(btagent::DebugEvent::KIND_PAUSED, "", 14);
  add(btagent::DebugEvent::KIND_STEP_RESULT, step.SerializeAsString());
  add(btagent::DebugEvent::KIND_STEP_RESULT, "");
  add(btagent::DebugEvent::KIND_CASE_RESULT, "\xff\xff\xff");
  add(btagent::DebugEvent::KIND_ELEMENT_SEARCH, el.SerializeAsString());
  add(btagent::DebugEvent::KIND_DEBUG_POINTS, "", 3);
  add(btagent::DebugEvent::Kind(42), "");
  peers.debug->SetEvents(events);

  auto runner = peers.Runner(log.logger);
  auto stream = runner->StreamDebugEvents(Context::Background(), "sess");
  ASSERT_TRUE(stream) << stream.error().Message();
  Consume(Context::Background(), **stream, *bridge, log.logger);

  EXPECT_EQ(bridge->CaseSnapshot()->testcaseresult().result(), mervana::PAUSED);
  EXPECT_EQ(bridge->StepSnapshot()->type(), "runner-step");
  EXPECT_EQ(bridge->StepQueue().Size(), 1u);
  EXPECT_EQ(bridge->ElementQueue().Pop(Context::Background())->xpath(), "//b");
  EXPECT_EQ(log.Count("execution paused"), 1u);
  EXPECT_EQ(log.Count("invalid case result payload"), 1u);
  EXPECT_EQ(log.Count("invalid step result payload"), 0u);
  EXPECT_EQ(log.Count("debug points updated"), 1u);
  EXPECT_EQ(log.Count("ignoring debug event"), 1u);
  EXPECT_EQ(log.Count("debug event stream ended with error"), 0u);
}

TEST(Launch, BuiltFromThePayload) {
  models::EnvironmentEntity env;
  auto n = BuildLaunch(env, "https://app.example");
  EXPECT_EQ(n.testcaseid(), 0);
  EXPECT_EQ(n.from(), "agent");
  EXPECT_EQ(n.type(), "cv_1");
  EXPECT_TRUE(n.isdebugmode());
  env.test_suites.resize(2);
  env.test_suites[0].test_cases.resize(1);
  env.test_suites[1].test_cases.resize(2);
  env.test_suites[1].test_cases[1].id = 42;
  env.project_id = 7;
  env.application_type = "WebApplication";
  n = BuildLaunch(env, "https://app.example");
  EXPECT_EQ(n.testcaseid(), 42);
  EXPECT_EQ(n.projectid(), 7);
  EXPECT_EQ(n.serverurl(), "https://app.example");
  EXPECT_EQ(n.applicationtype(), "WebApplication");
}

}  // namespace
}  // namespace corvalt::agent::debugger
