/*
 * Tests the agent web module from outside: the fixture starts a real Module on two fixed ports,
 * and curl, run as a separate program, calls it. A test first changes cfg_, deps_ or options_ and
 * then calls Start(), which copies them into a new module; a later change needs TearDown() and
 * another Start(). Effects beyond the reply are read from the captured log, the triggers, the
 * properties file and a fake WebDriverAgent supervisor, which the test shares with the module. One
 * test hands requests straight to the handler to choose the caller's address, and a second fixture
 * replaces the browser opener with a script that records its arguments.
 */
#include "corvalt-client/internal/agentweb/agentweb.h"
#include "corvalt-client/internal/wda/webdriveragent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>

#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/lifecycle/lifecycle.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/dial.h"
#include "foundation/net/recorder.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/file.h"
#include "testing/support/captured_log.h"
#include "testing/support/other_user.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"

namespace corvalt::client::agentweb {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kDomain[] = "corvalt.test";
constexpr char kAllowedOrigin[] = "https://app.corvalt.test";

// A WebDriverAgent supervisor that records its restarts.
class FakeWda final : public wda::WebDriverAgent {
 public:
  int MjpegPortFor(const std::string&) override { return mjpeg; }
  Result<std::string> Start(const Context&, const std::string&,
                            const devices::IosWdaDetails&) override {
    // Both start calls fail, so a route that started an agent instead of restarting it would not
    // get a URL.
    return Failf("not started by the routes");
  }
  Result<std::string> StartInstalled(const Context&, const std::string&) override {
    return Failf("not started by the routes");
  }
  void Stop(const std::string&) override {}
  Result<std::string> Restart(const Context&, const std::string& udid,
                              const devices::IosWdaDetails& details) override {
    std::lock_guard lock(mu);
    // Recorded before the failure check, so a restart that is told to fail is listed too.
    restarted.push_back(udid);
    last_details = details;
    if (fail) return Fail(Error::New("xcodebuild exited 65"));
    return url;
  }
  // The test reads and sets these under the lock too: the handler runs on a server thread.
  std::vector<std::string> Restarted() {
    std::lock_guard lock(mu);
    return restarted;
  }
  std::string LastPresignedURL() {
    std::lock_guard lock(mu);
    return last_details.WdaPresignedURL;
  }
  void SetFail() {
    std::lock_guard lock(mu);
    fail = true;
  }
  // Guards restarted, last_details and fail, which the test and the server thread share. url and
  // mjpeg keep their first values, so MjpegPortFor reads without the lock.
  std::mutex mu;
  std::vector<std::string> restarted;
  devices::IosWdaDetails last_details;
  bool fail = false;
  std::string url = "http://127.0.0.1:8100";
  int mjpeg = 9100;
};

// What curl saw: status, header fields and body.
struct Reply {
  // Stays 0 when curl could not be run, which matches no expected status.
  int status = 0;
  std::string proto;
  // A field sent twice keeps the last value.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class AgentWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = net::testing::GenerateTestCerts();
    ASSERT_TRUE(certs);
    certs_ = *certs;
    auto files = certs_.WriteFiles(dir_.path());
    ASSERT_TRUE(files);
    // The path of the CA file, which Curl() passes to --cacert.
    ca_ = files->ca;
    // The folder of agent.properties. One test puts a plain file in its place to make saving fail.
    fs::create_directories(dir_.Join("data/config"));

    cfg_.ExecutionMode = "go";
    cfg_.DataDir = dir_.Join("data");
    cfg_.AppServerURL = "https://app.corvalt.test/";
    cfg_.AgentVersion = "9.1.5";
    // Chosen ahead instead of binding port 0, because Plain() and Secure() build their addresses
    // from cfg_ and the replies are compared with these numbers.
    cfg_.HTTPPort = testing::UnusedFixedPort();
    cfg_.HTTPSPort = testing::UnusedFixedPort();
    cfg_.DebuggerPort = 18329;
    cfg_.SkiffServerPort = 50053;
    cfg_.AgentLocalHost = "localhost";
    cfg_.IsHeadless = true;  // the opener has tests of its own

    httpclient::Options ho;
    ho.max_retries = 1;
    // Returns at once, so a retry costs the test no waiting time.
    ho.wait = [](const Context&, SteadyClock::duration) { return true; };
    // An address where no web application is expected to answer. The connection test replaces this
    // client with one for a server of its own.
    web_ = webapp::New("http://127.0.0.1:1", std::make_shared<httpclient::Client>(std::move(ho)));

    deps_.cfg = cfg_;
    deps_.log = log_.logger;
    deps_.web = web_;
    deps_.devices = devices::NewRegistry();
    // The test keeps wda_ as well, to read the recorded restarts and to switch on the failure.
    deps_.wda = wda_;
    deps_.heartbeat = lifecycle::NewTrigger();
    deps_.provision = lifecycle::NewTrigger();
    deps_.server_cert = certs_.ServerConfig();
    // Both listeners on one loop, as in the program.
    deps_.local_loop = net::ServerLoop::New(1, "agentweb-test");

    options_.hostname = [] { return std::string("build-box"); };
    options_.web_app_domain = kDomain;
    options_.local_address_target = "127.0.0.1:9";
    // Nothing creates this file, so even a test that dropped the headless flag would open no
    // browser.
    options_.opener.program = dir_.Join("no-opener");
  }

