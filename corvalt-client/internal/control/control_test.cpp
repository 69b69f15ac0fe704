#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/control/test_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "testing/support/other_user.h"

namespace corvalt::client::control {
namespace {

TEST_F(ControlServerTest, HealthAnswersAnyMethodWithExactlyFifteenBytesOverBothProtocols) {
  Start();
  for (auto version : {net::HttpVersion::kAuto, net::HttpVersion::kHttp1}) {
    for (const char* method : {"GET", "POST"}) {
      auto r = Call(method, "/health", {}, version);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, R"({"status":"ok"})");
      EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/json");
      EXPECT_EQ(r.proto, version == net::HttpVersion::kAuto ? "HTTP/2.0" : "HTTP/1.1");
    }
  }
  auto slash = Call("GET", "/health/");
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(slash.body, "404 page not found\n");
  EXPECT_EQ(Call("GET", "/twk/ensure").status, 404);
  EXPECT_EQ(Call("POST", "/start-java-agent").status, 202);
}

TEST_F(ControlServerTest, StatusReportsIdentityExecutorsAndStartupProgress) {
  Start();
  deps_.Progress->SetState(lifecycle::kAndroidDeviceScan, lifecycle::kSkipped);
  deps_.Progress->SetState(lifecycle::kIOSDeviceScan, lifecycle::kSkipped);
  deps_.Progress->SetState(lifecycle::kGRPCStartup, lifecycle::kCompleted);
  auto r = Call("GET", "/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"active":false,"agent_uuid":"","has_active_run":false,"executors":[],)"
      R"("startup":{"tasks":[)"
      R"({"name":"browserScan","label":"Scanning for browsers","state":"pending"},)"
      R"({"name":"androidDeviceScan","label":"Scanning for Android devices","state":"skipped"},)"
      R"({"name":"iosDeviceScan","label":"Scanning for iOS devices","state":"skipped"},)"
      R"({"name":"gRPCStartup","label":"Opening debugger port","state":"completed"}],)"
      R"("initErrors":null,"deviceErrors":null,"done":false}})"
      "\n");

  // A run that announced nothing (a cloud run) is an active run all the same.
  counter_->count = 1;
  auto cloud = nlohmann::json::parse(Call("GET", "/status").body);
  EXPECT_TRUE(cloud["has_active_run"]);
  EXPECT_EQ(cloud["executors"], nlohmann::json::array());
  counter_->count = 0;
  EXPECT_FALSE(nlohmann::json::parse(Call("GET", "/status").body)["has_active_run"]);

  deps_.Executors->Announce("session-1", 0, {{"recorder-http", 53000}});
  deps_.Executors->Announce("4711", 321, {{"debugger-grpc", 51000}, {"debugger-web", 51001}});
  auto j = nlohmann::json::parse(Call("GET", "/status").body);
  EXPECT_TRUE(j["has_active_run"]);
  ASSERT_EQ(j["executors"].size(), 2u);
  for (const auto& row : j["executors"]) {
    if (row["exec_uuid"] == "session-1") {
      EXPECT_FALSE(row.contains("pid"));
      EXPECT_EQ(row["endpoints"], (nlohmann::json{{"recorder-http", 53000}}));
    } else {
      EXPECT_EQ(row["pid"], 321);
      EXPECT_EQ(row.dump(), R"({"endpoints":{"debugger-grpc":51000,"debugger-web":51001},)"
                            R"("exec_uuid":"4711","pid":321})");
    }
  }
  EXPECT_EQ(Call("POST", "/status").status, 405);
}

TEST_F(ControlServerTest, CanStopFollowsTheActiveRunCount) {
  Start();
  EXPECT_EQ(Call("GET", "/can-stop").status, 200);
  counter_->count = 1;
  auto busy = Call("GET", "/can-stop");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "executions in flight\n");
  EXPECT_EQ(busy.headers.GetOr("X-Content-Type-Options"), "nosniff");
  auto post = Call("POST", "/can-stop");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");
}

TEST_F(ControlServerTest, TerminationMarksUnmarksAndRefusesBrowsers) {
  Start();
  EXPECT_EQ(Call("POST", "/agent/termination").status, 200);
  EXPECT_EQ(Call("POST", "/agent/termination").status, 200);
  EXPECT_TRUE(deps_.Termination->Marked());
  EXPECT_EQ(Call("PUT", "/agent/termination").status, 405);
  EXPECT_TRUE(deps_.Termination->Marked());
  EXPECT_EQ(Call("DELETE", "/agent/termination").status, 200);
  EXPECT_FALSE(deps_.Termination->Marked());

  net::Headers origin;
  origin.Set("Origin", "https://app.example.com");
  EXPECT_EQ(Call("POST", "/agent/termination", origin).status, 403);
  EXPECT_FALSE(deps_.Termination->Marked());
  auto text = sink_->Text();
  EXPECT_NE(text.find("agent marked for termination; draining in-flight runs"), std::string::npos);
  EXPECT_NE(text.find("termination mark cleared; resuming normal operation"), std::string::npos);
}

