/*
 * Drives the handler through its router, mostly in process: the fixture builds a handler around a
 * blocking engine and a fake API-step executor, sends hand-made requests to Serve and reads a
 * recorder. One test uses a real listener, because the uid of a caller is known only for a real
 * connection. Accepted runs go on in detached threads, so tests wait on the engine's recorded
 * calls, and TearDown releases the engine and waits for the run counters to reach 0. Further tests
 * cover the memory budget, peak allocation, log cutting and the settings builder, several of them
 * without the fixture.
 */
#include "corvalt-agent/internal/handler/handler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "foundation/json/nlohmann.h"
#include "foundation/log/rotating_file.h"
#include "foundation/net/recorder.h"
#include "foundation/net/server.h"
#include "foundation/os/host.h"
#include "testing/support/alloc_peak.h"
#include "testing/support/captured_log.h"
#include "testing/support/other_user.h"
#include "testing/support/temp_dir.h"

namespace corvalt::agent::handler {
namespace {

using namespace std::chrono_literals;

// An engine whose runs block until the test releases them.
class BlockingEngine final : public Executor {
 public:
  // Records the call, wakes the waiting test, then blocks. Recording comes first so that
  // WaitForCalls can return while the run is still in progress. After Release has been called,
  // later runs return at once.
  void Execute(const Context& ctx, const ExecutionContext& ec, const std::string& id,
               const models::EnvironmentEntity& entity) override {
    std::unique_lock lock(mu_);
    // The context is sampled at the start of the run, which shows whether it was already cancelled
    // when the engine got it.
    calls_.push_back({ec, id, entity.name, ctx.Done()});
    cv_.notify_all();
    // Waiting gives up the mutex, so other runs can record themselves and the test can read the
    // calls meanwhile.
    cv_.wait(lock, [&] { return released_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Returns true as soon as at least `n` runs have started, and false after 30 seconds, so a run
  // that does not start fails the test instead of hanging it.
  bool WaitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return calls_.size() >= n; });
  }
  struct Call {
    ExecutionContext ec;
    std::string id;
    std::string name;
    bool ctx_done;
  };
  // Returns a copy made under the lock, because run threads may still append to the list.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bool released_ = false;
};

// An API-step executor that answers what the test sets and keeps what it was sent.
class FakeAPIExecutor final : public apiexecutor::Executor {
 public:
  apiexecutor::RunOutcome Run(const Context& ctx, const apiexecutor::Envelope& env) override {
    last = env;
    // has_value is tested first, so Remaining is read only when a deadline exists. The 120 seconds
    // match kAPIStepTimeout.
    had_deadline = ctx.Deadline().has_value() && *ctx.Remaining() <= 120s;
    return outcome;
  }
  apiexecutor::RunOutcome outcome;
  apiexecutor::Envelope last;
  bool had_deadline = false;
};

struct Reply {
  int status;
  net::Headers headers;
  std::string body;
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { Build("standalone"); }
  // Accepted runs go on in threads of their own: they are released and waited for here, so that
  // none outlives its test (and the program, at the end).
  void TearDown() override {
    // Release must come first: the runs block in the engine, and without it the counters below
    // would not fall.
    engine_->Release();
    for (const auto& h : built_) {
      // Waits at most 3000 times 10 ms, 30 seconds, for each handler the test built.
      for (int i = 0; i < 3000 && h->ActiveExecutions() > 0; ++i) {
        std::this_thread::sleep_for(10ms);  // the run threads are detached: nothing to join
      }
      EXPECT_EQ(h->ActiveExecutions(), 0);
    }
  }

  // Makes a new handler and router and points the fixture at them. It may be called again within a
  // test: earlier handlers stay in built_, so TearDown waits for their runs too. The engine and
  // the API fake are shared by all of them.
  void Build(const std::string& mode, std::optional<size_t> body_budget = std::nullopt,
             std::optional<std::string> listen_host = std::nullopt) {
    callback::BTRunnerCallbacks cb;
    cb.LoadSubtree = [](net::Request&, net::ResponseWriter& w) { (void)w.Write("subtree"); };
    cb.UpdateTestData = [](net::Request&, net::ResponseWriter& w) { (void)w.Write("updated"); };
    handler_ = Handler::New(log::Logger(), engine_, api_, cb);
    built_.push_back(handler_);
    // The setters are called before Routes, which reads the mode and the listen host while it
    // builds the router.
    handler_->SetMode(mode);
    if (listen_host) handler_->SetListenHost(*listen_host);
    if (body_budget) handler_->SetBodyBudget(*body_budget);
    auto routes = handler_->Routes();
    ASSERT_TRUE(routes.has_value()) << routes.error().Message();
    routes_ = *routes;
  }

