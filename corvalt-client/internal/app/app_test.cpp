#include "corvalt-client/internal/app/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "foundation/json/nlohmann.h"
#include "foundation/net/testing/test_certs.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A logger whose JSON lines the test reads back; "<msg> <module>" per entry.
struct Capture {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink,
                                                 log::AtomicLevel(log::Level::kDebug)}}}};

  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : sink->Lines()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<std::string> Messages(const std::string& msg) const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) {
      if (e["msg"] == msg)
        out.push_back(e.contains("module") ? e["module"].get<std::string>() : "");
    }
    return out;
  }
  bool Has(const std::string& msg) const {
    for (const auto& e : Entries()) {
      if (e["msg"] == msg) return true;
    }
    return false;
  }
};

class Root {
 public:
  Root() { fs::create_directories(path_ / "root"); }
  std::string RootDir() const { return (path_ / "root").string(); }
  std::string DataDir() const { return (path_ / "data").string(); }
  void Tool(const std::string& rel) const {
    fs::path p = path_ / "root" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms(0755));
  }

 private:
  corvalt::testing::TempDir path_{"corvalt-app"};
};

config::Config BaseConfig(const Root& root, std::string mode) {
  config::Config cfg;
  cfg.ExecutionMode = std::move(mode);
  cfg.RootDir = root.RootDir();
  cfg.DataDir = root.DataDir();
  cfg.AgentVersion = "9.1.5";
  cfg.GoAgentBinaryPath = root.RootDir() + "/go-agent/corvalt-agent";
  cfg.APIStepSidecar = root.RootDir() + "/go-agent/api-step-sidecar/main.mjs";
  cfg.JavaExecutorJar = root.RootDir() + "/agent.jar";
  cfg.DataRetentionDays = 7;
  cfg.NuvoBrowserBaseURL = "http://127.0.0.1:7979";
  cfg.NuvoManifestURL = "https://assets.example.com/nuvo-browser-agent/v2/manifest.json";
  cfg.StarterHost = "127.0.0.1";
  return cfg;
}

const std::vector<std::string> kMobileRows = {"appium-server", "android-device-listener",
                                              "ios-tunneld", "ios-device-listener",
                                              "device-syncer"};

