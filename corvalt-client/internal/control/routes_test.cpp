#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <set>

#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/control/test_fixture.h"
#include "foundation/json/nlohmann.h"
#include "testing/support/run_program.h"

namespace corvalt::client::control {
namespace {

constexpr char kDomain[] = "example.test";

class FakeSessionHost final : public SessionHost {
 public:
  Result<SessionInfo> Open(const Context&, const SessionOpenRequest& req) override {
    std::lock_guard lock(mu);
    opened.push_back(req);
    if (fail) return Fail(*fail);
    return SessionInfo{"session-1", req.DeviceUUID, req.Kind, req.Runtime, "2026-01-02T03:04:05Z"};
  }
  void Close(const std::string& id) override {
    std::lock_guard lock(mu);
    closed.push_back(id);
  }
  std::vector<SessionInfo> List() const override {
    std::lock_guard lock(mu);
    return sessions;
  }
  mutable std::mutex mu;
  std::vector<SessionOpenRequest> opened;
  std::vector<std::string> closed;
  std::vector<SessionInfo> sessions;
  std::optional<Error> fail;
};

class FakeMockProxy final : public MockProxyControl {
 public:
  Result<int> StartProxy(const Context&, const MockProxyStartOptions& opts) override {
    std::lock_guard lock(mu);
    started.push_back(opts);
    if (fail_start) return Fail(Error::New("start proxy: listen failed"));
    running.insert(41000);
    return 41000;
  }
  Status StopProxy(int64_t port) override {
    std::lock_guard lock(mu);
    if (running.erase(port) == 0) return Fail(kErrProxyNotRunning);
    return Ok();
  }
  MockProxyStatus StatusOf(int64_t port) const override {
    std::lock_guard lock(mu);
    if (!running.contains(port)) return {};
    return Sample(port);
  }
  std::vector<MockProxyStatus> StatusAll() const override {
    std::lock_guard lock(mu);
    std::vector<MockProxyStatus> all;
    for (auto p : running) all.push_back(Sample(p));
    return all;
  }
  Result<std::string> InstallCA() override {
    if (fail_install) return Fail(Error::New("certutil addstore: no such file"));
    return std::string("/data/certs/mitm-ca.crt");
  }
  static MockProxyStatus Sample(int64_t port) {
    return {.Running = true,
            .Port = port,
            .MockServerHeaders = {{"X-CV-Mock-Endpoint", "http://m/<x>&"}},
            .MITMEnabled = true,
            .ActiveConnections = 1,
            .TotalConnections = 5,
            .ErrorCount = 2};
  }
  mutable std::mutex mu;
  std::vector<MockProxyStartOptions> started;
  std::set<int64_t> running;
  // Set by the test while the server's threads read them.
  std::atomic<bool> fail_start = false;
  std::atomic<bool> fail_install = false;
};

class FakeJava final : public JavaController {
 public:
  void StartJava() override { ++starts; }
  void StopJava() override { ++stops; }
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

class FakeTWK final : public WindowsDriver {
 public:
  Result<Started> StartForRun(const Context&) override {
    if (fail) return Fail(Error::New("tarnwick did not start"));
    return Started{"127.0.0.1", 4723, nullptr};
  }
  std::atomic<bool> fail = false;  // read on the server's threads
};

class NoReporter final : public StatusReporter {
 public:
  Status ReportUpgradeStatus(const Context&, const std::string&, const std::string&,
                             const UpgradeStatusUpdate&) override {
    return Ok();
  }
};

struct Row {
  const char* method;
  const char* path;
  int status;
  const char* body;  // nullptr: not compared (it depends on the machine)
  const char* content_type;
};

constexpr char kJSON[] = "application/json";
constexpr char kText[] = "text/plain; charset=utf-8";
constexpr char kNone[] = "";
constexpr char kNotFound[] = "404 page not found\n";
constexpr char kMethod[] = "method not allowed\n";

class RoutesTest : public ControlServerTest {
 protected:
  void FillGo(const std::string& mode) {
    deps_.Cfg.ExecutionMode = mode;
    deps_.Cfg.DebuggerPort = 18329;
    deps_.Cfg.DebuggerHTTPSPort = 18330;
    deps_.Cfg.HTTPPort = 8383;
    deps_.Cfg.HTTPSPort = 8484;
    deps_.Cfg.SkiffServerPort = 50053;
    deps_.ExecutorCallback =
        net::MakeHandler([announced = announced_](net::Request&, net::ResponseWriter& w) {
          ++*announced;
          w.WriteHeader(204);
        });
    deps_.UpgradeStatus = std::make_shared<NoReporter>();
    deps_.SessionHost = sessions_;
    deps_.MockProxy = mock_;
    deps_.DeviceRegistry = devices::NewRegistry();
    deps_.WebAppDomain = kDomain;
  }

