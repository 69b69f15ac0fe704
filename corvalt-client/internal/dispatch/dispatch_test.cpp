#include "corvalt-client/internal/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "foundation/net/recorder.h"

namespace corvalt::client::dispatch {
namespace {

using namespace std::chrono_literals;

class FakeBackend final : public Backend {
 public:
  std::string Name() const override { return "fake"; }
  Status Start(const dispatch::Services&) override { return start_error ? Fail(*start_error) : Ok(); }
  void SetLogUploader(std::shared_ptr<execlog::Uploader> u) override {
    uploader = std::move(u);
    uploader_set = true;
  }
  void SetCompletionHandler(std::function<void(const std::string&)> fn) override {
    complete = std::move(fn);
  }
  Status Run(const Context&, const Environment&, const TraceHeaders&,
             const std::string& exec_uuid) override {
    std::lock_guard lock(mu);
    runs.push_back(exec_uuid);
    if (run_error) return Fail(*run_error);
    ++active;
    return Ok();
  }
  int ActiveCount() const override {
    std::lock_guard lock(mu);
    return active;
  }
  void StopExecutor(const std::string& id) override { stopped.push_back(id); }
  void StopExecutorWithReason(const std::string& id, const std::string& reason) override {
    stopped.push_back(id + ": " + reason);
  }
  void Stop(const Context&) override {}

  mutable std::mutex mu;
  std::optional<Error> start_error;
  std::optional<Error> run_error;
  std::function<void(const std::string&)> complete;
  std::shared_ptr<execlog::Uploader> uploader;
  bool uploader_set = false;
  std::vector<std::string> runs;
  std::vector<std::string> stopped;
  int active = 0;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    deps_.Config.ExecutionMode = "go";
    deps_.Config.GoAgentBinaryPath = "/opt/corvalt/go-agent/corvalt-agent";
  }
  std::unique_ptr<Dispatcher> Make(bool with_java = false) {
    auto d = std::make_unique<Dispatcher>(reservations_, go_, with_java ? java_ : nullptr,
                                          executors_, deps_, [this] { return now_; });
    EXPECT_TRUE(d->Start(Context::Background()));
    return d;
  }

