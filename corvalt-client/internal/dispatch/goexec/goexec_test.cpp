// The execution-agent backend under the dispatcher, with a stand-in agent program
// (testing/fakes/agent) that records how it was launched and exits as its payload tells it, and
// the fake web application for the back-stops and the log uploads.
#include "corvalt-client/internal/dispatch/goexec/goexec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/executors/executors.h"
#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/json/nlohmann.h"
#include "foundation/os/file.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::dispatch::goexec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeWebApp;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = 30s;

std::string FakeAgent() {
  return std::string(std::getenv("CORVALT_BINARY_DIR")) + "/bin/fake-corvalt-agent";
}

using Capture = corvalt::testing::CapturedLog;

// Records the completions the dispatcher reports to the registry of announced agents.
class CompletionSink final : public executors::ExecutorSink {
 public:
  void Announce(const std::string&, int64_t, executors::EndpointMap) override {}
  void Clear(const std::string& id) override {
    std::lock_guard lock(mu_);
    cleared_.push_back(id);
    cv_.notify_all();
  }
  bool WaitCleared(const std::string& id, size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      return static_cast<size_t>(std::count(cleared_.begin(), cleared_.end(), id)) >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> cleared_;
};

class GoBackendTest : public ::testing::Test {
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
    ASSERT_TRUE(
        web_fake_->SetClientScenario(R"({"agents": [{"uuid": "agent-1", "token": "token-1"}]})"));
    fs::create_directories(dir_ / "data/config");
    fs::create_directories(dir_ / "root");
    fs::create_directories(dir_ / "dump");
    // The client's own environment reaches the child first.
    ::setenv("FAKE_AGENT_DUMP_DIR", (dir_ / "dump").c_str(), 1);
    vars_ = {{"CV_EXECUTION_MODE", "go"},
             {"CV_DATA_DIR", (dir_ / "data").string()},
             {"CV_ROOT_DIR", (dir_ / "root").string()},
             {"CV_GO_AGENT_BINARY_PATH", FakeAgent()},
             {"CV_APP_SERVER_URL", web_fake_->URL()},
             {"CV_STARTER_PORT", "8585"},
             {"CV_EXEC_LOG_UPLOAD", "true"},
             {"CV_ACTIVATION_KEY", "activation-secret"},
             {"HOME", (dir_ / "home").string()}};
    LoadConfig();
  }
  // The client's configuration from `vars_` as its environment.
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

  // The dispatcher over the backend, started with everything the client gives it.
  void Start(bool registered = true, std::shared_ptr<egress::Selector> sel = nullptr) {
    auto http = std::make_shared<httpclient::Client>(
        httpclient::Options{.wait = [](const Context&, SteadyClock::duration) { return true; }});
    auto web = webapp::New(web_fake_->URL(), http, {});
    auto id = identity::New(log::Logger(), web, cfg_);
    if (registered) {
      ASSERT_TRUE(id->Register("agent-1", "token-1"));
    }
    Services deps;
    deps.Config = cfg_;
    deps.Log = cap_.logger;
    deps.HTTP = http;
    deps.Webapp = web;
    deps.Identity = id;
    backend_ = std::make_shared<Backend>(std::move(sel), nullptr, backend_options_);
    dispatcher_ = std::make_unique<Dispatcher>(reservations_, backend_, nullptr, sink_, deps);
    ASSERT_TRUE(dispatcher_->Start(Context::Background()));
  }

  // Dispatches one execution whose payload scripts the fake agent.
  Status Dispatch(int64_t id, json script, json extra = json::object(), TraceHeaders trace = {}) {
    json payload = {{"environmentResultId", id},
                    {"executionRunId", 77},
                    {"name", "Chrome"},
                    {"envSettings", {{"tenant_id", "t1"}}},
                    {"fakeAgent", std::move(script)}};
    payload.update(extra);
    auto env = webapp::DecodeEnvironment(payload.dump());
    EXPECT_TRUE(env) << env.error().Message();
    if (!env) return Fail(env.error());
    return dispatcher_->Dispatch(Context::Background(), *env, trace);
  }