  void TearDown() override {
    // Null when the test was skipped before Start() or SetUp failed. A test may also call TearDown
    // itself, in order to start again.
    if (module_) {
      auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(5));
      EXPECT_TRUE(module_->Stop(ctx));
      cancel();
    }
  }

  void Start() {
    // SetUp copied cfg_ before the test could change it, so the current one is copied again.
    deps_.cfg = cfg_;
    // An identity set by the test, or left from an earlier Start(), is kept: a second start in the
    // same test sees the same registration.
    if (!deps_.identity) deps_.identity = identity::New(log_.logger, web_, cfg_);
    module_ = New(deps_, options_);
    // A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_TRUE(module_->Start(Context::Background()));
  }

  std::string Plain(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(cfg_.HTTPPort) + path;
  }
  std::string Secure(const std::string& path) const {
    return "https://localhost:" + std::to_string(cfg_.HTTPSPort) + path;
  }

  // curl with the test CA; `args` before the address.
  Reply Curl(const std::string& url, std::vector<std::string> args = {}) {
    // The parsing below relies on -i, which puts the status line and the header fields before the
    // body. -sS hides the progress meter but keeps error messages.
    std::vector<std::string> argv = {"-sS", "-i", "--cacert", ca_};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    os::ProcessOptions po{.program = "curl", .args = argv};
    auto r = testing::RunProgram(po, std::chrono::seconds(30));
    // curl exits with 0 for a 4xx or 5xx answer too, so this catches transport and certificate
    // failures and leaves the status to the test.
    EXPECT_TRUE(r && r->status.Success()) << (r ? r->err : r.error().Message());
    Reply out;
    if (!r) return out;
    std::string text = r->out;
    // The first empty line ends the header, so just one header block is expected in the output.
    size_t end = text.find("\r\n\r\n");
    std::istringstream head(text.substr(0, end));
    std::string line;
    std::getline(head, line);
    std::istringstream status_line(line);
    // "HTTP/1.1 200 OK" gives "HTTP/1.1" and 200; the HTTP/2 status line has no reason phrase, and
    // the same two reads fit it.
    status_line >> out.proto >> out.status;
    while (std::getline(head, line)) {
      // getline removes the line feed but leaves the carriage return, which would otherwise end up
      // in the value.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // HTTP/2 sends names in lower case and HTTP/1.1 as the server writes them; folding them lets
      // one lookup serve both.
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      // Skips the colon and the space after it: in "location: /agent/" the colon is at 8 and the
      // value starts at 10.
      out.headers[name] = line.substr(colon + 2);
    }
    // Without the check, npos + 4 would wrap round to 3 and the header text would pass for the
    // body.
    out.body = end == std::string::npos ? "" : text.substr(end + 4);
    return out;
  }

  // A request handed to the route table directly (a caller address curl cannot take).
  net::ResponseRecorder Direct(std::string method, std::string path, std::string remote,
                               std::string body = {}, net::Headers headers = {}) {
    net::Request req;
    req.method = std::move(method);
    req.path = path;
    req.raw_path = path;
    req.target = path;
    req.host = "127.0.0.1";
    req.remote_addr = std::move(remote);
    req.headers = std::move(headers);
    // A body is declared as JSON unconditionally, replacing a Content-Type given in `headers`.
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    // The size is taken before the next line moves the body away.
    req.content_length = static_cast<int64_t>(body.size());
    net::StringBodyReader reader(std::move(body));
    // The request only points at the local reader, so it is valid for the Serve call below and no
    // longer.
    req.body = &reader;
    net::ResponseRecorder rec;
    // Handler() returns the routes as Start stored them. The guard that Listen adds around them is
    // not passed here, so a refusal comes from the routes themselves.
    module_->Handler()->Serve(req, rec);
    return rec;
  }

  // Members are destroyed in reverse order: module_ goes first, while the log, the fake and the
  // certificates still exist, and the folder goes last.
  testing::TempDir dir_;
  net::testing::TestCerts certs_;
  std::string ca_;
  config::Config cfg_;
  testing::CapturedLog log_;
  std::shared_ptr<webapp::Client> web_;
  std::shared_ptr<FakeWda> wda_ = std::make_shared<FakeWda>();
  ModuleDeps deps_;
  Options options_;
  std::shared_ptr<Module> module_;
};

// One request and its expected answer. Rows that compare the whole body leave out the last field;
// the two that look for a part of it leave `reply` empty.
struct RouteCase {
  std::string method;
  std::string path;
  // Whole header lines, "Name: value", as curl's -H takes them.
  std::vector<std::string> headers;
  std::string body;  // sent when not empty
  int status;
  std::string content_type;  // "" when none is expected
  std::string reply;         // the exact body, unless `contains` is set
  std::string contains;
};

