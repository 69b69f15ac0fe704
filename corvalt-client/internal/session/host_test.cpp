// The session host with stand-in spawners and the fake web application: opening (engine choice,
// numbering, driver settings, reservation, payload), closing, and their failures and races.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/session/payloads.h"
#include "corvalt-client/internal/session/session.h"
#include "corvalt-client/internal/session/spawn/spawn.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/os/file.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/captured_log.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeWebApp;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr char kSettingsPath[] = "/api/agents/webdriver-settings";
// The driver settings as the web application sends them (number text kept as sent).
constexpr char kSettings[] = R"({"webDriverCapabilities":[{"capabilityName":"appium:options",)"
                             R"("capabilityValue":{"udid":"emulator-5554"}}],"b":1.50})";

// An Appium server at a fixed address.
class FixedAppium final : public control::AppiumURLProvider {
 public:
  std::string URL() const override { return "http://127.0.0.1:4723"; }
};

// A spawner that records its calls; a spawn may be held until the test lets it go.
class FakeSpawner final : public Spawner {
 public:
  explicit FakeSpawner(bool enabled = true) : enabled_(enabled) {}
  bool Enabled() const override { return enabled_; }
  void SetCompletionHandler(std::function<void(const std::string&)>) override {}
  Status Spawn(const std::string& id, const std::string& path) override {
    std::unique_lock lock(mu_);
    spawning_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    spawning_ = false;
    if (fail_) return Failf("spawn go session executor: no such program");
    running_.insert(id);
    spawned_.push_back(path);
    return Ok();
  }
  void Stop(const std::string& id) override {
    std::lock_guard lock(mu_);
    stopped_.push_back(id);
    running_.erase(id);
  }

  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  void WaitSpawning() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return spawning_; });
  }
  void Fail(bool on) {
    std::lock_guard lock(mu_);
    fail_ = on;
  }
  std::set<std::string> Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  std::vector<std::string> Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  std::vector<std::string> Spawned() {
    std::lock_guard lock(mu_);
    return spawned_;
  }

 private:
  const bool enabled_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool spawning_ = false;
  bool fail_ = false;
  std::set<std::string> running_;
  std::vector<std::string> stopped_;
  std::vector<std::string> spawned_;
};

class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = FakeWebApp::Start();
    ASSERT_TRUE(f) << f.error().Message();
    web_fake_ = f->release();
  }
  static void TearDownTestSuite() {
    delete web_fake_;
    web_fake_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(web_fake_, nullptr);
    ASSERT_TRUE(web_fake_->Reset());
    fs::create_directories(dir_ / "data/config");
    cfg_.DataDir = (dir_ / "data").string();
    cfg_.RootDir = (dir_ / "root").string();
    cfg_.AppServerURL = web_fake_->URL();
    cfg_.ExecutionMode = "go";
    SetSettings(200, kSettings);
  }
  void TearDown() override { host_.reset(); }

  void SetSettings(int status, const std::string& body) {
    ASSERT_TRUE(web_fake_->ClearRoutes());
    ASSERT_TRUE(web_fake_->AddRoute({.method = "POST",
                                     .path = kSettingsPath,
                                     .status = status,
                                     .body = body,
                                     .headers = {{"Content-Type", "application/json"}}}));
  }

  // The host with its spawners, started with the web application and a registered identity
  // unless `builder` is false.
  void StartHost(bool builder = true, std::shared_ptr<FakeSpawner> java = nullptr) {
    devices_ = devices::NewRegistry();
    shared_ = NewResources(devices_, cfg_, (dir_ / "data/temp").string());
    shared_->SetMobile(std::make_shared<FixedAppium>(), nullptr);
    HostDeps deps{.cfg = cfg_, .log = cap_.logger};
    if (builder) {
      auto http = std::make_shared<httpclient::Client>(
          httpclient::Options{.wait = [](const Context&, SteadyClock::duration) { return true; }});
      deps.web = webapp::New(web_fake_->URL(), http, {});
      deps.identity = identity::New(log::Logger(), deps.web, cfg_);
      ASSERT_TRUE(deps.identity->Register("agent-1", "token-1"));
    }
    host_ = std::make_shared<Host>(reservations_, std::move(deps));
    host_->SetSharedResources(shared_);
    java_ = std::move(java);
    host_->SetSpawners(go_, java_);
    ASSERT_TRUE(host_->Start(Context::Background()));
  }

  StartSpec Spec(std::string udid = "emulator-5554") {
    StartSpec s;
    s.DeviceUUID = std::move(udid);
    s.Kind = "recorder";
    s.Platform = "ANDROID";
    s.ApplicationType = "ANDROID_NATIVE";
    s.MobileSessionID = 31;
    return s;
  }
  std::vector<nlohmann::json> SettingsRequests() {
    std::vector<nlohmann::json> out;
    const auto requests = web_fake_->Requests().value();
    for (const auto& r : requests) {
      if (r.path == kSettingsPath) out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }
  std::string PayloadPath(const std::string& id) {
    return (dir_ / "data/temp/sessions" / (id + ".json")).string();
  }

  static FakeWebApp* web_fake_;
  corvalt::testing::TempDir dir_{"session-host-test"};
  config::Config cfg_;
  corvalt::testing::CapturedLog cap_;
  std::shared_ptr<devices::Registry> devices_;
  std::shared_ptr<devices::Reservations> reservations_ = devices::NewReservations();
  std::shared_ptr<SharedResources> shared_;
  std::shared_ptr<FakeSpawner> go_ = std::make_shared<FakeSpawner>();
  std::shared_ptr<FakeSpawner> java_;
  std::shared_ptr<Host> host_;
};

