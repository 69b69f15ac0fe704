// corvalt-client in mode "both", run as a program, with the Tarnwick driver's fake installed where
// the provisioning puts the driver: the platform's stand-ins push a Windows advanced run, which
// the Java test engine (the stand-in engine in a real JVM) carries out with the resident driver
// named in its payload, reporting its result to the web application itself. Local programs asking
// "/twk/ensure" at the same time share that one driver, and the client's stop asks it to shut
// down over HTTPS (its certificate checked for the agent's local host name) before anything is
// killed.
#include <chrono>
#include <set>
#include <thread>

#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "testing/e2e/client_entry/client_harness.h"
#include "testing/fakes/pushgw/fake_pushgw.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The driver's shutdown endpoint: a fixed port of the loopback address.
constexpr int kShutdownPort = 50054;
// A name that resolves nowhere: only the client's pin to 127.0.0.1 reaches the driver with it.
constexpr char kLocalHost[] = "corvalt-local.test";

constexpr int64_t kEnvResultID = 4401;
constexpr int64_t kCaseResultID = 9101;

// The installed JDK's home: the folder above the "bin" that holds the real java program.
std::string InstalledJavaHome() {
  std::error_code ec;
  auto java = fs::canonical("/usr/bin/java", ec);
  return ec ? std::string() : java.parent_path().parent_path().string();
}

