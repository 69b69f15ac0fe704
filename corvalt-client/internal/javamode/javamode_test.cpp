#include "corvalt-client/internal/javamode/javamode.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/process.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"
#include "testing/support/stepped_timer.h"

namespace corvalt::client::javamode {
// Named apart: the tests of this folder are compiled together.
namespace run_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

using testing::Eventually;

bool PortFree(int port) { return net::Listener::Listen("127.0.0.1", port).has_value(); }

// Run in-process against the real JVM and the stand-in agent jar, with a client that trusts the
// throwaway certificate of its control server.
class JavaModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jar_ = corvalt::testing::BuildPath("bin/fake-javaagent.jar");
    auto certs = net::testing::GenerateTestCerts();
    ASSERT_TRUE(certs);
    certs_ = *certs;
    fs::create_directories(dir_.Join("certs"));
    auto files = certs_.WriteFiles(dir_.Join("certs"));
    ASSERT_TRUE(files);
    client_ = std::make_unique<net::Client>(net::ClientOptions{.ca_file = files->ca});
    fs::create_directories(dir_.Join("root"));
    cfg_ = Load({{"CV_AGENT_JAR_PATH", jar_},
                 {"CV_DATA_DIR", dir_.Join("data")},
                 {"CV_PROXY_PASSWORD", "hunter2-secret"}});
    cfg_.JavaHome.clear();  // the JDK on the search path
    cfg_.StarterPort = 0;
  }
  void TearDown() override {
    if (stop_) stop_();
    if (done_.valid()) {
      EXPECT_EQ(done_.wait_for(60s), std::future_status::ready);
    }
  }

  config::Config Load(std::map<std::string, std::string> vars) {
    const std::string root = dir_.Join("root");
    vars["HOME"] = root;
    auto cfg = config::LoadFrom(
        {}, {.getenv = [&vars](const std::string& k) -> std::optional<std::string> {
               auto it = vars.find(k);
               if (it == vars.end()) return std::nullopt;
               return it->second;
             },
             .executable_path = root + "/corvalt-client"});
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? *cfg : config::Config{};
  }

  // Starts Run on a task of its own and waits until its control server serves.
  void Start(std::function<void(SupervisorOptions&)> tune) {
    auto stop = Context::Background().WithCancel();
    stop_ = stop.cancel;
    auto serving = std::make_shared<std::promise<int>>();
    RunOptions o;
    o.catch_signals = false;
    o.stop = stop.ctx;
    o.subreaper = false;
    o.tune = std::move(tune);
    o.on_serving = [serving](int port) { serving->set_value(port); };
    o.reexec = [this] {
      // What the new process would find.
      std::lock_guard lock(mu_);
      ++reexecs_;
      pid_file_at_reexec_ = fs::exists(dir_.Join("data/agent-starter.pid"));
      port_free_at_reexec_ = PortFree(port_);
      return Ok();
    };
    auto port = serving->get_future();
    done_ = std::async(std::launch::async, [this, o] {
      return javamode::Run(log_.logger, cfg_, certs_.ServerConfig(), o);
    });
    ASSERT_EQ(port.wait_for(60s), std::future_status::ready);
    port_ = port.get();
  }

  net::Client::Buffered Call(const std::string& method, const std::string& path,
                             std::optional<std::string> body = std::nullopt) {
    net::ClientRequest req{.method = method,
                           .url = "https://127.0.0.1:" + std::to_string(port_) + path};
    if (body) req.body = net::RequestBody::Bytes(std::move(*body));
    auto resp = client_->DoBuffered(Context::Background(), std::move(req), 1 << 20);
    EXPECT_TRUE(resp) << path << ": " << resp.error().Message();
    return resp ? *resp : net::Client::Buffered{};
  }

  // The pid of the `n`th Java agent started (from 1).
  int AgentPid(size_t n) {
    EXPECT_TRUE(Eventually([&] { return log_.Count("Java agent started") >= n; }));
    auto started = log_.Entries("Java agent started");
    return started.size() >= n ? static_cast<int>(started[n - 1]["pid"]) : 0;
  }

  corvalt::testing::TempDir dir_;
  corvalt::testing::CapturedLog log_;
  std::string jar_;
  net::testing::TestCerts certs_;
  std::unique_ptr<net::Client> client_;
  config::Config cfg_;
  std::function<void()> stop_;
  std::future<Status> done_;
  int port_ = 0;
  std::mutex mu_;
  int reexecs_ = 0;
  bool pid_file_at_reexec_ = true;
  bool port_free_at_reexec_ = false;
};

