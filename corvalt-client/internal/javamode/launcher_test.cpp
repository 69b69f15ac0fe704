#include "corvalt-client/internal/javamode/launcher.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "corvalt-client/internal/javamode/javamode.h"
#include "testing/support/captured_log.h"
#include "testing/support/run_program.h"

namespace corvalt::client::javamode {
namespace {

namespace fs = std::filesystem;

// The client's configuration resolved from `vars` as its whole environment, installed in `root`.
config::Config Load(const std::string& root, std::map<std::string, std::string> vars) {
  vars["HOME"] = root + "/home";
  auto cfg =
      config::LoadFrom({}, {.getenv = [&vars](const std::string& k) -> std::optional<std::string> {
                              auto it = vars.find(k);
                              if (it == vars.end()) return std::nullopt;
                              return it->second;
                            },
                            .executable_path = root + "/corvalt-client"});
  EXPECT_TRUE(cfg) << cfg.error().Message();
  return cfg ? *cfg : config::Config{};
}

TEST(JavaLauncherTest, JarPathTakesOnlyAJarName) {
  struct Case {
    const char* configured;
    const char* want;
  };
  const Case cases[] = {
      {"/srv/agents/my.jar", "/srv/agents/my.jar"},
      {"/opt/cv", "/opt/cv/agent.jar"},  // the derived default: the install root itself
      {"/srv/agents/my.JAR", "/opt/cv/agent.jar"},
      {"", "/opt/cv/agent.jar"},
      {"jar", "/opt/cv/agent.jar"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.RootDir = "/opt/cv";
    cfg.AgentJarPath = c.configured;
    EXPECT_EQ(JarPath(cfg), c.want) << c.configured;
  }
}

TEST(JavaLauncherTest, CommandLineInOrderWithThePropertiesInAPrivateFile) {
  testing::TempDir dir;
  config::Config cfg = Load(dir.path(), {{"CV_PROXY_PASSWORD", "hunter2-secret"}});
  cfg.RootDir = "/opt/cv";
  cfg.AgentJarPath = "/opt/cv";
  cfg.JavaHome = "/opt/cv/jre";
  cfg.MinMemory = "256m";
  cfg.MaxMemory = "1g";
  cfg.EnableHeapDump = true;
  cfg.EnableGCLog = true;
  cfg.TrustStoreType = "PKCS12";
  cfg.AdditionalJVMArgs = "  -Dextra=1\t-XX:+UseG1GC \"-Da b\"  ";
  const std::string file = dir.Join("agent-jvm.args");

  auto cmd = BuildCommand(cfg, "/data/logs", file);
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_EQ(cmd->program, "/opt/cv/jre/bin/java");
  EXPECT_EQ(cmd->args, (std::vector<std::string>{
                           "-Xms256m",
                           "-Xmx1g",
                           "-XX:+HeapDumpOnOutOfMemoryError",
                           "-Xlog:gc*:file=/data/logs/gc.log:time",
                           "-Djavax.net.ssl.trustStoreType=PKCS12",
                           "-Dextra=1",
                           "-XX:+UseG1GC",
                           "\"-Da",
                           "b\"",
                           "@" + file,
                           "-cp",
                           "/opt/cv/agent.jar:/opt/cv/lib/*",
                           "com.corvalt.agent.CorvaltAgent",
                       }));
  for (const auto& a : cmd->args) EXPECT_EQ(a.find("hunter2"), std::string::npos) << a;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_NE(text.str().find("\"-DCV_PROXY_PASSWORD=hunter2-secret\"\n"), std::string::npos);
}

TEST(JavaLauncherTest, ArgumentFileEscapes) {
  EXPECT_EQ(ArgumentFileText({"-Da=1", "-Db=x \"y\" \\z", "-Dc=l1\nl2\tt"}),
            "\"-Da=1\"\n"
            "\"-Db=x \\\"y\\\" \\\\z\"\n"
            "\"-Dc=l1\\nl2\\tt\"\n");
}

// The real JVM reads every value back exactly as configured.
TEST(JavaLauncherTest, RealJVMReadsThePropertiesFromTheArgumentFile) {
  const std::string jar = testing::BuildPath("bin/fake-javaagent.jar");
  if (!fs::exists(jar)) GTEST_SKIP() << "no JDK: " << jar << " was not built";
  testing::TempDir dir;
  config::Config cfg = Load(dir.path(), {{"CV_AGENT_JAR_PATH", jar},
                                         {"CV_STARTER_PORT", "8585"},
                                         {"CV_PROXY_PASSWORD", "p\"a\\ss w#rd\nx"}});
  cfg.JavaHome.clear();  // the JDK on the search path
  auto cmd = BuildCommand(cfg, dir.Join("logs"), dir.Join("agent-jvm.args"));
  ASSERT_TRUE(cmd) << cmd.error().Message();
  auto out = testing::RunProgram({.program = cmd->program, .args = cmd->args, .dir = dir.path()});
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(out->status.Success()) << out->err;
  EXPECT_NE(out->out.find("prop CV_STARTER_PORT=8585\n"), std::string::npos) << out->out;
  EXPECT_NE(out->out.find("prop CV_PROXY_PASSWORD=p\"a\\\\ss w#rd\\nx\n"), std::string::npos)
      << out->out;
  EXPECT_EQ(out->out.find("arg "), std::string::npos) << out->out;
}

// Launch with the real JVM: the agent gets every value, the command line none of them, and the
// pid file and argument file live exactly as long as the supervision.
TEST(JavaLauncherTest, LaunchKeepsSecretsOffTheCommandLineAndCleansUp) {
  const std::string jar = testing::BuildPath("bin/fake-javaagent.jar");
  if (!fs::exists(jar)) GTEST_SKIP() << "no JDK: " << jar << " was not built";
  testing::TempDir dir;
  fs::create_directories(dir.Join("root"));
  config::Config cfg = Load(dir.Join("root"), {{"CV_AGENT_JAR_PATH", jar},
                                               {"CV_DATA_DIR", dir.Join("data")},
                                               {"CV_PROXY_PASSWORD", "hunter2-secret"}});
  cfg.JavaHome.clear();
  testing::CapturedLog log;
  Launcher launcher(cfg, log.logger);
  ASSERT_TRUE(launcher.Preflight());
  const std::string record = dir.Join("record");
  const std::string arg_file = dir.Join("data") + "/agent-jvm.args";
  const std::string pid_file = dir.Join("data") + "/agent-starter.pid";

  auto run = Context::Background().WithCancel();
  CommandChannel ctrl;
  auto done = std::async(std::launch::async, [&] {
    return launcher.Launch(run.ctx, ctrl, [&](SupervisorOptions& o) {
      o.process.env.push_back("FAKE_JAVA_AGENT_RECORD=" + record);
      o.process.env.push_back("FAKE_JAVA_AGENT_HOLD=1");
      o.stop_grace = std::chrono::seconds(10);
    });
  });
  auto until = SteadyClock::now() + std::chrono::seconds(60);
  while (!fs::exists(record) && SteadyClock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(record));
  std::stringstream got;
  got << std::ifstream(record).rdbuf();
  EXPECT_NE(got.str().find("prop CV_PROXY_PASSWORD=hunter2-secret\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(pid_file));
  EXPECT_EQ(fs::status(arg_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto started = log.Entries("Java agent started");
  ASSERT_EQ(started.size(), 1u);
  const int pid = started[0]["pid"];
  std::stringstream cmdline;
  cmdline << std::ifstream("/proc/" + std::to_string(pid) + "/cmdline").rdbuf();
  EXPECT_NE(cmdline.str().find("com.corvalt.agent.CorvaltAgent"), std::string::npos);
  EXPECT_EQ(cmdline.str().find("hunter2"), std::string::npos);
  auto launching = log.Entries("java mode: launching Java agent");
  ASSERT_EQ(launching.size(), 1u);
  EXPECT_EQ(launching[0]["jar"], jar);

  run.cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_FALSE(fs::exists(arg_file));
}

TEST(JavaLauncherTest, PreflightNamesTheMissingJar) {
  config::Config cfg;
  cfg.RootDir = "/nonexistent/cv";
  auto st = Launcher(cfg, log::Logger()).Preflight();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "agent jar not found at \"/nonexistent/cv/agent.jar\": stat /nonexistent/cv/agent.jar: "
            "No such file or directory");
}

}  // namespace
}  // namespace corvalt::client::javamode
