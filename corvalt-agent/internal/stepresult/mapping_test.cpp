/*
 * Checks the step result code from pure functions up to shared state. The first tests feed JSON
 * definitions and runner nodes to the data map and mapping functions and compare the exact text or
 * row fields that come back. The book tests then send execution events in order through a
 * ResultBook, where each check depends on the rows left by earlier events. The placeholder test
 * fills in steps without rows under live and then final rules. The last tests run the registry and
 * row encoding on several threads and check that copied rows stay independent after a change.
 */
#include "corvalt-agent/internal/stepresult/mapping.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "corvalt-agent/internal/stepresult/book.h"
#include "corvalt-agent/internal/stepresult/placeholder.h"
#include "corvalt-agent/internal/stepresult/registry.h"
#include "corvalt-agent/internal/stepresult/testdata.h"

namespace corvalt::agent::stepresult {
namespace {

// A failed decode is reported with its JSON and gives a null pointer. EXPECT is used because
// gtest's ASSERT macros return without a value and so cannot stand in a function that returns one.
EntityPtr Entity(std::string_view json) {
  auto e = DecodeStepEntity(json);
  EXPECT_TRUE(e) << json;
  return e ? *e : nullptr;
}

// Makes results repeatable: uuids run u1, u2 and so on, and the clock stands at 1000 seconds. The
// uuid function captures `this`, so an instance must stay where it was made and outlive whatever
// holds a pointer to its env.
struct FixedEnv {
  int n = 0;
  Env env{[this] { return fmt::format("u{}", ++n); },
          [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); }};
};

TEST(TestDataTest, DataMapFromStepDetails) {
  // Nulls go, step-details names become data-map names, a null dataMap gives none.
  EXPECT_EQ(
      ExtractDataMap(
          R"({"dataMap":{"testData":{"test-data":{"type":"raw","value":"x"},"gone":null},"k":1.50}})"),
      R"({"k":1.50,"testData":{"testData":{"type":"raw","value":"x"}}})");
  EXPECT_EQ(ExtractDataMap(R"({"dataMap":null})"), "");
  // Spelling decides the result: the dashed lower-case name becomes "sessionValue", while the
  // underscored one below becomes "sessionName". A name with no mapping passes through unchanged.
  EXPECT_EQ(ConvertTestDataKey("session-name"), "sessionValue");
  EXPECT_EQ(ConvertTestDataKey("Session_name"), "sessionName");
  EXPECT_EQ(ConvertTestDataKey("unknown-key"), "unknown-key");
  // A definition's own data map is used as it is.
  auto e = Entity(
      R"({"id":1,"dataMap":{"testData":{"test-data":null}},"stepDetails":{"dataMap":{"x":1}}})");
  EXPECT_EQ(ResolveEntityDataMap(e.get()), R"({"testData":{"test-data":null}})");
}

TEST(TestDataTest, BuiltAndOverlaidDataMaps) {
  // The type and the encryption mark are looked up by field name in the two side members, which do
  // not become entries themselves. The comparison is of text, so the order of the members in the
  // output matters too.
  EXPECT_EQ(
      BuildDataMap(
          R"({"testData":"a","__testDataTypes__":{"testData":"global"},"__encryptedKeys__":["testData"]})"),
      R"({"testData":{"testData":{"isEncrypted":true,"type":"global","value":"a"}}})");
  EXPECT_EQ(BuildDataMap(R"({"testData":5})"), "");  // a number is no text
  EXPECT_FALSE(BuildTestDataDetails(R"({"testData":5})", ""));
  // Only `value` is replaced, "old" by "new"; the neighbouring member z survives. The plain
  // parameter is what lands there, not the "R" listed for the same name under the resolved values.
  EXPECT_EQ(OverlayResolvedValues(R"({"testData":{"testData":{"value":"old","z":[1,2]}}})",
                                  R"({"testData":"new","__resolvedValues__":{"testData":"R"}})"),
            R"({"testData":{"testData":{"value":"new","z":[1,2]}}})");
  // Nothing to lay over: the data map comes back unchanged, byte for byte.
  EXPECT_EQ(OverlayResolvedValues(R"({ "testData" : {} })", R"({"other":"x"})"),
            R"({ "testData" : {} })");
}

TEST(TestDataTest, FieldDefinitionsWithResolvedLocators) {
  // The two ids differ in form, one text and one number, while the resolved locators are keyed by
  // text. The first locator repeats the "//a" that `el` already has, so the result equals the
  // input.
  RawMap defs = {{"el", R"({"uiIdentifierEntity":{"id":"12"},"uiIdentifierDefinition":"//a"})"},
                 {"other", R"({"uiIdentifierEntity":{"id":13},"uiIdentifierDefinition":"//b"})"}};
  auto same = BuildFieldDefinitionDetails(
      defs, R"({"__resolvedLocators__":{"12":{"type":"xpath","value":"//a"}}})");
  EXPECT_EQ(same, defs);
  // The numeric id 13 must match the text key "13". Only the definition's value changes, from
  // "//b" to "#b"; the locator's type is not written into the result, and `el` keeps its exact
  // text.
  auto changed = BuildFieldDefinitionDetails(
      defs, R"({"__resolvedLocators__":{"13":{"type":"css","value":"#b"}}})");
  EXPECT_EQ(changed.at("el"), defs.at("el"));
  EXPECT_EQ(changed.at("other"),
            R"({"uiIdentifierDefinition":"#b","uiIdentifierEntity":{"id":13}})");
  EXPECT_EQ(BuildFieldDefinitionDetails(defs, R"({"__resolvedLocators__":{}})"), defs);
  EXPECT_EQ(BuildFieldDefinitionDetails(defs, "{}"), defs);
}

// An empty message or error is left unset on the node rather than set to an empty string.
btagent::NDJSONNode Node(std::string status, std::string message = "", std::string error = "") {
  btagent::NDJSONNode n;
  n.set_node_name("Step_n1");
  n.set_node_type("Step");
  n.set_status(std::move(status));
  if (!message.empty()) n.set_message(message);
  if (!error.empty()) n.set_error(error);
  return n;
}

// The definition is only lent for the call, and a null EntityPtr becomes a null definition, which
// the tests use to map a "Step" node without one.
std::optional<TestCaseStepResult> Map(const btagent::NDJSONNode& node, const EntityPtr& e,
                                      const MappingSettings& s) {
  return MapNDJSONNodeToStepResultWithEntity(&node, e.get(), s);
}

TEST(MappingTest, ConditionsMessagesAndStatuses) {
  FixedEnv fe;
  MappingSettings s;
  s.env = &fe.env;
  // An IF that evaluates to false has still run properly, so the row's result is SUCCESS and the
  // node's FAILURE moves to the conditional result.
  auto cond_if = Entity(R"({"id":1,"conditionType":"CONDITION_IF"})");
  auto row = Map(Node("FAILURE"), cond_if, s);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->result, "SUCCESS");
  EXPECT_EQ(row->conditional_result, "FAILURE");
  EXPECT_EQ(row->is_condition_success, false);
  // An ELSE gets no such treatment: its failure stays a failure, and the lower-case status is
  // brought to upper case.
  auto cond_else = Entity(R"({"id":1,"conditionType":"CONDITION_ELSE"})");
  row = Map(Node("failure"), cond_else, s);
  EXPECT_EQ(row->result, "FAILURE");
  // On an optional, EXPECT_FALSE checks that no value is set. The IF row above holds the value
  // false instead, which is why that check compares with EXPECT_EQ.
  EXPECT_FALSE(row->is_condition_success);
  // Message and error are joined by a line break, but a text that occurs in both is kept once. A
  // status the mapping does not know, such as "passed", gives an empty result.
  EXPECT_EQ(Map(Node("x", "m", "e"), nullptr, s)->message, "m\ne");
  EXPECT_EQ(Map(Node("x", "m", "m"), nullptr, s)->message, "m");
  EXPECT_EQ(Map(Node("passed"), nullptr, s)->result, "");
  EXPECT_EQ(MapBTStatusToResult("SUCCESS"), "SUCCESS");
  EXPECT_EQ(MapBTStatusToResult("skipped"), "NOT_EXECUTED");
  // Without a definition a "Step" node still gives a row, as above, but a "ForLoop" node gives
  // none.
  btagent::NDJSONNode loop = Node("SUCCESS");
  loop.set_node_type("ForLoop");
  EXPECT_FALSE(MapNDJSONNodeToStepResultWithEntity(&loop, nullptr, s));
  // A WHILE condition step carries only the iteration as loop metadata.
  auto w = Entity(R"({"id":1,"conditionType":"LOOP_WHILE","iteration":"3","index":2})");
  row = Map(Node("SUCCESS"), w, s);
  ASSERT_TRUE(row->metadata->for_loop);
  EXPECT_EQ(row->metadata->for_loop->iteration, "3");
  EXPECT_FALSE(row->metadata->for_loop->index);
}

TEST(MappingTest, TimeOutRuleAndAddonKind) {
  FixedEnv fe;
  MappingSettings s;
  s.env = &fe.env;
  // With a global time-out of 60, a step waiting 30 is raised to 60 and marked. One waiting 10
  // keeps its 10 and the mark stays unset, until enforcing applies the global value to it as well.
  s.global_step_time_out_sec = 60;
  auto thirty = Entity(R"({"id":1,"waitTime":30})");
  auto row = Map(Node("SUCCESS"), thirty, s);
  EXPECT_EQ(row->is_global_time_out_applied, true);
  EXPECT_EQ(row->metadata->test_step->wait_time, 60);
  auto ten = Entity(R"({"id":1,"waitTime":10})");
  row = Map(Node("SUCCESS"), ten, s);
  EXPECT_FALSE(row->is_global_time_out_applied);
  EXPECT_EQ(row->metadata->test_step->wait_time, 10);
  s.enforce_time_out = true;
  row = Map(Node("SUCCESS"), ten, s);
  EXPECT_EQ(row->is_global_time_out_applied, true);

  auto addon =
      Entity(R"({"id":1,"type":"STEP_GROUP","mervanaPluginNlpEntity":{"id":9,"name":"N"}})");
  EXPECT_EQ(MapBTNodeTypeToResultType("Step", addon.get()), Type::kCustomFunction);
  // A condition outranks the add-on: the same step group type with CONDITION_IF maps to the IF
  // step group kind, not to a custom function.
  auto addon_if = Entity(
      R"({"id":1,"type":"STEP_GROUP","conditionType":"CONDITION_IF","mervanaPluginNlpId":9})");
  EXPECT_EQ(MapBTNodeTypeToResultType("Step", addon_if.get()), Type::kIfStepGroup);
  EXPECT_EQ(NewTestStepFromEntity(addon.get(), "a").mervana_plugin_nlp_entity,
            R"({"id":9,"name":"N"})");
}

TEST(MappingTest, TimesAndFileNames) {
  // The first case subtracts the two-hour offset, giving 01:04:05 UTC, and cuts the nanoseconds to
  // 123 ms. A fraction of .5 counts as 500 ms. Empty text and a blank in place of the T give no
  // time.
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {{"2026-01-02T03:04:05.123456789+02:00", 1767315845123},
               {"2026-01-02T03:04:05Z", 1767323045000},
               {"2026-01-02T03:04:05.5Z", 1767323045500},
               {"", std::nullopt},
               {"2026-01-02 03:04:05", std::nullopt}};
  for (const auto& c : cases) {
    auto t = ParseISOToEpochMillis(c.text);
    EXPECT_EQ(t ? std::optional<int64_t>(t->Millis()) : std::nullopt, c.ms) << c.text;
  }
  // The query has to go before the last slash is sought; otherwise the slash in "sig=a/b" would
  // give "b".
  EXPECT_EQ(ExtractFilenameFromURL("https://s/x/shots/a1.jpg?sig=a/b"), "a1.jpg");
  EXPECT_EQ(ExtractFilenameFromURL("https://s/x/"), "");
  EXPECT_EQ(ExtractFilenameFromURL("a1.jpg"), "");
}

// The step id travels only in the node name, so the book has to read 1 out of "Step_n1". Attempt 0
// leaves the retry field unset.
btagent::ExecutionEvent Ev(btagent::ExecutionEventType type, int64_t step, const char* status,
                           int64_t sec, int32_t attempt = 0) {
  btagent::ExecutionEvent ev;
  ev.set_type(type);
  ev.mutable_timestamp()->set_seconds(sec);
  ev.mutable_data()->set_node_name(fmt::format("Step_n{}", step));
  ev.mutable_data()->set_node_type("Step");
  ev.mutable_data()->set_status(status);
  if (attempt) ev.mutable_data()->set_retry_attempt(attempt);
  return ev;
}

TEST(BookTest, CompletionWithoutStartAndSharedScreenshotPath) {
  FixedEnv fe;
  auto e = Entity(R"({"id":1,"screenshotPath":"https://s/shots/one.jpg?x=1"})");
  BookConfig cfg;
  cfg.mapping.env = &fe.env;
  cfg.screenshot_option = "FAILED_STEPS";
  // The lookup gives one definition for whatever step is asked for. It captures `e` by reference,
  // so `e` has to outlive the book's use of it.
  cfg.lookup = [&](int64_t, const std::string&) -> std::shared_ptr<const StepEntityLite> {
    return e;
  };
  ResultBook book(cfg);
  auto done = Ev(btagent::EVENT_TYPE_NODE_FAILED, 1, "FAILURE", 100);
  done.mutable_data()->set_duration_ms(1234);
  book.Apply(done);
  ASSERT_EQ(book.rows().size(), 1u);
  // No start event was seen, so the start time stays unset. The end comes from the event's 100
  // seconds, and the duration is the 1234 ms the event reports.
  EXPECT_FALSE(book.rows()[0].start_time);
  EXPECT_EQ(book.rows()[0].end_time->Millis(), 100000);
  EXPECT_EQ(book.rows()[0].duration, 1234);
  EXPECT_EQ(book.rows()[0].screenshot_name, "one.jpg");
  // The second row of the same step cannot use the path again.
  auto out = book.CommitCompleted(
      *book.PrepareCompleted(Ev(btagent::EVENT_TYPE_NODE_FAILED, 1, "FAILURE", 101)));
  // The first row has used up the definition's path, so this one gets no URL and its file name is
  // built from its own uuid.
  EXPECT_EQ(out.screenshot_url, "");
  EXPECT_EQ(book.rows()[1].screenshot_name, book.rows()[1].uuid + ".jpg");
  // A passing row under FAILED_STEPS gets no screenshot name.
  book.Apply(Ev(btagent::EVENT_TYPE_NODE_COMPLETED, 1, "SUCCESS", 102));
  EXPECT_EQ(book.rows()[2].screenshot_name, "");
}

TEST(BookTest, RetryHangsUnderFirstAttempt) {
  FixedEnv fe;
  auto e = Entity(R"({"id":1,"noOfRetriesOnStepFailure":1})");
  BookConfig cfg;
  cfg.mapping.env = &fe.env;
  cfg.lookup = [&](int64_t, const std::string&) -> std::shared_ptr<const StepEntityLite> {
    return e;
  };
  ResultBook book(cfg);
  book.Apply(Ev(btagent::EVENT_TYPE_NODE_STARTED, 1, "RUNNING", 10, 1));
  book.Apply(Ev(btagent::EVENT_TYPE_NODE_FAILED, 1, "FAILURE", 11, 1));
  Rows live = book.rows();  // a copy taken between the attempts keeps its metadata
  book.Apply(Ev(btagent::EVENT_TYPE_NODE_STARTED, 1, "RUNNING", 12, 2));
  ASSERT_EQ(book.rows().size(), 2u);
  EXPECT_EQ(book.rows()[1].parent_result_uuid, book.rows()[0].uuid);
  EXPECT_EQ(book.rows()[1].indent, 1);
  book.Apply(Ev(btagent::EVENT_TYPE_NODE_COMPLETED, 1, "SUCCESS", 14, 2));
  ASSERT_EQ(book.rows().size(), 2u);
  const auto& first = book.rows()[0];
  // The retry is counted on the first attempt's row, both in its own field and in its metadata,
  // although the second attempt is what completed.
  EXPECT_EQ(first.retry_count, 1);
  EXPECT_EQ(first.metadata->test_step->retry_count, 1);
  EXPECT_EQ(book.rows()[1].result, "SUCCESS");
  // These events carry no duration, so it is taken from the attempt's own start and end: 14 - 12
  // seconds, or 2000 ms.
  EXPECT_EQ(book.rows()[1].duration, 2000);
  // The count must be written to a separate copy of the metadata; written in place, it would show
  // up in `live` too.
  EXPECT_FALSE(live[0].metadata->test_step->retry_count);
}

TEST(BookTest, ReusedElementDefinitions) {
  FixedEnv fe;
  BookConfig cfg;
  cfg.mapping.env = &fe.env;
  ResultBook book(cfg);
  // Nothing has run yet and the map is empty, so there is no row to patch and the call returns
  // false.
  EXPECT_FALSE(book.SetReusedFieldDefs(1, {}));
  book.Apply(Ev(btagent::EVENT_TYPE_NODE_COMPLETED, 1, "SUCCESS", 10));
  // A completed step: its first row is patched; its next completion takes the stored map.
  EXPECT_TRUE(book.SetReusedFieldDefs(1, {{"el", R"({"uiIdentifierDefinition":"#x"})"}}));
  EXPECT_EQ(book.rows()[0].field_definition_details->at("el"),
            R"({"uiIdentifierDefinition":"#x"})");
  auto out = book.CommitCompleted(
      *book.PrepareCompleted(Ev(btagent::EVENT_TYPE_NODE_COMPLETED, 1, "SUCCESS", 11)));
  EXPECT_TRUE(book.rows()[out.index].field_definition_details);
  EXPECT_TRUE(out.asset_eligible);
  EXPECT_EQ(out.step_id, 1);
  EXPECT_FALSE(book.RunningUUID(1));
}

TEST(PlaceholderTest, LiveAndFinalRules) {
  FixedEnv fe;
  ParsedSteps p = ParseStepEntities({
      R"({"id":1,"priority":"MINOR","noOfRetriesOnStepFailure":2})",
      R"({"id":2})",
      R"({"id":3,"conditionType":"CONDITION_IF","testCaseSteps":[{"id":4,"parentId":3}]})",
      R"({"id":5,"conditionType":"CONDITION_ELSE","parentId":3,"testCaseSteps":[{"id":6,"parentId":5}]})",
      R"({"id":7})",
  });
  std::set<int64_t> skipped = {2};
  // The context holds plain pointers to the parsed steps, the skipped set and the env, so all of
  // them must outlive the calls below.
  PlaceholderContext ctx;
  ctx.entities = &p.entities;
  ctx.step_order = &p.order;
  ctx.platform_skipped = &skipped;
  ctx.resolved_app_type = "WebApplication";
  ctx.env = &fe.env;
  // The given rows have uuids starting with "r" and placeholders get "u", so they cannot collide;
  // a placeholder's parent row is found by uuid. The rows carry no metadata, and
  // DetectTerminatingFailure counts a failed row without a test step as terminating.
  auto row = [](int64_t id, std::string result, std::optional<bool> cond = {}) {
    TestCaseStepResult r;
    r.step_id = id;
    r.uuid = fmt::format("r{}", id);
    r.result = std::move(result);
    r.is_condition_success = cond;
    r.indent = 0;
    return r;
  };
  auto find = [](const Rows& rows, int64_t id) {
    for (const auto& r : rows) {
      if (r.GetStepID() == id) return r;
    }
    return TestCaseStepResult{};
  };
  // Live: only step 1 ran. Step 2 lies after the last executed step: still pending.
  Rows live = AppendNotYetExecutedSteps({row(1, "SUCCESS")}, ctx);
  EXPECT_EQ(find(live, 2).result, "");
  // Live: the IF ran false. Its body and the ELSE get the condition message; step 2 now lies
  // before the last executed step and is settled for the platform.
  live = AppendNotYetExecutedSteps({row(1, "SUCCESS"), row(3, "SUCCESS", false)}, ctx);
  EXPECT_EQ(find(live, 2).message, "Step not applicable for WebApplication");
  EXPECT_EQ(find(live, 2).skip_exe, true);
  EXPECT_EQ(find(live, 4).message, kMsgCondition);
  // The skip mark in the metadata follows from `skip_exe` having a value at all; for a condition
  // that value is false.
  EXPECT_EQ(find(live, 4).metadata->test_step->skip_step_execution, true);
  // The live rules see only that parent 3 was false, and they are checked before the matched ELSE
  // rule, so step 5 counts as skipped here.
  EXPECT_EQ(find(live, 5).message, kMsgCondition);
  // Final: the ELSE of a false IF matched; a failed MINOR step with retries stops the rest.
  ctx.final_mode = true;
  Rows fin = AppendNotYetExecutedSteps({row(1, "FAILURE"), row(3, "SUCCESS", false)}, ctx);
  // The matched ELSE rule comes before the terminating one, so step 5 succeeds even though step 1
  // failed.
  EXPECT_EQ(find(fin, 5).result, "SUCCESS");
  EXPECT_EQ(find(fin, 5).message, kMsgElseMatched);
  EXPECT_EQ(find(fin, 7).message, kMsgMajorFailed);
  // The terminating rule leaves `skip_exe` unset, unlike the platform, condition and prerequisite
  // rules.
  EXPECT_FALSE(find(fin, 7).skip_exe);
  // The body placeholder 6 lands right after its ELSE placeholder, not at the end.
  size_t else_at = 0, body_at = 0;
  for (size_t i = 0; i < fin.size(); ++i) {
    if (fin[i].GetStepID() == 5) else_at = i;
    if (fin[i].GetStepID() == 6) body_at = i;
  }
  // Placeholder 5 was recorded as its step's last row, which is how 6 finds it as a parent. If
  // neither row were found, both positions would stay 0 and this check would fail.
  EXPECT_EQ(body_at, else_at + 1);
  // With this action no failure counts as terminating, so step 7 stays pending even under final
  // rules.
  ctx.recovery_action = "Run_Next_Step";
  fin = AppendNotYetExecutedSteps({row(1, "FAILURE")}, ctx);
  EXPECT_EQ(find(fin, 7).result, "");
}

TEST(RegistryTest, ConcurrentWritersAndReaders) {
  StepGroupInfoMap reg;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&reg, t] {
      for (int i = 0; i < 200; ++i) {
        auto info = std::make_shared<StepGroupExecInfo>();
        // Tree ids differ across threads because i stays below 1000, which gives the 4 * 200 = 800
        // entries expected at the end. The test case ids are shared by all four threads. Both
        // fields are set before Put, since other threads can reach the object from then on.
        info->tree_id = fmt::format("stepgroup-{}", t * 1000 + i);
        info->step_group_test_case_id = i;
        reg.Put(info->tree_id, info);
        (void)reg.Get(info->tree_id);
        (void)reg.FindByTestCaseID(i);
        (void)reg.LookupEntity(i, info->tree_id);
        (void)reg.All();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(reg.Len(), 800u);
}

// Renders on other tasks encode copies that share metadata with the stored rows, while the
// owner changes the stored rows (as the streamer does under its lock).
TEST(RecordTest, ConcurrentEncodingOfSharedRows) {
  Rows stored(50);
  for (size_t i = 0; i < stored.size(); ++i) {
    stored[i].uuid = fmt::format("u{}", i);
    stored[i].MutableTestStep().action = "a";
    stored[i].test_data_details = RawMap{{"k", R"({"v":1})"}};
  }
  std::mutex mu;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        Rows copy;
        {
          // The lock covers only the copying. Encoding runs after it is released, so a writer that
          // changed shared metadata in place would race with it.
          std::lock_guard lock(mu);
          copy = stored;
        }
        EXPECT_TRUE(MarshalDocument(copy));
      }
    });
  }
  // A hundred changes over 50 rows reach every row twice, so rows already changed once are changed
  // again while readers may hold copies.
  for (int i = 0; i < 100; ++i) {
    std::lock_guard lock(mu);
    stored[static_cast<size_t>(i) % stored.size()].MutableTestStep().retry_count = i;
  }
  for (auto& r : readers) r.join();
}

TEST(RecordTest, CopiesShareUntilChanged) {
  TestCaseStepResult a;
  a.MutableTestStep().action = "x";
  a.auto_heal_metadata = nlohmann::json::parse(R"({"a":[1,{"b":2}]})");
  TestCaseStepResult b = LiveSnapshot(a);
  // Both changes go through the snapshot: one through the metadata accessor, the other deep inside
  // a JSON value. Neither may reach `a`.
  b.MutableTestStep().action = "y";
  (*b.auto_heal_metadata)["a"][1]["b"] = 3;
  EXPECT_EQ(a.metadata->test_step->action, "x");
  EXPECT_EQ((*a.auto_heal_metadata)["a"][1]["b"], 2);
  // The encoded text follows a change of the value.
  EXPECT_NE(MarshalRecord(a).value().find(R"("action":"x")"), std::string::npos);
  // `a` has been encoded once by now, so a text kept from that encoding would still say "x".
  a.MutableTestStep().action = "z";
  EXPECT_NE(MarshalRecord(a).value().find(R"("action":"z")"), std::string::npos);
  // Raw members that are not JSON fail the encoding.
  a.api_step_result = "{not json";
  EXPECT_FALSE(MarshalRecord(a));
}

}  // namespace
}  // namespace corvalt::agent::stepresult
