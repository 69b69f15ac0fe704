#include "corvalt-agent/internal/app/app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <future>
#include <mutex>
#include <thread>

#include "corvalt-agent/internal/callback/callback.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/net/recorder.h"
#include "foundation/net/server.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"

namespace corvalt::agent::app {
namespace {

using namespace std::chrono_literals;

struct CapturedLog {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink,
                                                 log::AtomicLevel(log::Level::kDebug)}}}};

  // "msg" or "msg module" of every entry, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& line : sink->Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      std::string m = j.value("msg", "");
      if (j.contains("module")) m += " " + j["module"].get<std::string>();
      out.push_back(m);
    }
    return out;
  }
  bool Has(const std::string& msg) const {
    auto all = Messages();
    return std::find(all.begin(), all.end(), msg) != all.end();
  }
};

using testing::Eventually;

// The threads of this process, by id, with their names.
std::map<std::string, std::string> Threads() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[t.path().filename().string()] = name;
  }
  return out;
}

class BlockingEngine final : public handler::Executor {
 public:
  // Runs until released or, as the engine does, until the run is cancelled.
  void Execute(const Context& ctx, const handler::ExecutionContext&, const std::string& id,
               const models::EnvironmentEntity&) override {
    std::stop_callback wake(ctx.StopToken(), [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ids_.push_back(id);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ || ctx.Done(); });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitForRun() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return !ids_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
  bool released_ = false;
};

config::Config StandaloneConfig(int port) {
  config::Config c;
  c.AppName = "Corvalt Agent";
  c.AgentVersion = "9.0.9";
  c.AgentType = "CLOUD";
  c.AgentMode = "standalone";
  c.AppServerURL = "http://127.0.0.1:9";
  c.HTTPPort = port;
  c.HTTPHost = "127.0.0.1";
  c.APIStepNode = "node";
  c.APIStepSidecarEntry =
      std::string(std::getenv("CORVALT_SOURCE_DIR")) + "/testing/fakes/sidecar/sidecar.mjs";
  return c;
}

// The program is told its port before it starts: one the system does not hand out meanwhile.
int FreePort() { return corvalt::testing::UnusedFixedPort("127.0.0.1"); }

TEST(AppNewTest, ModesThatAreRefused) {
  CapturedLog log;
  auto c = StandaloneConfig(0);
  c.AgentMode = "orchestrator";
  auto orch = New(c, {}, log.logger);
  ASSERT_FALSE(orch.has_value());
  EXPECT_EQ(orch.error().Message(),
            "initializing orchestrator mode: orchestrator mode is not available in this build; "
            "rebuild with the orchestrator included, which no corvalt build offers "
            "(CV_AGENT_MODE takes standalone, executor or recorder)");
  c.AgentMode = "Executor";
  auto unknown = New(c, {}, log.logger);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unknown agent mode: \"Executor\"");
  EXPECT_TRUE(log.Has("Starting agent"));
}

