// Interactive sessions through corvalt-client, run as programs: a web page of the platform opens a
// session on the client's control server; the client fetches the session's driver settings from
// the fake web application, writes the session payload and starts the real corvalt-agent in
// recorder mode (against the fake BT Runner), whose recording front is announced back to the
// client; closing the session stops the child, releases the device and removes the payload.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <vector>

#include "foundation/net/client.h"
#include "testing/e2e/client_entry/client_harness.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr char kOrigin[] = "https://app.corvalt.com";
constexpr char kAppiumURL[] = "http://127.0.0.1:4723/wd/hub";
constexpr char kSettings[] =
    R"({"webDriverCapabilities":[{"capabilityName":"appium:options",)"
    R"("capabilityValue":{"udid":"emulator-5554","platformName":"Android"}}]})";

// The platform's web application and a client registered with it, in mode "go", whose session
// children are the real recorder-mode corvalt-agent.
class ClientSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = fakes::FakeWebApp::Start();
    ASSERT_TRUE(w) << w.error().Message();
    web_ = std::move(*w);
    ASSERT_TRUE(web_->SetClientScenario(R"({"autoRegisterKeys": ["e2e-key"]})"));
    SetSettings(200, kSettings);
    auto runner = fakes::FakeBTRunner::Prepare();
    ASSERT_TRUE(runner) << runner.error().Message();
    runner_ = std::move(*runner);
    net::ClientOptions co;
    co.ca_file = inst_.CA();
    co.timeout = 60s;
    http_ = std::make_unique<net::Client>(co);
    StartClient();
  }
  void StartClient() {
    client_ = std::make_unique<Client>(inst_.Options(
        {"CV_APP_SERVER_URL=" + web_->URL(), "CV_AUTO_REGISTRATION_KEY=e2e-key",
         "CV_GO_AGENT_BINARY_PATH=" + BuildPath("bin/corvalt-agent"), "CV_BT_NODE_PATH=node",
         "CV_BT_AGENT_PATH=" + runner_->EntryPath(), "CV_STARTER_CA_FILE=" + inst_.CA(),
         // The recorder's own setting: the client's Appium server is not part of this test.
         std::string("CV_APPIUM_URL=") + kAppiumURL, "CV_ASSET_PROXY_URL=https://asset-proxy.test",
         "CV_NUVO_BROWSER_BASE_URL=http://nuvo.test"}));
    ASSERT_TRUE(client_->WaitOut("Corvalt agent started successfully")) << client_->Err();
  }

  void SetSettings(int status, const std::string& body) {
    ASSERT_TRUE(web_->ClearRoutes());
    ASSERT_TRUE(web_->AddRoute({.method = "POST",
                                .path = "/api/agents/webdriver-settings",
                                .status = status,
                                .body = body,
                                .headers = {{"Content-Type", "application/json"}}}));
  }

  // A call of the web application's page (with its Origin), or of a local program (without).
  net::Client::Buffered Call(const std::string& method, const std::string& path,
                             const std::string& body = "", bool page = true) {
    net::ClientRequest req;
    req.method = method;
    req.url = inst_.URL(path);
    if (page) req.headers.Set("Origin", kOrigin);
    if (!body.empty()) {
      req.headers.Set("Content-Type", "application/json");
      req.body = net::RequestBody::Bytes(body);
    }
    auto got = http_->DoBuffered(Context::Background(), std::move(req), 1 << 20);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : net::Client::Buffered{};
  }
  net::Client::Buffered Start(const std::string& device, const std::string& query = "") {
    json body = {{"deviceUuid", device},  {"kind", "recorder"},
                 {"platform", "ANDROID"}, {"applicationType", "ANDROID_NATIVE"},
                 {"mobileSessionId", 0},  {"executionLab", ""}};
    return Call("POST", "/session/start" + query, body.dump());
  }
  json List() { return json::parse(Call("GET", "/session/list").body, nullptr, false); }
  // The announced endpoints as "/agent/ports" lists them.
  json Ports() {
    json ports = json::parse(Call("GET", "/agent/ports", "", false).body, nullptr, false);
    return ports.value("sessions", json::array());
  }
  std::string PayloadPath(const std::string& id) {
    return inst_.Data() + "/temp/sessions/" + id + ".json";
  }
  std::string SettingsToken() {
    for (const auto& r : web_->Requests().value_or(std::vector<fakes::RecordedRequest>{})) {
      if (r.path == "/api/agents/webdriver-settings") {
        std::string auth = r.headers.GetOr("Authorization");
        if (auth.starts_with("Bearer ")) return auth.substr(7);
      }
    }
    return "";
  }

  Install inst_;
  std::unique_ptr<fakes::FakeWebApp> web_;
  std::unique_ptr<fakes::FakeBTRunner> runner_;
  std::unique_ptr<net::Client> http_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientSessions, ASessionRunsInTheRecorderUntilItIsClosed) {
  auto started = Start("emulator-5554");
  ASSERT_EQ(started.status, 200) << started.body << client_->Out();
  json s = json::parse(started.body);
  EXPECT_EQ(s["id"], "session-1");
  EXPECT_EQ(s["deviceUuid"], "emulator-5554");
  EXPECT_EQ(s["kind"], "recorder");
  EXPECT_EQ(s["runtime"], "go");
  EXPECT_TRUE(s.contains("startedAt"));
  EXPECT_EQ(started.headers.GetOr("Access-Control-Allow-Origin"), kOrigin);

  // The payload, byte for byte: the client's Appium server has no port here, so no Appium
  // address and no adb in it.
  const std::string token = SettingsToken();
  ASSERT_FALSE(token.empty());
  const std::string payload = ReadText(PayloadPath("session-1"));
  const json parsed = json::parse(payload, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << payload;
  const std::string uuid = parsed["driverSessionRequest"].value("agentUUID", "");
  ASSERT_FALSE(uuid.empty());
  const std::string want =
      R"({"applicationType":"ANDROID_NATIVE",)"
      R"("driverSessionRequest":{"platform":"ANDROID","applicationType":"ANDROID_NATIVE",)"
      R"("uniqueId":"emulator-5554","executionLabType":"Hybrid","jwtApiKey":")" +
      token + R"(","agentUUID":")" + uuid +
      R"("},"envSettings":{"os":"ANDROID","appiumUrl":"","deviceUniqueId":"emulator-5554",)"
      R"("jwtApiKey":")" +
      token + R"(","serverUrl":")" + web_->URL() +
      R"(","externalAgentType":"SELENIUM"},"environmentResultId":1,)"
      R"("executionLabType":"Hybrid","executionSettings":{"stepTimeOut":30,"pageTimeOut":30,)"
      R"("enforceTimeOut":false,"retrySessionCreation":false,"retrySessionCreationTimeout":0},)"
      R"("runInMobileDebug":false,"runInWebDebug":false,)"
      R"("shared_resources":{"device_udid":"emulator-5554",)"
      R"("asset_proxy_url":"https://asset-proxy.test","nuvo_url":"http://nuvo.test"},)"
      R"("webDriverSettings":{"webDriverCapabilities":[{"capabilityName":"appium:options",)"
      R"("capabilityValue":{"udid":"emulator-5554","platformName":"Android"}}]}})";
  EXPECT_EQ(payload, want);
  EXPECT_EQ(fs::status(PayloadPath("session-1")).permissions() & fs::perms::all, fs::perms(0600));

  // The child's recording front is announced and listed.
  ASSERT_TRUE(client_->WaitEntry("go session executor spawned", "session_id", "session-1"))
      << client_->Out();
  const int pid = client_->Fields("go session executor spawned").at(0)["pid"];
  const std::string log_file = inst_.Data() + "/logs/execution-logs/session-1.log";
  ASSERT_TRUE(Eventually([&] { return !Ports().empty(); })) << client_->Out() << ReadText(log_file);
  json ports = Ports();
  ASSERT_EQ(ports.size(), 1u) << ports.dump();
  EXPECT_EQ(ports[0]["session_id"], "session-1");
  EXPECT_EQ(ports[0]["kind"], "recorder-http");
  EXPECT_GT(ports[0]["port"].get<int>(), 0);
  EXPECT_TRUE(Eventually([&] { return ReadText(log_file).find("ready") != std::string::npos; }));

  json listed = List();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], "session-1");

  // The same device cannot be taken twice.
  auto busy = Start("emulator-5554");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "{\"error\":\"device busy\"}\n");

  // Stop: the child ends, the device is free again, the payload is gone.
  auto stopped = Call("POST", "/session/stop", R"({"id":"session-1"})");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
  EXPECT_TRUE(Eventually([&] { return Ports().empty(); }));
  EXPECT_FALSE(fs::exists(PayloadPath("session-1")));
  EXPECT_EQ(List(), json::array());

  // A child that ends on its own leaves its session open (and its device held).
  auto again = Start("emulator-5554");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["id"], "session-3");  // the busy attempt took number 2
  ASSERT_TRUE(client_->WaitEntry("go session executor spawned", "session_id", "session-3"));
  const int pid3 = client_->Fields("go session executor spawned").at(1)["pid"];
  ASSERT_TRUE(Eventually([&] { return !Ports().empty(); })) << client_->Out();
  ASSERT_EQ(::kill(pid3, SIGKILL), 0);
  EXPECT_TRUE(client_->WaitEntry("session executor exited with error", "session_id", "session-3"));
  EXPECT_TRUE(Eventually([&] { return Ports().empty(); }));
  listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "session-3");
  EXPECT_TRUE(fs::exists(PayloadPath("session-3")));
  EXPECT_EQ(Start("emulator-5554").status, 409);

  // The client's stop closes what is open.
  auto exit = client_->Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client_->Err();
  EXPECT_FALSE(fs::exists(PayloadPath("session-3")));
  EXPECT_EQ(client_->Entries("interactive session closed", "id", "session-3"), 1u);
}

