// The local debugger server over TLS: its REST routes and cross-origin rules with our HTTP
// client, and the Connect services with the reference clients (connect-node's Connect and
// gRPC-Web transports, grpc-js over gRPC) driving a bridge whose runner is an in-process debug
// service and whose debug points go to the fake web application.
#include "corvalt-agent/internal/debugger/server.h"

#include <algorithm>
#include <numeric>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "corvalt-agent/internal/debugger/test_util.h"
#include "foundation/net/client.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/process.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/node_peers.h"
#include "testing/support/other_user.h"
#include "testing/support/temp_dir.h"

namespace corvalt::agent::debugger {
namespace {

using namespace std::chrono_literals;
using btagent::DebugControlRequest;

// An unset variable comes back as an empty string, because building a std::string from a null
// pointer is undefined. NodeClientTest puts the result in front of file paths, so an unset
// CORVALT_SOURCE_DIR gives a path that starts at "/corvalt-agent/internal/...".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Certificates for the whole program, in a folder that goes when the program ends.
struct Tls {
  // The folder has to live as long as the files written into it: the servers and clients of the
  // tests are given paths, not certificate contents.
  corvalt::testing::TempDir dir{"corvalt-debugger-test"};
  net::testing::TestCerts certs;
  net::testing::TestCerts::Files files;
};
// The certificates are generated on the first call and shared by every later one. Initialisation
// of a function-local static runs once even when threads race for it, and the folder goes when
// statics are destroyed at exit.
const Tls& SuiteTls() {
  static const Tls tls = [] {
    Tls t;
    auto certs = net::testing::GenerateTestCerts();
    // EXPECT_ is used rather than ASSERT_ because ASSERT_ expands to a plain return, which a
    // lambda that returns a value cannot contain.
    EXPECT_TRUE(certs);
    auto files = certs->WriteFiles(t.dir.path());
    EXPECT_TRUE(files);
    t.certs = *certs;
    t.files = *files;
    return t;
  }();
  return tls;
}

// Each test gets its own bridge, server and client, while the certificates are shared. No runner
// is attached at first; a test that needs one calls Attach().
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proto::DebuggerLaunchNotification launch;
    // The same case id is used when tests publish step results, and the Node clients are expected
    // to print it as "launch 500".
    launch.set_testcaseid(500);
    // The bridge has to exist before Start, as the three services and the REST routes all share
    // this one object.
    bridge = NewBridge(log.logger, launch);
    const auto& tls = SuiteTls();
    // Designated initialisers must follow the member order of ServerConfig. AllowedOrigins and
    // AllowedLocalUsers stay empty here, so this server runs with the default rules, and tests of
    // those settings start a second server.
    auto srv = Start({.CertPath = tls.files.cert,
                      .KeyPath = tls.files.key,
                      .EventHandler = NewEventService(bridge),
                      .NotificationHandler = NewNotificationService(bridge),
                      .RecorderHandler = NewRecorderControl(log.logger, bridge),
                      .Bridge = bridge,
                      .StopRun = [this] { ++stop_runs; },
                      .Logger = log.logger});
    // A fatal failure in SetUp skips the test body, but TearDown still runs, which is why that one
    // checks the server for null.
    ASSERT_TRUE(srv) << srv.error().Message();
    server = std::move(*srv);
    net::ClientOptions co;
    // The client trusts the test authority, so requests go through ordinary certificate checks
    // rather than with verification turned off.
    co.ca_file = tls.files.ca;
    client = std::make_unique<net::Client>(co);
  }
  void TearDown() override {
    bridge->Close();
    // The server is null when Start failed, and also after a test that has stopped and released it
    // itself.
    if (server) server->Stop();
  }

  struct Reply {
    // Status 0 stands for an exchange that failed outright. No test expects it, so a comparison
    // with a real status fails as well.
    int status = 0;
    std::string body;
    net::Headers headers;
  };
  // Sends one request to the fixture's server and collects the whole answer. Failures are recorded
  // without ending the test, because a function returning a value cannot use ASSERT_.
  Reply Call(std::string method, std::string path, std::string body = {},
             std::vector<std::pair<std::string, std::string>> headers = {},
             net::HttpVersion version = net::HttpVersion::kAuto) {
    net::ClientRequest req;
    req.method = std::move(method);
    req.version = version;
    // The connection goes to localhost whatever Host a test passes in the headers, which is how a
    // request naming another host can still reach this server.
    req.url = "https://localhost:" + std::to_string(server->Port()) + path;
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    // The web application's pages send their bodies as JSON.
    if (!body.empty() && !req.headers.Has("Content-Type")) {
      // Only a body without an explicit type gets this default, so the 415 cases keep the type
      // they pass. A request without a body gets no Content-Type.
      req.headers.Set("Content-Type", "application/json");
    }
    // The body is moved away here, so this must stay after the check above that still asks whether
    // it is empty.
    if (!body.empty()) req.body = net::RequestBody::Bytes(std::move(body));
    auto resp = client->Do(Context::Background(), std::move(req));
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    // Reads at most 1 MiB (1 << 20 bytes). If reading fails, the status and headers are still
    // returned, with an empty body.
    auto b = resp->ReadBody(1 << 20);
    return {resp->status, b ? *b : "", resp->headers};
  }