// Run requests name add-on bundles that are downloaded and run: a listener open to the network
// is said so once at start.
TEST(AppNewTest, ListenAddressBeyondLoopbackIsWarnedAboutOnce) {
  const std::string kWarning = "HTTP server accepts run requests from the network";
  struct Case {
    const char* host;
    size_t warnings;
  } cases[] = {{"127.0.0.1", 0}, {"::1", 0}, {"localhost", 0},
               {"0.0.0.0", 1},   {"", 1},    {"192.168.1.20", 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    CapturedLog log;
    auto c = StandaloneConfig(0);
    c.HTTPHost = tc.host;
    auto app = New(c, {}, log.logger);
    ASSERT_TRUE(app.has_value()) << app.error().Message();
    auto all = log.Messages();
    EXPECT_EQ(static_cast<size_t>(std::count(all.begin(), all.end(), kWarning)), tc.warnings);
  }
}

TEST(SidecarConfigTest, EntryAndDefaults) {
  config::Config c;
  auto s = SidecarConfig(c);
  EXPECT_EQ(s.NodePath, "node");
  EXPECT_EQ(s.EntryPath, "/app/api-step-sidecar/dist/main.js");
  EXPECT_EQ(s.Host, "127.0.0.1");
  EXPECT_EQ(s.InitialBackoff, 500ms);
  EXPECT_EQ(s.MaxBackoff, 15s);
  EXPECT_EQ(s.HealthCheckInterval, 30s);
  EXPECT_TRUE(s.Env.empty());
  EXPECT_EQ(s.RuntimeEnv, std::vector<std::string>{"NODE_OPTIONS=--openssl-legacy-provider"});
  c.RootDir = "/opt/corvalt";
  EXPECT_EQ(SidecarConfig(c).EntryPath, "/opt/corvalt/api-step-sidecar/dist/main.js");
  c.APIStepSidecarEntry = "/x/main.js";
  c.APIStepNode = "/usr/bin/node20";
  c.APIStepHost = "0.0.0.0";
  s = SidecarConfig(c);
  EXPECT_EQ(s.EntryPath, "/x/main.js");
  EXPECT_EQ(s.NodePath, "/usr/bin/node20");
  EXPECT_EQ(s.Host, "0.0.0.0");
}

class StandaloneTest : public ::testing::Test {
 protected:
  void StartApp(int port) {
    auto app = New(StandaloneConfig(port), {}, log_.logger, Overrides{.testEngine = engine_});
    ASSERT_TRUE(app.has_value()) << app.error().Message();
    app_ = std::move(*app);
    run_ = std::async(std::launch::async, [this] { return app_->Run(); });
  }
  void TearDown() override { engine_->Release(); }

  Result<net::Client::Buffered> Call(const std::string& method, const std::string& path,
                                     std::string body = "") {
    net::ClientRequest req{.method = method,
                           .url = fmt::format("http://127.0.0.1:{}{}", port_, path)};
    if (!body.empty()) {
      // The service's callers send their run requests as JSON.
      req.headers.Set("Content-Type", "application/json");
      req.body = net::RequestBody::Bytes(std::move(body));
    }
    return client_.DoBuffered(Context::Background(), std::move(req), 1 << 20);
  }

  CapturedLog log_;
  std::shared_ptr<BlockingEngine> engine_ = std::make_shared<BlockingEngine>();
  std::unique_ptr<App> app_;
  std::future<Status> run_;
  net::Client client_;
  int port_ = 0;
};

TEST_F(StandaloneTest, ServesUntilInterruptedThenStopsInReverse) {
  port_ = FreePort();
  // The test's own client is used once before, so that its threads count as the test's; and a
  // thread is started once, so that a sanitizer's runtime thread (started with the first one)
  // is there before the count too.
  (void)Call("GET", "/");
  std::thread([] {}).join();
  const auto threads_before = Threads();
  StartApp(port_);
  ASSERT_TRUE(Eventually([&] { return log_.Has("HTTP server starting"); }));
  ASSERT_TRUE(Eventually([&] {
    auto r = Call("GET", "/agent/health");
    return r.has_value() && r->status == 200;
  }));
  EXPECT_EQ(Call("GET", "/agent/health")->body, R"({"status":"ok"})");
  EXPECT_EQ(Call("GET", "/agent/can-stop")->status, 200);

  auto run = Call("POST", "/agent/api/v1/agent/run/55",
                  R"({"name":"env","envSettings":{"tenantSchema":"t"}})");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, 202);
  EXPECT_TRUE(run->headers.Has("X-Agent-Hostname"));
  ASSERT_TRUE(engine_->WaitForRun());
  auto busy = Call("GET", "/agent/can-stop");
  EXPECT_EQ(busy->status, 423);
  EXPECT_EQ(busy->body, R"({"canStop":false})");

  ::raise(SIGINT);
  ASSERT_EQ(run_.wait_for(60s), std::future_status::ready);
  auto st = run_.get();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  // The orderly stop leaves no thread of the program running once it has returned.
  app_.reset();
  // A joined thread may still be listed for a moment while the kernel finishes its exit.
  std::vector<std::string> left;
  Eventually(
      [&] {
        left.clear();
        for (const auto& [tid, name] : Threads()) {
          if (!threads_before.contains(tid)) {
            std::ifstream wchan("/proc/self/task/" + tid + "/wchan");
            std::string w;
            std::getline(wchan, w);
            left.push_back(name + " " + tid + " " + w);
          }
        }
        return left.empty();
      },
      10s);
  EXPECT_TRUE(left.empty()) << "threads left: " << fmt::format("{}", fmt::join(left, ", "));

  auto msgs = log_.Messages();
  auto pos = [&](const std::string& m) {
    return std::find(msgs.begin(), msgs.end(), m) - msgs.begin();
  };
  EXPECT_LT(pos("starting module api-step-sidecar"), pos("starting module http-server"));
  EXPECT_LT(pos("starting module http-server"), pos("Received shutdown signal"));
  EXPECT_LT(pos("Initiating graceful shutdown..."), pos("stopping module http-server"));
  EXPECT_LT(pos("stopping module http-server"), pos("stopping module api-step-sidecar"));
  EXPECT_LT(pos("stopping module api-step-sidecar"), pos("Graceful shutdown completed"));
  EXPECT_NE(pos("Graceful shutdown completed"), static_cast<long>(msgs.size()));
  for (const auto& line : log_.sink->Lines()) {
    auto j = nlohmann::json::parse(line);
    if (j["msg"] == "Received shutdown signal") {
      EXPECT_EQ(j["signal"], "interrupt");
    }
  }
  // The running message went through the logger once the modules were up.
  bool running = false;
  for (const auto& m : msgs)
    running |= m.find("Corvalt Agent is now running!") != std::string::npos;
  EXPECT_TRUE(running);
}