  void FillJava() {
    deps_ = Deps{.Log = deps_.Log};
    deps_.Cfg.ExecutionMode = "java";
    deps_.Cfg.DataDir = (dir_ / "data").string();
    deps_.JavaPorts = true;
    deps_.MockProxy = mock_;
    deps_.JavaControl = java_;
    deps_.OnRestart = [restarts = restarts_] { ++*restarts; };
    deps_.WebAppDomain = kDomain;
  }

  void Check(const std::vector<Row>& rows) {
    for (auto version : {net::HttpVersion::kAuto, net::HttpVersion::kHttp1}) {
      for (const auto& row : rows) {
        std::string what = std::string(row.method) + " " + row.path +
                           (version == net::HttpVersion::kAuto ? " h2" : " http/1.1");
        auto r = Call(row.method, row.path, {}, version);
        EXPECT_EQ(r.proto, version == net::HttpVersion::kAuto ? "HTTP/2.0" : "HTTP/1.1");
        EXPECT_EQ(r.status, row.status) << what;
        if (row.body) {
          EXPECT_EQ(r.body, row.body) << what;
        }
        EXPECT_EQ(r.headers.GetOr("Content-Type"), row.content_type) << what;
        if (row.status >= 400 && std::string_view(row.content_type) == kText) {  // plain error
          EXPECT_EQ(r.headers.GetOr("X-Content-Type-Options"), "nosniff") << what;
        }
      }
    }
  }

  // The same rows as curl sees them, over HTTP/1.1 and over h2 (negotiated by ALPN): status,
  // protocol, Content-Type and body bytes.
  void CheckWithCurl(const std::vector<Row>& rows) {
    auto files = certs_.WriteFiles(dir_.string());
    ASSERT_TRUE(files);
    for (const char* version : {"--http1.1", "--http2"}) {
      const std::string proto = std::string(version) == "--http2" ? "HTTP/2" : "HTTP/1.1";
      for (const auto& row : rows) {
        std::string what = std::string(row.method) + " " + row.path + " curl " + proto;
        os::ProcessOptions opts{
            .program = "curl",
            .args = {"-sS", "-i", version, "--cacert", files->ca, "-X", row.method,
                     "https://127.0.0.1:" + std::to_string(server_->Port()) + row.path}};
        auto run = ::corvalt::testing::RunProgram(opts);
        ASSERT_TRUE(run) << run.error().Message();
        ASSERT_TRUE(run->status.Success()) << what << ": " << run->err;
        auto split = run->out.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos) << what << ": " << run->out;
        std::string head = run->out.substr(0, split + 2);
        std::string body = run->out.substr(split + 4);
        std::string status_line = head.substr(0, head.find("\r\n"));
        EXPECT_EQ(status_line.substr(0, status_line.find(' ')), proto) << what;
        std::string status = status_line.substr(status_line.find(' ') + 1, 3);
        EXPECT_EQ(status, std::to_string(row.status)) << what;
        if (row.body) {
          EXPECT_EQ(body, row.body) << what;
        }
        // Header names compared without regard to case (h2 sends them in lower case).
        std::string content_type;
        bool nosniff = false;
        for (size_t at = head.find("\r\n") + 2; at < head.size();) {
          size_t end = head.find("\r\n", at);
          std::string line = head.substr(at, end - at);
          at = end + 2;
          auto colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string name = line.substr(0, colon);
          std::transform(name.begin(), name.end(), name.begin(), ::tolower);
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          if (name == "content-type") content_type = value;
          if (name == "x-content-type-options" && value == "nosniff") nosniff = true;
        }
        EXPECT_EQ(content_type, row.content_type) << what;
        if (row.status >= 400 && std::string_view(row.content_type) == kText) {
          EXPECT_TRUE(nosniff) << what;
        }
      }
    }
  }

