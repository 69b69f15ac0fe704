/*
 * Drives whole captures against a local fake web application and a fake runner process, then
 * checks what the fakes recorded and what was logged. A fixture test calls StartRunner, builds an
 * AccessibilityCapture from Config(), hands it a Step() through Capture, and reads the results
 * back with Requests, Stored and log_. StartRunner has to come before Config, which takes its
 * runner client from the running process. The two plain TEST cases at the end need neither fake:
 * they check the gate and the address rule from tables.
 */
#include "corvalt-agent/internal/upload/accessibility.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvalt-agent/internal/btrunner/process.h"
#include "corvalt-agent/internal/btrunner/test_util.h"
#include "foundation/json/nlohmann.h"
#include "foundation/rpc/wire.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::agent::upload {
namespace {

using fakes::FakeRoute;
using fakes::FakeWebApp;
using fakes::RecordedRequest;

// The tests search the captured log lines for this value, so it must stay a string that no
// ordinary message would contain.
constexpr std::string_view kKey = "a11y-key-7f3c";

// One fake web application (storage and submission service) for the suite; one fake runner per
// test, since the device capabilities it reports are read once per capture object.
class AccessibilityTest : public ::testing::Test {
 protected:
  // The suite owns the fake through a raw pointer from release() until TearDownTestSuite deletes
  // it. If the start fails, fake_ stays null and the ASSERT_NE in SetUp stops each test before it
  // dereferences it.
  static void SetUpTestSuite() {
    auto fake = FakeWebApp::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = fake->release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    // The fake outlives each test, so it has to be reset here: exact counts such as two PUTs or
    // one POST would otherwise include requests from an earlier test.
    ASSERT_TRUE(fake_->Reset());
    client_ = webapp::Client::New(fake_->URL(), "1.0.0", "HYBRID", log_.logger,
                                  webapp::ClientOptions{.hostname = "pc"});
    // This is the default answer to a submission. SubmissionStatusesAreTold adds another route for
    // the same method and path and relies on the later one taking effect.
    Route({.method = "POST", .path = "/api/accessibility/enqueue", .status = 202});
  }
  void TearDown() override {
    // process_ is null when a test ended before the runner was spawned, hence the check. The
    // result of Stop is dropped because the test's own checks are already done.
    if (process_) (void)process_->Stop();
  }

  // Starts the fake runner with these device capabilities (JSON form) and the step's artifacts.
  void StartRunner(nlohmann::json device_capabilities, bool with_dom = true) {
    // Both artifacts are filed under "Step_n1", the name under which the capture asks for step id
    // 1. The screenshot is given as base64 and the DOM as plain text, so a full capture covers
    // both forms of content.
    nlohmann::json artifacts = nlohmann::json::array();
    artifacts.push_back({{"stepId", "Step_n1"},
                         {"artifactType", 1},
                         {"position", 2},
                         {"base64Data", rpc::Base64Encode("SHOT")}});
    if (with_dom) {
      artifacts.push_back(
          {{"stepId", "Step_n1"}, {"artifactType", 6}, {"position", 2}, {"text", "<dom/>"}});
    }
    nlohmann::json scenario = {{"artifacts", artifacts}};
    // A null value leaves the key out of the scenario altogether, while an empty object is written
    // as empty capabilities.
    if (!device_capabilities.is_null()) scenario["deviceCapabilities"] = device_capabilities;
    auto fake = fakes::FakeBTRunner::Prepare(scenario.dump());
    ASSERT_TRUE(fake) << fake.error().Message();
    // The fake has to be stored before Spawn, because FakeConfig reads it through runner_fake_.
    runner_fake_ = std::move(*fake);
    auto proc = agent::btrunner::Spawn(Context::Background(), log::Logger(),
                                       agent::btrunner::testutil::FakeConfig(*runner_fake_));
    ASSERT_TRUE(proc) << proc.error().Message();
    process_ = std::move(*proc);
  }

