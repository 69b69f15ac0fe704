/*
 * Drives the client against a fake web application and checks both directions: the exact bytes a
 * call sends, and the value or error a reply turns into. A test typically puts the fake into a
 * known state, makes calls, then reads back the requests the fake recorded or the state it kept.
 * Routes added by a test answer ahead of the scenario's own behaviour, which is how failures and
 * odd replies are produced. The larger tables hold calls as functions taking the client, so that
 * one loop can run unlike endpoints and judge them by their Status.
 */
#include "corvalt-client/internal/webapp/webapp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "foundation/base/strings.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/file.h"
#include "foundation/os/write_file.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::webapp {
namespace {

namespace fs = std::filesystem;
using fakes::FakeRoute;
using fakes::FakeWebApp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Given to the client as its clock, so the stop-environment bodies can be compared as fixed text:
// startTime and endTime both become 1700000000123.
constexpr int64_t kNow = 1700000000123;
constexpr char kUUID[] = "agent-1";
constexpr char kToken[] = "token-1";

// The scenario every test starts from: one known agent, both registration keys, heartbeat
// settings with a member the client does not know.
constexpr char kScenario[] = R"({
  "autoRegisterKeys": ["auto-key"],
  "activationKeys": ["act-key"],
  "agents": [{"uuid": "agent-1", "token": "token-1"}],
  "settings": {"logLevel": "debug", "isActive": true, "pollIntervalSeconds": 7,
               "heartbeatIntervalSeconds": 20, "sendLogs": true, "latestSkiffVersion": "2.1.0",
               "dispatchMode": "push", "somethingNew": {"x": 1}},
  "streaming": {"gatewayUrl": "http://127.0.0.1:1/gw", "expiresInSeconds": 600},
  "upgrade": {"upgradeAvailable": true, "latestAgentVersion": "9.2.0",
              "upgradePackageDownloadUrl": "https://a/pkg.zip"},
  "certificate": {"certificateBase64": "AAEC/w==", "keyBase64": "c2VjcmV0"}
})";

using corvalt::testing::TempDir;

// The fake is started once for the suite and shared. The client, the waits and the HTTP client
// belong to the fixture object, which the test framework creates anew for each test.
class WebappTest : public ::testing::Test {
 protected:
  // The fake has to outlive single fixture objects, so ownership moves from the smart pointer into
  // the static raw pointer until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    auto f = FakeWebApp::Start();
    ASSERT_TRUE(f) << f.error().Message();
    fake_ = std::move(*f).release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  // Reset comes before the scenario because it drops what the fake was told: after a Reset in
  // mid-test the scenario has to be loaded again. Without it, routes, requests and counters of an
  // earlier test would leak into this one.
  void SetUp() override {
    ASSERT_TRUE(fake_->Reset());
    ASSERT_TRUE(fake_->SetClientScenario(kScenario));
    client_ = NewClient({});
  }