FakeWebApp* HostTest::web_fake_ = nullptr;

TEST_F(HostTest, OpenWritesThePayloadAndCloseEndsEverythingOfTheSession) {
  // What an earlier process left behind goes at the start; other files stay.
  fs::create_directories(dir_ / "data/temp/sessions");
  std::ofstream(PayloadPath("session-7")) << "{}";
  std::ofstream(dir_ / "data/temp/sessions/notes.txt") << "mine";
  StartHost();
  EXPECT_FALSE(fs::exists(PayloadPath("session-7")));
  EXPECT_TRUE(fs::exists(dir_ / "data/temp/sessions/notes.txt"));
  auto s = host_->Open(Context::Background(), Spec());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ID, "session-1");
  EXPECT_EQ(s->DeviceUUID, "emulator-5554");
  EXPECT_EQ(s->Kind, "recorder");
  EXPECT_EQ(s->Runtime, "go");
  EXPECT_THAT(s->StartedAt, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                         "(\\.[0-9]{0,8}[1-9])?(Z|[+-][0-9]{2}:[0-9]{2})"));
  EXPECT_EQ(reservations_->Holder("emulator-5554"), "session-1");

  const std::string path = PayloadPath("session-1");
  EXPECT_EQ(go_->Spawned(), std::vector<std::string>{path});
  const std::string want =
      R"({"applicationType":"ANDROID_NATIVE",)"
      R"("driverSessionRequest":{"platform":"ANDROID","applicationType":"ANDROID_NATIVE",)"
      R"("uniqueId":"emulator-5554","executionLabType":"Hybrid","jwtApiKey":"token-1",)"
      R"("agentUUID":"agent-1","mobileSessionId":31},)"
      R"("envSettings":{"os":"ANDROID","appiumUrl":"http://127.0.0.1:4723",)"
      R"("deviceUniqueId":"emulator-5554","jwtApiKey":"token-1","serverUrl":")" +
      web_fake_->URL() +
      R"(","externalAgentType":"SELENIUM"},)"
      R"("environmentResultId":1,"executionLabType":"Hybrid",)"
      R"("executionSettings":{"stepTimeOut":30,"pageTimeOut":30,"enforceTimeOut":false,)"
      R"("retrySessionCreation":false,"retrySessionCreationTimeout":0},)"
      R"("runInMobileDebug":false,"runInWebDebug":false,)"
      R"("shared_resources":{"appium_url":"http://127.0.0.1:4723",)"
      R"("adb":{"host":"127.0.0.1","port":5037},"device_udid":"emulator-5554"},)"
      R"("webDriverSettings":{"b":1.50,"webDriverCapabilities":[{"capabilityName":)"
      R"("appium:options","capabilityValue":{"udid":"emulator-5554"}}],)"
      R"("webDriverServerUrl":"http://127.0.0.1:4723"}})";
  EXPECT_EQ(os::ReadFile(path, 1 << 20).value_or(""), want);
  // The file holds the agent token.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
  auto requests = SettingsRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].dump(),
            R"({"agentUUID":"agent-1","applicationType":"ANDROID_NATIVE",)"
            R"("executionLabType":"Hybrid","jwtApiKey":"token-1","mobileSessionId":31,)"
            R"("platform":"ANDROID","uniqueId":"emulator-5554"})");

  auto listed = host_->List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ID, "session-1");
  EXPECT_EQ(cap_.Count("interactive session opened"), 1u);

  host_->Close("session-1");
  EXPECT_EQ(go_->Stopped(), std::vector<std::string>{"session-1"});
  EXPECT_EQ(reservations_->Holder("emulator-5554"), "");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(host_->List().empty());
  EXPECT_EQ(cap_.Count("interactive session closed"), 1u);
  host_->Close("session-1");  // twice, or an unknown id: nothing
  host_->Close("session-99");
  EXPECT_EQ(go_->Stopped().size(), 1u);
  EXPECT_EQ(cap_.Count("interactive session closed"), 1u);
}