  // The records the fake agent left for an execution, oldest first by pid order of writing.
  std::vector<json> Dumps(const std::string& exec_uuid) {
    std::vector<json> out;
    for (const auto& e : fs::directory_iterator(dir_ / "dump")) {
      const std::string name = e.path().filename().string();
      if (name.rfind(exec_uuid + ".", 0) == 0 && e.path().extension() == ".json") {
        out.push_back(json::parse(os::ReadFile(e.path(), 64 << 20).value_or("{}")));
      }
    }
    return out;
  }
  json WaitDump(const std::string& exec_uuid) {
    for (int i = 0; i < 3000; ++i) {
      auto d = Dumps(exec_uuid);
      if (!d.empty()) return d.front();
      std::this_thread::sleep_for(10ms);  // written by the child process
    }
    return json();
  }

  // The back-stops the web application received.
  std::vector<json> Stops() {
    auto s = web_fake_->ClientState();
    EXPECT_TRUE(s);
    return json::parse(s.value_or("{}")).value("stops", json::array()).get<std::vector<json>>();
  }

  std::vector<std::string> Files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string LogFile(const std::string& exec_uuid, const std::string& tenant = "t1") {
    return (dir_ / "data/logs/execution-logs" / tenant / "run-77" /
            ("test-device-result-" + exec_uuid + ".log"))
        .string();
  }

  static inline FakeWebApp* web_fake_ = nullptr;
  corvalt::testing::TempDir dir_{"goexec-test"};
  std::map<std::string, std::string> vars_;
  config::Config cfg_;
  Capture cap_;
  std::shared_ptr<devices::Reservations> reservations_ = devices::NewReservations();
  std::shared_ptr<CompletionSink> sink_ = std::make_shared<CompletionSink>();
  Options backend_options_{.stop_grace = 5s};
  std::shared_ptr<Backend> backend_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(GoBackendTest, AMissingProgramFailsTheStart) {
  vars_["CV_GO_AGENT_BINARY_PATH"] = (dir_ / "root/go-agent/corvalt-agent").string();
  LoadConfig();
  Backend b(nullptr, nullptr);
  Services deps;
  deps.Config = cfg_;
  auto st = b.Start(deps);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "go-agent binary not found at \"" + cfg_.GoAgentBinaryPath +
                                      "\": stat " + cfg_.GoAgentBinaryPath +
                                      ": No such file or directory");
}

// A child that fails: its exit error and the tail of its output in the client log, the FAILURE
// back-stop, the log without colour uploaded as plain text, the payload archived, the device
// released.
TEST_F(GoBackendTest, ANonZeroExitPostsTheFailureWithTheTailAndArchivesEverything) {
  Start();
  json output = json::array();
  output.push_back("\x1b[32mstarting\x1b[0m\n");
  for (int i = 1; i <= 25; ++i) output.push_back("line " + std::to_string(i) + "\n");
  output.push_back("last words");
  ASSERT_TRUE(Dispatch(4711, {{"output", output}, {"exit", 3}}, {{"agentDeviceUuid", "dev-1"}}));
  EXPECT_EQ(reservations_->Holder("dev-1"), "4711");
  ASSERT_TRUE(sink_->WaitCleared("4711"));
  EXPECT_EQ(dispatcher_->ActiveCount(), 0);
  EXPECT_EQ(reservations_->Holder("dev-1"), "");

  auto stops = Stops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["id"], 4711);
  EXPECT_EQ(stops[0]["result"], "FAILURE");
  EXPECT_EQ(stops[0]["message"], "executor exited without posting a result: exit status 3");

  auto exited = cap_.Entries("executor exited with error");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["error"], "exit status 3");
  EXPECT_EQ(exited[0]["log_file"], LogFile("4711"));
  std::vector<std::string> tail;
  for (const auto& e : cap_.Entries("executor output (tail)")) {
    EXPECT_EQ(e["level"], "warn");
    tail.push_back(e["line"]);
  }
  ASSERT_EQ(tail.size(), 20u);
  EXPECT_EQ(tail.front(), "line 7");
  EXPECT_EQ(tail[18], "line 25");
  EXPECT_EQ(tail.back(), "last words");

  std::string log = os::ReadFile(LogFile("4711"), 1 << 20).value_or("");
  EXPECT_THAT(log, StartsWith("starting\nline 1\n"));
  EXPECT_EQ(log.find('\x1b'), std::string::npos);

  // Archived under the same name; nothing left pending.
  auto done = Files(dir_ / "data/completed_executions");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_THAT(done[0], ::testing::MatchesRegex("4711-[0-9a-f]{16}\\.json"));
  EXPECT_TRUE(Files(dir_ / "data/pending_executions").empty());

  // The log goes up through the uploader, drained by the dispatcher's stop.
  ASSERT_TRUE(dispatcher_->Stop(Context::Background()));
  auto stored = web_fake_->StoredObject("execution-logs/4711.log");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, log);
  const auto requests = web_fake_->Requests().value();
  for (const auto& r : requests) {
    if (r.method == "PUT" && r.path == "/storage/execution-logs/4711.log") {
      EXPECT_EQ(r.headers.GetOr("Content-Type"), "text/plain");
    }
  }
}

