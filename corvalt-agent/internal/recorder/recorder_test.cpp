// The recording front over real loopback listeners: a small stand-in for the runner's HTTP API
// and for the web application record what reaches them; the browser side is our HTTPS client
// trusting a throwaway CA.
#include "corvalt-agent/internal/recorder/recorder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "testing/support/other_user.h"
#include "testing/support/temp_dir.h"

namespace corvalt::agent::recorder {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using nlohmann::json;

// One request as a peer received it.
struct Seen {
  std::string method;
  std::string target;
  net::Headers headers;
  std::string body;
};

// A plain-HTTP loopback peer that records every request and answers through `reply`.
class Peer {
 public:
  using Reply = std::function<void(const Seen&, net::ResponseWriter&)>;

  explicit Peer(Reply reply) : reply_(std::move(reply)) {
    net::ServerOptions so;
    so.handler = net::MakeHandler([this](net::Request& req, net::ResponseWriter& w) {
      Seen s{req.method, req.target, req.headers, req.body->ReadAll(1 << 20).value_or("")};
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      reply_(s, w);
    });
    server_ = std::make_unique<net::Server>(std::move(so));
    EXPECT_TRUE(server_->Start());
  }
  ~Peer() { server_->Close(); }

  int Port() const { return server_->Port(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Reply reply_;
  std::unique_ptr<net::Server> server_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

void WriteJSON(net::ResponseWriter& w, int status, const json& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body.dump());
}

// The runner's HTTP API: device sessions open with the configured reply; everything else is
// echoed and carries CORS fields of its own, which the front must not pass on.
// The runner's answer to the open of a device session.
struct OpenReply {
  int status = 201;
  std::string body = R"({"sessionId":"ds-1","appiumSessionId":"X"})";
};

class FakeRunner : public Peer {
 public:
  explicit FakeRunner(OpenReply open = OpenReply())
      : Peer([open](const Seen& s, net::ResponseWriter& w) {
          if (s.method == "POST" && s.target == "/v1/device-sessions") {
            w.Header().Set("Content-Type", "application/json");
            w.WriteHeader(open.status);
            (void)w.Write(open.body);
          } else if (s.method == "DELETE" && s.target.starts_with("/v1/device-sessions/")) {
            w.WriteHeader(202);
            (void)w.Write("closed");
          } else {
            w.Header().Set("Access-Control-Allow-Origin", "*");
            w.Header().Set("Access-Control-Allow-Credentials", "true");
            w.Header().Set("X-Runner", "yes");
            WriteJSON(w, 200, {{"path", s.target}, {"body", s.body}});
          }
        }) {}
};

constexpr std::string_view kPayloadWithSettings = R"({
  "applicationType": "AndroidNative",
  "mobileInspectionId": 77,
  "webDriverSettings": {
    "webDriverServerUrl": "http://replaced.example",
    "webDriverCapabilities": [
      {"capabilityName": "appium:deviceName", "capabilityValue": "Pixel"},
      {"capabilityName": "appium:newCommandTimeout", "capabilityValue": "600"}
    ]
  }
})";

std::shared_ptr<const models::EnvironmentEntity> Payload(std::string_view text) {
  auto p = models::Decode<models::EnvironmentEntity>(text);
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return std::make_shared<const models::EnvironmentEntity>(p.value_or(models::EnvironmentEntity{}));
}

class RecorderFront : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = net::testing::GenerateTestCerts().value();
    files_ = certs_.WriteFiles(dir_.string()).value();
    net::ClientOptions co;
    co.ca_file = files_.ca;
    co.timeout = std::chrono::seconds(30);
    browser_ = std::make_unique<net::Client>(co);
  }
  void TearDown() override { front_.reset(); }

  Deps MakeDeps(int runner_port, std::shared_ptr<const models::EnvironmentEntity> payload) {
    Deps d;
    d.NodeHTTPPort = runner_port;
    d.AppiumURL = "http://127.0.0.1:4723/wd/hub";
    d.Webapp = webapp::Client::New(webapp_.URL(), "1.0.0", "go", logger_,
                                   webapp::ClientOptions{.hostname = "tester-pc"});
    d.WebappJWT = "jwt-secret";
    d.AgentUUID = "agent-1";
    d.Payload = std::move(payload);
    d.Log = logger_;
    return d;
  }

  void StartFront(Deps deps) {
    auto f = Server::Start(files_.cert, files_.key, std::move(deps));
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    front_ = std::move(*f);
  }

  Result<net::Client::Buffered> Call(std::string method, std::string path, std::string body = {},
                                     net::Headers headers = {},
                                     net::HttpVersion version = net::HttpVersion::kAuto) {
    net::ClientRequest req;
    req.version = version;
    req.method = std::move(method);
    req.url = "https://localhost:" + std::to_string(front_->Port()) + path;
    req.headers = std::move(headers);
    if (!body.empty()) req.body = net::RequestBody::Bytes(std::move(body));
    return browser_->DoBuffered(Context::Background(), std::move(req), 1 << 20);
  }

  std::vector<json> LogEntries(std::string_view msg) const {
    std::vector<json> out;
    for (const auto& line : sink_->Lines()) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }

  std::vector<json> InspectionReports() const {
    std::vector<json> out;
    for (const auto& r : webapp_.Requests()) out.push_back(json::parse(r.body));
    return out;
  }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_{
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink_,
                                                 log::AtomicLevel(log::Level::kDebug)}}}};
  Peer webapp_{[](const Seen&, net::ResponseWriter& w) { w.WriteHeader(200); }};
  net::testing::TestCerts certs_;
  net::testing::TestCerts::Files files_;
  corvalt::testing::TempDir dir_{"corvalt-recorder-front"};
  std::unique_ptr<net::Client> browser_;
  std::unique_ptr<Server> front_;
};