  AccessibilityConfig Config() {
    AccessibilityConfig cfg;
    cfg.BTClient = NewBTRunnerA11yClient(process_->RunnerClient());
    cfg.SessionID = "sess-1";
    cfg.AccessibilityApiKey = std::string(kKey);
    cfg.IsAccessibilityTestEnabled = true;
    cfg.TestCaseName = "Checkout";
    cfg.WebappClient = NewWebappRawClient(client_);
    // Only step 1 has a recorded page URL; another id gets the empty string, which stands for
    // "none".
    cfg.PageURLForStep = [](int64_t id) {
      return id == 1 ? std::string("https://shop.example/cart") : std::string();
    };
    return cfg;
  }

  // A step that passes the gate with every detail filled in; tests remove or replace single fields
  // to reach other paths. The upload URLs point at the fake's storage, while the example hosts are
  // expected back as text in the submission body.
  A11yStep Step() {
    A11yStep s;
    s.ID = 1;
    s.Action = "Click on Pay";
    s.StepNumber = "2.1";
    s.AccessibilityEnabled = true;
    models::AccessibilityTestingDetailsEntity d;
    d.result_presigned_url = "https://results.example/r1";
    d.page_source_pre_signed_upload_url = fake_->URL() + "/storage/a11y/dom.html?sig=1";
    d.screenshot_presigned_upload_url = fake_->URL() + "/storage/a11y/shot.jpg?sig=2";
    d.page_source_pre_signed_download_url = "https://dl.example/dom";
    d.screenshot_presigned_download_url = "https://dl.example/shot";
    // The fake's own address must satisfy SecureOrLoopbackURL, or the submission would be refused
    // before it reached the fake.
    d.accessibility_submission_base_url = fake_->URL();
    // The old Authorization value is there to be overwritten with the run's key, and "tenant" is
    // there to show that other metadata from the step is kept.
    d.callback_info = models::CallBackInfoEntity{
        .callback_url = "https://app.example/cb",
        .metadata = {{"Authorization", "Basic old"}, {"tenant", "acme"}}};
    s.AccessibilityDetails = d;
    return s;
  }

  // Submit blocks until the capture has ended, so the caller can check requests and logs straight
  // afterwards. The context is cancelled only after that, to release its 60-second timer.
  void Capture(AccessibilityCapture& capture, const A11yStep& step) {
    auto [ctx, cancel] = AccessibilityCapture::TaskContext(Context::Background());
    capture.Submit(ctx, step, step.ID, std::nullopt);
    cancel();
  }

  void Route(FakeRoute route) { ASSERT_TRUE(fake_->AddRoute(route)); }
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path_prefix) {
    auto log = fake_->Requests();
    // A failed read is recorded as a test failure here, so the empty list returned below cannot
    // let a "no requests" check pass unnoticed.
    EXPECT_TRUE(log) << log.error().Message();
    std::vector<RecordedRequest> out;
    if (!log) return out;
    for (auto& r : *log) {
      if (r.method == method && r.path.starts_with(path_prefix)) out.push_back(std::move(r));
    }
    return out;
  }
  std::string Stored(std::string_view key) {
    auto obj = fake_->StoredObject(key);
    // A failed lookup and an absent object both give the marker, which keeps them apart from an
    // object stored with empty content.
    return obj && *obj ? **obj : "<missing>";
  }

  static FakeWebApp* fake_;
  agent::btrunner::testutil::TestLog log_;
  std::shared_ptr<webapp::Client> client_;
  std::unique_ptr<fakes::FakeBTRunner> runner_fake_;
  // Declared after runner_fake_ so that it is destroyed first: members go in reverse order, and
  // the process was started from that fake's configuration.
  std::unique_ptr<agent::btrunner::Process> process_;
};

FakeWebApp* AccessibilityTest::fake_ = nullptr;

