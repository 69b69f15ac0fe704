// Queries and hooks of the streamer, and its dispatch, with the runner's events replayed in
// memory and the pages kept in memory.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvalt-agent/internal/engine/streamer/streamer.h"
#include "corvalt-agent/internal/stepresult/registry.h"
#include "foundation/json/nlohmann.h"
#include "testing/support/eventually.h"

namespace corvalt::agent::streamer {
namespace {

using nlohmann::json;

// Plays back a fixed list of events in order. Receive returns false, not an error, once the list
// is used up, which is how a stream ends normally.
class ListStream final : public EventStream {
 public:
  explicit ListStream(std::vector<btagent::ExecutionEvent> events) : events_(std::move(events)) {}
  Result<bool> Receive(btagent::ExecutionEvent& event) override {
    if (next_ >= events_.size()) return false;
    event = events_[next_++];
    return true;
  }
  void Close() override {}

 private:
  std::vector<btagent::ExecutionEvent> events_;
  size_t next_ = 0;
};

// A runner whose artifacts and capabilities are empty; its event stream is the test's.
class StreamOnlyClient : public BTRunnerClient {
 public:
  Result<btagent::GetArtifactResponse> GetArtifact(
      const Context&, const btagent::GetArtifactRequest&) const override {
    return btagent::GetArtifactResponse();
  }
  Result<btagent::GetDeviceCapabilitiesResponse> GetDeviceCapabilities(
      const Context&, std::string_view) const override {
    return btagent::GetDeviceCapabilitiesResponse();
  }
};

// Every call hands out a stream with its own copy of the events, so each replay begins at the
// first event and the client's list stays whole.
class ListClient final : public StreamOnlyClient {
 public:
  explicit ListClient(std::vector<btagent::ExecutionEvent> events) : events_(std::move(events)) {}
  Result<std::unique_ptr<EventStream>> StreamExecutionProgress(const Context&,
                                                               std::string_view) const override {
    return std::unique_ptr<EventStream>(std::make_unique<ListStream>(events_));
  }