  // Sends one request straight into the router, without a socket. The peer defaults to a loopback
  // address because the callback routes refuse other peers. No Host is set here; the guard test
  // fills that in itself.
  Reply Send(const std::string& method, const std::string& path, const std::string& body = "",
             net::Headers headers = {}, const std::string& peer = "127.0.0.1:40000") {
    net::Request req;
    req.method = method;
    req.path = req.raw_path = req.target = path;
    req.remote_addr = peer;
    req.headers = std::move(headers);
    // Callers of these routes (the BT Runner, the client, scripts) send JSON as JSON.
    if (!body.empty() && !req.headers.Has("Content-Type")) {
      req.headers.Set("Content-Type", "application/json");
    }
    req.content_length = static_cast<int64_t>(body.size());
    // The request borrows the reader, so it must live until Serve has returned.
    net::StringBodyReader reader(body);
    req.body = &reader;
    net::ResponseRecorder rec;
    routes_->Serve(req, rec);
    return {rec.StatusCode(), rec.WrittenHeader(), rec.Body()};
  }

  // A POST whose body comes from `body`, with its Content-Length announced when given.
  Reply Post(const std::string& path, net::BodyReader& body,
             std::optional<size_t> content_length = std::nullopt) {
    net::Request req;
    req.method = "POST";
    req.path = req.raw_path = req.target = path;
    req.remote_addr = "127.0.0.1:40000";
    // -1 stands for a length that was not announced, as with a chunked body; the budget then has
    // to follow the bytes as they are read.
    req.content_length = content_length ? static_cast<int64_t>(*content_length) : -1;
    req.headers.Set("Content-Type", "application/json");
    req.body = &body;
    net::ResponseRecorder rec;
    routes_->Serve(req, rec);
    return {rec.StatusCode(), rec.WrittenHeader(), rec.Body()};
  }

  std::shared_ptr<BlockingEngine> engine_ = std::make_shared<BlockingEngine>();
  std::shared_ptr<FakeAPIExecutor> api_ = std::make_shared<FakeAPIExecutor>();
  std::shared_ptr<Handler> handler_;
  std::vector<std::shared_ptr<Handler>> built_;
  std::shared_ptr<net::Handler> routes_;
};

// A small payload that is accepted: envSettings is required, and the name lets a test recognise
// the run.
constexpr const char* kPayload = R"({"name":"Chrome env","envSettings":{"tenantSchema":"t1"}})";

TEST_F(HandlerTest, HealthIsExactlyStatusOk) {
  for (const char* method : {"GET", "POST", "HEAD"}) {
    auto r = Send(method, "/agent/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/json");
    // The body is not compared for HEAD, whose replies carry none.
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, R"({"status":"ok"})");
    }
  }
}