  // Points the bridge at the in-process runner under session "sess-1", the id that later shows up
  // in forwarded paths and runner requests. It is kept out of SetUp so that tests can also see the
  // answers given without a session.
  void Attach() { bridge->SetDebugTarget(peers.Runner(log.logger), "sess-1"); }

  // Members are destroyed from the bottom up, so the log and the peers outlive the bridge and the
  // server that use them.
  testutil::TestLog log;
  testutil::FakePeers peers;
  std::shared_ptr<Bridge> bridge;
  std::unique_ptr<Server> server;
  std::unique_ptr<net::Client> client;
  // Atomic because StopRun is called on the server's threads while the test reads the count on its
  // own.
  std::atomic<int> stop_runs{0};
};

TEST_F(ServerTest, StartFailsOnABadKeyPair) {
  auto srv = Start({.CertPath = "/nonexistent/cert.pem",
                    .KeyPath = "/nonexistent/key.pem",
                    .Logger = log.logger});
  ASSERT_FALSE(srv);
  // rfind with position 0 can match only at the very start, so this checks the prefix and leaves
  // the rest of the message open. The same idiom is used for other error texts below.
  EXPECT_EQ(srv.error().Message().rfind("load debugger tls cert: ", 0), 0u)
      << srv.error().Message();
}