TEST(SessionActionPathTest, SplitsIdAndRest) {
  struct Case {
    std::string_view in;
    std::string id;
    std::optional<std::string> rest;
  };
  for (const auto& c : std::vector<Case>{{"abc/click", "abc", "click"},
                                         {"abc", "abc", std::nullopt},
                                         {"abc/", "abc", ""},
                                         {"abc/element/5/value", "abc", "element/5/value"},
                                         {"", "", std::nullopt},
                                         {"/click", "", "click"}}) {
    auto got = SplitSessionActionPath(c.in);
    EXPECT_EQ(got.id, c.id) << c.in;
    EXPECT_EQ(got.rest, c.rest) << c.in;
  }
}

TEST(MobileAIBodyTest, SetsSessionIdInObjectsOnly) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"sessionId":"abc","prompt":"p"})", R"({"prompt":"p","sessionId":"X"})"},
           {R"({"prompt":"p"})", R"({"prompt":"p","sessionId":"X"})"},
           {R"( {"z":1.50, "a":{"b":[1, 2]}} )", R"({"a":{"b":[1,2]},"sessionId":"X","z":1.50})"},
           {R"({"sessionId":1,"sessionId":"old"})", R"({"sessionId":"X"})"},
           {"[1,2]", std::nullopt},
           {"null", std::nullopt},
           {"\"text\"", std::nullopt},
           {"{not json", std::nullopt},
           {"", std::nullopt}}) {
    EXPECT_EQ(RewriteMobileAIBody(c.in, "X"), c.out) << c.in;
  }
}

TEST_F(RecorderFront, WithoutSettingsOpensNothingAndPassesCallsThrough) {
  FakeRunner runner;
  StartFront(MakeDeps(runner.Port(), Payload(R"({"mobileInspectionId": 77})")));

  auto resp = Call("POST", "/api/v2/session_actions/abc/click?x=1", R"({"a":1})");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  auto seen = runner.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/agent/api/v2/session_actions/abc/click?x=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");

  auto ai = Call("POST", "/agent/api/v1/mobile_ai/ask", R"({"sessionId":"abc"})");
  ASSERT_TRUE(ai.has_value());
  EXPECT_EQ(runner.Requests().back().body, R"({"sessionId":"abc"})");
  EXPECT_TRUE(InspectionReports().empty());
  EXPECT_EQ(front_->handlers().AppiumSessionID(), "");
}