// The id sent by the caller must not come back. Three requests give three different ids of 16 hex
// digits, and the unknown path shows that a 404 gets one as well.
TEST_F(HandlerTest, EveryReplyGetsAFreshRequestId) {
  net::Headers h;
  h.Set("X-Request-Id", "caller-chosen");
  std::set<std::string> ids;
  for (const char* path : {"/agent/health", "/nowhere", "/agent/can-stop"}) {
    auto r = Send("GET", path, "", h);
    std::string id = r.headers.GetOr("X-Request-Id");
    EXPECT_EQ(id.size(), 16u) << path;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(r.headers.GetOr("X-XSS-Protection"), "1; mode=block") << path;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(Send("GET", "/nowhere").status, 404);
}

// Follows one run from start to end: can-stop says 200, the run is accepted with 202, can-stop
// says 423 while the engine blocks, and 200 again once it is released.
TEST_F(HandlerTest, RunIsAcceptedAndRunsDetachedWithTraceIds) {
  EXPECT_EQ(Send("GET", "/agent/can-stop").status, 200);
  EXPECT_EQ(Send("GET", "/agent/can-stop").body, R"({"canStop":true})");

  net::Headers h;
  h.Set("X-Origin-Request-Id", "origin-1");
  h.Set("X-Tenant-Schema", "tenant_a");
  auto r = Send("POST", "/agent/api/v1/agent/run/123", kPayload, h);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/json");
  auto host = os::Hostname();
  ASSERT_TRUE(r.headers.Has("X-Agent-Hostname"));
  EXPECT_EQ(r.headers.GetOr("X-Agent-Hostname"), host ? *host : "");

  // The reply came back while the run is still going on its own thread.
  ASSERT_TRUE(engine_->WaitForCalls(1));
  auto call = engine_->Calls()[0];
  EXPECT_EQ(call.id, "123");
  EXPECT_EQ(call.name, "Chrome env");
  // The engine must receive the same id that the caller saw in the reply, so that both sides can
  // be matched in the logs.
  EXPECT_EQ(call.ec.RequestID, r.headers.GetOr("X-Request-Id"));
  EXPECT_EQ(call.ec.OriginRequestID, "origin-1");
  EXPECT_EQ(call.ec.TenantSchema, "tenant_a");
  // The request was already over when this was read, but the run's context was not cancelled with
  // it.
  EXPECT_FALSE(call.ctx_done);

  auto busy = Send("GET", "/agent/can-stop");
  EXPECT_EQ(busy.status, 423);
  EXPECT_EQ(busy.body, R"({"canStop":false})");
  EXPECT_EQ(handler_->ActiveExecutions(), 1);

  engine_->Release();
  // The run thread is detached and cannot be joined, so the counter is polled, for 30 seconds at
  // most.
  auto until = SteadyClock::now() + 30s;
  while (handler_->ActiveExecutions() != 0 && SteadyClock::now() < until) std::this_thread::yield();
  EXPECT_EQ(Send("GET", "/agent/can-stop").status, 200);
}

// What a web page in the user's browser can send to the loopback listener (simple requests
// need no preflight; a rebound name reaches 127.0.0.1 with the page's own Host), and what the
// listener's real callers send.
TEST_F(HandlerTest, GuardTurnsAwayWebPages) {
  Build("standalone", std::nullopt, "127.0.0.1");
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* host;
    const char* origin;        // "" = none
    const char* content_type;  // "" = none
    const char* body;
    int status;
  };
  const char* run = "/agent/api/v1/agent/run/77";
  const std::string machine = os::Hostname().value_or("");
  // The first rows break several rules at once and so fix the order of the checks. A wrong Host
  // with an Origin and text/plain gives 421, so Host comes first; a good Host with an Origin and
  // text/plain gives 403, so Origin comes before the content type. The 415 rows have a good Host
  // and no Origin.
  const Case cases[] = {
      {"rebound page posts a run", "POST", run, "attacker.example:8686", "https://evil.example",
       "text/plain", kPayload, 421},
      {"rebound name, no origin", "GET", "/agent/health", "attacker.example", "", "", "", 421},
      {"another machine's address", "GET", "/agent/health", "192.168.1.5:8686", "", "", "", 421},
      {"foreign page posts a run", "POST", run, "127.0.0.1:8686", "https://evil.example",
       "text/plain", kPayload, 403},
      {"local page posts a run", "POST", run, "localhost:8686", "http://localhost:1234",
       "text/plain", kPayload, 403},
      {"web application page", "POST", run, "127.0.0.1:8686", "https://app.corvalt.com",
       "application/json", kPayload, 403},
      {"local page reads health", "GET", "/agent/health", "127.0.0.1", "http://localhost:1234", "",
       "", 403},
      {"text/plain run", "POST", run, "127.0.0.1:8686", "", "text/plain;charset=UTF-8", kPayload,
       415},
      {"form run", "POST", run, "127.0.0.1:8686", "", "application/x-www-form-urlencoded", "a=1",
       415},
      {"text/plain test-data update", "POST", "/agent/update-test-data", "localhost:8686", "",
       "text/plain", R"({"worktreePath":"/w"})", 415},
      {"multipart subtree load", "POST", "/agent/load-subtree", "localhost:8686", "",
       "multipart/form-data; boundary=x", "--x--", 415},
      {"text/plain API step", "POST", "/agent/api/v1/api_step/run_step", "127.0.0.1", "",
       "text/plain", "{}", 415},
      // Served:
      {"health", "GET", "/agent/health", "localhost:8686", "", "", "", 200},
      {"health by the machine's name", "GET", "/agent/health", machine.c_str(), "", "", "", 200},
      {"runner callback", "POST", "/agent/update-test-data", "localhost:8686", "",
       "application/json", R"({"worktreePath":"/w"})", 200},
      {"run request", "POST", run, "127.0.0.1:8686", "", "application/json; charset=utf-8",
       kPayload, 202},
  };
  for (const auto& c : cases) {
    net::Request req;
    req.method = c.method;
    req.path = req.raw_path = req.target = c.path;
    req.host = c.host;
    req.remote_addr = "127.0.0.1:40000";
    // An empty string in the table means that the header is left out, not sent with an empty
    // value.
    if (*c.origin) req.headers.Set("Origin", c.origin);
    if (*c.content_type) req.headers.Set("Content-Type", c.content_type);
    req.content_length = static_cast<int64_t>(std::string_view(c.body).size());
    net::StringBodyReader reader(c.body);
    req.body = &reader;
    net::ResponseRecorder rec;
    routes_->Serve(req, rec);
    EXPECT_EQ(rec.StatusCode(), c.status) << c.name;
  }
  // Only the last request started a run.
  ASSERT_TRUE(engine_->WaitForCalls(1));
  // Several refused rows used the same run path, so a single recorded call shows that the guard
  // stopped them before the handler.
  EXPECT_EQ(engine_->Calls().size(), 1u);
  EXPECT_EQ(engine_->Calls()[0].id, "77");

  // Opened to the network, the service is also reached by address, still never by a name that
  // is not this machine's.
  Build("standalone", std::nullopt, "0.0.0.0");
  for (auto [host, status] : {std::pair{"192.168.1.5:8686", 200}, std::pair{"[::1]:8686", 200},
                              std::pair{"attacker.example:8686", 421}}) {
    net::Request req;
    req.method = "GET";
    req.path = req.raw_path = req.target = "/agent/health";
    req.host = host;
    net::StringBodyReader reader("");
    req.body = &reader;
    net::ResponseRecorder rec;
    routes_->Serve(req, rec);
    EXPECT_EQ(rec.StatusCode(), status) << host;
  }
}