  std::shared_ptr<devices::Reservations> reservations_ = devices::NewReservations();
  std::shared_ptr<executors::Executors> executors_ = executors::NewExecutors();
  std::shared_ptr<FakeBackend> go_ = std::make_shared<FakeBackend>();
  std::shared_ptr<FakeBackend> java_ = std::make_shared<FakeBackend>();
  Services deps_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(DispatcherTest, DuplicatesWithinFiveMinutesAreDroppedAndLaterOnesRunAgain) {
  auto d = Make();
  Environment env{.EnvironmentResultID = 4711, .DedupID = "job-1"};
  ASSERT_TRUE(d->Dispatch(Context::Background(), env, {}));
  now_ += 299s;
  ASSERT_TRUE(d->Dispatch(Context::Background(), env, {}));
  EXPECT_EQ(go_->runs.size(), 1u);
  now_ += 2s;  // 301 s after the claim
  ASSERT_TRUE(d->Dispatch(Context::Background(), env, {}));
  EXPECT_EQ(go_->runs.size(), 2u);
  // An empty dedup id is never deduplicated.
  Environment plain{.EnvironmentResultID = 5};
  ASSERT_TRUE(d->Dispatch(Context::Background(), plain, {}));
  ASSERT_TRUE(d->Dispatch(Context::Background(), plain, {}));
  EXPECT_EQ(go_->runs, (std::vector<std::string>{"4711", "4711", "5", "5"}));
  EXPECT_EQ(d->ActiveCount(), 4);
}

TEST_F(DispatcherTest, FailedDispatchLeavesNoClaimAndNoReservation) {
  auto d = Make();
  ASSERT_TRUE(reservations_->Reserve("udid-1", "other-run"));
  Environment env{.EnvironmentResultID = 7, .DedupID = "job-7", .AgentDeviceUUID = "udid-1"};
  auto st = d->Dispatch(Context::Background(), env, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "reserve device udid-1: device reserved by another execution");
  reservations_->Release("udid-1", "other-run");

  go_->run_error = Error::New("spawn failed");
  st = d->Dispatch(Context::Background(), env, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "spawn failed");
  EXPECT_EQ(reservations_->Holder("udid-1"), "");

  go_->run_error.reset();
  ASSERT_TRUE(d->Dispatch(Context::Background(), env, {}));
  EXPECT_EQ(reservations_->Holder("udid-1"), "7");
  EXPECT_EQ(d->StopByDevice("udid-1", "Device disconnected during execution."), "7");
  EXPECT_EQ(d->StopByDevice("udid-2", "gone"), "");
  go_->complete("7");
  EXPECT_EQ(reservations_->Holder("udid-1"), "");
  EXPECT_EQ(go_->stopped, std::vector<std::string>{"7: Device disconnected during execution."});
}

TEST_F(DispatcherTest, TwiceDispatchedExecutionKeepsItsDeviceUntilItsLastRunCompletes) {
  auto d = Make();
  Environment env{.EnvironmentResultID = 8, .DedupID = "job-8", .AgentDeviceUUID = "udid-1"};
  ASSERT_TRUE(d->Dispatch(Context::Background(), env, {}));
  now_ += 301s;  // delivered again after the dedup window
  ASSERT_TRUE(d->Dispatch(Context::Background(), env, {}));
  EXPECT_EQ(go_->runs, (std::vector<std::string>{"8", "8"}));
  go_->complete("8");
  EXPECT_EQ(reservations_->Holder("udid-1"), "8");
  EXPECT_EQ(d->StopByDevice("udid-1", "gone"), "8");
  go_->complete("8");
  EXPECT_EQ(reservations_->Holder("udid-1"), "");
  EXPECT_EQ(d->StopByDevice("udid-1", "gone"), "");
  go_->complete("8");  // a stray completion changes nothing
  ASSERT_TRUE(reservations_->Reserve("udid-1", "9"));

  // A second run that fails to start does not take the device from the first.
  reservations_->Release("udid-1", "9");
  now_ += 301s;
  ASSERT_TRUE(d->Dispatch(Context::Background(), env, {}));
  now_ += 301s;
  go_->run_error = Error::New("spawn failed");
  ASSERT_FALSE(d->Dispatch(Context::Background(), env, {}));
  EXPECT_EQ(reservations_->Holder("udid-1"), "8");
  go_->complete("8");
  EXPECT_EQ(reservations_->Holder("udid-1"), "");
}

TEST_F(DispatcherTest, OneDedupIdFromTwoThreadsStartsOneRun) {
  auto d = Make();
  for (int round = 0; round < 20; ++round) {
    Environment env{.EnvironmentResultID = round, .DedupID = "job-" + std::to_string(round)};
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        if (d->Dispatch(Context::Background(), env, {})) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 2);  // the duplicate is dropped without an error
  }
  EXPECT_EQ(d->ActiveCount(), 20);
  std::lock_guard lock(go_->mu);
  EXPECT_EQ(go_->runs.size(), 20u);
}

TEST_F(DispatcherTest, JavaRoutedWorkFailsInModeGo) {
  auto d = Make();
  Environment env{.EnvironmentResultID = 9,
                  .Runtime = "go",
                  .Raw = R"({"applicationType":"WINDOWS_ADVANCED","runtime":"go"})"};
  auto st = d->Dispatch(Context::Background(), env, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "java-routed work item but the Java executor is not configured in this mode "
            "(exec_uuid=9)");
}

TEST(RouterTest, FirstMatchingRuleDecides) {
  struct Case {
    std::string raw;
    Runtime fallback;
    Runtime runtime;
    std::string reason;
  };
  const Case cases[] = {
      {R"({"applicationType":"WINDOWS","runtime":"go"})", Runtime::kGo, Runtime::kJava,
       "winappdriver"},
      {R"({"runtime":"go","steps":[{"customFunctionName":"x"}]})", Runtime::kGo, Runtime::kJava,
       "custom-functions"},
      {R"({"runtime":"go"})", Runtime::kJava, Runtime::kGo, "environment"},
      {R"({"runtime":"java"})", Runtime::kGo, Runtime::kJava, "environment"},
      {R"({"runtime":"Go"})", Runtime::kJava, Runtime::kJava, "default"},
      {R"({"runtime":"JAVA"})", Runtime::kGo, Runtime::kGo, "default"},
      {R"({"applicationType":"WINDOWS_ADVANCED","runtime":"go"})", Runtime::kGo, Runtime::kJava,
       "winappdriver"},
      {R"({"runtime":"go","a":[{"b":{"customFunction":{"id":1}}}]})", Runtime::kGo, Runtime::kJava,
       "custom-functions"},
      {R"({"runtime":"go","customFunction":null})", Runtime::kGo, Runtime::kJava,
       "custom-functions"},
      {R"({"runtime":"go","customFunction" :1})", Runtime::kGo, Runtime::kGo, "environment"},
      {R"({"runtime":5, "customFunctionId": 1})", Runtime::kGo, Runtime::kJava, "custom-functions"},
      {"", Runtime::kGo, Runtime::kGo, "default"},
      // The two strings are read as JSON: escapes decoded, the last of a repeated key, nothing
      // from a document that is not whole.
      {R"({"runtime":"g\u006f"})", Runtime::kJava, Runtime::kGo, "environment"},
      {R"({"applicationType":"WINDOWS\u005fUFT","runtime":null})", Runtime::kGo, Runtime::kJava,
       "winappdriver"},
      {R"({"runtime":"java","runtime":"go"})", Runtime::kJava, Runtime::kGo, "environment"},
      {R"({"runtime":"go","x":[})", Runtime::kJava, Runtime::kJava, "default"},
      {R"({"runtime":"go")", Runtime::kJava, Runtime::kJava, "default"},
      {R"({"x":{"runtime":"go"}})", Runtime::kJava, Runtime::kJava, "default"},
      {R"(["runtime","go"])", Runtime::kJava, Runtime::kJava, "default"},
  };
  for (const auto& c : cases) {
    Inputs in = Detect(c.raw);
    in.DefaultRuntime = c.fallback;
    Decision d = Decide(in);
    EXPECT_EQ(d.Runtime, c.runtime) << c.raw;
    EXPECT_EQ(d.Reason, c.reason) << c.raw;
  }
}

TEST_F(DispatcherTest, EnabledNeedsModeGoOrBothAndABackendWithItsProgram) {
  Dispatcher d(reservations_, go_, nullptr, executors_);
  config::Config cfg;
  cfg.ExecutionMode = " go ";
  cfg.GoAgentBinaryPath = "x";
  EXPECT_TRUE(d.Enabled(cfg, {}));
  cfg.ExecutionMode = "java";
  EXPECT_FALSE(d.Enabled(cfg, {}));
  cfg.ExecutionMode = "both";
  cfg.GoAgentBinaryPath = "";
  cfg.JavaExecutorJar = "engine.jar";
  EXPECT_FALSE(d.Enabled(cfg, {}));
}

net::ResponseRecorder Announce(net::Handler& h, std::string method, std::string remote,
                               std::string body) {
  net::StringBodyReader reader(std::move(body));
  net::Request req;
  req.method = std::move(method);
  req.remote_addr = std::move(remote);
  req.body = &reader;
  net::ResponseRecorder w;
  h.Serve(req, w);
  return w;
}

// The children this client started: run or session id and the child's pid.
class FakeChildren final : public executors::ChildLookup {
 public:
  explicit FakeChildren(std::set<std::pair<std::string, int64_t>> known)
      : known_(std::move(known)) {}
  bool IsOwnChild(const std::string& exec_uuid, int64_t pid) const override {
    return known_.contains({exec_uuid, pid});
  }