TEST_F(AccessibilityTest, WebStepIsCapturedStoredAndSubmitted) {
  StartRunner(nlohmann::json::object());  // a web session: no capabilities
  AccessibilityCapture capture(Config(), log_.logger);
  const A11yStep step = Step();
  ASSERT_TRUE(capture.ShouldRun(&step, 1, "SUCCESS"));
  Capture(capture, step);

  EXPECT_EQ(Stored("a11y/dom.html"), "<dom/>");
  EXPECT_EQ(Stored("a11y/shot.jpg"), "SHOT");
  auto puts = Requests("PUT", "/storage/");
  // The indexes below rely on the DOM being uploaded before the screenshot.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].headers.GetOr("Content-Type"), "text/html");
  EXPECT_EQ(puts[1].headers.GetOr("Content-Type"), "image/jpeg");

  auto posts = Requests("POST", "/api/accessibility/enqueue");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].headers.GetOr("Authorization"), "Bearer a11y-key-7f3c");
  // The body is compared as exact text, so key order matters too. The metadata keys are in byte
  // order, capitals first: "Authorization", "Content-Type", "pageUrl" and so on, with the step's
  // "tenant" sorted in among those the capture adds.
  EXPECT_EQ(
      posts[0].body,
      R"({"platformName":"WEB","pageSourceUrl":"https://dl.example/dom","deviceInfo":{},)"
      R"("imageUrl":"https://dl.example/shot","resultUploadUrl":"https://results.example/r1",)"
      R"("callbackInfo":{"callbackUrl":"https://app.example/cb","metadata":{)"
      R"("Authorization":"Bearer a11y-key-7f3c","Content-Type":"application/json",)"
      R"("pageUrl":"https://shop.example/cart","stepNumber":"2.1","tenant":"acme",)"
      R"("testCaseName":"Checkout","testStepAction":"Click on Pay","testStepId":"1"}},)"
      R"("accessibilitySubmissionBaseUrl":")" +
          fake_->URL() + R"("})");

  auto artifact_calls = runner_fake_->RpcCalls("GetArtifact").value();
  ASSERT_EQ(artifact_calls.size(), 2u);
  EXPECT_EQ(artifact_calls[0]["request"]["artifactType"],
            "ARTIFACT_CONTENT_TYPE_ACCESSIBILITY_DOM");
  EXPECT_EQ(artifact_calls[1]["request"]["artifactType"], "ARTIFACT_CONTENT_TYPE_SCREENSHOT");
  EXPECT_EQ(artifact_calls[0]["request"]["stepId"], "Step_n1");
  EXPECT_EQ(artifact_calls[0]["request"]["position"], "SCREENSHOT_POSITION_AFTER");

  EXPECT_EQ(log_.Count("a11y: enqueue POST done"), 1u);
  EXPECT_EQ(log_.Count("a11y: GetDeviceCapabilities returned empty (web session)"), 1u);
  // The key reaches the service and never a log line.
  for (const auto& line : log_.sink->Lines()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
}

TEST_F(AccessibilityTest, MobileSessionSendsItsDeviceAndLooksItUpOnce) {
  StartRunner({{"capabilities",
                {{"platformName", "Android"},
                 {"deviceName", "Pixel 7"},
                 {"packageName", "com.shop"},
                 {"deviceWidth", "1080"},
                 {"deviceHeight", "2400"},
                 {"screenDensity", 420}}}});
  AccessibilityCapture capture(Config(), log_.logger);
  A11yStep step = Step();
  // Without a StepNumber the Index is used instead, so 3 becomes "stepNumber":"3". Without
  // callback info the callbackUrl key is left out, but the metadata is still built and sent.
  step.StepNumber.reset();
  step.Index = 3;
  step.AccessibilityDetails->callback_info.reset();
  // Two captures share one object at the same time, so the single GetDeviceCapabilities call
  // expected below tests device_caps_once_ under real contention. Both threads only read step.
  std::thread other([&] { Capture(capture, step); });
  Capture(capture, step);
  // The join must come before any ASSERT: returning early with a joinable std::thread would
  // terminate the whole test program.
  other.join();

  EXPECT_EQ(runner_fake_->RpcCalls("GetDeviceCapabilities").value().size(), 1u);
  auto posts = Requests("POST", "/api/accessibility/enqueue");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(
      posts[0].body,
      R"({"platformName":"Android","pageSourceUrl":"https://dl.example/dom",)"
      R"("deviceInfo":{"deviceName":"Pixel 7","packageName":"com.shop",)"
      R"("deviceWidth":"1080","deviceHeight":"2400","screenDensity":420},)"
      R"("imageUrl":"https://dl.example/shot","resultUploadUrl":"https://results.example/r1",)"
      R"("callbackInfo":{"metadata":{"Authorization":"Bearer a11y-key-7f3c",)"
      R"("Content-Type":"application/json","stepNumber":"3","testCaseName":"Checkout",)"
      R"("testStepAction":"Click on Pay","testStepId":"1"}},)"
      R"("accessibilitySubmissionBaseUrl":")" +
          fake_->URL() + R"("})");
  // Either thread may have posted first; equal bodies make the order irrelevant and show that both
  // captures saw the same device description.
  EXPECT_EQ(posts[1].body, posts[0].body);
}