TEST_F(GoBackendTest, CleanExitsPostNothingButADebugRunEndsStopped) {
  Start();
  ASSERT_TRUE(Dispatch(10, {{"exit", 0}}));
  ASSERT_TRUE(Dispatch(11, {{"exit", 0}}, {{"runInWebDebug", true}}));
  ASSERT_TRUE(sink_->WaitCleared("10"));
  ASSERT_TRUE(sink_->WaitCleared("11"));
  auto stops = Stops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["id"], 11);
  EXPECT_EQ(stops[0]["result"], "STOPPED");
  EXPECT_EQ(stops[0]["message"], "Debug session stopped.");
  EXPECT_EQ(cap_.Entries("executor exited cleanly").size(), 2u);
  EXPECT_EQ(cap_.Entries("backstop: posted debug-stop result").size(), 1u);
}

TEST_F(GoBackendTest, AProgramThatMayNotRunIsRefusedAndLeavesNothingPending) {
  const fs::path plain = dir_ / "root/corvalt-agent";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  fs::permissions(plain, fs::perms(0644));
  vars_["CV_GO_AGENT_BINARY_PATH"] = plain.string();
  LoadConfig();
  Start();
  auto st = Dispatch(12, {}, {{"agentDeviceUuid", "dev-2"}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("spawn executor: blocked by application control "
                                               "policy: " +
                                               plain.string()));
  EXPECT_TRUE(Files(dir_ / "data/pending_executions").empty());
  EXPECT_TRUE(Files(dir_ / "data/completed_executions").empty());
  ASSERT_TRUE(fs::exists(LogFile("12")));
  EXPECT_EQ(fs::file_size(LogFile("12")), 0u);
  EXPECT_EQ(reservations_->Holder("dev-2"), "");
  EXPECT_TRUE(sink_->WaitCleared("12"));
  EXPECT_EQ(dispatcher_->ActiveCount(), 0);
  EXPECT_TRUE(Stops().empty());
}

// Two runs of one execution beside each other, and one between them that could not start: the
// failed one ends once (the live run keeps its device and its count), no launch empties another's
// log, and each run's upload carries its own output.
TEST_F(GoBackendTest, RunsOfOneExecutionKeepTheirOwnLogsAndTheDeviceUntilTheLastEnds) {
  std::atomic<bool> refuse{false};
  backend_options_.spawn = [&](const os::ProcessOptions& opts,
                               proc::OutputFn out) -> Result<std::shared_ptr<proc::Child>> {
    if (refuse) return Failf("fork: resource temporarily unavailable");
    auto child = proc::ProcessChild::Start(opts, 5s, std::move(out));
    if (!child) return Fail(child.error());
    return std::shared_ptr<proc::Child>(std::move(*child));
  };
  Start();
  const json device = {{"agentDeviceUuid", "dev-5"}};
  ASSERT_TRUE(Dispatch(20,
                       {{"output", {"first run\n"}},
                        {"waitForInterrupt", true},
                        {"onInterrupt", "exit0"}},
                       device));
  ASSERT_FALSE(WaitDump("20").is_null());
  ASSERT_TRUE(corvalt::testing::Eventually([&] {
    return os::ReadFile(LogFile("20"), 1 << 20).value_or("") == "first run\n";
  }));

  refuse = true;
  auto failed = Dispatch(20, {{"exit", 0}}, device);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("spawn executor: fork: "));
  refuse = false;
  EXPECT_EQ(os::ReadFile(LogFile("20"), 1 << 20).value_or(""), "first run\n");
  EXPECT_EQ(dispatcher_->ActiveCount(), 1);
  EXPECT_EQ(reservations_->Holder("dev-5"), "20");
  // Another execution cannot take the device while the first run goes on.
  auto other = Dispatch(21, {{"exit", 0}}, device);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "reserve device dev-5: device reserved by another execution");

  // A second live run of the same execution writes a log of its own.
  ASSERT_TRUE(Dispatch(20, {{"output", {"second run\n"}}, {"exit", 0}}, device));
  ASSERT_TRUE(corvalt::testing::Eventually(
      [&] { return cap_.Entries("executor exited cleanly").size() == 1; }));
  EXPECT_EQ(reservations_->Holder("dev-5"), "20");
  EXPECT_EQ(os::ReadFile(LogFile("20"), 1 << 20).value_or(""), "first run\n");
  auto spawned = cap_.Entries("executor spawned");
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(spawned[0]["log_file"], LogFile("20"));
  const std::string second_log = spawned[1]["log_file"];
  EXPECT_NE(second_log, LogFile("20"));
  EXPECT_EQ(fs::path(second_log).parent_path(), fs::path(LogFile("20")).parent_path());
  EXPECT_EQ(os::ReadFile(second_log, 1 << 20).value_or(""), "second run\n");

  dispatcher_->StopExecutor("20");
  ASSERT_TRUE(sink_->WaitCleared("20"));
  EXPECT_EQ(reservations_->Holder("dev-5"), "");
  EXPECT_EQ(dispatcher_->ActiveCount(), 0);
  ASSERT_TRUE(dispatcher_->Stop(Context::Background()));
  std::multiset<std::string> uploaded;
  const auto requests = web_fake_->Requests().value();
  for (const auto& r : requests) {
    if (r.method == "PUT" && r.path == "/storage/execution-logs/20.log") uploaded.insert(r.body);
  }
  EXPECT_EQ(uploaded, (std::multiset<std::string>{"first run\n", "second run\n"}));
}