 private:
  std::set<std::pair<std::string, int64_t>> known_;
};

TEST(CallbackTest, AnnouncementsFromLoopbackReachTheRegistry) {
  auto reg = executors::NewExecutors();
  auto h =
      NewCallbackHandler(log::Logger(), reg,
                         std::make_shared<FakeChildren>(std::set<std::pair<std::string, int64_t>>{
                             {"17", 42}, {"18", -3}, {"s-1", 43}, {"19", 7}}));
  struct Case {
    std::string method, remote, body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"GET", "127.0.0.1:5000", "{}", 405, "method not allowed\n"},
      {"POST", "192.168.1.20:5000", R"({"pid":1,"exec_uuid":"x"})", 403, "forbidden\n"},
      {"POST", "127.0.0.1:5000", "not json", 400, "bad request\n"},
      {"POST", "127.0.0.1:5000", R"({"pid":"42","exec_uuid":"17"})", 400, "bad request\n"},
      {"POST", "127.0.0.1:5000", R"({"pid":1.5,"exec_uuid":"17"})", 400, "bad request\n"},
      // Numbers that would wrap or be cut short on the way in.
      {"POST", "127.0.0.1:5000", R"({"pid":1e300,"exec_uuid":"17"})", 400, "bad request\n"},
      {"POST", "127.0.0.1:5000", R"({"pid":18446744073709551615,"exec_uuid":"17"})", 400,
       "bad request\n"},
      {"POST", "127.0.0.1:5000", R"({"pid":4,"exec_uuid":"17","grpc_port":65536})", 400,
       "bad request\n"},
      {"POST", "127.0.0.1:5000", R"({"pid":4,"exec_uuid":"17","grpc_port":-1})", 400,
       "bad request\n"},
      {"POST", "127.0.0.1:5000", R"({"pid":4,"exec_uuid":"17","endpoints":{"x":4294967297}})", 400,
       "bad request\n"},
      {"POST", "127.0.0.1:5000", R"({"pid":4,"exec_uuid":"17","endpoints":{"x":80.5}})", 400,
       "bad request\n"},
      {"POST", "127.0.0.1:5000", R"({"pid":0,"exec_uuid":"17"})", 400, "missing fields\n"},
      {"POST", "127.0.0.1:5000", R"({"pid":42})", 400, "missing fields\n"},
      // Not a child we started: another process's pid, an unknown id, a bare guess.
      {"POST", "127.0.0.1:5000", R"({"pid":41,"exec_uuid":"17","grpc_port":555})", 403,
       "forbidden\n"},
      {"POST", "127.0.0.1:5000", R"({"pid":42,"exec_uuid":"99","grpc_port":555})", 403,
       "forbidden\n"},
      {"POST", "127.0.0.1:5000", R"({"pid":7,"exec_uuid":"17","grpc_port":555})", 403,
       "forbidden\n"},
      {"POST", "127.0.0.2:5000", R"({"pid":42,"exec_uuid":"17","grpc_port":555})", 204, ""},
      {"POST", "[::1]:5000",
       R"({"pid":-3,"exec_uuid":"18","grpc_port":555,)"
       R"("endpoints":{"debugger-grpc":0}})",
       204, ""},
      {"POST", "[::ffff:127.0.0.1]:5000",
       R"({"pid":43,"exec_uuid":"s-1","endpoints":{"recorder-http":53000}})", 204, ""},
  };
  for (const auto& c : cases) {
    auto w = Announce(*h, c.method, c.remote, c.body);
    EXPECT_EQ(w.StatusCode(), c.status) << c.body;
    EXPECT_EQ(w.Body(), c.reply) << c.body;
  }
  // "18" announced the debugger endpoint after "17" and evicted it.
  EXPECT_FALSE(reg->Get("17"));
  auto e18 = reg->Get("18");
  ASSERT_TRUE(e18);
  EXPECT_EQ(*e18->Endpoints, (executors::EndpointMap{{"debugger-grpc", 555}}));
  EXPECT_EQ(e18->PID, -3);
  EXPECT_EQ(*reg->Get("s-1")->Endpoints, (executors::EndpointMap{{"recorder-http", 53000}}));
  EXPECT_FALSE(reg->Get("99"));
}

