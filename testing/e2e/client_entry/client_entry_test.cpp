// corvalt-client as a user starts it: the banner, the control server over both HTTP versions,
// the orderly stop on a signal, and the starts that fail with one "agent:" line.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include "foundation/crypto/testing/openssl_cli.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/file.h"
#include "testing/e2e/client_entry/client_harness.h"
#include "testing/fakes/pushgw/fake_pushgw.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"

namespace corvalt::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// "msg module" of the log file's entries with these messages, in file order.
std::vector<std::string> LogModules(const std::string& log_file, const std::string& msg) {
  std::vector<std::string> out;
  std::istringstream in(ReadText(log_file));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j["msg"] != msg) continue;
    out.push_back(j.value("module", ""));
  }
  return out;
}

TEST(ClientEntryTest, ServesBothProtocolsRefusesASecondInstanceAndStopsInReverse) {
  Install inst;
  Client client(inst.Options());
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  const std::string rule(60, '=');
  ASSERT_TRUE(client.WaitOutCount(rule, 2));
  // The banner: a rule, the message, the version and a rule, in this order. The loops the modules
  // started log from their own threads meanwhile, so other lines may come between them.
  std::string out = client.Out();
  auto at = out.find("\t" + rule + "\n");
  ASSERT_NE(at, std::string::npos);
  std::string banner = out.substr(at);
  const std::set<std::string> banner_lines = {rule, "Corvalt agent started successfully",
                                              "version 9.1.5"};
  std::vector<std::string> messages;
  std::istringstream lines(banner);
  for (std::string line; std::getline(lines, line) && messages.size() < 4;) {
    std::string message = line.substr(line.rfind('\t') + 1);
    if (banner_lines.contains(message)) messages.push_back(std::move(message));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{rule, "Corvalt agent started successfully",
                                                "version 9.1.5", rule}));

  auto h1 = Tool({"curl", "-sS", "--http1.1", "--cacert", inst.CA(), "-w", "\n%{http_version}",
                  inst.URL("/health")});
  EXPECT_EQ(h1.out, "{\"status\":\"ok\"}\n1.1") << h1.err;
  auto h2 = Tool({"nghttp", "-v", inst.URL("/health")});
  EXPECT_THAT(h2.out, HasSubstr("The negotiated protocol: h2"));
  EXPECT_THAT(h2.out, HasSubstr(":status: 200"));
  EXPECT_THAT(h2.out, HasSubstr("{\"status\":\"ok\"}"));

  auto status = Tool({"curl", "-sS", "--cacert", inst.CA(), inst.URL("/status")});
  auto j = nlohmann::json::parse(status.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << status.out << status.err;
  std::map<std::string, std::string> states;
  for (const auto& t : j["startup"]["tasks"]) states[t["name"]] = t["state"];
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"androidDeviceScan", "skipped"},
                                                        {"browserScan", "pending"},
                                                        {"gRPCStartup", "completed"},
                                                        {"iosDeviceScan", "skipped"}}));
  EXPECT_EQ(j["executors"], nlohmann::json::array());

  // A second instance on the same data directory leaves the first alone.
  std::string pid_text = std::to_string(client.Pid()) + "\n";
  EXPECT_EQ(ReadText(inst.PidFile()), pid_text);
  auto second = RunProgram(inst.Options(), kWait);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status.code, 1);
  EXPECT_EQ(second->err, "agent: an agent instance is already running (pid " +
                             std::to_string(client.Pid()) + ")\n");
  EXPECT_EQ(ReadText(inst.PidFile()), pid_text);
  EXPECT_EQ(Tool({"curl", "-sS", "--cacert", inst.CA(), inst.URL("/health")}).out,
            "{\"status\":\"ok\"}");

  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
  EXPECT_EQ(client.Err(), "");
  EXPECT_FALSE(fs::exists(inst.PidFile()));
  auto started = LogModules(inst.LogFile(), "starting module");
  auto stopped = LogModules(inst.LogFile(), "module stopped");
  ASSERT_GE(started.size(), 10u);
  std::reverse(started.begin(), started.end());
  EXPECT_EQ(stopped, started);
  EXPECT_THAT(ReadText(inst.LogFile()), HasSubstr("\"msg\":\"shutdown signal received\""));
}

