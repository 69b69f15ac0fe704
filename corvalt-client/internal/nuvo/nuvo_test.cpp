// The nuvo browser agent's supervisor with a fake program (testing/fakes/nuvo) copied to where
// provisioning installs the real one.
#include "corvalt-client/internal/nuvo/nuvo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/net/server.h"
#include "foundation/os/process.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"
#include "testing/support/stepped_timer.h"

namespace corvalt::client::nuvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::Eventually;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The status of a GET, or 0 when nothing answered.
int Get(const std::string& url) {
  static net::Client client(net::ClientOptions{.timeout = 5s});
  auto resp = client.Do(Context::Background(), {.method = "GET", .url = url, .proxy = ""});
  if (!resp) return 0;
  (void)resp->ReadBody(1 << 16);
  return resp->status;
}

// The supervisor's waits and clocks: back-offs wait on a timer with a manual clock and pass at
// once, moving that clock by their length; stop probes and port checks are recorded and pass
// almost at once, moving the clock by their length; readiness probes pause shortly for real and
// move the clock only when asked to (so that a slow start never runs into the deadline).
class Waits {
 public:
  Waits() { stepped_.clock->PassWaits(SIZE_MAX); }
  Options MakeOptions() {
    return Options{
        .wait = [this](const Context& ctx, std::chrono::nanoseconds d,
                       WaitKind kind) { return Wait(ctx, d, kind); },
        .now =
            [this] {
              std::lock_guard lock(mu_);
              return now_;
            },
        .kill_grace = 2s,
        .timer = stepped_.timer,
    };
  }
  std::vector<std::chrono::nanoseconds> Of(WaitKind kind) {
    std::lock_guard lock(mu_);
    return waits_[kind];
  }
  // The pauses before the restarts so far.
  std::vector<std::chrono::nanoseconds> Backoffs() {
    auto waits = stepped_.clock->Waits();
    return {waits.begin(), waits.end()};
  }
  // Moves both clocks: the readiness deadline's and the one that measures a life.
  void Advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    stepped_.clock->Advance(std::chrono::duration_cast<supervise::ManualClock::Duration>(d));
  }
  std::atomic<bool> ready_probe_moves_clock{false};

 private:
  bool Wait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) {
    std::this_thread::sleep_for(kind == WaitKind::kProbe ? 20ms : 2ms);
    std::lock_guard lock(mu_);
    if (kind != WaitKind::kProbe) waits_[kind].push_back(d);
    if (kind != WaitKind::kProbe || ready_probe_moves_clock) now_ += d;
    return !ctx.Done();
  }
  std::mutex mu_;
  SteadyTime now_ = SteadyClock::now();
  std::map<WaitKind, std::vector<std::chrono::nanoseconds>> waits_;
  testing::SteppedTimer stepped_;
};

class NuvoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::UnusedFixedPort();
    ASSERT_NE(port_, 0);
    setenv("FAKE_NUVO_DIR", state_.path().c_str(), 1);
    setenv("FAKE_NUVO_HTTP_PORT", std::to_string(port_).c_str(), 1);
    fs::create_directories(data_.path());
  }
  void TearDown() override { agent_.reset(); }

  std::string ProgramDir() const { return root_.path() + "/nuvo-browser-agent"; }
  std::string Program() const { return ProgramDir() + "/nuvo-browser-agent"; }
  std::string PidFile() const { return data_.path() + "/nuvo-browser-agent.pid"; }
  std::string LogFile() const { return data_.path() + "/logs/nuvo-browser-agent.log"; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Install() {
    fs::create_directories(ProgramDir());
    fs::copy_file(testing::BuildPath("bin/fake-nuvo-browser-agent"), Program() + ".part",
                  fs::copy_options::overwrite_existing);
    fs::permissions(Program() + ".part", fs::perms(0755));
    fs::rename(Program() + ".part", Program());
    std::ofstream(ProgramDir() + "/version.properties") << "packaging=zip\nversion=1.2.3\n";
  }
  void SetMode(const std::string& mode) { std::ofstream(state_.path() + "/mode") << mode; }
  std::vector<nlohmann::json> Starts() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadAll(state_.path() + "/starts.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  config::Config Cfg() const {
    config::Config c;
    c.ExecutionMode = "go";
    c.RootDir = root_.path();
    c.DataDir = data_.path();
    c.NuvoManifestURL = "https://assets.example.com/nuvo-browser-agent/manifest.json";
    c.NuvoBrowserBaseURL = Base() + "//";
    c.NuvoGRPCPort = 50123;
    c.DelegateSSL = true;
    c.AssetProxyURL = "https://proxy.example.com/ap";
    return c;
  }
  Agent& Make(std::chrono::milliseconds health_every = 30s) {
    agent_ = New(Cfg(), log_.logger, health_every, waits_.MakeOptions());
    return *agent_;
  }
  void StartAgent(const Context& ctx = Context::Background()) {
    ASSERT_TRUE(agent_->Start(ctx));
  }
  // The errors of the failed starts.
  static std::vector<std::string> StartErrors(const testing::CapturedLog& log) {
    std::vector<std::string> out;
    for (const auto& e : log.Entries("nuvo browser agent failed to start")) {
      out.push_back(e.value("error", ""));
    }
    return out;
  }
  std::string LastStartError() const {
    auto e = StartErrors(log_);
    return e.empty() ? std::string() : e.back();
  }
  // Starts the installed program the way an earlier run of the client did.
  std::unique_ptr<os::Process> StartEarlierInstance() {
    auto p = os::Process::Start({.program = Program(),
                                 .args = {"--grpc", "--grpc-port", "50123"},
                                 .dir = ProgramDir(),
                                 .stdout_mode = os::Stdio::kNull,
                                 .stderr_mode = os::Stdio::kNull});
    EXPECT_TRUE(p);
    if (!p) return nullptr;
    EXPECT_TRUE(Eventually([&] { return Get(Base() + "/health") == 200; }));
    return std::move(*p);
  }

  testing::TempDir root_;
  testing::TempDir data_;
  testing::TempDir state_;
  testing::CapturedLog log_;
  Waits waits_;
  int port_ = 0;
  std::shared_ptr<Agent> agent_;
};

TEST(NuvoSettingsTest, EnabledOnlyInTheModesThatRunItAndWithBothAddresses) {
  struct Case {
    const char* name;
    const char* mode;
    const char* manifest;
    const char* base;
    bool want;
  };
  const Case cases[] = {
      {"go", "go", "https://m", "http://localhost:7979", true},
      {"both", "both", "https://m", "http://localhost:7979", true},
      {"java", "java", "https://m", "http://localhost:7979", false},
      {"no manifest", "go", "", "http://localhost:7979", false},
      {"no base address", "go", "https://m", "", false},
      {"unknown mode", "sideways", "https://m", "http://localhost:7979", false},
  };
  Agent agent(config::Config{}, log::Logger());
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.ExecutionMode = c.mode;
    cfg.NuvoManifestURL = c.manifest;
    cfg.NuvoBrowserBaseURL = c.base;
    EXPECT_EQ(agent.Enabled(cfg, {}), c.want) << c.name;
  }
}

TEST(NuvoSettingsTest, HTTPPortOfTheBaseAddress) {
  struct Case {
    const char* base;
    int want;
  };
  const Case cases[] = {
      {"http://localhost:7000", 7000},
      {"http://localhost:7000/", 7000},
      {"http://localhost", 7979},
      {"https://localhost/x", 7979},
      {"http://localhost:0", 7979},
      {"not a url at all", 7979},
      {"", 7979},
      {"http://[::1]:8123/", 8123},
  };
  for (const auto& c : cases) EXPECT_EQ(HTTPPort(c.base), c.want) << c.base;
}