 private:
  std::vector<btagent::ExecutionEvent> events_;
};

// Keeps the latest text of each page in memory. Writing a page again replaces its text but still
// adds to the count. The int64_t argument is ignored, so pages with the same number overwrite each
// other whatever result they belong to. The mutex lets a test read while uploads may still be
// running.
class Pages final : public PageSink {
 public:
  Status Put(const Context&, int64_t, int page, const std::string& json) override {
    std::lock_guard lock(mu_);
    ++puts_;
    stored_[page] = json;
    return Ok();
  }
  int puts() {
    std::lock_guard lock(mu_);
    return puts_;
  }
  // The map is ordered by page number, so joining the pages' arrays gives the rows in document
  // order.
  json Doc() {
    std::lock_guard lock(mu_);
    json out = json::array();
    for (const auto& [p, text] : stored_) {
      for (auto& r : json::parse(text)) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  int puts_ = 0;
  std::map<int, std::string> stored_;
};

// Records each batch it is sent and answers each entity with 900 plus its step id, so a test can
// predict the id that must turn up in the document: step 2 gets 902.
class Persister final : public upload::WebappStepResultPersister {
 public:
  Result<std::vector<upload::RelatedFieldsResponseEntity>> PersistStepResults(
      const Context&, std::string_view token,
      const std::vector<upload::RelatedFieldsRequestEntity>& entities) const override {
    std::lock_guard lock(mu_);
    calls.push_back(entities);
    EXPECT_EQ(token, "run-token");
    std::vector<upload::RelatedFieldsResponseEntity> out;
    for (const auto& e : entities) out.push_back({e.UUID, 900 + e.TestCaseStepID});
    return out;
  }
  // Mutable because PersistStepResults is const in the interface but has to record its calls.
  // Tests take this lock themselves before they read calls.
  mutable std::mutex mu_;
  mutable std::vector<std::vector<upload::RelatedFieldsRequestEntity>> calls;
};

// Builds a runner event whose time and node name both follow from the id. Step 2 is named
// "Step_n2" and is stamped one second after step 1, while the start and the end of the same step
// carry the same time. An empty status leaves the field unset.
btagent::ExecutionEvent Ev(btagent::ExecutionEventType type, int64_t id, std::string status = "",
                           std::string node_type = "Step") {
  btagent::ExecutionEvent ev;
  ev.set_type(type);
  ev.mutable_timestamp()->set_seconds(1767322800 + id);
  auto* d = ev.mutable_data();
  d->set_node_name(fmt::format("Step_n{}", id));
  d->set_node_type(node_type);
  if (!status.empty()) d->set_status(status);
  return ev;
}
btagent::ExecutionEvent Started(int64_t id) { return Ev(btagent::EVENT_TYPE_NODE_STARTED, id); }
// An attempt of a step the runner retries once per failure, up to `max` times.
btagent::ExecutionEvent Attempt(btagent::ExecutionEvent ev, int attempt, int max) {
  // The tests number attempts from 1 while max counts only the retries, so a step with max 2 can
  // reach attempt 3.
  ev.mutable_data()->set_retry_attempt(attempt);
  ev.mutable_data()->set_max_retries(max);
  return ev;
}
// Only "FAILURE" makes a failed event; any other status is sent as a completed one.
btagent::ExecutionEvent Done(int64_t id, std::string status = "SUCCESS") {
  return Ev(
      status == "FAILURE" ? btagent::EVENT_TYPE_NODE_FAILED : btagent::EVENT_TYPE_NODE_COMPLETED,
      id, status);
}

// Builds a step definition as JSON text. `extra` is pasted in just before the closing brace, so it
// must be empty or begin with a comma. The action is not escaped and must hold no quotes. Doubled
// braces are how fmt writes a literal brace.
std::string Step(int64_t id, std::string action, std::string extra = "") {
  return fmt::format(
      R"({{"id":{},"testCaseId":5,"action":"{}","type":"NLP_TEXT","priority":"MAJOR","stepOrder":{}{}}})",
      id, action, id, extra);
}

// Base of the hook tests. Run replays a list of events to its end and returns the streamer, so the
// hooks are then called on a settled state: a step that was started but never finished is still
// the running one.
class HooksTest : public ::testing::Test {
 protected:
  // Replays `events` to their end and waits for the event loop and the uploads it started.
  std::unique_ptr<Streamer> Run(std::vector<std::string> steps,
                                std::vector<btagent::ExecutionEvent> events,
                                std::function<void(StreamerConfig&)> tweak = nullptr) {
    StreamerConfig cfg;
    cfg.BTClient = std::make_shared<ListClient>(std::move(events));
    cfg.PageSinkOverride = pages_;
    cfg.SessionID = "s";
    cfg.TestCaseResultID = 1001;
    cfg.RunID = 77;
    cfg.AuthToken = "run-token";
    cfg.RawSteps = std::move(steps);
    cfg.ScreenshotOption = "NONE";
    // Runs after the defaults are set, so a test can replace any of them, the runner client
    // included.
    if (tweak) tweak(cfg);
    auto s = NewStreamer(std::move(cfg));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(s) << s.error().Message();
    (*s)->Start(Context::Background());
    (*s)->StopGraceful(std::chrono::seconds(30));
    EXPECT_FALSE((*s)->Wait());
    return std::move(*s);
  }
  // Waits for the uploads a hook started (the flush waits for them first).
  void Settle(Streamer& s) { (void)s.FlushAll(Context::Background()); }

  // Shared with the streamer through its config, so the pages stay readable from the test. Each
  // test gets a new fixture and so starts without pages.
  std::shared_ptr<Pages> pages_ = std::make_shared<Pages>();
};

// Step 2 is started and never completed, which makes it the one row a pending heal can attach to.
TEST_F(HooksTest, PendingAutoHealAttachesToTheRunningRowOnce) {
  auto s = Run({Step(1, "A"), Step(2, "B")}, {Started(1), Done(1), Started(2)});
  s->PushAutoHealPending(1, 55, "xpath", "//a");  // completed: nothing
  s->PushAutoHealPending(2, 66, "xpath", "//b");
  s->PushAutoHealPending(2, 67, "", "");  // already attached: nothing
  auto rows = s->AllResults();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].auto_heal_metadata);
  ASSERT_TRUE(rows[1].auto_heal_metadata);
  const json& meta = *rows[1].auto_heal_metadata;
  EXPECT_EQ(meta["stepResultUuid"], rows[1].uuid.str());
  const json& el = meta["healedElements"]["ui-identifier"];
  // Compares the whole object, so a missing or additional member fails too. Element 66 and "//b"
  // come from the first push for step 2, which shows that the later push of 67 replaced nothing.
  EXPECT_EQ(el, json::parse(R"({"elementId":66,"testCaseResultId":1001,"isLearned":false,
                               "originalLocatorType":"xpath","originalLocatorValue":"//b"})"));
  // An entry that is only pending does not count as resolved, and the collected metadata stays
  // empty although the row carries it.
  EXPECT_FALSE(stepresult::AutoHealMetaResolved(meta));
  EXPECT_TRUE(s->CollectAutoHealMetadata().empty());
  // The live document carries it before the step completes.
  auto live = s->RestructuredLiveResults();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_TRUE(live[1].auto_heal_metadata);
}

TEST_F(HooksTest, ReusedElementDefinitionsPatchTheFirstRowAndDispatch) {
  auto s = Run({Step(1, "A")}, {Started(1), Done(1)});
  Settle(*s);
  // Read only after the replay's own uploads have settled; otherwise a late page would be counted
  // as one that the hook caused.
  const int before = pages_->puts();
  s->SetReusedElementFieldDefs(1, {});
  Settle(*s);
  EXPECT_EQ(pages_->puts(), before) << "an empty map dispatches nothing";
  // The definition is passed as JSON text and has to arrive in the page as a nested object, not as
  // a string.
  s->SetReusedElementFieldDefs(1, {{"username", R"({"locator":"#u"})"}});
  Settle(*s);
  // The check above showed that a flush alone puts no page, so this one page comes from the
  // patched row.
  EXPECT_EQ(pages_->puts(), before + 1);
  auto doc = pages_->Doc();
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["fieldDefinitionDetails"], json::parse(R"({"username":{"locator":"#u"}})"));
}

TEST_F(HooksTest, FailuresCountUnlessIgnored) {
  // Each case is replayed through a streamer of its own. In the second one, steps 1 and 2 fail and
  // step 3 passes, so the expected id is 2: the latest failure, neither the first one nor the last
  // step that ran.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<btagent::ExecutionEvent> events;
    bool failed;
    int64_t last_failed_step;  // 0: none
  } cases[] = {
      {"passing steps", {Step(1, "A"), Step(2, "B")}, {Done(1), Done(2)}, false, 0},
      {"a failed step",
       {Step(1, "A"), Step(2, "B"), Step(3, "C")},
       {Done(1, "FAILURE"), Done(2, "FAILURE"), Done(3)},
       true,
       2},
      {"a failure of a step that ignores its result",
       {Step(1, "A", R"(,"ignoreStepResult":true)")},
       {Done(1, "FAILURE")},
       false,
       0},
      // Only a retried step's last attempt counts.
      {"a step that passes on its retry",
       {Step(1, "A"), Step(2, "B", R"(,"noOfRetriesOnStepFailure":2)"), Step(3, "C")},
       {Done(1), Attempt(Started(2), 1, 2), Attempt(Done(2, "FAILURE"), 1, 2),
        Attempt(Started(2), 2, 2), Attempt(Done(2, "FAILURE"), 2, 2), Attempt(Started(2), 3, 2),
        Attempt(Done(2), 3, 2), Done(3)},
       false,
       0},
      {"a step that fails its last retry too",
       {Step(1, "A"), Step(2, "B", R"(,"noOfRetriesOnStepFailure":1)"), Step(3, "C")},
       {Done(1), Attempt(Started(2), 1, 1), Attempt(Done(2, "FAILURE"), 1, 1),
        Attempt(Started(2), 2, 1), Attempt(Done(2, "FAILURE"), 2, 1), Done(3)},
       true,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Run(c.steps, c.events);
    EXPECT_EQ(s->HasNonIgnoredFailure(), c.failed);
    auto last = s->LastNonIgnoredFailure();
    // No step in the table has the id 0, so it can stand for "no failure" and one comparison
    // covers both outcomes.
    EXPECT_EQ(last ? last->GetStepID() : 0, c.last_failed_step);
  }
}

// Step 3 has only started, yet its action counts: a limit of 2 gives B and C, not A and B.
TEST_F(HooksTest, CompletedStepActionsAreTheLatestOldestFirst) {
  auto s = Run({Step(1, "A"), Step(2, "B"), Step(3, "C")}, {Done(1), Done(2), Started(3)});
  EXPECT_EQ(s->GetCompletedStepActions(2), (std::vector<std::string>{"B", "C"}));
  // A limit above the number of steps returns all of them.
  EXPECT_EQ(s->GetCompletedStepActions(9), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(s->GetCompletedStepActions(0).empty());
}

// Only the step that is running yields a context. Step 1 has completed, so it is not found,
// although its row still exists.
TEST_F(HooksTest, FailedStepLocatorContextOfTheRunningStep) {
  auto s = Run({Step(1, "A"), Step(2, "B")}, {Done(1), Started(2)});
  auto running = s->ResolveFailedStepLocatorContext(2);
  EXPECT_TRUE(running.Found);
  EXPECT_EQ(running.UUID, s->AllResults()[1].uuid);
  EXPECT_EQ(running.RunID, 77);
  EXPECT_EQ(running.TestCaseResultID, 1001);
  EXPECT_FALSE(s->ResolveFailedStepLocatorContext(1).Found);
  EXPECT_FALSE(s->WasFailedStepLocatorFired(2));
  s->MarkFailedStepLocatorFired(2);
  // An id of 0 is ignored: it still reads as not fired below, even after being marked.
  s->MarkFailedStepLocatorFired(0);
  EXPECT_TRUE(s->WasFailedStepLocatorFired(2));
  EXPECT_FALSE(s->WasFailedStepLocatorFired(0));
}

TEST_F(HooksTest, DroppedStepsLeaveTheRowsAndTheirRunningState) {
  auto s = Run({Step(1, "A"), Step(2, "B"), Step(3, "C")}, {Done(1), Done(2), Started(3)});
  s->DropResultsByStepIDs({2, 3});
  auto rows = s->AllResults();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].step_id, 1);
  // Step 3 was running when it was dropped. Had its running state stayed behind, this lookup would
  // hand out the uuid of a row that is gone.
  EXPECT_FALSE(s->ResolveFailedStepLocatorContext(3).Found);
}

TEST_F(HooksTest, RefreshedDefinitionsReplaceTheStepOrder) {
  auto s = Run({Step(1, "A"), Step(2, "B")}, {});
  EXPECT_EQ(s->StepOrder(), (std::vector<int64_t>{1, 2}));
  // The new list replaces the old one and is not merged with it, so step 2 disappears. The order
  // is that of the list, not of the stepOrder values, which would put step 1 before step 3.
  EXPECT_TRUE(s->RefreshStepEntities({Step(3, "C"), Step(1, "A")}, {}));
  EXPECT_EQ(s->StepOrder(), (std::vector<int64_t>{3, 1}));
  // A definition that cannot be parsed is refused as a whole, and the order from the previous
  // refresh stays in force.
  EXPECT_FALSE(s->RefreshStepEntities({"{not json"}, {}));
  EXPECT_EQ(s->StepOrder(), (std::vector<int64_t>{3, 1}));
}

TEST_F(HooksTest, RefreshedDefinitionsShapeTheNextRender) {
  // A live view over three plain steps; the definitions then make step 2 a FOR loop around step
  // 3, and the next view is built from those (what a render keeps of the definitions from one
  // render to the next is made again).
  auto s = Run({Step(1, "A"), Step(2, "B"), Step(3, "C")},
               {Started(1), Done(1), Started(3), Done(3), Started(3), Done(3)});
  // Each call renders the live view again, so calling it before and after the refresh compares two
  // renders of the same streamer.
  auto types = [&] {
    std::vector<std::string> out;
    for (const auto& r : s->RestructuredLiveResults()) out.push_back(r.result_type);
    return out;
  };
  // This render has to come before the refresh: it gives the streamer a chance to keep something
  // from the old definitions, which the second render must then not use.
  EXPECT_EQ(types(), (std::vector<std::string>{"NLP_TEXT", "NLP_TEXT", "NLP_TEXT"}));
  ASSERT_TRUE(s->RefreshStepEntities(
      {Step(1, "A"),
       R"({"id":2,"testCaseId":5,"action":"loop","type":"FOR_LOOP","conditionType":"LOOP_FOR",)"
       R"("stepOrder":2,"forLoopConditionsEntity":{"startIndex":1,"endIndex":2},)"
       R"("iterationChildSteps":[)" +
           Step(3, "C", R"(,"parentId":2)") + "]}"},
      {}));
  // The loop runs from 1 to 2, which gives one header and two iteration rows, each followed by its
  // own row of step 3. That step completed twice in the replay.
  EXPECT_EQ(types(), (std::vector<std::string>{"NLP_TEXT", "FOR_LOOP_HEADER", "FOR_LOOP",
                                               "NLP_TEXT", "FOR_LOOP", "NLP_TEXT"}));
}

TEST_F(HooksTest, ApiStepFieldsArePersistedWithEveryBatchAndCarryTheirIds) {
  auto persister = std::make_shared<Persister>();
  auto api = Done(2);
  api.mutable_data()->set_node_type("APIStep");
  api.mutable_data()->set_api_step_result_json(R"({"status":200})");
  auto s = Run({Step(1, "A"), Step(2, "B", R"(,"type":"API_STEP")")}, {Done(1), api, Started(3)},
               [&](StreamerConfig& cfg) { cfg.WebappPersister = persister; });
  (void)s->FlushAll(Context::Background());
  std::lock_guard lock(persister->mu_);
  // The loop below would pass without checking anything if no batch had been sent.
  ASSERT_FALSE(persister->calls.empty());
  for (const auto& call : persister->calls) {
    // Step 1 has no API result and must not appear in a batch.
    ASSERT_EQ(call.size(), 1u) << "only the row with an API-step result is sent";
    EXPECT_EQ(call[0].TestCaseStepID, 2);
    EXPECT_EQ(call[0].TestCaseResultID, 1001);
    EXPECT_EQ(call[0].APIStepResult, R"({"status":200})");
  }
  auto doc = pages_->Doc();
  bool found = false;
  for (const auto& r : doc) {
    // A row without an API result may lack the member or hold null; both are passed over.
    if (r.contains("apiStepResultId") && !r["apiStepResultId"].is_null()) {
      // 900 plus step id 2, as the persister answered.
      EXPECT_EQ(r["apiStepResultId"], 902);
      found = true;
    }
  }
  // Makes sure that some row did carry an id, since the loop alone would also accept a document
  // with none.
  EXPECT_TRUE(found) << doc.dump();
}

// Without steps and events the flush still succeeds, but it writes no page at all, not even one
// with an empty array.
TEST_F(HooksTest, NothingToRenderDispatchesNothing) {
  auto s = Run({}, {});
  EXPECT_TRUE(s->FlushAll(Context::Background()));
  EXPECT_EQ(pages_->puts(), 0);
  EXPECT_EQ(s->PagesCount(), 0);
}

TEST_F(HooksTest, ResultsChangedHookSeesEveryChangeAndTheDocumentMatchesIt) {
  // Filled by the hook without a lock. It is read only after Run has waited for the event loop to
  // end, and it is declared before the streamer so that it outlives it.
  std::vector<size_t> sizes;
  auto s = Run({Step(1, "A"), Step(2, "B")}, {Started(1), Done(1), Started(2)},
               [&](StreamerConfig& cfg) {
                 cfg.OnResultsChanged = [&](const Rows& rows) { sizes.push_back(rows.size()); };
               });
  // Starting step 1 adds a row, completing it changes that row in place, and starting step 2 adds
  // the second row.
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 1, 2}));
  (void)s->FlushAll(Context::Background());
  auto doc = pages_->Doc();
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[1]["result"], "FAILURE") << "a row still RUNNING at the end fails";
}

// ---- Hostile runner events and step groups ----

TEST_F(HooksTest, AnApiStepResultThatIsNotJsonCostsOnlyThatRowsDetails) {
  std::vector<std::string> steps;
  std::vector<btagent::ExecutionEvent> events;
  // Enough rows for two pages, so the test also shows that broken text in one row costs neither
  // its own page nor the next one.
  for (int64_t id = 1; id <= 150; ++id) {
    steps.push_back(Step(id, fmt::format("step {}", id)));
    auto done = Done(id);
    if (id == 7) {
      done.mutable_data()->set_node_type("APIStep");
      // Both payloads of step 7 are broken JSON: this object is never closed, and the array in the
      // next one ends with a brace.
      done.mutable_data()->set_api_step_result_json(R"({"status":200,)");
      done.mutable_data()->set_header_runtime_data_json(R"({"h":[1,2})");
    }
    // The neighbouring step has a valid payload, which must survive next to the broken one.
    if (id == 8) {
      done.mutable_data()->set_node_type("APIStep");
      done.mutable_data()->set_api_step_result_json(R"({"status":201})");
    }
    events.push_back(done);
  }
  auto s = Run(steps, events);
  ASSERT_TRUE(s->FlushAll(Context::Background()));
  EXPECT_EQ(s->PagesCount(), 2);
  auto doc = pages_->Doc();
  ASSERT_EQ(doc.size(), 150u);
  // Rows follow the steps from 1 on, so index 6 is step 7.
  const json& bad = doc[6];
  EXPECT_EQ(bad["result"], "SUCCESS");
  EXPECT_EQ(bad["stepNumber"], "7");
  // The broken details are left out altogether, not written as null, while the row keeps its
  // result and its number.
  EXPECT_FALSE(bad.contains("apiStepResult")) << bad.dump();
  EXPECT_FALSE(bad["metadata"].contains("headerRuntimeData")) << bad.dump();
  EXPECT_EQ(doc[7]["apiStepResult"], json::parse(R"({"status":201})"));
}

// A step group's rows reach the streamer as events that name the group's tree. The registry entry
// under the same tree id says which result they belong to: 5005 for the group, while the hosting
// case has 1001.
TEST_F(HooksTest, StepGroupRowsAreSavedAndCountedUnderTheGroupsResultId) {
  auto registry = stepresult::NewStepGroupInfoMap();
  auto info = std::make_shared<stepresult::StepGroupExecInfo>();
  info->tree_id = "stepgroup-9";
  info->step_group_test_case_id = 9;
  info->result_id = 5005;
  info->host_step_id = 1;
  info->host_test_case_result_id = 1001;
  registry->Put(info->tree_id, info);
  std::vector<btagent::ExecutionEvent> events = {Done(1, "SUCCESS")};
  // The event of step 1 stands for the group node itself and belongs to the case, so it has no
  // source tree id.
  events[0].mutable_data()->set_node_type("StepGroup");
  for (int64_t id = 101; id <= 350; ++id) {
    auto done = Done(id);
    // The link to the registry entry: it must equal the tree_id under which the entry was put.
    done.mutable_data()->set_source_tree_id("stepgroup-9");
    if (id == 120) {
      done.mutable_data()->set_node_type("APIStep");
      done.mutable_data()->set_api_step_result_json(R"({"status":204})");
    }
    events.push_back(done);
  }
  auto persister = std::make_shared<Persister>();
  auto s = Run({Step(1, "group", R"(,"type":"STEP_GROUP","stepGroupId":9)")}, events,
               [&](StreamerConfig& cfg) {
                 cfg.StepGroupInfos = registry;
                 cfg.WebappPersister = persister;
               });
  ASSERT_TRUE(s->FlushAll(Context::Background()));
  {
    std::lock_guard lock(persister->mu_);
    bool final_seen = false;
    for (const auto& call : persister->calls) {
      for (const auto& e : call) {
        // The API step can be sent in several batches, and each time it has to carry the group's
        // result id.
        if (e.TestCaseStepID != 120) continue;
        EXPECT_EQ(e.TestCaseResultID, 5005) << "the group's API step belongs to the group";
        final_seen = true;
      }
    }
    EXPECT_TRUE(final_seen);
  }
  // 250 rows of the group fill three pages; the case's own document one.
  EXPECT_EQ(s->PagesCount(), 3);
}

TEST_F(HooksTest, FinalFlushWaitsForAllCapturesWithinOneDeadline) {
  // A runner that never hands out an artifact: each capture waits until it is cancelled.
  class SilentRunner final : public BTRunnerClient {
   public:
    // The events are played by an inner ListClient; only the artifact requests behave differently.
    explicit SilentRunner(std::vector<btagent::ExecutionEvent> events) : list_(std::move(events)) {}
    Result<std::unique_ptr<EventStream>> StreamExecutionProgress(
        const Context& ctx, std::string_view id) const override {
      return list_.StreamExecutionProgress(ctx, id);
    }
    Result<btagent::GetArtifactResponse> GetArtifact(
        const Context& ctx, const btagent::GetArtifactRequest&) const override {
      ++started;
      // The sleep stands for a runner that never answers. It ends early when the context is
      // cancelled, and only then is the capture counted as cancelled.
      ctx.SleepFor(std::chrono::hours(1));
      if (ctx.Done()) ++cancelled;
      return Fail(Error::New("no artifact"));
    }
    Result<btagent::GetDeviceCapabilitiesResponse> GetDeviceCapabilities(
        const Context&, std::string_view) const override {
      return btagent::GetDeviceCapabilitiesResponse();
    }
    ListClient list_;
    // Atomic because captures may run at the same time on two workers, and mutable because
    // GetArtifact is const.
    mutable std::atomic<int> started{0}, cancelled{0};
  };
  class NoWebapp final : public upload::WebappRawClient {
   public:
    Result<webapp::Response> Post(const Context&, std::string_view, std::string_view,
                                  std::string_view) const override {
      return Fail(Error::New("unexpected"));
    }
    Result<webapp::Response> PutRaw(const Context&, std::string_view, std::string_view,
                                    std::string) const override {
      return Fail(Error::New("unexpected"));
    }
  };
  // Begins with a comma because Step pastes it in after the last member.
  const std::string a11y = R"(,"accessibilityEnabled":true,"accessibilityTestingDetailsEntity":{})";
  std::vector<btagent::ExecutionEvent> events;
  std::vector<std::string> steps;
  for (int64_t id = 1; id <= 4; ++id) {
    steps.push_back(Step(id, "look", a11y));
    events.push_back(Done(id));
  }
  auto runner = std::make_shared<SilentRunner>(events);
  // The event list given to Run is empty because the config change replaces Run's client with the
  // silent runner, which holds the events.
  auto s = Run(steps, {}, [&](StreamerConfig& cfg) {
    cfg.BTClient = runner;
    cfg.IsAccessibilityTestEnabled = true;
    cfg.AccessibilityApiKey = "key";
    cfg.WebappClient = std::make_shared<NoWebapp>();
    // Two workers for four steps leave two captures waiting in the queue, and the short wait below
    // makes the deadline pass while the first two still sleep.
    cfg.A11yWorkers = 2;
    cfg.A11yFlushWait = std::chrono::milliseconds(50);
  });
  ASSERT_TRUE(s->FlushAll(Context::Background()));
  // Two captured at once, two queued: the running ones are cancelled at the shared deadline and
  // the queued ones start already cancelled; none is left holding the flush.
  EXPECT_EQ(runner->cancelled.load(), runner->started.load());
  // The captures are lost, but the rows of all four steps are still in the document.
  EXPECT_EQ(pages_->Doc().size(), 4u);
}

// The definitions are parsed when the streamer is created, so the error comes back from
// NewStreamer before anything is started. Only the start of the message is compared, which leaves
// the parser's own wording free.
TEST(StreamerConfigTest, UndecodableStepDefinitionsAreRefused) {
  StreamerConfig cfg;
  cfg.RawSteps = {"[1,2"};
  auto s = NewStreamer(std::move(cfg));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("parsing step entities: ")) << s.error().Message();
}