// The rows expect an unregistered machine and none of them registers it, so one started module can
// answer the table several times. A preflight from a foreign page still gets 204, without
// permission headers. The allowed origin is compared exactly: http or capital letters are refused.
// A registration path has exactly one segment for the identifier, so "a/b" and a missing one both
// give 404.
const std::vector<RouteCase>& RouteCases() {
  static const std::vector<RouteCase> cases = {
      {"GET",
       "/agent/",
       {},
       "",
       200,
       "text/html; charset=utf-8",
       "",
       "<title>Corvalt Agent</title>"},
      {"GET", "/agent/elsewhere", {}, "", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/other", {}, "", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/", {}, "", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET",
       "/agent/api/v1/flare",
       {},
       "",
       404,
       "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"GET", "/agent/api/v1/agent/status", {}, "", 200, "application/json", "false\n"},
      {"POST", "/agent/api/v1/agent/status", {}, "", 200, "application/json", "false\n"},
      {"OPTIONS", "/agent/api/v1/agent/status", {}, "", 204, "", ""},
      {"OPTIONS",
       "/agent/api/v1/agent/system_info",
       {"Origin: https://evil.example"},
       "",
       204,
       "",
       ""},
      {"GET",
       "/agent/api/v1/agent/status",
       {"Origin: https://evil.example"},
       "",
       403,
       "text/plain; charset=utf-8",
       "origin not allowed\n"},
      {"GET",
       "/agent/api/v1/agent/status",
       {"Origin: http://app.corvalt.test"},
       "",
       403,
       "text/plain; charset=utf-8",
       "origin not allowed\n"},
      {"GET",
       "/agent/api/v1/agent/status",
       {"Origin: https://APP.CORVALT.TEST"},
       "",
       403,
       "text/plain; charset=utf-8",
       "origin not allowed\n"},
      {"PUT",
       "/agent/api/v1/uuid-1/register",
       {"Origin: https://evil.example"},
       "",
       403,
       "text/plain; charset=utf-8",
       "origin not allowed\n"},
      {"PUT",
       "/agent/api/v1/uuid-1/register",
       {},
       "",
       400,
       "text/plain; charset=utf-8",
       "missing uuid or jwtApiKey\n"},
      {"PUT",
       "/agent/api/v1/uuid-1/register?jwtApiKey=",
       {},
       "",
       400,
       "text/plain; charset=utf-8",
       "missing uuid or jwtApiKey\n"},
      {"GET", "/agent/api/v1/uuid-1/register?jwtApiKey=t", {}, "", 405, "", ""},
      {"PUT",
       "/agent/api/v1/a/b/register?jwtApiKey=t",
       {},
       "",
       404,
       "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"PUT",
       "/agent/api/v1/register?jwtApiKey=t",
       {},
       "",
       404,
       "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"GET",
       "/agent/api/sessions/hard_reset_suite_session/7",
       {},
       "",
       404,
       "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"POST",
       "/agent/api/sessions/hard_reset_suite_session/7",
       {"Content-Type: application/json"},
       "not json",
       400,
       "text/plain; charset=utf-8",
       "invalid environment payload\n"},
      {"POST",
       "/agent/api/sessions/hard_reset_suite_session/7",
       {"Content-Type: text/plain"},
       "{}",
       415,
       "text/plain; charset=utf-8",
       "unsupported media type: send application/json\n"},
      {"POST",
       "/agent/api/sessions/hard_reset_suite_session/7",
       {"Content-Type: application/json"},
       R"({"agentDeviceUuid":"gone"})",
       202,
       "application/json",
       "{\"agentDeviceUuid\":\"gone\",\"reset\":false}\n"},
      {"GET", "/agent/static/corvalt-logo.svg", {}, "", 200, "image/svg+xml", "", "<svg"},
      {"GET",
       "/agent/static/missing.svg",
       {},
       "",
       404,
       "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"GET",
       "/agent/status",
       {"Host: attacker.example"},
       "",
       421,
       "text/plain; charset=utf-8",
       "misdirected request: host not allowed\n"},
  };
  return cases;
}

// Sends the whole table three times to one module: over plain HTTP/1.1, over TLS with HTTP/2 and
// over TLS with HTTP/1.1. The expected answers do not depend on the listener.
TEST_F(AgentWebTest, RouteTableOverHTTP1AndH2OnBothListeners) {
  Start();
  struct Listener {
    std::string name;
    std::function<std::string(const std::string&)> url;
    std::vector<std::string> flags;
    // Compared with the protocol in the reply, because curl may settle for HTTP/1.1 when --http2
    // is not taken up.
    std::string proto;
  };
  const std::vector<Listener> listeners = {
      {"plain", [this](const std::string& p) { return Plain(p); }, {}, "HTTP/1.1"},
      {"tls h2", [this](const std::string& p) { return Secure(p); }, {"--http2"}, "HTTP/2"},
      {"tls h1", [this](const std::string& p) { return Secure(p); }, {"--http1.1"}, "HTTP/1.1"},
  };
  for (const auto& l : listeners) {
    for (const auto& c : RouteCases()) {
      SCOPED_TRACE(l.name + " " + c.method + " " + c.path);
      std::vector<std::string> args = l.flags;
      args.insert(args.end(), {"-X", c.method});
      for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
      // Sends the bytes unchanged. curl would declare a form by default, so each row with a body
      // names its own Content-Type.
      if (!c.body.empty()) args.insert(args.end(), {"--data-binary", c.body});
      auto r = Curl(l.url(c.path), args);
      EXPECT_EQ(r.proto, l.proto);
      EXPECT_EQ(r.status, c.status);
      // The rows without a type are the 204 preflights and the 405, which must not carry the
      // header at all.
      if (c.content_type.empty()) {
        EXPECT_FALSE(r.headers.contains("content-type")) << r.headers["content-type"];
      } else {
        EXPECT_EQ(r.headers["content-type"], c.content_type);
      }
      if (c.contains.empty()) {
        EXPECT_EQ(r.body, c.reply);
      } else {
        EXPECT_THAT(r.body, HasSubstr(c.contains));
      }
      // No row sends the allowed origin, so the permission header must be missing from all
      // answers, refusals and preflights included.
      EXPECT_FALSE(r.headers.contains("access-control-allow-origin"));
    }
  }
}

TEST_F(AgentWebTest, RedirectsKeepTheirTargetsAndTheQueryIsSortedAndEscaped) {
  // Holds a space, an ampersand and a slash. Unescaped, the ampersand would end the hostName value
  // and begin another parameter; the expected form is box+%26+co%2F1.
  options_.hostname = [] { return std::string("box & co/1"); };
  Start();
  // curl does not follow redirects without -L, so the 301 itself is seen.
  auto slash = Curl(Plain("/agent"));
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.headers["location"], "/agent/");
  for (const auto& url : {Plain("/agent/register"), Secure("/agent/register")}) {
    auto r = Curl(url, {"-X", "POST"});
    EXPECT_EQ(r.status, 302);
    // The parameters are in byte order: agentHttpPort comes before agentHttpsPort because "P"
    // sorts before "s". The application's address ends in a slash, and the path must not double
    // it.
    EXPECT_EQ(
        r.headers["location"],
        "https://app.corvalt.test/ui/agents/new?agentHttpPort=" + std::to_string(cfg_.HTTPPort) +
            "&agentHttpsPort=" + std::to_string(cfg_.HTTPSPort) +
            "&debuggerPort=18329&hostName=box+%26+co%2F1&ip=127.0.0.1");
  }
}

TEST_F(AgentWebTest, AllowedOriginGetsThePolicyHeadersAndPreflightsAnswerEmpty) {
  Start();
  for (const char* path :
       {"/agent/api/v1/agent/status", "/agent/api/v1/agent/system_info",
        "/agent/api/v1/agent/check_app_connection", "/agent/api/v1/x/register"}) {
    SCOPED_TRACE(path);
    // The two headers a browser sends when it asks in advance whether a page may make a PUT.
    auto pre = Curl(Secure(path), {"-X", "OPTIONS", "-H", std::string("Origin: ") + kAllowedOrigin,
                                   "-H", "Access-Control-Request-Method: PUT"});
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.headers["access-control-allow-origin"], kAllowedOrigin);
    EXPECT_EQ(pre.headers["access-control-allow-methods"], "*");
    EXPECT_EQ(pre.headers["access-control-allow-headers"], "*");
    EXPECT_EQ(pre.headers["access-control-expose-headers"], "X-Page-Source-Hash");
    // The answer depends on the Origin, so a cache must not hand it to another page.
    EXPECT_EQ(pre.headers["vary"], "Origin");
  }
  // The allowed host on another port passes as well, and the reply repeats the origin with its
  // port; a browser accepts no other spelling than its own.
  auto get = Curl(Secure("/agent/api/v1/agent/status"),
                  {"-H", std::string("Origin: ") + kAllowedOrigin + ":8443"});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers["access-control-allow-origin"], std::string(kAllowedOrigin) + ":8443");
  // The page itself takes no cross-origin headers.
  auto page = Curl(Secure("/agent/"), {"-H", std::string("Origin: ") + kAllowedOrigin});
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.headers.contains("access-control-allow-origin"));
}