// Being on loopback is no credential: a program of another user of this machine is refused on
// every route, whatever Origin it claims, and logged with its uid (once; the later refusals are
// counted); the setting lets it in.
TEST_F(ControlServerTest, CallerRunningAsAnotherUser) {
  if (auto why = corvalt::testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Start();
  std::string base = "https://127.0.0.1:" + std::to_string(server_->Port());
  const std::vector<std::vector<std::string>> calls = {
      {"-X", "POST", base + "/agent/termination"},
      {"-X", "POST", "-H", "Content-Type: application/json", "--data",
       R"({"exec_uuid":"4004","pid":1,"port":1234,"type":"debugger-grpc"})",
       base + "/internal/executor/announce"},
      {"-X", "POST", "-H", "Content-Type: application/json", "--data", "{}",
       base + "/mock-proxy/start"},
      {"-X", "POST", base + "/mock-proxy/install-ca-cert"},
      {"-H", "Origin: https://app.corvalt.com", base + "/agent/ports"},
      {"-X", "POST", "-H", "Origin: https://app.corvalt.com", base + "/session/start"},
      {"--http2", base + "/status"},
  };
  for (const auto& args : calls) {
    std::vector<std::string> all = {"-k"};
    all.insert(all.end(), args.begin(), args.end());
    auto reply = corvalt::testing::CurlAsUser(corvalt::testing::kNobodyUid, all);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->status, 403) << args.back() << ": " << reply->body;
  }
  EXPECT_FALSE(deps_.Termination->Marked());
  size_t warnings = 0;
  for (const auto& line : sink_->Lines()) {
    auto j = nlohmann::json::parse(line);
    if (j.value("msg", "") != "refused a local caller running as another user") continue;
    ++warnings;
    EXPECT_EQ(j.value("level", ""), "warn");
    EXPECT_EQ(j.value("uid", 0u), corvalt::testing::kNobodyUid);
    EXPECT_EQ(j.value("listener", ""), "control server");
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(ControlServerTest, SettingLetsAnotherUserCall) {
  if (auto why = corvalt::testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  allowed_local_users_ = {corvalt::testing::kNobodyUid};
  Start();
  auto reply = corvalt::testing::CurlAsUser(
      corvalt::testing::kNobodyUid,
      {"-k", "-X", "POST",
       "https://127.0.0.1:" + std::to_string(server_->Port()) + "/agent/termination"});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_TRUE(deps_.Termination->Marked());
  // Root, as every other test's own client shows, is let in without the setting.
}

TEST_F(ControlServerTest, AbsentDependenciesSwitchRoutesOff) {
  deps_.Identity = nullptr;
  deps_.Termination = nullptr;
  Start();
  EXPECT_EQ(Call("GET", "/status").status, 404);
  EXPECT_EQ(Call("GET", "/can-stop").status, 404);
  EXPECT_EQ(Call("POST", "/agent/termination").status, 404);
  EXPECT_EQ(Call("GET", "/health").status, 200);
}

TEST_F(ControlServerTest, BindFailureNamesTheAddressAndServeNeedsBind) {
  Start();
  Server second(deps_.Log, ServerOptions{.port = server_->Port(), .tls = certs_.ServerConfig()});
  auto st = second.Bind();
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().Message().starts_with("bind 127.0.0.1:" + std::to_string(server_->Port()) + ": "))
      << st.error().Message();
  auto serve = second.Serve();
  ASSERT_FALSE(serve);
  EXPECT_TRUE(serve.error().Is(kErrServeBeforeBind));
  EXPECT_NE(sink_->Text().find(R"("msg":"control server listening","addr":"127.0.0.1:)"),
            std::string::npos);
}

// A control server beyond loopback says so once, and says the rule that holds there: callers of
// other machines go by the routes' rules, callers of this one by their user.
TEST_F(ControlServerTest, ListeningBeyondLoopbackWarnsWithTheRuleThatHolds) {
  constexpr std::string_view kBeyond =
      R"("msg":"control server listens beyond this machine: callers of other machines are )"
      R"(judged by the routes' rules","host":")";
  const struct {
    const char* host;
    size_t warnings;
  } cases[] = {{"127.0.0.1", 0}, {"::1", 0}, {"localhost", 0}, {"::", 1}, {"0.0.0.0", 1}};
  for (const auto& c : cases) {
    auto sink = std::make_shared<log::MemorySink>();
    log::Logger logger(
        log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink,
                                                   log::AtomicLevel(log::Level::kDebug)}}});
    Server server(logger, ServerOptions{.host = c.host, .tls = certs_.ServerConfig()});
    ASSERT_TRUE(server.Bind()) << c.host;
    const std::string text = sink->Text();
    size_t n = 0;
    for (size_t at = text.find(kBeyond); at != std::string::npos; at = text.find(kBeyond, at + 1)) {
      ++n;
    }
    EXPECT_EQ(n, c.warnings) << c.host << ": " << text;
    EXPECT_EQ(text.find("every caller is local"), std::string::npos) << c.host;
    (void)server.Stop(Context::Background());
  }
}

