// The session spawners with real children: the stand-in agent program (testing/fakes/agent) for
// the recorder-mode launch, and the stand-in Java test engine (testing/fakes/testengine, compiled
// with javac) for the session-mode launch. Each records how it was started.
#include "corvalt-client/internal/session/spawn/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/json/nlohmann.h"
#include "foundation/os/file.h"
#include "testing/support/captured_log.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::session::spawn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = 30s;

std::string BuildPath(const std::string& rel) {
  return std::string(std::getenv("CORVALT_BINARY_DIR")) + "/" + rel;
}

// The session ids the completion handler was called with.
class Reaped {
 public:
  std::function<void(const std::string&)> Handler() {
    return [this](const std::string& id) {
      std::lock_guard lock(mu_);
      ids_.push_back(id);
      cv_.notify_all();
    };
  }
  bool Wait(const std::string& id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait,
                        [&] { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
};

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "dump");
    fs::create_directories(dir_ / "root");
    // The client's own environment reaches the child first.
    ::setenv("FAKE_AGENT_DUMP_DIR", (dir_ / "dump").c_str(), 1);
    cfg_.DataDir = (dir_ / "data").string();
    cfg_.RootDir = (dir_ / "root").string();
    cfg_.StarterPort = 8585;
    cfg_.GoAgentBinaryPath = BuildPath("bin/fake-corvalt-agent");
    cfg_.JavaExecutorJar = BuildPath("bin/fake-testengine.jar");
    cfg_.JavaExecutorJVMArgs = "-Xmx64m    -Dcv.test=1";
    shared_ = NewResources(nullptr, cfg_, (dir_ / "data/temp").string());
    shared_->SetDebuggerCert("CERT", "KEY");
  }
  void TearDown() override { ::unsetenv("FAKE_AGENT_DUMP_DIR"); }

  std::string Payload(const std::string& id, const json& script) {
    const std::string path = (dir_ / (id + ".json")).string();
    std::ofstream(path) << json{{"fakeAgent", script}}.dump();
    return path;
  }
  // The launch record the child wrote, once it is there.
  json Record(const std::string& prefix) {
    for (auto until = SteadyClock::now() + kWait; SteadyClock::now() < until;) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir_ / "dump", ec)) {
        const std::string name = e.path().filename();
        if (name.starts_with(prefix) && name.ends_with(".json") && !name.ends_with(".tmp")) {
          return json::parse(os::ReadFile(e.path().string(), 1 << 20).value_or("{}"));
        }
      }
      std::this_thread::sleep_for(10ms);  // another process's file
    }
    return json();
  }
  std::string LogFile(const std::string& id) {
    return (dir_ / "data/logs/execution-logs" / (id + ".log")).string();
  }

  corvalt::testing::TempDir dir_{"session-spawn-test"};
  config::Config cfg_;
  std::shared_ptr<SharedResources> shared_;
  corvalt::testing::CapturedLog cap_;
  Reaped reaped_;
};

// The entries of `want` occur in `env`, in this order.
void ExpectInOrder(const std::vector<std::string>& env, const std::vector<std::string>& want) {
  auto at = env.begin();
  for (const auto& w : want) {
    auto found = std::find(at, env.end(), w);
    ASSERT_NE(found, env.end()) << w;
    at = found + 1;
  }
}