TEST_F(ServerTest, CrossOriginRules) {
  Attach();
  auto foreign = Call("POST", "/agent/api/v1/device_sessions/resume_execution", "",
                      {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  // The status alone would not show that the action was held back, so the runner's request list is
  // checked too.
  EXPECT_TRUE(peers.debug->Requests().empty());
  auto page = Call("POST", "/agent/api/v1/device_sessions/resume_execution", "",
                   {{"Origin", "https://app.corvalt.com"}});
  EXPECT_EQ(page.status, 200);
  // The answer names the page's own origin rather than "*".
  EXPECT_EQ(page.headers.GetOr("Access-Control-Allow-Origin"), "https://app.corvalt.com");
  EXPECT_EQ(page.headers.GetOr("Access-Control-Expose-Headers"),
            "Grpc-Status, Grpc-Message, Grpc-Status-Details-Bin");
  // Over HTTP/1.1: refused before its body is read, an HTTP/2 upload is reset by the server,
  // which this libcurl may report as a failed exchange when the reset overtakes the end of the
  // upload ("Stream error in the HTTP/2 framing layer"); browsers take the answer.
  auto rpc = Call("POST", "/proto.DebuggerEventService/handleResumeAction", "{}",
                  {{"Content-Type", "application/json"}, {"Origin", "https://evil.example"}},
                  net::HttpVersion::kHttp1);
  EXPECT_EQ(rpc.status, 403);
  // The one request is the web application page's resume: the foreign REST call added none, the
  // page's call one and the foreign RPC none.
  EXPECT_EQ(peers.debug->Requests().size(), 1u);
}

// What pages other than the web application's can send (simple requests need no preflight; a
// rebound name reaches 127.0.0.1 under the page's own Host), and the web application's page.
TEST_F(ServerTest, GuardTurnsAwayOtherPages) {
  Attach();
  // The trailing id matters: a POST to stop_execution without one is answered "{}" and stops
  // nothing, which would make the stop count below meaningless.
  const std::string stop = "/agent/api/v1/device_sessions/stop_execution/9";
  const std::string points = "/agent/api/v1/device_sessions/debugpoints";
  struct Case {
    const char* name;
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The second row shows the precedence of the checks: its Origin is allowed, yet the foreign Host
  // decides and gives 421. The content-type rows carry no Origin, so they pass the origin rule and
  // fail on the body type alone.
  const std::vector<Case> cases = {
      {"rebound name", "POST", stop, "", {{"Host", "attacker.example"}}, 421},
      {"rebound name with the web app's origin",
       "POST",
       stop,
       "",
       {{"Host", "attacker.example:443"}, {"Origin", "https://app.corvalt.com"}},
       421},
      {"local page", "POST", stop, "", {{"Origin", "http://localhost:1234"}}, 403},
      {"loopback page", "POST", stop, "", {{"Origin", "http://127.0.0.1:1234"}}, 403},
      {"foreign page", "POST", stop, "", {{"Origin", "https://evil.example"}}, 403},
      {"web app's host over plain http",
       "POST",
       stop,
       "",
       {{"Origin", "http://app.corvalt.com"}},
       403},
      {"sandboxed page", "POST", stop, "", {{"Origin", "null"}}, 403},
      {"text/plain debug points",
       "PUT",
       points,
       R"({"debugPoints":[]})",
       {{"Content-Type", "text/plain;charset=UTF-8"}},
       415},
      {"form debug points",
       "PUT",
       "/api/v1/device_sessions/debugpoints",
       "debugPoints=1",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       415},
      {"text/plain RPC",
       "POST",
       "/proto.DebuggerEventService/handleResumeAction",
       "{}",
       {{"Content-Type", "text/plain"}},
       415},
  };
  for (const auto& c : cases) {
    // Over HTTP/1.1: a refusal before the body is read resets an HTTP/2 upload (see below).
    auto r = Call(c.method, c.path, c.body, c.headers, net::HttpVersion::kHttp1);
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  // Most rows aim at the stop route with an id, so a single one getting past the guard would raise
  // this count.
  EXPECT_EQ(stop_runs, 0);
  EXPECT_TRUE(peers.debug->Requests().empty());

  // Served: the page of the web application and programs without an Origin, under the names
  // of the certificate, over both protocols.
  EXPECT_EQ(Call("PUT", points, R"({"debugPoints":[]})",
                 {{"Content-Type", "application/json; charset=utf-8"},
                  {"Origin", "https://app.corvalt.com"}})
                .body,
            "OK");
  // Port 1 in the Host is not the port listened on, and the request is still served. The route is
  // not a real action; the 200 only shows that the guard let it through.
  EXPECT_EQ(Call("GET", "/agent/api/v1/device_sessions/nothing", "", {{"Host", "127.0.0.1:1"}},
                 net::HttpVersion::kHttp1)
                .status,
            200);
  auto ok = Call("POST", stop, "", {{"Origin", "https://app.corvalt.com"}});
  EXPECT_EQ(ok.body, "OK");
  // The same path that was refused above works for the right page, so the refusals came from the
  // headers and not from the route.
  EXPECT_EQ(stop_runs, 1);
}

// A page named by the CV_ALLOWED_ORIGINS setting (a developer's own web application) is let in;
// other local pages still are not.
TEST_F(ServerTest, SettingNamesMoreOrigins) {
  const auto& tls = SuiteTls();
  // A second server on its own port that shares the fixture's bridge. It is given no service
  // handlers, as only the REST routes are called.
  auto srv = Start({.CertPath = tls.files.cert,
                    .KeyPath = tls.files.key,
                    .Bridge = bridge,
                    .StopRun = [this] { ++stop_runs; },
                    .Logger = log.logger,
                    .AllowedOrigins = {"http://localhost:5173"}});
  ASSERT_TRUE(srv) << srv.error().Message();
  // Call() is tied to the fixture's server, so this lambda builds the request for the second
  // server's port. It returns 0 when the exchange fails.
  auto call = [&](const char* origin) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "https://localhost:" + std::to_string((*srv)->Port()) +
              "/agent/api/v1/device_sessions/nothing";
    req.headers.Set("Origin", origin);
    auto resp = client->Do(Context::Background(), std::move(req));
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? resp->status : 0;
  };
  EXPECT_EQ(call("http://localhost:5173"), 200);
  // The setting adds to the built-in origin instead of replacing it.
  EXPECT_EQ(call("https://app.corvalt.com"), 200);
  // Same scheme and host as the allowed page but port 1234 instead of 5173: origins are compared
  // whole, port included.
  EXPECT_EQ(call("http://localhost:1234"), 403);
  (*srv)->Stop();
}

// A program of another user of this machine is refused whatever Origin it claims, on the REST
// and the RPC routes, and logged with its uid; the setting lets that user in.
TEST_F(ServerTest, CallerRunningAsAnotherUser) {
  // Running a program under another uid is not possible in every environment, so the test is
  // skipped with the reason rather than failed.
  if (auto why = corvalt::testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto& tls = SuiteTls();
  // This server differs from the fixture's in admitting the other user, and both share one bridge
  // and one stop counter.
  auto open = Start({.CertPath = tls.files.cert,
                     .KeyPath = tls.files.key,
                     .Bridge = bridge,
                     .StopRun = [this] { ++stop_runs; },
                     .Logger = log.logger,
                     .AllowedLocalUsers = {corvalt::testing::kNobodyUid}});
  ASSERT_TRUE(open) << open.error().Message();
  Attach();
  const std::string stop = "/agent/api/v1/device_sessions/stop_execution/9";
  auto url = [](int port, const std::string& path) {
    return "https://localhost:" + std::to_string(port) + path;
  };
  struct Case {
    int port;
    std::vector<std::string> args;
    int status;
  };
  // The first row claims the web application's origin and is still refused, so the Origin header
  // does not make up for the uid. The last row sends no Origin and is let in by the setting alone.
  const Case cases[] = {
      {server->Port(),
       {"-X", "POST", "-H", "Origin: https://app.corvalt.com", url(server->Port(), stop)},
       403},
      {server->Port(),
       {"-X", "POST", "-H", "Content-Type: application/json", "--data", "{}",
        url(server->Port(), "/debugger.DebuggerEventService/SendDebugEvent")},
       403},
      {(*open)->Port(), {"-X", "POST", url((*open)->Port(), stop)}, 200},
  };
  for (const auto& c : cases) {
    // curl gets no authority file here, so -k turns off its certificate check.
    std::vector<std::string> args = {"-k"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto reply = corvalt::testing::CurlAsUser(corvalt::testing::kNobodyUid, args);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->status, c.status) << args.back() << ": " << reply->body;
  }
  EXPECT_EQ(stop_runs.load(), 1);  // only the allowed user's call
  // The second refusal of the same user is counted, not written.
  auto refused = log.Entries("refused a local caller running as another user");
  ASSERT_EQ(refused.size(), 1u);
  // A missing "uid" field would read as 0, which is root and not the expected user, so it fails
  // the comparison.
  EXPECT_EQ(refused[0].value("uid", 0u), corvalt::testing::kNobodyUid);
  EXPECT_EQ(refused[0].value("listener", ""), "debugger server");
  (*open)->Stop();
}

TEST_F(ServerTest, DeviceSessionRoutes) {
  Attach();
  // One scripted refusal, used up by the first call that reaches the runner. That is the resume
  // row, so the order of the rows below matters.
  peers.debug->Script({{.ok = false, .message = "not paused"}});
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    DebugControlRequest::Action action;  // 0: the runner is not called
  };
  // ACTION_UNSPECIFIED marks rows that must not reach the runner. Both path prefixes and both POST
  // and PUT are covered, and a trailing slash with nothing after it is answered "{}" without
  // acting.
  std::vector<Case> cases = {
      {"GET", "/agent/api/v1/device_sessions/resume_execution", 405, "method not allowed\n",
       DebugControlRequest::ACTION_UNSPECIFIED},
      {"POST", "/agent/api/v1/device_sessions/resume_execution/12", 200, "OK",
       DebugControlRequest::ACTION_RESUME},  // refused by the runner: still "OK"
      {"PUT", "/api/v1/device_sessions/pause_execution", 200, "OK",
       DebugControlRequest::ACTION_ON_DEMAND_PAUSE},
      {"POST", "/agent/api/v1/device_sessions/pause_execution/", 200, "{}\n",
       DebugControlRequest::ACTION_UNSPECIFIED},
      {"POST", "/agent/api/v1/device_sessions/step_over", 200, "OK",
       DebugControlRequest::ACTION_STEP_OVER},
      {"POST", "/agent/api/v1/device_sessions/skip_over", 200, "OK",
       DebugControlRequest::ACTION_SKIP_OVER},
      {"POST", "/agent/api/v1/device_sessions/restart_execution", 200, "OK",
       DebugControlRequest::ACTION_RESTART},
      {"GET", "/agent/api/v1/device_sessions/restart_execution", 405, "method not allowed\n",
       DebugControlRequest::ACTION_UNSPECIFIED},
      {"GET", "/agent/api/v1/device_sessions/debugpoints", 200, "{}\n",
       DebugControlRequest::ACTION_UNSPECIFIED},
      {"POST", "/agent/api/v1/device_sessions/stop_execution", 200, "{}\n",
       DebugControlRequest::ACTION_UNSPECIFIED},
      {"GET", "/agent/api/v1/device_sessions/stop_execution/9", 405, "method not allowed\n",
       DebugControlRequest::ACTION_UNSPECIFIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The count is taken before each call, so a row checks only its own effect: no new request, or
    // exactly one.
    size_t before = peers.debug->Requests().size();
    auto r = Call(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    auto reqs = peers.debug->Requests();
    if (c.action == DebugControlRequest::ACTION_UNSPECIFIED) {
      EXPECT_EQ(reqs.size(), before);
    } else {
      // This must be fatal, since back() on an empty list is undefined.
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().action(), c.action);
    }
  }
  // The table held a stop without an id and a GET with one; neither may cancel the run or mark the
  // bridge stopped.
  EXPECT_EQ(stop_runs, 0);
  EXPECT_FALSE(bridge->Stopped());
  auto stop = Call("POST", "/agent/api/v1/device_sessions/stop_execution/9");
  EXPECT_EQ(stop.body, "OK");
  EXPECT_EQ(stop_runs, 1);
  EXPECT_TRUE(bridge->Stopped());
}

TEST_F(ServerTest, DebugPointSynchronisation) {
  Attach();
  // Seeds the saved set with step 7 and gives no web client, so this test concerns the runner and
  // the saved set only. Seeding itself sends the runner nothing, as the empty request list below
  // confirms.
  bridge->SetDebugPoints(nullptr, "", 0, {7});
  auto bad = Call("PUT", "/agent/api/v1/device_sessions/debugpoints", "{\"debugPoints\": [1,");
  EXPECT_EQ(bad.status, 400);
  // Step ids that are no integers, or past int64, are refused rather than wrapped or cut.
  for (const char* body : {R"({"debugPoints":[1e300, 5.7]})", R"({"debugPoints":[7, 5.7]})",
                           R"({"debugPoints":[9223372036854775808]})", R"({"debugPoints":["7"]})",
                           R"({"debugPoints":7})"}) {
    SCOPED_TRACE(body);
    auto hostile = Call("PUT", "/agent/api/v1/device_sessions/debugpoints", body);
    EXPECT_EQ(hostile.status, 400);
    EXPECT_EQ(hostile.body.rfind("debugPoints: json: ", 0), 0u) << hostile.body;
  }
  // No refused list may have been applied in part: the runner heard nothing and step 7 is still
  // the saved set.
  EXPECT_TRUE(peers.debug->Requests().empty());
  EXPECT_EQ(bridge->SavedDebugPoints(), std::vector<int64_t>{7});
  // The wanted set equals the saved one, so the difference is empty and the runner is not called.
  auto same = Call("PUT", "/agent/api/v1/device_sessions/debugpoints", R"({"debugPoints":[7]})");
  EXPECT_EQ(same.body, "OK");
  EXPECT_TRUE(peers.debug->Requests().empty());
  // From saved {7} to wanted {5} takes two changes, sent in this order: insert 5, then remove 7.
  auto r = Call("PUT", "/agent/api/v1/device_sessions/debugpoints",
                R"({"testCaseResultId": 3, "debugPoints":[5]})");
  EXPECT_EQ(r.body, "OK");
  auto reqs = peers.debug->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].step_id(), 5);
  EXPECT_EQ(reqs[0].definition(), "insert");
  EXPECT_EQ(reqs[1].step_id(), 7);
  EXPECT_EQ(reqs[1].definition(), "remove");
  EXPECT_EQ(bridge->SavedDebugPoints(), std::vector<int64_t>{5});
}

// A synchronisation of many ids saves the wanted set once (not once per toggle) and arms each
// change in the runner; a list past 10,000 ids is refused whole, before any work.
TEST_F(ServerTest, DebugPointSynchronisationSavesOnceAndIsBounded) {
  Attach();
  // With a web client set, saves go to the fake web application, which lets the test count them.
  bridge->SetDebugPoints(peers.WebApp(log.logger), "tok", 900, {7});
  std::vector<int64_t> wanted;
  for (int64_t id = 1001; id <= 1500; ++id) wanted.push_back(id);
  auto r = Call("PUT", "/agent/api/v1/device_sessions/debugpoints",
                nlohmann::json({{"debugPoints", wanted}}).dump());
  EXPECT_EQ(r.body, "OK");
  // Exactly one save, holding the final set in the order it was sent, with no intermediate sets.
  EXPECT_EQ(peers.PersistedSets(), std::vector<std::vector<int64_t>>{wanted});
  EXPECT_EQ(peers.debug->Requests().size(), wanted.size() + 1);  // 500 inserts, 7 removed
  auto saved = bridge->SavedDebugPoints();
  // Sorted first so that the comparison does not depend on the order in which the bridge returns
  // the ids.
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, wanted);

  // One id over the limit, filled with 1 to 10001. All are distinct, so dropping duplicates could
  // not bring the list back under it.
  std::vector<int64_t> too_many(10001);
  std::iota(too_many.begin(), too_many.end(), int64_t{1});
  auto refused = Call("PUT", "/agent/api/v1/device_sessions/debugpoints",
                      nlohmann::json({{"debugPoints", too_many}}).dump());
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "too many debug points (at most 10000)\n");
  // Still the single save and the 501 runner requests from before, so the long list caused no
  // work.
  EXPECT_EQ(peers.PersistedSets().size(), 1u);
  EXPECT_EQ(peers.debug->Requests().size(), wanted.size() + 1);
}