// A tenant id no file system takes as a folder name still gets the run's log written and
// uploaded, under a bounded name of its own.
TEST_F(GoBackendTest, ATenantTooLongForAFileNameKeepsItsLog) {
  Start();
  ASSERT_TRUE(Dispatch(22, {{"output", {"long tenant\n"}}, {"exit", 0}},
                       {{"envSettings", {{"tenant_id", std::string(10000, 'a')}}}}));
  ASSERT_TRUE(sink_->WaitCleared("22"));
  EXPECT_TRUE(cap_.Entries("could not open executor log file; output not captured").empty());
  const std::string path = LogFile("22", std::string(40, 'a') + "~27dd1f61b867b6a0");
  EXPECT_EQ(os::ReadFile(path, 1 << 20).value_or(""), "long tenant\n");
  ASSERT_TRUE(dispatcher_->Stop(Context::Background()));
  auto stored = web_fake_->StoredObject("execution-logs/22.log");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "long tenant\n");
}

TEST_F(GoBackendTest, ADisconnectedDeviceStopsTheRunWithItsReason) {
  Start();
  ASSERT_TRUE(Dispatch(13, {{"waitForInterrupt", true}, {"onInterrupt", "exit0"}},
                       {{"agentDeviceUuid", "dev-3"}}));
  ASSERT_FALSE(WaitDump("13").is_null());
  EXPECT_EQ(dispatcher_->ActiveCount(), 1);
  EXPECT_EQ(dispatcher_->StopByDevice("dev-3", "Device disconnected during execution."), "13");
  ASSERT_TRUE(sink_->WaitCleared("13"));
  auto stops = Stops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["result"], "FAILURE");
  EXPECT_EQ(stops[0]["message"], "Device disconnected during execution.");
  EXPECT_EQ(reservations_->Holder("dev-3"), "");
}

TEST_F(GoBackendTest, AnUnregisteredClientPostsNoBackstop) {
  Start(/*registered=*/false);
  ASSERT_TRUE(Dispatch(14, {{"exit", 2}}));
  ASSERT_TRUE(sink_->WaitCleared("14"));
  EXPECT_TRUE(Stops().empty());
  EXPECT_TRUE(cap_.Entries("backstop: could not post result").empty());
  EXPECT_EQ(cap_.Entries("executor exited with error").size(), 1u);
}