TEST_F(JavaModeTest, ReducedRoutesCommandsAndTheRestartOrder) {
  if (!fs::exists(jar_)) GTEST_SKIP() << "no JDK: " << jar_ << " was not built";
  Start([](SupervisorOptions& o) { o.process.env.push_back("FAKE_JAVA_AGENT_HOLD=1"); });
  const int first = AgentPid(1);
  ASSERT_GT(first, 0);

  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/health", 200},
      {"GET", "/info", 200},
      {"GET", "/agent/ports", 200},
      {"GET", "/browsers", 200},
      {"GET", "/mock-proxy/status", 200},
      // The routes of the modes that run modules are not there.
      {"GET", "/status", 404},
      {"GET", "/devices", 404},
      {"GET", "/session/list", 404},
      {"GET", "/can-stop", 404},
      {"POST", "/twk/ensure", 404},
      {"GET", "/agent/termination", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.method, c.path).status, c.status) << c.path;
  }
  auto info = nlohmann::json::parse(Call("GET", "/info").body);
  EXPECT_EQ(info["hostname"], "");
  EXPECT_EQ(info["nuvoInstalled"], false);

  // The mode's own mock-proxy manager forwards to the mock backend.
  net::ServerOptions backend_opts;
  backend_opts.handler = net::MakeHandler([](net::Request& req, net::ResponseWriter& w) {
    w.WriteHeader(200);
    (void)w.Write("mock:" + req.headers.Get("Authorization").value_or("") + ":" + req.target);
  });
  net::Server backend(std::move(backend_opts));
  ASSERT_TRUE(backend.Start());
  auto started = Call("POST", "/mock-proxy/start",
                      R"({"mock_server_headers":{"X-CV-Mock-Endpoint":"http://127.0.0.1:)" +
                          std::to_string(backend.Port()) + R"(","X-CV-Mock-Token":"tok"}})");
  ASSERT_EQ(started.status, 200) << started.body;
  const int proxy_port = nlohmann::json::parse(started.body)["port"];
  auto via = corvalt::testing::RunProgram(
      {.program = "curl",
       .args = {"-sS", "--max-time", "30", "-x", "http://127.0.0.1:" + std::to_string(proxy_port),
                "http://api.example.test/v1/items"},
       .stdout_mode = os::Stdio::kPipe,
       .stderr_mode = os::Stdio::kPipe});
  ASSERT_TRUE(via);
  EXPECT_EQ(via->out, "mock:Bearer tok:/v1/items") << via->err;

  // A stop answers once the agent has ended; a start brings it back.
  EXPECT_EQ(Call("POST", "/stop-java-agent").status, 200);
  EXPECT_NE(::kill(first, 0), 0);
  EXPECT_EQ(Call("POST", "/start-java-agent").status, 202);
  const int second = AgentPid(2);
  ASSERT_GT(second, 0);

  auto restart = Call("POST", "/restart-self");
  EXPECT_EQ(restart.status, 200);
  EXPECT_EQ(restart.body, "restarting");
  ASSERT_EQ(done_.wait_for(60s), std::future_status::ready);
  auto st = done_.get();
  EXPECT_TRUE(st) << st.error().Message();
  std::lock_guard lock(mu_);
  EXPECT_EQ(reexecs_, 1);
  // By then the agent had ended, the pid file was gone and the port was free.
  EXPECT_NE(::kill(second, 0), 0);
  EXPECT_FALSE(pid_file_at_reexec_);
  EXPECT_TRUE(port_free_at_reexec_);
  EXPECT_TRUE(PortFree(proxy_port));  // the mock proxies stopped
}