TEST_F(HostTest, OpenFailuresAndWhatTheyLeave) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    StartSpec spec;
    std::string error;
    const Error* is = nullptr;
    bool number_consumed = true;
    int settings_requests = 1;
  };
  StartHost();
  StartSpec java_hint = Spec();
  java_hint.Runtime = "java";
  const Case cases[] = {
      {"device held by a run", [&] { ASSERT_TRUE(reservations_->Reserve("emulator-5554", "77")); },
       Spec(), "device reserved by another execution", &devices::kErrDeviceBusy},
      {"java hint without the java engine", [] {}, java_hint,
       R"(requested session runtime not available: "java")", &kErrRuntimeUnavailable, false, 0},
      {"settings refused", [&] { SetSettings(401, R"({"message":"no"})"); }, Spec(),
       "fetch webdriver settings: webapp rejected credential"},
      {"empty settings", [&] { SetSettings(200, ""); }, Spec(),
       "fetch webdriver settings: json: unexpected end of JSON input"},
      {"spawn failure", [&] { go_->Fail(true); }, Spec(),
       "spawn go session executor: no such program"},
  };
  int64_t next = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(web_fake_->ClearRequests());
    SetSettings(200, kSettings);
    c.arrange();
    auto s = host_->Open(Context::Background(), c.spec);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
    if (c.is) {
      EXPECT_TRUE(s.error().Is(*c.is));
    }
    EXPECT_EQ(SettingsRequests().size(), static_cast<size_t>(c.settings_requests));
    EXPECT_TRUE(host_->List().empty());
    if (c.number_consumed) ++next;
    EXPECT_NE(reservations_->Holder("emulator-5554"), "session-" + std::to_string(next - 1));
    reservations_->Release("emulator-5554", "77");
    go_->Fail(false);
  }
  // The failed numbers leave gaps; the next open takes the next number.
  auto s = host_->Open(Context::Background(), Spec());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ID, "session-" + std::to_string(next));
  EXPECT_FALSE(fs::exists(PayloadPath("session-" + std::to_string(next - 1))));
}

TEST_F(HostTest, TheEngineFollowsTheHint) {
  struct Case {
    std::string hint;
    bool java_enabled;
    std::string runtime;  // "" when refused
  };
  const Case cases[] = {
      {"", true, "java"},     {"Java", true, "java"}, {"go", true, "go"},
      {"java", true, "java"}, {"", false, "go"},      {"java", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint + (c.java_enabled ? " with java" : " without java"));
    StartHost(true, std::make_shared<FakeSpawner>(c.java_enabled));
    StartSpec spec = Spec("");
    spec.Runtime = c.hint;
    auto s = host_->Open(Context::Background(), spec);
    if (c.runtime.empty()) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->Runtime, c.runtime);
    host_->Close(s->ID);
    if (c.runtime == "java") {
      EXPECT_EQ(java_->Stopped(), std::vector<std::string>{s->ID});
    }
  }
}