TEST_F(GoBackendTest, RefusedBackstopAndMissingLogAddressAreLoggedAndTheReapCompletes) {
  ASSERT_TRUE(web_fake_->AddRoute({.method = "PUT",
                                   .path = "/api/agents/environment_results/stop_environment",
                                   .status = 401,
                                   .json = R"({"error":"bad token"})"}));
  ASSERT_TRUE(
      web_fake_->AddRoute({.method = "GET",
                           .path = "/api/agents/agent-1/environment-results/15/log-upload-url",
                           .status = 404,
                           .json = R"({"error":"no such result"})"}));
  Start();
  ASSERT_TRUE(Dispatch(15, {{"exit", 1}}));
  ASSERT_TRUE(sink_->WaitCleared("15"));
  ASSERT_TRUE(dispatcher_->Stop(Context::Background()));
  EXPECT_EQ(cap_.Entries("backstop: could not post result").size(), 1u);
  EXPECT_EQ(cap_.Entries("executor log upload url unavailable").size(), 1u);
  EXPECT_EQ(dispatcher_->ActiveCount(), 0);
}

// The dispatcher's stop with two runs in flight: both children are interrupted, each run's end
// is reported (a fake that exits 1 on the interrupt gets its back-stop) before the stop returns.
TEST_F(GoBackendTest, StopInterruptsEveryChildAndWaitsForTheirReports) {
  Start();
  ASSERT_TRUE(Dispatch(16, {{"waitForInterrupt", true}, {"onInterrupt", "exit1"}}));
  ASSERT_TRUE(Dispatch(17, {{"waitForInterrupt", true}, {"onInterrupt", "exit0"}}));
  ASSERT_FALSE(WaitDump("16").is_null());
  ASSERT_FALSE(WaitDump("17").is_null());
  const int pid16 = WaitDump("16")["pid"];
  const int pid17 = WaitDump("17")["pid"];
  EXPECT_EQ(dispatcher_->ActiveCount(), 2);
  auto [ctx, cancel] = Context::Background().WithTimeout(kWait);
  ASSERT_TRUE(dispatcher_->Stop(ctx));
  cancel();
  EXPECT_EQ(dispatcher_->ActiveCount(), 0);
  auto stops = Stops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["id"], 16);
  EXPECT_EQ(stops[0]["message"], "executor exited without posting a result: exit status 1");
  EXPECT_FALSE(os::ProcessExists(pid16));
  EXPECT_FALSE(os::ProcessExists(pid17));
  EXPECT_EQ(Files(dir_ / "data/completed_executions").size(), 2u);
}

std::map<std::string, std::string> EnvMap(const json& dump) {
  std::map<std::string, std::string> m;
  for (const auto& e : dump["env"]) {
    const std::string s = e;
    auto eq = s.find('=');
    m[s.substr(0, eq)] = eq == std::string::npos ? "" : s.substr(eq + 1);
  }
  return m;
}