  // A client whose back-off waits are recorded instead of slept.
  std::shared_ptr<Client> NewClient(httpclient::Options o, std::string base = {}) {
    // Fixed values, because the golden headers in kBase name exactly these two.
    o.headers.user_agent = "CorvaltAgent";
    o.headers.agent_hostname = "host-a";
    // Returning true lets the client go on to its next attempt at once. The lock is needed because
    // one client may be used from several threads. The function captures the fixture, so a client
    // made here must not be used after the test.
    o.wait = [this](const Context&, SteadyClock::duration d) {
      std::lock_guard lock(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      return true;
    };
    // Replaces the fixture's HTTP client. A client made earlier keeps working, since it holds its
    // own shared pointer to the previous one.
    http_ = std::make_shared<httpclient::Client>(std::move(o));
    return New(base.empty() ? fake_->URL() : base, http_, Options{.now_ms = [] { return kNow; }});
  }

  // A failed read marks the test as failed but does not stop it. The empty list returned then
  // makes a caller's ASSERT on the size stop before it indexes.
  std::vector<fakes::RecordedRequest> Requests() {
    auto r = fake_->Requests();
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<fakes::RecordedRequest>{};
  }

  // As with Requests, a failure is recorded and the caller goes on, here with a JSON null.
  nlohmann::json State() {
    auto s = fake_->ClientState();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? nlohmann::json::parse(*s) : nlohmann::json{};
  }

  // Owned from SetUpTestSuite to TearDownTestSuite; static because those two run without a fixture
  // object.
  static inline FakeWebApp* fake_ = nullptr;
  std::shared_ptr<httpclient::Client> http_;
  std::shared_ptr<Client> client_;
  std::mutex mu_;
  // Waits in the order they were asked for. Nothing clears the list during a test, so check it
  // before making further calls that may be repeated.
  std::vector<std::chrono::milliseconds> waits_;
};

// ---- golden requests ----

using Headers = std::vector<std::pair<std::string, std::string>>;

// One expected request, written out literally instead of being built from the client's own
// constants, so that a change of the wire format shows up here.
struct Golden {
  std::string name;
  // Must lead to exactly one request; the loop that runs it asserts that count.
  std::function<Status(const Client&)> call;
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;     // every header but Host and Content-Length, in any order
  // Compared byte for byte: member order, escapes and omitted members all count. Empty for a
  // request without a body.
  std::string body;
};

// Gives calls with different reply types the one return type the tables need. The error is passed
// on as it is, so comparisons by identity still work on the Status.
Status Drop(const auto& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// The headers of a recorded request as a sorted list, names in lower case, without the framing
// ones the transport computes.
Headers Comparable(const net::Headers& h) {
  Headers out;
  for (const auto& f : h) {
    std::string name = ToLower(f.name);
    if (name == "host" || name == "content-length") continue;
    out.emplace_back(name, f.value);
  }
  // Sorting by name and then value makes the order on the wire irrelevant. Duplicates stay in the
  // list, so a header sent twice does not match a golden that has it once.
  std::sort(out.begin(), out.end());
  return out;
}

// Brings the expected list into the same form as the recorded one. It removes nothing, so a golden
// that listed Host or Content-Length could not match.
Headers Comparable(Headers h) {
  for (auto& [name, value] : h) name = ToLower(name);
  std::sort(h.begin(), h.end());
  return h;
}

// The device whose JSON is kPixelJSON; change the two together. The initialised flag is left alone
// here and still appears in the body as false.
devices::Device Pixel() {
  devices::Device d;
  d.UniqueID = "emulator-5554";
  d.Name = "Pixel 7";
  d.OSName = "ANDROID";
  d.OSVersion = "14";
  d.APILevel = "34";
  d.IsEmulator = true;
  d.IsOnline = true;
  return d;
}

constexpr char kPixelJSON[] =
    R"({"uniqueId":"emulator-5554","name":"Pixel 7","osName":"ANDROID","osVersion":"14",)"
    R"("apiLevel":"34","isEmulator":true,"isOnline":true,"isInitialised":false})";

// Must stay above kJSONBody and kJSONGet: these are initialised at start-up in the order of
// definition, and With copies this list.
const Headers kBase = {{"User-Agent", "CorvaltAgent"}, {"X-Agent-Hostname", "host-a"}};

Headers With(Headers extra) {
  Headers h = kBase;
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

// Headers of a call that sends JSON: it names its content type but has no Accept.
const Headers kJSONBody =
    With({{"Authorization", "Bearer token-1"}, {"Content-Type", "application/json"}});
// Headers of a read that expects JSON. The run poll does not fit, as it sends no Accept, so its
// golden spells out its own list.
const Headers kJSONGet =
    With({{"Authorization", "Bearer token-1"}, {"Accept", "application/json"}});

std::vector<Golden> Goldens() {
  // Static, because the functions below are called after this one has returned. A static is not
  // captured but used in place, whereas an ordinary local taken by reference would be gone by
  // then.
  static const Context ctx = Context::Background();
  return {
      {"auto-register",
       [&](const Client& c) {
         return Drop(c.AutoRegister(
             ctx, "auto-key",
             {.Title = "Lab <1>", .Hostname = "host-a", .OS = "linux", .Arch = "amd64"}));
       },
       "POST", "/api/v1/agent_auto_register",
       With({{"Authorization", "Bearer auto-key"}, {"Content-Type", "application/json"}}),
       R"({"title":"Lab \u003c1\u003e","hostname":"host-a","os":"linux","arch":"amd64"})"},
      {"activate",
       [&](const Client& c) {
         // The reverse of the case above: no title, so that member is missing, while the old key
         // is sent along as jwtApiKey.
         return Drop(c.Activate(
             ctx, "act-key",
             {.Hostname = "host-a", .OS = "linux", .Arch = "arm64", .JwtAPIKey = "old"}));
       },
       "PUT", "/api/agents/activate",
       With({{"Authorization", "Bearer act-key"}, {"Content-Type", "application/json"}}),
       R"({"hostname":"host-a","os":"linux","arch":"arm64","jwtApiKey":"old"})"},
      {"heartbeat",
       [&](const Client& c) {
         // Covers the different treatments of an unset member: browserList is sent as null, while
         // the device list, executionMode and the text members of system are left out. False flags
         // such as isDocker and legacyDataDirPresent are still sent.
         AgentDTO dto;
         dto.UniqueID = kUUID;
         dto.HostName = "host-a";
         dto.OS = kOSWindows;
         dto.OSVersion = "12";
         dto.System = SystemDTO{.SystemType = 1};
         dto.MobileEnabled = true;
         dto.AgentHttpsPort = 8484;
         dto.AgentVersion = "1.2.3";
         dto.Paths =
             PathsDTO{.RootDir = "/opt/corvalt", .DataDir = "/var/lib/corvalt", .Migrated = true};
         return Drop(c.UpdateAgentDetails(ctx, kUUID, kToken, dto));
       },
       "PUT", "/api/agents/agent-1", kJSONBody,
       R"({"uniqueId":"agent-1","hostName":"host-a","os":2,"osVersion":"12",)"
       R"("system":{"systemType":1},"browserList":null,"mobileEnabled":true,"isDocker":false,)"
       R"("agentHttpsPort":8484,"agentVersion":"1.2.3","paths":{"rootDir":"/opt/corvalt",)"
       R"("dataDir":"/var/lib/corvalt","legacyDataDirPresent":false,"migrated":true}})"},
      {"poll",
       [&](const Client& c) { return Drop(c.FetchPendingExecutions(ctx, kUUID, kToken, 3)); },
       "GET", "/api/agents/executions/agent-1?activeExecutionsCount=3",
       With({{"Authorization", "Bearer token-1"}}), ""},
      {"fail environment",
       [&](const Client& c) { return c.FailEnvironmentResult(ctx, 42, kToken, "boom <x>"); }, "PUT",
       "/api/agents/environment_results/stop_environment", kJSONBody,
       R"({"id":42,"result":"FAILURE","message":"boom \u003cx\u003e","errorCode":0,)"
       R"("startTime":1700000000123,"endTime":1700000000123})"},
      {"stop environment",
       [&](const Client& c) { return c.StopEnvironmentResult(ctx, 9007199254740993, kToken, ""); },
       "PUT", "/api/agents/environment_results/stop_environment", kJSONBody,
       R"({"id":9007199254740993,"result":"STOPPED","message":"","errorCode":0,)"
       R"("startTime":1700000000123,"endTime":1700000000123})"},
      {"streaming token",
       [&](const Client& c) { return Drop(c.FetchStreamingToken(ctx, kUUID, kToken)); }, "GET",
       "/api/agents/agent-1/streaming-token", kJSONGet, ""},
      {"upgrade details without arch",
       [&](const Client& c) {
         // An empty architecture removes the parameter altogether instead of sending "arch=".
         return Drop(c.FetchUpgradeDetails(ctx, kUUID, kToken, "9.1.5", ""));
       },
       "GET", "/api/agents/upgrade/agent-1/details?currentVersion=9.1.5&force=false", kJSONGet, ""},
      {"upgrade details with arch",
       [&](const Client& c) {
         // Query values are form-encoded: the blank becomes "+" and the ampersand "%26", so "9.1.5
         // rc&1" arrives as one value, "9.1.5+rc%261". The parameters are in alphabetical order.
         return Drop(c.FetchUpgradeDetails(ctx, kUUID, kToken, "9.1.5 rc&1", "amd64"));
       },
       "GET",
       "/api/agents/upgrade/agent-1/details?arch=amd64&currentVersion=9.1.5+rc%261&force=false",
       kJSONGet, ""},
      {"upgrade status",
       [&](const Client& c) {
         return c.ReportUpgradeStatus(ctx, kUUID, kToken,
                                      {.Status = kUpgradeRunning, .Message = "starting"});
       },
       "POST", "/api/agents/upgrade/agent-1/status", kJSONBody,
       R"({"status":"RUNNING","message":"starting"})"},
      {"webdriver settings",
       [&](const Client& c) {
         // Only the blanks between tokens go. The order b, a stays, and 1.50 keeps its last zero,
         // which reading the number and writing it again would lose.
         return Drop(c.FetchWebDriverSettings(ctx, R"({ "b": 1.50, "a": [1, 2] })", kToken));
       },
       "POST", "/api/agents/webdriver-settings", kJSONBody, R"({"b":1.50,"a":[1,2]})"},
      {"certificate", [&](const Client& c) { return Drop(c.WebServerConfig(ctx)); }, "GET",
       "/api/agents/certificate", With({{"Accept", "application/json"}}), ""},
      {"create device",
       [&](const Client& c) { return c.CreateDevice(ctx, kUUID, kToken, Pixel()); }, "POST",
       "/api/agents/agent-1/devices", kJSONBody, kPixelJSON},
      {"update device",
       [&](const Client& c) {
         return c.UpdateDevice(ctx, kUUID, kToken, "emulator-5554", Pixel());
       },
       "PUT", "/api/agents/agent-1/devices/emulator-5554", kJSONBody, kPixelJSON},
      {"device status", [&](const Client& c) { return c.SyncDeviceStatus(ctx, kUUID, kToken); },
       "PUT", "/api/agents/agent-1/devices/status", kJSONBody, "{}"},
      {"log upload addresses",
       [&](const Client& c) { return Drop(c.LogUploadURLs(ctx, kUUID, kToken)); }, "GET",
       "/api/agents/reports/agent-1/attachments/upload-url", kJSONGet, ""},
      {"log bundle notice",
       [&](const Client& c) {
         return c.NotifyLogBundle(
             ctx, kUUID, kToken,
             {.ReadURL = "https://s/x?a=1&b=2", .SizeBytes = 1234, .Truncated = true});
       },
       "POST", "/api/agents/agent-1/logs/uploaded", kJSONBody,
       R"({"readUrl":"https://s/x?a=1\u0026b=2","sizeBytes":1234,"truncated":true})"},
      {"log bundle notice in parts",
       [&](const Client& c) {
         // A size of 0 and a false flag are still sent; of the numbers, it is only parts that
         // disappears at 0.
         return c.NotifyLogBundle(ctx, kUUID, kToken, {.ReadURL = "r", .SizeBytes = 0, .Parts = 3});
       },
       "POST", "/api/agents/agent-1/logs/uploaded", kJSONBody,
       R"({"readUrl":"r","sizeBytes":0,"truncated":false,"parts":3})"},
      {"execution log address",
       [&](const Client& c) { return Drop(c.DeviceLogUploadURL(ctx, kUUID, 99, kToken)); }, "GET",
       "/api/agents/agent-1/environment-results/99/log-upload-url", kJSONGet, ""},
      {"ping", [&](const Client& c) { return c.Ping(ctx, "/"); }, "HEAD", "/", kBase, ""},
  };
}

// All calls run against the same fake without a reset in between, so what the earlier ones
// registered or reported is still there for the later ones.
TEST_F(WebappTest, EveryEndpointSendsItsGoldenRequest) {
  for (const Golden& g : Goldens()) {
    SCOPED_TRACE(g.name);
    // Clearing per entry is what makes reqs[0] the request of this call and the count of 1
    // meaningful.
    ASSERT_TRUE(fake_->ClearRequests());
    Status st = g.call(*client_);
    EXPECT_TRUE(st) << st.error().Message();
    auto reqs = Requests();
    // Guards the indexing below, and also shows that a successful call is not sent twice. A
    // failure here ends the whole table, not just this entry.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, g.method);
    EXPECT_EQ(reqs[0].target, g.target);
    EXPECT_EQ(Comparable(reqs[0].headers), Comparable(g.headers));
    EXPECT_EQ(reqs[0].body, g.body);
  }
}

TEST_F(WebappTest, EmptyTokenSendsCredentialsOnlyWhereAlwaysRequired) {
  const Context& ctx = Context::Background();
  (void)client_->FetchPendingExecutions(ctx, kUUID, "", 0);
  (void)client_->FetchStreamingToken(ctx, kUUID, "");
  (void)client_->UpdateAgentDetails(ctx, kUUID, "", {});
  // The three results are ignored on purpose: with an empty token the fake may refuse, and only
  // the headers it recorded matter, in the order of the calls.
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The poll always carries the header (the fake sees "Bearer" with its blank trimmed).
  EXPECT_THAT(reqs[0].headers.GetOr("Authorization", "<none>"), StartsWith("Bearer"));
  // These two calls leave the header out entirely when there is no token, instead of sending an
  // empty bearer.
  EXPECT_FALSE(reqs[1].headers.Has("Authorization"));
  EXPECT_FALSE(reqs[2].headers.Has("Authorization"));
}

TEST_F(WebappTest, AssetCallsUseTheGivenPath) {
  // The reply has no url member, an empty extensionUrl and an unknown member "other". Decoding has
  // to ignore the last, and DownloadURL has to pass over the first two.
  ASSERT_TRUE(fake_->AddRoute({.method = "GET",
                               .path = "/api/agents/assets/agent-1/appium",
                               .json = R"({"zipUrl":"https://a/z.zip","version":"2.5",
                                           "extensionUrl":"","other":[1]})"}));
  // The whole reply is one JSON string, quotes included, not an object.
  ASSERT_TRUE(fake_->AddRoute({.method = "GET",
                               .path = "/api/agents/assets/agent-1/ios-image",
                               .json = R"("https://a/image.dmg?sig=1")"}));
  auto v = client_->FetchAssetVersion(Context::Background(), "/api/agents/assets/agent-1/appium",
                                      kToken);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Version, "2.5");
  // Third choice: URL is absent and ExtensionURL is empty, so the zip address is used.
  EXPECT_EQ(v->DownloadURL(), "https://a/z.zip");
  auto u = client_->FetchPresignedURL(Context::Background(), "/api/agents/assets/agent-1/ios-image",
                                      kToken);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(*u, "https://a/image.dmg?sig=1");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Both calls send the same headers as the other JSON reads, although the caller supplies the
  // path.
  for (const auto& r : reqs) EXPECT_EQ(Comparable(r.headers), Comparable(kJSONGet));

  // The extra parentheses are needed because the commas inside the braces would otherwise split
  // the macro's arguments.
  EXPECT_EQ((AssetVersion{.URL = "u", .ExtensionURL = "e", .ZipURL = "z"}.DownloadURL()), "u");
  EXPECT_EQ((AssetVersion{.ExtensionURL = "e", .ZipURL = "z"}.DownloadURL()), "e");
  EXPECT_EQ((AssetVersion{}.DownloadURL()), "");
}

TEST_F(WebappTest, RepliesDecodeLeniently) {
  const Context& ctx = Context::Background();
  auto reg = client_->AutoRegister(ctx, "auto-key", {.Hostname = "h", .OS = "linux"});
  ASSERT_TRUE(reg) << reg.error().Message();
  // The scenario already holds agent-1, so the fake gives its first registration the number 2.
  EXPECT_EQ(reg->UniqueID, "agent-2");
  EXPECT_EQ(reg->JwtAPIKey, "token-2");

  auto settings = client_->UpdateAgentDetails(ctx, kUUID, kToken, {});
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(settings->LogLevel, "debug");
  EXPECT_TRUE(settings->IsActive);
  // The scenario has no isObsolete, so the field keeps its default. The unknown member
  // somethingNew in the same reply must not make the call fail.
  EXPECT_FALSE(settings->IsObsolete);
  EXPECT_EQ(settings->PollIntervalSeconds, 7);
  EXPECT_EQ(settings->HeartbeatIntervalSeconds, 20);
  EXPECT_TRUE(settings->SendLogs);
  EXPECT_EQ(settings->LatestSkiffVersion, "2.1.0");
  EXPECT_EQ(settings->DispatchMode, "push");

  auto token = client_->FetchStreamingToken(ctx, kUUID, kToken);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->Token, "stream-1");
  EXPECT_EQ(token->GatewayURL, "http://127.0.0.1:1/gw");
  EXPECT_EQ(token->ExpiresInSeconds, 600);

  auto up = client_->FetchUpgradeDetails(ctx, kUUID, kToken, "9.1.5", "");
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE(up->UpgradeAvailable);
  EXPECT_FALSE(up->ShouldUpgradeAgentStarter);
  EXPECT_EQ(up->LatestAgentVersion, "9.2.0");
  EXPECT_EQ(up->UpgradePackageDownloadURL, "https://a/pkg.zip");

  // The keystore and its password travel as Base64 text.
  auto cert = client_->WebServerConfig(ctx);
  ASSERT_TRUE(cert) << cert.error().Message();
  // The length is given because the data begins with a zero byte, where a plain C string would
  // end. "AAEC/w==" decodes to the four bytes 00 01 02 ff.
  EXPECT_EQ(cert->Certificate, std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(cert->Key, "secret");
  EXPECT_EQ(cert->HttpsPort, 8484);
  EXPECT_EQ(cert->CertificatePresignedURL, "");

  auto urls = client_->LogUploadURLs(ctx, kUUID, kToken);
  ASSERT_TRUE(urls) << urls.error().Message();
  // Only the path part is compared, since the address of the running fake stands in front of it.
  EXPECT_THAT(urls->WriteAccessURL, HasSubstr("/storage/agent-logs/agent-1/bundle.zip"));
  EXPECT_THAT(urls->ReadAccessURL, HasSubstr("/storage/agent-logs/agent-1/bundle.zip"));

  auto log_url = client_->DeviceLogUploadURL(ctx, kUUID, 99, kToken);
  ASSERT_TRUE(log_url) << log_url.error().Message();
  EXPECT_THAT(*log_url, HasSubstr("/storage/execution-logs/99.log"));

  auto wd = client_->FetchWebDriverSettings(ctx, R"({"n":1.50})", kToken);
  ASSERT_TRUE(wd) << wd.error().Message();
  // The fake echoes what it received. 1.50 surviving both ways shows that neither the request nor
  // the reply goes through a number type.
  EXPECT_EQ(*wd, R"({"received":{"n":1.50}})");

  // The stateful fake saw what the calls said.
  auto state = State();
  // The counts cover this test alone, because SetUp has reset the fake.
  EXPECT_EQ(state["registrations"], 1);
  EXPECT_EQ(state["certificateCalls"], 1);
}

TEST_F(WebappTest, CertificateByPresignedAddress) {
  // This replaces the whole scenario, so no agent is known any more. The certificate call still
  // works because it carries no credentials.
  ASSERT_TRUE(fake_->SetClientScenario(
      R"({"certificate": {"presignedBase64": "AAEC", "keyBase64": "cGFzcw=="}})"));
  auto cert = client_->WebServerConfig(Context::Background());
  ASSERT_TRUE(cert) << cert.error().Message();
  // With a presigned address the keystore itself is not in the reply, so Certificate is empty and
  // not an error. The password still comes inline: "cGFzcw==" decodes to "pass".
  EXPECT_EQ(cert->Certificate, "");
  EXPECT_EQ(cert->Key, "pass");
  EXPECT_THAT(cert->CertificatePresignedURL, HasSubstr("/storage/certs/server.p12?"));
}

// Unknown and null members are tolerated, but a value of the wrong JSON kind is not: the call
// returns an error instead of a half-filled record.
TEST_F(WebappTest, WrongKindsInRepliesFailTheCall) {
  const Context& ctx = Context::Background();
  struct Case {
    std::string name;
    std::string path;
    std::string reply;
    std::function<Status()> call;
    // A part of the expected message, so that text put in front of the decoding error does not
    // matter.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"number as text", "/api/agents/agent-1", R"({"pollIntervalSeconds":"7"})",
       [&] { return Drop(client_->UpdateAgentDetails(ctx, kUUID, kToken, {})); },
       "json: cannot unmarshal string into Go struct field AgentSettings.pollIntervalSeconds "
       "of type int64"},
      {"fraction for an integer", "/api/agents/agent-1/streaming-token",
       R"({"expiresInSeconds":1.5})",
       [&] { return Drop(client_->FetchStreamingToken(ctx, kUUID, kToken)); },
       "json: cannot unmarshal number 1.5 into Go struct field StreamingToken.expiresInSeconds "
       "of type int64"},
      {"bad Base64", "/api/agents/certificate", R"({"certificate":"@@@@"})",
       [&] { return Drop(client_->WebServerConfig(ctx)); }, "illegal base64 data"},
      {"empty string reply", "/api/agents/agent-1/environment-results/5/log-upload-url", "",
       [&] { return Drop(client_->DeviceLogUploadURL(ctx, kUUID, 5, kToken)); },
       "unexpected end of JSON input"},
      {"object for a string", "/api/agents/agent-1/environment-results/5/log-upload-url",
       R"({"url":"x"})", [&] { return Drop(client_->DeviceLogUploadURL(ctx, kUUID, 5, kToken)); },
       "json: cannot unmarshal object into Go value of type string"},
      {"array for an object", "/api/agents/certificate", "[]",
       [&] { return Drop(client_->WebServerConfig(ctx)); },
       "json: cannot unmarshal array into Go value of type webapp.WebServerConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases use the same path, so the route of the previous case has to go before the next
    // is added.
    ASSERT_TRUE(fake_->ClearRoutes());
    // No method is given, so the route answers the heartbeat's PUT as well as the GET calls.
    ASSERT_TRUE(fake_->AddRoute(
        {.path = c.path, .body = c.reply, .headers = {{"Content-Type", "application/json"}}}));
    Status st = c.call();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
  }
  // null members and a null reply leave everything empty.
  ASSERT_TRUE(fake_->ClearRoutes());
  // A null reply is read as an empty record, unlike the "[]" above, which is the wrong kind for an
  // object.
  ASSERT_TRUE(fake_->AddRoute({.path = "/api/agents/agent-1", .json = "null"}));
  EXPECT_TRUE(client_->UpdateAgentDetails(ctx, kUUID, kToken, {}));
  ASSERT_TRUE(fake_->AddRoute(
      {.path = "/api/agents/agent-1", .json = R"({"logLevel":null,"isActive":null})"}));
  EXPECT_TRUE(client_->UpdateAgentDetails(ctx, kUUID, kToken, {}));
}

// ---- status table ----

struct Call {
  std::string name;
  // True for the calls about the agent itself, where a 404 has to become kErrAgentDeleted. For the
  // others a 404 stays an ordinary status error.
  bool agent_scoped;
  std::function<Status(const Client&)> run;
};

// Ping is not in the list because it succeeds on the statuses tested here. `bundle` must name an
// existing file, or the upload ends before it gets any status.
std::vector<Call> Calls(const std::string& bundle) {
  // Static for the same reason as in Goldens: the returned functions outlive this call.
  static const Context ctx = Context::Background();
  return {
      {"auto-register", false,
       [&](const Client& c) { return Drop(c.AutoRegister(ctx, "auto-key", {})); }},
      {"activate", false, [&](const Client& c) { return Drop(c.Activate(ctx, "act-key", {})); }},
      {"heartbeat", true,
       [&](const Client& c) { return Drop(c.UpdateAgentDetails(ctx, kUUID, kToken, {})); }},
      {"poll", true,
       [&](const Client& c) { return Drop(c.FetchPendingExecutions(ctx, kUUID, kToken, 0)); }},
      {"fail environment", false,
       [&](const Client& c) { return c.FailEnvironmentResult(ctx, 1, kToken, "m"); }},
      {"stop environment", false,
       [&](const Client& c) { return c.StopEnvironmentResult(ctx, 1, kToken, "m"); }},
      {"streaming token", true,
       [&](const Client& c) { return Drop(c.FetchStreamingToken(ctx, kUUID, kToken)); }},
      {"upgrade details", true,
       [&](const Client& c) { return Drop(c.FetchUpgradeDetails(ctx, kUUID, kToken, "1", "")); }},
      {"upgrade status", true,
       [&](const Client& c) { return c.ReportUpgradeStatus(ctx, kUUID, kToken, {}); }},
      {"webdriver settings", false,
       [&](const Client& c) { return Drop(c.FetchWebDriverSettings(ctx, "{}", kToken)); }},
      {"certificate", false, [&](const Client& c) { return Drop(c.WebServerConfig(ctx)); }},
      {"create device", false,
       [&](const Client& c) { return c.CreateDevice(ctx, kUUID, kToken, Pixel()); }},
      {"update device", false,
       [&](const Client& c) { return c.UpdateDevice(ctx, kUUID, kToken, "d", Pixel()); }},
      {"device status", false,
       [&](const Client& c) { return c.SyncDeviceStatus(ctx, kUUID, kToken); }},
      {"log addresses", false,
       [&](const Client& c) { return Drop(c.LogUploadURLs(ctx, kUUID, kToken)); }},
      {"log notice", false,
       [&](const Client& c) { return c.NotifyLogBundle(ctx, kUUID, kToken, {}); }},
      {"log upload", false,
       [bundle](const Client& c) {
         // The path is captured by value, so the function does not depend on how long the caller's
         // string lives.
         return c.UploadLogBundle(ctx, {.AgentUUID = kUUID, .JWT = kToken, .Path = bundle});
       }},
      {"execution log address", false,
       [&](const Client& c) { return Drop(c.DeviceLogUploadURL(ctx, kUUID, 1, kToken)); }},
      {"asset version", false,
       [&](const Client& c) { return Drop(c.FetchAssetVersion(ctx, "/api/agents/x", kToken)); }},
      {"presigned address", false,
       [&](const Client& c) { return Drop(c.FetchPresignedURL(ctx, "/api/agents/y", kToken)); }},
  };
}

TEST_F(WebappTest, StatusTable) {
  TempDir dir;
  const std::string bundle = dir.path() + "/logs.zip";
  ASSERT_TRUE(
      os::WriteFileAtomic(bundle, "PK\x03\x04zip", fs::perms::owner_read | fs::perms::owner_write));
  // None of these is a status the client repeats. 500 stands for the plain case; a 503 would end
  // as "retryable status 503" and not as a status error with the reply's body.
  for (int status : {401, 404, 500}) {
    ASSERT_TRUE(fake_->ClearRoutes());
    // The prefix "/" matches every path, so this one route answers all the calls of the table.
    ASSERT_TRUE(fake_->AddRoute(
        {.path = "/", .match = "prefix", .status = status, .json = R"({"error":"nope"})"}));
    for (const Call& c : Calls(bundle)) {
      SCOPED_TRACE(fmt::format("{} answered {}", c.name, status));
      Status st = c.run(*client_);
      ASSERT_FALSE(st);
      const Error& err = st.error();
      if (status == 401) {
        // 401 is checked first and without regard to agent_scoped: a rejected credential gives the
        // same error on every call of the table.
        EXPECT_EQ(err, kErrUnauthorized);
        EXPECT_EQ(err.Message(), "webapp rejected credential");
      } else if (status == 404 && c.agent_scoped) {
        EXPECT_EQ(err, kErrAgentDeleted);
        EXPECT_EQ(err.Message(), "agent deleted on webapp");
      } else {
        EXPECT_TRUE(httpclient::IsStatus(err, status)) << err.Message();
        // The doubled braces are how the format string writes single ones: for 404 the text is
        // http 404: {"error":"nope"}.
        EXPECT_EQ(err.Message(), fmt::format(R"(http {}: {{"error":"nope"}})", status));
        // Matters for the 404 of a call that is not about the agent: a caller must not take a
        // missing device or asset for the removal of the agent.
        EXPECT_FALSE(err.Is(kErrAgentDeleted));
      }
    }
  }
  // Any reply counts for a reachability check, a refusal included.
  for (int status : {401, 404, 500}) {
    // Added without clearing the prefix route, for the exact path that Ping asks for.
    ASSERT_TRUE(fake_->AddRoute({.path = "/", .status = status}));
    EXPECT_TRUE(client_->Ping(Context::Background(), "/")) << status;
  }
}

TEST_F(WebappTest, DeletedAndMisauthenticatedAgent) {
  const Context& ctx = Context::Background();
  // No route is added in this test: the errors come from the fake's own handling of agents, keys
  // and tokens.
  ASSERT_TRUE(fake_->DeleteAgent(kUUID));
  auto hb = client_->UpdateAgentDetails(ctx, kUUID, kToken, {});
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error(), kErrAgentDeleted);
  auto poll = client_->FetchPendingExecutions(ctx, kUUID, kToken, 0);
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error(), kErrAgentDeleted);
  // A device call about an agent the web application does not know is a plain 404.
  Status dev = client_->UpdateDevice(ctx, kUUID, kToken, "emulator-5554", Pixel());
  ASSERT_FALSE(dev);
  EXPECT_TRUE(httpclient::IsStatus(dev.error(), 404));
  EXPECT_FALSE(dev.error().Is(kErrAgentDeleted));

  auto reg = client_->AutoRegister(ctx, "wrong-key", {});
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error(), kErrUnauthorized);
  // A fresh registration gives an agent that is known, so the next call can fail on its token
  // alone: a known agent with a wrong token is 401, not 404.
  auto reg2 = client_->AutoRegister(ctx, "auto-key", {});
  ASSERT_TRUE(reg2);
  auto token = client_->FetchStreamingToken(ctx, reg2->UniqueID, "not-its-token");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), kErrUnauthorized);
}

TEST_F(WebappTest, TransientStatusesAreRepeatedThenReported) {
  const Context& ctx = Context::Background();
  // No number of times is given, so the route answers 503 for as long as it exists and the repeats
  // run out.
  ASSERT_TRUE(fake_->AddRoute({.method = "PUT", .path = "/api/agents/agent-1", .status = 503}));
  auto hb = client_->UpdateAgentDetails(ctx, kUUID, kToken, {});
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().Message(), "retryable status 503");
  // The first attempt and two repeats.
  EXPECT_EQ(Requests().size(), 3u);
  // The wait doubles, 100 ms and then 200 ms. There is no third entry because nothing is waited
  // for after the last attempt.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100),
                                                            std::chrono::milliseconds(200)}));

  // Two 503s, then the web application answers: the call succeeds with the third reply.
  ASSERT_TRUE(fake_->Reset());
  // Reset removed both the lasting 503 route and the scenario. Without loading it again the fake
  // would not know agent-1.
  ASSERT_TRUE(fake_->SetClientScenario(kScenario));
  // The route is used up after two answers, so the third request reaches the scenario.
  ASSERT_TRUE(
      fake_->AddRoute({.method = "PUT", .path = "/api/agents/agent-1", .status = 503, .times = 2}));
  auto again = client_->UpdateAgentDetails(ctx, kUUID, kToken, {});
  ASSERT_TRUE(again) << again.error().Message();
  // The value comes from the scenario's settings, which shows that the third reply was decoded and
  // not one of the 503s.
  EXPECT_EQ(again->DispatchMode, "push");

  // A reachability check through lasting 502s fails.
  ASSERT_TRUE(fake_->AddRoute({.method = "HEAD", .path = "/", .status = 502}));
  // A lasting 502 is the exception to the rule that any reply counts as reachable: it is reported
  // only after the repeats.
  Status ping = client_->Ping(ctx, "/");
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().Message(), "retryable status 502");
}

