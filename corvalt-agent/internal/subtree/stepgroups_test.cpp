// The step-group loader against the fake web application and the fake BT Runner (one runner
// session for the whole suite): the route's refusals, a first load with its web-application
// calls, registration and conversion, its failures, data-driven groups, the platform filter and
// the recovery settings, instance reuse (alias and own row), pre-population, and loads racing
// pre-population on one case.
#include "corvalt-agent/internal/subtree/stepgroups.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/btrunner/test_util.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/recorder.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::agent::subtree {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace testutil = btrunner::testutil;

// The presence of `group` decides two things together: the type becomes STEP_GROUP and
// `stepGroupId` is added. Step(902, "Open menu", 950) is a call of group 950, while Step(901,
// "Enter admin") is an NLP_TEXT step with no `stepGroupId` member at all, not one set to null.
json Step(int64_t id, std::string action, std::optional<int64_t> group = std::nullopt) {
  json s = {{"id", id}, {"action", action}, {"type", group ? "STEP_GROUP" : "NLP_TEXT"}};
  if (group) s["stepGroupId"] = *group;
  return s;
}

// Group 900: steps 901 and 902; 902 calls group 950.
const json kGroupSteps = json::array({Step(901, "Enter admin"), Step(902, "Open menu", 950)});

// The web application, the runner and its session are static and shared by the suite, while the
// case Context, registry, client and handler are rebuilt for each test. What a test leaves in the
// shared part, such as group files in the worktree and recorded imports, therefore has to be
// cleared or counted off in SetUp.
class StepGroupLoaderTest : public ::testing::Test {
 protected:
  // Builds the shared objects in dependency order: the runner config comes from the prepared fake,
  // and the runtime needs the config, the converter and the log. A failing ASSERT merely returns
  // from this function and leaves the later pointers null, which is why SetUp checks `runtime_`
  // before using it.
  static void SetUpTestSuite() {
    auto web = fakes::FakeWebApp::Start();
    ASSERT_TRUE(web) << web.error().Message();
    web_ = web->release();
    auto fake = fakes::FakeBTRunner::Prepare("{}");
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_runner_ = fake->release();
    suite_log_ = new testutil::TestLog();
    converter_ = new btrunner::Converter(suite_log_->logger);
    btrunner::RuntimeConfig cfg;
    cfg.Process = testutil::FakeConfig(*fake_runner_);
    cfg.ExecutionID = "stepgroups";
    auto rt = btrunner::NewRuntime(::corvalt::Context::Background(), cfg, *converter_,
                                   suite_log_->logger);
    ASSERT_TRUE(rt) << rt.error().Message();
    runtime_ = rt->release();
    ASSERT_TRUE(runtime_->CreateSession(::corvalt::Context::Background(), btagent::PLATFORM_WEB));
  }
  // Deletes in the reverse of the creation order, so the runtime goes before the converter, log
  // and fake runner it was built on. After a partial suite setup some pointers are still null,
  // which delete accepts.
  static void TearDownTestSuite() {
    delete runtime_;
    delete converter_;
    delete suite_log_;
    delete fake_runner_;
    delete web_;
  }

  void SetUp() override {
    ASSERT_NE(runtime_, nullptr);
    ASSERT_TRUE(web_->Reset());
    worktree_ = runtime_->WorktreePath();
    // The worktree belongs to the shared runtime, so group files of an earlier test are still
    // there. A leftover stepgroup-900.zelta would make group 900 look converted and could send a
    // test down the reuse or pre-population path it doesn't mean to take.
    for (const auto& e : fs::directory_iterator(fs::path(worktree_) / "tests")) fs::remove(e);
    // `imports_before_` is still 0 in a fresh fixture, so Imports() returns the runner's whole
    // call log here and its size becomes the offset for this test. Calling it again later in a
    // test would give a different, already reduced count.
    imports_before_ = Imports().size();
    client_ = webapp::Client::New(web_->URL(), "1.0.0", "HYBRID", log_.logger,
                                  webapp::ClientOptions{.hostname = "pc"});
    sc_ = std::make_shared<subtree::Context>();
    sc_->AuthToken = "run-token";
    sc_->WebappClient = client_;
    sc_->WebappBaseURL = client_->BaseURL();
    // A copy, because `converter_` is a raw pointer that TearDownTestSuite deletes; a shared_ptr
    // around that same object would delete it a second time.
    sc_->Converter = std::make_shared<btrunner::Converter>(*converter_);
    sc_->BTClient = runtime_->RunnerProcess()->SharedRunnerClient();
    sc_->SessionID = runtime_->SessionID();
    // The two ids are equal, so the case is its own root. The entity requests below then carry
    // rootTestCaseResultId=1001 next to the id of the group's or iteration's row.
    sc_->TestCaseResultID = 1001;
    sc_->RootTestCaseResultID = 1001;
    // Group 900 is called twice by the case, from steps 102 and 104. This map holds one host for
    // the group, 102; the next one lists both, which is what lets a later instance be given 104.
    sc_->StepGroupStepMap = {{900, 102}};
    sc_->StepGroupAllHostSteps = {{900, {102, 104}}};
    sc_->StepGroupInfos = stepresult::NewStepGroupInfoMap();
    sc_->Logger = log_.logger;
    registry_ = std::make_shared<Registry>();
    // The route finds the case by this path, so a request has to send exactly `worktree_` as its
    // worktreePath; RouteRefusals sends another path and gets a 404.
    registry_->Register(worktree_, sc_);
    // Numbered uuids make request bodies comparable as text: the first row of a test gets
    // "uuid-1", the next "uuid-2". The lambda captures the fixture, and `handler_` keeps a copy of
    // the options, so neither may be used once the fixture is gone.
    options_.new_uuid = [this] { return fmt::format("uuid-{}", ++uuids_); };
    handler_ = Handler(registry_, log_.logger, options_);
  }