TEST_F(StandaloneTest, BusyPortEndsTheRunWithAFailure) {
  auto taken = net::Listener::Listen("", 0);
  ASSERT_TRUE(taken.has_value());
  port_ = taken->Port();
  StartApp(port_);
  ASSERT_EQ(run_.wait_for(60s), std::future_status::ready);
  auto st = run_.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("service failed: HTTP server error: ", 0), 0u)
      << st.error().Message();
  auto msgs = log_.Messages();
  auto pos = [&](const std::string& m) {
    return std::find(msgs.begin(), msgs.end(), m) - msgs.begin();
  };
  EXPECT_LT(pos("HTTP server starting"), pos("Service error"));
  EXPECT_LT(pos("Service error"), pos("stopping module api-step-sidecar"));
  EXPECT_NE(pos("Graceful shutdown completed"), static_cast<long>(msgs.size()));
}

// The descriptor of the listening socket bound to `port` in this process, or -1.
int ListeningSocketOn(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.ss_family != AF_INET) continue;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) {
      continue;
    }
    if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == port) return fd;
  }
  return -1;
}

// A server that stops being able to accept while serving (its listening socket shut down behind
// its back) is a service failure: the run stops in order and ends with it.
TEST_F(StandaloneTest, ServeFailureEndsTheRun) {
  port_ = FreePort();
  StartApp(port_);
  ASSERT_TRUE(Eventually([&] {
    auto r = Call("GET", "/agent/health");
    return r.has_value() && r->status == 200;
  }));
  int fd = ListeningSocketOn(port_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  ASSERT_EQ(run_.wait_for(60s), std::future_status::ready);
  auto st = run_.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("service failed: HTTP server error: accept: ", 0), 0u)
      << st.error().Message();
  auto msgs = log_.Messages();
  auto pos = [&](const std::string& m) {
    return std::find(msgs.begin(), msgs.end(), m) - msgs.begin();
  };
  EXPECT_LT(pos("Service error"), pos("stopping module http-server"));
  EXPECT_LT(pos("stopping module http-server"), pos("stopping module api-step-sidecar"));
  EXPECT_NE(pos("Graceful shutdown completed"), static_cast<long>(msgs.size()));
}

// The runner's step-group requests reach the loader: a case that is not running is answered as
// such, not as a missing feature.
TEST(CallbackWiringTest, LoadSubtreeReachesTheStepGroupLoader) {
  Deps deps;
  deps.subtreeRegistry = std::make_shared<subtree::Registry>();
  auto callbacks = BuildBTRunnerCallbacks(deps);
  ASSERT_TRUE(callbacks.LoadSubtree);
  const std::string body = R"({"type":"stepgroup","id":9,"worktreePath":"/w/none"})";
  net::StringBodyReader reader(body);
  net::Request req;
  req.method = "POST";
  req.path = "/agent/load-subtree";
  req.body = &reader;
  net::ResponseRecorder w;
  callbacks.LoadSubtree(req, w);
  EXPECT_EQ(w.StatusCode(), 404);
  EXPECT_EQ(w.Body(), "no active execution for worktree\n");
}

}  // namespace
}  // namespace corvalt::agent::app

namespace corvalt::agent::app {
namespace {

// The runner callbacks the application builds answer with their own handlers, not the 501
// stand-ins.
TEST(RunnerCallbacksTest, BuiltCallbacksServeTheirRoutes) {
  Deps deps;
  deps.subtreeRegistry = std::make_shared<subtree::Registry>();
  net::ServeMux mux;
  ASSERT_TRUE(callback::Mount(mux, BuildBTRunnerCallbacks(deps)));
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/agent/mailbox/abc/latest-message", 400, "invalid mailbox id\n"},
      {"POST", "/agent/platform/nope", 404, "unknown platform service\n"},
      {"GET", "/agent/update-test-data", 405, "method not allowed\n"},
      {"GET", "/agent/backup-locators/0", 400, "invalid elementId\n"},
      {"POST", "/agent/autoheal-started", 400, "worktreePath query param is required\n"},
  };
  for (const auto& c : cases) {
    net::Request req;
    req.method = c.method;
    req.path = req.raw_path = req.target = c.path;
    req.remote_addr = "127.0.0.1:5000";
    net::StringBodyReader body("");
    req.body = &body;
    net::ResponseRecorder rec;
    mux.Serve(req, rec);
    EXPECT_EQ(rec.StatusCode(), c.status) << c.path;
    EXPECT_EQ(rec.Body(), c.body) << c.path;
  }
}

}  // namespace
}  // namespace corvalt::agent::app