TEST_F(HandlerTest, RunRequestPaths) {
  // Released up front, so accepted runs end at once and do not pile up over the cases.
  engine_->Release();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* reply;
    const char* id;  // the id the engine receives, for accepted runs
  };
  // The id is the last segment of the path, with trailing slashes removed. "/run/" and "/run/run"
  // both end in the segment "run", which counts as a missing id.
  const Case cases[] = {
      {"POST", "/agent/api/v1/agent/run/123/", kPayload, 202, "", "123"},
      {"POST", "/agent/api/v1/agent/run/123/x", kPayload, 202, "", "x"},
      {"POST", "/agent/api/v1/agent/run/", kPayload, 400, "Missing environmentResultId in path\n",
       nullptr},
      {"POST", "/agent/api/v1/agent/run/run", kPayload, 400,
       "Missing environmentResultId in path\n", nullptr},
      {"GET", "/agent/api/v1/agent/run/123", kPayload, 405, "method not allowed\n", nullptr},
      {"POST", "/agent/api/v1/agent/run/9", "not json", 400, "Invalid request body\n", nullptr},
      {"POST", "/agent/api/v1/agent/run/9", R"({"name":5,"envSettings":{}})", 400,
       "Invalid request body\n", nullptr},
      // Without envSettings a run has no token or tenant: refused instead of failing later.
      {"POST", "/agent/api/v1/agent/run/9", R"({"name":"x"})", 400, "Invalid request body\n",
       nullptr},
      // Only the first JSON value counts.
      {"POST", "/agent/api/v1/agent/run/77", R"({"name":"a","envSettings":{}} {"trailing":1})", 202,
       "", "77"},
  };
  // The engine keeps its calls across the cases, so the expected number grows by one with each
  // accepted run: 1, 2 and 3 for the ids "123", "x" and "77".
  size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    if (c.id != nullptr) {
      ASSERT_TRUE(engine_->WaitForCalls(++accepted));
      // Requests are sent one after another and each run is waited for, so the last recorded call
      // belongs to this case.
      EXPECT_EQ(engine_->Calls().back().id, c.id);
    }
  }
}

// The run and can-stop routes are not registered in this mode, so they give 404 and not a refusal
// by a handler. Health and the callbacks remain.
TEST_F(HandlerTest, ExecutorModeServesHealthAndCallbacksOnly) {
  Build("executor");
  EXPECT_EQ(Send("GET", "/agent/health").status, 200);
  EXPECT_EQ(Send("GET", "/agent/can-stop").status, 404);
  EXPECT_EQ(Send("POST", "/agent/api/v1/agent/run/1", kPayload).status, 404);
  EXPECT_EQ(Send("POST", "/agent/api/v1/api_step/run_step", "{}").status, 404);
  EXPECT_EQ(Send("POST", "/agent/load-subtree").body, "subtree");
}

TEST_F(HandlerTest, CallbackRoutesAreForLoopbackPeersOnly) {
  EXPECT_EQ(Send("POST", "/agent/load-subtree", "", {}, "[::1]:5000").status, 200);
  // The same request with a peer from the network is refused with 403, while health below accepts
  // that peer.
  EXPECT_EQ(Send("POST", "/agent/load-subtree", "", {}, "10.20.30.40:5000").status, 403);
  // The run routes serve every peer that reaches the listener.
  EXPECT_EQ(Send("GET", "/agent/health", "", {}, "10.20.30.40:5000").status, 200);
}

// Over a real listener, the standalone service and the executor's callback listener: a program
// of another user of this machine is refused on every route and logged with its uid; the
// setting lets that user in.
TEST_F(HandlerTest, CallerRunningAsAnotherUser) {
  // Needs to start a program under a second uid; where the environment cannot do that, the test is
  // skipped and the reason shown.
  if (auto why = corvalt::testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string mode;
    std::vector<uint32_t> allowed;
    std::vector<std::string> args;  // before the URL
    std::string path;
    int status;
    std::string listener;  // named in the warning; empty: none
  };
  // The first three rows allow no extra user and expect 403 with one warning that names the
  // listener. The last two list the caller's uid and expect 200 and no warning; the standalone row
  // also shows that the uid is found when it is not first in the list.
  const Case cases[] = {
      {"standalone",
       {},
       {"-X", "POST", "-H", "Content-Type: application/json", "--data", kPayload},
       "/agent/api/v1/agent/run/1",
       403,
       "http"},
      {"standalone", {}, {}, "/agent/health", 403, "http"},
      {"executor", {}, {"-X", "POST"}, "/agent/load-subtree", 403, "callback server"},
      {"executor", {corvalt::testing::kNobodyUid}, {"-X", "POST"}, "/agent/load-subtree", 200, ""},
      {"standalone", {1001, corvalt::testing::kNobodyUid}, {}, "/agent/health", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.path);
    corvalt::testing::CapturedLog log;
    callback::BTRunnerCallbacks cb;
    cb.LoadSubtree = [](net::Request&, net::ResponseWriter& w) { (void)w.Write("subtree"); };
    // Built by hand and not with Build, since each case needs its own log and its own list of
    // users. It is still added to built_ so that TearDown checks it.
    auto h = Handler::New(log.logger, engine_, api_, cb);
    built_.push_back(h);
    h->SetMode(c.mode);
    h->SetLocalUsers(c.allowed);
    auto routes = h->Routes();
    ASSERT_TRUE(routes) << routes.error().Message();
    net::Server server(net::ServerOptions{.handler = *routes});
    ASSERT_TRUE(server.Start());
    std::vector<std::string> args = c.args;
    // The server picked its own port, so the URL can be put together only after Start.
    args.push_back("http://127.0.0.1:" + std::to_string(server.Port()) + c.path);
    auto reply = corvalt::testing::CurlAsUser(corvalt::testing::kNobodyUid, args);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->status, c.status) << reply->body;
    auto refused = log.Entries("refused a local caller running as another user");
    if (c.listener.empty()) {
      EXPECT_TRUE(refused.empty());
    } else {
      // Exactly one entry: a refused connection must be logged, but not twice.
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0].value("uid", 0u), corvalt::testing::kNobodyUid);
      EXPECT_EQ(refused[0].value("listener", ""), c.listener);
      // Refused as its connection was accepted: no request of it was read.
      EXPECT_FALSE(refused[0].contains("path")) << refused[0].dump();
    }
    server.Close();
  }
  // The one run request in the table came from the refused user, so the engine must not have been
  // called.
  EXPECT_TRUE(engine_->Calls().empty());
}