TEST(ModuleTableTest, RegistrationAndEnablementPerConfiguration) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> tweak;
    bool adb = true;
    bool ios = true;
    std::vector<std::string> registered_not;  // rows left out of the registration
    std::set<std::string> disabled;           // registered rows that do not start
    std::vector<std::string> info_lines;      // "android support disabled" and the like
    bool nuvo_provider = true;
    bool twk_route = false;
  };
  const std::vector<std::string> kAll = {"dispatcher",
                                         "appium-server",
                                         "android-device-listener",
                                         "ios-tunneld",
                                         "ios-device-listener",
                                         "device-syncer",
                                         "api-step-sidecar",
                                         "mock-proxy",
                                         "winappdriver",
                                         "tarnwick",
                                         "agent-web",
                                         "interactive-sessions",
                                         "nuvo-browser-agent",
                                         "provisioning",
                                         "upgrade-checker",
                                         "cleanup",
                                         "log-upload",
                                         "run-scheduler",
                                         "execution-stream",
                                         "heartbeat-scheduler"};
  const Case cases[] = {
      {"mode go",
       [](config::Config&) {},
       true,
       true,
       {},
       {"winappdriver", "tarnwick"},
       {"ios simulator support disabled"}},
      {"mode both",
       [](config::Config& c) { c.ExecutionMode = "both"; },
       true,
       true,
       {},
       {},
       {"ios simulator support disabled"},
       true,
       true},
      {"mobile off",
       [](config::Config& c) { c.IsMobileDisabled = true; },
       true,
       true,
       kMobileRows,
       {"winappdriver", "tarnwick"},
       {}},
      {"no adb, iOS tool present",
       [](config::Config&) {},
       false,
       true,
       {"android-device-listener"},
       {"winappdriver", "tarnwick"},
       {"android support disabled", "ios simulator support disabled"}},
      {"no iOS tool",
       [](config::Config&) {},
       true,
       false,
       {"ios-tunneld", "ios-device-listener"},
       {"winappdriver", "tarnwick"},
       {"ios support disabled", "ios simulator support disabled"}},
      {"retention 0",
       [](config::Config& c) { c.DataRetentionDays = 0; },
       true,
       true,
       {},
       {"winappdriver", "tarnwick", "cleanup"},
       {"ios simulator support disabled"}},
      {"nuvo manifest URL alone",
       [](config::Config& c) { c.NuvoBrowserBaseURL.clear(); },
       true,
       true,
       {},
       {"winappdriver", "tarnwick", "nuvo-browser-agent"},
       {"ios simulator support disabled"},
       false},
      {"no sidecar entry",
       [](config::Config& c) { c.APIStepSidecar.clear(); },
       true,
       true,
       {},
       {"winappdriver", "tarnwick", "api-step-sidecar"},
       {"ios simulator support disabled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    if (c.adb) root.Tool("android/platform-tools/adb");
    if (c.ios) root.Tool("ios/ios");
    config::Config cfg = BaseConfig(root, "go");
    c.tweak(cfg);
    Capture cap;
    App app(cfg, cap.logger, log::AtomicLevel());
    app.RegisterModules();

    std::vector<std::string> expected;
    for (const auto& n : kAll) {
      if (std::find(c.registered_not.begin(), c.registered_not.end(), n) ==
          c.registered_not.end()) {
        expected.push_back(n);
      }
    }
    std::vector<std::string> registered;
    std::set<std::string> disabled;
    for (const auto& m : app.Registry()->Registered()) {
      registered.push_back(m->Name());
      if (!m->Enabled(cfg, {})) disabled.insert(m->Name());
    }
    EXPECT_EQ(registered, expected);
    EXPECT_EQ(disabled, c.disabled);

    std::vector<std::string> infos;
    for (const auto& e : cap.Entries()) {
      if (e["level"] == "info") infos.push_back(e["msg"]);
    }
    EXPECT_EQ(infos, c.info_lines);

    control::Deps deps = app.ControlDeps();
    EXPECT_EQ(deps.Nuvo != nullptr, c.nuvo_provider);
    EXPECT_EQ(deps.TWKEnsure != nullptr, c.twk_route);
    EXPECT_EQ(deps.AppiumURL != nullptr, !cfg.IsMobileDisabled);
    EXPECT_EQ(app.Resources()->Tarnwick != nullptr, c.twk_route);
    EXPECT_EQ(app.SessionHost()->JavaSpawner() != nullptr, c.twk_route);
    EXPECT_NE(app.SessionHost()->GoSpawner(), nullptr);
    EXPECT_EQ(app.WDAForTest() != nullptr, c.ios && !cfg.IsMobileDisabled);
    // The guard of the nuvo asset is held whether or not its module runs.
    EXPECT_NE(app.Provisioner()->GuardOf("nuvo-browser-agent"), nullptr);
    EXPECT_NE(deps.ExecutorCallback, nullptr);
    EXPECT_NE(deps.ActiveCounter, nullptr);
    EXPECT_NE(deps.MockProxy, nullptr);
  }
}

TEST(ModuleTableTest, AConfiguredAdbThatIsMissingDisablesAndroid) {
  Root root;
  root.Tool("android/platform-tools/adb");
  Capture cap;
  config::Config cfg = BaseConfig(root, "go");
  cfg.ADBPath = root.RootDir() + "/elsewhere/adb";
  App app(cfg, cap.logger, log::AtomicLevel());
  app.RegisterModules();
  for (const auto& m : app.Registry()->Registered()) {
    EXPECT_NE(m->Name(), "android-device-listener");
  }
  bool logged = false;
  for (const auto& e : cap.Entries()) {
    if (e["msg"] != "android support disabled") continue;
    logged = true;
    EXPECT_EQ(e["error"], "adb binary not found at " + cfg.ADBPath);
  }
  EXPECT_TRUE(logged);
}

TEST(ModuleTableTest, DeviceEventsReachTheNotificationBeforeTheCoordinator) {
  Root root;
  Capture cap;
  config::Config cfg = BaseConfig(root, "go");
  cfg.IsHeadless = true;
  App app(cfg, cap.logger, log::AtomicLevel());
  app.RegisterModules();
  const devices::Device emulator{
      .UniqueID = "emulator-5554", .OSName = "ANDROID", .IsEmulator = true};
  app.Devices()->Upsert(emulator);
  app.Devices()->Remove("emulator-5554");
  // Back within the grace: the coordinator cancels its teardown, after the notification.
  app.Devices()->Upsert(emulator);
  std::vector<std::string> seen;
  for (const auto& e : cap.Entries()) {
    std::string msg = e["msg"];
    if (msg == "notification") seen.push_back(e["title"].get<std::string>());
    if (msg == "device reconnected within grace; teardown canceled") seen.push_back(msg);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Emulator connected", "Emulator disconnected",
                                            "Emulator connected",
                                            "device reconnected within grace; teardown canceled"}));
}