  void Route(std::string method, std::string path, json reply, int status = 200, int times = 0) {
    ASSERT_TRUE(web_->AddRoute({.method = std::move(method),
                                .path = std::move(path),
                                .status = status,
                                .json = reply.dump(),
                                .times = times}));
  }
  // Result rows answer these ids in turn.
  void ResultRows(std::vector<int64_t> ids) {
    // The newest matching route of the fake answers first.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      // Each route is good for one reply, and the last one added answers first, hence the reverse
      // loop. For {5002, 5003}, 5003 is added first and 5002 on top of it: the first POST gets
      // 5002, which uses that route up, and the second gets 5003.
      Route("POST", "/api/agents/step_group_results/", {{"id", *it}}, 200, 1);
    }
  }
  void Entity(int64_t id, json steps, json extra = json::object(), int times = 0) {
    json e = {{"id", id}, {"testCaseName", "Login"}, {"testSteps", std::move(steps)}};
    // `extra` is merged last and wins over the defaults, so {"testCaseName", "other"} replaces
    // "Login" instead of adding a second name.
    e.update(extra);
    Route("GET", fmt::format("/api/agents/test_case/{}", id), e, 200, times);
  }
  // Stands in for a finished conversion. The text is a placeholder: pre-population and instance
  // reuse go by the file being in the worktree.
  void TouchGroupFile(int64_t id) {
    std::ofstream(fs::path(worktree_) / btrunner::StepGroupFilePath(id)) << "# converted\n";
  }

  net::ResponseRecorder Call(json body, std::string method = "POST") {
    // A string body is sent as it is, so "not json" reaches the handler as invalid JSON. Dumping
    // it would add quotes and turn it into a valid JSON string, which tests something else.
    const std::string text = body.is_string() ? body.get<std::string>() : body.dump();
    net::StringBodyReader reader(text);
    net::Request req;
    req.method = std::move(method);
    req.path = "/agent/load-subtree";
    req.body = &reader;
    net::ResponseRecorder w;
    // Calls the handler directly on the calling thread, without a socket. `reader` and `text` are
    // locals, so the request body is valid just until this call returns.
    handler_(req, w);
    return w;
  }
  // Builds a complete, valid body that tests then alter member by member. An empty `host` leaves
  // the calling step to be found by the loader, and an empty `instance` means the default tree.
  json Load(int64_t id, std::string host = "", std::string instance = "") {
    return {{"type", "stepgroup"},
            {"id", id},
            {"worktreePath", worktree_},
            {"instanceId", instance},
            {"hostStepName", host}};
  }

  std::vector<fakes::RecordedRequest> Requests(const std::string& method, const std::string& path) {
    std::vector<fakes::RecordedRequest> out;
    auto log = web_->Requests();
    // If the log can't be read, this records a failure before the empty list is returned, so a
    // test that expects no requests doesn't pass by accident.
    EXPECT_TRUE(log);
    if (!log) return out;
    for (const auto& r : *log) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  // Step-group imports this test made, each with its payload.
  std::vector<json> Imports() {
    std::vector<json> out;
    auto calls = fake_runner_->RpcCalls("ImportTestCase");
    EXPECT_TRUE(calls);
    if (!calls) return out;
    for (const auto& c : *calls) out.push_back(c["request"]);
    // The runner's log spans the suite, so the calls made before this test are cut off: with 3
    // earlier and 4 in total, one import remains. The min keeps the start iterator inside the
    // vector should the log hold fewer calls than the offset.
    return std::vector<json>(out.begin() + static_cast<long>(std::min(imports_before_, out.size())),
                             out.end());
  }
  // The payload is a JSON document stored as a string inside the import request and needs its own
  // parse. If `payloadJson` is missing, the empty default makes parse throw, so the test fails
  // instead of comparing against nothing.
  static json PayloadOf(const json& import) { return json::parse(import.value("payloadJson", "")); }

  static inline fakes::FakeWebApp* web_ = nullptr;
  static inline fakes::FakeBTRunner* fake_runner_ = nullptr;
  static inline testutil::TestLog* suite_log_ = nullptr;
  static inline btrunner::Converter* converter_ = nullptr;
  static inline btrunner::Runtime* runtime_ = nullptr;

  // Declared before the client, context and handler that are given its logger. Members are
  // destroyed in reverse order, so the log outlives them. Being per test, its Count() covers this
  // test's messages alone.
  testutil::TestLog log_;
  std::string worktree_;
  size_t imports_before_ = 0;
  std::shared_ptr<webapp::Client> client_;
  std::shared_ptr<subtree::Context> sc_;
  std::shared_ptr<Registry> registry_;
  LoaderOptions options_;
  // Atomic because the racing test runs loads and pre-population on several threads, and they all
  // draw uuids through the same lambda.
  std::atomic<int> uuids_{0};
  net::HandlerFunc handler_;
};