TEST_F(HandlerTest, APIStepReplies) {
  const std::string step =
      R"({"id":3,"mockData":[{"variableName":"v","variableValue":"1","dataType":"RUNTIME_VARIABLE"}]})";
  struct Case {
    const char* name;
    apiexecutor::RunOutcome outcome;
    std::string body;
    int status;
    std::string reply;
  };
  // Maps outcomes of the executor to replies. The "sidecar error" row holds both a FAILURE result
  // and an error and expects 500, so the error wins. The last two rows are refused before the
  // executor is called, so their outcome stays empty. The escapes in the 422 row come from the
  // JSON writer, which escapes "<" and ">".
  const Case cases[] = {
      {"success",
       {apiexecutor::Result{.result = "SUCCESS", .apiStepResultDTO = R"({"a":[1,2]})"},
        std::nullopt},
       step,
       200,
       R"({"a":[1,2]})"},
      {"empty dto", {apiexecutor::Result{.result = "SUCCESS"}, std::nullopt}, step, 200, "{}"},
      {"step failure",
       {apiexecutor::Result{.result = "FAILURE", .message = "expected <200>"}, std::nullopt},
       step,
       422,
       "{\"error\":\"expected \\u003c200\\u003e\"}\n"},
      {"not configured",
       {std::nullopt, Error::Wrap(apiexecutor::ErrNotConfigured, "run step")},
       step,
       503,
       "{\"message\":\"run step: api-executor not configured\"}\n"},
      {"sidecar error",
       {apiexecutor::Result{.result = "FAILURE", .message = "boom"},
        Error::New("sidecar HTTP 500: boom")},
       step,
       500,
       "{\"message\":\"api-executor failed: sidecar HTTP 500: boom\"}\n"},
      {"empty body", {}, "", 400, "{\"message\":\"invalid APIStepEntity JSON: EOF\"}\n"},
      {"mockData not a list",
       {},
       R"({"mockData":{"a":1}})",
       400,
       "{\"message\":\"invalid APIStepEntity: mockData: expected an array, got object\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before sending, because the fake returns it from within the request.
    api_->outcome = c.outcome;
    auto r = Send("POST", "/agent/api/v1/api_step/run_step", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    // Errors are JSON on this route too, unlike the plain-text errors of the run route.
    EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/json");
  }
  api_->outcome = {apiexecutor::Result{.result = "SUCCESS"}, std::nullopt};
  // The executor must get the first JSON value without the trailing text, along with the settings
  // built from its mock data.
  Send("POST", "/agent/api/v1/api_step/run_step", step + " trailing");
  EXPECT_EQ(api_->last.apiStepEntity, step);
  EXPECT_EQ(api_->last.executionSettings, R"({"runtimeTestData":{"v":"1"}})");
  EXPECT_TRUE(api_->had_deadline);
  EXPECT_EQ(Send("GET", "/agent/api/v1/api_step/run_step").status, 405);
}

// A run payload of exactly `size` bytes (the name padded).
std::string RunPayloadOfSize(size_t size) {
  // The fixed parts take 45 and 2 bytes, so 60 KiB (61440 bytes) gets 61393 letters as the name.
  // `size` must be at least 47, or the unsigned subtraction wraps around.
  std::string head = R"({"envSettings":{"tenantSchema":"t1"},"name":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'n') + tail;
}

// A body that hands out its first `gate` bytes, then waits until the test opens it.
class GatedBody final : public net::BodyReader {
 public:
  GatedBody(std::string data, size_t gate) : data_(std::move(data)), gate_(gate) {}
  Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    // The first read that finds the gate bytes used up reports this and blocks. Once open_ is set
    // the wait returns at once, so later reads pass straight through.
    if (pos_ >= gate_) {
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    // While closed, the readable part ends at the gate: with a gate of 1000, a read of 4096 bytes
    // gets 1000 and the next one waits. When everything has been handed out, `k` is 0, which marks
    // the end of the body.
    size_t end = open_ ? data_.size() : gate_;
    size_t k = std::min(n, end - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  // reached_ stays set, so this also returns true when the reader got to the gate before the test
  // began to wait.
  bool WaitAtGate() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return reached_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  size_t gate_;
  size_t pos_ = 0;
  bool reached_ = false;
  bool open_ = false;
};

// One slow request keeps its share of a 100 KiB budget while others come in. Those that fit beside
// it are served, the rest get 503, and the share is free again when the slow one ends.
TEST_F(HandlerTest, BodiesPastTheMemoryBudgetAreRefusedWith503AndRetryAfter) {
  constexpr size_t kKiB = 1024;
  Build("standalone", 100 * kKiB);
  const std::string run_path = "/agent/api/v1/agent/run/env-1";
  const std::string step_path = "/agent/api/v1/api_step/run_step";
  api_->outcome = {apiexecutor::Result{.result = "SUCCESS"}, std::nullopt};

  // A 60 KiB run whose body is still being read holds 60 KiB of the 100.
  const std::string big = RunPayloadOfSize(60 * kKiB);
  GatedBody slow(big, 1000);
  Reply slow_reply;
  // The reply is written by this thread, so it may be read only after the join below.
  std::jthread slow_request([&] { slow_reply = Post(run_path, slow, big.size()); });
  // Declared after the thread: should an assertion end the test early, the gate opens before
  // the thread is joined, instead of the program aborting on a thread left running.
  struct OpenOnExit {
    GatedBody& body;
    ~OpenOnExit() { body.Open(); }
  } open_on_exit{slow};
  // The cases may start only when the slow request is known to hold its share; otherwise the large
  // runs could get in before it.
  ASSERT_TRUE(slow.WaitAtGate());

  struct Case {
    const char* name;
    const std::string& path;
    std::string body;
    bool announce_length;
    int status;
  };
  const std::string step_body =
      R"({"mockData":null,"pad":")" + std::string(30 * kKiB, 'p') + R"("})";
  // With 60 KiB taken, another 60 would make 120 of 100, so both large runs are refused, whether
  // the length is announced or found out while reading. The API step needs a little over 30, about
  // 90 in total, and the small run 20, about 80, so both fit.
  const Case cases[] = {
      {"announced run past the budget", run_path, big, true, 503},
      {"unannounced run growing past the budget", run_path, big, false, 503},
      {"announced API step within the budget", step_path, step_body, true, 200},
      {"unannounced small run within the budget", run_path, RunPayloadOfSize(20 * kKiB), false,
       202},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::StringBodyReader body(c.body);
    // Requests are sent one at a time, so each case competes with the slow request alone and not
    // with the case before it.
    auto r = Post(c.path, body, c.announce_length ? std::optional(c.body.size()) : std::nullopt);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 503) {
      EXPECT_EQ(r.headers.GetOr("Retry-After"), "2");
    } else {
      // A served request must not tell its caller to retry.
      EXPECT_FALSE(r.headers.Has("Retry-After"));
    }
  }

  // Opening comes before the join: the thread is blocked at the gate and would not end otherwise.
  slow.Open();
  slow_request.join();
  EXPECT_EQ(slow_reply.status, 202);
  // Its share was given back: the same large run fits now.
  net::StringBodyReader again(big);
  EXPECT_EQ(Post(run_path, again, big.size()).status, 202);
  // A body announced past the route's limit is refused for its size, not the budget.
  net::StringBodyReader huge("{}");
  // Announces 64 MiB and one byte but sends two. The refusal therefore rests on the announced
  // length, and 400 without Retry-After tells the caller that trying again will not help.
  auto r = Post(run_path, huge, kMaxRunBody + 1);
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(r.headers.Has("Retry-After"));
}

// After a request whose handler read a large body, on any route of the listener (here a runner
// callback), the free heap goes back to the system; small bodies cost no heap walk.
TEST_F(HandlerTest, LargeBodiesOnAnyRouteGiveTheHeapBack) {
  callback::BTRunnerCallbacks cb;
  cb.LoadSubtree = [](net::Request& req, net::ResponseWriter& w) {
    auto body = req.body->ReadAll(64 << 20);
    (void)w.Write(body ? std::to_string(body->size()) : body.error().Message());
  };
  handler_ = Handler::New(log::Logger(), engine_, api_, cb);
  built_.push_back(handler_);
  int releases = 0;
  // Set before Routes, which copies the function into the interceptor. A plain int is enough as
  // counter, since Serve runs on this thread.
  handler_->SetMemoryRelease([&] { ++releases; });
  auto routes = handler_->Routes();
  ASSERT_TRUE(routes) << routes.error().Message();
  routes_ = *routes;
  struct Case {
    size_t size;
    int releases;
  };
  // The counts are running totals: 1 MiB leaves 0, 9 MiB makes it 1, 100 bytes keep it at 1 and 12
  // MiB make it 2. The small body after the large one shows that the decision is made anew for
  // each request.
  for (const auto& c : {Case{1 << 20, 0}, Case{9 << 20, 1}, Case{100, 1}, Case{12 << 20, 2}}) {
    SCOPED_TRACE(c.size);
    net::StringBodyReader body(std::string(c.size, 'x'));
    auto r = Post("/agent/load-subtree", body);  // length not announced: counted as read
    EXPECT_EQ(r.body, std::to_string(c.size));
    EXPECT_EQ(releases, c.releases);
  }
}

// A body of nothing but brackets past the depth limit is refused from the validator's scan:
// no tree of millions of nodes is built just to word the error.
TEST_F(HandlerTest, DeeplyNestedBodiesAreRefusedWithoutBuildingThem) {
  // 4 Mi opening brackets are far past the limit of 512 levels, while the 8 MiB of text stay below
  // the size limits of both routes. So the depth is the reason for the refusal.
  const std::string body = std::string(4 << 20, '[') + std::string(4 << 20, ']');  // 8 MiB
  struct Case {
    const char* path;
    std::string reply;
  };
  const Case cases[] = {
      {"/agent/api/v1/agent/run/env-1", "Invalid request body\n"},
      {"/agent/api/v1/api_step/run_step",
       "{\"message\":\"invalid APIStepEntity JSON: json: nesting depth exceeds 512\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Both ways are measured because they fill the buffer differently: a known length can be
    // reserved in one go, an unknown one makes the buffer grow while reading.
    for (bool announce : {true, false}) {
      net::StringBodyReader reader(body);
      // Reset right before the request, so that the peak reflects the handling and not the
      // building of the test's own body.
      testing::ResetAllocationPeak();
      auto r = Post(c.path, reader, announce ? std::optional(body.size()) : std::nullopt);
      const size_t peak = testing::AllocationPeakSinceReset();
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, c.reply);
      // The body itself (and its buffer while it doubles) is all it may cost.
      EXPECT_LT(peak, size_t{64} << 20) << "announced length: " << announce;
    }
  }
}

// A large payload is held as its body and its decoded values, however deep the value sits:
// not copied again at every level of nesting on the way.
TEST_F(HandlerTest, LargeRunBodyIsNotCopiedWhileDecoded) {
  // The large string sits inside an object, an array and another object. Decoding that copied the
  // text at each level would show up as several times 16 MiB.
  const size_t size = 16 << 20;
  const std::string head = R"({"envSettings":{"tenantSchema":"t1"},"testSuites":[{"name":")";
  const std::string tail = R"("}]})";
  const std::string body = head + std::string(size - head.size() - tail.size(), 's') + tail;
  net::StringBodyReader reader(body);
  testing::ResetAllocationPeak();
  auto r = Post("/agent/api/v1/agent/run/env-1", reader, body.size());
  const size_t peak = testing::AllocationPeakSinceReset();
  EXPECT_EQ(r.status, 202) << r.body;
  // The body's buffer and the decoded suite name, with some room for the rest.
  EXPECT_LT(peak, size * 5 / 2);
}

