#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corvalt-client/internal/session/session.h"
#include "foundation/json/json.h"
#include "foundation/net/server.h"
#include "foundation/os/file.h"
#include "testing/support/run_program.h"

namespace corvalt::client::session {
namespace {

namespace fs = std::filesystem;

// Every start and stop of the recording providers, in order.
using Events = std::vector<std::string>;

class FakeWDA final : public wda::WebDriverAgent {
 public:
  explicit FakeWDA(Events& events) : events_(events) {}
  int MjpegPortFor(const std::string&) override { return mjpeg; }
  Result<std::string> Start(const Context& ctx, const std::string& udid,
                            const devices::IosWdaDetails& details) override {
    events_.push_back("wda start " + udid + " " + details.WdaPresignedURL);
    started_with = ctx;
    if (during_start) during_start();
    if (auto st = ctx.Check(); !st) return Fail(st.error());
    if (error) return Fail(*error);
    return std::string("http://127.0.0.1:8100");
  }
  Result<std::string> Restart(const Context&, const std::string& udid,
                              const devices::IosWdaDetails&) override {
    return Failf("no restart of {} in runs and sessions", udid);
  }
  Result<std::string> StartInstalled(const Context& ctx, const std::string& udid) override {
    events_.push_back("wda start-installed " + udid);
    started_with = ctx;
    if (error) return Fail(*error);
    return std::string("http://127.0.0.1:8101");
  }
  void Stop(const std::string& udid) override { events_.push_back("wda stop " + udid); }

  int mjpeg = 0;
  std::optional<Error> error;
  std::function<void()> during_start;
  std::optional<Context> started_with;

 private:
  Events& events_;
};

// A Windows driver that records its starts and stops as "<name> start" and "<name> stop", each
// with the start's number when `numbered` (a driver per run rather than a resident one).
class FakeDriver final : public control::WindowsDriver {
 public:
  FakeDriver(Events& events, std::string name, int port, bool numbered)
      : events_(events), name_(std::move(name)), port_(port), numbered_(numbered) {}
  Result<Started> StartForRun(const Context& ctx) override {
    const std::string n = numbered_ ? " " + std::to_string(++starts_) : "";
    events_.push_back(name_ + " start" + n);
    started_with = ctx;
    if (error) return Fail(*error);
    return Started{"127.0.0.1", port_, [this, n] { events_.push_back(name_ + " stop" + n); }};
  }

  std::optional<Error> error;
  std::optional<Context> started_with;

 private:
  Events& events_;
  const std::string name_;
  const int port_;
  const bool numbered_;
  int starts_ = 0;
};

class FakeAppium final : public control::AppiumURLProvider {
 public:
  std::string URL() const override { return url; }
  std::string url;
};

class FakeSidecar final : public SidecarProvider {
 public:
  std::string Addr() const override { return "127.0.0.1:9000"; }
};

class ResourcesTest : public ::testing::Test {
 protected:
  ResourcesTest() {
    config::Config cfg;
    cfg.RootDir = "/opt/cv";
    res_ = NewResources(devices::NewRegistry(), cfg, dir_.Join("temp"));
    res_->Devices->Upsert({.UniqueID = "ios-1", .OSName = "IOS"});
    res_->Devices->Upsert({.UniqueID = "ios-sim", .OSName = "IOS", .IsEmulator = true});
    res_->Devices->Upsert({.UniqueID = "and-1",
                           .OSName = "ANDROID",
                           .BrowserList = {{"Chrome", "120.0.6099.43", 64, 120, ""}}});
    res_->SetMobile(appium_, wda_);
  }

  // A run's environment with its raw JSON.
  static webapp::Environment Run(std::string udid, std::string raw, bool wda_details = false) {
    webapp::Environment env;
    env.EnvironmentResultID = 42;
    env.AgentDeviceUUID = std::move(udid);
    env.Raw = std::move(raw);
    if (wda_details) env.IosWdaDetails = devices::IosWdaDetails{.WdaPresignedURL = "https://wda"};
    return env;
  }
  std::string Payload() const { return os::ReadFile(path_, 1 << 20).value_or("<none>"); }