// The runner's HTTP API behind the page-context and session-action routes.
class Upstream {
 public:
  Upstream() {
    net::ServerOptions o;
    // Runs on the server's threads, so the record is guarded by the mutex. It keeps the raw target
    // with query and escapes, while the reply echoes only the path; tests look at one or the other
    // accordingly.
    o.handler = net::MakeHandler([this](net::Request& req, net::ResponseWriter& w) {
      {
        std::lock_guard lock(mu_);
        paths_.push_back(req.method + " " + req.target);
      }
      // A cross-origin header that must not reach the caller, next to X-Upstream, which must.
      // Together they show what the proxy drops and what it passes on.
      w.Header().Set("Access-Control-Allow-Origin", "*");
      w.Header().Set("X-Upstream", "yes");
      (void)w.Write("upstream " + req.path);
    });
    server_ = std::make_unique<net::Server>(std::move(o));
    (void)server_->Start();
  }
  int Port() const { return server_->Port(); }
  // Returns a copy made under the lock, so the caller can inspect it while further requests
  // arrive.
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
  // Declared last and so destroyed first, while the mutex and the list that its handler uses still
  // exist.
  std::unique_ptr<net::Server> server_;
};

TEST_F(ServerTest, PageContextAndSessionActionsProxy) {
  // The test adds one missing piece at a time and checks the answer at each stage: no session
  // gives 404, then a session without the runner's HTTP port gives 503.
  auto none = Call("POST", "/agent/api/v1/device_sessions/capture_page_context?x=1");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(
      none.body,
      "{\"error\":\"No active browser session found. Please ensure the test is running.\"}\n");
  Attach();
  auto early = Call("POST", "/agent/api/v1/device_sessions/capture_page_context");
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, "{\"error\":\"page context surface not ready\"}\n");

  EXPECT_EQ(Call("GET", "/agent/api/v2/session_actions/").status, 404);
  auto no_driver = Call("GET", "/agent/api/v2/session_actions/abc/tap");
  EXPECT_EQ(no_driver.status, 503);
  EXPECT_EQ(no_driver.body, "driver session not ready\n");
  // The driver session is now known but the runner's port is not, so the answer changes from the
  // driver message to the device surface one.
  bridge->SetAppiumTarget("http://127.0.0.1:4723", "drv-9");
  EXPECT_EQ(Call("GET", "/agent/api/v2/session_actions/abc/tap").body,
            "device surface not ready\n");

  Upstream up;
  bridge->SetBTHTTPPort(up.Port());
  auto pc = Call("POST", "/agent/api/v1/device_sessions/capture_page_context?x=1", "{}",
                 {{"Origin", "https://app.corvalt.com"}});
  EXPECT_EQ(pc.status, 200);
  // The local route is rewritten to the runner's page-context path with the bridge's session id at
  // the end; the query survives, as the recorded target shows below.
  EXPECT_EQ(pc.body, "upstream /v1/page-context/sess-1");
  EXPECT_EQ(pc.headers.GetOr("X-Upstream"), "yes");
  // Only the local wrapper's cross-origin header, for the page's own origin.
  EXPECT_EQ(pc.headers.Values("Access-Control-Allow-Origin"),
            std::vector<std::string>{"https://app.corvalt.com"});
  // The caller's session segment "abc" is replaced by the driver's "drv-9", and the short /api/v2
  // prefix becomes /agent/api/v2.
  EXPECT_EQ(Call("GET", "/api/v2/session_actions/abc/tap/now?q=2").body,
            "upstream /agent/api/v2/session_actions/drv-9/tap/now");
  EXPECT_EQ(Call("GET", "/agent/api/v2/session_actions/abc").body,
            "upstream /agent/api/v2/session_actions/drv-9");
  EXPECT_EQ(Call("GET", "/agent/api/v2/session_actions/drv-9/x").body,
            "upstream /agent/api/v2/session_actions/drv-9/x");
  auto paths = up.Paths();
  // Four calls were forwarded since the upstream started: the page context and three session
  // actions.
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], "POST /v1/page-context/sess-1?x=1");
  EXPECT_EQ(paths[1], "GET /agent/api/v2/session_actions/drv-9/tap/now?q=2");

  bridge->SetBTHTTPPort(1);  // nothing listens there
  auto down = Call("GET", "/agent/api/v2/session_actions/drv-9/x");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body.rfind("upstream error: ", 0), 0u) << down.body;
  EXPECT_EQ(log.Count("device REST proxy upstream error"), 1u);
}