TEST(NuvoSettingsTest, TailOfTheLog) {
  testing::TempDir dir;
  const std::string long_line(5000, 'x');
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, "unavailable"},
      {"empty file", "", "unavailable"},
      {"three lines", "a\nb\nc\n", "a | b | c"},
      {"last five of seven, blanks trimmed", "\n1\n2\n3\n4\n5\n6\n7\n\n  ", "3 | 4 | 5 | 6 | 7"},
      {"only the last 4096 bytes", "first\n" + long_line + "\nend",
       long_line.substr(0, 4092) + " | end"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Join(std::string(c.name) + ".log");
    if (c.content) std::ofstream(path) << *c.content;
    EXPECT_EQ(TailLog(path), c.want) << c.name;
  }
}

TEST_F(NuvoTest, InstalledLaterThenStartedWithItsCommandLineEnvironmentAndFiles) {
  auto& agent = Make();
  StartAgent();
  // Not installed: looked for again after 1, 2, 4, 8, 16 and then every 30 s.
  ASSERT_TRUE(Eventually([&] { return waits_.Backoffs().size() >= 7; }));
  auto backoffs = waits_.Backoffs();
  EXPECT_THAT(std::vector(backoffs.begin(), backoffs.begin() + 7),
              ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s));
  EXPECT_FALSE(agent.Installed());
  EXPECT_EQ(agent.Version(), "");
  EXPECT_FALSE(agent.Healthy());
  EXPECT_TRUE(Starts().empty());

  // What an earlier life left in the runtime folder, and in the log.
  const std::string runtime = ProgramDir() + "/runtime";
  fs::create_directories(runtime + "/_MEI1234/lib");
  std::ofstream(runtime + "/_MEI1234/lib/x.so") << "x";
  fs::create_directories(runtime + "/_MEIabc");
  fs::create_directories(runtime + "/keep/_MEI9");
  std::ofstream(runtime + "/_MEIfile") << "a file, not a folder";
  fs::create_directories(data_.path() + "/logs");
  std::ofstream(LogFile()) << "from an earlier life\n";
  Install();

  ASSERT_TRUE(Eventually([&] { return agent.Healthy(); }));
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto& s = starts[0];
  const int pid = s["pid"];
  EXPECT_EQ(s["argv"], nlohmann::json({"--grpc", "--grpc-port", "50123"}));
  EXPECT_EQ(s["cwd"], fs::canonical(ProgramDir()).string());
  for (const char* key : {"TMP", "TEMP", "TMPDIR"}) EXPECT_EQ(s["env"][key], runtime) << key;
  EXPECT_EQ(s["env"]["CV_DELEGATE_SSL_VALIDATION"], "true");
  EXPECT_EQ(s["env"]["CV_ASSET_PROXY_URL"], "https://proxy.example.com/ap");

  EXPECT_FALSE(fs::exists(runtime + "/_MEI1234"));
  EXPECT_FALSE(fs::exists(runtime + "/_MEIabc"));
  EXPECT_TRUE(fs::exists(runtime + "/keep/_MEI9"));
  EXPECT_TRUE(fs::exists(runtime + "/_MEIfile"));

  EXPECT_EQ(ReadAll(PidFile()), std::to_string(pid) + "\n");
  EXPECT_EQ(agent.Pid(), pid);
  EXPECT_TRUE(agent.Running());
  const std::string log = ReadAll(LogFile());
  EXPECT_THAT(log, ::testing::StartsWith("from an earlier life\nfake nuvo " + std::to_string(pid) +
                                         " line 1\n"));
  auto ready = log_.Entries("nuvo browser agent ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["pid"], pid);
  EXPECT_EQ(ready[0]["url"], Base());
  EXPECT_EQ(ready[0]["grpcPort"], 50123);

  // The control server's "/info" fields.
  const control::NuvoStateProvider& info = agent;
  EXPECT_TRUE(info.Healthy());
  EXPECT_TRUE(info.Installed());
  EXPECT_EQ(info.URL(), Base());
  EXPECT_EQ(info.Version(), "1.2.3");

  agent.Stop(Context::Background());
  EXPECT_FALSE(os::ProcessExists(pid));
  EXPECT_FALSE(fs::exists(PidFile()));
  EXPECT_FALSE(agent.Healthy());
  EXPECT_FALSE(agent.Running());
  EXPECT_EQ(Get(Base() + "/health"), 0);
}