TEST_F(RecorderFront, OpensDeviceSessionAndReportsInspectionStarted) {
  FakeRunner runner;
  StartFront(MakeDeps(runner.Port(), Payload(kPayloadWithSettings)));

  auto seen = runner.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/device-sessions");
  EXPECT_EQ(seen[0].headers.GetOr("Content-Type"), "application/json");
  auto body = json::parse(seen[0].body);
  EXPECT_EQ(body["serverUrl"], "http://127.0.0.1:4723/wd/hub");
  EXPECT_EQ(body["capabilities"]["appium:newCommandTimeout"], "0");
  EXPECT_EQ(body["capabilities"]["appium:forceAppLaunch"], "true");
  EXPECT_EQ(body["capabilities"]["appium:deviceName"], "\"Pixel\"");
  EXPECT_EQ(body["capabilities"]["platformName"], "Android");
  EXPECT_EQ(front_->handlers().AppiumSessionID(), "X");

  auto reports = webapp_.Requests();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].method, "PUT");
  EXPECT_EQ(reports[0].target, "/api/agents/agent-1/mobile_inspections/77");
  EXPECT_EQ(reports[0].headers.GetOr("Authorization"), "Bearer jwt-secret");
  auto report = json::parse(reports[0].body);
  EXPECT_EQ(report["id"], 77);
  EXPECT_EQ(report["status"], "STARTED");
  EXPECT_EQ(report["sessionId"], "X");
  EXPECT_EQ(report["rootSessionId"], "X");
  EXPECT_EQ(report["agentHostname"], "tester-pc");
  EXPECT_GT(report["startedAt"].get<int64_t>(), 0);
  EXPECT_EQ(report["startedAt"], report["lastActiveAt"]);
  EXPECT_EQ(LogEntries("recorder auto-opened device session").size(), 1u);
  EXPECT_EQ(sink_->Text().find("jwt-secret"), std::string::npos);
}

TEST_F(RecorderFront, RewritesSessionActionsToTheOpenedSession) {
  FakeRunner runner;
  StartFront(MakeDeps(runner.Port(), Payload(kPayloadWithSettings)));

  struct Case {
    std::string method;
    std::string path;
    std::string upstream;
  };
  for (const auto& c : std::vector<Case>{
           {"POST", "/api/v2/session_actions/abc/click?x=1&y=2",
            "/agent/api/v2/session_actions/X/click?x=1&y=2"},
           {"GET", "/agent/api/v2/session_actions/abc/element/5/text",
            "/agent/api/v2/session_actions/X/element/5/text"},
           {"GET", "/agent/api/v2/session_actions/X/source",
            "/agent/api/v2/session_actions/X/source"},
           {"GET", "/agent/api/v2/session_actions/abc", "/agent/api/v2/session_actions/X"},
           // A trailing slash is an action on the session, not its end.
           {"DELETE", "/agent/api/v2/session_actions/abc/", "/agent/api/v2/session_actions/X/"},
       }) {
    auto resp = Call(c.method, c.path);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, 200) << c.path;
    auto last = runner.Requests().back();
    EXPECT_EQ(last.method, c.method) << c.path;
    EXPECT_EQ(last.target, c.upstream) << c.path;
  }
}

TEST_F(RecorderFront, OnlyTheFrontsOwnCorsFieldsReachTheBrowser) {
  FakeRunner runner;
  StartFront(MakeDeps(runner.Port(), Payload(kPayloadWithSettings)));

  net::Headers origin;
  origin.Set("Origin", "https://app.corvalt.com");
  auto resp = Call("GET", "/api/v2/session_actions/abc/source", {}, origin);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.GetOr("X-Runner"), "yes");
  EXPECT_EQ(resp->headers.Values("Access-Control-Allow-Origin"),
            std::vector<std::string>{"https://app.corvalt.com"});
  EXPECT_FALSE(resp->headers.Has("Access-Control-Allow-Credentials"));

  auto plain = Call("GET", "/api/v2/session_actions/abc/source");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->headers.Has("Access-Control-Allow-Origin"));
}

TEST_F(RecorderFront, RefusesForeignOriginsBeforeTheRunner) {
  FakeRunner runner;
  StartFront(MakeDeps(runner.Port(), Payload(kPayloadWithSettings)));
  size_t before = runner.Requests().size();

  // Refused before the body is read: over HTTP/2 the server then resets the upload, which this
  // libcurl may report as a failed exchange when the reset overtakes the end of its upload;
  // browsers take the answer. HTTP/1.1 keeps the check about the front.
  constexpr auto kH1 = net::HttpVersion::kHttp1;
  for (std::string origin : {"https://evil.example", "http://app.corvalt.com", "null"}) {
    net::Headers h;
    h.Set("Origin", origin);
    auto resp = Call("POST", "/api/v2/session_actions/abc/click", "{}", h, kH1);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, 403) << origin;
    auto ai = Call("POST", "/api/v1/mobile_ai/ask", "{}", h, kH1);
    ASSERT_TRUE(ai.has_value()) << ai.error().Message();
    EXPECT_EQ(ai->status, 403) << origin;
  }
  EXPECT_EQ(runner.Requests().size(), before);
}