TEST_F(AgentWebTest, CallbackPersistsTheIdentityFiresTriggersAndNeverLogsTheToken) {
  Start();
  // The middle part is a readable marker, which the log check below searches for.
  const std::string token = "eyJ.secret-token.sig";
  auto r = Curl(Secure("/agent/api/v1/agent-77/register?jwtApiKey=" + token),
                {"-X", "PUT", "-H", std::string("Origin: ") + kAllowedOrigin});
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers["access-control-allow-origin"], kAllowedOrigin);

  // Read back from the file, as the next start would.
  identity::Properties props(cfg_.DataDir + "/config/agent.properties");
  ASSERT_TRUE(props.Load());
  EXPECT_EQ(props.Get("agent.UUID"), "agent-77");
  EXPECT_EQ(props.Get("agent.jwtApiKey"), token);
  EXPECT_EQ(props.Get("agent.registered"), "true");
  EXPECT_EQ(props.Get("agent.isActive"), "true");
  // The module holds the same trigger objects as deps_, so what the callback fired can be taken
  // here.
  EXPECT_TRUE(deps_.heartbeat->TryTake());
  EXPECT_TRUE(deps_.provision->TryTake());

  auto entries = log_.Entries("agent registered via dashboard");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["uuid"], "agent-77");
  // Goes through every captured line, not just the registration entry, since a request log or an
  // error could carry the query too.
  for (const auto& line : log_.sink->Lines()) EXPECT_THAT(line, Not(HasSubstr("secret-token")));

  // Registered over TLS and read over plain HTTP: both listeners serve the same state.
  EXPECT_EQ(Curl(Plain("/agent/api/v1/agent/status")).body, "true\n");
  auto page = Curl(Plain("/agent/"));
  EXPECT_THAT(page.body, HasSubstr("Agent Details"));
  // A registered machine's page no longer offers the registration link.
  EXPECT_THAT(page.body, Not(HasSubstr("/agent/register")));
}

TEST_F(AgentWebTest, ACallbackThatCannotSaveTheIdentityAnswers500AndFiresNothing) {
  // The identity's folder is a file: saving agent.properties fails.
  fs::remove_all(cfg_.DataDir + "/config");
  std::ofstream(cfg_.DataDir + "/config") << "not a folder";
  Start();
  auto r = Curl(Plain("/agent/api/v1/agent-8/register?jwtApiKey=tok-8"), {"-X", "PUT"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "registration failed\n");
  auto failed = log_.Entries("registration callback failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["uuid"], "agent-8");
  // The cause goes to the log, while the caller gets just the fixed text checked above.
  EXPECT_THAT(failed[0]["error"].get<std::string>(), HasSubstr("persist agent.properties"));
  // A heartbeat or provisioning run must not start for an identity that was not stored.
  EXPECT_FALSE(deps_.heartbeat->TryTake());
  EXPECT_FALSE(deps_.provision->TryTake());
  EXPECT_EQ(log_.Count("agent registered via dashboard"), 0u);
  // The identity that was not saved is not taken: the machine still reads as unregistered.
  EXPECT_EQ(Curl(Plain("/agent/api/v1/agent/status")).body, "false\n");
  EXPECT_EQ(deps_.identity->UUID(), "");
}

// The addresses are handed in directly, as curl could not call from them. The registration calls
// carry no token on purpose: 400 means the caller was admitted and the missing token was noticed,
// 403 that the caller was refused first. So no row registers the machine.
TEST_F(AgentWebTest, CallbackAndHardResetNeedALocalCallerOrAnAllowedPage) {
  Start();
  net::Headers page;
  page.Set("Origin", kAllowedOrigin);
  // A header that is present but empty. It names no page, so from a remote address it must be
  // refused like a missing one.
  net::Headers empty_origin;
  empty_origin.Set("Origin", "");
  const std::string reset = "/agent/api/sessions/hard_reset_suite_session/7";
  struct Case {
    std::string method, path, remote;
    net::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"PUT", "/agent/api/v1/u1/register", "192.168.1.20:5000", {}, 403},
      {"PUT", "/agent/api/v1/u1/register", "[::ffff:127.0.0.1]:5000", {}, 400},
      {"PUT", "/agent/api/v1/u1/register", "[::1]:5000", {}, 400},
      {"PUT", "/agent/api/v1/u1/register", "192.168.1.20:5000", page, 400},
      {"PUT", "/agent/api/v1/u1/register", "192.168.1.20:5000", empty_origin, 403},
      {"POST", reset, "192.168.1.20:5000", {}, 403},
      {"POST", reset, "127.0.0.2:5000", {}, 202},
      {"POST", reset, "192.168.1.20:5000", page, 202},
      {"POST", reset, "192.168.1.20:5000", empty_origin, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " from " + c.remote);
    // The empty object names no device, so an admitted reset answers 202 and restarts nothing.
    auto rec = Direct(c.method, c.path, c.remote, c.method == "POST" ? "{}" : "", c.headers);
    EXPECT_EQ(rec.StatusCode(), c.status) << rec.Body();
  }
}

// A program of another user of this machine is no local caller and no page: it can neither
// register the machine, reset a device nor read the page, whatever Origin it sends, on either
// listener; the first refusal on each listener is logged with its uid (the later ones of the
// same user are counted). The setting lets that user in.
TEST_F(AgentWebTest, CallerRunningAsAnotherUser) {
  if (auto why = testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Start();
  const std::string origin = std::string("Origin: ") + kAllowedOrigin;
  // Two calls go to each listener, the plain one first. The log check below relies on this order
  // and on the repeated refusals adding no entry.
  const std::vector<std::vector<std::string>> calls = {
      {"-X", "PUT", "-H", origin, Plain("/agent/api/v1/u1/register?jwtApiKey=t")},
      {"-X", "PUT", "-H", origin, Secure("/agent/api/v1/u1/register?jwtApiKey=t")},
      {"--http1.1", "-X", "POST", "-H", origin, "-H", "Content-Type: application/json",
       "--data-binary", "{}", Secure("/agent/api/sessions/hard_reset_suite_session/7")},
      {Plain("/agent/")},
  };
  for (const auto& args : calls) {
    // Switches off curl's certificate check, so that the answer depends on the calling user alone.
    std::vector<std::string> all = {"-k"};
    all.insert(all.end(), args.begin(), args.end());
    auto reply = testing::CurlAsUser(testing::kNobodyUid, all);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->status, 403) << args.back() << ": " << reply->body;
  }
  // The refusals must also have had no effect: nothing registered and nothing restarted.
  EXPECT_FALSE(deps_.identity->IsRegistered());
  EXPECT_TRUE(wda_->Restarted().empty());
  auto refused = log_.Entries("refused a local caller running as another user");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].value("uid", 0u), testing::kNobodyUid);
  // value() with a default turns a missing field into a failed comparison instead of an exception.
  EXPECT_EQ(refused[0].value("listener", ""), "agent-web-http");
  EXPECT_EQ(refused[1].value("listener", ""), "agent-web-https");
}

