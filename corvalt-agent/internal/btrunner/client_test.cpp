/*
 * Runs the client against a fake runner in a process of its own and checks both what the client
 * returns or logs and what the fake recorded as received. Each fixture test passes a JSON scenario
 * to Start(), which prepares the fake, spawns it and keeps the process that owns the client under
 * test. Start() therefore has to come before client(), NewSession() and LastRequest(). The
 * duration text is tested separately, without a runner.
 */
#include "corvalt-agent/internal/btrunner/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "btagent/BTAgentDebugService.pb.h"
#include "btagent/BTAgentEventService.pb.h"
#include "btagent/BTAgentHealthService.pb.h"
#include "corvalt-agent/internal/btrunner/process.h"
#include "corvalt-agent/internal/btrunner/session_spec.h"
#include "corvalt-agent/internal/btrunner/test_util.h"
#include "foundation/net/server.h"
#include "foundation/rpc/error.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/support/node_peers.h"

namespace corvalt::agent::btrunner {
namespace {

using namespace std::chrono_literals;
using fakes::FakeBTRunner;
using testutil::TestLog;

// The table takes in zero, whole seconds, less than a second, a trimmed fraction, minutes, and
// hours followed by zero minutes and seconds.
TEST(DurationTextTest, GoForm) {
  struct Case {
    int64_t ms;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{0, "0s"},
                                         {2000, "2s"},
                                         {30000, "30s"},
                                         {500, "500ms"},
                                         {1500, "1.5s"},
                                         {90000, "1m30s"},
                                         {3600000, "1h0m0s"}}) {
    EXPECT_EQ(DurationText(std::chrono::milliseconds(c.ms)), c.text);
  }
}

// One fake runner per test, spawned as the agent spawns it; the client under test is the one
// bound to it.
class ClientTest : public ::testing::Test {
 protected:
  // Start() asserts inside a helper, which cannot stop the test body; a runner that cannot start
  // at all is caught here, where it can.
  void SetUp() override {
    auto ready = corvalt::testing::NodePeersReady();
    ASSERT_TRUE(ready) << ready.error().Message();
  }
  void Start(std::string_view scenario = "{}") {
    auto fake = FakeBTRunner::Prepare(scenario);
    ASSERT_TRUE(fake.has_value()) << fake.error().Message();
    // The fake is stored before the spawn, because the process configuration is made from it.
    fake_ = std::move(*fake);
    // Spawn runs a health check before it returns, which uses up the first "Check" answer of a
    // scenario. Tests that want a later check to fail or hang put a plain {} in front.
    auto p = Spawn(Context::Background(), log_.logger, testutil::FakeConfig(*fake_));
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    proc_ = std::move(*p);
    project_ = fake_->Dir() + "/project";
    std::filesystem::create_directories(project_);
  }
  // Borrowed from proc_, so it is valid only after Start() and for as long as that process object
  // lives.
  const Client& client() { return proc_->RunnerClient(); }
  nlohmann::json LastRequest(std::string_view method) {
    auto calls = fake_->RpcCalls(method);
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
    // void. With no recorded call the test fails here and gets a null JSON value, so no empty list
    // is read.
    EXPECT_TRUE(calls && !calls->empty()) << method;
    return calls && !calls->empty() ? calls->back()["request"] : nlohmann::json();
  }
  std::string NewSession() {
    auto s = client().CreateSession(Context::Background(),
                                    {.ProjectDir = project_, .Platform = btagent::PLATFORM_WEB});
    // As in LastRequest, a failure is recorded without stopping; the caller then goes on with an
    // empty id.
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? s->session_id() : "";
  }