// Starts at the same moment on one data folder: exactly one runs, every other one exits 1 naming
// it, and the pid file names the one that runs.
TEST(ClientEntryTest, SimultaneousStartsLeaveExactlyOneRunning) {
  Install inst;
  constexpr int kStarts = 6;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kStarts; ++i) clients.push_back(std::make_unique<Client>(inst.Options()));
  // Every start but one ends; the one left runs.
  std::vector<std::optional<os::ExitStatus>> ended(kStarts);
  int refused = 0;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       refused < kStarts - 1 && std::chrono::steady_clock::now() < until;) {
    for (int i = 0; i < kStarts; ++i) {
      if (ended[i]) continue;
      ended[i] = clients[i]->Exit(50ms);
      if (ended[i]) ++refused;
    }
  }
  std::vector<Client*> running;
  std::vector<std::string> refusals;
  for (int i = 0; i < kStarts; ++i) {
    if (ended[i]) {
      EXPECT_EQ(ended[i]->code, 1) << ended[i]->String();
      refusals.push_back(clients[i]->Err());
    } else {
      running.push_back(clients[i].get());
    }
  }
  ASSERT_EQ(running.size(), 1u);
  Client& winner = *running.front();
  ASSERT_TRUE(winner.WaitOut("Corvalt agent started successfully")) << winner.Err();
  const std::string pid = std::to_string(winner.Pid());
  for (const auto& err : refusals) {
    EXPECT_EQ(err, "agent: an agent instance is already running (pid " + pid + ")\n");
  }
  EXPECT_EQ(ReadText(inst.PidFile()), pid + "\n");
  EXPECT_TRUE(winner.Signal(SIGTERM).Success()) << winner.Err();
  EXPECT_FALSE(fs::exists(inst.PidFile()));
}

TEST(ClientEntryTest, ALegacyDataDirIsPinnedWhileItsAgentRunsAndMovedOnceItStops) {
  Install inst;
  const std::string legacy = inst.Path("xdg-config/Corvalt/Agent");
  const std::string target = inst.Path("xdg-data/Corvalt/agent/data");
  fs::create_directories(legacy + "/config");
  fs::copy(inst.Data() + "/certs", legacy + "/certs");
  std::ofstream(legacy + "/config/agent.properties") << "# registered by an earlier install\n";
  // The old agent "runs": its starter pid file names this test's process.
  const std::string me = std::to_string(::getpid());
  std::ofstream(legacy + "/agent-starter.pid") << me << "\n";
  os::ProcessOptions opts = inst.Options();
  std::erase_if(opts.env, [](const std::string& e) { return e.starts_with("CV_DATA_DIR="); });

  // Deferred and pinned: the configuration resolves the legacy folder, whose pid file then
  // stops this start.
  auto r = RunProgram(opts, kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 1);
  EXPECT_EQ(r->err,
            "agent: data dir deferred agent-starter.pid names a live process\n"
            "agent: the data is in " +
                legacy + "; stop the agent that runs from " + legacy +
                "; the move runs at the next start\n"
                "agent: running from the legacy data dir until the move lands: " +
                legacy + "\nagent: an agent instance is already running (pid " + me + ")\n");
  EXPECT_FALSE(fs::exists(target));

  // Once the old agent is gone the move lands and the client runs from the new folder.
  fs::remove(legacy + "/agent-starter.pid");
  Client client(opts);
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  EXPECT_TRUE(client.WaitErr("agent: data dir migrated \n")) << client.Err();
  EXPECT_EQ(client.Err(), "agent: data dir migrated \n");
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(target + "/config/agent.properties"));
  EXPECT_EQ(ReadText(target + "/agent-starter.pid"), std::to_string(client.Pid()) + "\n");
  EXPECT_THAT(ReadText(inst.Path("xdg-data/Corvalt/agent/.data-migrated")),
              HasSubstr("\"fromPath\":\"" + legacy + "\"}"));
  EXPECT_TRUE(client.Signal(SIGTERM).Success()) << client.Err();
}