TEST_F(WebappTest, AReplyThatNeverComesEndsWithTheTimeOut) {
  // The shared client's 30 s per call, shortened for the test.
  auto client = NewClient({.timeout = std::chrono::milliseconds(300)});
  // The delay is far longer than the 300 ms limit, so each of the three attempts runs into it. The
  // limit is waited for in real time, unlike the back-off, so this test takes about 0.9 s.
  ASSERT_TRUE(fake_->AddRoute(
      {.method = "GET", .path = "/api/agents/executions/agent-1", .delay_ms = 60000}));
  auto poll = client->FetchPendingExecutions(Context::Background(), kUUID, kToken, 0);
  ASSERT_FALSE(poll);
  // No status was received, so the error must be neither the deleted-agent error nor any status
  // error.
  EXPECT_NE(poll.error(), kErrAgentDeleted);
  EXPECT_FALSE(poll.error().As<httpclient::StatusError>());
  // A time-out is a transport failure: repeated like one.
  EXPECT_EQ(Requests().size(), 3u);
}

// ---- polling ----

TEST_F(WebappTest, PollKeepsEachEnvironmentAsReceived) {
  // The texts hold what parsing and writing again would change: the form 1.0e+2, escapes, blanks
  // between tokens and members out of alphabetical order. Raw has to equal them exactly.
  const std::vector<std::string> items = {
      R"({"environmentResultId":12,"dedupId":"d-1","executionRunId":77,"name":"Chrome",)"
      R"("big":1.0e+2,"z":"\u003c/script\u003e\u2028","a":{"y":1,"x":2},"runtime":"go",)"
      R"("envSettings":{"tenant_id":""},"iosWdaDetails":null})",
      R"({ "environmentResultId" : 9007199254740993, "name":"caf\u00e9",)"
      R"( "agentDeviceUuid":"00008030-001", "envSettings":{"tenant_id":"acme"},)"
      R"( "iosWdaDetails":{"wdaPresignedUrl":"https://w","integrationAppUrl":"https://i"} })",
  };
  ASSERT_TRUE(fake_->QueueEnvironments(items, {{"X-Request-Id", "req-1"},
                                               {"X-Tenant-Schema", "tenant_a"},
                                               {"X-Origin-Request-Id", "orig-1"}}));
  auto r = client_->FetchPendingExecutions(Context::Background(), kUUID, kToken, 0);
  ASSERT_TRUE(r) << r.error().Message();
  // Also guards the two references taken below.
  ASSERT_EQ(r->Environments.size(), 2u);
  EXPECT_EQ(r->Trace.RequestID, "req-1");
  EXPECT_EQ(r->Trace.TenantSchema, "tenant_a");
  EXPECT_EQ(r->Trace.OriginRequestID, "orig-1");

  const Environment& a = r->Environments[0];
  EXPECT_EQ(a.Raw, items[0]);
  EXPECT_EQ(a.EnvironmentResultID, 12);
  EXPECT_EQ(a.DedupID, "d-1");
  EXPECT_EQ(a.ExecutionRunID, 77);
  EXPECT_EQ(a.Name, "Chrome");
  EXPECT_EQ(a.Runtime, "go");
  // An explicit null counts as absent, the same as a missing member.
  EXPECT_FALSE(a.IosWdaDetails);
  // tenant_id is present but empty, so the X-Tenant-Schema header of the reply decides.
  EXPECT_EQ(a.TenantID(r->Trace), "tenant_a");

  const Environment& b = r->Environments[1];
  EXPECT_EQ(b.Raw, items[1]);
  // This is 2^53 + 1, the first whole number a double cannot hold. Going through one would give
  // 9007199254740992.
  EXPECT_EQ(b.EnvironmentResultID, 9007199254740993);
  EXPECT_EQ(b.Name, "caf\xc3\xa9");
  EXPECT_EQ(b.AgentDeviceUUID, "00008030-001");
  ASSERT_TRUE(b.IosWdaDetails);
  EXPECT_EQ(b.IosWdaDetails->WdaPresignedURL, "https://w");
  EXPECT_EQ(b.IosWdaDetails->IntegrationAppURL, "https://i");
  // The environment's own tenant_id wins over the header, although the reply carries "tenant_a"
  // too.
  EXPECT_EQ(b.TenantID(r->Trace), "acme");
}

