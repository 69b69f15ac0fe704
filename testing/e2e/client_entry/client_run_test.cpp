// corvalt-client doing its main job, run as programs: the stand-in platform (fake web application
// and push gateway) registers the client and pushes a run; the client launches the real
// corvalt-agent in executor mode against the fake BT Runner, the run's results reach the fake's
// storage, the execution log is uploaded, the payload archived, and nothing of the run is left.
// Also the orderly stop with runs in flight, with the stand-in agent program.
#include <chrono>
#include <iomanip>
#include <map>
#include <set>

#include <fmt/format.h>

#include "corvalt-agent/internal/stepresult/testing/golden.h"
#include "foundation/net/dial.h"
#include "testing/e2e/client_entry/client_harness.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/pushgw/fake_pushgw.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/standin/sample_run.h"

namespace corvalt::testing {
namespace {

namespace fs = std::filesystem;
namespace golden = corvalt::agent::stepresult::golden;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

int64_t EpochMillis(const std::string& iso) {
  std::tm tm{};
  std::istringstream in(iso);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

// The platform's stand-ins with a registered client in mode "go" and push on.
struct Platform {
  std::unique_ptr<fakes::FakeWebApp> web;
  std::unique_ptr<fakes::FakePushGateway> gw;

  void Start(const std::string& push_script) {
    auto w = fakes::FakeWebApp::Start();
    ASSERT_TRUE(w) << w.error().Message();
    web = std::move(*w);
    auto g = fakes::FakePushGateway::Start({.descriptor_set = DescriptorSet()});
    ASSERT_TRUE(g) << g.error().Message();
    gw = std::move(*g);
    ASSERT_TRUE(gw->Script(push_script));
    json scenario = {{"autoRegisterKeys", {"e2e-key"}},
                     {"settings", {{"dispatchMode", "push"}, {"heartbeatIntervalSeconds", 1}}},
                     {"streaming", {{"gatewayUrl", gw->URL()}}}};
    ASSERT_TRUE(web->SetClientScenario(scenario.dump()));
  }
  json State() {
    auto s = web->ClientState();
    EXPECT_TRUE(s);
    return json::parse(s.value_or("{}"));
  }
};

std::string PushOf(const json& env) {
  return json::array({{{"push", env.dump()}}, {{"hold", true}}}).dump();
}

TEST(ClientRunTest, APushedRunRunsInCorvaltAgentAndLeavesNothingBehind) {
  Install inst;
  Platform platform;
  platform.Start(PushOf(standin::SampleEnvironment()));
  auto runner = standin::PrepareSampleRun(*platform.web);
  ASSERT_TRUE(runner) << runner.error().Message();

  Client client(inst.Options(
      {"CV_APP_SERVER_URL=" + platform.web->URL(), "CV_AUTO_REGISTRATION_KEY=e2e-key",
       "CV_GO_AGENT_BINARY_PATH=" + BuildPath("bin/corvalt-agent"), "CV_BT_NODE_PATH=node",
       "CV_BT_AGENT_PATH=" + (*runner)->EntryPath(), "CV_STARTER_CA_FILE=" + inst.CA()}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  const std::string id = std::to_string(standin::kSampleEnvResultID);
  ASSERT_TRUE(client.WaitEntry("executor spawned", "exec_uuid", id)) << client.Out();
  ASSERT_TRUE(client.WaitEntry("executor exited cleanly", "exec_uuid", id)) << client.Out();
  ASSERT_TRUE(client.WaitEntry("executor log uploaded", "env_result_id", id)) << client.Out();
  const json spawned = client.Fields("executor spawned").at(0);
  const std::string log_file = spawned["log_file"];
  EXPECT_EQ(log_file, inst.Data() + "/logs/execution-logs/t/run-77/test-device-result-3003.log");
  EXPECT_EQ(spawned["env_name"], "Chrome");

  // The case's result and its step document, as the agent reported them.
  const json posted = standin::SampleResult(*platform.web);
  ASSERT_TRUE(posted.is_object()) << ReadText(log_file);
  EXPECT_EQ(posted.value("result", ""), "SUCCESS");
  const json fx = golden::Load(standin::kSampleFixture);
  auto got = nlohmann::ordered_json::parse(standin::SampleDocument(*platform.web).dump());
  std::map<std::string, std::string> names;
  golden::NormaliseUuids(got, names, golden::RandomUuids());
  json got_plain = json::parse(got.dump());
  json want = fx.at("expected");
  const int64_t now = EpochMillis(fx["settings"].value("now", ""));
  ASSERT_EQ(got_plain.size(), want.size()) << got_plain.dump();
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].contains("testCaseResultId"))
      want[i]["testCaseResultId"] = standin::kSampleCaseResultID;
    // Rows the runner never timed carry the agent's own clock.
    for (const char* k : {"startTime", "endTime"}) {
      if (want[i].contains(k) && want[i][k] == now) {
        want[i][k] = 0;
        if (got_plain[i].contains(k)) got_plain[i][k] = 0;
      }
    }
  }
  EXPECT_EQ(got_plain, want);

  // A clean exit posts no back-stop; the payload is archived; the log, without colour
  // sequences, went up as plain text.
  EXPECT_EQ(platform.State()["stops"], json::array());
  EXPECT_TRUE(Files(inst.Data() + "/pending_executions").empty());
  auto archived = Files(inst.Data() + "/completed_executions");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_THAT(archived[0], MatchesRegex("3003-[0-9a-f]{16}\\.json"));
  const std::string log = ReadText(log_file);
  EXPECT_THAT(log, HasSubstr("ready"));
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  auto stored = platform.web->StoredObject("execution-logs/3003.log");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, log);
  const auto requests = platform.web->Requests().value();
  for (const auto& r : requests) {
    if (r.method == "PUT" && r.path == "/storage/execution-logs/3003.log") {
      EXPECT_EQ(r.headers.GetOr("Content-Type"), "text/plain");
    }
  }