// A caller's 60 MiB run name and oversized trace headers reach the log file, cut, rather than
// making the file refuse the entries.
TEST(HandlerLogTest, OversizedCallerValuesAreLoggedCut) {
  const corvalt::testing::TempDir dir("handler-log");
  const std::string path = (dir / "agent.log").string();
  // The file takes at most 10 MiB, so an entry with the whole 60 MiB name would not fit. The test
  // can pass only if the logger cuts values before they get there.
  auto file = std::make_shared<log::RotatingFile>(
      log::RotatingFileOptions{.path = path, .max_size = 10 << 20});
  log::Logger logger(log::LoggerOptions{
      .outputs = {{log::NewJsonEncoder(), file, log::AtomicLevel(log::Level::kDebug)}}});
  // This test has no fixture, so it makes its own engine and has to release it itself.
  auto engine = std::make_shared<BlockingEngine>();
  auto h = Handler::New(logger, engine, nullptr, {});
  auto routes = h->Routes();
  ASSERT_TRUE(routes.has_value());

  const std::string name(60 << 20, 'n');
  const std::string origin(1 << 20, 'o');
  {
    // The inner block frees the request and its 60 MiB body before the log is read.
    net::Request req;
    req.method = "POST";
    req.path = req.raw_path = req.target = "/agent/api/v1/agent/run/env-1";
    req.headers.Set("X-Origin-Request-Id", origin);
    req.headers.Set("X-Tenant-Schema", "t1");
    req.headers.Set("Content-Type", "application/json");
    net::StringBodyReader body(R"({"envSettings":{"tenantSchema":"t1"},"name":")" + name + R"("})");
    req.body = &body;
    net::ResponseRecorder rec;
    (*routes)->Serve(req, rec);
    EXPECT_EQ(rec.StatusCode(), 202);
  }
  // Waits until the run has started, by which time the handler has logged the request and its
  // acceptance.
  ASSERT_TRUE(engine->WaitForCalls(1));
  engine->Release();

  std::ifstream in(path);
  std::string line;
  std::map<std::string, nlohmann::json> entries;  // by message
  while (std::getline(in, line)) {
    // Exceptions are turned off: a line that is not valid JSON gives a discarded value, which is
    // no object and is skipped. A missing entry then shows up in the assertions below.
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object()) entries[entry.value("msg", "")] = entry;
  }
  const std::string mark = "\xE2\x80\xA6(cut, ";
  ASSERT_TRUE(entries.count("Execution accepted")) << "entries: " << entries.size();
  const auto& accepted = entries["Execution accepted"];
  // The cut value keeps its first kMaxValueBytes bytes and then names the full size: 60 times
  // 1048576 is 62914560.
  EXPECT_EQ(accepted["name"], std::string(log::kMaxValueBytes, 'n') + mark + "62914560 bytes)");
  EXPECT_EQ(accepted["originRequestId"],
            std::string(log::kMaxValueBytes, 'o') + mark + "1048576 bytes)");
  // A short value is logged whole, without the mark.
  EXPECT_EQ(accepted["tenantSchema"], "t1");
  ASSERT_TRUE(entries.count("Request"));
  // The interceptor and the run handler both log the origin id, and both entries must be cut in
  // the same way.
  EXPECT_EQ(entries["Request"]["originRequestId"], accepted["originRequestId"]);
}