TEST_F(NuvoTest, ThreeFailedHealthChecksInARowKillAndRestartIt) {
  SetMode("flaky");  // 200 to the readiness probe, 503 to every health check after it
  Install();
  auto& agent = Make(20ms);
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return Starts().size() >= 2; }));
  SetMode("ok");
  const int first = Starts()[0]["pid"];
  EXPECT_FALSE(os::ProcessExists(first));
  auto failed = log_.Entries("nuvo browser agent health check failed");
  ASSERT_GE(failed.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(failed[i]["consecutiveFailures"], i + 1);
  auto killed = log_.Entries("killing wedged nuvo browser agent so it restarts");
  ASSERT_GE(killed.size(), 1u);
  EXPECT_EQ(killed[0]["pid"], first);
  EXPECT_EQ(killed[0]["failures"], 3);
  EXPECT_GE(log_.Count("nuvo browser agent exited; restarting"), 1u);
  ASSERT_FALSE(waits_.Backoffs().empty());
  EXPECT_EQ(waits_.Backoffs()[0], 1s);

  // Healthy again: the count starts over and the program stays.
  ASSERT_TRUE(Eventually([&] { return agent.Healthy() && agent.Pid() == Starts().back()["pid"]; }));
  const size_t lives = Starts().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Starts().size(), lives);
  EXPECT_TRUE(agent.Healthy());
}

TEST_F(NuvoTest, AFailedStartIsKilledReportedWithTheLogsTailAndRetriedLater) {
  struct Case {
    const char* mode;
    // The expected error, with "{pid}" for the process id.
    std::string want;
  };
  const Case cases[] = {
      {"never",
       "{base}/health did not answer 200 within 30s; nuvo log: fake nuvo {pid} line 4 | "
       "fake nuvo {pid} line 5 | fake nuvo {pid} line 6 | fake nuvo {pid} line 7 | "
       "fake nuvo {pid} listening on {port}"},
      {"exit",
       "exited during startup; nuvo log: fake nuvo {pid} line 4 | fake nuvo {pid} line 5 | "
       "fake nuvo {pid} line 6 | fake nuvo {pid} line 7 | "
       "fake nuvo: told to exit at start"},
  };
  Install();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    SetMode(c.mode);
    fs::remove(state_.path() + "/starts.jsonl");
    fs::remove(LogFile());
    Waits waits;
    waits.ready_probe_moves_clock = true;
    testing::CapturedLog log;
    agent_ = New(Cfg(), log.logger, 30s, waits.MakeOptions());
    StartAgent();
    ASSERT_TRUE(Eventually([&] { return waits.Backoffs().size() >= 3; }));
    agent_->Stop(Context::Background());
    auto starts = Starts();
    auto errors = StartErrors(log);
    ASSERT_GE(starts.size(), 3u);
    ASSERT_GE(errors.size(), 3u);
    // The third life's failure names its own process's output.
    const int pid = starts[2]["pid"];
    std::string want = c.want;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{pid}", std::to_string(pid)},
                              {"{base}", Base()},
                              {"{port}", std::to_string(port_)}}) {
      for (size_t at; (at = want.find(key)) != std::string::npos;)
        want.replace(at, key.size(), value);
    }
    EXPECT_EQ(errors[2], want);
    for (const auto& s : starts) EXPECT_FALSE(os::ProcessExists(s["pid"])) << s["pid"];
    // Each short life doubles the pause.
    auto backoffs = waits.Backoffs();
    EXPECT_THAT(std::vector(backoffs.begin(), backoffs.begin() + 3), ElementsAre(1s, 2s, 4s));
    EXPECT_FALSE(fs::exists(PidFile()));
  }
}