class FakeReporter final : public StatusReporter {
 public:
  Status ReportUpgradeStatus(const Context&, const std::string& uuid, const std::string& token,
                             const UpgradeStatusUpdate& update) override {
    std::lock_guard lock(mu);
    calls.push_back(uuid + "|" + token + "|" + update.status + "|" + update.message);
    if (fail) return Fail(Error::New("http 500: boom"));
    return Ok();
  }
  std::mutex mu;
  std::vector<std::string> calls;
  bool fail = false;
};

TEST_F(ControlServerTest, UpgradeStatusIsRelayedWithTheIdentity) {
  config::Config cfg;
  cfg.DataDir = (dir_ / "data").string();
  std::filesystem::create_directories(dir_ / "data" / "config");
  auto identity = identity::New(deps_.Log, nullptr, cfg);
  auto reporter = std::make_shared<FakeReporter>();
  deps_.Identity = identity;
  deps_.UpgradeStatus = reporter;
  Start();

  auto post = [&](std::string body, net::Headers headers = {}) {
    net::ClientRequest req{
        .method = "POST",
        .url = "https://127.0.0.1:" + std::to_string(server_->Port()) + "/agent/upgrade-status",
        .headers = std::move(headers)};
    req.headers.Set("Content-Type", "application/json");
    req.body = net::RequestBody::Bytes(std::move(body));
    auto resp = client_->DoBuffered(Context::Background(), std::move(req), 1 << 20);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? *resp : net::Client::Buffered{};
  };
  const std::string running = R"({"status":"RUNNING","message":"downloading"})";
  struct Case {
    std::string name;
    std::function<net::Client::Buffered()> call;
    int status;
    std::string body;
  };
  const std::vector<Case> before_registration = {
      {"not registered", [&] { return post(running); }, 409,
       "{\"error\":\"agent is not registered\"}\n"},
      {"missing status", [&] { return post(R"({"message":"x"})"); }, 400,
       "{\"error\":\"status is required\"}\n"},
      {"empty status", [&] { return post(R"({"status":""})"); }, 400,
       "{\"error\":\"status is required\"}\n"},
      {"not json", [&] { return post("{"); }, 400, "{\"error\":\"status is required\"}\n"},
      {"status not text", [&] { return post(R"({"status":1})"); }, 400,
       "{\"error\":\"status is required\"}\n"},
      {"GET", [&] { return Call("GET", "/agent/upgrade-status"); }, 405,
       "{\"error\":\"method not allowed\"}\n"},
      {"PUT", [&] { return Call("PUT", "/agent/upgrade-status"); }, 405,
       "{\"error\":\"method not allowed\"}\n"},
  };
  for (const auto& c : before_registration) {
    auto r = c.call();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/json") << c.name;
  }
  EXPECT_TRUE(reporter->calls.empty());

  ASSERT_TRUE(identity->Register("agent-7", "token-7"));
  auto ok = post(running);
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(ok.body, "");
  auto no_message = post(R"({"status":"FAILED"})");
  EXPECT_EQ(no_message.status, 202);
  net::Headers origin;
  origin.Set("Origin", "https://evil.example");
  EXPECT_EQ(post(running, origin).status, 403);
  reporter->fail = true;
  auto rejected = post(running);
  EXPECT_EQ(rejected.status, 502);
  EXPECT_EQ(rejected.body, "{\"error\":\"webapp rejected the upgrade status\"}\n");
  EXPECT_EQ(rejected.headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(reporter->calls, (std::vector<std::string>{"agent-7|token-7|RUNNING|downloading",
                                                       "agent-7|token-7|FAILED|",
                                                       "agent-7|token-7|RUNNING|downloading"}));
  auto text = sink_->Text();
  EXPECT_NE(
      text.find(R"("msg":"upgrade status reported","status":"RUNNING","message":"downloading")"),
      std::string::npos);
  EXPECT_NE(
      text.find(
          R"("msg":"relay upgrade status failed","status":"RUNNING","error":"http 500: boom")"),
      std::string::npos)
      << text;
}

// What a web page in the user's browser can send (simple requests need no preflight; a rebound
// name reaches 127.0.0.1 under the page's own Host), and what the server's callers send.
TEST_F(ControlServerTest, GuardTurnsAwayWebPages) {
  std::atomic<int> announced{0};
  deps_.ExecutorCallback = net::MakeHandler([&](net::Request&, net::ResponseWriter& w) {
    ++announced;
    w.WriteHeader(200);
  });
  Start();
  constexpr auto kH1 = net::HttpVersion::kHttp1;
  auto send = [&](const char* method, const char* path, const char* host, const char* origin,
                  const char* content_type, std::string body) {
    net::ClientRequest req{.method = method,
                           .url = "https://127.0.0.1:" + std::to_string(server_->Port()) + path};
    req.version = kH1;  // a refusal before the body is read resets an HTTP/2 upload
    if (*host) req.headers.Set("Host", host);
    if (*origin) req.headers.Set("Origin", origin);
    if (*content_type) req.headers.Set("Content-Type", content_type);
    if (!body.empty()) req.body = net::RequestBody::Bytes(std::move(body));
    auto resp = client_->DoBuffered(Context::Background(), std::move(req), 1 << 20);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? resp->status : 0;
  };
  const std::string announce = R"({"exec_uuid":"e1","port":1})";
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* host;
    const char* origin;
    const char* content_type;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"rebound name", "GET", "/status", "attacker.example:8585", "", "", "", 421},
      {"rebound name, web app's origin", "GET", "/health", "attacker.example",
       "https://app.corvalt.com", "", "", 421},
      {"another machine's address", "GET", "/health", "192.168.1.5:8585", "", "", "", 421},
      {"local page", "POST", "/agent/termination", "", "http://localhost:1234", "", "", 403},
      {"foreign page", "GET", "/status", "", "https://evil.example", "", "", 403},
      {"web app's host over plain http", "GET", "/status", "", "http://app.corvalt.com", "", "",
       403},
      {"text/plain announcement", "POST", "/internal/executor/announce", "", "", "text/plain",
       announce, 415},
      {"form announcement", "POST", "/internal/executor/announce", "", "",
       "application/x-www-form-urlencoded", "a=1", 415},
      // Served:
      {"program", "GET", "/health", "", "", "", "", 200},
      {"by name", "GET", "/health", "localhost:8585", "", "", "", 200},
      {"web app's page", "GET", "/health", "[::1]:8585", "https://app.corvalt.com", "", "", 200},
      {"announcement", "POST", "/internal/executor/announce", "", "",
       "application/json; charset=utf-8", announce, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.method, c.path, c.host, c.origin, c.content_type, c.body), c.status) << c.name;
  }
  EXPECT_EQ(announced.load(), 1);
  EXPECT_FALSE(deps_.Termination->Marked());
}

