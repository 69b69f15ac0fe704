// corvalt-agent in recorder mode, run as the real program against the fake BT Runner, the fake
// web application and a fake of corvalt-client's announce route: the runner starts, the device
// session opens, the front is announced and "ready" follows; session actions reach the runner
// rewritten; an interrupt stops the front before the runner. Also the starts that fail.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/process.h"
#include "testing/fakes/announce/fake_announce.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/eventually.h"
#include "testing/support/run_program.h"

namespace corvalt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kSessionID[] = "sess-42";
constexpr char kAgentUUID[] = "agent-7";

using testing::Eventually;

// How long the agent may take to start its runner and say "ready" on a loaded machine.
constexpr auto kStartWait = 90s;

std::string SessionPayload(const std::string& appium_url) {
  return json{{"applicationType", "AndroidNative"},
              {"mobileInspectionId", 31},
              {"envSettings", {{"appiumUrl", appium_url}, {"jwtApiKey", "session-jwt"}}},
              {"driverSessionRequest", {{"agentUUID", kAgentUUID}}},
              {"webDriverSettings",
               {{"webDriverCapabilities", json::array({{{"capabilityName", "appium:udid"},
                                                        {"capabilityValue", "emulator-5554"}}})}}}}
      .dump();
}

// One recorder-mode agent with its fakes; its console output is collected.
class RecorderSession : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runner = fakes::FakeBTRunner::Prepare(scenario_);
    ASSERT_TRUE(runner.has_value()) << runner.error().Message();
    runner_ = std::move(*runner);
    announce_ = fakes::FakeAnnounce::Start().value();
    auto web = fakes::FakeWebApp::Start();
    ASSERT_TRUE(web.has_value()) << web.error().Message();
    webapp_ = std::move(*web);
    ASSERT_TRUE(webapp_->AddRoute(
        {.method = "PUT", .path = "/api/agents/", .match = "prefix", .status = 200, .json = "{}"}));
    certs_ = net::testing::GenerateTestCerts().value();
    files_ = certs_.WriteFiles(dir_.path()).value();
    payload_path_ = dir_.Join("session.json");
    std::ofstream(payload_path_) << SessionPayload("http://127.0.0.1:4723/wd/hub");

    net::ClientOptions co;
    co.ca_file = files_.ca;
    co.timeout = 30s;
    browser_ = std::make_unique<net::Client>(co);
  }

  void TearDown() override {
    // The reader threads use the process's pipes, so the process object must outlive them: end
    // the agent's group first, let the readers see the end of their streams, and only then free
    // the process. Whatever of the group still holds a pipe open (it was reaped before a helper
    // of it ended) must not hold a reader forever, hence the cancel.
    if (proc_) {
      (void)proc_->KillGroup();
      proc_->Stdout()->Cancel();
      proc_->Stderr()->Cancel();
    }
    for (auto& t : readers_) t.join();
    readers_.clear();
    proc_.reset();
  }

  void StartAgent() {
    os::ProcessOptions opts;
    opts.program = testing::BuildPath("bin/corvalt-agent");
    opts.env = {"CV_AGENT_MODE=recorder",
                "CV_LOCAL_EXECUTION=true",
                "CV_DATA_DIR=" + dir_.Join("data"),
                "CV_BT_NODE_PATH=node",
                "CV_BT_AGENT_PATH=" + runner_->EntryPath(),
                "CV_SESSION_ID=" + std::string(kSessionID),
                "CV_STARTER_CALLBACK=" + announce_->URL(),
                "CV_STARTER_CA_FILE=" + announce_->CAFile(),
                "CV_TLS_CERT_PATH=" + files_.cert,
                "CV_TLS_KEY_PATH=" + files_.key,
                "CV_PAYLOAD_PATH=" + payload_path_,
                "CV_APP_SERVER_URL=" + webapp_->URL()};
    opts.stdout_mode = os::Stdio::kPipe;
    opts.stderr_mode = os::Stdio::kPipe;
    auto p = os::Process::Start(opts);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    proc_ = std::move(*p);
    readers_.emplace_back([this] { Collect(*proc_->Stdout(), nullptr); });
    readers_.emplace_back([this] { Collect(*proc_->Stderr(), &stderr_); });
  }

  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }
  bool SawReady() {
    std::string err = Stderr();
    return err.starts_with("ready\n") || err.find("\nready\n") != std::string::npos;
  }
  std::string Console() {
    std::lock_guard lock(mu_);
    return console_;
  }

  std::vector<json> FileLog() const {
    std::vector<json> out;
    std::ifstream in(dir_.Join("data/logs/agent.log"));
    std::string line;
    while (std::getline(in, line)) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }
  long Find(const std::string& msg) const {
    auto entries = FileLog();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].value("msg", "") == msg) return static_cast<long>(i);
    }
    return -1;
  }
  std::optional<json> Entry(const std::string& msg) const {
    for (auto& e : FileLog()) {
      if (e.value("msg", "") == msg) return e;
    }
    return std::nullopt;
  }
  // A test that saw "ready" waits for the file's entry it asserts on: the agent logs "Recorder
  // session ready" after it wrote "ready", and the order of its other writes to standard error
  // and to the log file is not one to build on.
  std::optional<json> AwaitEntry(const std::string& msg) const {
    std::optional<json> e;
    Eventually([&] { return (e = Entry(msg)).has_value(); });
    return e;
  }

  int FrontPort() const {
    auto got = announce_->Received();
    if (got.empty()) return 0;
    return got[0].json["endpoints"].value("recorder-http", 0);
  }

  Result<net::Client::Buffered> CallFront(const std::string& method, const std::string& path,
                                          std::string body = "", net::Headers headers = {},
                                          net::HttpVersion version = net::HttpVersion::kAuto) {
    net::ClientRequest req;
    req.version = version;
    req.method = method;
    req.url = "https://localhost:" + std::to_string(FrontPort()) + path;
    req.headers = std::move(headers);
    if (!body.empty()) req.body = net::RequestBody::Bytes(std::move(body));
    return browser_->DoBuffered(Context::Background(), std::move(req), 1 << 20);
  }

  std::vector<json> RunnerHTTP() const {
    std::vector<json> out;
    for (auto& c : runner_->Calls().value_or(std::vector<json>{})) {
      if (c.is_object() && c.value("kind", json()) == "http") out.push_back(c);
    }
    return out;
  }

  // Interrupts the agent and waits for its status.
  os::ExitStatus InterruptAndWait() {
    EXPECT_TRUE(proc_->Interrupt());
    auto st = proc_->WaitFor(60s);
    EXPECT_TRUE(st.has_value() && st->has_value()) << "agent did not stop";
    return st && *st ? **st : os::ExitStatus{};
  }

  // The runner answers the forwarded routes with cross-origin fields of its own.
  std::string scenario_ =
      R"({"apiReplyHeaders": {"Access-Control-Allow-Origin": "*",
                              "Access-Control-Allow-Credentials": "true"}})";
  testing::TempDir dir_;
  std::unique_ptr<fakes::FakeBTRunner> runner_;
  std::unique_ptr<fakes::FakeAnnounce> announce_;
  std::unique_ptr<fakes::FakeWebApp> webapp_;
  net::testing::TestCerts certs_;
  net::testing::TestCerts::Files files_;
  std::string payload_path_;
  std::unique_ptr<net::Client> browser_;
  std::unique_ptr<os::Process> proc_;

 private:
  void Collect(os::PipeReader& pipe, std::string* also) {
    char buf[4096];
    for (;;) {
      auto n = pipe.Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      std::lock_guard lock(mu_);
      console_.append(buf, *n);
      if (also) also->append(buf, *n);
    }
  }
  std::vector<std::thread> readers_;
  std::mutex mu_;
  std::string console_;
  std::string stderr_;
};