TEST_F(HostTest, ARequestWithoutDeviceReservesTheDeviceOfTheSettings) {
  StartHost();
  auto s = host_->Open(Context::Background(), Spec(""));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->DeviceUUID, "emulator-5554");
  EXPECT_EQ(reservations_->Holder("emulator-5554"), "session-1");
  EXPECT_EQ(SettingsRequests().at(0)["uniqueId"], "");
  auto payload = nlohmann::json::parse(os::ReadFile(PayloadPath("session-1"), 1 << 20).value());
  EXPECT_EQ(payload["driverSessionRequest"]["uniqueId"], "emulator-5554");
  EXPECT_EQ(payload["envSettings"]["deviceUniqueId"], "emulator-5554");
  EXPECT_EQ(payload["shared_resources"]["device_udid"], "emulator-5554");

  // The disconnect coordinator's way in: the session on the device.
  EXPECT_EQ(host_->CloseByDevice("other"), "");
  EXPECT_EQ(host_->CloseByDevice("emulator-5554"), "session-1");
  EXPECT_EQ(reservations_->Holder("emulator-5554"), "");
  EXPECT_TRUE(host_->List().empty());
}

TEST_F(HostTest, WithoutTheWebServerCertificateNoSessionStarts) {
  cfg_.GoAgentBinaryPath = "/bin/true";
  StartHost();
  // The shared resources carry no certificate: the recording front could not serve TLS.
  host_->SetSpawners(std::make_shared<spawn::GoSpawner>(cap_.logger, shared_, cfg_), nullptr);
  auto s = host_->Open(Context::Background(), Spec());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "provision session cert: no starter cert configured");
  EXPECT_TRUE(host_->List().empty());
  EXPECT_EQ(reservations_->Holder("emulator-5554"), "");
  EXPECT_FALSE(fs::exists(PayloadPath("session-1")));
  host_->SetSpawners(go_, nullptr);
  auto next = host_->Open(Context::Background(), Spec());
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->ID, "session-2");
}

TEST_F(HostTest, WithoutThePayloadBuilderASessionIsReservedWithoutAChild) {
  StartHost(/*builder=*/false);
  auto s = host_->Open(Context::Background(), Spec());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(go_->Spawned().empty());
  EXPECT_EQ(reservations_->Holder("emulator-5554"), "session-1");
  EXPECT_EQ(cap_.Count("session payload builder not ready; reserve+track only"), 1u);
  EXPECT_TRUE(SettingsRequests().empty());
  // The module's stop closes it like any other.
  ASSERT_TRUE(host_->Stop(Context::Background()));
  EXPECT_TRUE(host_->List().empty());
  EXPECT_EQ(reservations_->Holder("emulator-5554"), "");
}

TEST_F(HostTest, ACloseDuringTheSpawnLeavesNoChildAndNoReservation) {
  StartHost();
  go_->Hold(true);
  Result<Session> opened = Fail(Error::New("not yet"));
  std::thread opener([&] { opened = host_->Open(Context::Background(), Spec()); });
  go_->WaitSpawning();
  // Listed while its child starts; the close only marks it.
  ASSERT_EQ(host_->List().size(), 1u);
  host_->Close("session-1");
  EXPECT_TRUE(host_->List().empty());
  EXPECT_EQ(reservations_->Holder("emulator-5554"), "session-1");
  go_->Hold(false);
  opener.join();
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(kErrSessionClosedWhileOpening));
  EXPECT_TRUE(go_->Running().empty());
  EXPECT_EQ(go_->Stopped(), std::vector<std::string>{"session-1"});
  EXPECT_EQ(reservations_->Holder("emulator-5554"), "");
  EXPECT_FALSE(fs::exists(PayloadPath("session-1")));
}