  std::shared_ptr<FakeSessionHost> sessions_ = std::make_shared<FakeSessionHost>();
  std::shared_ptr<FakeMockProxy> mock_ = std::make_shared<FakeMockProxy>();
  std::shared_ptr<FakeJava> java_ = std::make_shared<FakeJava>();
  std::shared_ptr<std::atomic<int>> restarts_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> announced_ = std::make_shared<std::atomic<int>>(0);
};

// The routes every mode of the starter-owned client serves, and those it does not.
const std::vector<Row> kGoRows = {
    {"GET", "/health", 200, R"({"status":"ok"})", kJSON},
    {"DELETE", "/health", 200, R"({"status":"ok"})", kJSON},
    {"GET", "/health/", 404, kNotFound, kText},
    {"GET", "/nowhere", 404, kNotFound, kText},
    {"POST", "/proto.AgentHomeService/noSuchProcedure", 404, kNotFound, kText},
    {"GET", "/agent/ports", 200,
     R"({"debugger_port":18329,"debugger_https_port":18330,"http_port":8383,"https_port":8484,)"
     R"("skiff_server_port":50053,"mode":"go"})"
     "\n",
     kJSON},
    {"OPTIONS", "/agent/ports", 204, "", kNone},
    {"POST", "/start-java-agent", 202, "", kNone},
    {"GET", "/start-java-agent", 405, kMethod, kText},
    {"POST", "/stop-java-agent", 200, "", kNone},
    {"PUT", "/stop-java-agent", 405, kMethod, kText},
    {"POST", "/status", 405, kMethod, kText},
    {"POST", "/internal/executor/announce", 204, "", kNone},
    {"GET", "/mock-proxy/status", 200, "[]\n", kJSON},
    {"GET", "/mock-proxy/start", 405, kMethod, kText},
    {"GET", "/can-stop", 200, "", kNone},
    {"PUT", "/agent/termination", 405, kMethod, kText},
    {"GET", "/agent/upgrade-status", 405, "{\"error\":\"method not allowed\"}\n", kJSON},
    {"GET", "/session/list", 200, "[]\n", kJSON},
    {"OPTIONS", "/session/start", 204, "", kNone},
    {"GET", "/session/start", 405, kMethod, kText},
    {"OPTIONS", "/session/stop", 204, "", kNone},
    {"POST", "/session/stop", 400, "{\"error\":\"id required\"}\n", kText},
    {"POST", "/restart-self", 404, kNotFound, kText},
    {"GET", "/devices", 200, "{\"devices\":[]}\n", kJSON},
    {"POST", "/devices", 405, kMethod, kText},
    {"GET", "/browsers", 200, nullptr, kJSON},
};

TEST_F(RoutesTest, ModeGoRouteTable) {
  FillGo("go");
  Start();
  auto rows = kGoRows;
  rows.push_back({"POST", "/twk/ensure", 404, kNotFound, kText});
  Check(rows);
  CheckWithCurl(rows);
  EXPECT_EQ(java_->starts, 0);  // no controller in this mode
}

TEST_F(RoutesTest, ModeBothAddsTarnwick) {
  FillGo("both");
  auto twk = std::make_shared<FakeTWK>();
  deps_.TWKEnsure = twk;
  Start();
  auto rows = kGoRows;
  auto ports = std::find_if(rows.begin(), rows.end(), [](const Row& r) {
    return std::string_view(r.method) == "GET" && std::string_view(r.path) == "/agent/ports";
  });
  ASSERT_NE(ports, rows.end());
  ports->body =
      R"({"debugger_port":18329,"debugger_https_port":18330,"http_port":8383,"https_port":8484,)"
      R"("skiff_server_port":50053,"mode":"both"})"
      "\n";
  rows.push_back({"POST", "/twk/ensure", 200, "{\"host\":\"127.0.0.1\",\"port\":4723}\n", kJSON});
  rows.push_back({"GET", "/twk/ensure", 405, "{\"error\":\"POST required\"}\n", kJSON});
  Check(rows);
  CheckWithCurl(rows);
  twk->fail = true;
  auto r = Call("POST", "/twk/ensure");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"tarnwick did not start\"}\n");
  EXPECT_NE(sink_->Text().find(R"("msg":"twk ensure failed","error":"tarnwick did not start")"),
            std::string::npos);
}

TEST_F(RoutesTest, ModeJavaServesTheReducedTable) {
  FillJava();
  Start();
  const std::vector<Row> rows = {
      {"GET", "/health", 200, R"({"status":"ok"})", kJSON},
      {"GET", "/health/", 404, kNotFound, kText},
      {"POST", "/proto.AgentHomeService/noSuchProcedure", 404, kNotFound, kText},
      {"GET", "/agent/ports", 200,
       R"({"debugger_port":18329,"debugger_https_port":18330,"http_port":8383,"https_port":8484,)"
       R"("skiff_server_port":50053,"mode":"java"})"
       "\n",
       kJSON},
      {"POST", "/start-java-agent", 202, "", kNone},
      {"POST", "/stop-java-agent", 200, "", kNone},
      {"GET", "/mock-proxy/status", 200, "[]\n", kJSON},
      {"POST", "/restart-self", 200, "restarting", kText},
      {"GET", "/browsers", 200, nullptr, kJSON},
      {"GET", "/status", 404, kNotFound, kText},
      {"GET", "/devices", 404, kNotFound, kText},
      {"GET", "/session/list", 404, kNotFound, kText},
      {"GET", "/can-stop", 404, kNotFound, kText},
      {"POST", "/agent/termination", 404, kNotFound, kText},
      {"POST", "/internal/executor/announce", 404, kNotFound, kText},
      {"POST", "/proto.AgentHomeService/getHealthStatus", 404, kNotFound, kText},
      {"POST", "/twk/ensure", 404, kNotFound, kText},
  };
  Check(rows);
  CheckWithCurl(rows);
  EXPECT_EQ(java_->starts, 4);  // twice each over the client, twice over curl
  EXPECT_EQ(java_->stops, 4);
  auto text = sink_->Text();
  EXPECT_NE(text.find(R"("msg":"start-java-agent requested")"), std::string::npos);
  EXPECT_NE(text.find(R"("msg":"stop-java-agent requested")"), std::string::npos);
}

TEST_F(RoutesTest, JavaPortsComeFromTheAgentPropertiesFile) {
  FillJava();
  std::filesystem::create_directories(dir_ / "data" / "config");
  {
    std::ofstream f(dir_ / "data" / "config" / "agent.properties");
    f << "# comment\n"
         "! agent.http.port=1\n"
         "  agent.debugger.port = 20001  \n"
         "agent.debugger.port=20002\n"      // a later line wins
         "agent.https.port=abc\n"           // not a number: the default
         "agent.skiffServerPort=60000=1\n"  // split at the first '='
         "agent.debugger.https.port\n"      // no '=': skipped
         "agent.http.port=70\\\n"           // no escapes: not a number
         "\n";
  }
  Start();
  auto r = Call("GET", "/agent/ports");
  EXPECT_EQ(r.body, R"({"debugger_port":20002,"debugger_https_port":18330,"http_port":8383,)"
                    R"("https_port":8484,"skiff_server_port":50053,"mode":"java"})"
                    "\n");
  EXPECT_EQ(ReadJavaAgentPorts((dir_ / "missing").string()).SkiffServerPort, 50053);
}

TEST_F(RoutesTest, JavaPortsOutsideThePortRangeKeepTheirDefaults) {
  std::filesystem::create_directories(dir_ / "ports" / "config");
  {
    std::ofstream f(dir_ / "ports" / "config" / "agent.properties");
    f << "agent.debugger.port=0\n"
         "agent.debugger.https.port=-443\n"
         "agent.http.port=65536\n"
         "agent.https.port=9223372036854775807\n"
         "agent.skiffServerPort=65535\n";
  }
  auto p = ReadJavaAgentPorts((dir_ / "ports").string());
  EXPECT_EQ(p.DebuggerPort, 18329);
  EXPECT_EQ(p.DebuggerHTTPSPort, 18330);
  EXPECT_EQ(p.HTTPPort, 8383);
  EXPECT_EQ(p.HTTPSPort, 8484);
  EXPECT_EQ(p.SkiffServerPort, 65535);
}

TEST_F(RoutesTest, PortsListEveryAnnouncedEndpointAndAnswerAllowedOrigins) {
  FillGo("go");
  Start();
  deps_.Executors->Announce("4711", 9, {{"debugger-grpc", 51000}});
  auto j = nlohmann::json::parse(Call("GET", "/agent/ports").body);
  EXPECT_EQ(j["sessions"], nlohmann::json::parse(
                               R"([{"session_id":"4711","kind":"debugger-grpc","port":51000}])"));

  net::Headers allowed;
  allowed.Set("Origin", "https://app.example.test");
  auto r = Call("GET", "/agent/ports", allowed);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.GetOr("Access-Control-Allow-Origin"), "https://app.example.test");
  EXPECT_EQ(r.headers.GetOr("Access-Control-Expose-Headers"), "X-Page-Source-Hash");
  EXPECT_EQ(r.headers.GetOr("Vary"), "Origin");
  for (const char* foreign :
       {"http://app.example.test", "https://APP.EXAMPLE.TEST", "https://evil.test"}) {
    net::Headers h;
    h.Set("Origin", foreign);
    auto pre = Call("OPTIONS", "/agent/ports", h);
    EXPECT_EQ(pre.status, 204) << foreign;
    EXPECT_FALSE(pre.headers.Has("Access-Control-Allow-Origin")) << foreign;
  }
}