// A program of another user of this machine never reaches the runner, whatever Origin it
// claims, and is logged with its uid; the setting lets that user in.
TEST_F(RecorderFront, CallerRunningAsAnotherUser) {
  if (auto why = corvalt::testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed by the setting" : "not allowed");
    FakeRunner runner;
    auto deps = MakeDeps(runner.Port(), Payload(R"({"mobileInspectionId": 77})"));
    if (allowed) deps.AllowedLocalUsers = {corvalt::testing::kNobodyUid};
    StartFront(std::move(deps));
    auto reply = corvalt::testing::CurlAsUser(
        corvalt::testing::kNobodyUid,
        {"-k", "-X", "POST", "-H", "Origin: https://app.corvalt.com", "--data", "{}",
         "https://localhost:" + std::to_string(front_->Port()) +
             "/api/v2/session_actions/abc/click"});
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->status, allowed ? 200 : 403) << reply->body;
    EXPECT_EQ(runner.Requests().size(), allowed ? 1u : 0u);
    front_.reset();
  }
  auto refused = LogEntries("refused a local caller running as another user");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].value("uid", 0u), corvalt::testing::kNobodyUid);
  EXPECT_EQ(refused[0].value("listener", ""), "recorder");
}

// Pages other than the web application's, and rebound names, never reach the runner; a page
// that the CV_ALLOWED_ORIGINS setting names does, as the web application's pages do.
TEST_F(RecorderFront, GuardTurnsAwayOtherPagesAndReboundNames) {
  FakeRunner runner;
  auto deps = MakeDeps(runner.Port(), Payload(kPayloadWithSettings));
  deps.AllowedOrigins = {"http://localhost:5173"};
  StartFront(std::move(deps));
  size_t before = runner.Requests().size();
  constexpr auto kH1 = net::HttpVersion::kHttp1;
  struct Case {
    const char* name;
    const char* host;    // "" = the URL's
    const char* origin;  // "" = none
    int status;
  };
  const Case cases[] = {
      {"rebound name", "attacker.example", "", 421},
      {"rebound name with the web app's origin", "attacker.example:9", "https://app.corvalt.com",
       421},
      {"local page", "", "http://localhost:1234", 403},
      {"loopback page", "", "http://127.0.0.1:5173", 403},
  };
  for (const auto& c : cases) {
    net::Headers h;
    if (*c.host) h.Set("Host", c.host);
    if (*c.origin) h.Set("Origin", c.origin);
    h.Set("Content-Type", "text/plain");
    auto resp = Call("POST", "/api/v2/session_actions/abc/click", "{}", h, kH1);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status) << c.name;
  }
  EXPECT_EQ(runner.Requests().size(), before);

  for (const char* origin : {"http://localhost:5173", "https://app.corvalt.com"}) {
    net::Headers h;
    h.Set("Origin", origin);
    h.Set("Host", "127.0.0.1");
    auto resp = Call("GET", "/api/v2/session_actions/abc/source", {}, h);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, 200) << origin;
    EXPECT_EQ(resp->headers.GetOr("Access-Control-Allow-Origin"), origin);
  }
  EXPECT_EQ(runner.Requests().size(), before + 2);
}

TEST_F(RecorderFront, AnswersUnknownPathsAndMissingIds) {
  FakeRunner runner;
  StartFront(MakeDeps(runner.Port(), nullptr));

  auto missing = Call("POST", "/api/v2/session_actions/");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "missing session id\n");

  auto other = Call("GET", "/agent/health");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 404);
  EXPECT_TRUE(runner.Requests().empty());
}