  testing::TempDir dir_;
  fs::path path_ = dir_.Join("run.json");
  Events events_;
  std::shared_ptr<FakeWDA> wda_ = std::make_shared<FakeWDA>(events_);
  std::shared_ptr<FakeDriver> wad_ = std::make_shared<FakeDriver>(events_, "wad", 4723, true);
  std::shared_ptr<FakeDriver> twk_ = std::make_shared<FakeDriver>(events_, "twk", 4725, false);
  std::shared_ptr<FakeAppium> appium_ = std::make_shared<FakeAppium>();
  std::shared_ptr<SharedResources> res_;
};

TEST_F(ResourcesTest, AndroidRunGetsAppiumBrowserVersionAndDriverFolder) {
  appium_->url = "http://127.0.0.1:4723";
  res_->Config.AssetProxyURL = "https://assets.example";
  res_->SetSidecar(std::make_shared<FakeSidecar>());
  auto prepared = res_->PreparePayload(
      Context::Background(),
      Run("and-1", R"({"envSettings":{"browser":"Chrome"},"applicationType":"ANDROID"})"), path_,
      true);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(Payload(),
            R"({"applicationType":"ANDROID","envSettings":{"browser":"Chrome",)"
            R"("browserVersion":"120","mobileWebDriverExecutableDir":"/opt/cv/drivers"},)"
            R"("shared_resources":{"appium_url":"http://127.0.0.1:4723",)"
            R"("adb":{"host":"127.0.0.1","port":5037},"device_udid":"and-1",)"
            R"("asset_proxy_url":"https://assets.example",)"
            R"("api_sidecar_url":"http://127.0.0.1:9000"},)"
            R"("webDriverSettings":{"webDriverServerUrl":"http://127.0.0.1:4723"}})");
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
  prepared->Cleanup();  // nothing was started
  EXPECT_TRUE(events_.empty());
}

TEST_F(ResourcesTest, DeviceRunEditsFollowTheSelectedBrowser) {
  struct Case {
    const char* name;
    std::string udid;
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {"no browser selected", "and-1", R"({"envSettings":{"x":1}})",
       R"({"envSettings":{"x":1},"shared_resources":{"device_udid":"and-1"}})"},
      {"Firefox has no device version", "and-1", R"({"envSettings":{"browser":"firefox"}})",
       R"({"envSettings":{"browser":"firefox","mobileWebDriverExecutableDir":"/opt/cv/drivers"},)"
       R"("shared_resources":{"device_udid":"and-1"}})"},
      {"iOS device has no version", "ios-1", R"({"envSettings":{"browser":"Safari"}})",
       R"({"envSettings":{"browser":"Safari","mobileWebDriverExecutableDir":"/opt/cv/drivers"},)"
       R"("shared_resources":{"device_udid":"ios-1","ios":{}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = res_->PreparePayload(Context::Background(), Run(c.udid, c.raw), path_, true);
    ASSERT_TRUE(prepared) << prepared.error().Message();
    EXPECT_EQ(Payload(), c.want);
  }
}

TEST_F(ResourcesTest, HelpersStopOnceInReverseOrder) {
  res_->SetWindows(wad_, twk_);
  wda_->mjpeg = 9100;
  auto prepared = res_->PreparePayload(
      Context::Background(), Run("ios-1", R"({"applicationType":"WINDOWS"})", true), path_, true);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(Payload(), R"({"applicationType":"WINDOWS","shared_resources":{"device_udid":"ios-1",)"
                       R"("ios":{"wda_port":8100,"mjpeg_port":9100},)"
                       R"("windows":{"winappdriver_url":"http://127.0.0.1:4723"}}})");
  EXPECT_EQ(events_, (Events{"wda start ios-1 https://wda", "wad start 1"}));
  prepared->Cleanup();
  prepared->Cleanup();
  EXPECT_EQ(events_,
            (Events{"wda start ios-1 https://wda", "wad start 1", "wad stop 1", "wda stop ios-1"}));
}

TEST_F(ResourcesTest, TarnwickFailureStopsTheWebDriverAgentAndWritesNothing) {
  res_->SetWindows(wad_, twk_);
  twk_->error = Error::New("tarnwick not reachable");
  auto prepared = res_->PreparePayload(
      Context::Background(), Run("ios-1", R"({"applicationType":"WINDOWS_ADVANCED"})", true), path_,
      true);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Message(), "tarnwick not reachable");
  EXPECT_EQ(events_, (Events{"wda start ios-1 https://wda", "twk start", "wda stop ios-1"}));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
  ASSERT_TRUE(wda_->started_with);
  EXPECT_TRUE(wda_->started_with->Done());
}

TEST_F(ResourcesTest, FailedWriteLeavesNoHelperRunning) {
  res_->SetWindows(wad_, twk_);
  auto prepared = res_->PreparePayload(Context::Background(),
                                       Run("ios-1", R"({"applicationType":"WINDOWS_UFT"})", true),
                                       dir_.Join("missing/run.json"), true);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Message().rfind("write payload: ", 0), 0u)
      << prepared.error().Message();
  EXPECT_EQ(events_,
            (Events{"wda start ios-1 https://wda", "wad start 1", "wad stop 1", "wda stop ios-1"}));
}

TEST_F(ResourcesTest, WebDriverAgentFailureStartsNothingElse) {
  res_->SetWindows(wad_, twk_);
  wda_->error = Error::New("no developer image");
  auto prepared = res_->PreparePayload(
      Context::Background(), Run("ios-1", R"({"applicationType":"WINDOWS"})", true), path_, true);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Message(), "start wda: no developer image");
  EXPECT_EQ(events_, (Events{"wda start ios-1 https://wda"}));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ResourcesTest, WebDriverAgentOnlyForRunsWithDetailsAndNotOnARegisteredEmulator) {
  struct Case {
    const char* name;
    std::string udid;
    bool details;
    Events want;
    std::string block;
  };
  const Case cases[] = {
      {"unknown device still starts",
       "ios-9",
       true,
       {"wda start ios-9 https://wda"},
       R"({"device_udid":"ios-9"})"},
      {"registered emulator skipped", "ios-sim", true, {}, R"({"device_udid":"ios-sim","ios":{}})"},
      {"no details", "ios-1", false, {}, R"({"device_udid":"ios-1","ios":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    auto prepared =
        res_->PreparePayload(Context::Background(), Run(c.udid, "{}", c.details), path_, true);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(events_, c.want);
    EXPECT_EQ(Payload(), R"({"shared_resources":)" + c.block + "}");
  }
}

TEST_F(ResourcesTest, WindowsRunWithoutProviderGetsNoWindowsMember) {
  auto prepared = res_->PreparePayload(
      Context::Background(), Run("", R"({"applicationType":"WINDOWS_UFT"})"), path_, false);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(Payload(), R"({"applicationType":"WINDOWS_UFT","shared_resources":{}})");
  EXPECT_TRUE(events_.empty());
}

TEST_F(ResourcesTest, EndingTheDispatchContextStopsNoHelperOfAStartedRun) {
  res_->SetWindows(wad_, twk_);
  auto dispatch = Context::Background().WithCancel();
  auto prepared = res_->PreparePayload(
      dispatch.ctx, Run("ios-1", R"({"applicationType":"WINDOWS"})", true), path_, true);
  ASSERT_TRUE(prepared);
  dispatch.cancel();
  ASSERT_TRUE(wda_->started_with && wad_->started_with);
  EXPECT_FALSE(wda_->started_with->Done());
  EXPECT_FALSE(wad_->started_with->Done());
  EXPECT_EQ(events_.size(), 2u);
  prepared->Cleanup();
  EXPECT_TRUE(wda_->started_with->Done());
  EXPECT_TRUE(wad_->started_with->Done());
}

TEST_F(ResourcesTest, EndingTheDispatchContextCutsAStartShort) {
  auto dispatch = Context::Background().WithCancel();
  wda_->during_start = dispatch.cancel;
  auto prepared = res_->PreparePayload(dispatch.ctx, Run("ios-1", "{}", true), path_, true);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Message().rfind("start wda: ", 0), 0u);
  EXPECT_FALSE(fs::exists(path_));
}

TEST(IsDebugRunTest, TopLevelFlagsOnly) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"runInWebDebug":true})", true},
      {R"({"runInMobileDebug": true, "x": 1})", true},
      {R"({"runInWebDebug":false,"runInMobileDebug":false})", false},
      {R"({"runInWebDebug":"true"})", false},
      {R"({"nested":{"runInWebDebug":true}})", false},
      {R"([{"runInWebDebug":true}])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(IsDebugRun(raw), want) << raw;
}