TEST(CallbackTest, WithoutAChildLookupEveryAnnouncementIsRefused) {
  auto reg = executors::NewExecutors();
  auto h = NewCallbackHandler(log::Logger(), reg, nullptr);
  auto w = Announce(*h, "POST", "127.0.0.1:5000", R"({"pid":42,"exec_uuid":"17","grpc_port":1})");
  EXPECT_EQ(w.StatusCode(), 403);
  EXPECT_EQ(w.Body(), "forbidden\n");
  EXPECT_TRUE(reg->All().empty());
}

TEST_F(DispatcherTest, BackendsGetTheLogUploaderOnlyWhenLogUploadIsOn) {
  deps_.HTTP = std::make_shared<httpclient::Client>(httpclient::Options{});
  deps_.Webapp = webapp::New("http://127.0.0.1:1", deps_.HTTP);
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    deps_.Config.ExecLogUpload = on;
    go_ = std::make_shared<FakeBackend>();
    java_ = std::make_shared<FakeBackend>();
    auto d = Make(/*with_java=*/true);
    EXPECT_TRUE(go_->uploader_set);
    EXPECT_EQ(go_->uploader != nullptr, on);
    EXPECT_EQ(java_->uploader, go_->uploader);
    EXPECT_TRUE(d->Stop(Context::Background()));  // drains it
  }
}

}  // namespace
}  // namespace corvalt::client::dispatch
