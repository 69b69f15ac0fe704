// A test case that calls step group 900 twice (hosts 102 and 104), carried through the engine
// against the fake BT Runner and the fake web application with the runner's load-subtree
// callback served on a loopback listener. Either the runner asks for the group on demand (the
// first call converts it, the second reuses it with a row of its own), or the case's
// conversion places the group and pre-population registers it before the run (the second call
// reuses it). Both ways the group is converted once, and the main document and both group
// documents are the golden step_group_called_twice.
#include <atomic>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/btrunner/test_util.h"
#include "corvalt-agent/internal/engine/engine.h"
#include "corvalt-agent/internal/engine/runner/testcase/runner.h"
#include "corvalt-agent/internal/stepresult/mapping.h"
#include "corvalt-agent/internal/stepresult/testing/golden.h"
#include "corvalt-agent/internal/subtree/stepgroups.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/server.h"
#include "foundation/rpc/wire.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/fakes/webapp/fake_webapp_suite.h"

namespace corvalt::agent::testcase {
namespace {

namespace golden = stepresult::golden;
using nlohmann::json;
using nlohmann::ordered_json;
namespace testutil = btrunner::testutil;

// The golden feeds the run (events, steps, stepGroups, settings) and also holds the documents it
// must produce (expected, expectedGroups), so input and expectation change together.
constexpr const char* kFixture = "step_group_called_twice";

// Builds one callback entry for the fake runner's event script. The path must stay the one that
// the server in SetUp accepts. An empty `instance` is the first load of the group on demand; a
// further call passes its own tree id, such as stepgroup-900-i2. `${worktreePath}` goes into the
// script as literal text, because the test does not fill it in.
json LoadCall(const std::string& host, const std::string& instance) {
  return {{"callback",
           {{"method", "POST"},
            {"path", "/agent/load-subtree"},
            {"saveAs", "load_" + host},
            {"body",
             {{"type", "stepgroup"},
              {"id", 900},
              {"worktreePath", "${worktreePath}"},
              {"instanceId", instance},
              {"hostStepName", host}}}}}};
}

// Replaces the texts in `names` wherever they occur as whole strings.
void Rename(ordered_json& v, const std::map<std::string, std::string>& names) {
  if (v.is_string()) {
    auto it = names.find(v.get<std::string>());
    if (it != names.end()) v = it->second;
  } else if (v.is_object() || v.is_array()) {
    // Iterating an object yields its values, so keys are never renamed, and the reference makes
    // the change land in the document itself.
    for (auto& x : v) Rename(x, names);
  }
}

// What Run hands back to the tests. Its vectors stay empty if the fake runner cannot be prepared
// or a call log cannot be read, so the tests assert a size before they index.
struct GroupOutcome {
  result::TestCaseResult result;
  std::vector<fakes::RecordedRequest> requests;
  std::vector<json> imports;    // ImportTestCase requests
  std::vector<json> callbacks;  // the runner's callback records
};

class StepGroupRunTest : public fakes::FakeWebAppSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(web_, nullptr);
    ASSERT_TRUE(web_->Reset());
    client_ = webapp::Client::New(web_->URL(), "1.0.0", "HYBRID", log_.logger,
                                  webapp::ClientOptions{.hostname = "pc"});
    // The callback handler below and the engine in Run share this registry; that is how a load
    // callback can find a group that was registered before the run.
    registry_ = std::make_shared<subtree::Registry>();
    auto load = subtree::Handler(registry_, log_.logger);
    // The handler copies `load` into its closure, since the local is gone once SetUp returns.
    callbacks_ = std::make_unique<net::Server>(net::ServerOptions{
        .handler = net::MakeHandler([load](net::Request& req, net::ResponseWriter& w) {
          // A script that calls another path gets a 404, which the tests' check for status 200
          // then reports.
          if (req.path != "/agent/load-subtree") {
            net::WriteError(w, "404 page not found", 404);
            return;
          }
          load(req, w);
        })});
    ASSERT_TRUE(callbacks_->Start());
  }
  void TearDown() override { callbacks_->Close(); }

  void Route(std::string method, std::string path, json reply, int times = 0) {
    // A failed assertion here leaves only Route, not Run, which carries on without the route.
    ASSERT_TRUE(web_->AddRoute({.method = std::move(method),
                                .path = std::move(path),
                                .json = reply.dump(),
                                .times = times}));
  }