TEST_F(NuvoTest, ALifeOfAMinuteOrMoreBringsThePauseBackToOneSecond) {
  Install();
  auto& agent = Make();
  StartAgent();
  auto crash_and_restart = [&](size_t lives) {
    ASSERT_TRUE(Eventually([&] { return agent.Healthy() && Starts().size() == lives; }));
    EXPECT_EQ(Get(Base() + "/exit"), 200);
    ASSERT_TRUE(Eventually([&] { return Starts().size() == lives + 1 && agent.Healthy(); }));
  };
  crash_and_restart(1);  // a short life: 1 s
  crash_and_restart(2);  // another: 2 s
  ASSERT_TRUE(Eventually([&] { return agent.Healthy(); }));
  waits_.Advance(61s);
  crash_and_restart(3);  // after a minute: 1 s again
  EXPECT_THAT(waits_.Backoffs(), ElementsAre(1s, 2s, 1s));
  EXPECT_EQ(log_.Count("nuvo browser agent exited; restarting"), 3u);
}

TEST_F(NuvoTest, APortHeldByAnotherListenerKeepsItFromStarting) {
  net::Server other({.handler = net::MakeHandler(
                         [](net::Request&, net::ResponseWriter& w) { w.WriteHeader(404); }),
                     .address = "127.0.0.1",
                     .port = port_});
  ASSERT_TRUE(other.Start());
  Install();
  auto& agent = Make();
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return log_.Count("nuvo browser agent failed to start") >= 2; }));
  EXPECT_EQ(LastStartError(), "port " + std::to_string(port_) +
                                  " is held by another process: still in use after 3 checks");
  // Four checks, 500 ms apart, for every attempt; nothing was started.
  auto checks = waits_.Of(WaitKind::kPortCheck);
  ASSERT_GE(checks.size(), 6u);
  EXPECT_THAT(std::vector(checks.begin(), checks.begin() + 3), ElementsAre(500ms, 500ms, 500ms));
  EXPECT_TRUE(Starts().empty());
  EXPECT_EQ(log_.Count("another nuvo browser agent is already running; stopping it"), 0u);

  // Once the port is free the program starts.
  other.Close();
  ASSERT_TRUE(Eventually([&] { return agent.Healthy(); }));
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(NuvoTest, AnEarlierInstanceRecordedInThePidFileIsStoppedFirst) {
  Install();
  auto earlier = StartEarlierInstance();
  ASSERT_NE(earlier, nullptr);
  std::ofstream(PidFile()) << earlier->Pid() << "\n";

  auto& agent = Make();
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return agent.Healthy(); }));
  auto ended = earlier->WaitFor(5s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->has_value()) << "the earlier instance still runs";
  EXPECT_EQ(log_.Count("another nuvo browser agent is already running; stopping it"), 1u);
  auto stopped = log_.Entries("stopping the nuvo browser agent recorded in the pid file");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["pid"], earlier->Pid());
  ASSERT_EQ(Starts().size(), 2u);
  EXPECT_EQ(agent.Pid(), Starts()[1]["pid"]);
  EXPECT_EQ(ReadAll(PidFile()), std::to_string(agent.Pid()) + "\n");
}

