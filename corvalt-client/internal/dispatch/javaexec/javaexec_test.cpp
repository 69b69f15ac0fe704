// The Java test engine backend under the dispatcher, with a real JVM running the stand-in engine
// (testing/fakes/testengine) that records its command line, environment and payload and exits
// as its payload tells it, and the fake web application for the back-stops.
#include "corvalt-client/internal/dispatch/javaexec/javaexec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>

#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/executors/executors.h"
#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/tarnwick/tarnwick.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/json/nlohmann.h"
#include "foundation/os/file.h"
#include "foundation/os/host.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/captured_log.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::dispatch::javaexec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeWebApp;
using nlohmann::json;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr auto kWait = 60s;

class CompletionSink final : public executors::ExecutorSink {
 public:
  void Announce(const std::string&, int64_t, executors::EndpointMap) override {}
  void Clear(const std::string& id) override {
    std::lock_guard lock(mu_);
    cleared_.push_back(id);
    cv_.notify_all();
  }
  bool WaitCleared(const std::string& id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      return std::find(cleared_.begin(), cleared_.end(), id) != cleared_.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> cleared_;
};

// A Windows driver that cannot be started.
class BrokenDriver final : public control::WindowsDriver {
 public:
  explicit BrokenDriver(std::string error) : error_(std::move(error)) {}
  Result<Started> StartForRun(const Context&) override { return Fail(Error::New(error_)); }