// Neither an engine nor an API executor is given. The router can still be built, and the lack is
// reported when the route is called.
TEST(HandlerNoExecutorTest, APIStepWithoutExecutorIs503) {
  auto h = Handler::New(log::Logger(), nullptr, nullptr, {});
  auto routes = h->Routes();
  ASSERT_TRUE(routes.has_value());
  net::Request req;
  req.method = "POST";
  req.path = "/agent/api/v1/api_step/run_step";
  req.headers.Set("Content-Type", "application/json");
  net::StringBodyReader body("{}");
  req.body = &body;
  net::ResponseRecorder rec;
  (*routes)->Serve(req, rec);
  EXPECT_EQ(rec.StatusCode(), 503);
  EXPECT_EQ(rec.Body(), "{\"message\":\"api-executor not configured on this agent\"}\n");
}

// Compares the exact text, so the order of sections and keys counts as well as the values.
TEST(BuildExecutionSettingsTest, Table) {
  struct Case {
    const char* name;
    const char* entity;
    const char* settings;  // nullptr when an error is expected
  };
  // "null entity" is taken as an entity without members, while "[1]" is an error. The "each
  // profile item" case has one item without a dataType and one with an empty one; both become
  // profiles. In the Salesforce case the spaces go but 1.50 keeps its last digit, which a parsed
  // number would lose.
  const Case cases[] = {
      {"nothing to preview", R"({"id":1,"url":"x"})", "{}"},
      {"null entity", "null", "{}"},
      {"one of each kind",
       R"({"mockData":[
            {"variableName":"r","variableValue":"1","dataType":"RUNTIME_VARIABLE"},
            {"variableName":"e","variableValue":"2","dataType":"ENVIRONMENT_VARIABLE"},
            {"variableName":"s","variableValue":"3","dataType":"STRING"}]})",
       R"({"environmentTestDataEntity":{"environmentProfileName":"DefaultProfile","variables":[{"key":"e","value":"2","isEncrypted":false}]},)"
       R"("testDataProfileEntityList":[{"testDataIndex":0,"testDataProfileEntity":{"name":"TestDataProfile","testDataSets":[{"name":"TestDataSet","position":0,"expectedToFail":false,"data":{"s":"3"}}],"passwords":[]}}],)"
       R"("runtimeTestData":{"r":"1"}})"},
      {"later runtime value wins, keys sorted",
       R"({"mockData":[{"variableName":"b","variableValue":"1","dataType":"RUNTIME_VARIABLE"},
                       {"variableName":"a","variableValue":"<&>","dataType":"RUNTIME_VARIABLE"},
                       {"variableName":"b","variableValue":"2","dataType":"RUNTIME_VARIABLE"}]})",
       R"({"runtimeTestData":{"a":"\u003c\u0026\u003e","b":"2"}})"},
      {"each profile item makes its own profile",
       R"({"mockData":[{"variableName":"x","variableValue":"1"},{"variableName":"y","variableValue":"2","dataType":""}]})",
       R"({"testDataProfileEntityList":[{"testDataIndex":0,"testDataProfileEntity":{"name":"TestDataProfile","testDataSets":[{"name":"TestDataSet","position":0,"expectedToFail":false,"data":{"x":"1"}}],"passwords":[]}},)"
       R"({"testDataIndex":0,"testDataProfileEntity":{"name":"TestDataProfile","testDataSets":[{"name":"TestDataSet","position":0,"expectedToFail":false,"data":{"y":"2"}}],"passwords":[]}}]})"},
      {"salesforce metadata kept as sent",
       R"({"salesforceExecutionMetadata": {"org" : "A", "n": 1.50}})",
       R"({"salesforceExecutionMetadata":{"org":"A","n":1.50}})"},
      {"mockData object", R"({"mockData":{}})", nullptr},
      {"mockData item of wrong type", R"({"mockData":[5]})", nullptr},
      {"variableValue not a string", R"({"mockData":[{"variableValue":5}]})", nullptr},
      {"entity not an object", "[1]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BuildExecutionSettings(c.entity);
    // For the error rows only the failure is checked, not its wording; one such message is
    // compared in full in the API step replies.
    if (c.settings == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.settings);
    }
  }
}

// A context on which no ids were set gives empty strings, not an error, and three different values
// show that none of them is swapped on the way through.
TEST(ExecutionContextTest, RoundTripAndEmptyDefaults) {
  auto empty = ExecutionContextFromContext(Context::Background());
  EXPECT_EQ(empty.RequestID, "");
  EXPECT_EQ(empty.TenantSchema, "");
  auto ctx = NewContextWithExecution(Context::Background(), "r", "o", "t");
  auto ec = ExecutionContextFromContext(ctx);
  EXPECT_EQ(ec.RequestID, "r");
  EXPECT_EQ(ec.OriginRequestID, "o");
  EXPECT_EQ(ec.TenantSchema, "t");
}

}  // namespace
}  // namespace corvalt::agent::handler