TEST_F(WebappTest, OneBadEnvironmentFailsTheWholePoll) {
  // The first environment is valid and the second has its number as text. The caller gets an error
  // and no list, so the valid one is not delivered on its own.
  ASSERT_TRUE(
      fake_->QueueEnvironments({R"({"environmentResultId":1})", R"({"environmentResultId":"2"})"}));
  auto r = client_->FetchPendingExecutions(Context::Background(), kUUID, kToken, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "decode environment: json: cannot unmarshal string into Go struct field "
            "Environment.environmentResultId of type int64");
}

TEST_F(WebappTest, EmptyAndMissingListsCarryTheTrace) {
  const Context& ctx = Context::Background();
  // An empty queue is a normal answer, not an error, and its headers still have to reach the
  // caller.
  ASSERT_TRUE(fake_->QueueEnvironments({}, {{"X-Request-Id", "req-9"}}));
  auto r = client_->FetchPendingExecutions(ctx, kUUID, kToken, 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Environments.empty());
  EXPECT_EQ(r->Trace.RequestID, "req-9");
  EXPECT_EQ(r->Trace.TenantSchema, "");

  // Three shapes of "no list": member missing, member null, whole reply null. Each gives an empty
  // list and keeps the trace header.
  for (const char* reply : {R"({})", R"({"environments":null})", "null"}) {
    SCOPED_TRACE(reply);
    ASSERT_TRUE(fake_->AddRoute({.path = "/api/agents/executions/agent-1",
                                 .json = reply,
                                 .headers = {{"X-Tenant-Schema", "t"}}}));
    auto e = client_->FetchPendingExecutions(ctx, kUUID, kToken, 0);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_TRUE(e->Environments.empty());
    EXPECT_EQ(e->Trace.TenantSchema, "t");
  }
  ASSERT_TRUE(fake_->AddRoute(
      {.path = "/api/agents/executions/agent-1", .json = R"({"environments":{}})"}));
  // An object where the list should be is the wrong kind, so it fails, unlike null or a missing
  // member.
  EXPECT_FALSE(client_->FetchPendingExecutions(ctx, kUUID, kToken, 0));
}