TEST_F(RecorderSession, RunsTheSessionAndStopsTheFrontBeforeTheRunner) {
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return SawReady() || !proc_->Alive(); }, kStartWait)) << Console();
  ASSERT_TRUE(SawReady()) << Console();

  // Announced before "ready": the front's port under "recorder-http", no debugger port.
  auto got = announce_->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 204);
  EXPECT_EQ(got[0].json["pid"], proc_->Pid());
  EXPECT_EQ(got[0].json["exec_uuid"], kSessionID);
  EXPECT_FALSE(got[0].json.contains("grpc_port"));
  ASSERT_EQ(got[0].json["endpoints"].size(), 1u);
  EXPECT_GT(FrontPort(), 0);

  // The device session was opened in the runner for the whole recording.
  auto http = RunnerHTTP();
  ASSERT_FALSE(http.empty());
  EXPECT_EQ(http[0]["method"], "POST");
  EXPECT_EQ(http[0]["path"], "/v1/device-sessions");
  auto open = json::parse(http[0]["body"].get<std::string>());
  EXPECT_EQ(open["serverUrl"], "http://127.0.0.1:4723/wd/hub");
  EXPECT_EQ(open["capabilities"]["appium:newCommandTimeout"], "0");
  EXPECT_EQ(open["capabilities"]["appium:forceAppLaunch"], "true");
  EXPECT_EQ(open["capabilities"]["appium:udid"], "\"emulator-5554\"");

  // ... and the inspection reported as started.
  auto reports = webapp_->Requests().value();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].path, std::string("/api/agents/") + kAgentUUID + "/mobile_inspections/31");
  EXPECT_EQ(json::parse(reports[0].body)["status"], "STARTED");

  auto ready = AwaitEntry("Recorder session ready");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ((*ready)["sessionId"], kSessionID);
  EXPECT_EQ((*ready)["recorderPort"], FrontPort());

  // A page's session action reaches the runner with the front's session id.
  net::Headers page;
  page.Set("Origin", "https://app.corvalt.com");
  auto action =
      CallFront("POST", "/api/v2/session_actions/page-sid/click?at=1", R"({"x":1})", page);
  ASSERT_TRUE(action.has_value()) << action.error().Message();
  EXPECT_EQ(action->status, 200) << action->body;
  // Only the front's own cross-origin fields reach the page.
  EXPECT_EQ(action->headers.Values("Access-Control-Allow-Origin"),
            std::vector<std::string>{"https://app.corvalt.com"});
  EXPECT_FALSE(action->headers.Has("Access-Control-Allow-Credentials"));
  auto forwarded = RunnerHTTP().back();
  EXPECT_EQ(forwarded["path"], "/agent/api/v2/session_actions/appium-device-session-1/click");
  EXPECT_EQ(forwarded["query"], "?at=1");
  EXPECT_EQ(forwarded["body"], R"({"x":1})");

  // Pages from elsewhere are refused. (Over HTTP/1.1: refused before its body is read, an
  // HTTP/2 upload is reset by the server, which this libcurl may report as a failed exchange when
  // the reset overtakes the end of the upload; browsers take the answer.)
  net::Headers foreign;
  foreign.Set("Origin", "https://evil.example");
  auto refused = CallFront("POST", "/api/v2/session_actions/page-sid/click", "{}", foreign,
                           net::HttpVersion::kHttp1);
  ASSERT_TRUE(refused.has_value()) << refused.error().Message();
  EXPECT_EQ(refused->status, 403);

  auto status = InterruptAndWait();
  EXPECT_TRUE(status.Success()) << status.String() << "\n" << Console();
  long signal = Find("Received shutdown signal");
  long front_stopped = Find("recorder front stopped");
  long runner_stopping = Find("Stopping BT Runner process");
  ASSERT_GE(signal, 0) << Console();
  ASSERT_GE(front_stopped, 0) << Console();
  ASSERT_GE(runner_stopping, 0) << Console();
  EXPECT_LT(signal, front_stopped);
  EXPECT_LT(front_stopped, runner_stopping);
  // The secret token never reaches the logs.
  EXPECT_EQ(Console().find("session-jwt"), std::string::npos);
}