 private:
  const std::string error_;
};

TEST(JavaCommandTest, ArgumentsInOrder) {
  struct Case {
    const char* name;
    std::string jvm_args, additional, non_proxy, trust_store;
    std::optional<egress::Strategy> strategy;
    std::vector<std::string> want_middle;  // between the leading option and "-cp"
  };
  egress::Strategy direct;
  direct.name = "direct";
  direct.kind = egress::StrategyKind::kDirect;
  const std::vector<Case> cases = {
      {"no extras", "", "", "", "", std::nullopt, {}},
      {"words split at runs of blanks",
       "-Xmx512m  -Dfoo=bar",
       " -Da=1\t -Db=2 ",
       "",
       "",
       std::nullopt,
       {"-Xmx512m", "-Dfoo=bar", "-Da=1", "-Db=2"}},
      {"non-proxy hosts joined by bars",
       "",
       "",
       "a.example; b.example|c.example",
       "",
       direct,
       {"-Dhttp.nonProxyHosts=a.example|b.example|c.example",
        "-Dhttps.nonProxyHosts=a.example|b.example|c.example"}},
      {"trust store type",
       "",
       "",
       "",
       "Windows-ROOT",
       direct,
       {"-Djavax.net.ssl.trustStoreType=Windows-ROOT"}},
      {"no selector: no proxy properties", "", "", "a.example", "PKCS12", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.JavaExecutorJar = "/opt/cv/test-engine-executor/test-engine-executor.jar";
    cfg.RootDir = "/opt/cv";
    cfg.JavaExecutorJVMArgs = c.jvm_args;
    cfg.AdditionalJVMArgs = c.additional;
    cfg.NonProxyHosts = c.non_proxy;
    cfg.TrustStoreType = c.trust_store;
    std::vector<std::string> want = {"-XX:TieredStopAtLevel=1"};
    want.insert(want.end(), c.want_middle.begin(), c.want_middle.end());
    want.insert(want.end(),
                {"-cp", "/opt/cv/test-engine-executor/test-engine-executor.jar:/opt/cv/lib/*",
                 "com.corvalt.testengine.executor.TestEngineExecutor"});
    EXPECT_THAT(Arguments(cfg, c.strategy), ElementsAreArray(want)) << c.name;
  }
  config::Config cfg;
  EXPECT_EQ(JavaBin(cfg), "java");
  cfg.JavaHome = "/opt/cv/jre";
  EXPECT_EQ(JavaBin(cfg), "/opt/cv/jre/bin/java");
}

// The installed JDK's home: the folder above the "bin" that holds the real java program.
std::string JavaHome() {
  std::error_code ec;
  auto java = fs::canonical("/usr/bin/java", ec);
  return ec ? std::string() : java.parent_path().parent_path().string();
}

class JavaBackendTest : public ::testing::Test {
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
    if (!fs::exists(testing::BuildPath("bin/fake-testengine.jar"))) {
      GTEST_SKIP() << "no JDK: the stand-in engine was not built";
    }
    ASSERT_NE(web_fake_, nullptr);
    ASSERT_TRUE(web_fake_->Reset());
    ASSERT_TRUE(
        web_fake_->SetClientScenario(R"({"agents": [{"uuid": "agent-1", "token": "token-1"}]})"));
    fs::create_directories(dir_ / "data/config");
    fs::create_directories(dir_ / "root/lib");
    // The client makes its data folders when it starts.
    fs::create_directories(dir_ / "data/pending_executions");
    fs::create_directories(dir_ / "dump");
    ::setenv("FAKE_AGENT_DUMP_DIR", (dir_ / "dump").c_str(), 1);
    vars_ = {{"CV_EXECUTION_MODE", "both"},
             {"CV_DATA_DIR", (dir_ / "data").string()},
             {"CV_ROOT_DIR", (dir_ / "root").string()},
             {"CV_JAVA_EXECUTOR_JAR", testing::BuildPath("bin/fake-testengine.jar")},
             {"CV_JAVA_HOME", JavaHome()},
             {"CV_APP_SERVER_URL", web_fake_->URL()},
             {"CV_STARTER_PORT", "8585"},
             {"CV_JAVA_EXECUTOR_JVM_ARGS", "-Xss1m  -Dcv.one=1"},
             {"CV_ADDITIONAL_JVM_ARGS", "-Dcv.two=2"},
             {"CV_NON_PROXY_HOSTS", "a.example; b.example|c.example"},
             {"HOME", (dir_ / "home").string()}};
    LoadConfig();
  }
  void LoadConfig() {
    auto cfg =
        config::LoadFrom({}, {.getenv = [this](const std::string& k) -> std::optional<std::string> {
                           auto it = vars_.find(k);
                           if (it == vars_.end()) return std::nullopt;
                           return it->second;
                         }});
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg_ = *cfg;
  }
  void TearDown() override {
    // As the client shuts down: the backends stop and the executor log uploads drain. A
    // dispatcher dropped without it lets a worker still uploading go on while the process exits.
    if (dispatcher_) {
      EXPECT_TRUE(dispatcher_->Stop(Context::Background()));
    }
    dispatcher_.reset();
    backend_.reset();
    ::unsetenv("FAKE_AGENT_DUMP_DIR");
    if (HasFailure()) std::printf("%s\n", cap_.sink->Text().c_str());
  }

  void Start(std::shared_ptr<control::WindowsDriver> winappdriver = nullptr,
             std::shared_ptr<control::WindowsDriver> tarnwick = nullptr,
             std::shared_ptr<egress::Selector> sel = nullptr) {
    auto http = std::make_shared<httpclient::Client>(
        httpclient::Options{.wait = [](const Context&, SteadyClock::duration) { return true; }});
    auto web = webapp::New(web_fake_->URL(), http, {});
    auto id = identity::New(log::Logger(), web, cfg_);
    ASSERT_TRUE(id->Register("agent-1", "token-1"));
    Services deps;
    deps.Config = cfg_;
    deps.Log = cap_.logger;
    deps.HTTP = http;
    deps.Webapp = web;
    deps.Identity = id;
    resources_ = session::NewResources(devices::NewRegistry(), cfg_, (dir_ / "tmp").string());
    if (winappdriver || tarnwick) resources_->SetWindows(winappdriver, tarnwick);
    backend_ = NewBackend(std::move(sel), resources_, goexec::Options{.stop_grace = 5s});
    dispatcher_ = std::make_unique<Dispatcher>(reservations_, nullptr, backend_, sink_, deps);
    ASSERT_TRUE(dispatcher_->Start(Context::Background()));
  }

  Status Dispatch(int64_t id, json extra = json::object()) {
    json payload = {{"environmentResultId", id},
                    {"executionRunId", 77},
                    {"name", "Desktop"},
                    {"runtime", "java"},
                    {"envSettings", {{"tenant_id", "t1"}}}};
    payload.update(extra);
    auto env = webapp::DecodeEnvironment(payload.dump());
    EXPECT_TRUE(env) << env.error().Message();
    if (!env) return Fail(env.error());
    return dispatcher_->Dispatch(Context::Background(), *env,
                                 TraceHeaders{.RequestID = "req-1", .TenantSchema = "schema-1"});
  }

  json WaitDump(const std::string& exec_uuid) {
    const fs::path p = dir_ / "dump" / (exec_uuid + ".java.json");
    for (auto until = SteadyClock::now() + kWait; SteadyClock::now() < until;) {
      if (fs::exists(p)) return json::parse(os::ReadFile(p, 64 << 20).value_or("{}"));
      std::this_thread::sleep_for(20ms);
    }
    return json();
  }

  std::vector<json> Stops() {
    auto s = web_fake_->ClientState();
    EXPECT_TRUE(s);
    return json::parse(s.value_or("{}")).value("stops", json::array()).get<std::vector<json>>();
  }

  static inline FakeWebApp* web_fake_ = nullptr;
  corvalt::testing::TempDir dir_{"javaexec-test"};
  std::map<std::string, std::string> vars_;
  config::Config cfg_;
  corvalt::testing::CapturedLog cap_;
  std::shared_ptr<devices::Reservations> reservations_ = devices::NewReservations();
  std::shared_ptr<CompletionSink> sink_ = std::make_shared<CompletionSink>();
  std::shared_ptr<session::SharedResources> resources_;
  std::shared_ptr<goexec::Backend> backend_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(JavaBackendTest, ACleanRunGetsTheEnginesCommandLineEnvironmentAndPayload) {
  Start();
  ASSERT_TRUE(Dispatch(501, {{"fakeMarker", "m-1"}}));
  auto dump = WaitDump("501");
  ASSERT_TRUE(dump.is_object());
  ASSERT_TRUE(sink_->WaitCleared("501"));

  // The JVM's own arguments as it saw them, then the class path and the main class.
  const std::vector<std::string> want_jvm = {"-XX:TieredStopAtLevel=1", "-Xss1m", "-Dcv.one=1",
                                             "-Dcv.two=2"};
  auto args = dump["arguments"].get<std::vector<std::string>>();
  ASSERT_GE(args.size(), want_jvm.size() + 3);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4), want_jvm);
  EXPECT_EQ(args[args.size() - 1], "com.corvalt.testengine.executor.TestEngineExecutor");
  EXPECT_EQ(args[args.size() - 2], cfg_.JavaExecutorJar + ":" + (dir_ / "root/lib/*").string());
  EXPECT_EQ(args[args.size() - 3], "-cp");
  EXPECT_EQ(dump["classPath"], cfg_.JavaExecutorJar + ":" + (dir_ / "root/lib/*").string());
  EXPECT_EQ(dump["cwd"], fs::canonical(dir_ / "root").string());
  EXPECT_EQ(dump["command"], JavaHome() + "/bin/java");