TEST(ClientEntryTest, FailedStartsEndWithOneAgentLine) {
  struct Case {
    std::string name;
    std::function<void(Install&)> prepare;
    std::vector<std::string> env;
    std::string err_prefix;
    std::string err_part;
  };
  std::optional<net::Listener> held;
  const Case cases[] = {
      {"port taken",
       [&](Install& i) { held = *net::Listener::Listen("127.0.0.1", i.Port()); },
       {},
       "agent: init-check ports failed: starter port ",
       ": listen tcp 127.0.0.1:"},
      {"no certificate",
       [](Install& i) { fs::remove(i.Data() + "/certs/server.crt"); },
       {},
       "agent: fetch web-server cert: ",
       "connection refused"},
      {"bad mode",
       [](Install&) {},
       {"CV_EXECUTION_MODE=turbo"},
       "agent: invalid execution mode \"turbo\" (want java, go, or both)\n",
       ""},
      {"mode java without its jar",
       [](Install&) {},
       {"CV_EXECUTION_MODE=java"},
       "agent: agent jar not found at \"",
       "agent.jar: No such file or directory"},
      {"bad port",
       [](Install&) {},
       {"CV_STARTER_PORT=abc"},
       "agent: load config: ",
       "CV_STARTER_PORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install inst;
    c.prepare(inst);
    auto r = RunProgram(inst.Options(c.env), kWait);
    held.reset();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 1);
    EXPECT_THAT(r->err, StartsWith(c.err_prefix));
    EXPECT_THAT(r->err, HasSubstr(c.err_part));
    EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << r->err;
    EXPECT_FALSE(fs::exists(inst.PidFile()));
  }
}

// A data folder that another user of the machine made or can change is refused before any of
// its settings is used: an args.yml planted there naming a program of theirs as adb never runs,
// and the start ends with one line naming the path and the fix. So is a link of another user's
// where one of its folders belongs, which would lead what the start does there (its sweep of
// payloads left by an earlier run) out of the data folder.
TEST(ClientEntryTest, ADataFolderOthersCanChangeIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing files to another user needs root";
  }
  struct Case {
    std::string name;
    std::string make;  // what a shell does in the data folder
    std::string bad;   // the path named, relative to the data folder
    std::string fix;
    std::string stage = "load config";  // the step of the start that refuses it
    std::string kept;  // a file, relative to the data folder, that the start leaves alone
  } cases[] = {
      {"world-writable folder", "chmod 0777 .", "", "chmod go-w "},
      {"group-writable folder", "chmod 0775 .", "", "chmod go-w "},
      {"folder of another user", "chown 65534 .", "", "chown 0 "},
      {"args.yml of another user", "chown 65534 args.yml", "/args.yml", "chown 0 "},
      {"args.yml others can write", "chmod 0646 args.yml", "/args.yml", "chmod go-w "},
      {"args.yml a link of another user",
       "mv args.yml ../theirs.yml && ln -s ../theirs.yml args.yml && chown -h 65534 args.yml",
       "/args.yml", "rm "},
      {"certificates of another user", "chown 65534 certs/server.key", "/certs/server.key",
       "chown 0 "},
      {"identity others can write",
       "mkdir -p config && touch config/agent.properties && chmod 0666 config/agent.properties",
       "/config/agent.properties", "chmod go-w "},
      {"payloads folder a link of another user to a folder outside",
       "mkdir ../outside && echo theirs > ../outside/4711-0123456789abcdef.json && "
       "ln -s ../outside pending_executions && chown -h 65534 pending_executions",
       "/pending_executions", "rm ", "data dir", "/../outside/4711-0123456789abcdef.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install inst;
    const std::string ran = inst.Path("planted-ran");
    const std::string planted = inst.Path("planted-adb");
    std::ofstream(planted) << "#!/bin/sh\ntouch " << ran << "\n";
    fs::permissions(planted, fs::perms(0755));
    ::chmod(inst.Data().c_str(), 0755);
    std::ofstream(inst.Data() + "/args.yml") << "CV_ADB_PATH: \"" << planted << "\"\n";
    ASSERT_EQ(std::system(("cd " + inst.Data() + " && " + c.make).c_str()), 0);
    auto r = RunProgram(inst.Options(), kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 1);
    const std::string bad = inst.Data() + c.bad;
    EXPECT_THAT(r->err, StartsWith("agent: " + c.stage + ": unsafe data folder: " + bad + " "));
    EXPECT_THAT(r->err, HasSubstr("(fix: " + c.fix + bad));
    EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << r->err;
    EXPECT_FALSE(fs::exists(inst.PidFile()));
    EXPECT_FALSE(fs::exists(inst.LogFile()));
    EXPECT_FALSE(fs::exists(ran));
    if (!c.kept.empty()) {
      EXPECT_TRUE(fs::exists(inst.Data() + c.kept));
    }
  }
}

