// corvalt-client in mode "java" as a program, with the real JVM and the stand-in Java agent: the
// reduced control server, the self-restart, the stop on an interrupt and the orphan sweep.
#include <signal.h>

#include "testing/e2e/client_entry/client_harness.h"

namespace corvalt::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string JavaHomeOnPath() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::error_code ec;
    if (fs::exists(dir + "/java", ec)) {
      return fs::canonical(dir + "/java", ec).parent_path().parent_path().string();
    }
  }
  return "";
}

// The "pid" of every log entry of the file with the message `msg`, oldest first.
std::vector<int> LoggedPids(const std::string& log_file, const std::string& msg) {
  std::vector<int> out;
  std::istringstream in(ReadText(log_file));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == msg && j.contains("pid")) out.push_back(j["pid"]);
  }
  return out;
}

int ParentOf(int pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  int ppid = 0;
  fields >> state >> ppid;
  return ppid;
}

bool PortFree(int port) { return net::Listener::Listen("127.0.0.1", port).has_value(); }

class ClientJavaModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jar_ = BuildPath("bin/fake-javaagent.jar");
    java_home_ = JavaHomeOnPath();
    if (!fs::exists(jar_) || java_home_.empty()) GTEST_SKIP() << "no JDK";
  }

  std::vector<std::string> JavaEnv(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"CV_EXECUTION_MODE=java", "CV_AGENT_JAR_PATH=" + jar_,
                                    "CV_JAVA_HOME=" + java_home_,
                                    "CV_PROXY_PASSWORD=hunter2-secret", "FAKE_JAVA_AGENT_HOLD=1"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  int HTTPCode(const Install& inst, const std::string& method, const std::string& path) {
    auto out = Tool({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", inst.CA(),
                     "-X", method, inst.URL(path)});
    return std::atoi(out.out.c_str());
  }

  std::string jar_;
  std::string java_home_;
};

TEST_F(ClientJavaModeTest, RestartSelfHandsThePortToANewProcess) {
  Install inst;
  const std::string record = inst.Path("record");
  os::ProcessOptions opts = inst.Options(JavaEnv({"FAKE_JAVA_AGENT_RECORD=" + record}));
  // The outputs go to files, which the new process inherits and writes on.
  const std::string out_file = inst.Path("out.txt");
  opts.args = {"-c", "exec \"$0\" >\"$1\" 2>&1", opts.program, out_file};
  opts.program = "/bin/sh";
  opts.stdout_mode = os::Stdio::kNull;
  opts.stderr_mode = os::Stdio::kNull;
  auto old = os::Process::Start(opts);
  ASSERT_TRUE(old);
  const int old_pid = (*old)->Pid();
  // Whatever happens, the new process (and with it its agent) is stopped at the end.
  struct StopNew {
    const Install& inst;
    int old_pid;
    ~StopNew() {
      int pid = std::atoi(ReadText(inst.PidFile()).c_str());
      if (pid > 0 && pid != old_pid) {
        ::kill(pid, SIGTERM);
        Eventually([&] { return Gone(pid); });
      }
    }
  } stop_new{inst, old_pid};

  ASSERT_TRUE(Eventually([&] { return fs::exists(record); })) << ReadText(out_file);
  // The agent may have written its record before the client logged its start.
  std::vector<int> agents;
  ASSERT_TRUE(Eventually([&] {
    agents = LoggedPids(inst.LogFile(), "Java agent started");
    return !agents.empty();
  })) << ReadText(out_file);
  ASSERT_EQ(agents.size(), 1u);
  const int jvm = agents[0];
  // The command line, written by hand; no configuration value on it.
  std::string cmdline = ReadText("/proc/" + std::to_string(jvm) + "/cmdline");
  std::vector<std::string> argv;
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    argv.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(argv, (std::vector<std::string>{
                      java_home_ + "/bin/java", "@" + inst.Data() + "/agent-jvm.args", "-cp",
                      jar_ + ":" + inst.Root() + "/lib/*", "com.corvalt.agent.CorvaltAgent"}));
  EXPECT_THAT(ReadText(inst.Data() + "/agent-jvm.args"),
              HasSubstr("\"-DCV_PROXY_PASSWORD=hunter2-secret\"\n"));
  const std::string got = ReadText(record);
  EXPECT_THAT(got, HasSubstr("prop CV_PROXY_PASSWORD=hunter2-secret\n"));
  EXPECT_THAT(got, HasSubstr("prop CV_EXECUTION_MODE=java\n"));
  EXPECT_THAT(got, HasSubstr("prop CV_STARTER_PORT=" + std::to_string(inst.Port()) + "\n"));
  EXPECT_EQ(got.find("arg "), std::string::npos);

  auto restart =
      Tool({"curl", "-sS", "--cacert", inst.CA(), "-X", "POST", inst.URL("/restart-self")});
  EXPECT_EQ(restart.out, "restarting");
  auto ended = (*old)->WaitFor(60s);
  ASSERT_TRUE(ended && *ended) << ReadText(out_file);
  EXPECT_TRUE((**ended).Success()) << (**ended).String();
  EXPECT_TRUE(Gone(jvm));

  // A new process with the same arguments and environment serves the same port.
  int new_pid = 0;
  ASSERT_TRUE(Eventually([&] {
    new_pid = std::atoi(ReadText(inst.PidFile()).c_str());
    return new_pid > 0 && new_pid != old_pid;
  })) << ReadText(out_file);
  ASSERT_TRUE(Eventually([&] {
    return Tool({"curl", "-sS", "--cacert", inst.CA(), inst.URL("/health")}).out ==
           "{\"status\":\"ok\"}";
  }));
  ASSERT_TRUE(
      Eventually([&] { return LoggedPids(inst.LogFile(), "Java agent started").size() == 2; }));
  const int new_jvm = LoggedPids(inst.LogFile(), "Java agent started")[1];
  EXPECT_EQ(ParentOf(new_jvm), new_pid);
  // The old one released the port and removed its pid file first: the new start found both.
  std::string log = ReadText(inst.LogFile());
  EXPECT_EQ(log.find("already running"), std::string::npos);
  EXPECT_EQ(log.find("\"msg\":\"stale pid file, overwriting\""), std::string::npos);
  // Its outputs are the old process's.
  std::string out = ReadText(out_file);
  size_t launches = 0;
  for (size_t at = out.find("java mode: launching Java agent"); at != std::string::npos;
       at = out.find("java mode: launching Java agent", at + 1)) {
    ++launches;
  }
  EXPECT_EQ(launches, 2u) << out;

  ::kill(new_pid, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return Gone(new_pid); }));
  EXPECT_TRUE(Gone(new_jvm));
  EXPECT_FALSE(fs::exists(inst.PidFile()));
}