  // Turns the golden's events into a runner script, sets up the web routes, takes case 501 through
  // the engine and collects what the fakes recorded. With `prepopulated` the script has no load
  // callback for the first call, and the case's import places the group instead.
  GroupOutcome Run(bool prepopulated) {
    GroupOutcome out;
    const json fixture = golden::Load(kFixture);
    json events = json::array();
    for (const auto& e : fixture["events"]) {
      // Flush entries are markers within the golden and not runner events, so they stay out of the
      // script.
      if (e.contains("flush")) continue;
      const json data = e.value("data", json::object());
      // The runner asks before it runs a group it has no file for, and for every further
      // instance of one.
      if (e.value("type", "") == "EVENT_TYPE_NODE_STARTED" &&
          data.value("nodeType", "") == "StepGroup") {
        const std::string host = data.value("nodeName", "");
        const std::string tree = data.value("stepGroupTreeId", "");
        // On demand the script gets two callbacks, the first with an empty instance and the second
        // with stepgroup-900-i2; pre-populated it gets only the second. Each is pushed before the
        // start event it belongs to, because the group has to be loaded by the time its node
        // starts.
        if (tree == "stepgroup-900-i2") {
          events.push_back(LoadCall(host, tree));
        } else if (!prepopulated) {
          events.push_back(LoadCall(host, ""));
        }
      }
      events.push_back(e);
    }
    json scenario = {{"executions", {{"default", {{"events", events}}}}}};
    if (prepopulated) scenario["importPlacesStepGroups"] = true;
    auto prepared = fakes::FakeBTRunner::Prepare(scenario.dump());
    // A fatal assertion needs a function that returns void, so this uses EXPECT and an explicit
    // early return.
    EXPECT_TRUE(prepared) << prepared.error().Message();
    if (!prepared) return out;
    auto& fake_runner = *prepared;

    // Ids 501 and 1001 must agree with `tc` below, and 1001 also with the main document that
    // ExpectGolden reads.
    json loaded = {{"id", 501},
                   {"testCaseName", "Reports"},
                   {"testCaseResultId", 1001},
                   {"result", "QUEUED"},
                   {"testSteps", fixture["steps"]}};
    Route("GET", "/api/agents/test_case/501", loaded);
    const json& group = fixture["stepGroups"][0];
    Route("GET", "/api/agents/test_case/900",
          {{"id", 900}, {"testCaseName", "Log in as admin"}, {"testSteps", group["steps"]}});
    // Rows in the order they are made (the fake answers with its newest route first).
    Route("POST", "/api/agents/step_group_results/", {{"id", 5002}}, 1);
    // Added last, so it answers the first POST; its single use is then spent and the second POST
    // gets 5002. Swapping the two lines would swap the group documents in ExpectGolden.
    Route("POST", "/api/agents/step_group_results/", {{"id", 5001}}, 1);
    for (const char* id : {"1001", "5001", "5002"}) {
      Route("PUT", fmt::format("/api/agents/v2/test_case_results/{}", id), json::object());
    }
    Route("POST", "/api/agents/test_plan_result_sessions/start", json::object());
    Route("PUT", "/api/agents/test_plan_result_sessions/end", json::object());

    models::EnvironmentEntity env;
    env.environment_result_id = 3003;
    env.execution_run_id = 77;
    env.application_type = "WebApplication";
    env.create_session_at_case_level = true;
    env.execution_settings = models::ExecutionSettingEntity{};
    env.execution_settings->screenshot = "NONE";
    env.env_settings = models::EnvironmentSettings{};
    env.env_settings->jwt_api_key = "run-token";
    env.env_settings->tenant_id = "t";
    models::TestCaseEntity tc;
    tc.id = 501;
    tc.test_case_result_id = 1001;
    tc.test_case_name = "Reports";

    btrunner::Converter converter(log_.logger);
    engine::TestEngine eng(client_, converter, shared::BTRunnerConfig{}, "http://localhost:1",
                           video::Config{}, registry_, nullptr, log_.logger,
                           engine::EngineOptions{});
    // Puts a single run of the case in place of the engine's own handling of the environment. The
    // lambda captures Run's locals by reference, so it may run only while Execute below is on the
    // stack.
    eng.SetEnvironmentRunner([&](shared::RunContext& rc, const shared::BTRunnerConfig&,
                                 const btrunner::Converter& conv,
                                 const log::Logger& logger) -> Status {
      btrunner::RuntimeConfig rcfg;
      rcfg.Process = testutil::FakeConfig(*fake_runner);
      rcfg.ExecutionID = rc.ExecutionID;
      rcfg.ExecutionMetadata.emplace();
      // The port is read from the server that SetUp started, so the runner's callbacks reach this
      // test's handler.
      rcfg.ExecutionMetadata->set_server_url(
          fmt::format("http://127.0.0.1:{}", callbacks_->Port()));
      auto rt = btrunner::NewRuntime(rc.Ctx, rcfg, conv, logger);
      if (!rt) return Fail(rt.error());
      // A borrowed pointer: `rt` keeps ownership, so the pointer is cleared again before the
      // runtime is closed.
      rc.BTRuntime = rt->get();
      testcase::Runner r(rc);
      r.testCase = tc;
      r.logger = CaseScopedLogger(rc, tc);
      // The clock stands still at the golden's own time, so the times in the documents can be
      // compared exactly. A time that does not parse falls back to the epoch.
      auto now = stepresult::ParseISOToEpochMillis(fixture["settings"].value("now", ""));
      const auto clock = now ? now->Time() : std::chrono::system_clock::time_point{};
      r.streamerEnv = stepresult::Env::System();
      r.streamerEnv.now = [clock] { return clock; };
      out.result = r.Run();
      // Whatever was registered for the case has to be released by the time the runner returns.
      EXPECT_TRUE(registry_->Keys().empty());
      rc.BTRuntime = nullptr;
      (*rt)->Close();
      return Ok();
    });
    eng.Execute(Context::Background(), handler::ExecutionContext{"req-1", "origin-1", "tenant-a"},
                "3003", env);

    // The fakes' logs are read after Execute has returned, so they cover the whole run.
    if (auto calls = fake_runner->RpcCalls("ImportTestCase")) {
      for (const auto& c : *calls) out.imports.push_back(c["request"]);
    }
    if (auto calls = fake_runner->Calls()) {
      for (const auto& c : *calls) {
        if (c.value("kind", "") == "callback") out.callbacks.push_back(c);
      }
    }
    if (auto log = web_->Requests()) out.requests = *log;
    return out;
  }