  // Members are destroyed in reverse order, so proc_ goes before the fake and the log it was
  // started with. Keep it declared after both.
  TestLog log_;
  std::unique_ptr<FakeBTRunner> fake_;
  std::unique_ptr<Process> proc_;
  std::string project_;
  Context bg_ = Context::Background();
};

TEST_F(ClientTest, CreateSessionSendsOnlyWhatIsSet) {
  Start();
  auto bare =
      client().CreateSession(bg_, {.ProjectDir = project_, .Platform = btagent::PLATFORM_WEB});
  ASSERT_TRUE(bare.has_value()) << bare.error().Message();
  // Comparing the whole object makes a stray optional field fail the test, which looking up single
  // fields would not do.
  EXPECT_EQ(LastRequest("CreateSession"),
            (nlohmann::json{{"projectDir", project_}, {"platform", "PLATFORM_WEB"}}));
  // The session's worktree is a real directory on disk, with the place for imported tests already
  // in it.
  EXPECT_TRUE(std::filesystem::is_directory(bare->worktree_path() + "/tests"));

  btagent::BrowserConfig browser;
  browser.set_provider_type(btagent::BROWSER_PROVIDER_TYPE_LOCAL);
  btagent::ExecutionMetadata meta;
  meta.set_server_url("http://127.0.0.1:1");
  auto full = client().CreateSession(bg_, {.ProjectDir = project_,
                                           .WorktreeBaseDir = project_ + "/wt",
                                           .Platform = btagent::PLATFORM_MOBILE,
                                           .BrowserConfig = browser,
                                           .ExecutionMetadata = meta,
                                           .TestDataEncryptionKey = "k1",
                                           .RawTestDataEncryptionKey = "k2"});
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  auto req = LastRequest("CreateSession");
  EXPECT_EQ(req["worktreeBaseDir"], project_ + "/wt");
  EXPECT_EQ(req["testDataEncryptionKey"], "k1");
  // On the wire the raw key is called rawDataEncryptionKey, without the "Test" of the spec's field
  // name.
  EXPECT_EQ(req["rawDataEncryptionKey"], "k2");
  EXPECT_EQ(req["browserConfig"]["providerType"], "BROWSER_PROVIDER_TYPE_LOCAL");
  // One unset option among several set ones must stay absent as well.
  EXPECT_FALSE(req.contains("appiumConfig"));
  // The slash at the end matters: the worktree has to lie inside the given base, and a sibling
  // such as "wt2" would not pass.
  EXPECT_TRUE(full->worktree_path().starts_with(project_ + "/wt/"));
  // The keys never reach the log.
  EXPECT_EQ(log_.sink->Text().find("k1"), std::string::npos);
}

TEST_F(ClientTest, ImportTestCaseSendsBundlesOnlyWhenGiven) {
  Start();
  auto session = NewSession();
  auto plain = client().ImportTestCase(bg_, session, 42, R"({"testSteps":[{},{}]})", "",
                                       btagent::IMPORT_PAYLOAD_TYPE_TEST_CASE);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  // The payload's testSteps array holds two objects, hence two steps.
  EXPECT_EQ(plain->steps(), 2);
  // Asks whether the field exists, since a field sent as an empty string would be a different
  // request from one left out.
  EXPECT_FALSE(LastRequest("ImportTestCase").contains("bundlesJson"));
  auto with = client().ImportTestCase(bg_, session, 7, "{}", R"({"1":{}})",
                                      btagent::IMPORT_PAYLOAD_TYPE_STEP_GROUP);
  ASSERT_TRUE(with.has_value()) << with.error().Message();
  EXPECT_EQ(LastRequest("ImportTestCase")["bundlesJson"], R"({"1":{}})");
  // The file name comes from the payload type and the id: a step group with id 7 becomes
  // stepgroup-7.zelta.
  EXPECT_TRUE(with->file().ends_with("/tests/stepgroup-7.zelta")) << with->file();
}

// Puts each operation in the table through a failing call and compares the full message and the
// RPC code.
TEST_F(ClientTest, EveryOperationWrapsTheRunnersError) {
  // The start-up check passes; every later call of every operation fails.
  std::string scenario = R"({"methods": {)";
  // Eleven RPC methods serve the twelve cases below, because the live screenshot goes through
  // GetArtifact too.
  for (const char* m : {"Check", "CreateSession", "ExecuteSession", "ImportTestCase",
                        "DestroySession", "StartDebug", "Control", "GetArtifact",
                        "GetDeviceCapabilities", "GetMobileSessionInfo", "InvokeHook"}) {
    // Doubled braces come out as single ones, so an entry reads "StartDebug": [{"error": {...}}],
    // with a comma at its end. "Check" alone gets a leading {} for the start-up check.
    scenario +=
        fmt::format(R"("{}": [{}{{"error": {{"code": "unavailable", "message": "boom"}}}}],)", m,
                    std::string_view(m) == "Check" ? "{}, " : "");
  }
  // The last entry's comma is overwritten with the brace that closes "methods"; the next line
  // closes the outer object.
  scenario.back() = '}';
  scenario += "}";
  Start(scenario);
  const Client& c = client();

  struct Case {
    std::string prefix;
    std::function<std::optional<Error>()> call;
  };
  // Generic because the operations return different result types. The error is copied out, as the
  // result it sits in is a temporary that ends with the call.
  auto err = [](const auto& r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  // The session id "s" was never created and some requests are empty, which is enough here because
  // the scenario fails the calls anyway.
  const Case cases[] = {
      {"health check", [&] { return err(c.HealthCheck(bg_)); }},
      {"create session", [&] { return err(c.CreateSession(bg_, {.ProjectDir = project_})); }},
      {"execute session", [&] { return err(c.ExecuteSession(bg_, "s", "tests/1.zelta")); }},
      {"import test case",
       [&] {
         return err(
             c.ImportTestCase(bg_, "s", 1, "{}", "", btagent::IMPORT_PAYLOAD_TYPE_TEST_CASE));
       }},
      {"destroy session", [&] { return err(c.DestroySession(bg_, "s")); }},
      {"start debug", [&] { return err(c.StartDebug(bg_, {})); }},
      {"debug control", [&] { return err(c.Control(bg_, {})); }},
      {"get artifact", [&] { return err(c.GetArtifact(bg_, {})); }},
      {"live screenshot", [&] { return err(c.GetLiveScreenshot(bg_, "s")); }},
      {"get device capabilities", [&] { return err(c.GetDeviceCapabilities(bg_, "s")); }},
      {"get mobile session info", [&] { return err(c.GetMobileSessionInfo(bg_, "s")); }},
      {"invoke hook \"com.x.Hook\"",
       [&] { return err(c.InvokeHook(bg_, {.FullyQualifiedName = "com.x.Hook"})); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prefix);
    auto e = tc.call();
    ASSERT_TRUE(e.has_value());
    // Equality rather than a prefix match also shows that nothing is wrapped twice, as would
    // happen if the live screenshot went through GetArtifact.
    EXPECT_EQ(e->Message(), tc.prefix + ": unavailable: boom");
    // Wrapping must keep the code, or callers could no longer tell an unavailable runner from
    // other failures.
    EXPECT_EQ(rpc::CodeOf(*e), rpc::Code::kUnavailable);
  }
}

TEST_F(ClientTest, LiveScreenshot) {
  Start(
      R"({"artifacts": [{"stepId": "live", "artifactType": "ARTIFACT_CONTENT_TYPE_SCREENSHOT"}]})");
  auto shot = client().GetLiveScreenshot(bg_, "s");
  ASSERT_TRUE(shot.has_value()) << shot.error().Message();
  // The artifact is listed without content, so the runner reports data that is empty. That has to
  // be a success, unlike the missing page in the next test.
  EXPECT_EQ(*shot, "");
  EXPECT_EQ(LastRequest("GetArtifact"),
            (nlohmann::json{{"sessionId", "s"},
                            {"stepId", "live"},
                            {"artifactType", "ARTIFACT_CONTENT_TYPE_SCREENSHOT"}}));
}

// The default scenario lists no artifacts, so the runner answers without data and the client turns
// that into an error.
TEST_F(ClientTest, NoLivePage) {
  Start();
  auto shot = client().GetLiveScreenshot(bg_, "s");
  ASSERT_FALSE(shot.has_value());
  EXPECT_EQ(shot.error().Message(), "live screenshot: no page available");
}

// Of the five frames, the two empty ones are passed over, "one" and "two" are delivered, and the
// last is not base64 and ends the reading.
TEST_F(ClientTest, ScreencastSkipsEmptyFramesAndReportsBadOnes) {
  Start(R"({"frames": {"list": ["", {"text": "one"}, "", {"text": "two"}, "!!not base64"]}})");
  auto stream = client().StreamFrames(bg_, "s", 80, 1920, 1080);
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  // Each frame is copied into the vector, because Frame() refers to a string that the next
  // Receive() replaces.
  std::vector<std::string> frames;
  while ((*stream)->Receive()) frames.push_back((*stream)->Frame());
  EXPECT_EQ(frames, (std::vector<std::string>{"one", "two"}));
  // Receive() also returns false at a normal end, so only Err() shows that the loop stopped on the
  // bad frame.
  ASSERT_TRUE((*stream)->Err().has_value());
  EXPECT_TRUE((*stream)->Err()->Message().starts_with("decoding screencast frame: "));
  // Closing works after a decoding failure too, and reports Ok.
  EXPECT_TRUE((*stream)->Close());
  EXPECT_EQ(LastRequest("StreamFrames"),
            (nlohmann::json{
                {"sessionId", "s"}, {"quality", 80}, {"maxWidth", 1920}, {"maxHeight", 1080}}));
}

TEST_F(ClientTest, WaitForReadyTimerBeforeFirstTick) {
  Start();
  // The start-up has already made checks, so the test compares with this count and not with zero.
  auto before = fake_->RpcCalls("Check")->size();
  auto st = client().WaitForReady(bg_, 50ms, 1s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "BT Runner not ready after 50ms");
  EXPECT_EQ(fake_->RpcCalls("Check")->size(), before);
}

// The first check answers during the spawn and the next one hangs. It starts after 100 ms and is
// cut off by the 1 s deadline; without that deadline on the check, this call would not return.
TEST_F(ClientTest, WaitForReadyIsNotHeldByAHangingCheck) {
  Start(R"({"methods": {"Check": [{}, {"hang": true}]}})");
  auto st = client().WaitForReady(bg_, 1s, 100ms);
  ASSERT_FALSE(st.has_value());
  // The text is that of a timeout and not a context error, because the background context does not
  // end.
  EXPECT_EQ(st.error().Message(), "BT Runner not ready after 1s");
}

TEST_F(ClientTest, ExecutionStreamsEventsAndCallsBack) {
  // The agent's callback route, as the runner reaches it during a test case.
  std::atomic<int> callbacks{0};
  // A plain string is enough: the handler writes it before it increments the atomic counter, and
  // the test reads the counter before the string.
  std::string seen_body;
  net::Server server(
      net::ServerOptions{.handler = net::MakeHandler([&](net::Request& r, net::ResponseWriter& w) {
                           auto body = r.body->ReadAll(1 << 20);
                           seen_body = body ? *body : "";
                           ++callbacks;
                           w.Header().Set("Content-Type", "application/json");
                           w.WriteHeader(200);
                           (void)w.Write(R"({"ok":true})");
                         })});
  // Started before the session is created, since the port goes into the session's metadata as the
  // address the runner calls back.
  ASSERT_TRUE(server.Start());
  // The key "42" matches the id imported below and the file tests/42.zelta. The callback stands
  // between two events, and its ${worktreePath} is filled in by the fake, as the check on
  // seen_body shows.
  Start(R"({"executions": {"42": {
      "events": [
        {"type": "EVENT_TYPE_NODE_STARTED", "data": {"nodeId": "Step_1", "nodeType": "step"}},
        {"callback": {"path": "/agent/load-subtree", "body": {"worktreePath": "${worktreePath}"}}},
        {"type": "EVENT_TYPE_NODE_COMPLETED", "data": {"nodeId": "Step_1", "status": "passed"}}
      ],
      "result": {"labSessionId": "lab-1"}}}})");
  btagent::ExecutionMetadata meta;
  meta.set_server_url(fmt::format("http://127.0.0.1:{}", server.Port()));
  auto session = client().CreateSession(
      bg_, {.ProjectDir = project_, .Platform = btagent::PLATFORM_WEB, .ExecutionMetadata = meta});
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(client().ImportTestCase(bg_, session->session_id(), 42, "{}", "",
                                      btagent::IMPORT_PAYLOAD_TYPE_TEST_CASE));
  // Id 43 was never imported. This is tried before the stream is opened, so it is over before the
  // reader starts.
  auto missing = client().ExecuteSession(bg_, session->session_id(), "tests/43.zelta");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(rpc::CodeOf(missing.error()), rpc::Code::kNotFound);