// The session-action proxy forwards the path escaped as it came: an escaped "?" stays part of
// the path and escaped dots never become a step up on the runner's side.
TEST_F(ServerTest, SessionActionsForwardThePathEscaped) {
  Attach();
  bridge->SetAppiumTarget("http://127.0.0.1:4723", "drv-9");
  Upstream up;
  bridge->SetBTHTTPPort(up.Port());
  const std::string base = "/agent/api/v2/session_actions/";
  // Only the first segment is exchanged and the rest is passed on byte for byte, down to the case
  // of %2E and %2e. In "a%2Fb/tap" the escaped slash does not split the segment, so all of "a%2Fb"
  // gives way to "drv-9".
  struct Case {
    std::string sent;
    std::string forwarded;  // the request target the runner sees
  } cases[] = {
      {"x/a%3Fsecret=1%26b=%2F", "drv-9/a%3Fsecret=1%26b=%2F"},
      {"drv-9/a%3Fsecret=1%26b=%2F", "drv-9/a%3Fsecret=1%26b=%2F"},
      {"x/%2E%2E/%2E%2E/v1/page-context/s", "drv-9/%2E%2E/%2E%2E/v1/page-context/s"},
      {"drv-9/%2e%2e/%2e%2e/v1/page-context/s", "drv-9/%2e%2e/%2e%2e/v1/page-context/s"},
      {"x/el%2Fement/tap?q=%26x", "drv-9/el%2Fement/tap?q=%26x"},
      // A session segment that only decodes to the driver's is left as it came.
      {"drv%2D9/tap", "drv%2D9/tap"},
      {"a%2Fb/tap", "drv-9/tap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto r = Call("GET", base + c.sent);
    EXPECT_EQ(r.status, 200);
    auto paths = up.Paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.back(), "GET " + base + c.forwarded);
  }
}