TEST(ModuleTableTest, MobileOffLeavesTheDeviceRegistryWithoutHooks) {
  Root root;
  Capture cap;
  config::Config cfg = BaseConfig(root, "go");
  cfg.IsMobileDisabled = true;
  App app(cfg, cap.logger, log::AtomicLevel());
  app.RegisterModules();
  app.Devices()->Upsert({.UniqueID = "X"});
  EXPECT_FALSE(cap.Has("notification"));
}

// A module that records how it was stopped; optionally it holds its Stop until the deadline.
class ProbeModule final : public module::Module {
 public:
  ProbeModule(std::string name, std::function<Status(const Context&)> on_start = {},
              bool hold_stop = false)
      : name_(std::move(name)), on_start_(std::move(on_start)), hold_stop_(hold_stop) {}
  bool Enabled(const config::Config&, const module::Capabilities&) const override { return true; }
  std::string Name() const override { return name_; }
  Status Start(const Context& ctx) override {
    return on_start_ ? on_start_(ctx) : Ok();
  }
  Status Stop(const Context& ctx) override {
    if (hold_stop_) {
      // Overruns the deadline: waits for it, then fails.
      ctx.SleepFor(std::chrono::hours(1));
      return Failf("still draining");
    }
    stopped_expired = ctx.Done();
    stopped = true;
    return Ok();
  }
  bool stopped = false;
  bool stopped_expired = false;

 private:
  std::string name_;
  std::function<Status(const Context&)> on_start_;
  bool hold_stop_;
};

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = net::testing::GenerateTestCerts();
    ASSERT_TRUE(certs);
    cert_ = certs->ServerConfig();
    cfg_ = BaseConfig(root_, "go");
    cfg_.StarterPort = 0;                  // any free port
    cfg_.IsHeadless = true;                // the agent web server opens no browser page
    root_.Tool("go-agent/corvalt-agent");  // the dispatcher's start looks for it
  }
  std::string PidFile() const { return root_.DataDir() + "/agent-starter.pid"; }

  Root root_;
  net::TlsConfig cert_;
  config::Config cfg_;
  Capture cap_;
};

TEST_F(RoadTest, AStopSignalDuringStartUpStillServesThenStopsAtOnce) {
  App* self = nullptr;
  Options opts{.catch_signals = false};
  opts.extra_modules.push_back(std::make_shared<ProbeModule>("interrupter", [&](const Context&) {
    self->RequestStop();
    self->RequestStop();  // a second signal changes nothing
    return Ok();
  }));
  App app(cfg_, cap_.logger, log::AtomicLevel(), opts);
  self = &app;
  app.SetServerCert(cert_);
  ASSERT_TRUE(app.Run());
  EXPECT_TRUE(cap_.Has("Corvalt agent started successfully"));
  EXPECT_TRUE(cap_.Has("control server listening"));
  EXPECT_TRUE(cap_.Has("shutdown signal received"));
  auto stopped = cap_.Messages("module stopped");
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped.front(), "interrupter");
  EXPECT_EQ(stopped.back(), "dispatcher");
  EXPECT_FALSE(fs::exists(PidFile()));
}

TEST_F(RoadTest, AModuleFailingOnTheCancellationEndsTheStart) {
  App* self = nullptr;
  Options opts{.catch_signals = false};
  opts.extra_modules.push_back(std::make_shared<ProbeModule>("waiter", [&](const Context& ctx) {
    self->RequestStop();
    return ctx.Check();
  }));
  App app(cfg_, cap_.logger, log::AtomicLevel(), opts);
  self = &app;
  app.SetServerCert(cert_);
  auto st = app.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "start waiter: context canceled");
  EXPECT_FALSE(cap_.Has("Corvalt agent started successfully"));
  EXPECT_EQ(cap_.Messages("module stopped").back(), "dispatcher");
  EXPECT_FALSE(fs::exists(PidFile()));
}