TEST_F(ClientSessions, FailedOpensAnswerWithTheirStatus) {
  struct Case {
    std::string name;
    int settings_status;
    std::string settings;
    std::string query;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"java hint in mode go", 200, kSettings, "?runtime=java", 400,
       "{\"error\":\"requested runtime not available\"}\n"},
      {"settings refused", 401, R"({"message":"expired"})", "", 500,
       "{\"error\":\"fetch webdriver settings: webapp rejected credential\"}\n"},
      {"empty settings", 200, "", "", 500,
       "{\"error\":\"fetch webdriver settings: json: unexpected end of JSON input\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetSettings(c.settings_status, c.settings);
    auto got = Start("emulator-5554", c.query);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
  // A close of an unknown id is answered 200; nothing was opened.
  EXPECT_EQ(Call("POST", "/session/stop", R"({"id":"session-9"})").status, 200);
  EXPECT_EQ(List(), json::array());
  // Without a device in the request, the settings name it; the java hint took no number.
  SetSettings(200, kSettings);
  auto got = Start("");
  ASSERT_EQ(got.status, 200) << got.body;
  json s = json::parse(got.body);
  EXPECT_EQ(s["id"], "session-3");
  EXPECT_EQ(s["deviceUuid"], "emulator-5554");
  EXPECT_EQ(Start("emulator-5554").status, 409);
  auto exit = client_->Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client_->Err();
}

// The processes below `pid` (its children, theirs, and so on).
std::vector<int> Descendants(int pid) {
  std::map<int, std::vector<int>> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadText((e.path() / "stat").string());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    children[ppid].push_back(std::stoi(name));
  }
  std::vector<int> out;
  std::vector<int> todo = {pid};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    for (int c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

TEST_F(ClientSessions, AKilledClientTakesItsChildrenAlongAndTheNextStartRemovesTheirTokens) {
  ASSERT_EQ(Start("emulator-5554").status, 200) << client_->Out();
  ASSERT_TRUE(client_->WaitEntry("go session executor spawned", "session_id", "session-1"));
  const int agent = client_->Fields("go session executor spawned").at(0)["pid"];
  ASSERT_TRUE(Eventually([&] { return !Ports().empty(); })) << client_->Out();
  // The recorder's BT Runner (and whatever else it started) below the session's child.
  std::vector<int> helpers;
  ASSERT_TRUE(Eventually([&] {
    helpers = Descendants(agent);
    return !helpers.empty();
  }));
  // A run's payload that a killed client left behind.
  const std::string stale_run = inst_.Data() + "/pending_executions/4711-0123456789abcdef.json";
  std::ofstream(stale_run) << R"({"token":"t"})";

  ASSERT_EQ(::kill(client_->Pid(), SIGKILL), 0);
  EXPECT_EQ(client_->Exit().signal, SIGKILL);
  EXPECT_TRUE(Eventually([&] {
    return Gone(agent) && std::all_of(helpers.begin(), helpers.end(), Gone);
  })) << "the session's child or its helpers outlived the client";
  // Nothing of the killed client removed the files that hold its tokens.
  EXPECT_TRUE(fs::exists(PayloadPath("session-1")));

  StartClient();
  EXPECT_FALSE(fs::exists(PayloadPath("session-1")));
  EXPECT_FALSE(fs::exists(stale_run));
  EXPECT_EQ(client_->Fields("removed payloads of runs of an earlier start").size(), 1u);
}

}  // namespace
}  // namespace corvalt::testing