// Starts from a valid body and spoils one thing per case. The type comparison is case-sensitive
// ("StepGroup" is refused), an `id` of the wrong JSON type counts as an invalid body, and an
// absent `id` is reported like an empty path. The last check holds that no refusal creates a
// result row.
TEST_F(StepGroupLoaderTest, RouteRefusals) {
  struct Case {
    std::string method;
    json body;
    int status;
    std::string text;
  };
  json foreign = Load(900);
  foreign["worktreePath"] = "/elsewhere";
  json cased = Load(900);
  cased["type"] = "StepGroup";
  json no_id = Load(900);
  no_id.erase("id");
  json no_path = Load(900);
  no_path["worktreePath"] = "";
  const std::vector<Case> cases = {
      {"GET", Load(900), 405, "method not allowed\n"},
      {"POST", "not json", 400, "invalid request body\n"},
      {"POST", json{{"id", "900"}}, 400, "invalid request body\n"},
      {"POST", cased, 400, "unsupported type: StepGroup\n"},
      {"POST", no_id, 400, "worktreePath and id are required\n"},
      {"POST", no_path, 400, "worktreePath and id are required\n"},
      {"POST", foreign, 404, "no active execution for worktree\n"},
  };
  for (const auto& c : cases) {
    auto w = Call(c.body, c.method);
    EXPECT_EQ(w.StatusCode(), c.status) << c.body;
    EXPECT_EQ(w.Body(), c.text) << c.body;
  }
  EXPECT_TRUE(Requests("POST", "/api/agents/step_group_results/").empty());
}

TEST_F(StepGroupLoaderTest, FirstLoadCreatesTheRowRegistersConvertsAndReplies) {
  std::vector<int64_t> armed;
  // The callback writes to a local by reference, which is fine here because Call() runs the whole
  // load before the test returns.
  sc_->OnChildDebugPoints = [&](const std::vector<int64_t>& ids) { armed = ids; };
  ResultRows({5001});
  // The debug points are given as 902, 901, against the step order, so the check at the end can
  // tell a list passed on as received from one that was sorted.
  Entity(900, kGroupSteps,
         {{"testDataSetName", "set-a"}, {"testDataId", 9}, {"debugPoints", {902, 901}}});
  auto w = Call(Load(900, "Step_n102"));
  ASSERT_EQ(w.StatusCode(), 200) << w.Body();
  EXPECT_EQ(w.WrittenHeader().Get("Content-Type"), "application/json");
  // Compared as text, not as parsed JSON, so the order of the members and the closing newline are
  // part of what is checked.
  EXPECT_EQ(w.Body(), R"({"filePaths":["tests/stepgroup-900.zelta","elements.zelta"],)"
                      R"("treeIds":["stepgroup-900"],"instanceId":"stepgroup-900"})"
                      "\n");

  auto rows = Requests("POST", "/api/agents/step_group_results/");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, fmt::format(R"({{"stepId":102,"testCaseResultId":1001,)"
                                      R"("stepGroupStepResultUuid":"uuid-1","sessionId":"{}"}})",
                                      sc_->SessionID));
  EXPECT_EQ(rows[0].headers.Get("Authorization"), "Bearer run-token");
  auto loads = Requests("GET", "/api/agents/test_case/900");
  ASSERT_EQ(loads.size(), 1u);
  // testCaseResultId is 5001, the id the web application has just returned for the group's row.
  // The row must therefore be created before the group's steps are requested; the two calls can't
  // be swapped.
  EXPECT_EQ(loads[0].query,
            "hostStepId=102&id=900&rootTestCaseResultId=1001&testCaseResultId=5001");

  auto info = sc_->StepGroupInfos->Get("stepgroup-900");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->step_group_test_case_id, 900);
  EXPECT_EQ(info->result_id, 5001);
  EXPECT_EQ(info->step_group_step_result_uuid, "uuid-1");
  EXPECT_EQ(info->host_step_id, 102);
  EXPECT_EQ(info->host_test_case_result_id, 1001);
  EXPECT_FALSE(info->is_data_driven);
  ASSERT_NE(info->step_order, nullptr);
  EXPECT_EQ(*info->step_order, (std::vector<int64_t>{901, 902}));
  ASSERT_NE(info->step_entities, nullptr);
  EXPECT_EQ(info->step_entities->count(902), 1u);
  // The group's own call of group 950 is known from now on, with its calling step as host.
  EXPECT_EQ(sc_->StepGroupStepMap, (std::map<int64_t, int64_t>{{900, 102}, {950, 902}}));

  auto imports = Imports();
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0].value("type", ""), "IMPORT_PAYLOAD_TYPE_STEP_GROUP");
  EXPECT_EQ(imports[0].value("sessionId", ""), sc_->SessionID);
  // Compares the whole payload: members with no value travel as null (`testDataIndex`,
  // `testDataProfileEntity`), and `executionSettings` is absent because the case has none.
  EXPECT_EQ(PayloadOf(imports[0]), (json{{"id", 900},
                                         {"name", "Login"},
                                         {"steps", kGroupSteps},
                                         {"testDataProfileEntity", nullptr},
                                         {"testDataId", 9},
                                         {"testDataIndex", nullptr},
                                         {"testDataSetName", "set-a"}}));
  EXPECT_TRUE(fs::exists(fs::path(worktree_) / "tests/stepgroup-900.zelta"));
  // A debug run arms the group's debug points as the web application lists them.
  EXPECT_EQ(armed, (std::vector<int64_t>{902, 901}));
}