TEST_F(RoadTest, AStopOverrunningTheDeadlineDelaysButDoesNotSkipTheOthers) {
  App* self = nullptr;
  auto early = std::make_shared<ProbeModule>("early");
  Options opts{.stop_timeout = 200ms, .catch_signals = false};
  opts.extra_modules.push_back(early);
  opts.extra_modules.push_back(std::make_shared<ProbeModule>("slow", nullptr, true));
  opts.extra_modules.push_back(std::make_shared<ProbeModule>("interrupter", [&](const Context&) {
    self->RequestStop();
    return Ok();
  }));
  App app(cfg_, cap_.logger, log::AtomicLevel(), opts);
  self = &app;
  app.SetServerCert(cert_);
  ASSERT_TRUE(app.Run());  // the exit code of an orderly stop stays 0
  EXPECT_TRUE(early->stopped);
  EXPECT_TRUE(early->stopped_expired);
  bool warned = false;
  for (const auto& e : cap_.Entries()) {
    if (e["msg"] == "module stop failed" && e["module"] == "slow") {
      warned = e["error"] == "still draining";
    }
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(cap_.Messages("module stopped").back(), "dispatcher");
  EXPECT_FALSE(fs::exists(PidFile()));
}

// A module with a background task, as cleanup and log upload have: `ends_on_cancel` tasks end
// when cancelled; the others ignore it until the test releases them.
class TaskModule final : public module::Module {
 public:
  TaskModule(std::string pid_file, bool ends_on_cancel)
      : pid_file_(std::move(pid_file)), ends_on_cancel_(ends_on_cancel) {}
  bool Enabled(const config::Config&, const module::Capabilities&) const override { return true; }
  std::string Name() const override { return ends_on_cancel_ ? "sweeper" : "stubborn"; }
  Status Start(const Context& ctx) override {
    task_.Start(ctx, [this](const Context& c) {
      if (ends_on_cancel_) {
        c.SleepFor(std::chrono::hours(24));
      } else {
        released_.wait();
      }
      pid_file_at_end = fs::exists(pid_file_);
    });
    return Ok();
  }
  Status Stop(const Context& ctx) override {
    task_.Stop(ctx);
    return Ok();
  }
  void Release() { release_.set_value(); }
  std::atomic<bool> pid_file_at_end{false};

 private:
  std::string pid_file_;
  bool ends_on_cancel_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  lifecycle::BackgroundTask task_;
};

// The stop waits for the background tasks until its deadline and removes the pid file after
// them; a task that ignores the deadline is counted, so the process ends without waiting for it.
TEST_F(RoadTest, BackgroundTasksEndBeforeThePidFileGoes) {
  App* self = nullptr;
  auto sweeper = std::make_shared<TaskModule>(PidFile(), true);
  auto stubborn = std::make_shared<TaskModule>(PidFile(), false);
  // The stubborn task holds the stop for the whole deadline; long enough that the sweeper ends
  // within it on a loaded machine.
  Options opts{.stop_timeout = 1s, .catch_signals = false};
  opts.extra_modules.push_back(stubborn);
  opts.extra_modules.push_back(sweeper);
  opts.extra_modules.push_back(std::make_shared<ProbeModule>("interrupter", [&](const Context&) {
    self->RequestStop();
    return Ok();
  }));
  {
    App app(cfg_, cap_.logger, log::AtomicLevel(), opts);
    self = &app;
    app.SetServerCert(cert_);
    ASSERT_TRUE(app.Run());
    EXPECT_TRUE(sweeper->pid_file_at_end.load());  // it ended while the pid file was still there
    EXPECT_FALSE(fs::exists(PidFile()));
    EXPECT_EQ(lifecycle::TasksPastTheirStop(), 1);
  }
  stubborn->Release();
  ASSERT_TRUE(stubborn->Stop(Context::Background()));  // waits for the task's end
  EXPECT_EQ(lifecycle::TasksPastTheirStop(), 0);
}

TEST_F(RoadTest, AnInvalidModeEndsTheStartBeforeAnythingElse) {
  cfg_.ExecutionMode = "turbo";
  App app(cfg_, cap_.logger, log::AtomicLevel(), Options{.catch_signals = false});
  auto st = app.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(invalid execution mode "turbo" (want java, go, or both))");
  EXPECT_FALSE(fs::exists(root_.DataDir()));
}

TEST_F(RoadTest, ACrashInABackgroundTaskIsLoggedAndTheProcessGoesOn) {
  {
    App app(cfg_, cap_.logger, log::AtomicLevel(), Options{.catch_signals = false});
    app.SafeGo("proxy-selfcorrect", [] { throw std::runtime_error("nil proxy"); });
  }  // joins the task
  bool found = false;
  for (const auto& e : cap_.Entries()) {
    if (e["msg"] == "background task crashed") {
      found = e["task"] == "proxy-selfcorrect" && e["panic"] == "nil proxy";
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(RoadTest, AControlAddressBeyondLoopbackIsWarnedAboutOnce) {
  cfg_.StarterHost = "0.0.0.0";
  App* self = nullptr;
  Options opts{.catch_signals = false};
  opts.extra_modules.push_back(std::make_shared<ProbeModule>("interrupter", [&](const Context&) {
    self->RequestStop();
    return Ok();
  }));
  App app(cfg_, cap_.logger, log::AtomicLevel(), opts);
  self = &app;
  app.SetServerCert(cert_);
  ASSERT_TRUE(app.Run());
  int warnings = 0;
  for (const auto& e : cap_.Entries()) {
    if (e["level"] == "warn" && e.value("host", "") == "0.0.0.0") ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

class CountingBackend final : public dispatch::Backend {
 public:
  std::string Name() const override { return "counting"; }
  Status Start(const dispatch::Services&) override { return Ok(); }
  void SetLogUploader(std::shared_ptr<dispatch::execlog::Uploader>) override {}
  void SetCompletionHandler(std::function<void(const std::string&)>) override {}
  Status Run(const Context&, const dispatch::Environment&, const dispatch::TraceHeaders&,
             const std::string&) override {
    ++active;
    return Ok();
  }
  int ActiveCount() const override { return active; }
  void StopExecutor(const std::string&) override {}
  void StopExecutorWithReason(const std::string&, const std::string&) override {}
  void Stop(const Context&) override {}
  int active = 0;
};

TEST(BusyReporterTest, ARunningChildOrAnOpenSessionMakesTheMachineBusy) {
  auto backend = std::make_shared<CountingBackend>();
  auto dispatcher = std::make_shared<dispatch::Dispatcher>(devices::NewReservations(), backend,
                                                           nullptr, executors::NewExecutors());
  auto sessions = std::make_shared<session::Host>(devices::NewReservations(), session::HostDeps{});
  EXPECT_FALSE(NewBusyReporter(nullptr, nullptr)->Busy());
  EXPECT_FALSE(NewBusyReporter(dispatcher, sessions)->Busy());
  ASSERT_TRUE(dispatcher->Dispatch(Context::Background(), {.EnvironmentResultID = 1}, {}));
  EXPECT_TRUE(NewBusyReporter(dispatcher, nullptr)->Busy());
  EXPECT_FALSE(NewBusyReporter(nullptr, sessions)->Busy());
}

// Keeps what the dispatcher hands the backend.
class RecordingBackend final : public dispatch::Backend {
 public:
  std::string Name() const override { return "recording"; }
  Status Start(const dispatch::Services&) override { return Ok(); }
  void SetLogUploader(std::shared_ptr<dispatch::execlog::Uploader>) override {}
  void SetCompletionHandler(std::function<void(const std::string&)>) override {}
  Status Run(const Context&, const dispatch::Environment& env, const dispatch::TraceHeaders& trace,
             const std::string&) override {
    envs.push_back(env);
    traces.push_back(trace);
    return Ok();
  }
  int ActiveCount() const override { return 0; }
  void StopExecutor(const std::string&) override {}
  void StopExecutorWithReason(const std::string&, const std::string&) override {}
  void Stop(const Context&) override {}
  std::vector<dispatch::Environment> envs;
  std::vector<dispatch::TraceHeaders> traces;
};

TEST(DispatchRoadsTest, PolledAndPushedExecutionsReachTheBackendWhole) {
  webapp::Environment env{
      .EnvironmentResultID = 77,
      .ExecutionRunID = 9001,
      .Name = "checkout",
      .AgentDeviceUUID = "",
      .IosWdaDetails = devices::IosWdaDetails{.WdaPresignedURL = "https://wda",
                                              .XcTestRemoteURL = "https://xc",
                                              .XcTestRunFileURL = "https://run",
                                              .IntegrationAppURL = "https://app"},
      .Runtime = "go",
      .EnvSettings = {.TenantID = "tenant-7"},
      .Raw = R"({"environmentResultId":77})"};
  webapp::TraceHeaders trace{
      .RequestID = "req-1", .TenantSchema = "schema_7", .OriginRequestID = "origin-1"};
  auto backend = std::make_shared<RecordingBackend>();
  auto dispatcher = std::make_shared<dispatch::Dispatcher>(devices::NewReservations(), backend,
                                                           nullptr, executors::NewExecutors());
  // The run poller and the push stream both hand executions to the dispatcher as a sink.
  std::shared_ptr<dispatch::Sink> sink = dispatcher;
  ASSERT_TRUE(sink->Dispatch(Context::Background(), env, trace));
  env.EnvironmentResultID = 78;
  ASSERT_TRUE(sink->Dispatch(Context::Background(), env, trace));
  ASSERT_EQ(backend->envs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "polled" : "pushed");
    const auto& got = backend->envs[i];
    EXPECT_EQ(got.EnvironmentResultID, i == 0 ? 77 : 78);
    EXPECT_EQ(got.ExecutionRunID, 9001);
    EXPECT_EQ(got.Name, "checkout");
    EXPECT_EQ(got.Runtime, "go");
    EXPECT_EQ(got.EnvSettings.TenantID, "tenant-7");
    EXPECT_EQ(got.Raw, R"({"environmentResultId":77})");
    ASSERT_TRUE(got.IosWdaDetails.has_value());
    EXPECT_EQ(got.IosWdaDetails->WdaPresignedURL, "https://wda");
    EXPECT_EQ(got.IosWdaDetails->XcTestRemoteURL, "https://xc");
    EXPECT_EQ(got.IosWdaDetails->XcTestRunFileURL, "https://run");
    EXPECT_EQ(got.IosWdaDetails->IntegrationAppURL, "https://app");
    EXPECT_EQ(backend->traces[i].RequestID, "req-1");
    EXPECT_EQ(backend->traces[i].TenantSchema, "schema_7");
    EXPECT_EQ(backend->traces[i].OriginRequestID, "origin-1");
  }
}

// A data folder that was not there at the configuration's look and that another user of the
// machine makes (or renames into place) right after it gives the start nothing: neither its
// settings nor its identity are read and nothing is logged into it; the start ends with one line.
TEST(MainTest, ADataFolderThatAppearsAfterTheConfigurationsLookIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing folders to another user needs root";
  }
  const auto plant = [](const std::string& at) {
    fs::create_directories(at + "/config");
    // Read, this setting would end the configuration's load with an error of its own.
    std::ofstream(at + "/args.yml") << "CV_STARTER_PORT: \"abc\"\n";
    std::ofstream(at + "/config/agent.properties") << "uuid=theirs\njwt=theirs\n";
    for (const auto& p : {at, at + "/config", at + "/args.yml", at + "/config/agent.properties"}) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    }
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& data, const std::string& theirs)> appear;
  } cases[] = {
      {"made in place", [&](const std::string& data, const std::string&) { plant(data); }},
      {"renamed into place",
       [](const std::string& data, const std::string& theirs) { fs::rename(theirs, data); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvalt::testing::TempDir dir("corvalt-main");
    const std::string data = dir.Join("shared/data");
    const std::string theirs = dir.Join("theirs");
    fs::create_directories(dir.Join("shared"));
    plant(theirs);
    const std::map<std::string, std::string> env = {
        {"HOME", dir.Join("home")},
        {"CV_DATA_DIR", data},
        {"CV_ROOT_DIR", dir.Join("root")},
        {"CV_EXECUTION_MODE", "go"},
        {"CV_APP_SERVER_URL", "http://127.0.0.1:1"},
    };
    std::ostringstream load_err;
    config::LoadOptions load{
        .getenv = [&](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .err = &load_err,
        .executable_path = dir.Join("root/corvalt-client"),
        .after_data_dir_check = [&] { c.appear(data, theirs); },
    };
    ::testing::internal::CaptureStderr();
    const int code = Main({}, load);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, fmt::format("agent: data dir: unsafe data folder: {0} belongs to user 65534, "
                               "not to user 0 running this program (fix: chown 0 {0}, or use a "
                               "private data folder)\n",
                               data));
    EXPECT_EQ(load_err.str(), "");
    EXPECT_FALSE(fs::exists(data + "/logs"));
    EXPECT_FALSE(fs::exists(data + "/agent-starter.pid"));
  }
}

}  // namespace
}  // namespace corvalt::client::app