TEST_F(RecorderSession, GoneRunnerGives502) {
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return SawReady() || !proc_->Alive(); }, kStartWait)) << Console();
  ASSERT_TRUE(SawReady()) << Console();
  int runner_pid = 0;
  auto calls = runner_->Calls().value();
  for (auto& c : calls) {
    if (c.is_object() && c.value("kind", json()) == "start") runner_pid = c.value("pid", 0);
  }
  ASSERT_GT(runner_pid, 0);
  // The runner was started for this test (by the agent); it is ended by its id.
  ASSERT_EQ(::kill(runner_pid, SIGKILL), 0);

  Result<net::Client::Buffered> resp = Fail(Error::New("not called"));
  ASSERT_TRUE(Eventually([&] {
    resp = CallFront("GET", "/api/v2/session_actions/page-sid/source");
    return resp.has_value() && resp->status == 502;
  })) << (resp ? resp->body : resp.error().Message());
  EXPECT_TRUE(resp->body.starts_with("upstream error: ")) << resp->body;

  auto status = InterruptAndWait();
  EXPECT_TRUE(status.Success()) << status.String();
}

TEST_F(RecorderSession, RefusedAnnouncementIsOnlyAWarning) {
  announce_->SetMode(fakes::FakeAnnounce::Mode::kRefuse);
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return SawReady() || !proc_->Alive(); }, kStartWait)) << Console();
  ASSERT_TRUE(SawReady()) << Console();
  auto warn = AwaitEntry("starter announce failed (best-effort)");
  ASSERT_TRUE(warn.has_value()) << Console();
  EXPECT_NE((*warn)["error"].get<std::string>().find("connection refused"), std::string::npos)
      << (*warn)["error"];

  // The session goes on: the front serves at the port it logged.
  auto ready = AwaitEntry("Recorder session ready");
  ASSERT_TRUE(ready.has_value());
  net::ClientRequest req;
  req.url = "https://localhost:" + std::to_string((*ready)["recorderPort"].get<int>()) +
            "/api/v2/session_actions/page-sid/source";
  auto resp = browser_->DoBuffered(Context::Background(), std::move(req), 1 << 20);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);

  auto status = InterruptAndWait();
  EXPECT_TRUE(status.Success()) << status.String();
}