TEST_F(RecorderFront, DeleteClosesTheOpenedSessionAndReportsFinished) {
  FakeRunner runner;
  StartFront(MakeDeps(runner.Port(), Payload(kPayloadWithSettings)));

  auto resp = Call("DELETE", "/api/v2/session_actions/abc");
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 202);
  EXPECT_EQ(resp->body, "");
  auto last = runner.Requests().back();
  EXPECT_EQ(last.method, "DELETE");
  EXPECT_EQ(last.target, "/v1/device-sessions/X");

  auto reports = InspectionReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["status"], "FINISHED");
  EXPECT_EQ(reports[1]["sessionId"], "X");
  EXPECT_EQ(reports[1]["id"], 77);

  // The session stays the target of later actions.
  ASSERT_TRUE(Call("GET", "/api/v2/session_actions/abc/source").has_value());
  EXPECT_EQ(runner.Requests().back().target, "/agent/api/v2/session_actions/X/source");
}

TEST_F(RecorderFront, DeleteWithoutOpenedSessionClosesThePathsSession) {
  FakeRunner runner;
  StartFront(MakeDeps(runner.Port(), Payload(R"({"mobileInspectionId": 77})")));

  auto resp = Call("DELETE", "/api/v2/session_actions/a%20b");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 202);
  EXPECT_EQ(runner.Requests().back().target, "/v1/device-sessions/a%20b");
  // No inspection was opened by this front, so none is finished.
  EXPECT_TRUE(InspectionReports().empty());
}

TEST_F(RecorderFront, RewritesMobileAIPostBodies) {
  FakeRunner runner;
  StartFront(MakeDeps(runner.Port(), Payload(kPayloadWithSettings)));

  struct Case {
    std::string method;
    std::string body;
    std::string upstream;
  };
  for (const auto& c : std::vector<Case>{
           {"POST", R"({"prompt":"p","sessionId":"abc"})", R"({"prompt":"p","sessionId":"X"})"},
           {"POST", R"({"prompt":"<tap>"})", R"({"prompt":"\u003ctap\u003e","sessionId":"X"})"},
           {"POST", "[1,2,3]", "[1,2,3]"},
           {"POST", "not json", "not json"},
           {"GET", "", ""},
       }) {
    auto resp = Call(c.method, "/api/v1/mobile_ai/analyze?q=1", c.body);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    auto last = runner.Requests().back();
    EXPECT_EQ(last.target, "/agent/api/v1/mobile_ai/analyze?q=1");
    EXPECT_EQ(last.body, c.upstream) << c.body;
    if (!c.body.empty()) {
      EXPECT_EQ(last.headers.GetOr("Content-Length"), std::to_string(c.upstream.size()));
    }
  }
}

TEST_F(RecorderFront, UnreachableRunnerGives502) {
  int dead_port;
  {
    FakeRunner gone;
    dead_port = gone.Port();
  }
  StartFront(MakeDeps(dead_port, Payload(R"({"mobileInspectionId": 77})")));

  for (std::string method : {"GET", "DELETE"}) {
    auto resp = Call(method, "/api/v2/session_actions/abc");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 502) << method;
    EXPECT_TRUE(resp->body.starts_with("upstream error: ")) << resp->body;
  }
  auto entries = LogEntries("recorder proxy upstream error");
  ASSERT_EQ(entries.size(), 1u);  // the close is answered by the front itself
  EXPECT_EQ(entries[0]["path"], "/agent/api/v2/session_actions/abc");
  EXPECT_TRUE(InspectionReports().empty());
}

TEST_F(RecorderFront, FailedOpenLeavesTheFrontServingWithoutRewrites) {
  struct Case {
    std::string name;
    OpenReply reply;
    std::string appium_url = "http://127.0.0.1:4723/wd/hub";
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"status",
            {500, "boom"},
            "http://127.0.0.1:4723/wd/hub",
            "child device-session status 500: boom"},
           {"empty id",
            {201, R"({"sessionId":"ds"})"},
            "http://127.0.0.1:4723/wd/hub",
            "child returned empty appium session id"},
           {"bad json",
            {201, "{"},
            "http://127.0.0.1:4723/wd/hub",
            "decode child device-session: "},
           {"no appium", {}, "", "could not build appium capabilities"},
       }) {
    SCOPED_TRACE(c.name);
    FakeRunner runner(c.reply);
    auto deps = MakeDeps(runner.Port(), Payload(kPayloadWithSettings));
    deps.AppiumURL = c.appium_url;
    StartFront(std::move(deps));

    auto warn = LogEntries("recorder auto-open failed; first action will surface it");
    ASSERT_FALSE(warn.empty());
    EXPECT_TRUE(warn.back()["error"].get<std::string>().starts_with(c.error))
        << warn.back()["error"];
    ASSERT_TRUE(Call("GET", "/api/v2/session_actions/abc/source").has_value());
    EXPECT_EQ(runner.Requests().back().target, "/agent/api/v2/session_actions/abc/source");
    EXPECT_TRUE(InspectionReports().empty());
    front_.reset();
  }
}