TEST(DebuggerEnvTest, WritesTheKeyPairOnceAndKeepsTheFirstOutcome) {
  testing::TempDir dir;
  auto res = NewResources(nullptr, {}, dir.Join("temp"));
  res->SetDebuggerCert("CERT", "KEY");
  auto env = res->DebuggerEnv();
  ASSERT_TRUE(env) << env.error().Message();
  fs::path folder = fs::path(dir.Join("temp")) / "debugger";
  EXPECT_EQ(*env,
            (std::vector<std::string>{"CV_DEBUGGER_ENABLED=true",
                                      "CV_TLS_CERT_PATH=" + (folder / "server.crt").string(),
                                      "CV_TLS_KEY_PATH=" + (folder / "server.key").string()}));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* name : {"server.crt", "server.key"}) {
    EXPECT_EQ(fs::status(folder / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(*os::ReadFile(folder / "server.key", 64), "KEY");
  fs::remove_all(folder);
  EXPECT_EQ(*res->DebuggerEnv(), *env);
  EXPECT_FALSE(fs::exists(folder));  // not written again
}

TEST(DebuggerEnvTest, FailuresAreKeptForTheProcess) {
  testing::TempDir dir;
  auto missing = NewResources(nullptr, {}, dir.Join("temp"));
  EXPECT_EQ(missing->DebuggerEnv().error().Message(), "no starter cert configured");
  missing->SetDebuggerCert("CERT", "KEY");
  EXPECT_EQ(missing->DebuggerEnv().error().Message(), "no starter cert configured");

  std::ofstream(dir.Join("file")) << "x";
  auto blocked = NewResources(nullptr, {}, dir.Join("file"));  // temp is a file
  blocked->SetDebuggerCert("CERT", "KEY");
  auto first = blocked->DebuggerEnv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message().rfind("create cert dir: ", 0), 0u) << first.error().Message();
  fs::remove(dir.Join("file"));
  auto second = blocked->DebuggerEnv();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), first.error().Message());
  EXPECT_FALSE(fs::exists(dir.Join("file")));
}