// An owner who moved folders of the data folder to another disk left links of theirs in their
// place: the start follows them and the log goes where `logs` leads, while the daily cleanup
// never sweeps through a link and leaves what lies behind one alone, however old.
TEST(ClientEntryTest, FoldersTheOwnerMovedElsewhereAreFollowed) {
  Install inst;
  const std::string disk = inst.Path("disk");
  const std::string old_record = disk + "/done/4711-0123456789abcdef.json";
  const std::string old_log = disk + "/logs/execution-logs/acme/run-1/test-device-result-2.log";
  for (const std::string& file : {old_record, old_log}) {
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << "{}";
    fs::last_write_time(file, fs::file_time_type::clock::now() - 400 * 24h);
  }
  fs::create_directory_symlink("../disk/logs", inst.Data() + "/logs");
  fs::create_directory_symlink(disk + "/done", inst.Data() + "/completed_executions");

  Client client(inst.Options());
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  const std::string skipped = "cleanup skips a folder reached through a symbolic link";
  EXPECT_TRUE(client.WaitEntry(skipped, "path", inst.Data() + "/completed_executions"));
  EXPECT_TRUE(client.WaitEntry(skipped, "path", inst.Data() + "/logs/execution-logs"));
  EXPECT_TRUE(WaitFileHolds(disk + "/logs/agent.log", "Corvalt agent started successfully"))
      << ReadText(disk + "/logs/agent.log");
  EXPECT_TRUE(fs::is_directory(disk + "/logs/mobile-inspection-logs"));
  EXPECT_TRUE(client.Signal(SIGTERM).Success()) << client.Err();
  EXPECT_TRUE(fs::exists(old_record));
  EXPECT_TRUE(fs::exists(old_log));
  EXPECT_TRUE(fs::is_symlink(inst.Data() + "/logs"));
  EXPECT_TRUE(fs::is_symlink(inst.Data() + "/completed_executions"));
}

TEST(ClientEntryTest, AStalePidFileIsOverwrittenUnknownOptionsWarnAndAnInterruptStops) {
  Install inst;
  // The id of a process that has ended.
  auto gone = os::Process::Start({.program = "true"});
  ASSERT_TRUE(gone);
  int dead_pid = (*gone)->Pid();
  ASSERT_TRUE((*gone)->Wait());
  fs::create_directories(inst.Data());
  std::ofstream(inst.PidFile()) << dead_pid << "\n";

  // Two options no key knows, one with a value and one without: one warning, and the start
  // goes on.
  os::ProcessOptions opts = inst.Options();
  opts.args = {"--FROM_A_NEWER_LAUNCHER=1", "--OTHER"};
  Client client(opts);
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  EXPECT_EQ(ReadText(inst.PidFile()), std::to_string(client.Pid()) + "\n");
  const std::string unrecognized = "ignoring unrecognized arguments; a newer launcher or a typo";
  EXPECT_TRUE(WaitFileHolds(inst.LogFile(), "\"msg\":\"stale pid file, overwriting\""))
      << ReadText(inst.LogFile());
  ASSERT_TRUE(WaitFileHolds(inst.LogFile(), "\"msg\":\"" + unrecognized + "\""))
      << ReadText(inst.LogFile());
  std::string log = ReadText(inst.LogFile());
  std::vector<nlohmann::json> warnings;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.value("msg", "") == unrecognized) {
      warnings.push_back(j);
    }
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["flags"], (nlohmann::json{"FROM_A_NEWER_LAUNCHER", "OTHER"}));
  auto exit = client.Signal(SIGINT);
  EXPECT_TRUE(exit.Success()) << exit.String();
  EXPECT_FALSE(fs::exists(inst.PidFile()));
}