TEST_F(AccessibilityTest, FailedDomFetchStopsBeforeAnyUpload) {
  StartRunner(nlohmann::json::object(), /*with_dom=*/false);
  AccessibilityCapture capture(Config(), log_.logger);
  Capture(capture, Step());
  // The screenshot is available in this scenario, so the absence of any PUT shows that a missing
  // DOM ends the capture before the screenshot is stored.
  EXPECT_TRUE(Requests("PUT", "/storage/").empty());
  EXPECT_TRUE(Requests("POST", "/api/accessibility/").empty());
  auto warned = log_.Entries("a11y: DOM fetch failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error"], "artifact has no data");
}

TEST_F(AccessibilityTest, RejectedPutIsLoggedAndTheSubmissionStillGoesOut) {
  StartRunner(nlohmann::json::object());
  // Only the DOM's path is made to fail. The screenshot is still stored and the submission still
  // sent, unlike after a failed fetch.
  Route({.method = "PUT", .path = "/storage/a11y/dom.html", .status = 403});
  AccessibilityCapture capture(Config(), log_.logger);
  Capture(capture, Step());
  EXPECT_EQ(Stored("a11y/shot.jpg"), "SHOT");
  EXPECT_EQ(Requests("POST", "/api/accessibility/enqueue").size(), 1u);
  auto warned = log_.Entries("a11y: DOM PUT non-2xx");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["status"], 403);
}

TEST_F(AccessibilityTest, SubmissionStatusesAreTold) {
  StartRunner(nlohmann::json::object());
  // Of these four, just 200 and 202 are logged as done; 201 is expected under the non-2xx message.
  struct Case {
    int status;
    const char* msg;
  } cases[] = {{200, "a11y: enqueue POST done"},
               {202, "a11y: enqueue POST done"},
               {201, "a11y: enqueue POST non-2xx"},
               {500, "a11y: enqueue POST non-2xx"}};
  AccessibilityCapture capture(Config(), log_.logger);
  for (const auto& c : cases) {
    Route({.method = "POST", .path = "/api/accessibility/enqueue", .status = c.status});
    // The log grows across the loop, so each case compares with the count before it: the 202 case
    // starts at 1 and must end at 2.
    const size_t before = log_.Count(c.msg);
    Capture(capture, Step());
    EXPECT_EQ(log_.Count(c.msg), before + 1) << c.status;
  }
}