TEST_F(RecorderFront, InspectionReportsNeedIdTokenAndAgent) {
  struct Case {
    std::string name;
    std::string payload;
    std::string jwt;
    std::string agent;
  };
  std::string no_id = R"({"webDriverSettings": {"webDriverCapabilities": []}})";
  for (const auto& c :
       std::vector<Case>{{"no inspection id", no_id, "jwt", "agent-1"},
                         {"no token", std::string(kPayloadWithSettings), "", "a"},
                         {"no agent", std::string(kPayloadWithSettings), "jwt", ""}}) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    auto deps = MakeDeps(runner.Port(), Payload(c.payload));
    deps.WebappJWT = c.jwt;
    deps.AgentUUID = c.agent;
    StartFront(std::move(deps));
    EXPECT_EQ(front_->handlers().AppiumSessionID(), "X");
    ASSERT_TRUE(Call("DELETE", "/api/v2/session_actions/abc").has_value());
    EXPECT_TRUE(InspectionReports().empty());
    front_.reset();
  }
}

TEST_F(RecorderFront, FailedInspectionUpdateIsOnlyLogged) {
  FakeRunner runner;
  auto deps = MakeDeps(runner.Port(), Payload(kPayloadWithSettings));
  deps.Webapp = webapp::Client::New("http://127.0.0.1:1", "1.0.0", "go", logger_);
  StartFront(std::move(deps));
  EXPECT_EQ(front_->handlers().AppiumSessionID(), "X");
  auto warn = LogEntries("mobile inspection update failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["status"], "STARTED");
}

TEST_F(RecorderFront, StartFailsOnBadCertificateFiles) {
  FakeRunner runner;
  struct Case {
    std::string cert;
    std::string key;
  };
  for (const auto& c : std::vector<Case>{{(dir_ / "missing.pem").string(), files_.key},
                                         {files_.cert, (dir_ / "missing.pem").string()},
                                         {files_.key, files_.cert}}) {
    auto f = Server::Start(c.cert, c.key, MakeDeps(runner.Port(), nullptr));
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().Message().starts_with("load recorder tls cert: ")) << f.error().Message();
  }
}

TEST_F(RecorderFront, StopIsGracefulAndLogged) {
  FakeRunner runner;
  StartFront(MakeDeps(runner.Port(), nullptr));
  int port = front_->Port();
  front_->Stop();
  front_->Stop();
  auto stopped = LogEntries("recorder front stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["port"], port);
  EXPECT_FALSE(Call("GET", "/api/v2/session_actions/abc/source").has_value());
  EXPECT_TRUE(LogEntries("recorder server stopped unexpectedly").empty());
}

// The descriptor of the listening socket bound to `port` in this process, or -1.
int ListeningSocketOn(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.ss_family != AF_INET) continue;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) {
      continue;
    }
    if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == port) return fd;
  }
  return -1;
}

// The front's listening socket stops listening behind its back: serving has ended without a
// stop, which the log says once as an error; a deliberate stop says nothing of the kind.
TEST_F(RecorderFront, ServingThatEndsWithoutAStopIsLoggedAsUnexpected) {
  FakeRunner runner;
  StartFront(MakeDeps(runner.Port(), nullptr));
  ASSERT_TRUE(Call("GET", "/api/v2/session_actions/abc/source").has_value());
  int fd = ListeningSocketOn(front_->Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  auto until = SteadyClock::now() + 30s;
  while (LogEntries("recorder server stopped unexpectedly").empty() && SteadyClock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  auto entries = LogEntries("recorder server stopped unexpectedly");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value("level", ""), "error");
  EXPECT_EQ(entries[0].value("error", "").rfind("accept: ", 0), 0u) << entries[0].dump();
  front_->Stop();
  EXPECT_EQ(LogEntries("recorder server stopped unexpectedly").size(), 1u);
  EXPECT_EQ(LogEntries("recorder front stopped").size(), 1u);
}

}  // namespace
}  // namespace corvalt::agent::recorder