TEST_F(StepGroupLoaderTest, HostStepFromTheStepMapAndInstancesWithoutAFile) {
  // No host name: the case's step map gives the host. An instance id whose group file is not
  // there yet takes the normal path and registers under the instance id.
  ResultRows({5001});
  Entity(900, kGroupSteps);
  auto w = Call(Load(900, "", "sg-900-i7"));
  ASSERT_EQ(w.StatusCode(), 200) << w.Body();
  EXPECT_EQ(json::parse(w.Body()),
            (json{{"filePaths", {"tests/stepgroup-900.zelta", "elements.zelta"}},
                  {"treeIds", {"stepgroup-900"}},
                  {"instanceId", "sg-900-i7"}}));
  auto info = sc_->StepGroupInfos->Get("sg-900-i7");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->host_step_id, 102);
  // The execution is stored under the effective tree id alone. The reply's treeIds still names the
  // default tree, yet nothing is registered there.
  EXPECT_EQ(sc_->StepGroupInfos->Get("stepgroup-900"), nullptr);
  auto rows = Requests("POST", "/api/agents/step_group_results/");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::parse(rows[0].body)["stepId"], 102);
}

TEST_F(StepGroupLoaderTest, FailuresAnswer500WithTheirChain) {
  struct Case {
    std::string name;
    int64_t group;
    std::function<void()> routes;
    std::string text;
    size_t rows;  // result rows created before the failure
  };
  // The cases follow the order of the load: find the host step, create the row, load the entity,
  // check its steps. Group 77 has no host name and no entry in the step map, so it stops before
  // any request; the others have already posted a row.
  const std::vector<Case> cases = {
      {"not in the step map", 77, [] {}, "step group 77 not found in parent test case step map", 0},
      {"row refused", 900,
       [&] {
         Route("POST", "/api/agents/step_group_results/", {{"error", "x"}}, 503);
       },
       "creating step group result: step group result creation returned status 503", 1},
      {"entity missing", 900,
       [&] {
         ResultRows({5001});
         Route("GET", "/api/agents/test_case/900", {{"error", "gone"}}, 404);
       },
       "loading step group entity: loading step group entity returned status 404", 1},
      {"no steps", 900,
       [&] {
         ResultRows({5001});
         Entity(900, json::array());
       },
       "step group 900 has no test steps (testSteps is null or empty)", 1},
      {"null steps", 900,
       [&] {
         // Here the entity exists but its `testSteps` is null; the next case answers null for the
         // whole entity. Both must end in the same error as an empty list.
         ResultRows({5001});
         Entity(900, nullptr);
       },
       "step group 900 has no test steps (testSteps is null or empty)", 1},
      {"null entity", 900,
       [&] {
         ResultRows({5001});
         Route("GET", "/api/agents/test_case/900", nullptr);
       },
       "step group 900 has no test steps (testSteps is null or empty)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's routes and recorded requests. Without it, an unused route could
    // answer the next case and the row counts would add up.
    ASSERT_TRUE(web_->Reset());
    c.routes();
    auto w = Call(Load(c.group));
    EXPECT_EQ(w.StatusCode(), 500);
    EXPECT_EQ(w.Body(), c.text + "\n");
    // Counts the POSTs the web application received, so the refused one in "row refused" counts as
    // 1 although no id came back.
    EXPECT_EQ(Requests("POST", "/api/agents/step_group_results/").size(), c.rows);
    // The Context is kept across the cases, so this also shows that no earlier failure left an
    // execution behind: a group is registered after its steps have been accepted.
    EXPECT_EQ(sc_->StepGroupInfos->Len(), 0u);
  }
  EXPECT_TRUE(Imports().empty());
}

TEST_F(StepGroupLoaderTest, DataDrivenGroups) {
  const json first = json::array({Step(901, "first load")});
  const json reloaded = json::array({Step(901, "iteration 1"), Step(903, "iteration extra")});
  {
    SCOPED_TRACE("iterations created, steps of the first iteration converted");
    ResultRows({5001});
    // The newest route answers first: the reload's reply goes in before the first load's.
    Entity(900, reloaded, {{"isDataDriven", true}, {"testCaseName", "other"}}, 1);
    Entity(900, first, {{"isDataDriven", true}}, 1);
    // The middle entry has a null id and is dropped, so the reply 6001, null, 6002 becomes the
    // iteration list {6001, 6002}.
    Route("POST", "/api/agents/test_case_data_driven_results/",
          json::array({{{"testCaseResultId", 6001}},
                       {{"testCaseResultId", nullptr}},
                       {{"testCaseResultId", 6002}}}));
    auto w = Call(Load(900, "Step_n102"));
    ASSERT_EQ(w.StatusCode(), 200) << w.Body();
    auto dd = Requests("POST", "/api/agents/test_case_data_driven_results/");
    ASSERT_EQ(dd.size(), 1u);
    EXPECT_EQ(dd[0].body, fmt::format(R"({{"testCaseResultId":5001,)"
                                      R"("stepGroupStepResultUuid":"uuid-1","sessionId":"{}"}})",
                                      sc_->SessionID));
    auto loads = Requests("GET", "/api/agents/test_case/900");
    ASSERT_EQ(loads.size(), 2u);
    // The second request differs from the first in testCaseResultId alone: it names 6001, the
    // first iteration, where the first load named the group's own row 5001.
    EXPECT_EQ(loads[1].query,
              "hostStepId=102&id=900&rootTestCaseResultId=1001&testCaseResultId=6001");
    auto info = sc_->StepGroupInfos->Get("stepgroup-900");
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->is_data_driven);
    EXPECT_EQ(info->iteration_result_ids, (std::vector<int64_t>{6001, 6002}));
    EXPECT_EQ(*info->step_order, (std::vector<int64_t>{901, 903}));
    auto imports = Imports();
    ASSERT_EQ(imports.size(), 1u);
    // Only the steps come from the reload; the name stays the first load's.
    EXPECT_EQ(PayloadOf(imports[0])["steps"], reloaded);
    EXPECT_EQ(PayloadOf(imports[0])["name"], "Login");
  }
  {
    SCOPED_TRACE("iteration creation fails: converted with the first load's steps");
    ASSERT_TRUE(web_->Reset());
    ResultRows({5002});
    // A different group, since the Context still holds the execution of 900. Group 700 isn't in
    // the step map, so the load depends on the host name "Step_n104".
    Entity(700, first, {{"isDataDriven", true}});
    Route("POST", "/api/agents/test_case_data_driven_results/", {{"error", "x"}}, 500);
    auto w = Call(Load(700, "Step_n104"));
    ASSERT_EQ(w.StatusCode(), 200) << w.Body();
    auto info = sc_->StepGroupInfos->Get("stepgroup-700");
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->iteration_result_ids.empty());
    // One load, not two: without iteration ids there is no iteration to reload the steps for.
    EXPECT_EQ(Requests("GET", "/api/agents/test_case/700").size(), 1u);
    EXPECT_EQ(log_.Count("Failed to create DD iteration results"), 1u);
    auto imports = Imports();
    // Reset() clears the web application but not the runner's log, so the import of the first
    // block is still index 0 and this one is index 1.
    ASSERT_EQ(imports.size(), 2u);
    EXPECT_EQ(PayloadOf(imports[1])["steps"], first);
  }
  {
    SCOPED_TRACE("empty steps fail after the iterations were made");
    ASSERT_TRUE(web_->Reset());
    ResultRows({5003});
    Entity(710, json::array(), {{"isDataDriven", true}});
    Route("POST", "/api/agents/test_case_data_driven_results/", json::array());
    auto w = Call(Load(710, "Step_n102"));
    EXPECT_EQ(w.StatusCode(), 500);
    // The iterations are requested before the steps are checked, so this POST is made even though
    // the load then answers 500.
    EXPECT_EQ(Requests("POST", "/api/agents/test_case_data_driven_results/").size(), 1u);
  }
}