TEST_F(ClientJavaModeTest, ReducedRoutesMockProxyAndTheSweepOnInterrupt) {
  Install inst;
  TempDir bin;
  const std::string adb = bin.Join("adb");
  fs::copy_file("/bin/sleep", adb);
  fs::permissions(adb, fs::perms(0755));
  const std::string adb_pid_file = bin.Join("adb.pid");
  // The stand-in leaves an adb behind that leaves the agent's process group, as a daemon does.
  const std::string spawn =
      "setsid '" + adb + "' 1000 >/dev/null 2>&1 & echo $! > '" + adb_pid_file + "'";
  // One this test starts outside the client: left alone.
  auto outside = os::Process::Start({.program = adb, .args = {"1000"}});
  ASSERT_TRUE(outside);

  Client client(inst.Options(JavaEnv({"FAKE_JAVA_AGENT_SPAWN=" + spawn})));
  ASSERT_TRUE(client.WaitOut("Java agent started")) << client.Err();
  int left = 0;
  ASSERT_TRUE(Eventually([&] {
    left = std::atoi(ReadText(adb_pid_file).c_str());
    return left > 0 && ParentOf(left) == client.Pid();
  })) << "the client adopts what the agent leaves behind";
  // The console has the entry before the log file does.
  std::vector<int> agents;
  ASSERT_TRUE(Eventually([&] {
    agents = LoggedPids(inst.LogFile(), "Java agent started");
    return !agents.empty();
  })) << ReadText(inst.LogFile());
  const int jvm = agents[0];

  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {{"GET", "/health", 200},
                        {"GET", "/info", 200},
                        {"GET", "/status", 404},
                        {"GET", "/devices", 404},
                        {"GET", "/session/list", 404}};
  for (const auto& c : cases) EXPECT_EQ(HTTPCode(inst, c.method, c.path), c.status) << c.path;

  // The mode's mock proxy forwards to the mock backend.
  net::ServerOptions backend_opts;
  backend_opts.handler = net::MakeHandler([](net::Request& req, net::ResponseWriter& w) {
    w.WriteHeader(200);
    (void)w.Write("mock:" + req.headers.Get("Authorization").value_or("") + ":" + req.target);
  });
  net::Server backend(std::move(backend_opts));
  ASSERT_TRUE(backend.Start());
  auto started = Tool({"curl", "-sS", "--cacert", inst.CA(), "-X", "POST", "-d",
                       R"({"mock_server_headers":{"X-CV-Mock-Endpoint":"http://127.0.0.1:)" +
                           std::to_string(backend.Port()) + R"(","X-CV-Mock-Token":"tok"}})",
                       inst.URL("/mock-proxy/start")});
  auto doc = nlohmann::json::parse(started.out, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc.contains("port")) << started.out << started.err;
  const int proxy_port = doc["port"];
  EXPECT_EQ(Tool({"curl", "-sS", "-x", "http://127.0.0.1:" + std::to_string(proxy_port),
                  "http://api.example.test/v1/items"})
                .out,
            "mock:Bearer tok:/v1/items");

  auto exit = client.Signal(SIGINT);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
  EXPECT_TRUE(Gone(jvm));
  EXPECT_TRUE(Gone(left));
  EXPECT_TRUE((*outside)->Alive());
  EXPECT_TRUE(PortFree(proxy_port));
  // No new process: the pid file is gone, the port free, nothing restarted.
  EXPECT_FALSE(fs::exists(inst.PidFile()));
  EXPECT_TRUE(PortFree(inst.Port()));
  EXPECT_THAT(client.Out(), HasSubstr("cleaning up orphaned automation processes"));
  // The sweep ended it: it had left the agent's process group.
  auto swept = client.Fields("ending orphaned automation process");
  ASSERT_EQ(swept.size(), 1u) << client.Out();
  EXPECT_EQ(swept[0]["pid"], left);
  EXPECT_EQ(swept[0]["image"], "adb");
  EXPECT_EQ(client.Out().find("restarting agent"), std::string::npos);
  EXPECT_TRUE((*outside)->KillGroup());
}

}  // namespace
}  // namespace corvalt::testing