  const json& env = dump["env"];
  EXPECT_EQ(env["CV_TEST_ENGINE_MODE"], "executor");
  EXPECT_EQ(env["CV_AGENT_MODE"], "executor");
  EXPECT_EQ(env["CV_LOCAL_EXECUTION"], "true");
  EXPECT_EQ(env["CV_EXEC_UUID"], "501");
  EXPECT_EQ(env["CV_TENANT_SCHEMA"], "schema-1");
  EXPECT_EQ(env["CV_TRACE_REQUEST_ID"], "req-1");
  EXPECT_EQ(env["CV_TRACE_ORIGIN_REQUEST_ID"], "");
  EXPECT_EQ(env["CV_STARTER_CALLBACK"],
            "https://" + cfg_.AgentLocalHost + ":8585/internal/executor/announce");
  EXPECT_EQ(env["CV_LOCALHOST_NAME"], os::Hostname().value_or(""));
  EXPECT_EQ(env["CV_ROOT_DIR"], (dir_ / "root").string());
  EXPECT_FALSE(env.contains("ANDROID_HOME"));
  EXPECT_FALSE(env.contains("HTTPS_PROXY"));
  EXPECT_FALSE(env.contains("NO_PROXY"));
  auto payload = json::parse(dump["payload"].get<std::string>());
  EXPECT_EQ(payload["fakeMarker"], "m-1");
  EXPECT_EQ(payload["environmentResultId"], 501);

  EXPECT_TRUE(Stops().empty());
  EXPECT_EQ(cap_.Count("java executor spawned"), 1u);
  EXPECT_EQ(cap_.Count("java executor exited cleanly"), 1u);
}

TEST_F(JavaBackendTest, AFailingEngineGetsTheFailureBackstop) {
  Start();
  auto st = Dispatch(502, {{"fakeEngineExit", 5}});
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(sink_->WaitCleared("502"));
  auto stops = Stops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["id"], 502);
  EXPECT_EQ(stops[0]["result"], "FAILURE");
  EXPECT_EQ(stops[0]["message"], "executor exited without posting a result: exit status 5");
  ASSERT_EQ(cap_.Count("java executor exited with error"), 1u);
  EXPECT_GE(cap_.Count("java executor output (tail)"), 1u);  // the stand-in's "ready"
}

TEST_F(JavaBackendTest, FailedWindowsPreparationsEndTheDispatch) {
  Start(std::make_shared<BrokenDriver>(
            "winappdriver not reachable at 127.0.0.1:4723: connection refused"),
        std::make_shared<BrokenDriver>("tarnwick exe not provisioned"));
  // Windows advanced: the run is ended on the platform at once.
  auto st = Dispatch(503, {{"applicationType", "WINDOWS_ADVANCED"}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("tarnwick exe not provisioned"));
  auto stops = Stops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["id"], 503);
  EXPECT_EQ(stops[0]["result"], "FAILURE");
  EXPECT_EQ(stops[0]["message"],
            "executor exited without posting a result: tarnwick exe not provisioned");

  // WinAppDriver types: only the dispatch fails.
  st = Dispatch(504, {{"applicationType", "WINDOWS"}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("winappdriver not reachable at 127.0.0.1:4723"));
  EXPECT_EQ(Stops().size(), 1u);
  EXPECT_EQ(cap_.Count("java executor spawned"), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "dump/503.java.json"));
  EXPECT_FALSE(fs::exists(dir_ / "dump/504.java.json"));
}