// A page whose origin is not one of the web application's https origins (another site, the web
// application over plain http, its domain in capital letters, a look-alike ending in its letters,
// a sandboxed page) gets no cross-origin header from any route, and every route that changes
// something refuses it before acting.
TEST_F(RoutesTest, ForeignOriginsGetNoCorsHeadersAndChangeNothing) {
  FillGo("both");
  deps_.TWKEnsure = std::make_shared<FakeTWK>();
  Start();
  mock_->running.insert(41000);
  const char* origins[] = {"https://evil.test",        "http://app.example.test",
                           "https://APP.EXAMPLE.TEST", "https://app.Example.test",
                           "https://evilexample.test", "null"};
  struct Change {
    const char* method;
    const char* path;
    const char* body;
  };
  const Change changes[] = {
      {"POST", "/session/start",
       R"({"deviceUuid":"d","kind":"recorder","platform":"ANDROID","applicationType":"NATIVE",)"
       R"("mobileSessionId":1,"executionLab":"LOCAL"})"},
      {"POST", "/session/stop", R"({"id":"session-1"})"},
      {"POST", "/mock-proxy/start", R"({"mock_server_headers":{"X-CV-Mock-Endpoint":"http://m"}})"},
      {"POST", "/mock-proxy/stop", R"({"port":41000})"},
      {"POST", "/mock-proxy/install-ca-cert", ""},
      {"POST", "/agent/termination", ""},
      {"DELETE", "/agent/termination", ""},
      {"POST", "/start-java-agent", ""},
      {"POST", "/stop-java-agent", ""},
      {"POST", "/twk/ensure", ""},
      {"POST", "/agent/upgrade-status", R"({"status":"RUNNING"})"},
      {"POST", "/internal/executor/announce", R"({"exec_uuid":"e1","pid":1,"grpc_port":1})"},
  };
  for (const char* origin : origins) {
    net::Headers h;
    h.Set("Origin", origin);
    for (const auto& c : changes) {
      std::string what = std::string(origin) + " " + c.method + " " + c.path;
      // HTTP/1.1: a refusal before the body is read resets an HTTP/2 upload.
      auto r = Call(c.method, c.path, h, net::HttpVersion::kHttp1, std::string(c.body));
      EXPECT_EQ(r.status, 403) << what;
      EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin")) << what;
      EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Methods")) << what;
    }
    for (const char* path : {"/agent/ports", "/session/start", "/session/stop"}) {
      auto pre = Call("OPTIONS", path, h);
      EXPECT_EQ(pre.status, 204) << origin << " " << path;
      EXPECT_FALSE(pre.headers.Has("Access-Control-Allow-Origin")) << origin << " " << path;
    }
    auto read = Call("GET", "/agent/ports", h);
    EXPECT_FALSE(read.headers.Has("Access-Control-Allow-Origin")) << origin;
  }
  EXPECT_TRUE(sessions_->opened.empty());
  EXPECT_TRUE(sessions_->closed.empty());
  EXPECT_TRUE(mock_->started.empty());
  EXPECT_EQ(mock_->running, std::set<int64_t>{41000});
  EXPECT_FALSE(deps_.Termination->Marked());
  EXPECT_EQ(java_->starts + java_->stops, 0);
  EXPECT_EQ(*announced_, 0);

  // The web application's own https pages, with and without a port, are answered with the
  // headers.
  for (const char* allowed : {"https://app.example.test", "https://example.test:8443"}) {
    net::Headers h;
    h.Set("Origin", allowed);
    auto stop = Call("POST", "/session/stop", h, net::HttpVersion::kHttp1, R"({"id":"s-2"})");
    EXPECT_EQ(stop.status, 200) << allowed;
    EXPECT_EQ(stop.headers.GetOr("Access-Control-Allow-Origin"), allowed);
    EXPECT_EQ(stop.headers.GetOr("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(stop.headers.GetOr("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(stop.headers.GetOr("Vary"), "Origin");
  }
  EXPECT_EQ(sessions_->closed, (std::vector<std::string>{"s-2", "s-2"}));
}

TEST_F(RoutesTest, BodiesPastTheLimitAreNamedTooLarge) {
  FillGo("go");
  Start();
  mock_->running.insert(41000);
  // Well-formed requests but for their size: each would be taken if it were small.
  const std::string pad(70 * 1024, 'x');
  const std::pair<const char*, std::string> cases[] = {
      {"/agent/upgrade-status", R"({"status":"RUNNING","pad":")" + pad + R"("})"},
      {"/session/stop", R"({"id":"session-1","pad":")" + pad + R"("})"},
      {"/mock-proxy/start", R"({"pad":")" + pad + R"("})"},
      {"/mock-proxy/stop", R"({"port":41000,"pad":")" + pad + R"("})"},
      {"/session/start", R"({"deviceUuid":"d","pad":")" + pad + R"("})"},
  };
  net::Headers h;
  h.Set("Content-Type", "application/json");
  for (const auto& [path, body] : cases) {
    auto r = Call("POST", path, h, net::HttpVersion::kHttp1, body);
    EXPECT_EQ(r.status, 413) << path;
    EXPECT_EQ(r.body, "{\"error\":\"request body too large\"}\n") << path;
  }
  EXPECT_TRUE(sessions_->closed.empty());
  EXPECT_TRUE(mock_->started.empty());
  EXPECT_EQ(mock_->running, std::set<int64_t>{41000});
}

TEST_F(RoutesTest, SessionStartMapsTheHostsAnswers) {
  FillGo("go");
  Start();
  auto start = [&](std::string body, const char* origin = nullptr, std::string query = "") {
    net::Headers h;
    if (origin) h.Set("Origin", origin);
    return Call("POST", "/session/start" + query, h, net::HttpVersion::kAuto, std::move(body));
  };
  const std::string ok_body =
      R"({"deviceUuid":"dev-1","kind":"recorder","platform":"ANDROID","applicationType":"NATIVE",)"
      R"("mobileSessionId":9007199254740993,"executionLab":"LOCAL",)"
      R"("iosWdaDetails":{"wdaPresignedUrl":"w","xcTestRemoteUrl":"x","xcTestRunFileUrl":"r",)"
      R"("integrationAppUrl":"i"}})";
  auto ok = start(ok_body, "https://app.example.test", "?runtime=go&runtime=java");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"id":"session-1","deviceUuid":"dev-1","kind":"recorder","runtime":"go",)"
                     R"("startedAt":"2026-01-02T03:04:05Z"})"
                     "\n");
  EXPECT_EQ(ok.headers.GetOr("Access-Control-Allow-Origin"), "https://app.example.test");
  ASSERT_EQ(sessions_->opened.size(), 1u);
  const auto& req = sessions_->opened[0];
  EXPECT_EQ(req.MobileSessionID, 9007199254740993);
  EXPECT_EQ(req.Platform, "ANDROID");
  EXPECT_EQ(req.ApplicationType, "NATIVE");
  EXPECT_EQ(req.ExecutionLab, "LOCAL");
  ASSERT_TRUE(req.WdaDetails);
  EXPECT_EQ(req.WdaDetails->IntegrationAppURL, "i");

  struct Case {
    std::string name;
    std::optional<Error> fail;
    std::string body;
    const char* origin;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"busy", devices::kErrDeviceBusy, "{}", nullptr, 409, "{\"error\":\"device busy\"}\n"},
      {"runtime", kErrRuntimeUnavailable, "{}", nullptr, 400,
       "{\"error\":\"requested runtime not available\"}\n"},
      {"bound reached", kErrTooManySessions, "{}", nullptr, 503,
       "{\"error\":\"too many open sessions\"}\n"},
      {"other", Error::New("spawn failed: <x>"), "{}", nullptr, 500,
       "{\"error\":\"spawn failed: \\u003cx\\u003e\"}\n"},
      {"not json", std::nullopt, "{", nullptr, 400, "{\"error\":\"invalid request body\"}\n"},
      {"wrong type", std::nullopt, R"({"kind":1})", nullptr, 400,
       "{\"error\":\"invalid request body\"}\n"},
      {"foreign", std::nullopt, "{}", "https://evil.test", 403, "origin not allowed\n"},
      {"plain http", std::nullopt, "{}", "http://app.example.test", 403, "origin not allowed\n"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(sessions_->mu);  // read by the server's threads
      sessions_->fail = c.fail;
    }
    auto r = start(c.body, c.origin);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  EXPECT_EQ(sessions_->opened.size(), 5u);  // the refused and undecodable ones never reach it
}

TEST_F(RoutesTest, SessionStopAndList) {
  FillGo("go");
  Start();
  auto stop = [&](std::string body, const char* origin = nullptr) {
    net::Headers h;
    if (origin) h.Set("Origin", origin);
    return Call("POST", "/session/stop", h, net::HttpVersion::kAuto, std::move(body));
  };
  EXPECT_EQ(stop(R"({"id":"session-9"})").status, 200);
  EXPECT_EQ(stop(R"({"id":"session-9"})", "https://app.example.test").status, 200);
  EXPECT_EQ(stop(R"({"id":""})").body, "{\"error\":\"id required\"}\n");
  EXPECT_EQ(stop("[]").status, 400);
  EXPECT_EQ(stop(R"({"id":"session-9"})", "https://evil.test").status, 403);
  EXPECT_EQ(sessions_->closed, (std::vector<std::string>{"session-9", "session-9"}));

  sessions_->sessions = {{"session-2", "dev", "recorder", "java", "t"}};
  EXPECT_EQ(Call("GET", "/session/list").body,
            R"([{"id":"session-2","deviceUuid":"dev","kind":"recorder","runtime":"java",)"
            R"("startedAt":"t"}])"
            "\n");
}

TEST_F(RoutesTest, MockProxyRoutes) {
  FillGo("go");
  Start();
  auto post = [&](const std::string& path, std::string body, const char* origin = nullptr) {
    net::Headers h;
    if (origin) h.Set("Origin", origin);
    return Call("POST", path, h, net::HttpVersion::kAuto, std::move(body));
  };
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"/mock-proxy/start", "nope", 400, "{\"error\":\"invalid request body\"}\n"},
      {"/mock-proxy/start", R"({"mock_server_headers":{"x-cv-mock-endpoint":"http://m"}})", 400,
       "{\"error\":\"X-CV-Mock-Endpoint required in mock_server_headers\"}\n"},
      {"/mock-proxy/start", R"({"mock_server_headers":{"X-CV-Mock-Endpoint":""}})", 400,
       "{\"error\":\"X-CV-Mock-Endpoint required in mock_server_headers\"}\n"},
      {"/mock-proxy/start",
       R"({"mock_server_headers":{"X-CV-Mock-Endpoint":"http://m"},"fallback_enabled":true,)"
       R"("mitm_enabled":true})",
       200, "{\"port\":41000,\"proxy_address\":\"localhost:41000\"}\n"},
      {"/mock-proxy/stop", R"({"port":0})", 400, "{\"error\":\"port required\"}\n"},
      {"/mock-proxy/stop", "{}", 400, "{\"error\":\"port required\"}\n"},
      {"/mock-proxy/stop", R"({"port":41001})", 404,
       "{\"error\":\"no proxy running on that port\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
  }
  ASSERT_EQ(mock_->started.size(), 1u);
  EXPECT_TRUE(mock_->started[0].FallbackEnabled);
  EXPECT_TRUE(mock_->started[0].MITMEnabled);

  const std::string status =
      R"({"running":true,"port":41000,"mock_server_headers":{"X-CV-Mock-Endpoint":)"
      R"("http://m/\u003cx\u003e\u0026"},"mitm_enabled":true,"active_connections":1,)"
      R"("total_connections":5,"error_count":2})";
  EXPECT_EQ(Call("GET", "/mock-proxy/status").body, "[" + status + "]\n");
  EXPECT_EQ(Call("GET", "/mock-proxy/status?port=").body, "[" + status + "]\n");
  EXPECT_EQ(Call("GET", "/mock-proxy/status?port=41000abc").body, status + "\n");
  EXPECT_EQ(Call("GET", "/mock-proxy/status?port=5").body,
            R"({"running":false,"port":0,"mitm_enabled":false,"active_connections":0,)"
            R"("total_connections":0,"error_count":0})"
            "\n");
  auto bad = Call("GET", "/mock-proxy/status?port=x1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid port\"}\n");
  EXPECT_EQ(bad.headers.GetOr("Content-Type"), kText);

  EXPECT_EQ(post("/mock-proxy/stop", R"({"port":41000})", "https://evil.test").status, 403);
  EXPECT_EQ(post("/mock-proxy/stop", R"({"port":41000})").status, 200);

  auto ca = post("/mock-proxy/install-ca-cert", "");
  EXPECT_EQ(ca.status, 200);
  EXPECT_EQ(ca.body, "{\"cert_path\":\"/data/certs/mitm-ca.crt\",\"installed\":true}\n");
  EXPECT_EQ(post("/mock-proxy/install-ca-cert", "", "https://app.example.test").status, 403);
  mock_->fail_install = true;
  auto failed = post("/mock-proxy/install-ca-cert", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"certutil addstore: no such file\"}\n");
  mock_->fail_start = true;
  auto start_failed =
      post("/mock-proxy/start", R"({"mock_server_headers":{"X-CV-Mock-Endpoint":"http://m"}})");
  EXPECT_EQ(start_failed.status, 500);
  EXPECT_EQ(start_failed.body, "{\"error\":\"failed to start proxy\"}\n");
}

TEST_F(RoutesTest, LocalProgramRoutesRefuseEveryOrigin) {
  FillJava();
  Start();
  net::Headers origin;
  origin.Set("Origin", "https://app.example.test");  // even the web application's own pages
  for (const char* path : {"/start-java-agent", "/stop-java-agent", "/restart-self"}) {
    auto r = Call("POST", path, origin);
    EXPECT_EQ(r.status, 403) << path;
  }
  EXPECT_EQ(java_->starts + java_->stops, 0);
  EXPECT_EQ(*restarts_, 0);
}

TEST_F(RoutesTest, RestartAnswersBeforeItRuns) {
  FillJava();
  auto ran = std::make_shared<std::promise<void>>();
  auto answered = std::make_shared<std::promise<void>>();
  auto answered_future = answered->get_future().share();
  deps_.OnRestart = [ran, answered_future] {
    answered_future.wait();  // the caller has the answer before the restart begins
    ran->set_value();
  };
  Start();
  auto r = Call("POST", "/restart-self");
  answered->set_value();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "restarting");
  EXPECT_EQ(ran->get_future().wait_for(10s), std::future_status::ready);
}