TEST(ClientEntryTest, RunsAndStopsWithItsStandardOutputClosed) {
  Install inst;
  os::ProcessOptions o = inst.Options();
  // The shell closes descriptor 1 and becomes corvalt-client.
  o.args = {"-c", "exec \"$0\" >&-", o.program};
  o.program = "/bin/sh";
  Client client(o);
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = ReadText(inst.LogFile()).find("Corvalt agent started successfully") != std::string::npos;
    if (!up) std::this_thread::sleep_for(100ms);  // polls a file another process writes
  }
  ASSERT_TRUE(up) << client.Err();
  EXPECT_EQ(Tool({"curl", "-sS", "--cacert", inst.CA(), inst.URL("/health")}).out,
            "{\"status\":\"ok\"}");
  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
  // Every line of the log file is a JSON entry: no console line landed in it.
  std::istringstream in(ReadText(inst.LogFile()));
  for (std::string line; std::getline(in, line);) {
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
  }
  EXPECT_EQ(client.Out(), "");
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A first start with an auto-registration key and no certificate cache fetches the web-server
// certificate, serves with it and registers once; the next start uses what the first stored.
TEST(ClientEntryTest, FirstStartFetchesItsCertificateAndRegistersOnce) {
  Install inst;
  // The keystore the web application hands out holds the install's certificate, exported by the
  // openssl tool; the cache is emptied so that the client must fetch it.
  const std::string certs = inst.Data() + "/certs";
  ASSERT_TRUE(crypto::testing::Openssl(certs,
                                       "pkcs12 -export -inkey server.key -in server.crt "
                                       "-passout pass:e2e-pass -out server.p12"));
  const std::string keystore = ReadText(certs + "/server.p12");
  const std::string cert_pem = ReadText(certs + "/server.crt");
  fs::remove_all(certs);

  auto fake = fakes::FakeWebApp::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  nlohmann::json scenario = {
      {"autoRegisterKeys", {"e2e-key"}},
      {"certificate",
       {{"certificateBase64", Base64(keystore)}, {"keyBase64", Base64("e2e-pass")}}}};
  ASSERT_TRUE((*fake)->SetClientScenario(scenario.dump()));
  const std::vector<std::string> env = {"CV_APP_SERVER_URL=" + (*fake)->URL(),
                                        "CV_AUTO_REGISTRATION_KEY=e2e-key"};

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    Client client(inst.Options(env));
    ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
    EXPECT_EQ(Tool({"curl", "-sS", "--cacert", inst.CA(), inst.URL("/health")}).out,
              "{\"status\":\"ok\"}");
    auto status = Tool({"curl", "-sS", "--cacert", inst.CA(), inst.URL("/status")});
    auto j = nlohmann::json::parse(status.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << status.out << status.err;
    EXPECT_EQ(j["agent_uuid"], "agent-1");
    EXPECT_EQ(j["active"], true);

    // The first start made one certificate call and one registration; the second none.
    auto state = (*fake)->ClientState();
    ASSERT_TRUE(state);
    auto record = nlohmann::json::parse(*state);
    EXPECT_EQ(record["certificateCalls"], 1);
    EXPECT_EQ(record["registrations"], 1);
    auto exit = client.Signal(SIGTERM);
    EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
  }
  auto requests = (*fake)->Requests();
  ASSERT_TRUE(requests);
  for (const auto& r : *requests) {
    if (r.path == "/api/agents/certificate") {
      EXPECT_FALSE(r.headers.Get("Authorization"));
    }
    if (r.path == "/api/v1/agent_auto_register") {
      EXPECT_EQ(r.headers.GetOr("Authorization"), "Bearer e2e-key");
    }
  }

  EXPECT_EQ(ReadText(certs + "/server.crt"), cert_pem);
  const std::string props = inst.Data() + "/config/agent.properties";
  EXPECT_THAT(ReadText(props), HasSubstr("agent.UUID=agent-1\n"));
  EXPECT_THAT(ReadText(props), HasSubstr("agent.jwtApiKey=token-1\n"));
  for (const auto& secret : {props, certs + "/server.key"}) {
    EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << secret;
  }
  // Neither the key nor the token reaches the log.
  EXPECT_THAT(ReadText(inst.LogFile()), Not(HasSubstr("e2e-key")));
  EXPECT_THAT(ReadText(inst.LogFile()), Not(HasSubstr("token-1")));
  EXPECT_THAT(ReadText(inst.LogFile()),
              HasSubstr("\"msg\":\"using cached web-server certificate\""));
}