TEST_F(ControlServerTest, UpgradeStatusNeedsReporterAndIdentity) {
  deps_.UpgradeStatus = std::make_shared<FakeReporter>();
  deps_.Identity = nullptr;
  Start();
  EXPECT_EQ(Call("POST", "/agent/upgrade-status").status, 404);
}

TEST(ExecutorsTest, ANewDebuggerAnnouncementEvictsTheOlderHolderOnce) {
  executors::Executors reg;
  std::vector<std::string> evicted;
  reg.SetOnEvict([&](const std::string& id) {
    evicted.push_back(id);
    reg.Clear(id);  // the dispatcher's stop may come back into the registry
  });
  reg.Announce("A", 1, {{"debugger-grpc", 51000}});
  reg.Announce("S", 2, {{"recorder-http", 53000}});
  reg.Announce("A", 1, {{"debugger-grpc", 51002}});  // same id: replaced, nothing evicted
  EXPECT_TRUE(evicted.empty());
  reg.Announce("B", 3, {{"debugger-grpc", 52000}});
  EXPECT_EQ(evicted, std::vector<std::string>{"A"});
  auto holder = reg.EndpointOf("debugger-grpc");
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->id, "B");
  EXPECT_EQ(holder->port, 52000);
  EXPECT_EQ(reg.All().size(), 2u);
  reg.Clear("unknown");
  reg.Clear("B");
  EXPECT_FALSE(reg.EndpointOf("debugger-grpc"));
}

}  // namespace
}  // namespace corvalt::client::control