  // Nothing of the run is left: not the agent, not its runner.
  EXPECT_TRUE(Eventually([&] { return Gone(spawned["pid"].get<int>()); }));
  int runner_pid = 0;
  for (const auto& c : (*runner)->Calls().value_or(std::vector<json>{})) {
    if (c.value("kind", "") == "start") runner_pid = c.value("pid", 0);
  }
  ASSERT_GT(runner_pid, 0);
  EXPECT_TRUE(Eventually([&] { return Gone(runner_pid); }));

  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
  EXPECT_FALSE(fs::exists(inst.PidFile()));
}

// A debug run: the agent gets the debugger key pair, announces its debugger port to the client's
// control server under the agent's local host name (trusting the client's certificate through the
// inherited CA file), and its clean end is reported STOPPED by the client.
TEST(ClientRunTest, ADebugRunAnnouncesItsDebuggerAndEndsStopped) {
  Install inst;
  Platform platform;
  json env = standin::SampleEnvironment();
  env["runInWebDebug"] = true;
  platform.Start(PushOf(env));
  auto runner = standin::PrepareSampleRun(*platform.web);
  ASSERT_TRUE(runner) << runner.error().Message();

  Client client(inst.Options(
      {"CV_APP_SERVER_URL=" + platform.web->URL(), "CV_AUTO_REGISTRATION_KEY=e2e-key",
       "CV_GO_AGENT_BINARY_PATH=" + BuildPath("bin/corvalt-agent"), "CV_BT_NODE_PATH=node",
       "CV_BT_AGENT_PATH=" + (*runner)->EntryPath(), "CV_STARTER_CA_FILE=" + inst.CA()}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  const std::string id = std::to_string(standin::kSampleEnvResultID);
  ASSERT_TRUE(client.WaitEntry("executor announced", "exec_uuid", id)) << client.Out();
  ASSERT_TRUE(client.WaitEntry("executor exited cleanly", "exec_uuid", id)) << client.Out();
  const json announced = client.Fields("executor announced").at(0);
  EXPECT_EQ(announced["pid"], client.Fields("executor spawned").at(0)["pid"]);
  ASSERT_TRUE(announced["endpoints"].contains("debugger-grpc")) << announced.dump();
  EXPECT_GT(announced["endpoints"]["debugger-grpc"].get<int>(), 0);
  ASSERT_TRUE(Eventually([&] { return platform.State()["stops"].size() == 1; }));
  auto stop = platform.State()["stops"][0];
  EXPECT_EQ(stop["id"], standin::kSampleEnvResultID);
  EXPECT_EQ(stop["result"], "STOPPED");
  EXPECT_EQ(stop["message"], "Debug session stopped.");
  EXPECT_EQ(standin::SampleResult(*platform.web).value("result", ""), "SUCCESS");
  // The debugger key pair is private to the client's user.
  const std::string key = inst.Data() + "/temp/debugger/server.key";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms(0600));
  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
}

// SIGTERM with two runs in flight: each child is interrupted and each run's end is reported (by
// the agent itself, or by a back-stop for one that exits 1 on the interrupt); the client ends
// with 0 and removes its pid file.
TEST(ClientRunTest, AStopSignalWithRunsInFlightReportsEachRunsEnd) {
  Install inst;
  const std::string dumps = inst.Path("dumps");
  fs::create_directories(dumps);
  Platform platform;
  json a = {{"environmentResultId", 41},
            {"name", "a"},
            {"fakeAgent", {{"waitForInterrupt", true}, {"onInterrupt", "exit1"}}}};
  json b = {{"environmentResultId", 42},
            {"name", "b"},
            {"fakeAgent", {{"waitForInterrupt", true}, {"onInterrupt", "exit0"}}}};
  platform.Start(
      json::array({{{"push", a.dump()}}, {{"push", b.dump()}}, {{"hold", true}}}).dump());

  Client client(
      inst.Options({"CV_APP_SERVER_URL=" + platform.web->URL(), "CV_AUTO_REGISTRATION_KEY=e2e-key",
                    "CV_GO_AGENT_BINARY_PATH=" + BuildPath("bin/fake-corvalt-agent"),
                    "FAKE_AGENT_DUMP_DIR=" + dumps}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  for (const char* id : {"41", "42"}) {
    ASSERT_TRUE(client.WaitEntry("executor spawned", "exec_uuid", id)) << client.Out();
  }
  // Both children are ready for the interrupt once their records are there.
  ASSERT_TRUE(Eventually([&] { return FakeAgentRecords(dumps).size() == 2; }));
  std::vector<int> pids;
  for (const auto& f : client.Fields("executor spawned")) pids.push_back(f["pid"]);

  const auto stop_at = SteadyClock::now();
  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
  EXPECT_LT(SteadyClock::now() - stop_at, 30s);
  EXPECT_FALSE(fs::exists(inst.PidFile()));
  auto stops = platform.State()["stops"];
  ASSERT_EQ(stops.size(), 1u) << stops.dump();
  EXPECT_EQ(stops[0]["id"], 41);
  EXPECT_EQ(stops[0]["result"], "FAILURE");
  EXPECT_EQ(stops[0]["message"], "executor exited without posting a result: exit status 1");
  EXPECT_EQ(client.Entries("executor exited cleanly", "exec_uuid", "42"), 1u);
  for (int pid : pids) EXPECT_TRUE(Gone(pid)) << pid;
  EXPECT_EQ(Files(inst.Data() + "/completed_executions").size(), 2u);
}

// A debug run's debugger port, announced by the run's own child over TLS, shows on "/agent/ports"
// and in the home service's performHandshake while the run lasts, and is gone once it has ended.
TEST(ClientRunTest, AnAnnouncedDebuggerPortShowsUntilTheRunEnds) {
  Install inst;
  const std::string dumps = inst.Path("dumps");
  fs::create_directories(dumps);
  Platform platform;
  json env = {{"environmentResultId", 51},
              {"name", "debug"},
              {"runInWebDebug", true},
              {"fakeAgent",
               {{"announce", {{"grpc_port", 47001}}},
                {"waitForInterrupt", true},
                {"onInterrupt", "exit0"}}}};
  platform.Start(PushOf(env));
  Client client(
      inst.Options({"CV_APP_SERVER_URL=" + platform.web->URL(), "CV_AUTO_REGISTRATION_KEY=e2e-key",
                    "CV_GO_AGENT_BINARY_PATH=" + BuildPath("bin/fake-corvalt-agent"),
                    "FAKE_AGENT_DUMP_DIR=" + dumps, "CV_STARTER_CA_FILE=" + inst.CA()}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  ASSERT_TRUE(client.WaitEntry("executor announced", "exec_uuid", "51")) << client.Out();

  auto ports = [&] {
    return json::parse(Tool({"curl", "-sS", "--cacert", inst.CA(), inst.URL("/agent/ports")}).out,
                       nullptr, false);
  };
  auto handshake = [&] {
    return json::parse(
        Tool({"curl", "-sS", "--cacert", inst.CA(), "-H", "Content-Type: application/json",
              "--data-binary", "{}", inst.URL("/proto.AgentHomeService/performHandshake")})
            .out,
        nullptr, false);
  };
  EXPECT_EQ(ports()["sessions"],
            json::array({{{"session_id", "51"}, {"kind", "debugger-grpc"}, {"port", 47001}}}));
  EXPECT_EQ(handshake()["debuggerPort"], "47001");

  // The run ends: its child is interrupted and exits cleanly.
  ASSERT_TRUE(Eventually([&] { return FakeAgentRecords(dumps).size() == 1; }));
  const json record = json::parse(ReadText(dumps + "/" + FakeAgentRecords(dumps).at(0)));
  ASSERT_EQ(::kill(record["pid"].get<int>(), SIGINT), 0);
  ASSERT_TRUE(client.WaitEntry("executor exited cleanly", "exec_uuid", "51")) << client.Out();
  EXPECT_TRUE(Eventually([&] { return !ports().contains("sessions"); })) << ports().dump();
  const json after = handshake();
  EXPECT_TRUE(after.contains("httpsPort")) << after.dump();
  EXPECT_FALSE(after.contains("debuggerPort")) << after.dump();

  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
}

// A client in mode go with one waiting debug run per id (children of the fake agent that announce
// nothing themselves), its control server listening on `starter_host`.
struct DebugRuns {
  Install inst;
  Platform platform;
  std::string dumps = inst.Path("dumps");
  std::unique_ptr<Client> client;

  void Start(const std::vector<int>& ids, const std::string& starter_host) {
    fs::create_directories(dumps);
    json script = json::array();
    for (int id : ids) {
      json env = {{"environmentResultId", id},
                  {"name", "debug-" + std::to_string(id)},
                  {"runInWebDebug", true},
                  {"fakeAgent", {{"waitForInterrupt", true}, {"onInterrupt", "exit0"}}}};
      script.push_back({{"push", env.dump()}});
    }
    script.push_back({{"hold", true}});
    platform.Start(script.dump());
    client = std::make_unique<Client>(inst.Options(
        {"CV_APP_SERVER_URL=" + platform.web->URL(), "CV_AUTO_REGISTRATION_KEY=e2e-key",
         "CV_GO_AGENT_BINARY_PATH=" + BuildPath("bin/fake-corvalt-agent"),
         "FAKE_AGENT_DUMP_DIR=" + dumps, "CV_STARTER_CA_FILE=" + inst.CA(),
         "CV_STARTER_HOST=" + starter_host}));
    ASSERT_TRUE(client->WaitOut("Corvalt agent started successfully")) << client->Err();
    ASSERT_TRUE(Eventually([&] { return FakeAgentRecords(dumps).size() == ids.size(); }));
  }
  // The child's pid of run `id`, from its record "<id>.<pid>.json".
  int ChildOf(int id) {
    for (const auto& f : FakeAgentRecords(dumps)) {
      if (f.rfind(std::to_string(id) + ".", 0) == 0) return std::stoi(f.substr(f.find('.') + 1));
    }
    ADD_FAILURE() << "no record of run " << id;
    return -1;
  }
  // curl's answer to an announcement for run `id` made from `from` to the server at `to`:
  // "<status> <body>".
  std::string Announce(int id, int port, const std::string& from, const std::string& to) {
    const std::string p = std::to_string(inst.Port());
    json body = {{"exec_uuid", std::to_string(id)}, {"pid", ChildOf(id)}, {"grpc_port", port}};
    auto r = Tool({"curl", "-sS", "--cacert", inst.CA(), "--interface", from, "--connect-to",
                   "localhost:" + p + ":" + to + ":" + p, "-H", "Content-Type: application/json",
                   "--data-binary", body.dump(), "-w", " %{http_code}",
                   inst.URL("/internal/executor/announce")});
    EXPECT_TRUE(r.status.Success()) << r.err;
    auto space = r.out.rfind(' ');
    return r.out.substr(space + 1) + " " + r.out.substr(0, space);
  }
  json Sessions() {
    auto j = json::parse(Tool({"curl", "-sS", "--cacert", inst.CA(), inst.URL("/agent/ports")}).out,
                         nullptr, false);
    return j.is_object() && j.contains("sessions") ? j["sessions"] : json::array();
  }
};

// With the control server open to the network (IPv4 only, or both families), an announcement of
// a run's own child is taken from loopback callers only (another loopback address, ::1, an IPv4
// caller on an IPv6 socket): the machine's own network address is refused like another machine.
TEST(ClientRunTest, AnnouncementsAreTakenFromLoopbackCallersOnly) {
  auto own = net::LocalAddressToward("8.8.8.8:80");
  if (!own || own->rfind("127.", 0) == 0) GTEST_SKIP() << "no address beyond loopback";
  struct Caller {
    std::string from, to;  // curl's source address, and the address it connects to
    bool taken;
  };
  struct Case {
    std::string listen;
    std::vector<Caller> callers;
  };
  const Case cases[] = {
      {"0.0.0.0",
       {{*own, *own, false}, {"127.0.0.2", "127.0.0.2", true}, {"127.0.0.1", "127.0.0.1", true}}},
      {"::",
       {{*own, *own, false},
        {"::1", "[::1]", true},
        {"127.0.0.1", "127.0.0.1", true},  // seen as ::ffff:127.0.0.1
        {"127.0.0.2", "127.0.0.1", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    DebugRuns runs;
    runs.Start({61}, c.listen);
    if (HasFatalFailure()) return;
    json sessions = json::array();
    int port = 47100;
    for (const auto& caller : c.callers) {
      SCOPED_TRACE(caller.from);
      ++port;
      EXPECT_EQ(runs.Announce(61, port, caller.from, caller.to),
                caller.taken ? "204 " : "403 forbidden\n");
      if (caller.taken) {
        sessions = json::array({{{"session_id", "61"}, {"kind", "debugger-grpc"}, {"port", port}}});
      }
      EXPECT_EQ(runs.Sessions(), sessions);
    }
    auto exit = runs.client->Signal(SIGTERM);
    EXPECT_TRUE(exit.Success()) << exit.String() << runs.client->Err();
  }
}

// A second run announcing a debugger takes the debugger over: the first run is stopped (its child
// interrupted and ended) while the second goes on.
TEST(ClientRunTest, ASecondDebugAnnouncementStopsTheFirstRun) {
  DebugRuns runs;
  runs.Start({71, 72}, "127.0.0.1");
  if (HasFatalFailure()) return;
  const int first = runs.ChildOf(71);
  const int second = runs.ChildOf(72);

  EXPECT_EQ(runs.Announce(71, 47201, "127.0.0.1", "127.0.0.1"), "204 ");
  EXPECT_EQ(runs.Sessions(),
            json::array({{{"session_id", "71"}, {"kind", "debugger-grpc"}, {"port", 47201}}}));
  EXPECT_FALSE(Gone(first));

  EXPECT_EQ(runs.Announce(72, 47202, "127.0.0.1", "127.0.0.1"), "204 ");
  ASSERT_TRUE(runs.client->WaitEntry("executor exited cleanly", "exec_uuid", "71"))
      << runs.client->Out();
  EXPECT_TRUE(Eventually([&] { return Gone(first); }));
  EXPECT_FALSE(Gone(second));
  EXPECT_EQ(runs.Sessions(),
            json::array({{{"session_id", "72"}, {"kind", "debugger-grpc"}, {"port", 47202}}}));
  EXPECT_EQ(runs.client->Entries("executor exited cleanly", "exec_uuid", "72"), 0u);

  auto exit = runs.client->Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << runs.client->Err();
}

}  // namespace
}  // namespace corvalt::testing