TEST_F(AgentWebTest, SettingLetsAnotherUserRegister) {
  if (auto why = testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // Set before Start(), because Listen reads the list when it builds the guard.
  cfg_.AllowedLocalUsers = {testing::kNobodyUid};
  Start();
  auto reply = testing::CurlAsUser(
      testing::kNobodyUid, {"-k", "-X", "PUT", Plain("/agent/api/v1/u1/register?jwtApiKey=t")});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->status, 202) << reply->body;
  EXPECT_TRUE(deps_.identity->IsRegistered());
}

// This machine's address beyond loopback, if a connection from it to itself arrives from it (in
// some sandboxes the address routing picks is not one a socket can bind, or arrives rewritten).
std::optional<std::string> OwnAddressBeyondLoopback() {
  // Returns the source address that routing picks for an outside target, then proves with a real
  // connection that it can be used. Each step that fails gives nullopt, and the calling test is
  // skipped.
  auto own = net::LocalAddressToward("8.8.8.8:80");
  // rfind with position 0 tests the prefix only; a loopback address would not show what the test
  // is after.
  if (!own || own->rfind("127.", 0) == 0) return std::nullopt;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  if (inet_pton(AF_INET, own->c_str(), &at.sin_addr) != 1) return std::nullopt;
  // Owns a descriptor so that each early return closes it. A negative one, from a failed call, is
  // not closed.
  auto fd = [](int f) {
    return std::shared_ptr<int>(new int(f), [](int* p) {
      if (*p >= 0) ::close(*p);
      delete p;
    });
  };
  auto listener = fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto caller = fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  socklen_t len = sizeof any;
  // Binds to all addresses with port 0; getsockname then overwrites `any` with the port the system
  // chose.
  if (*listener < 0 || *caller < 0 ||
      ::bind(*listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(*listener, 1) != 0 ||
      ::getsockname(*listener, reinterpret_cast<sockaddr*>(&any), &len) != 0)
    return std::nullopt;
  sockaddr_in from = at;
  // Port 0 lets the system choose the caller's own port; only the address is fixed.
  from.sin_port = 0;
  // Copied as it is, since both fields are in network byte order.
  at.sin_port = any.sin_port;
  // Binding before connecting fixes the source address. The connection completes in the listener's
  // queue before accept is called, so one thread is enough.
  if (::bind(*caller, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(*caller, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
    return std::nullopt;
  pollfd p{*listener, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return std::nullopt;
  sockaddr_in peer{};
  len = sizeof peer;
  auto accepted = fd(::accept4(*listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
  // Compares the address alone, since the port was chosen by the system. A difference means the
  // connection arrives rewritten, and the server would see another caller.
  if (*accepted < 0 || peer.sin_addr.s_addr != from.sin_addr.s_addr) return std::nullopt;
  return *own;
}

// With the secure listener opened to the network, a program on another address of the machine
// reads but cannot register the machine or reset a device; the same calls over loopback pass.
TEST_F(AgentWebTest, BeyondLoopbackOnlyPagesAndLocalCallersChangeState) {
  auto own = OwnAddressBeyondLoopback();
  if (!own) GTEST_SKIP() << "no address beyond loopback that reaches this machine as itself";
  // Opens the secure listener on all addresses, so Listen also lets the guard accept any address
  // of the machine as Host.
  options_.https_host = "0.0.0.0";
  Start();
  const std::string port = std::to_string(cfg_.HTTPSPort);
  // --interface sets the source address, and --connect-to leads the connection to the same address
  // while the URL, and with it the Host and the name checked in the certificate, stays localhost.
  // --noproxy keeps a proxy from the environment out of the way.
  const std::vector<std::string> remote = {
      "--noproxy",    "*",
      "--interface",  *own,
      "--connect-to", "localhost:" + port + ":" + *own + ":" + port};
  // Takes both lists by value, so `remote` can be extended again for each call.
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Over HTTP/2 (the TLS listener's choice): refused before its body is read, a POST still gets
  // its answer whenever the body arrives.
  const std::vector<std::string> reset = {
      "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "{}"};
  const std::string callback = Secure("/agent/api/v1/u1/register?jwtApiKey=t");
  const std::string reset_url = Secure("/agent/api/sessions/hard_reset_suite_session/1");

  // Reaching the listener from that address is this machine's network, not what is tested.
  std::vector<std::string> probe = {"-sS", "-o", "/dev/null", "--cacert", ca_};
  probe.insert(probe.end(), remote.begin(), remote.end());
  probe.push_back(Secure("/agent/api/v1/agent/status"));
  // Run directly rather than through Curl(), which would record a test failure where a skip is
  // wanted.
  auto reached = testing::RunProgram({.program = "curl", .args = probe}, std::chrono::seconds(30));
  if (!reached || !reached->status.Success())
    GTEST_SKIP() << "the listener cannot be reached from " << *own << ": "
                 << (reached ? reached->err : reached.error().Message());
  // Reading is allowed from there; only the calls that change state are refused.
  EXPECT_EQ(Curl(Secure("/agent/api/v1/agent/status"), remote).body, "false\n");
  auto put = Curl(callback, with(remote, {"-X", "PUT"}));
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(put.body, "forbidden\n");
  EXPECT_EQ(Curl(reset_url, with(remote, reset)).status, 403);
  // An empty Origin ("Origin;" makes curl send one) names no page either.
  EXPECT_EQ(Curl(callback, with(remote, {"-X", "PUT", "-H", "Origin;"})).status, 403);
  // Must stand before the loopback calls below, the last of which does register the machine.
  EXPECT_FALSE(deps_.identity->IsRegistered());

  // The same two requests without the `remote` flags: only the source address differs from the
  // refused ones.
  EXPECT_EQ(Curl(reset_url, reset).status, 202);
  EXPECT_EQ(Curl(callback, {"-X", "PUT"}).status, 202);
  EXPECT_TRUE(deps_.identity->IsRegistered());
}

TEST_F(AgentWebTest, SystemInfoReportsThisHostAndEscapesForJSON) {
  options_.hostname = [] { return std::string("box<1>"); };
  deps_.identity = identity::New(log_.logger, web_, cfg_);
  Start();
  // Registered after the start, so the reply has to read the identity at the time of the request.
  ASSERT_TRUE(deps_.identity->Register("u-9", "tok"));
  std::string version;
  std::smatch m;
  // Reads at most 65536 bytes. Without the file the text is empty, and the version expected in the
  // reply is empty too.
  std::string release = os::ReadFile("/etc/os-release", 1 << 16).value_or("");
  // The start of a line is required so that a longer key ending in VERSION_ID does not match. The
  // quotes are optional: VERSION_ID="12" and VERSION_ID=12 both give 12.
  if (std::regex_search(release, m, std::regex("(^|\n)VERSION_ID=\"?([^\"\n]*)\"?")))
    version = m[2];
  auto r = Curl(Secure("/agent/api/v1/agent/system_info"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"hostName\":\"box\\u003c1\\u003e\",\"os\":4,\"osVersion\":\"" + version +
                "\",\"ipAddress\":\"127.0.0.1\",\"agentVersion\":\"9.1.5\","
                "\"isRegistered\":true,\"uniqueId\":\"u-9\",\"system\":{\"agentHttpPort\":" +
                std::to_string(cfg_.HTTPPort) +
                ",\"agentHttpsPort\":" + std::to_string(cfg_.HTTPSPort) +
                ",\"agentDebuggerPort\":18329,\"skiffServerPort\":50053}}\n");
}

TEST_F(AgentWebTest, DashboardEscapesEveryValue) {
  options_.hostname = [] { return std::string("<script>alert('x')</script>"); };
  // The quotation mark would end an attribute value if it reached the page unescaped; it must
  // appear as &#34;.
  cfg_.AgentVersion = "1.0\" onmouseover=\"x";
  deps_.identity = identity::New(log_.logger, web_, cfg_);
  Start();
  ASSERT_TRUE(deps_.identity->Register("u-1", "tok"));
  auto r = Curl(Plain("/agent/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<td>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</td>"));
  EXPECT_THAT(r.body, HasSubstr("<td>1.0&#34; onmouseover=&#34;x</td>"));
  EXPECT_THAT(r.body, HasSubstr("<td>linux</td>"));
  EXPECT_THAT(r.body, HasSubstr("<td>127.0.0.1</td>"));
  // Looks for the raw tag in the whole page, in case the name is also printed outside the table
  // cell checked above.
  EXPECT_THAT(r.body, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(r.body, Not(HasSubstr("/agent/api/v1/flare")));
}

TEST_F(AgentWebTest, ConnectionCheckCountsAnyAnswerButAnOutage) {
  struct Case {
    int status;
    bool reachable;
  };
  // Written by the test and read on the server's thread, hence atomic. Declared before the server,
  // it outlives the handler that refers to it.
  std::atomic<int> answer{404};
  net::ServerOptions so;
  so.handler = net::MakeHandler([&](net::Request& req, net::ResponseWriter& w) {
    // The check must ask with HEAD for the root, which needs no body from the application.
    EXPECT_EQ(req.method, "HEAD");
    EXPECT_EQ(req.path, "/");
    w.WriteHeader(answer.load());
  });
  // The outage is this server closed: its port must be one that no other test's listener gets
  // meanwhile (the next port-0 listener of the machine could get one the system handed out, and
  // any answer of it counts as reachable).
  so.port = corvalt::testing::UnusedFixedPort();
  ASSERT_NE(so.port, 0);
  auto app = std::make_shared<net::Server>(std::move(so));
  ASSERT_TRUE(app->Start());
  httpclient::Options ho;
  ho.max_retries = 1;
  ho.wait = [](const Context&, SteadyClock::duration) { return true; };
  deps_.web = webapp::New("http://127.0.0.1:" + std::to_string(app->Port()),
                          std::make_shared<httpclient::Client>(std::move(ho)));
  Start();
  // 404 and 401 still prove that an application answered, so they count as reachable; 503 counts
  // as an outage.
  for (auto c : std::vector<Case>{{404, true}, {401, true}, {200, true}, {503, false}}) {
    answer = c.status;
    auto r = Curl(Plain("/agent/api/v1/agent/check_app_connection"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reachable ? "true\n" : "false\n") << c.status;
  }
  app->Close();
  // With the server closed there is no answer at all, which must read as false and not as an error
  // status.
  EXPECT_EQ(Curl(Plain("/agent/api/v1/agent/check_app_connection")).body, "false\n");
}

TEST_F(AgentWebTest, HardResetNamesAnEnvironmentPastTheLimitTooLarge) {
  Start();
  // Well-formed but for its size; too long for a command line, so curl reads it from a file.
  const std::string file = dir_.Join("big.json");
  // 1048576 filler characters and 35 bytes of JSON around them make 1048611 bytes, just over 1
  // MiB. The stream is a temporary, so the file is written and closed before curl reads it.
  std::ofstream(file) << R"({"agentDeviceUuid":"gone","pad":")" << std::string(1 << 20, 'x')
                      << R"("})";
  for (const auto& [url, flags] :
       std::initializer_list<std::pair<std::string, std::vector<std::string>>>{
           {Plain("/agent/api/sessions/hard_reset_suite_session/7"), {}},
           {Secure("/agent/api/sessions/hard_reset_suite_session/7"), {"--http2"}},
           {Secure("/agent/api/sessions/hard_reset_suite_session/7"), {"--http1.1"}}}) {
    std::vector<std::string> args = flags;
    // No "Expect: 100-continue": the interim answer would stand first in the reply read here.
    args.insert(args.end(), {"-X", "POST", "-H", "Content-Type: application/json", "-H",
                             "Expect:", "--data-binary", "@" + file});
    auto r = Curl(url, args);
    // The same JSON without the filler would be answered with 202, so the size alone leads to 413,
    // also where HTTP/2 carries the body in frames.
    EXPECT_EQ(r.status, 413) << url;
    EXPECT_EQ(r.body, "request body too large\n") << url;
  }
}

TEST_F(AgentWebTest, HardResetRestartsOnlyARealIOSDevice) {
  // An Android device, an iOS simulator and a real iPhone; only the last may be restarted.
  deps_.devices->Upsert({.UniqueID = "android-1", .OSName = "ANDROID"});
  deps_.devices->Upsert({.UniqueID = "sim-1", .OSName = "IOS", .IsEmulator = true});
  deps_.devices->Upsert({.UniqueID = "iphone-1", .OSName = "IOS"});
  Start();
  const std::string url = Plain("/agent/api/sessions/hard_reset_suite_session/s-5");
  auto post = [&](const std::string& body) {
    return Curl(url, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body});
  };
  for (const char* udid : {"android-1", "sim-1", "unknown", ""}) {
    SCOPED_TRACE(udid);
    auto r = post(std::string(R"({"agentDeviceUuid":")") + udid + "\"}");
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    // The identifier comes back as sent, even when empty or unknown, and the fields for the URL
    // and the port are left out.
    EXPECT_EQ(r.body, std::string(R"({"agentDeviceUuid":")") + udid + "\",\"reset\":false}\n");
  }
  EXPECT_TRUE(wda_->Restarted().empty());

  // Carries a field the reset does not report back and a presigned address, which must reach the
  // supervisor.
  auto ok = post(R"({"agentDeviceUuid":"iphone-1","environmentResultId":12,)"
                 R"("iosWdaDetails":{"wdaPresignedUrl":"https://s/wda.ipa"}})");
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(ok.body,
            "{\"agentDeviceUuid\":\"iphone-1\",\"wdaUrl\":\"http://127.0.0.1:8100\","
            "\"mjpegPort\":9100,\"reset\":true}\n");
  EXPECT_EQ(wda_->Restarted(), std::vector<std::string>{"iphone-1"});
  EXPECT_EQ(wda_->LastPresignedURL(), "https://s/wda.ipa");
  auto restarted = log_.Entries("hard reset: WebDriverAgent restarted");
  ASSERT_EQ(restarted.size(), 1u);
  // The suite's identifier is the last segment of the path, here "s-5".
  EXPECT_EQ(restarted[0]["suite_id"], "s-5");

  wda_->SetFail();
  auto failed = post(R"({"agentDeviceUuid":"iphone-1"})");
  EXPECT_EQ(failed.status, 500);
  // The body is a fixed text: the supervisor's own error, "xcodebuild exited 65", does not reach
  // the caller.
  EXPECT_EQ(failed.body, "wda restart failed\n");
  EXPECT_EQ(log_.Count("hard reset: WebDriverAgent restart failed"), 1u);

  // Without a supervisor (no iOS tool) nothing is resettable.
  deps_.wda = nullptr;
  // The module copied its dependencies, so a new one is needed to see the null supervisor. The old
  // servers are shut down first because the new module binds the same two ports.
  TearDown();
  Start();
  EXPECT_EQ(post(R"({"agentDeviceUuid":"iphone-1"})").body,
            "{\"agentDeviceUuid\":\"iphone-1\",\"reset\":false}\n");
}

TEST_F(AgentWebTest, ABusySecurePortLeavesThePlainListenerServing) {
  // Held until the end of the test, so the module finds the secure port taken when it starts.
  auto busy = net::Listener::Listen("127.0.0.1", static_cast<int>(cfg_.HTTPSPort));
  ASSERT_TRUE(busy) << busy.error().Message();
  Start();
  // A port of 0 reports the listener that is down, although Start() succeeded.
  EXPECT_EQ(module_->HTTPSPort(), 0);
  EXPECT_EQ(module_->HTTPPort(), cfg_.HTTPPort);
  EXPECT_EQ(Curl(Plain("/agent/api/v1/agent/status")).body, "false\n");
  auto stopped = log_.Entries("agent web server stopped");
  // One entry, from the secure listener: the failure is logged once and does not touch the plain
  // one.
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["server"], "agent-web-https");
  EXPECT_THAT(stopped[0]["error"].get<std::string>(), HasSubstr("address already in use"));
  auto listening = log_.Entries("agent web listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0]["server"], "agent-web-http");
  EXPECT_EQ(listening[0]["addr"], "127.0.0.1:" + std::to_string(cfg_.HTTPPort));
}

// Connections that never send a request are closed at the header time-out, on both listeners,
// and the server goes on serving.
TEST_F(AgentWebTest, SilentConnectionsCloseAtTheHeaderTimeout) {
  // Shortened from the default of 10 seconds so that the test ends quickly.
  options_.read_header_timeout = std::chrono::milliseconds(300);
  Start();
  std::vector<int> fds;
  // Even numbers go to the plain port and odd ones to the secure port, 150 each. On the secure
  // port not even the TLS handshake is begun.
  for (int i = 0; i < 300; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(i % 2 == 0 ? cfg_.HTTPPort : cfg_.HTTPSPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    fds.push_back(fd);
  }
  // Each one ends from the server's side (end of stream or reset); the wait is bounded only so
  // that a server that never closes fails the test instead of hanging it.
  size_t closed = 0;
  for (int fd : fds) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 30000) == 1) {
      char buf[64];
      // 0 is the end of the stream and a negative result a reset; received data would not count as
      // closed.
      if (::recv(fd, buf, sizeof buf, 0) <= 0) ++closed;
    }
    ::close(fd);
  }
  EXPECT_EQ(closed, fds.size());
  // A new request on each listener shows that the closed connections left the shared loop working.
  EXPECT_EQ(Curl(Plain("/agent/api/v1/agent/status")).body, "false\n");
  EXPECT_EQ(Curl(Secure("/agent/api/v1/agent/status")).body, "false\n");
}

TEST_F(AgentWebTest, EnabledInTheModesGoAndBoth) {
  // Never started, so its destructor meets two null servers.
  Module m(deps_);
  for (auto [mode, on] : std::vector<std::pair<std::string, bool>>{
           {"go", true}, {"both", true}, {"java", false}, {"other", false}}) {
    // Enabled reads the configuration it is given and not the one in deps_, so one module can
    // answer for all four modes.
    cfg_.ExecutionMode = mode;
    EXPECT_EQ(m.Enabled(cfg_, {}), on) << mode;
  }
  EXPECT_EQ(m.Name(), "agent-web");
}

// An opener of our own that writes its arguments, one per line.
class OpenerTest : public AgentWebTest {
 protected:
  void SetUp() override {
    AgentWebTest::SetUp();
    script_ = dir_.Join("xdg-open");
    // Each argument becomes a line of its own, so a second one would show. The text goes to a .tmp
    // file that mv then renames, so a reader finds either no record or a whole one.
    std::ofstream(script_) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << Record()
                           << ".tmp\"\nmv \"" << Record() << ".tmp\" \"" << Record() << "\"\n";
    fs::permissions(script_, fs::perms(0755));
    options_.opener.program = script_;
    env_ = {{"DISPLAY", ":0"}};
    // Looks in env_ at each call, so a test can change the session's variables after options_ has
    // been set up.
    options_.opener.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    // Undoes the base fixture's setting, which would keep the page from opening.
    cfg_.IsHeadless = false;
    // Needs no free port in a test that starts no server; the test that does start one picks its
    // own.
    cfg_.HTTPSPort = 8484;
    cfg_.AgentLocalHost = "local.corvalt.test";
  }
  std::string Record() const { return dir_.Join("opened"); }
  // Waits for the opener's record (it runs detached); "" when it never came.
  std::string Opened() {
    // At most 500 waits of 10 ms, about 5 seconds, and none once the record exists.
    for (int i = 0; i < 500 && !fs::exists(Record()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return os::ReadFile(Record(), 4096).value_or("");
  }
  std::string script_;
  std::map<std::string, std::string> env_;
};

TEST_F(OpenerTest, OpensTheRegistrationPageOnlyOnADesktop) {
  EXPECT_EQ(RegistrationURL(cfg_), "https://local.corvalt.test:8484/agent/");
  struct Case {
    std::string name;
    // Changes a copy of the configuration and the environment for one case; both are set afresh
    // before the next.
    std::function<void(config::Config&, std::map<std::string, std::string>&)> set;
    std::string reason;  // "" when the page opens
  };
  const std::vector<Case> cases = {
      {"headless", [](auto& c, auto&) { c.IsHeadless = true; }, "headless"},
      {"docker", [](auto& c, auto&) { c.IsDocker = true; }, "container"},
      {"terminal", [](auto& c, auto&) { c.IsTerminalAgent = true; }, "terminal"},
      {"no display", [](auto&, auto& e) { e.clear(); }, "no graphical session"},
      {"empty display", [](auto&, auto& e) { e["DISPLAY"] = ""; }, "no graphical session"},
      {"wayland",
       [](auto&, auto& e) {
         e = {{"WAYLAND_DISPLAY", "wayland-0"}};
       },
       ""},
      {"x11", [](auto&, auto&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A record left by the case before would satisfy Opened() at once, or fail the check that
    // nothing was opened.
    fs::remove(Record());
    config::Config cfg = cfg_;
    env_ = {{"DISPLAY", ":0"}};
    c.set(cfg, env_);
    testing::CapturedLog log;
    OpenRegistrationPage(&log.logger, cfg, options_.opener);
    if (c.reason.empty()) {
      // One line means the program got the address as its only argument.
      EXPECT_EQ(Opened(), "https://local.corvalt.test:8484/agent/\n");
      EXPECT_EQ(log.Count("opened registration page"), 1u);
    } else {
      auto skipped = log.Entries("registration page not opened");
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_EQ(skipped[0]["reason"], c.reason);
      // Can be checked without waiting: a start that logs a reason returns before any program is
      // launched.
      EXPECT_FALSE(fs::exists(Record()));
    }
  }
  testing::CapturedLog log;
  OpenerOptions missing = options_.opener;
  // The last case left DISPLAY set, so the call gets past the desktop checks and fails at
  // launching the program.
  missing.program = dir_.Join("no-such-opener");
  OpenRegistrationPage(&log.logger, cfg_, missing);
  auto warned = log.Entries("could not open registration page");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["url"], "https://local.corvalt.test:8484/agent/");
  OpenRegistrationPage(nullptr, cfg_, missing);  // nothing to log to
}

TEST_F(OpenerTest, AnUnregisteredDesktopStartOpensThePageAndARegisteredOneDoesNot) {
  // This test starts the servers, so the fixed 8484 is replaced by a free port, and the expected
  // address follows cfg_.
  cfg_.HTTPSPort = testing::UnusedFixedPort();
  Start();
  EXPECT_EQ(Opened(), RegistrationURL(cfg_) + "\n");
  TearDown();
  // Destroys the stopped module before the second start creates another on the same ports.
  module_.reset();

  fs::remove(Record());
  // Registers the identity that the next Start() keeps, as a machine would have been registered
  // between two starts.
  ASSERT_TRUE(deps_.identity->Register("u-1", "tok"));
  Start();
  // The log covers both starts, so the one entry is the first start's and the second launched
  // nothing.
  EXPECT_EQ(log_.Count("opened registration page"), 1u);
  EXPECT_FALSE(fs::exists(Record()));
}

}  // namespace
}  // namespace corvalt::client::agentweb