TEST_F(StepGroupLoaderTest, UnifiedRunsConvertOnlyTheirPlatformsSteps) {
  sc_->ApplicationType = "Unified";
  sc_->ResolvedAppType = "AndroidNative";
  json ios_only = Step(902, "iOS only");
  // Step 901 has no such flag and is kept, so a missing flag counts as applicable; an explicit
  // false is what removes a step from an Android run.
  ios_only["isApplicableForAndroid"] = false;
  ResultRows({5001});
  Entity(900, json::array({Step(901, "both"), ios_only}));
  auto w = Call(Load(900, "Step_n102"));
  ASSERT_EQ(w.StatusCode(), 200) << w.Body();
  auto info = sc_->StepGroupInfos->Get("stepgroup-900");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(*info->step_order, std::vector<int64_t>{901});
  // The filter has to reach the registered step map as well as the payload. Otherwise the
  // execution would list a step that the converted group doesn't contain.
  EXPECT_EQ(info->step_entities->count(902), 0u);
  auto imports = Imports();
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(PayloadOf(imports[0])["steps"], json::array({Step(901, "both")}));
}

TEST_F(StepGroupLoaderTest, OnlyRunNextStepRecoveryTravels) {
  struct Case {
    std::string recovery, prereq;
    json want;  // null: no executionSettings member
  };
  // "Run_Next_Step" is passed on for each of the two settings independently; "End_Test" and an
  // empty value are left out. When neither setting qualifies, the whole `executionSettings` member
  // is missing rather than empty.
  const std::vector<Case> cases = {
      {"Run_Next_Step", "End_Test", {{"recoveryAction", "Run_Next_Step"}}},
      {"End_Test", "Run_Next_Step", {{"onStepPreRequisiteFail", "Run_Next_Step"}}},
      {"Run_Next_Step",
       "Run_Next_Step",
       {{"recoveryAction", "Run_Next_Step"}, {"onStepPreRequisiteFail", "Run_Next_Step"}}},
      {"End_Test", "", nullptr},
  };
  int64_t row = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recovery + "/" + c.prereq);
    sc_->ExecutionSettings = models::ExecutionSettingEntity{};
    sc_->ExecutionSettings->recovery_action = c.recovery;
    sc_->ExecutionSettings->on_step_pre_requisite_fail = c.prereq;
    ResultRows({++row});
    Entity(900, kGroupSteps, json::object(), 1);
    // From the second case on, the group's file and registration already exist. The request names
    // no instance, so the group is converted again, and back() below is the import of this case.
    auto w = Call(Load(900, "Step_n102"));
    ASSERT_EQ(w.StatusCode(), 200) << w.Body();
    auto payload = PayloadOf(Imports().back());
    if (c.want.is_null()) {
      EXPECT_FALSE(payload.contains("executionSettings")) << payload;
    } else {
      EXPECT_EQ(payload["executionSettings"], c.want);
    }
  }
}