TEST_F(HostTest, ClosesRacingOpensLeaveNothingBehind) {
  StartHost();
  for (int i = 1; i <= 30; ++i) {
    SCOPED_TRACE(i);
    const std::string id = "session-" + std::to_string(i);
    std::thread opener([&] { (void)host_->Open(Context::Background(), Spec()); });
    std::thread closer([&] {
      for (int tries = 0; tries < 200000; ++tries) {
        if (!host_->List().empty()) break;
        std::this_thread::yield();
      }
      host_->Close(id);
    });
    opener.join();
    closer.join();
    host_->Close(id);  // an open that won the race is closed here
    EXPECT_TRUE(host_->List().empty());
    EXPECT_TRUE(go_->Running().empty());
    EXPECT_EQ(reservations_->Holder("emulator-5554"), "");
    EXPECT_FALSE(fs::exists(PayloadPath(id)));
  }
}

// Opens run at once on threads of their own; Wait blocks until `n` of them have returned.
class ParallelOpens {
 public:
  ParallelOpens(Host& host, std::vector<StartSpec> specs) {
    results_.resize(specs.size(), Fail(Error::New("not returned")));
    for (size_t i = 0; i < specs.size(); ++i) {
      threads_.emplace_back([this, &host, i, spec = specs[i]] {
        auto r = host.Open(Context::Background(), spec);
        std::lock_guard lock(mu_);
        results_[i] = std::move(r);
        ++returned_;
        cv_.notify_all();
      });
    }
  }
  ~ParallelOpens() { Join(); }
  void WaitReturned(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return returned_ >= n; }));
  }
  void Join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // How many opens succeeded, and how many failed with `err`.
  std::pair<size_t, size_t> Count(const Error& err) {
    std::lock_guard lock(mu_);
    size_t ok = 0;
    size_t failed = 0;
    for (const auto& r : results_) {
      if (r) ++ok;
      if (!r && r.error().Is(err)) ++failed;
    }
    return {ok, failed};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Result<Session>> results_;
  size_t returned_ = 0;
  std::vector<std::thread> threads_;
};