TEST_F(RecorderSession, FailingStarterIsReportedWithItsStatus) {
  announce_->SetMode(fakes::FakeAnnounce::Mode::kFail500);
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return SawReady() || !proc_->Alive(); }, kStartWait)) << Console();
  ASSERT_TRUE(SawReady()) << Console();
  auto warn = AwaitEntry("starter announce failed (best-effort)");
  ASSERT_TRUE(warn.has_value()) << Console();
  EXPECT_EQ((*warn)["error"], "starter callback: status 500");
  auto status = InterruptAndWait();
  EXPECT_TRUE(status.Success()) << status.String();
}

class SilentRunner : public RecorderSession {
 protected:
  SilentRunner() { scenario_ = R"({"listen": false})"; }
};

TEST_F(SilentRunner, RunnerThatNeverServesEndsTheStartWithStatus1) {
  StartAgent();
  // The runner's own start-up limit (30 s) applies.
  auto st = proc_->WaitFor(120s);
  ASSERT_TRUE(st.has_value() && st->has_value()) << "agent still running\n" << Console();
  EXPECT_EQ((*st)->code, 1) << (*st)->String();
  // The console reader may still be draining the pipe when the exit is seen.
  EXPECT_TRUE(Eventually([&] {
    return Console().find("spawning bt-agent: BT Runner startup: ") != std::string::npos;
  })) << Console();
  EXPECT_FALSE(SawReady());
  EXPECT_TRUE(announce_->Received().empty());
}

}  // namespace
}  // namespace corvalt