TEST_F(WebappTest, OneClientServesConcurrentTasks) {
  // Both vectors have their full size before the threads start, and a task writes only to its own
  // index, so no lock is needed. `ok` holds int because neighbouring elements of a vector<bool>
  // may share a byte, which would be a data race.
  std::vector<std::string> versions(4);
  std::vector<int> ok(4, 0);
  {
    // The threads join when this vector goes out of scope. The inner block makes that happen
    // before the results are read.
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 4; ++i) {
      // `i` is captured by value, because the loop changes it while the thread runs.
      tasks.emplace_back([&, i] {
        // May be the first call in the process, so the threads can meet in the one-time
        // computation; all must get the same text.
        versions[i] = HostOSVersion();
        for (int n = 0; n < 5; ++n) {
          if (client_->UpdateAgentDetails(Context::Background(), kUUID, kToken, {})) ++ok[i];
        }
      });
    }
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(versions[i], versions[0]);
    EXPECT_EQ(ok[i], 5);
  }
  // 4 tasks with 5 heartbeats each: none lost and none counted twice.
  EXPECT_EQ(State()["heartbeats"].size(), 20u);
}

// ---- path pieces ----

TEST_F(WebappTest, PathPiecesAreOneSegmentEach) {
  const Context& ctx = Context::Background();
  // The UUID contains a slash, a question mark and a blank: written raw, they would split the
  // path, start a query and break the request line.
  ASSERT_TRUE(fake_->SetClientScenario(R"({"agents": [{"uuid": "a/b?c d", "token": "t"}]})"));
  auto token = client_->FetchStreamingToken(ctx, "a/b?c d", "t");
  ASSERT_TRUE(token) << token.error().Message();
  ASSERT_TRUE(client_->UpdateDevice(ctx, "a/b?c d", "t", "../x", Pixel()));
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // In a path the blank becomes "%20", not the "+" used in query values.
  EXPECT_EQ(reqs[0].target, "/api/agents/a%2Fb%3Fc%20d/streaming-token");
  // The slash is escaped, so "../x" stays one segment, "..%2Fx", and does not climb to the parent
  // path.
  EXPECT_EQ(reqs[1].target, "/api/agents/a%2Fb%3Fc%20d/devices/..%2Fx");

  ASSERT_TRUE(fake_->ClearRequests());
  // These cannot be made harmless by escaping: an empty piece would vanish, and "." and ".." have
  // a meaning of their own in paths. The call is refused instead.
  for (const char* bad : {"", ".", ".."}) {
    SCOPED_TRACE(bad);
    auto hb = client_->UpdateAgentDetails(ctx, bad, kToken, {});
    ASSERT_FALSE(hb);
    EXPECT_THAT(hb.error().Message(), StartsWith("webapp: invalid path segment"));
    // The device's identifier is checked in the same way as the agent's.
    EXPECT_FALSE(client_->UpdateDevice(ctx, kUUID, kToken, bad, Pixel()));
  }
  // The refusals came before anything was sent.
  EXPECT_TRUE(Requests().empty());
}

