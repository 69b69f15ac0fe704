// corvalt-client as a user starts it: the banner, the control server over both HTTP versions,
// the orderly stop on a signal, and the starts that fail with one "agent:" line.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include "foundation/crypto/testing/openssl_cli.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/file.h"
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

constexpr auto kWait = std::chrono::seconds(30);

// The program is told its port before it starts: one the system does not hand out meanwhile.
int FreePort() { return corvalt::testing::UnusedFixedPort("127.0.0.1"); }

std::string ReadText(const std::string& path) { return os::ReadFile(path, 64 << 20).value_or(""); }

// One install: a root folder, a data folder with a throwaway web-server certificate, and the
// environment that points corvalt-client at them.
class Install {
 public:
  Install() {
    fs::create_directories(Root());
    fs::create_directories(Data() + "/certs");
    auto certs = net::testing::GenerateTestCerts();
    EXPECT_TRUE(certs);
    certs_ = *certs;
    std::ofstream(Data() + "/certs/server.crt") << certs_.cert_pem;
    std::ofstream(Data() + "/certs/server.key") << certs_.key_pem;
    std::ofstream(dir_.Join("ca.pem")) << certs_.ca_cert_pem;
    port_ = FreePort();
  }

  std::string Path(const std::string& relative) const { return dir_.Join(relative); }
  std::string Root() const { return dir_.Join("root"); }
  std::string Data() const { return dir_.Join("data"); }
  std::string CA() const { return dir_.Join("ca.pem"); }
  std::string PidFile() const { return Data() + "/agent-starter.pid"; }
  std::string LogFile() const { return Data() + "/logs/agent.log"; }
  int Port() const { return port_; }
  std::string URL(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }

  os::ProcessOptions Options(std::vector<std::string> extra_env = {}) const {
    os::ProcessOptions o;
    o.program = BuildPath("bin/corvalt-client");
    o.clear_env = true;
    if (const char* path = std::getenv("PATH")) o.env.push_back(std::string("PATH=") + path);
    o.env.push_back("HOME=" + dir_.path());
    o.env.push_back("XDG_DATA_HOME=" + dir_.Join("xdg-data"));
    o.env.push_back("XDG_CONFIG_HOME=" + dir_.Join("xdg-config"));
    o.env.push_back("CV_ROOT_DIR=" + Root());
    o.env.push_back("CV_DATA_DIR=" + Data());
    o.env.push_back("CV_EXECUTION_MODE=go");
    // No web application: a start that needs one fails at once instead of reaching out.
    o.env.push_back("CV_APP_SERVER_URL=http://127.0.0.1:1");
    o.env.push_back("CV_STARTER_PORT=" + std::to_string(port_));
    o.env.push_back("CV_LOGGING_LEVEL=debug");
    for (auto& e : extra_env) o.env.push_back(std::move(e));
    o.stdout_mode = os::Stdio::kPipe;
    o.stderr_mode = os::Stdio::kPipe;
    return o;
  }

 private:
  TempDir dir_;
  net::testing::TestCerts certs_;
  int port_ = 0;
};

// A running corvalt-client whose output is collected while it runs.
class Client {
 public:
  explicit Client(const os::ProcessOptions& opts) {
    auto p = os::Process::Start(opts);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return;
    proc_ = std::move(*p);
    if (proc_->Stdout()) readers_.emplace_back([this] { Collect(*proc_->Stdout(), out_); });
    if (proc_->Stderr()) readers_.emplace_back([this] { Collect(*proc_->Stderr(), err_); });
  }
  ~Client() {
    if (proc_) (void)proc_->KillGroup();
    readers_.clear();
  }

  int Pid() const { return proc_ ? proc_->Pid() : 0; }

  // Waits until standard output holds `text`.
  bool WaitOut(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return out_.find(text) != std::string::npos; });
  }
  // Waits until standard output holds `text` at least `n` times.
  bool WaitOutCount(const std::string& text, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      size_t count = 0;
      for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) {
        ++count;
      }
      return count >= n;
    });
  }
  // Waits until standard output holds at least `n` console entries with the message `msg`
  // whose fields include `key` with the value `value`.
  bool WaitEntry(const std::string& msg, const std::string& key, const std::string& value,
                 size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return CountEntries(out_, msg, key, value) >= n; });
  }
  size_t Entries(const std::string& msg, const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    return CountEntries(out_, msg, key, value);
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

  os::ExitStatus Signal(int sig) {
    if (sig == SIGINT) {
      (void)proc_->Interrupt();
    } else {
      (void)proc_->Terminate();
    }
    return Exit();
  }
  os::ExitStatus Exit() {
    auto st = proc_->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
    EXPECT_TRUE(st && *st) << "corvalt-client did not end";
    readers_.clear();
    return st && *st ? **st : os::ExitStatus{};
  }

 private:
  // A console line is "time<TAB>LEVEL[<TAB>logger]<TAB>message[<TAB>{fields}]".
  static size_t CountEntries(const std::string& out, const std::string& msg, const std::string& key,
                             const std::string& value) {
    size_t count = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      auto tab = line.rfind("\t{");
      std::string head = tab == std::string::npos ? line : line.substr(0, tab);
      if (head.substr(head.rfind('\t') + 1) != msg) continue;
      if (tab == std::string::npos) continue;
      auto fields = nlohmann::json::parse(line.substr(tab + 1), nullptr, false);
      if (fields.is_object() && fields.value(key, "") == value) ++count;
    }
    return count;
  }

  void Collect(os::PipeReader& pipe, std::string& into) {
    char buf[4096];
    while (true) {
      auto n = pipe.Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      {
        std::lock_guard lock(mu_);
        into.append(buf, *n);
      }
      cv_.notify_all();
    }
  }

  std::unique_ptr<os::Process> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  std::vector<std::jthread> readers_;
};