// The runner's events given one at a time, each once the test lets it go; the stream then ends
// (or stays silent until it is cancelled).
class PacedStream final : public EventStream {
 public:
  // State shared by the test and the stream, all of it guarded by mu. The one condition variable
  // serves both directions, the stream waiting for events and the test waiting for the stream, so
  // every change has to notify all waiters.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<btagent::ExecutionEvent> released;
    size_t asked = 0;  // Receive calls so far
    bool ended = false;
    bool cancelled = false;
  };
  // The callback holds its own shared pointer to the gate and not the stream, so the gate stays
  // alive for as long as the callback does.
  PacedStream(std::shared_ptr<Gate> gate, const Context& ctx)
      : gate_(std::move(gate)), on_cancel_(ctx.OnCancel([g = gate_] {
          std::lock_guard lock(g->mu);
          g->cancelled = true;
          g->cv.notify_all();
        })) {}
  Result<bool> Receive(btagent::ExecutionEvent& event) override {
    std::unique_lock lock(gate_->mu);
    // Each call claims the next position: the first call waits for released[0], the second for
    // released[1]. Raising the count also wakes a test that waits for the loop to ask again.
    const size_t index = gate_->asked++;
    gate_->cv.notify_all();
    gate_->cv.wait(lock, [&] {
      return gate_->cancelled || gate_->ended || index < gate_->released.size();
    });
    // Cancellation wins over events that are still waiting and is reported as an error. A stream
    // that has ended first hands out everything released and only then returns false.
    if (gate_->cancelled) return Failf("cancelled");
    if (index >= gate_->released.size()) return false;
    event = gate_->released[index];
    return true;
  }
  void Close() override {}

 private:
  // Must stay declared before on_cancel_, whose initialiser copies this pointer; members are
  // initialised in the order of their declaration.
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<Context::Callback> on_cancel_;
};