// ---- log bundle ----

TEST_F(WebappTest, LogBundleIsAMultipartFormRebuiltPerAttempt) {
  TempDir dir;
  const std::string bundle = dir.path() + "/bundle.zip";
  // The length is explicit so that the zero byte inside is kept. Together with the byte ff it
  // shows that the upload treats the file as binary data.
  const std::string bytes("PK\x03\x04\x00\xff binary", 14);
  ASSERT_TRUE(os::WriteFileAtomic(bundle, bytes, fs::perms::owner_read | fs::perms::owner_write));
  // The first attempt meets a 503; the second reaches the web application.
  ASSERT_TRUE(fake_->AddRoute(
      {.method = "POST", .path = "/api/agents/reportAgentLogs", .status = 503, .times = 1}));
  Status st = client_->UploadLogBundle(Context::Background(),
                                       {.AgentUUID = kUUID, .JWT = kToken, .Path = bundle});
  ASSERT_TRUE(st) << st.error().Message();

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> boundaries;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/agents/reportAgentLogs");
    EXPECT_EQ(r.headers.GetOr("Authorization"), "Bearer token-1");
    const std::string type = r.headers.GetOr("Content-Type");
    ASSERT_THAT(type, StartsWith("multipart/form-data; boundary="));
    const std::string b = type.substr(std::string("multipart/form-data; boundary=").size());
    boundaries.push_back(b);
    // The form in full: the file part first, under the fixed name logs.zip whatever the file on
    // disk is called, then agentId, then the closing boundary with two more dashes. The boundary
    // differs from run to run, so it is taken from the request's own header.
    const std::string golden =
        "--" + b + "\r\n" +
        "Content-Disposition: form-data; name=\"file\"; filename=\"logs.zip\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        bytes + "\r\n--" + b + "\r\n" +
        "Content-Disposition: form-data; name=\"agentId\"\r\n\r\n"
        "agent-1\r\n--" +
        b + "--\r\n";
    EXPECT_EQ(r.body, golden);
  }
  // A new boundary per attempt shows that the body was built again for the repeat, not resumed
  // from a partly read one.
  EXPECT_NE(boundaries[0], boundaries[1]);
  auto stored = fake_->StoredObject("agent-logs/agent-1.zip");
  // Two things are checked: that the lookup itself worked, and that it found an object.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, bytes);

  // Even with an empty token the credentials header goes along; a refusal is a status error
  // with the whole body.
  ASSERT_TRUE(fake_->ClearRequests());
  // 413 is not a status the client repeats, so one request is expected below.
  ASSERT_TRUE(fake_->AddRoute({.method = "POST",
                               .path = "/api/agents/reportAgentLogs",
                               .status = 413,
                               .body = "too large"}));
  Status big = client_->UploadLogBundle(Context::Background(),
                                        {.AgentUUID = kUUID, .JWT = "", .Path = bundle});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "http 413: too large");
  reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].headers.Has("Authorization"));

  // A bundle that is not there ends the call before any request.
  ASSERT_TRUE(fake_->ClearRequests());
  Status missing = client_->UploadLogBundle(
      Context::Background(), {.AgentUUID = kUUID, .JWT = kToken, .Path = dir.path() + "/no"});
  ASSERT_FALSE(missing);
  // The message points to the failed opening of the file; no status is involved.
  EXPECT_THAT(missing.error().Message(), HasSubstr("open"));
  EXPECT_TRUE(Requests().empty());
}