TEST_F(ServerTest, StopEndsOpenStreamsWithinItsGrace) {
  bridge->PublishStepResults(500, {});  // a snapshot, so that the stream answers at once
  std::atomic<bool> opened{false};
  // The exchange needs its own thread because reading the stream blocks until the server ends it,
  // which is what Stop() has to bring about.
  std::thread reader([&] {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "https://localhost:" + std::to_string(server->Port()) +
              "/proto.DebuggerNotificationService/getTestStepLiveResults";
    req.headers.Add("Content-Type", "application/connect+proto");
    // A Connect stream message starts with a flag byte and a four-byte length, so five zero bytes
    // are one empty, uncompressed request. The explicit length is needed because a C string would
    // end at the first zero.
    req.body = net::RequestBody::Bytes(std::string("\0\0\0\0\0", 5));
    auto resp = client->Do(Context::Background(), std::move(req));
    // Set once the answer's headers are in or the exchange has failed, so the test waits for the
    // open stream before it stops the server.
    opened = true;
    if (resp) (void)resp->ReadBody(1 << 20);
  });
  ASSERT_TRUE(testutil::Eventually([&] { return opened.load(); }));
  auto t0 = std::chrono::steady_clock::now();
  server->Stop();
  // The join returns only after the stream has ended for the client, so the time limit below
  // covers both the stop and the reader's release.
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);  // bounded, not a speed check
  EXPECT_EQ(log.Count("debugger gRPC server stopped"), 1u);
  // TearDown then finds a null server and does not stop it again.
  server.reset();
}