TEST_F(ResourcesTest, SessionWindowsDriversBelongToTheSessionThatStartedThem) {
  res_->SetWindows(wad_, twk_);
  auto a = res_->SessionShared(Context::Background(), "session-1", "", "Windows", "WINDOWS", {});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Json(), R"({"windows":{"winappdriver_url":"http://127.0.0.1:4723"}})");
  // A mobile session leaves A's drivers alone, and closing it stops nothing.
  ASSERT_TRUE(
      res_->SessionShared(Context::Background(), "session-2", "and-1", "Android", "ANDROID", {}));
  res_->StopSessionWindows("session-2");
  EXPECT_EQ(events_, (Events{"wad start 1"}));
  // A session with drivers of its own replaces A's.
  ASSERT_TRUE(
      res_->SessionShared(Context::Background(), "session-3", "", "Windows", "WINDOWS_UFT", {}));
  EXPECT_EQ(events_, (Events{"wad start 1", "wad start 2", "wad stop 1"}));
  res_->StopSessionWindows("session-1");  // no longer the owner
  EXPECT_EQ(events_.size(), 3u);
  res_->StopSessionWindows("session-3");
  res_->StopSessionWindows("session-3");
  EXPECT_EQ(events_, (Events{"wad start 1", "wad start 2", "wad stop 1", "wad stop 2"}));
}

TEST_F(ResourcesTest, SessionBlockAndErrors) {
  res_->SetWindows(wad_, twk_);
  res_->Config.NuvoBrowserBaseURL = "http://nuvo.local";
  wda_->mjpeg = 9100;
  auto ios = res_->SessionShared(Context::Background(), "session-1", "ios-1", "ios", "IOS",
                                 devices::IosWdaDetails{});
  ASSERT_TRUE(ios);
  EXPECT_EQ(ios->Json(), R"({"device_udid":"ios-1","ios":{"wda_port":8101,"mjpeg_port":9100},)"
                         R"("nuvo_url":"http://nuvo.local"})");
  EXPECT_EQ(events_, (Events{"wda start-installed ios-1"}));
  res_->StopSessionWDA("ios-1");
  EXPECT_TRUE(wda_->started_with->Done());

  events_.clear();
  ASSERT_TRUE(res_->SessionShared(Context::Background(), "session-2", "ios-1", "iOS", "IOS",
                                  devices::IosWdaDetails{.WdaPresignedURL = "https://wda"}));
  EXPECT_EQ(events_, (Events{"wda start ios-1 https://wda"}));

  wda_->error = Error::New("tunnel down");
  EXPECT_EQ(
      res_->SessionShared(Context::Background(), "s", "ios-1", "IOS", "", {}).error().Message(),
      "start wda for session: tunnel down");
  wad_->error = Error::New("port busy");
  EXPECT_EQ(res_->SessionShared(Context::Background(), "s", "", "Windows", "WINDOWS", {})
                .error()
                .Message(),
            "start winappdriver for session: port busy");
  twk_->error = Error::New("no driver");
  EXPECT_EQ(res_->SessionShared(Context::Background(), "s", "", "Windows", "WINDOWS_ADVANCED", {})
                .error()
                .Message(),
            "start tarnwick for session: no driver");
}

}  // namespace
}  // namespace corvalt::client::session