class FakeNuvo final : public NuvoStateProvider {
 public:
  bool Healthy() const override { return true; }
  bool Installed() const override { return true; }
  std::string URL() const override { return "http://127.0.0.1:7000"; }
  std::string Version() const override { return "1.2.3"; }
};

TEST_F(RoutesTest, InfoDescribesThisAgent) {
  FillGo("both");
  deps_.Cfg.AgentVersion = "3.1.0";
  deps_.Cfg.RootDir = "/opt/corvalt";
  deps_.Cfg.ADBPath = "/usr/bin/adb";
  deps_.Cfg.IsHeadless = true;
  deps_.Cfg.NuvoBrowserBaseURL = "http://configured";
  deps_.Hostname = "box<1>";
  Start();
  auto r = Call("GET", "/info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"version":"3.1.0","executionMode":"both","os":")" + identity::HostOS() +
                        R"(","arch":")" + identity::HostArch() +
                        R"(","hostname":"box\u003c1\u003e","rootDir":"/opt/corvalt",)"
                        R"("mobileEnabled":true,"headless":true,"docker":false,"appiumUrl":"",)"
                        R"("adbPath":"/usr/bin/adb","btAgentPath":"","zeltaCliPath":"",)"
                        R"("nodeBinPath":"","nuvoUrl":"http://configured","nuvoInstalled":false,)"
                        R"("nuvoVersion":"","nuvoHealthy":false})"
                        "\n");
  EXPECT_EQ(Call("POST", "/info").status, 405);
}