// ---- reference clients ------------------------------------------------------------------

class NodeClientTest : public ServerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(NodeClientTest, FollowsAndDrivesTheRun) {
  ASSERT_TRUE(corvalt::testing::NodePeersReady());
  auto web = fakes::FakeWebApp::Start();
  ASSERT_TRUE(web) << web.error().Message();
  // A toggle that the web application does not store is rolled back: it stores this one.
  ASSERT_TRUE((*web)->AddRoute({.method = "PUT",
                                .path = "/api/agents/test_case_results/update_debug_points",
                                .json = "{}"}));
  webapp::ClientOptions wo;
  wo.hostname = "test-host";
  // Starts with step 3 saved for result 900. The client later inserts 42, so the save must contain
  // both.
  bridge->SetDebugPoints(webapp::Client::New((*web)->URL(), "1.0.0", "agent", log.logger, wo),
                         "tok", 900, {3});
  Attach();
  bridge->SetStepOrder({1, 2, 3});
  // The runner's reply to the first control call; its text comes back in the client's line "resume
  // 0 resumed".
  peers.debug->Script({{.ok = true, .message = "resumed"}});
  result::TestCaseResult rec;
  rec.ID = 900;
  rec.TestCaseID = 500;
  // The running case and the first step result are published before the client starts, so they are
  // already in the bridge when it connects.
  bridge->PublishCaseRunning(&rec);
  stepresult::TestCaseStepResult row;
  row.step_id = 1;
  row.result = "SUCCESS";
  bridge->PublishStepResults(500, {row});