class PacedClient final : public StreamOnlyClient {
 public:
  explicit PacedClient(std::shared_ptr<PacedStream::Gate> gate) : gate_(std::move(gate)) {}
  Result<std::unique_ptr<EventStream>> StreamExecutionProgress(const Context& ctx,
                                                               std::string_view) const override {
    return std::unique_ptr<EventStream>(std::make_unique<PacedStream>(gate_, ctx));
  }

 private:
  std::shared_ptr<PacedStream::Gate> gate_;
};

// When the execution call returns, the runner has sent every event, but a busy machine may take
// longer than the grace to read them: a stream that keeps delivering is read to its end, so the
// failure it brings last still fails the case; a stream that falls silent is cut after the grace.
TEST_F(HooksTest, AStreamStillDeliveringIsReadToItsEndAndASilentOneIsCut) {
  constexpr auto kGrace = std::chrono::milliseconds(500);
  for (const bool falls_silent : {false, true}) {
    auto gate = std::make_shared<PacedStream::Gate>();
    StreamerConfig cfg;
    cfg.BTClient = std::make_shared<PacedClient>(gate);
    cfg.PageSinkOverride = pages_;
    cfg.SessionID = "s";
    cfg.TestCaseResultID = 1001;
    cfg.RunID = 77;
    cfg.AuthToken = "run-token";
    cfg.RawSteps = {Step(1, "A")};
    cfg.ScreenshotOption = "NONE";
    auto s = NewStreamer(std::move(cfg));
    ASSERT_TRUE(s) << s.error().Message();
    (*s)->Start(Context::Background());
    // Hands over one event and returns only when the loop has come back for the next. After the
    // first release one event is out, so it waits until two calls have been made. Cancellation
    // also ends the wait; without that, a stream cut too early would hang the test.
    auto release = [&](btagent::ExecutionEvent ev) {
      std::unique_lock lock(gate->mu);
      gate->released.push_back(std::move(ev));
      gate->cv.notify_all();
      // Until the loop has taken it and asks for the next.
      gate->cv.wait(lock,
                    [&] { return gate->cancelled || gate->asked > gate->released.size(); });
    };
    // Taken in before the stop is called, so the step is already running when the grace begins.
    release(Started(1));
    std::atomic<bool> stopped{false};
    // Read before the thread starts, so it is never later than the actual call to StopGraceful.
    const SteadyTime stop_called = SteadyClock::now();
    // StopGraceful blocks until the stream has ended or is cut, and this thread has to go on
    // feeding events meanwhile.
    std::thread stopper([&] {
      (*s)->StopGraceful(kGrace);
      stopped = true;
    });
    if (falls_silent) {
      // Nothing more comes: the stream is cut (a silent stream never ends by itself).
      EXPECT_TRUE(corvalt::testing::Eventually([&] { return stopped.load(); }));
      {
        std::lock_guard lock(gate->mu);
        // If the stream was not cut in time, this lets it end by itself, so that the join below
        // cannot hang after a failed check.
        gate->ended = true;
        gate->cv.notify_all();
      }
      stopper.join();
      EXPECT_FALSE((*s)->Wait());
      std::lock_guard lock(gate->mu);
      // Shows that the stream was cancelled and did not merely end through the flag set above.
      EXPECT_TRUE(gate->cancelled);
      continue;
    }
    // Events keep coming, one as soon as the loop asks, for three times the grace.
    btagent::ExecutionEvent progress;
    // An event that belongs to no step: it only shows that the stream is still delivering.
    progress.set_type(btagent::EVENT_TYPE_UNSPECIFIED);
    progress.mutable_data()->set_node_name("heartbeat");
    while (SteadyClock::now() < stop_called + 3 * kGrace) release(progress);
    // Sent at least 1500 ms after the stop was called, three times the grace of 500 ms, so a plain
    // time limit would have lost it.
    release(Done(1, "FAILURE"));
    {
      std::lock_guard lock(gate->mu);
      // The end is signalled only after the failure has been taken, and the stopper can then
      // return by itself.
      gate->ended = true;
      gate->cv.notify_all();
    }
    stopper.join();
    EXPECT_FALSE((*s)->Wait()) << "the stream was cut while it delivered";
    EXPECT_TRUE((*s)->HasNonIgnoredFailure()) << "the failure that came last was lost";
  }
}

}  // namespace
}  // namespace corvalt::agent::streamer