TEST_F(JavaModeTest, QuickExitsWaitLongerUntilAStartCommand) {
  if (!fs::exists(jar_)) GTEST_SKIP() << "no JDK: " << jar_ << " was not built";
  corvalt::testing::SteppedTimer stepped;
  stepped.clock->PassWaits(3);
  Start([&](SupervisorOptions& o) { o.timer = stepped.timer; });
  // The stand-in ends at once: started again after 1, 2 and 4 s, then waiting 8 s.
  EXPECT_EQ(stepped.Waits(4), (std::vector<ms>{1s, 2s, 4s, 8s}));
  EXPECT_EQ(log_.Count("Java agent started"), 4u);
  auto warn = log_.Entries("Java agent exited; restarting").at(0);
  EXPECT_EQ(warn["backoff"], 1.0);
  EXPECT_EQ(Call("POST", "/start-java-agent").status, 202);
  auto waits = stepped.Waits(5);
  ASSERT_EQ(waits.size(), 5u);
  EXPECT_EQ(waits.at(4), 1000ms);
  EXPECT_EQ(log_.Count("Java agent started"), 5u);

  // A stop signal ends the mode without a restart.
  stop_();
  ASSERT_EQ(done_.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(done_.get());
  EXPECT_EQ(reexecs_, 0);
  EXPECT_FALSE(fs::exists(dir_.Join("data/agent-starter.pid")));
  EXPECT_TRUE(PortFree(port_));
}

TEST_F(JavaModeTest, FailuresEndTheModeWithTheirError) {
  // A jar that is only a file: these ends come before any JVM starts.
  const std::string fake_jar = dir_.Join("root/agent.jar");
  std::ofstream(fake_jar) << "PK";
  auto held = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(held);
  const int free_port = corvalt::testing::UnusedFixedPort("127.0.0.1");
  fs::create_directories(dir_.Join("data"));
  // Another live instance, as its pid file names it.
  auto other = os::Process::Start({.program = "sleep", .args = {"1000"}});
  ASSERT_TRUE(other);
  struct Case {
    std::string name;
    std::string jar;
    int port;
    bool live_pid_file;
    std::string want_prefix;
    bool serves;
  };
  const Case cases[] = {
      {"missing jar", dir_.Join("root/none.jar"), free_port, false,
       "agent jar not found at \"" + dir_.Join("root/none.jar") + "\": stat ", false},
      {"port taken", fake_jar, held->Port(), false,
       "start control server: bind 127.0.0.1:" + std::to_string(held->Port()), false},
      {"live pid file", fake_jar, free_port, true,
       "an agent instance is already running (pid " + std::to_string((*other)->Pid()) + ")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = cfg_;
    cfg.AgentJarPath = c.jar;
    cfg.StarterPort = c.port;
    if (c.live_pid_file) {
      std::ofstream(dir_.Join("data/agent-starter.pid")) << (*other)->Pid() << "\n";
    }
    bool served = false;
    int reexecs = 0;
    RunOptions o;
    o.catch_signals = false;
    // A regression that starts the mode ends with the test, not past it.
    auto bound = Context::Background().WithTimeout(60s);
    o.stop = bound.ctx;
    o.subreaper = false;
    o.on_serving = [&](int) { served = true; };
    o.reexec = [&] {
      ++reexecs;
      return Ok();
    };
    auto st = javamode::Run(log_.logger, cfg, certs_.ServerConfig(), o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind(c.want_prefix, 0), 0u) << st.error().Message();
    EXPECT_EQ(served, c.serves);
    EXPECT_EQ(reexecs, 0);
    if (c.port == free_port) {
      EXPECT_TRUE(PortFree(free_port));
    }
    EXPECT_EQ(log_.Count("Java agent started"), 0u);
    fs::remove(dir_.Join("data/agent-starter.pid"));
    bound.cancel();
  }
}

}  // namespace run_test
}  // namespace corvalt::client::javamode