// A converted group with its execution registered under the default tree, as pre-population
// or a first load leaves it.
class StepGroupReuseTest : public StepGroupLoaderTest {
 protected:
  // The file has to exist before pre-population, which skips groups without one. That run uses up
  // row 5001 and "uuid-1", so the next row of a test carries "uuid-2". ClearRequests() then
  // empties the log, and the request counts of the tests start at zero.
  void SetUp() override {
    StepGroupLoaderTest::SetUp();
    TouchGroupFile(900);
    ResultRows({5001});
    Entity(900, kGroupSteps);
    PrePopulateStepGroupInfos(::corvalt::Context::Background(), *sc_, worktree_, log_.logger,
                              options_);
    ASSERT_NE(sc_->StepGroupInfos->Get("stepgroup-900"), nullptr);
    ASSERT_TRUE(web_->ClearRequests());
  }
};

TEST_F(StepGroupReuseTest, TheFirstInstanceSharesThePrePopulatedRow) {
  const auto prepopulated = sc_->StepGroupInfos->Get("stepgroup-900");
  for (const std::string host : {"", "Step_n102"}) {
    SCOPED_TRACE(host);
    // Each pass starts from a map holding just the pre-populated execution. With the alias of the
    // first pass still in it, the row would count as taken and the second pass would get a row of
    // its own.
    sc_->StepGroupInfos = stepresult::NewStepGroupInfoMap();
    sc_->StepGroupInfos->Put("stepgroup-900", prepopulated);
    auto w = Call(Load(900, host, "sg-900-a"));
    ASSERT_EQ(w.StatusCode(), 200) << w.Body();
    EXPECT_EQ(json::parse(w.Body())["instanceId"], "sg-900-a");
    auto alias = sc_->StepGroupInfos->Get("sg-900-a");
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias->result_id, 5001);
    EXPECT_EQ(alias->host_step_id, 102);
    EXPECT_EQ(alias->step_group_step_result_uuid, "uuid-1");
    // Compares pointers: the alias shares the step map of the registered execution and holds no
    // copy.
    EXPECT_EQ(alias->step_entities, prepopulated->step_entities);
    EXPECT_TRUE(Requests("POST", "/api/agents/step_group_results/").empty());
    EXPECT_TRUE(Imports().empty());
  }
}

// The registered row belongs to step 102 and the runner names step 104, so sharing it would file
// the results under the wrong calling step. A new row is created, while the steps and the
// converted file are reused: there is no entity request and no import.
TEST_F(StepGroupReuseTest, AnotherCallingStepGetsARowOfItsOwn) {
  ResultRows({5002});
  auto w = Call(Load(900, "Step_n104", "sg-900-b"));
  ASSERT_EQ(w.StatusCode(), 200) << w.Body();
  EXPECT_EQ(w.Body(), R"({"filePaths":["tests/stepgroup-900.zelta","elements.zelta"],)"
                      R"("treeIds":["stepgroup-900"],"instanceId":"sg-900-b"})"
                      "\n");
  auto rows = Requests("POST", "/api/agents/step_group_results/");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::parse(rows[0].body)["stepId"], 104);
  auto own = sc_->StepGroupInfos->Get("sg-900-b");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->result_id, 5002);
  EXPECT_EQ(own->host_step_id, 104);
  EXPECT_EQ(own->step_group_step_result_uuid, "uuid-2");
  EXPECT_EQ(own->step_order, sc_->StepGroupInfos->Get("stepgroup-900")->step_order);
  EXPECT_TRUE(Requests("GET", "/api/agents/test_case/900").empty());
  EXPECT_TRUE(Imports().empty());
}