std::vector<json> JSONLines(const std::string& path) {
  std::vector<json> out;
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// Ends the drivers a failed test left behind (they hold fixed ports), by the pids they recorded.
struct DriverReaper {
  std::string starts;
  ~DriverReaper() {
    for (const auto& s : JSONLines(starts)) {
      const int pid = s.value("pid", 0);
      if (pid > 0 && !Gone(pid)) ::kill(pid, SIGKILL);
    }
  }
};

TEST(ClientWindowsTest, AWindowsAdvancedRunUsesTheResidentTarnwickUntilTheClientStops) {
  const std::string jar = BuildPath("bin/fake-testengine.jar");
  if (!fs::exists(jar) || InstalledJavaHome().empty())
    GTEST_SKIP() << "no JDK: the stand-in engine";
  // The port is fixed: reserved like the others, so that this test of another build tree running
  // at the same time waits for this one to end instead of starting a driver on it as well.
  if (!Eventually([] {
        return UnusedFixedPortIn("127.0.0.1", kShutdownPort, kShutdownPort) == kShutdownPort;
      })) {
    GTEST_SKIP() << "port " << kShutdownPort << " is taken on this machine";
  }

  Install inst;
  const std::string driver_dir = inst.Path("driver");
  const std::string dumps = inst.Path("dumps");
  fs::create_directories(driver_dir);
  fs::create_directories(dumps);
  DriverReaper reaper{driver_dir + "/starts.jsonl"};

  // The driver's TLS identity, from a CA of its own that the client takes as the system's roots.
  auto ca = net::testing::GenerateTestCerts();
  ASSERT_TRUE(ca);
  auto leaf = net::testing::GenerateLeaf(*ca, kLocalHost, "127.0.0.1");
  ASSERT_TRUE(leaf);
  fs::create_directories(inst.Path("twk-tls"));
  auto tls = leaf->WriteFiles(inst.Path("twk-tls"));
  ASSERT_TRUE(tls);
  std::ofstream(inst.Path("twk-tls/roots.pem")) << ca->ca_cert_pem;

  // The driver program where the provisioning installs it.
  const std::string bin = inst.Root() + "/tarnwick/Tarnwick";
  fs::create_directories(fs::path(bin).parent_path());
  std::ofstream(bin) << "#!/bin/sh\nexec node '"
                     << SourcePath("testing/fakes/windriver/fake-windriver.mjs") << "' \"$@\"\n";
  fs::permissions(bin, fs::perms(0755));
  const int twk_port = FreePort();
  ASSERT_NE(twk_port, 0);

  // The platform: registration, push, and the route the engine reports its case result to.
  auto web = fakes::FakeWebApp::Start();
  ASSERT_TRUE(web) << web.error().Message();
  auto gw = fakes::FakePushGateway::Start({.descriptor_set = DescriptorSet()});
  ASSERT_TRUE(gw) << gw.error().Message();
  const std::string result_path =
      "/api/agents/v2/test_case_results/" + std::to_string(kCaseResultID);
  ASSERT_TRUE((*web)->AddRoute({.method = "PUT", .path = result_path, .json = "{}"}));
  json test_case = {
      {"id", 5501}, {"testCaseName", "Open the ledger"}, {"testCaseResultId", kCaseResultID}};
  json env = {{"environmentResultId", kEnvResultID},
              {"dedupId", "windows-4401"},
              {"executionRunId", 88},
              {"name", "Desktop"},
              {"applicationType", "WINDOWS_ADVANCED"},
              {"envSettings", {{"jwtApiKey", "run-token-w"}, {"tenant_id", "t"}}},
              {"testSuites", json::array({{{"id", 12},
                                           {"name", "Ledger"},
                                           {"groupResultId", 2201},
                                           {"testCases", json::array({test_case})}}})}};
  ASSERT_TRUE((*gw)->Script(json::array({{{"push", env.dump()}}, {{"hold", true}}}).dump()));
  json scenario = {{"autoRegisterKeys", {"e2e-key"}},
                   {"settings", {{"dispatchMode", "push"}, {"heartbeatIntervalSeconds", 1}}},
                   {"streaming", {{"gatewayUrl", (*gw)->URL()}}}};
  ASSERT_TRUE((*web)->SetClientScenario(scenario.dump()));

  Client client(inst.Options(
      {"CV_APP_SERVER_URL=" + (*web)->URL(), "CV_AUTO_REGISTRATION_KEY=e2e-key",
       "CV_EXECUTION_MODE=both", "CV_JAVA_EXECUTOR_JAR=" + jar,
       "CV_JAVA_HOME=" + InstalledJavaHome(), "CV_TARNWICK_PORT=" + std::to_string(twk_port),
       "CV_AGENT_LOCAL_HOST=" + std::string(kLocalHost),
       "SSL_CERT_FILE=" + inst.Path("twk-tls/roots.pem"), "FAKE_DRIVER_DIR=" + driver_dir,
       "FAKE_DRIVER_SHUTDOWN_PORT=" + std::to_string(kShutdownPort),
       "FAKE_DRIVER_TLS_CERT=" + tls->cert, "FAKE_DRIVER_TLS_KEY=" + tls->key,
       "FAKE_AGENT_DUMP_DIR=" + dumps}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();

  // Local programs ask for the driver while the run does: all get the one driver.
  std::vector<std::string> answers(3);
  {
    std::vector<std::jthread> callers;
    for (auto& a : answers) {
      callers.emplace_back([&a, &inst] {
        a = Tool({"curl", "-sS", "--cacert", inst.CA(), "-X", "POST", "-w", "%{http_code}",
                  inst.URL("/twk/ensure")})
                .out;
      });
    }
  }
  const std::string ensured =
      "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(twk_port) + "}\n200";
  for (const auto& a : answers) EXPECT_EQ(a, ensured);

  // The run: carried out by the Java test engine, which reports its case itself.
  const std::string id = std::to_string(kEnvResultID);
  ASSERT_TRUE(client.WaitEntry("java executor spawned", "exec_uuid", id)) << client.Out();
  ASSERT_TRUE(client.WaitEntry("java executor exited cleanly", "exec_uuid", id)) << client.Out();
  const json dump = json::parse(ReadText(dumps + "/" + id + ".java.json"), nullptr, false);
  ASSERT_TRUE(dump.is_object()) << client.Out();
  EXPECT_FALSE(dump.contains("postError")) << dump.value("postError", "");
  EXPECT_EQ(dump["env"].value("CV_TEST_ENGINE_MODE", ""), "executor");
  const json payload = json::parse(dump.value("payload", ""), nullptr, false);
  ASSERT_TRUE(payload.is_object());
  EXPECT_EQ(payload["shared_resources"]["windows"],
            json({{"tarnwick", {{"host", "127.0.0.1"}, {"port", twk_port}}}}))
      << payload.dump();
  EXPECT_TRUE(Eventually([&] { return Gone(dump.value("pid", 0)); }));

  std::vector<json> posted;
  for (const auto& r : (*web)->Requests().value_or(std::vector<fakes::RecordedRequest>{})) {
    if (r.method != "PUT" || r.path != result_path) continue;
    EXPECT_EQ(r.headers.GetOr("Authorization"), "Bearer run-token-w");
    posted.push_back(json::parse(r.body, nullptr, false));
  }
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["id"], kCaseResultID);
  EXPECT_EQ(posted[0]["envRunId"], kEnvResultID);
  EXPECT_EQ(posted[0]["result"], "SUCCESS");
  // The engine reported its run: no back-stop.
  auto state = json::parse((*web)->ClientState().value_or("{}"));
  EXPECT_EQ(state["stops"], json::array());

  // One driver, booted once, on the configured port, told where the client's control server is.
  EXPECT_EQ(client.Fields("tarnwick demand-start requested").size(), 1u);
  const auto starts = JSONLines(driver_dir + "/starts.jsonl");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], json({"--port", std::to_string(twk_port)}));
  EXPECT_EQ(starts[0]["cwd"], fs::canonical(inst.Root() + "/tarnwick").string());
  EXPECT_EQ(starts[0]["env"]["CV_AGENT_GRPC_URL"],
            "https://" + std::string(kLocalHost) + ":" + std::to_string(inst.Port()));
  const int driver = starts[0]["pid"];
  // The run's end leaves it running.
  EXPECT_FALSE(Gone(driver));

  // The client's stop: the shutdown request goes to the driver, which ends on it.
  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
  const std::string events = ReadText(driver_dir + "/events.log");
  EXPECT_THAT(events, HasSubstr(std::to_string(driver) + " shutdown " + kLocalHost + ":" +
                                std::to_string(kShutdownPort)));
  EXPECT_THAT(events, Not(HasSubstr("sigterm")));
  EXPECT_EQ(client.Fields("daemon exited on request").size(), 1u) << client.Out();
  EXPECT_TRUE(Eventually([&] { return Gone(driver); }));
}

}  // namespace
}  // namespace corvalt::testing