// What the child is started with: no arguments, the client's folder, the payload as dispatched,
// nothing of the client's open descriptors, and the environment below, per proxy strategy.
TEST_F(GoBackendTest, TheLaunchContractPerProxyStrategy) {
  for (const char* k :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(k);
  }
  ::setenv("HTTP_PROXY", "http://inherited.example:1", 1);
  ::setenv("CV_AGENT_MODE", "standalone", 1);  // overridden by the launch entries
  vars_["CV_NON_PROXY_HOSTS"] = "internal.corp; *.lan";
  LoadConfig();
  struct Case {
    std::string name;
    std::vector<egress::Strategy> candidates;
    std::map<std::string, std::string> proxy;  // every proxy variable the child sees
  };
  egress::Config explicit_cfg{.non_proxy_hosts = cfg_.NonProxyHosts,
                              .http_proxy = "http://proxy.corp:3128",
                              .https_proxy = "http://proxy.corp:3129"};
  const Case cases[] = {
      {"direct",
       {egress::DirectStrategy()},
       {{"HTTP_PROXY", "http://inherited.example:1"}, {"NO_PROXY", "*"}, {"no_proxy", "*"}}},
      {"environment",
       {egress::EnvStrategy(cfg_.NonProxyHosts, {})},
       {{"HTTP_PROXY", "http://inherited.example:1"}}},
      {"configured",
       {egress::ExplicitStrategy(explicit_cfg)},
       {{"HTTPS_PROXY", "http://proxy.corp:3129"},
        {"https_proxy", "http://proxy.corp:3129"},
        {"HTTP_PROXY", "http://proxy.corp:3128"},
        {"http_proxy", "http://proxy.corp:3128"},
        {"NO_PROXY", "internal.corp,*.lan"},
        {"no_proxy", "internal.corp,*.lan"}}},
  };
  int64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sel = std::make_shared<egress::Selector>(c.candidates);
    sel->Calibrate(Context::Background(),
                   [](const Context&, const egress::Strategy&) { return true; });
    Start(true, sel);
    ++id;
    const std::string uuid = std::to_string(id);
    ASSERT_TRUE(Dispatch(id, {{"exit", 0}}, json::object(),
                         {.RequestID = "req-9", .TenantSchema = "", .OriginRequestID = "orig-9"}));
    ASSERT_TRUE(sink_->WaitCleared(uuid));
    json dump = WaitDump(uuid);
    ASSERT_FALSE(dump.is_null());
    auto env = EnvMap(dump);

    EXPECT_EQ(dump["argv"], json::array({FakeAgent()}));
    EXPECT_EQ(dump["cwd"], fs::current_path().string());
    // Standard input from the null device, output to the client's pipes, nothing else.
    std::set<std::string> fds;
    for (const auto& [fd, target] : dump["fds"].items()) fds.insert(fd);
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << dump["fds"].dump();
    EXPECT_EQ(dump["fds"]["0"], "/dev/null");
    EXPECT_THAT(dump["fds"]["1"].get<std::string>(), StartsWith("pipe:"));
    EXPECT_THAT(dump["fds"]["2"].get<std::string>(), StartsWith("pipe:"));

    const std::string payload_path = dump["payloadPath"];
    EXPECT_EQ(fs::path(payload_path).parent_path(), dir_ / "data/pending_executions");
    EXPECT_THAT(fs::path(payload_path).filename().string(),
                ::testing::MatchesRegex(uuid + "-[0-9a-f]{16}\\.json"));
    json payload = json::parse(dump["payload"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(payload.is_object());
    EXPECT_EQ(payload["environmentResultId"], id);
    EXPECT_EQ(payload["fakeAgent"], json({{"exit", 0}}));

    const std::map<std::string, std::string> launch = {
        {"CV_AGENT_MODE", "executor"},
        {"CV_PAYLOAD_PATH", payload_path},
        {"CV_LOCAL_EXECUTION", "true"},
        {"CV_STARTER_CALLBACK", "https://localhost:8585/internal/executor/announce"},
        {"CV_EXEC_UUID", uuid},
        {"CV_TENANT_SCHEMA", ""},
        {"CV_TRACE_REQUEST_ID", "req-9"},
        {"CV_TRACE_ORIGIN_REQUEST_ID", "orig-9"},
        {"ANDROID_HOME", (dir_ / "root/android").string()},
    };
    for (const auto& [k, v] : launch) {
      ASSERT_TRUE(env.contains(k)) << k;
      EXPECT_EQ(env[k], v) << k;
    }
    // The configuration passes through, but never the registration secrets.
    EXPECT_EQ(env["CV_DATA_DIR"], cfg_.DataDir);
    EXPECT_EQ(env["CV_APP_SERVER_URL"], web_fake_->URL());
    EXPECT_FALSE(env.contains("CV_ACTIVATION_KEY"));
    EXPECT_FALSE(env.contains("CV_DEBUGGER_ENABLED"));
    std::map<std::string, std::string> proxy;
    for (const char* k :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      if (env.contains(k)) proxy[k] = env[k];
    }
    EXPECT_EQ(proxy, c.proxy);
    EXPECT_TRUE(dispatcher_->Stop(Context::Background()));
    dispatcher_.reset();
    backend_.reset();
  }
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("CV_AGENT_MODE");
}

}  // namespace
}  // namespace corvalt::client::dispatch::goexec