  // Matches the path exactly, without the query, which is recorded separately. Hits keep the order
  // of the log, and ExpectGolden relies on that to tell the first call's row from the second's.
  std::vector<fakes::RecordedRequest> Requests(const GroupOutcome& out, const std::string& method,
                                               const std::string& path) {
    std::vector<fakes::RecordedRequest> hits;
    for (const auto& r : out.requests) {
      if (r.method == method && r.path == path) hits.push_back(r);
    }
    return hits;
  }

  // Joins the stored pages of a result from page 0 up to the first one that is missing or does not
  // unpack. With pages 0 and 1 stored, it stops at page 2. Nothing stored gives an empty array,
  // which then fails the comparison with the golden.
  ordered_json Document(int64_t result_id) {
    ordered_json joined = ordered_json::array();
    for (int p = 0;; ++p) {
      auto obj = web_->StoredObject(fmt::format("step-results/{}/page-{}.json.gz", result_id, p));
      if (!obj || !*obj) break;
      auto text = rpc::GzipDecompress(**obj, 64 << 20);
      if (!text) break;
      for (auto& row : ordered_json::parse(*text)) joined.push_back(row);
    }
    return joined;
  }

  // The main document and both group documents against the golden: the rows' uuids of the two
  // group executions are the ones the agent sent when it made their rows.
  void ExpectGolden(const GroupOutcome& out) {
    const json fixture = golden::Load(kFixture);
    auto rows = Requests(out, "POST", "/api/agents/step_group_results/");
    ASSERT_EQ(rows.size(), 2u);
    const json first = json::parse(rows[0].body);
    const json second = json::parse(rows[1].body);
    EXPECT_EQ(first["stepId"], 102);
    EXPECT_EQ(second["stepId"], 104);
    for (const auto* row : {&first, &second}) {
      EXPECT_EQ((*row)["testCaseResultId"], 1001);
      EXPECT_FALSE((*row)["sessionId"].get<std::string>().empty());
    }
    // Maps the uuids the agent made up for the two group executions to the fixed names used in the
    // golden.
    const std::map<std::string, std::string> literal = {
        {first["stepGroupStepResultUuid"], "sg-uuid-a"},
        {second["stepGroupStepResultUuid"], "sg-uuid-b"}};
    std::map<std::string, std::string> names;
    ordered_json main = Document(1001);
    ordered_json g1 = Document(5001);
    ordered_json g2 = Document(5002);
    for (auto* doc : {&main, &g1, &g2}) {
      // Renaming comes first, while the agent's own uuids are still in the text. `names` is
      // carried through all three documents, so a uuid that occurs in several of them is treated
      // alike.
      Rename(*doc, literal);
      golden::NormaliseUuids(*doc, names, golden::RandomUuids());
    }
    // Going through text turns ordered_json into plain json, whose objects are sorted by key, so
    // the order of keys does not count here.
    EXPECT_EQ(json::parse(main.dump()), fixture["expected"]);
    EXPECT_EQ(json::parse(g1.dump()), fixture["expectedGroups"]["stepgroup-900"]);
    EXPECT_EQ(json::parse(g2.dump()), fixture["expectedGroups"]["stepgroup-900-i2"]);
    // Both executions' outcomes reach their rows.
    for (const char* id : {"5001", "5002"}) {
      auto posts = Requests(out, "PUT", fmt::format("/api/agents/v2/test_case_results/{}", id));
      ASSERT_EQ(posts.size(), 1u) << id;
      auto body = json::parse(posts[0].body);
      EXPECT_EQ(body["result"], "SUCCESS") << id;
      EXPECT_EQ(body["message"], "Step group execution completed successfully") << id;
    }
  }