  os::ProcessOptions opts;
  opts.program = "node";
  opts.args = {
      Env("CORVALT_SOURCE_DIR") + "/corvalt-agent/internal/debugger/testdata/debugger-client.mjs",
      "--url=https://localhost:" + std::to_string(server->Port()), "--ca=" + SuiteTls().files.ca,
      "--schema=" + Env("CORVALT_BINARY_DIR") + "/proto-models/corvalt.binpb",
      "--transport=" + GetParam()};
  opts.stdout_mode = os::Stdio::kPipe;
  // stderr goes straight to the test's own output, so client errors are visible and only one pipe
  // has to be drained.
  opts.stderr_mode = os::Stdio::kInherit;
  auto node = os::Process::Start(opts);
  ASSERT_TRUE(node) << node.error().Message();
  os::LineReader lines(*(*node)->Stdout(), 4096);
  std::vector<std::string> got;
  for (;;) {
    auto line = lines.Next();
    ASSERT_TRUE(line) << line.error().Message();
    // Reading ends at the end of the output, when the client has closed its stdout; a read error
    // is told apart and fails the test above.
    if (!*line) break;
    got.push_back(**line);
    // The pause is held back until the client reports "ready", so that "paused" comes after it in
    // the output. The output is read line by line for this reason, not collected at the end.
    if (**line == "ready") {
      bridge->MarkPaused(2);
      // The row published earlier for step 1 is reused for step 2, so step 1 is built anew and the
      // full list is published in step order.
      row.step_id = 2;
      row.result = "FAILURE";
      stepresult::TestCaseStepResult first;
      first.step_id = 1;
      first.result = "SUCCESS";
      bridge->PublishStepResults(500, {first, row});
    }
  }
  // The output has already ended, so this waits only for the process to exit. Both the call and
  // the optional inside it are checked, as the latter is empty on a timeout.
  auto status = (*node)->WaitFor(60s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->Success()) << (*status)->String();
  // The whole conversation in order, compared at once so that a missing, extra or swapped line
  // fails.
  EXPECT_EQ(got, (std::vector<std::string>{"launch 500", "ready", "paused", "resume 0 resumed",
                                           "running", "insert 0", "ok"}));
  auto reqs = peers.debug->Requests();
  // Pausing and publishing results are local to the bridge; only the client's resume and its
  // insert of step 42 reach the runner.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].action(), DebugControlRequest::ACTION_RESUME);
  EXPECT_EQ(reqs[0].session_id(), "sess-1");
  EXPECT_EQ(reqs[1].action(), DebugControlRequest::ACTION_INSERT_BP);
  EXPECT_EQ(reqs[1].step_id(), 42);
  auto recorded = (*web)->Requests();
  ASSERT_TRUE(recorded);
  std::vector<std::string> bodies;
  // The fake records all requests, so the saves are picked out by path before they are counted.
  for (const auto& r : *recorded) {
    if (r.path == "/api/agents/test_case_results/update_debug_points") {
      EXPECT_EQ(r.method, "PUT");
      bodies.push_back(r.body);
    }
  }
  ASSERT_EQ(bodies.size(), 1u);
  auto j = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(j["id"], 900);
  auto ids = j["debugPoints"].get<std::vector<int64_t>>();
  std::sort(ids.begin(), ids.end());
  // The new step is added to the step 3 that was there from the start, so a save sends the
  // complete set and not just the change.
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 42}));
}

// The whole scenario runs once per transport; the name is passed to the script as --transport.
INSTANTIATE_TEST_SUITE_P(Transports, NodeClientTest,
                         ::testing::Values("connect", "grpcweb", "grpcjs"));

}  // namespace
}  // namespace corvalt::agent::debugger