TEST_F(RoutesTest, InfoTakesNuvoStateFromItsProvider) {
  FillGo("go");
  deps_.Nuvo = std::make_shared<FakeNuvo>();
  Start();
  auto j = nlohmann::json::parse(Call("GET", "/info").body);
  EXPECT_EQ(j["nuvoUrl"], "http://127.0.0.1:7000");
  EXPECT_EQ(j["nuvoInstalled"], true);
  EXPECT_EQ(j["nuvoVersion"], "1.2.3");
  EXPECT_EQ(j["nuvoHealthy"], true);
}

// This machine's first IPv4 address that is not loopback; empty when it has none.
std::string OwnNonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (auto* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// With the server listening on every interface, a caller on this machine's own network address
// is not a local program: the routes for local programs and the home service's secrets refuse it.
TEST_F(RoutesTest, CallersOnANetworkAddressAreRefused) {
  std::string own = OwnNonLoopbackAddress();
  if (own.empty()) GTEST_SKIP() << "no non-loopback IPv4 address";
  FillGo("both");
  deps_.TWKEnsure = std::make_shared<FakeTWK>();
  deps_.OnRestart = [restarts = restarts_] { ++*restarts; };
  listen_host_ = "0.0.0.0";
  call_host_ = own;
  // The test certificate names loopback only; this client reaches the server by its network
  // address.
  client_ = std::make_unique<net::Client>(net::ClientOptions{.insecure_skip_verify = true});
  Start();
  const Row refused[] = {
      {"POST", "/agent/termination", 403, "forbidden\n", kText},
      {"DELETE", "/agent/termination", 403, "forbidden\n", kText},
      {"POST", "/start-java-agent", 403, "forbidden\n", kText},
      {"POST", "/stop-java-agent", 403, "forbidden\n", kText},
      {"POST", "/restart-self", 403, "forbidden\n", kText},
      {"POST", "/twk/ensure", 403, "forbidden\n", kText},
      {"POST", "/mock-proxy/install-ca-cert", 403, "forbidden\n", kText},
  };
  Check(std::vector<Row>(std::begin(refused), std::end(refused)));
  EXPECT_FALSE(deps_.Termination->Marked());
  EXPECT_EQ(java_->starts + java_->stops, 0);
  EXPECT_EQ(*restarts_, 0);

  net::Headers json;
  json.Set("Content-Type", "application/json");
  auto handshake =
      Call("POST", "/proto.AgentHomeService/performHandshake", json, net::HttpVersion::kAuto, "{}");
  EXPECT_EQ(handshake.status, 403);  // permission_denied
  EXPECT_EQ(handshake.body.find("jwtApiKey"), std::string::npos);
  auto certificate =
      Call("POST", "/proto.AgentHomeService/getCertificate", json, net::HttpVersion::kAuto, "{}");
  EXPECT_EQ(certificate.status, 403);  // permission_denied
  EXPECT_EQ(certificate.body.find("certificate"), std::string::npos) << certificate.body;
  EXPECT_EQ(Call("GET", "/health").status, 200);
}

}  // namespace
}  // namespace corvalt::client::control