// A pid file whose process is not the instance it recorded: another program that got the id, or
// the program started after the file was written. That process is left alone and the file goes;
// while it serves the port the start waits.
TEST_F(NuvoTest, APidFileNamingAnotherProcessLeavesThatProcessRunning) {
  Install();
  struct Case {
    const char* name;
    bool nuvo;  // the installed program (serving the port), else an unrelated sleeper
  };
  for (const Case c : {Case{"unrelated program", false}, Case{"written before the start", true}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<os::Process> other;
    std::unique_ptr<net::Server> server;
    if (c.nuvo) {
      other = StartEarlierInstance();
      ASSERT_NE(other, nullptr);
    } else {
      auto p = os::Process::Start({.program = "sleep", .args = {"60"}});
      ASSERT_TRUE(p);
      other = std::move(*p);
      // Something else answers as the program would.
      server = std::make_unique<net::Server>(net::ServerOptions{
          .handler =
              net::MakeHandler([](net::Request&, net::ResponseWriter& w) { (void)w.Write("ok"); }),
          .address = "127.0.0.1",
          .port = port_});
      ASSERT_TRUE(server->Start());
    }
    std::ofstream(PidFile()) << other->Pid() << "\n";
    if (c.nuvo) {
      fs::last_write_time(PidFile(), fs::file_time_type::clock::now() - 1h);
    }
    Waits waits;
    testing::CapturedLog log;
    agent_ = New(Cfg(), log.logger, 30s, waits.MakeOptions());
    StartAgent();
    ASSERT_TRUE(Eventually([&] { return !StartErrors(log).empty(); }));
    agent_->Stop(Context::Background());
    EXPECT_EQ(StartErrors(log)[0], "port " + std::to_string(port_) +
                                       " is held by another process: another nuvo browser agent "
                                       "is still serving it");
    EXPECT_TRUE(other->Alive());
    EXPECT_FALSE(fs::exists(PidFile()));
    EXPECT_EQ(log.Count("stopping the nuvo browser agent recorded in the pid file"), 0u);
    ASSERT_GE(waits.Of(WaitKind::kStopProbe).size(), 9u);
    EXPECT_EQ(waits.Of(WaitKind::kStopProbe).front(), 500ms);
    // A stop reclaims the pid file in the same way.
    std::ofstream(PidFile()) << other->Pid() << "\n";
    if (c.nuvo) fs::last_write_time(PidFile(), fs::file_time_type::clock::now() - 1h);
    agent_->Stop(Context::Background());
    EXPECT_TRUE(other->Alive());
    EXPECT_FALSE(fs::exists(PidFile()));
    agent_.reset();
    (void)other->KillGroup();
  }
}

TEST_F(NuvoTest, StopForInstallThenRestart) {
  auto& agent = Make();
  // Before the start both do nothing.
  agent.StopForInstall(Context::Background());
  agent.Restart();
  EXPECT_EQ(log_.Count("stopping nuvo browser agent for install"), 0u);
  EXPECT_FALSE(agent.Running());

  Install();
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return agent.Healthy(); }));
  const int first = agent.Pid();
  agent.StopForInstall(Context::Background());
  EXPECT_EQ(log_.Count("stopping nuvo browser agent for install"), 1u);
  EXPECT_FALSE(os::ProcessExists(first));
  EXPECT_FALSE(agent.Healthy());
  EXPECT_FALSE(agent.Running());
  EXPECT_FALSE(fs::exists(PidFile()));
  EXPECT_EQ(Get(Base() + "/health"), 0);
  // Nothing starts it again until the restart.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Starts().size(), 1u);

  agent.Restart();
  agent.Restart();  // a loop runs already: nothing more
  ASSERT_TRUE(Eventually([&] { return agent.Healthy(); }));
  EXPECT_NE(agent.Pid(), first);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(NuvoTest, TheEndOfTheRunContextEndsTheProgram) {
  Install();
  auto& agent = Make();
  auto [ctx, cancel] = Context::Background().WithCancel();
  StartAgent(ctx);
  ASSERT_TRUE(Eventually([&] { return agent.Healthy(); }));
  const int pid = agent.Pid();
  cancel();
  ASSERT_TRUE(Eventually([&] { return !os::ProcessExists(pid) && !agent.Running(); }));
  EXPECT_FALSE(fs::exists(PidFile()));
  EXPECT_FALSE(agent.Healthy());
  agent.Stop(Context::Background());
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(log_.Count("nuvo browser agent exited; restarting"), 0u);
}

}  // namespace
}  // namespace corvalt::client::nuvo