  static size_t StepGroupImports(const GroupOutcome& out) {
    size_t n = 0;
    for (const auto& i : out.imports) n += i.value("type", "") == "IMPORT_PAYLOAD_TYPE_STEP_GROUP";
    return n;
  }

  testutil::TestLog log_;
  std::shared_ptr<webapp::Client> client_;
  std::shared_ptr<subtree::Registry> registry_;
  std::unique_ptr<net::Server> callbacks_;
};

TEST_F(StepGroupRunTest, GroupLoadedOnDemandIsConvertedOnceAndReused) {
  auto out = Run(false);
  EXPECT_EQ(out.result.Result, "SUCCESS") << out.result.Message;
  ASSERT_EQ(out.callbacks.size(), 2u);
  for (const auto& c : out.callbacks) EXPECT_EQ(c.value("status", 0), 200) << c.dump();
  // The first reply names the converted files and the tree; the second must carry its own instance
  // id although there is still only one group import.
  EXPECT_EQ(json::parse(out.callbacks[0].value("body", "")),
            (json{{"filePaths", {"tests/stepgroup-900.zelta", "elements.zelta"}},
                  {"treeIds", {"stepgroup-900"}},
                  {"instanceId", "stepgroup-900"}}));
  EXPECT_EQ(json::parse(out.callbacks[1].value("body", ""))["instanceId"], "stepgroup-900-i2");
  EXPECT_EQ(StepGroupImports(out), 1u);
  // The group's steps are loaded once, for the first row; the second instance reuses them.
  auto loads = Requests(out, "GET", "/api/agents/test_case/900");
  ASSERT_EQ(loads.size(), 1u);
  // Host step 102 and row 5001 tie this single load to the first call.
  EXPECT_EQ(loads[0].query,
            "hostStepId=102&id=900&rootTestCaseResultId=1001&testCaseResultId=5001");
  ExpectGolden(out);
}

TEST_F(StepGroupRunTest, GroupConvertedWithTheCaseIsPrePopulatedAndReused) {
  auto out = Run(true);
  EXPECT_EQ(out.result.Result, "SUCCESS") << out.result.Message;
  // Only the second call asks the agent, as the first finds its group already in place.
  ASSERT_EQ(out.callbacks.size(), 1u);
  EXPECT_EQ(out.callbacks[0].value("status", 0), 200) << out.callbacks[0].dump();
  EXPECT_EQ(StepGroupImports(out), 0u);
  // The one import is the case's own, and it brought the group along.
  ASSERT_EQ(out.imports.size(), 1u);
  // The row of the first call exists before the runner executes anything.
  int row = -1, execute = -1;
  // Finds the first request of each kind. The first upload of step results stands for the start of
  // execution; without any upload `execute` stays -1 and the comparison below fails.
  for (size_t i = 0; i < out.requests.size(); ++i) {
    const auto& r = out.requests[i];
    if (row < 0 && r.path == "/api/agents/step_group_results/") row = static_cast<int>(i);
    if (execute < 0 && r.path.starts_with("/storage/step-results/")) execute = static_cast<int>(i);
  }
  EXPECT_GE(row, 0);
  EXPECT_LT(row, execute);
  ExpectGolden(out);
}

}  // namespace
}  // namespace corvalt::agent::testcase