TEST_F(SpawnTest, TheRecorderChildIsStartedTrackedStoppedAndReaped) {
  GoSpawner spawner(cap_.logger, shared_, cfg_);
  spawner.SetCompletionHandler(reaped_.Handler());
  ASSERT_TRUE(spawner.Enabled());
  const std::string payload =
      Payload("session-1", {{"waitForInterrupt", true},
                            {"onInterrupt", "exit1"},
                            {"output", {"line \x1b[31mone\x1b[0m\n", "line two\n"}}});
  ASSERT_TRUE(spawner.Spawn("session-1", payload));
  json rec = Record("session-1.");
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["argv"], json::array({cfg_.GoAgentBinaryPath}));
  const auto env = rec["env"].get<std::vector<std::string>>();
  const std::string certs = (dir_ / "data/temp/debugger").string();
  ExpectInOrder(
      env,
      {"CV_AGENT_MODE=recorder", "CV_PAYLOAD_PATH=" + payload, "CV_LOCAL_EXECUTION=true",
       "CV_STARTER_CALLBACK=https://localhost:8585/internal/executor/announce",
       "CV_SESSION_ID=session-1", "CV_DEBUGGER_ENABLED=true",
       "CV_TLS_CERT_PATH=" + certs + "/server.crt", "CV_TLS_KEY_PATH=" + certs + "/server.key"});
  for (const auto& e : env) {
    for (const char* absent : {"CV_EXEC_UUID=", "CV_TENANT_SCHEMA=", "CV_TRACE_REQUEST_ID=",
                               "CV_TRACE_ORIGIN_REQUEST_ID=", "ANDROID_HOME=", "HTTP_PROXY=",
                               "HTTPS_PROXY=", "NO_PROXY="}) {
      EXPECT_FALSE(e.starts_with(absent)) << e;
    }
  }

  const int pid = rec["pid"];
  auto spawned = cap_.Entries("go session executor spawned");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0]["session_id"], "session-1");
  EXPECT_EQ(spawned[0]["pid"], pid);
  EXPECT_EQ(spawned[0]["log_file"], LogFile("session-1"));
  EXPECT_TRUE(spawner.IsOwnChild("session-1", pid));
  EXPECT_FALSE(spawner.IsOwnChild("session-1", pid + 1));
  EXPECT_FALSE(spawner.IsOwnChild("session-2", pid));
  EXPECT_EQ(spawner.Count(), 1);

  spawner.Stop("session-1");  // returns at once; the reaper does the rest
  EXPECT_FALSE(spawner.IsOwnChild("session-1", pid));
  ASSERT_TRUE(reaped_.Wait("session-1"));
  spawner.Stop("session-1");  // already gone: nothing
  EXPECT_EQ(spawner.Count(), 0);
  // The reaper logs after the completion handler.
  for (int i = 0; i < 3000 && cap_.Count("session executor output (tail)") < 2; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  auto exited = cap_.Entries("session executor exited with error");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["level"], "warn");
  EXPECT_EQ(exited[0]["error"], "exit status 1");
  EXPECT_EQ(exited[0]["log_file"], LogFile("session-1"));
  std::vector<std::string> tail;
  for (const auto& e : cap_.Entries("session executor output (tail)")) tail.push_back(e["line"]);
  EXPECT_THAT(tail, ElementsAre("line one", "line two"));
  EXPECT_EQ(os::ReadFile(LogFile("session-1"), 1 << 20).value_or(""), "line one\nline two\n");
}