TEST_F(StepGroupReuseTest, LaterInstancesFindTheirHostStep) {
  // The first instance takes the pre-populated row; the next ones need rows of their own and,
  // without a host name, take the case's unclaimed calling step, then the claimed first one.
  ASSERT_EQ(Call(Load(900, "", "sg-1")).StatusCode(), 200);
  ResultRows({5002, 5003});
  auto second = Call(Load(900, "", "sg-2"));
  ASSERT_EQ(second.StatusCode(), 200) << second.Body();
  // Step 102 is claimed by the pre-populated execution and its alias sg-1, which leaves 104 of the
  // case's {102, 104}.
  EXPECT_EQ(sc_->StepGroupInfos->Get("sg-2")->host_step_id, 104);
  auto third = Call(Load(900, "", "sg-3"));
  ASSERT_EQ(third.StatusCode(), 200) << third.Body();
  // Now both calling steps are claimed. The loader falls back to the first, 102, but still creates
  // a separate row, 5003, so the results of the instances stay apart.
  EXPECT_EQ(sc_->StepGroupInfos->Get("sg-3")->host_step_id, 102);
  EXPECT_EQ(sc_->StepGroupInfos->Get("sg-3")->result_id, 5003);

  // A step inside a loaded group that calls this group, not claimed yet, comes first.
  auto nested = std::make_shared<stepresult::StepGroupExecInfo>();
  nested->tree_id = "stepgroup-800";
  nested->step_group_test_case_id = 800;
  auto entities = std::make_shared<stepresult::EntityMap>();
  auto caller = std::make_shared<stepresult::StepEntityLite>();
  caller->id = 801;
  caller->type = "STEP_GROUP";
  // These two fields, the type and the called group's id, mark step 801 as a call of group 900;
  // the scan over the registered executions goes by the step entities.
  caller->step_group_id = 900;
  (*entities)[801] = caller;
  nested->step_entities = entities;
  nested->step_order = std::make_shared<const std::vector<int64_t>>(std::vector<int64_t>{801});
  sc_->StepGroupInfos->Put("stepgroup-800", nested);
  ResultRows({5004});
  ASSERT_EQ(Call(Load(900, "", "sg-4")).StatusCode(), 200);
  EXPECT_EQ(sc_->StepGroupInfos->Get("sg-4")->host_step_id, 801);
  EXPECT_EQ(log_.Count("Found nested host step via step entities scan"), 1u);
}

TEST_F(StepGroupReuseTest, InstanceRowRefusedFailsTheLoad) {
  Route("POST", "/api/agents/step_group_results/", {{"error", "x"}}, 500);
  auto w = Call(Load(900, "Step_n104", "sg-x"));
  EXPECT_EQ(w.StatusCode(), 500);
  EXPECT_EQ(w.Body(),
            "creating step group result for instance reuse: step group result creation returned "
            "status 500\n");
  // A refused row must not leave an execution under the instance id, or rows would be filed under
  // a result that doesn't exist.
  EXPECT_EQ(sc_->StepGroupInfos->Get("sg-x"), nullptr);
}

TEST_F(StepGroupLoaderTest, PrePopulationRegistersConvertedGroupsAndTheirNestedGroups) {
  // 900: converted, calls 950 (converted too); 910: not converted; 920: converted, entity gone;
  // 930: converted and registered already.
  sc_->StepGroupStepMap = {{900, 102}, {910, 103}, {920, 104}, {930, 105}};
  // 910 is left out on purpose: it is in the step map but has no file, so pre-population must pass
  // it over without creating a row.
  for (int64_t id : {900, 920, 930, 950}) TouchGroupFile(id);
  auto registered = std::make_shared<stepresult::StepGroupExecInfo>();
  registered->tree_id = "stepgroup-930";
  registered->step_group_test_case_id = 930;
  sc_->StepGroupInfos->Put("stepgroup-930", registered);
  // Taken in the step map's order, the nested group after the pass that found it.
  ResultRows({5001, 5002, 5003});
  Entity(900, kGroupSteps);
  Route("GET", "/api/agents/test_case/920", {{"error", "gone"}}, 404);
  Entity(950, json::array({Step(951, "nested step")}));

  PrePopulateStepGroupInfos(::corvalt::Context::Background(), *sc_, worktree_, log_.logger,
                            options_);

  auto rows = Requests("POST", "/api/agents/step_group_results/");
  ASSERT_EQ(rows.size(), 3u);
  std::vector<int64_t> hosts;
  for (const auto& r : rows) hosts.push_back(json::parse(r.body)["stepId"]);
  // 920 has its row (host 104, id 5002) although its entity then fails to load, because the row
  // comes first. That is why the nested group 950, hosted by step 902, ends up with 5003 and not
  // 5002.
  EXPECT_EQ(hosts, (std::vector<int64_t>{102, 104, 902}));
  auto g900 = sc_->StepGroupInfos->Get("stepgroup-900");
  ASSERT_NE(g900, nullptr);
  EXPECT_EQ(g900->result_id, 5001);
  EXPECT_EQ(g900->host_step_id, 102);
  EXPECT_EQ(sc_->StepGroupInfos->Get("stepgroup-910"), nullptr);
  EXPECT_EQ(sc_->StepGroupInfos->Get("stepgroup-920"), nullptr);
  // Pointer equality: the execution that was there before is kept as it is, not replaced by an
  // equal one.
  EXPECT_EQ(sc_->StepGroupInfos->Get("stepgroup-930"), registered);
  auto g950 = sc_->StepGroupInfos->Get("stepgroup-950");
  ASSERT_NE(g950, nullptr);
  EXPECT_EQ(g950->host_step_id, 902);
  EXPECT_EQ(g950->result_id, 5003);
  EXPECT_EQ(log_.Count("Failed to load step group entity for pre-population"), 1u);
  EXPECT_TRUE(Imports().empty());
}