size_t FilesIn(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST_F(HostTest, ParallelOpensStopAtTheBoundOfOpenSessions) {
  cfg_.MaxSessions = 3;
  StartHost();
  // The opens that got a place wait in their child's start while the rest are answered.
  go_->Hold(true);
  std::vector<StartSpec> specs;
  for (int i = 0; i < 20; ++i) specs.push_back(Spec("dev-" + std::to_string(i)));
  ParallelOpens opens(*host_, specs);
  opens.WaitReturned(17);
  EXPECT_EQ(opens.Count(kErrTooManySessions), std::make_pair(size_t{0}, size_t{17}));
  go_->Hold(false);
  opens.Join();
  EXPECT_EQ(opens.Count(kErrTooManySessions), std::make_pair(size_t{3}, size_t{17}));
  EXPECT_EQ(go_->Running().size(), 3u);
  EXPECT_EQ(FilesIn(dir_ / "data/temp/sessions"), 3u);
  EXPECT_EQ(cap_.Count("interactive session refused: too many open sessions"), 17u);

  // A closed session gives its place back.
  auto full = host_->Open(Context::Background(), Spec("dev-extra"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(kErrTooManySessions));
  host_->Close(host_->List().front().ID);
  auto again = host_->Open(Context::Background(), Spec("dev-extra"));
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_EQ(host_->List().size(), 3u);
}

TEST_F(HostTest, ParallelOpensOfOneDeviceOpenOneSessionEvenWithoutReservations) {
  struct Case {
    std::string name;
    std::shared_ptr<devices::Reservations> reservations;
  };
  const Case cases[] = {
      {"reservation table", devices::NewReservations()},
      {"no reservation table", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reservations_ = c.reservations;
    cfg_.MaxSessions = 100;
    go_ = std::make_shared<FakeSpawner>();
    StartHost();
    ParallelOpens opens(*host_, std::vector<StartSpec>(12, Spec("dev-1")));
    opens.Join();
    EXPECT_EQ(opens.Count(devices::kErrDeviceBusy), std::make_pair(size_t{1}, size_t{11}));
    EXPECT_EQ(host_->List().size(), 1u);
    EXPECT_EQ(go_->Running().size(), 1u);
    EXPECT_EQ(FilesIn(dir_ / "data/temp/sessions"), 1u);
    ASSERT_TRUE(host_->Stop(Context::Background()));
    EXPECT_EQ(FilesIn(dir_ / "data/temp/sessions"), 0u);
  }
}

TEST(SessionJsonTest, AnEmptyDeviceAndRuntimeAreLeftOut) {
  const Session full{.ID = "session-1",
                     .DeviceUUID = "dev",
                     .Kind = "recorder",
                     .Runtime = "go",
                     .StartedAt = "2026-12-15T05:00:00.5Z"};
  const Session bare{.ID = "session-2", .Kind = "", .StartedAt = "2026-12-15T05:00:01+01:00"};
  json::Writer a;
  full.WriteJson(a);
  EXPECT_EQ(a.Buffer(), R"({"id":"session-1","deviceUuid":"dev","kind":"recorder",)"
                        R"("runtime":"go","startedAt":"2026-12-15T05:00:00.5Z"})");
  json::Writer b;
  bare.WriteJson(b);
  EXPECT_EQ(b.Buffer(), R"({"id":"session-2","kind":"","startedAt":"2026-12-15T05:00:01+01:00"})");
}

TEST(SessionPayloadTest, DriverSessionRequestKeepsItsKeyOrder) {
  StartSpec spec;
  spec.Platform = "iOS";
  spec.ApplicationType = "IOS_NATIVE";
  EXPECT_EQ(DriverSessionRequest("t", "u", spec),
            R"({"platform":"iOS","applicationType":"IOS_NATIVE","uniqueId":"",)"
            R"("executionLabType":"Hybrid","jwtApiKey":"t","agentUUID":"u"})");
  spec.ExecutionLab = "Cloud";
  spec.MobileSessionID = -2;
  EXPECT_THAT(DriverSessionRequest("t", "u", spec),
              HasSubstr(R"("executionLabType":"Cloud","jwtApiKey":"t","agentUUID":"u",)"
                        R"("mobileSessionId":-2})"));
}

TEST(SessionPayloadTest, TheDeviceComesFromTheFirstOptionsObject) {
  struct Case {
    std::string name;
    std::string settings;
    std::string udid;
  };
  const Case cases[] = {
      {"options object",
       R"({"webDriverCapabilities":[{"capabilityName":"appium:options","capabilityValue":{"udid":"X"}}]})",
       "X"},
      {"text first, object second",
       R"({"webDriverCapabilities":[)"
       R"({"capabilityName":"appium:options","capabilityValue":"{\"udid\":\"T\"}"},)"
       R"({"capabilityName":"appium:options","capabilityValue":{"udid":"Y"}}]})",
       "Y"},
      {"the first object ends the walk",
       R"({"webDriverCapabilities":[)"
       R"({"capabilityName":"appium:options","capabilityValue":{}},)"
       R"({"capabilityName":"appium:options","capabilityValue":{"udid":"Z"}}]})",
       ""},
      {"another name",
       R"({"webDriverCapabilities":[{"capabilityName":"appium:Options",)"
       R"("capabilityValue":{"udid":"X"}}]})",
       ""},
      {"no capabilities", R"({"other":1})", ""},
      {"not an object", R"([1,2])", ""},
      {"null", "null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeviceUDIDFromCaps(c.settings), c.udid);
  }
}

TEST(SessionPayloadTest, TheAppiumURLGoesIntoTheSettings) {
  struct Case {
    std::string settings;
    std::string want;
  };
  const Case cases[] = {
      {R"({"z":1.50,"a":{"y":1,"x":2}})",
       R"({"a":{"y":1,"x":2},"webDriverServerUrl":"http://a","z":1.50})"},
      {R"({"webDriverServerUrl":"old","b":true})", R"({"b":true,"webDriverServerUrl":"http://a"})"},
      {"null", R"({"webDriverServerUrl":"http://a"})"},
      {"[1]", "[1]"},
      {"not json", "not json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(InjectAppiumServerURL(c.settings, "http://a"), c.want);
  }
}

}  // namespace
}  // namespace corvalt::client::session