ProgramOutput Tool(std::vector<std::string> argv) {
  os::ProcessOptions o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  auto r = RunProgram(o, kWait);
  EXPECT_TRUE(r) << r.error().Message();
  return r.value_or(ProgramOutput{});
}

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
  // The banner: a rule, the message, the version and a rule, as consecutive console lines.
  std::string out = client.Out();
  auto at = out.find("\t" + rule + "\n");
  ASSERT_NE(at, std::string::npos);
  std::string banner = out.substr(at);
  std::vector<std::string> messages;
  std::istringstream lines(banner);
  for (std::string line; std::getline(lines, line) && messages.size() < 4;) {
    messages.push_back(line.substr(line.rfind('\t') + 1));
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
            "agent: running from the legacy data dir until the move lands: " +
                legacy + "\nagent: an agent instance is already running (pid " + me + ")\n");
  EXPECT_FALSE(fs::exists(target));

  // Once the old agent is gone the move lands and the client runs from the new folder.
  fs::remove(legacy + "/agent-starter.pid");
  Client client(opts);
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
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
      {"mode java",
       [](Install& i) { std::ofstream(i.Root() + "/agent.jar") << "PK"; },
       {"CV_EXECUTION_MODE=java"},
       "agent: java mode is not available in this build\n",
       ""},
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
  std::string log = ReadText(inst.LogFile());
  EXPECT_THAT(log, HasSubstr("\"msg\":\"stale pid file, overwriting\""));
  std::vector<nlohmann::json> warnings;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.value("msg", "") == "ignoring unrecognized arguments; a newer launcher or a typo") {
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

// The schema's descriptor set, which the fake push gateway serves from.
std::string DescriptorSet() {
  const char* dir = std::getenv("CORVALT_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/proto-models/corvalt.binpb";
}

// A registered client in mode "go" with push on: heartbeats switch the stream on, the gateway
// pushes, the poller polls, and both roads end in the one dispatcher, whose claim table is shared.
// The backends refuse every run in this build, so each dispatch is seen by its "dispatch route"
// line and the refusal that follows it; a refused run leaves no claim behind.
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
                    // Any path enables the dispatcher; its launch backend refuses runs.
                    "CV_GO_AGENT_BINARY_PATH=" + inst.Path("corvalt-agent")}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();

  auto state = [&] {
    auto s = (*web)->ClientState();
    EXPECT_TRUE(s);
    return nlohmann::json::parse(s.value_or("{}"));
  };
  EXPECT_EQ(state()["registrations"], 1);

  // Pushed: the heartbeat's "push" opened the stream with a streaming token, and both pushed
  // runs reached the dispatcher and were refused by the backend.
  const std::string refused = "execution-agent launch is not available in this build";
  for (const char* id : {"101", "303"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(client.WaitEntry("dispatch route", "exec_uuid", id)) << client.Out();
    ASSERT_TRUE(client.WaitEntry("push dispatch failed", "error", refused)) << client.Out();
  }
  ASSERT_TRUE(client.WaitEntry("push dispatch failed", "error", refused, 2)) << client.Out();
  auto pushes = (*gw)->Log();
  ASSERT_TRUE(pushes);
  ASSERT_GE(pushes->requests.size(), 1u);
  EXPECT_THAT(pushes->requests[0].headers.GetOr("Authorization"), StartsWith("Bearer stream-"));

  // Polled: the poller's first wait may have begun before the first heartbeat reply shortened
  // the interval, so this poll comes within 1 s or, at worst, within the default 15 s.
  // One run of its own and one that the stream already brought (same dedupId). The
  // refused push released its claim, so the polled copy is dispatched again, not skipped.
  ASSERT_TRUE((*web)->QueueEnvironments(
      {R"({"environmentResultId": 202, "dedupId": "polled-only", "name": "q"})",
       R"({"environmentResultId": 303, "dedupId": "both-roads", "name": "b"})"}));
  ASSERT_TRUE(client.WaitEntry("dispatch route", "exec_uuid", "202")) << client.Out();
  ASSERT_TRUE(client.WaitEntry("dispatch route", "exec_uuid", "303", 2)) << client.Out();
  ASSERT_TRUE(client.WaitEntry("dispatch failed", "error", refused, 2)) << client.Out();
  EXPECT_EQ(client.Entries("duplicate execution, skipped", "dedup_id", "both-roads"), 0u);
  EXPECT_EQ(client.Entries("dispatch route", "exec_uuid", "101"), 1u);

  auto st = state();
  EXPECT_EQ(st["registrations"], 1);
  EXPECT_GE(st["heartbeats"].size(), 1u);
  EXPECT_EQ(st["heartbeats"][0]["executionMode"], "go");
  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
}

}  // namespace
}  // namespace corvalt::testing