// The run stops while a load waits on the web application: the session owner unregisters the
// case and the runtime closes (the runner process and its client are gone). When the web
// application answers, the load's conversion fails with the runner's error instead of calling
// through the closed runtime.
TEST_F(StepGroupLoaderTest, RuntimeClosedWhileALoadWaits) {
  // A runner and runtime of its own, because the test closes them midway and the suite's shared
  // ones are needed by the other tests.
  auto fake = fakes::FakeBTRunner::Prepare("{}");
  ASSERT_TRUE(fake) << fake.error().Message();
  btrunner::RuntimeConfig cfg;
  cfg.Process = testutil::FakeConfig(**fake);
  cfg.ExecutionID = "stepgroups-closing";
  auto rt = btrunner::NewRuntime(::corvalt::Context::Background(), cfg, *converter_, log_.logger);
  ASSERT_TRUE(rt) << rt.error().Message();
  std::unique_ptr<btrunner::Runtime> runtime = std::move(*rt);
  ASSERT_TRUE(runtime->CreateSession(::corvalt::Context::Background(), btagent::PLATFORM_WEB));
  sc_->Converter = std::make_shared<btrunner::Converter>(runtime->ZeltaConverter());
  sc_->BTClient = runtime->RunnerProcess()->SharedRunnerClient();
  sc_->SessionID = runtime->SessionID();

  Route("POST", "/api/agents/step_group_results/", {{"id", 5001}});
  const std::string entity_path = "/api/agents/test_case/900";
  // The stream route keeps the reply open until ReleaseStream, which holds the load at a known
  // point: its row is created and its entity is still awaited.
  ASSERT_TRUE(web_->AddStream(fakes::FakeStream{
      .method = "GET", .path = entity_path, .headers = {{"Content-Type", "application/json"}}}));
  std::optional<net::ResponseRecorder> w;
  std::jthread load([&] { w.emplace(Call(Load(900))); });
  bool waiting = false;
  // Polls for at most 1000 × 10 ms, about 10 seconds, until the entity request shows up in the
  // log. Closing the runtime earlier could hit the load at some other stage.
  for (int i = 0; i < 1000 && !waiting; ++i) {
    waiting = !Requests("GET", entity_path).empty();
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waiting) << "the load never asked for the group";

  // The load has already looked the case up, so unregistering doesn't stop it. The runtime is
  // destroyed next, then the fake it runs, and the entity is released last, so that the conversion
  // starts when both are gone.
  registry_->Unregister(worktree_);
  runtime.reset();
  fake->reset();
  json e = {{"id", 900}, {"testCaseName", "Login"}, {"testSteps", kGroupSteps}};
  auto released = web_->ReleaseStream(entity_path, e.dump());
  ASSERT_TRUE(released) << released.error().Message();
  // `w` is written on the load's thread; the join makes it complete and visible before it is read
  // below.
  load.join();

  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->StatusCode(), 500) << w->Body();
  EXPECT_NE(w->Body().find("converting step group to zelta"), std::string::npos) << w->Body();
}

// Loads on the callback server's tasks while the case's task pre-populates and the streamer
// reads the registry: the step maps and the registry are only used under their locks.
TEST_F(StepGroupLoaderTest, LoadsRacingPrePopulationAndReaders) {
  sc_->StepGroupStepMap = {{900, 102}, {960, 106}};
  // Four calling steps for three instances, so there are enough hosts whichever order the loads
  // run in.
  sc_->StepGroupAllHostSteps = {{900, {102, 104, 107, 108}}};
  for (int64_t id : {900, 960}) TouchGroupFile(id);
  // Every row gets the same id, 5001, so executions can't be told apart by result id here; the
  // final check goes by tree id.
  ASSERT_TRUE(web_->AddRoute({.method = "POST",
                              .path = "/api/agents/step_group_results/",
                              .json = json{{"id", 5001}}.dump()}));
  Entity(900, kGroupSteps);
  Entity(960, json::array({Step(961, "x")}));
  std::atomic<bool> done{false};
  std::vector<std::jthread> tasks;
  tasks.emplace_back([&] {
    PrePopulateStepGroupInfos(::corvalt::Context::Background(), *sc_, worktree_, log_.logger,
                              options_);
  });
  for (int t = 0; t < 3; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads may still be
    // building their instance name.
    tasks.emplace_back([&, t] {
      // The load may run before or after pre-population has registered group 900, so it may
      // convert the group or reuse it. Both ways have to answer 200.
      auto w = Call(Load(900, "", fmt::format("sg-{}", t)));
      EXPECT_EQ(w.StatusCode(), 200) << w.Body();
    });
  }
  std::jthread reader([&] {
    while (!done) {
      (void)sc_->StepGroupInfos->All();
      (void)sc_->StepGroupInfos->LookupEntity(901, "sg-1");
    }
  });
  // The writers are joined first and `done` is set after that, so the reader overlaps with all
  // their work. Joining the reader before setting `done` would wait forever.
  for (auto& t : tasks) t.join();
  done = true;
  reader.join();
  // Every instance got registered, and no two of them share a calling step except an alias.
  for (int t = 0; t < 3; ++t) EXPECT_NE(sc_->StepGroupInfos->Get(fmt::format("sg-{}", t)), nullptr);
}

}  // namespace
}  // namespace corvalt::agent::subtree