  // The stream is read on its own task, as the step-result streamer reads it: the runner
  // answers the stream's request only with its first event.
  std::vector<btagent::ExecutionEventType> types;
  // Only this thread touches types until the join, so it needs no lock. A failed ASSERT in here
  // leaves the lambda, not the test, which is why the results are compared after the join.
  std::thread reader([&] {
    auto events = client().StreamExecutionProgress(bg_, session->session_id());
    ASSERT_TRUE(events.has_value()) << events.error().Message();
    btagent::ExecutionEvent e;
    for (;;) {
      auto more = (*events)->Receive(e);
      ASSERT_TRUE(more.has_value()) << more.error().Message();
      if (!*more) break;
      types.push_back(e.type());
      EXPECT_EQ(e.session_id(), session->session_id());
      EXPECT_TRUE(e.has_timestamp());
    }
  });
  // Blocks until the run is over, while the reader takes in the events.
  auto result = client().ExecuteSession(bg_, session->session_id(), "tests/42.zelta");
  // The join must come before the ASSERT on the result: a failed ASSERT returns from the test, and
  // destroying a thread that was not joined terminates the program.
  reader.join();
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->status(), btagent::EXECUTION_STATUS_COMPLETED);
  EXPECT_EQ(result->lab_session_id(), "lab-1");
  EXPECT_EQ(result->tick_count(), 2);
  // The scenario lists two events and the fake adds the completion itself. The callback does not
  // appear in the stream.
  EXPECT_EQ(types, (std::vector<btagent::ExecutionEventType>{
                       btagent::EVENT_TYPE_NODE_STARTED, btagent::EVENT_TYPE_NODE_COMPLETED,
                       btagent::EVENT_TYPE_EXECUTION_COMPLETED}));
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_EQ(nlohmann::json::parse(seen_body)["worktreePath"], session->worktree_path());
  auto calls = fake_->Calls();
  ASSERT_TRUE(calls.has_value());
  bool recorded = false;
  // The defaults given to value() let recorded calls without these keys count as no match. A
  // status of 200 shows that the answer of the test's server got back to the fake.
  for (auto& c : *calls)
    recorded |= c.value("kind", "") == "callback" && c.value("status", 0) == 200;
  EXPECT_TRUE(recorded);
}

// Destroying an unknown session succeeds and logs each of the two lines once. Neither text
// contains the other, so the two counts cannot mix.
TEST_F(ClientTest, DestroySessionToleratesFalse) {
  Start();
  auto st = client().DestroySession(bg_, "unknown");
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(log_.Count("BT Runner session destroy returned false"), 1u);
  EXPECT_EQ(log_.Count("BT Runner session destroyed"), 1u);
}

}  // namespace
}  // namespace corvalt::agent::btrunner