TEST_F(AccessibilityTest, SubmissionToARemotePlainHttpAddressIsRefused) {
  StartRunner(nlohmann::json::object());
  AccessibilityCapture capture(Config(), log_.logger);
  A11yStep step = Step();
  step.AccessibilityDetails->accessibility_submission_base_url = "http://a11y.example.com";
  Capture(capture, step);
  EXPECT_EQ(log_.Count("a11y: enqueue POST refused: submission address is not https"), 1u);
  // The absence of the "failed" message shows that the address was refused before a POST was
  // attempted.
  EXPECT_EQ(log_.Count("a11y: enqueue POST failed"), 0u);
  for (const auto& line : log_.sink->Lines()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
}

TEST(AccessibilityGate, EveryConditionMustHold) {
  A11yStep step;
  step.ID = 4;
  step.AccessibilityEnabled = true;
  step.AccessibilityDetails = models::AccessibilityTestingDetailsEntity{};
  AccessibilityConfig base;
  base.AccessibilityApiKey = "k";
  base.IsAccessibilityTestEnabled = true;
  // The wrapper holds no client but is itself not null, which is all the gate looks at; ShouldRun
  // makes no call through it.
  base.WebappClient = NewWebappRawClient(nullptr);

  // Each row after the first breaks one condition of a passing setup, so a failure points to that
  // condition. The two optional flags are tried both false and absent, since either must close the
  // gate.
  struct Case {
    const char* name;
    std::function<void(A11yStep&, AccessibilityConfig&)> change;
    bool pass;
  } cases[] = {
      {"all set", [](A11yStep&, AccessibilityConfig&) {}, true},
      {"no details", [](A11yStep& s, AccessibilityConfig&) { s.AccessibilityDetails.reset(); },
       false},
      {"step flag false", [](A11yStep& s, AccessibilityConfig&) { s.AccessibilityEnabled = false; },
       false},
      {"step flag absent",
       [](A11yStep& s, AccessibilityConfig&) { s.AccessibilityEnabled.reset(); }, false},
      {"run flag false",
       [](A11yStep&, AccessibilityConfig& c) { c.IsAccessibilityTestEnabled = false; }, false},
      {"run flag absent",
       [](A11yStep&, AccessibilityConfig& c) { c.IsAccessibilityTestEnabled.reset(); }, false},
      {"empty key", [](A11yStep&, AccessibilityConfig& c) { c.AccessibilityApiKey.clear(); },
       false},
      {"no web client", [](A11yStep&, AccessibilityConfig& c) { c.WebappClient = nullptr; }, false},
  };
  for (const auto& c : cases) {
    A11yStep s = step;
    AccessibilityConfig cfg = base;
    c.change(s, cfg);
    agent::btrunner::testutil::TestLog log;
    AccessibilityCapture capture(cfg, log.logger);
    EXPECT_EQ(capture.ShouldRun(&s, 4, "SUCCESS"), c.pass) << c.name;
    auto decision = log.Entries("a11y: gate decision");
    // One decision line is expected whether the step passes or not, so a skipped capture can also
    // be traced in the log.
    ASSERT_EQ(decision.size(), 1u);
    EXPECT_EQ(decision[0]["pass"], c.pass);
    EXPECT_EQ(decision[0]["resultStatus"], "SUCCESS");
  }
  AccessibilityCapture capture(base, log::Logger());
  EXPECT_FALSE(capture.ShouldRun(nullptr, 4, "FAILURE"));
}

TEST(AccessibilitySubmissionAddress, HttpsOrLoopback) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://a11y.example.com/api/accessibility/enqueue", true},
      {"HTTPS://a11y.example.com", true},
      {"http://127.0.0.1:8080/api", true},
      {"http://localhost/api", true},
      {"http://[::1]:9/api", true},
      {"http://LOCALHOST:8080/api", true},
      {"http://[::ffff:127.0.0.1]:9/api", true},
      {"http://a11y.example.com/api", false},
      {"http://127.0.0.1.evil.com/api", false},
      // Dotted digits that are no address are a name, looked up like any other.
      {"http://127.0.0.256/api", false},
      {"http://127.../api", false},
      {"http://localhost.evil.com/api", false},
      {"http://user@127.0.0.1.x/api", false},
      {"ftp://127.0.0.1/", false},
      {"/api/accessibility/enqueue", false},
      {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SecureOrLoopbackURL(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace corvalt::agent::upload