// ---- TLS ----

TEST(WebappTLSTest, TrustsTheRootsNamedBySslCertFile) {
  // Stands outside the fixture because it needs a fake of its own that serves HTTPS with a freshly
  // made certificate.
  TempDir dir;
  auto certs = net::testing::GenerateTestCerts();
  ASSERT_TRUE(certs) << certs.error().Message();
  auto files = certs->WriteFiles(dir.path());
  ASSERT_TRUE(files) << files.error().Message();
  auto fake = FakeWebApp::Start({.https = true, .cert_file = files->cert, .key_file = files->key});
  ASSERT_TRUE(fake) << fake.error().Message();
  ASSERT_TRUE((*fake)->SetClientScenario(kScenario));

  // A new HTTP client for each call, so that the roots are chosen by the value of SSL_CERT_FILE at
  // that moment and not carried over from an earlier call.
  auto call = [&]() {
    auto http = std::make_shared<httpclient::Client>(httpclient::Options{});
    return New((*fake)->HttpsURL(), http)->WebServerConfig(Context::Background());
  };
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied into a string, because the pointer from getenv may no longer be valid once the
  // environment is changed.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

  ASSERT_EQ(setenv("SSL_CERT_FILE", files->ca.c_str(), 1), 0);
  auto trusted = call();
  // EXPECT and not ASSERT: a failure must not leave the function here, or the variable would not
  // be restored for the tests that follow.
  EXPECT_TRUE(trusted) << trusted.error().Message();
  if (trusted) {
    EXPECT_EQ(trusted->Key, "secret");
  }

  // The machine's own roots do not know the throwaway CA.
  unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(call());

  // If the variable was not set before, the unsetenv above has already restored that state.
  if (saved) setenv("SSL_CERT_FILE", saved->c_str(), 1);
}