TEST_F(SpawnTest, AChildThatEndsOnItsOwnIsReapedAtInfo) {
  GoSpawner spawner(cap_.logger, shared_, cfg_);
  spawner.SetCompletionHandler(reaped_.Handler());
  ASSERT_TRUE(spawner.Spawn("session-2", Payload("session-2", json::object())));
  ASSERT_TRUE(reaped_.Wait("session-2"));
  for (int i = 0; i < 3000 && cap_.Count("session executor exited") == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  auto exited = cap_.Entries("session executor exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["level"], "info");
  EXPECT_EQ(cap_.Count("session executor exited with error"), 0u);
}

TEST_F(SpawnTest, StartsThatFailLeaveNoChild) {
  struct Case {
    std::string name;
    std::function<void(config::Config&, std::shared_ptr<SharedResources>&)> arrange;
    std::string error;  // the start of the error
  };
  const Case cases[] = {
      {"no web-server certificate",
       [&](config::Config&, std::shared_ptr<SharedResources>& r) {
         r = NewResources(nullptr, cfg_, (dir_ / "data/temp2").string());
       },
       "provision session cert: no starter cert configured"},
      {"no program",
       [&](config::Config& c, std::shared_ptr<SharedResources>&) {
         c.GoAgentBinaryPath = (dir_ / "missing-agent").string();
       },
       "spawn go session executor: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = cfg_;
    auto shared = shared_;
    c.arrange(cfg, shared);
    GoSpawner spawner(cap_.logger, shared, cfg);
    auto st = spawner.Spawn("session-3", Payload("session-3", json::object()));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), StartsWith(c.error));
    EXPECT_EQ(spawner.Count(), 0);
  }
  EXPECT_EQ(cap_.Count("go session executor spawned"), 0u);
}

TEST_F(SpawnTest, TheSessionEntriesFollowTheConfiguration) {
  const std::vector<std::string> debugger = {"CV_DEBUGGER_ENABLED=true", "CV_TLS_CERT_PATH=/c",
                                             "CV_TLS_KEY_PATH=/k"};
  const size_t n = config::Env(cfg_).size();
  auto go = GoSessionEnv(cfg_, "/p.json", "https://cb", "session-4", debugger);
  ASSERT_GE(go.size(), n);
  EXPECT_EQ(std::vector<std::string>(go.begin() + n, go.end()),
            (std::vector<std::string>{"CV_AGENT_MODE=recorder", "CV_PAYLOAD_PATH=/p.json",
                                      "CV_LOCAL_EXECUTION=true", "CV_STARTER_CALLBACK=https://cb",
                                      "CV_SESSION_ID=session-4", "CV_DEBUGGER_ENABLED=true",
                                      "CV_TLS_CERT_PATH=/c", "CV_TLS_KEY_PATH=/k"}));
  auto java = JavaSessionEnv(cfg_, "host-a", "/p.json", "https://cb", "session-4", debugger);
  ASSERT_GE(java.size(), n);
  EXPECT_EQ(std::vector<std::string>(java.begin() + n, java.end()),
            (std::vector<std::string>{"CV_TEST_ENGINE_MODE=session", "CV_AGENT_MODE=recorder",
                                      "CV_LOCALHOST_NAME=host-a", "CV_PAYLOAD_PATH=/p.json",
                                      "CV_LOCAL_EXECUTION=true", "CV_STARTER_CALLBACK=https://cb",
                                      "CV_SESSION_ID=session-4", "CV_DEBUGGER_ENABLED=true",
                                      "CV_TLS_CERT_PATH=/c", "CV_TLS_KEY_PATH=/k"}));
}

TEST_F(SpawnTest, TheJavaEngineGetsItsCommandLineFolderAndEnvironment) {
  ASSERT_TRUE(fs::exists(cfg_.JavaExecutorJar)) << "the stand-in engine was not built (no JDK?)";
  Options options;
  options.hostname = []() -> Result<std::string> { return std::string("test-host"); };
  JavaSpawner spawner(cap_.logger, shared_, cfg_, options);
  spawner.SetCompletionHandler(reaped_.Handler());
  ASSERT_TRUE(spawner.Enabled());
  EXPECT_EQ(spawner.JavaBin(), "java");
  const std::string payload = Payload("session-5", json::object());
  ASSERT_TRUE(spawner.Spawn("session-5", payload));
  ASSERT_TRUE(reaped_.Wait("session-5"));
  json rec = Record("session-5.java.json");
  ASSERT_TRUE(rec.is_object());
  EXPECT_THAT(rec["command"].get<std::string>(), ::testing::EndsWith("/java"));
  const std::string class_path = cfg_.JavaExecutorJar + ":" + cfg_.RootDir + "/lib/*";
  EXPECT_EQ(rec["arguments"], json::array({"-Xmx64m", "-Dcv.test=1", "-cp", class_path,
                                           "com.corvalt.testengine.executor.TestEngineExecutor"}));
  EXPECT_EQ(rec["mainArgs"], json::array());
  EXPECT_EQ(rec["cwd"], cfg_.RootDir);
  const json& env = rec["env"];
  const std::string certs = (dir_ / "data/temp/debugger").string();
  const std::map<std::string, std::string> want = {
      {"CV_TEST_ENGINE_MODE", "session"},
      {"CV_AGENT_MODE", "recorder"},
      {"CV_LOCALHOST_NAME", "test-host"},
      {"CV_PAYLOAD_PATH", payload},
      {"CV_LOCAL_EXECUTION", "true"},
      {"CV_STARTER_CALLBACK", "https://localhost:8585/internal/executor/announce"},
      {"CV_SESSION_ID", "session-5"},
      {"CV_DEBUGGER_ENABLED", "true"},
      {"CV_TLS_CERT_PATH", certs + "/server.crt"},
      {"CV_TLS_KEY_PATH", certs + "/server.key"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(env.value(k, "<absent>"), v) << k;
  for (const char* absent : {"CV_EXEC_UUID", "ANDROID_HOME", "CV_TRACE_REQUEST_ID"}) {
    EXPECT_FALSE(env.contains(absent)) << absent;
  }
  EXPECT_THAT(os::ReadFile(LogFile("session-5"), 1 << 20).value_or(""), HasSubstr("ready"));
  auto spawned = cap_.Entries("java session executor spawned");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0]["pid"], rec["pid"]);
}

TEST(JavaSpawnerConfig, TheJavaProgramAndItsWords) {
  config::Config cfg;
  cfg.JavaHome = "/opt/jdk";
  cfg.JavaExecutorJVMArgs = "  -Xms1g\t-Xmx2g ";
  cfg.AdditionalJVMArgs = "-Da=1";
  JavaSpawner with(log::Logger(), nullptr, cfg);
  EXPECT_EQ(with.JavaBin(), "/opt/jdk/bin/java");
  EXPECT_THAT(with.JVMArgs(), ElementsAre("-Xms1g", "-Xmx2g", "-Da=1"));
  EXPECT_FALSE(with.Enabled());
}

}  // namespace
}  // namespace corvalt::client::session::spawn