// A registered client in mode "go" with push on: heartbeats switch the stream on, the gateway
// pushes, the poller polls, and both roads end in the one dispatcher, whose claim table is shared:
// a run that the stream already started is skipped when the poll brings it again. The runs go to
// the stand-in agent program, which ends each at once.
TEST(ClientEntryTest, HeartbeatTurnsPushOnAndBothRoadsReachTheDispatcher) {
  Install inst;
  auto web = fakes::FakeWebApp::Start();
  ASSERT_TRUE(web) << web.error().Message();
  auto gw = fakes::FakePushGateway::Start({.descriptor_set = DescriptorSet()});
  ASSERT_TRUE(gw) << gw.error().Message();
  // The first subscription pushes two runs and stays open; later ones stay open and silent.
  ASSERT_TRUE((*gw)->Script(R"([
      {"push": "{\"environmentResultId\": 101, \"dedupId\": \"pushed-only\", \"name\": \"p\"}"},
      {"push": "{\"environmentResultId\": 303, \"dedupId\": \"both-roads\", \"name\": \"b\"}"},
      {"hold": true}])"));
  nlohmann::json scenario = {
      {"autoRegisterKeys", {"e2e-key"}},
      {"settings",
       {{"dispatchMode", "push"}, {"pollIntervalSeconds", 1}, {"heartbeatIntervalSeconds", 1}}},
      {"streaming", {{"gatewayUrl", (*gw)->URL()}}}};
  ASSERT_TRUE((*web)->SetClientScenario(scenario.dump()));

  Client client(
      inst.Options({"CV_APP_SERVER_URL=" + (*web)->URL(), "CV_AUTO_REGISTRATION_KEY=e2e-key",
                    "CV_GO_AGENT_BINARY_PATH=" + BuildPath("bin/fake-corvalt-agent")}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();

  auto state = [&] {
    auto s = (*web)->ClientState();
    EXPECT_TRUE(s);
    return nlohmann::json::parse(s.value_or("{}"));
  };
  EXPECT_EQ(state()["registrations"], 1);

  // Pushed: the heartbeat's "push" opened the stream with a streaming token, and both pushed
  // runs reached the dispatcher and were launched.
  for (const char* id : {"101", "303"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(client.WaitEntry("dispatch route", "exec_uuid", id)) << client.Out();
    ASSERT_TRUE(client.WaitEntry("executor spawned", "exec_uuid", id)) << client.Out();
    ASSERT_TRUE(client.WaitEntry("executor exited cleanly", "exec_uuid", id)) << client.Out();
  }
  auto pushes = (*gw)->Log();
  ASSERT_TRUE(pushes);
  ASSERT_GE(pushes->requests.size(), 1u);
  EXPECT_THAT(pushes->requests[0].headers.GetOr("Authorization"), StartsWith("Bearer stream-"));

  // Polled: the poller's first wait may have begun before the first heartbeat reply shortened
  // the interval, so this poll comes within 1 s or, at worst, within the default 15 s.
  // One run of its own and one that the stream already brought (same dedupId).
  ASSERT_TRUE((*web)->QueueEnvironments(
      {R"({"environmentResultId": 202, "dedupId": "polled-only", "name": "q"})",
       R"({"environmentResultId": 303, "dedupId": "both-roads", "name": "b"})"}));
  ASSERT_TRUE(client.WaitEntry("executor exited cleanly", "exec_uuid", "202")) << client.Out();
  ASSERT_TRUE(client.WaitEntry("duplicate execution, skipped", "dedup_id", "both-roads"))
      << client.Out();
  EXPECT_EQ(client.Entries("dispatch route", "exec_uuid", "303"), 1u);
  EXPECT_EQ(client.Entries("dispatch route", "exec_uuid", "101"), 1u);

  auto st = state();
  EXPECT_EQ(st["registrations"], 1);
  EXPECT_GE(st["heartbeats"].size(), 1u);
  EXPECT_EQ(st["heartbeats"][0]["executionMode"], "go");
  EXPECT_EQ(st["stops"], nlohmann::json::array());  // clean exits post no back-stop
  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
}

}  // namespace
}  // namespace corvalt::testing