// A Windows advanced run: the resident Tarnwick (a fake driver under the install root) is started
// on demand and named in the payload the engine reads.
TEST_F(JavaBackendTest, AWindowsAdvancedRunGetsTheResidentTarnwickInItsPayload) {
  const fs::path bin = tarnwick::Module::Program((dir_ / "root").string());
  fs::create_directories(bin.parent_path());
  std::ofstream(bin) << "#!/bin/sh\nexec node '"
                     << testing::SourcePath("testing/fakes/windriver/fake-windriver.mjs")
                     << "' \"$@\"\n";
  ::chmod(bin.c_str(), 0755);
  fs::create_directories(dir_ / "driver");
  ::setenv("FAKE_DRIVER_DIR", (dir_ / "driver").c_str(), 1);
  const int port = testing::UnusedFixedPort();
  ASSERT_NE(port, 0);
  config::Config twk_cfg = cfg_;
  twk_cfg.TarnwickPort = port;
  twk_cfg.TWKGracefulShutdown = false;
  auto twk = std::make_shared<tarnwick::Module>(twk_cfg, cap_.logger);
  ASSERT_TRUE(twk->Start(Context::Background()));

  // Only the resident Tarnwick driver of a real module; WinAppDriver is not installed.
  Start(
      std::make_shared<BrokenDriver>("winappdriver not reachable at 127.0.0.1:4723: not installed"),
      twk);
  auto st = Dispatch(505, {{"applicationType", "WINDOWS_ADVANCED"}});
  ASSERT_TRUE(st) << st.error().Message();
  auto dump = WaitDump("505");
  ASSERT_TRUE(dump.is_object());
  ASSERT_TRUE(sink_->WaitCleared("505"));
  auto payload = json::parse(dump["payload"].get<std::string>());
  EXPECT_EQ(payload["shared_resources"]["windows"],
            json({{"tarnwick", {{"host", "127.0.0.1"}, {"port", port}}}}))
      << payload.dump();
  EXPECT_TRUE(Stops().empty());
  // The run's end leaves the driver running; the module's stop ends it.
  ASSERT_EQ(cap_.Count("daemon ready"), 1u);
  const int pid = cap_.Entries("daemon ready")[0]["pid"];
  EXPECT_TRUE(os::ProcessExists(pid));
  ASSERT_TRUE(twk->Stop(Context::Background()));
  EXPECT_FALSE(os::ProcessExists(pid));
  ::unsetenv("FAKE_DRIVER_DIR");
}

TEST_F(JavaBackendTest, AMissingJarFailsTheStartAndTheDefaultRuntimeIsGo) {
  vars_["CV_JAVA_EXECUTOR_JAR"] = (dir_ / "root/test-engine-executor/none.jar").string();
  vars_["CV_GO_AGENT_BINARY_PATH"] = testing::BuildPath("bin/fake-corvalt-agent");
  LoadConfig();
  auto b = NewBackend(nullptr, nullptr);
  EXPECT_EQ(b->Name(), "java test engine launch");
  Services deps;
  deps.Config = cfg_;
  auto st = b->Start(deps);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "java executor jar not found at \"" + cfg_.JavaExecutorJar +
                                      "\": stat " + cfg_.JavaExecutorJar +
                                      ": No such file or directory");

  // Under the dispatcher: dropped with a warning, and a run that names no runtime goes to the
  // execution agent.
  auto http = std::make_shared<httpclient::Client>(httpclient::Options{});
  deps.Log = cap_.logger;
  deps.Webapp = webapp::New(web_fake_->URL(), http, {});
  deps.HTTP = http;
  auto go = std::make_shared<goexec::Backend>(nullptr, nullptr);
  dispatcher_ = std::make_unique<Dispatcher>(reservations_, go, b, sink_, deps);
  ASSERT_TRUE(dispatcher_->Start(Context::Background()));
  EXPECT_EQ(cap_.Count("java executor unavailable; java-routed runs will fail"), 1u);
  json payload = {{"environmentResultId", 601}, {"executionRunId", 77}, {"name", "Chrome"}};
  auto env = webapp::DecodeEnvironment(payload.dump());
  ASSERT_TRUE(env);
  ASSERT_TRUE(dispatcher_->Dispatch(Context::Background(), *env, {}));
  ASSERT_TRUE(sink_->WaitCleared("601"));
  EXPECT_EQ(cap_.Count("executor spawned"), 1u);
  EXPECT_EQ(cap_.Count("java executor spawned"), 0u);
}

}  // namespace
}  // namespace corvalt::client::dispatch::javaexec