// ---- host version ----

TEST(HostOSVersionTest, WindowsVersionNames) {
  // The cases sit on both sides of the limit: build 21999 is "10" and 22000 is "11". A missing
  // build or one that is not a number also gives "10". A version outside the known ones comes back
  // unchanged, the empty text included.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.19045.0", "10"},
      {"10.0.22631.0", "11"},
      {"10.0.22000", "11"},
      {"10.0.21999.1", "10"},
      {"10.0", "10"},
      {"10.0.x.1", "10"},
      {"6.3.9600", "8.1"},
      {"6.2.9200", "8"},
      {"6.1.7601", "7"},
      {"5.1.2600", "5.1.2600"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WindowsVersionName(in), want) << in;
}

TEST(HostOSVersionTest, OSReleaseVersionID) {
  // The text also has a VERSION line and a 12 inside PRETTY_NAME; the value must come from the
  // VERSION_ID line.
  EXPECT_EQ(OSReleaseVersionID("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                               "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12\"\n"),
            "12");
  EXPECT_EQ(OSReleaseVersionID("ID=ubuntu\nVERSION_ID=22.04\n"), "22.04");
  // BUILD_ID ends in ID as well but must not be taken for the wanted key.
  EXPECT_EQ(OSReleaseVersionID("ID=arch\nBUILD_ID=rolling\n"), "");
  // The commented-out line is passed over, blanks around the line are dropped, and single quotes
  // are removed like double ones.
  EXPECT_EQ(OSReleaseVersionID("# VERSION_ID=1\n  VERSION_ID='3.19'  \n"), "3.19");

  // The host's own value, computed once.
  auto text = os::ReadFile("/etc/os-release", 1 << 16);
  // A host without this file skips the comparison, and just the check that repeated calls agree
  // remains.
  if (text) {
    EXPECT_EQ(HostOSVersion(), OSReleaseVersionID(*text));
  }
  EXPECT_EQ(HostOSVersion(), HostOSVersion());
}

}  // namespace
}  // namespace corvalt::client::webapp
