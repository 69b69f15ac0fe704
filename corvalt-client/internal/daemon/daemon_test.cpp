#include "corvalt-client/internal/daemon/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/net/rawconn.h"
#include "foundation/os/process.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"
#include "testing/support/stepped_timer.h"

namespace corvalt::client::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using testing::Eventually;

Result<int> Send(const std::string& method, const std::string& url) {
  static net::Client client(net::ClientOptions{.timeout = 5s});
  auto resp = client.Do(Context::Background(), {.method = method, .url = url, .proxy = ""});
  if (!resp) return Fail(resp.error());
  (void)resp->ReadBody(1 << 16);
  return resp->status;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TailBufferTest, KeepsTheLastCleanLines) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> want;
  };
  std::vector<std::string> many;
  for (int i = 1; i <= 21; ++i) many.push_back("line " + std::to_string(i) + "\n");
  std::vector<std::string> last20(many.begin() + 1, many.end());
  for (auto& l : last20) l.pop_back();
  const std::vector<Case> cases = {
      {"utf16 text", {std::string("A\0B\0\r\n", 6)}, {"AB"}},
      {"empty lines skipped", {"\n\r\n\n", "x\r\r\n"}, {"x"}},
      {"line split over writes", {"hel", "lo\nwor", "ld"}, {"hello", "world"}},
      {"blank partial left out", {"a\n", "  \t"}, {"a"}},
      {"21 lines keep the last 20", many, last20},
      // A driver writing without newlines keeps a bounded line, whatever it writes.
      {"long line cut",
       {std::string(kTailLineBytes - 1, 'x'), "yz", std::string(1 << 20, 'w'), "\nnext"},
       {std::string(kTailLineBytes - 1, 'x') + "y [line cut]", "next"}},
      {"unfinished long line cut",
       {std::string(3 << 20, 'q')},
       {std::string(kTailLineBytes, 'q') + " [line cut]"}},
      {"line at the bound kept whole",
       {std::string(kTailLineBytes, 'k') + "\r\n"},
       {std::string(kTailLineBytes, 'k')}},
  };
  for (const auto& c : cases) {
    TailBuffer tail(kTailLines);
    for (const auto& w : c.writes) tail.Write(w);
    EXPECT_THAT(tail.Snapshot(), ElementsAreArray(c.want)) << c.name;
  }
}

// The daemon's waits and clocks: probe waits pause shortly for real and, when asked to, move the
// clock by their length, back-offs wait on a timer with a manual clock and pass at once, graceful
// waits last `graceful_wait` of real time at most.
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
  std::vector<std::chrono::nanoseconds> Backoffs() {
    auto waits = stepped_.clock->Waits();
    return {waits.begin(), waits.end()};
  }
  std::chrono::milliseconds graceful_wait = 4s;
  // Whether probe waits move the clock; off, a slow start never runs into the readiness limit.
  std::atomic<bool> probe_moves_clock{false};

 private:
  bool Wait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) {
    if (kind == WaitKind::kGraceful)
      return ctx.SleepFor(std::min<SteadyClock::duration>(d, graceful_wait));
    if (kind == WaitKind::kProbe) {
      std::this_thread::sleep_for(20ms);
      if (!probe_moves_clock) return !ctx.Done();
    }
    std::lock_guard lock(mu_);
    now_ += d;
    return !ctx.Done();
  }
  std::mutex mu_;
  SteadyTime now_ = SteadyClock::now();
  testing::SteppedTimer stepped_;
};

// A fake driver installed as "<tmp>/drivers/fake/FakeDriver".
class FakeDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Dir());
    fs::create_directories(state_.path() + "/state");
    std::ofstream(Binary()) << "#!/bin/sh\nexec node '"
                            << testing::SourcePath("testing/fakes/windriver/fake-windriver.mjs")
                            << "' \"$@\"\n";
    ::chmod(Binary().c_str(), 0755);
    setenv("FAKE_DRIVER_DIR", StateDir().c_str(), 1);
    port_ = testing::UnusedFixedPort();
    ASSERT_NE(port_, 0);
  }
  std::string Dir() const { return tmp_.path() + "/drivers/fake"; }
  std::string Binary() const { return Dir() + "/FakeDriver"; }
  std::string StateDir() const { return state_.path() + "/state"; }
  void SetMode(const std::string& mode) { std::ofstream(StateDir() + "/mode") << mode; }
  std::vector<nlohmann::json> Starts() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadAll(StateDir() + "/starts.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::string Events() const { return ReadAll(StateDir() + "/events.log"); }
  std::unique_ptr<Daemon> Make(Probe probe = {}) {
    if (!probe) probe = TCPProbe(port_);
    return std::make_unique<Daemon>("fake", Binary(),
                                    std::vector<std::string>{"--port", std::to_string(port_)},
                                    std::move(probe), log_.logger, waits_.MakeOptions());
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  testing::TempDir tmp_;
  testing::TempDir state_;
  testing::CapturedLog log_;
  Waits waits_;
  int port_ = 0;
};

TEST_F(FakeDriverTest, RunsInItsFolderWithInputHeldOpenAndRestartsAfterExits) {
  auto d = Make();
  d->SetEnv({"CV_AGENT_GRPC_URL=https://example.test:8585", "FAKE_EXTRA=1"});
  d->Start(Context::Background());
  // The entry is written just after the daemon counts as healthy: the wait is for the entry.
  ASSERT_TRUE(Eventually([&] { return log_.Count("daemon ready") == 1; }));
  EXPECT_TRUE(d->Healthy());
  const int first = d->Pid();
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["cwd"], fs::canonical(Dir()).string());
  EXPECT_EQ(starts[0]["argv"], nlohmann::json({"--port", std::to_string(port_)}));
  EXPECT_EQ(starts[0]["env"]["CV_AGENT_GRPC_URL"], "https://example.test:8585");
  EXPECT_EQ(starts[0]["env"]["FAKE_EXTRA"], "1");
  EXPECT_EQ(log_.Entries("daemon ready")[0]["pid"], first);

  // Two crashes after readiness: each restart pauses 1 s, readiness resets the pause.
  for (int round = 1; round <= 2; ++round) {
    (void)Send("GET", URL("/crash"));
    ASSERT_TRUE(Eventually([&] { return Starts().size() == size_t(round) + 1 && d->Healthy(); }));
  }
  EXPECT_THAT(waits_.Backoffs(), ElementsAre(1s, 1s));
  EXPECT_EQ(log_.Count("daemon exited; restarting"), 2u);
  // The input pipe stayed open while each driver ran.
  EXPECT_THAT(Events(), ::testing::Not(HasSubstr("stdin-end")));

  const int last = d->Pid();
  d->Stop(Context::Background());
  EXPECT_FALSE(d->Healthy());
  EXPECT_FALSE(os::ProcessExists(last));
  EXPECT_EQ(d->Pid(), 0);
}

// Another program took the driver's port first: each driver dies on its bind, and the other
// program's listener is never taken for the driver, so the pause between restarts grows.
TEST_F(FakeDriverTest, AnotherProgramOnThePortIsNotTheDriver) {
  auto squatter = net::TcpListener::Listen("127.0.0.1", port_);
  ASSERT_TRUE(squatter) << squatter.error().Message();
  auto d = Make();
  d->Start(Context::Background());
  ASSERT_TRUE(Eventually([&] { return waits_.Backoffs().size() >= 3; }));
  d->Stop(Context::Background());
  EXPECT_EQ(log_.Count("daemon ready"), 0u);
  EXPECT_FALSE(d->Healthy());
  auto backoffs = waits_.Backoffs();
  backoffs.resize(3);
  EXPECT_THAT(backoffs, ElementsAre(1s, 2s, 4s));
  auto failed = log_.Entries("daemon failed to start");
  ASSERT_GE(failed.size(), 3u);
  EXPECT_EQ(failed[0]["error"], "daemon fake exited before it was ready");
  // Each start was a real driver that came and went.
  EXPECT_GE(Starts().size(), 3u);
}

// Readiness asks for the listener of the driver's own process tree.
TEST(TCPProbeTest, OnlyTheTreeThatListensIsReady) {
  auto mine = net::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(mine);
  const int port = (*mine)->Port();
  auto other = os::Process::Start({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(other);
  EXPECT_TRUE(TCPProbe(port)(Context::Background(), ::getpid()));
  EXPECT_FALSE(TCPProbe(port)(Context::Background(), (*other)->Pid()));
  (void)(*other)->KillGroup();

  // A launcher whose child does the listening: the tree is the driver.
  const int free_port = testing::UnusedFixedPort();
  ASSERT_NE(free_port, 0);
  auto launcher = os::Process::Start(
      {.program = "/bin/sh",
       .args = {"-c", fmt::format("node -e \"require('net').createServer().listen({}, "
                                  "'127.0.0.1')\"; exit 0",
                                  free_port)}});
  ASSERT_TRUE(launcher);
  EXPECT_TRUE(
      Eventually([&] { return TCPProbe(free_port)(Context::Background(), (*launcher)->Pid()); }));
  EXPECT_FALSE(TCPProbe(free_port)(Context::Background(), (*other)->Pid()));
  (void)(*launcher)->KillGroup();
}

TEST_F(FakeDriverTest, MissingProgramIsRetriedWithAGrowingPause) {
  fs::remove(Binary());
  auto d = Make();
  d->Start(Context::Background());
  ASSERT_TRUE(Eventually([&] { return waits_.Backoffs().size() >= 7; }));
  d->Stop(Context::Background());
  auto backoffs = waits_.Backoffs();
  backoffs.resize(7);
  EXPECT_THAT(backoffs, ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s));
  auto failed = log_.Entries("daemon failed to start");
  ASSERT_GE(failed.size(), 7u);
  EXPECT_EQ(failed[0]["daemon"], "fake");
  EXPECT_THAT(failed[0]["error"].get<std::string>(), HasSubstr("no such file or directory"));
}

TEST_F(FakeDriverTest, NeverReadyIsKilledAfterAMinuteAndItsOutputLogged) {
  SetMode("silent");
  std::string output;
  for (int i = 1; i <= 21; ++i) output += "out " + std::to_string(i) + "\r\n";
  std::ofstream(StateDir() + "/output") << output;
  waits_.probe_moves_clock = true;
  // Not ready, but only once the driver has written its output, however slowly it starts.
  auto d = Make([this](const Context&, int) {
    return !Eventually([this] { return Events().find("started") != std::string::npos; });
  });
  d->Start(Context::Background());
  ASSERT_TRUE(Eventually([&] { return log_.Count("daemon failed to start") >= 1; }));
  auto failed = log_.Entries("daemon failed to start")[0];
  EXPECT_EQ(failed["error"], "daemon fake not ready within 1m0s");
  auto warn = log_.Entries("daemon output before readiness failure");
  ASSERT_GE(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  std::vector<std::string> want;
  for (int i = 2; i <= 21; ++i) want.push_back("out " + std::to_string(i));
  EXPECT_EQ(warn[0]["output"], nlohmann::json(want));
  const int pid = Starts()[0]["pid"];
  EXPECT_FALSE(os::ProcessExists(pid));
  // No readiness: the pause keeps doubling.
  ASSERT_TRUE(Eventually([&] { return waits_.Backoffs().size() >= 2; }));
  d->Stop(Context::Background());
  EXPECT_EQ(waits_.Backoffs()[0], 1s);
  EXPECT_EQ(waits_.Backoffs()[1], 2s);
  EXPECT_EQ(log_.Count("daemon ready"), 0u);
}

TEST_F(FakeDriverTest, ADriverWritingWithoutNewlinesLeavesABoundedTail) {
  SetMode("silent");
  std::ofstream(StateDir() + "/output") << "out 1\n" << std::string(8 << 20, 'z');
  waits_.probe_moves_clock = true;
  auto d = Make([this](const Context&, int) {
    return !Eventually([this] { return Events().find("started") != std::string::npos; });
  });
  d->Start(Context::Background());
  ASSERT_TRUE(
      Eventually([&] { return log_.Count("daemon output before readiness failure") >= 1; }));
  auto warn = log_.Entries("daemon output before readiness failure")[0];
  EXPECT_EQ(warn["output"], nlohmann::json::array({"out 1", std::string(kTailLineBytes, 'z') +
                                                                std::string(kTailCutMark)}));
  d->Stop(Context::Background());
}

TEST_F(FakeDriverTest, GracefulStopThatEndsTheDriverLeavesNothingToKill) {
  auto d = Make();
  int requests = 0;
  d->SetGracefulStop([&](const Context&) -> Status {
    ++requests;
    auto st = Send("POST", URL("/quit"));
    if (!st) return Fail(st.error());
    return Ok();
  });
  d->Start(Context::Background());
  ASSERT_TRUE(Eventually([&] { return d->Healthy(); }));
  const int pid = d->Pid();
  d->Stop(Context::Background());
  d->Stop(Context::Background());
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(log_.Count("daemon exited on request"), 1u);
  EXPECT_EQ(log_.Count("daemon outlasted the graceful stop request"), 0u);
  EXPECT_THAT(Events(), ::testing::Not(HasSubstr("sigterm")));
  EXPECT_FALSE(os::ProcessExists(pid));
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(FakeDriverTest, DriverThatOutlastsOrRefusesTheRequestIsKilled) {
  struct Case {
    const char* name;
    bool request_fails;
    const char* logged;
  };
  for (const Case& c : {Case{"outlasts", false, "daemon outlasted the graceful stop request"},
                        Case{"refused", true, "graceful stop request failed"}}) {
    SetMode("stubborn");
    waits_.graceful_wait = 50ms;
    testing::CapturedLog log;
    Daemon d("fake", Binary(), {"--port", std::to_string(port_)}, TCPProbe(port_), log.logger,
             waits_.MakeOptions());
    d.SetGracefulStop([&](const Context&) -> Status {
      if (c.request_fails) return Failf("connection refused");
      return Ok();
    });
    d.Start(Context::Background());
    ASSERT_TRUE(Eventually([&] { return d.Healthy(); })) << c.name;
    const int pid = d.Pid();
    d.Stop(Context::Background());
    EXPECT_EQ(log.Count(c.logged), 1u) << c.name;
    EXPECT_EQ(log.Count("daemon exited on request"), 0u) << c.name;
    EXPECT_FALSE(os::ProcessExists(pid)) << c.name;
    EXPECT_THAT(Events(), HasSubstr(std::to_string(pid) + " sigterm")) << c.name;
  }
}

TEST_F(FakeDriverTest, StopWithAnEndedContextReturnsAndTheDriverStillGoes) {
  SetMode("stubborn");
  auto d = Make();
  d->SetGracefulStop([](const Context& ctx) -> Status {
    ctx.SleepFor(1h);  // a request that hangs until its context ends
    return Fail(ctx.Err().value_or(kErrCanceled));
  });
  d->Start(Context::Background());
  ASSERT_TRUE(Eventually([&] { return d->Healthy(); }));
  const int pid = d->Pid();
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  d->Stop(ctx);
  EXPECT_TRUE(Eventually([&] { return !os::ProcessExists(pid); }));
  EXPECT_EQ(Starts().size(), 1u);
}

// Debian's chromedriver: a real driver that listens on the port it is given.
class ChromedriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kBinary)) GTEST_SKIP() << kBinary << " missing (chromium-driver)";
    port_ = testing::UnusedFixedPort();
    ASSERT_NE(port_, 0);
  }
  static constexpr const char* kBinary = "/usr/bin/chromedriver";
  testing::CapturedLog log_;
  Waits waits_;
  int port_ = 0;
};

TEST_F(ChromedriverTest, ReadyByTCPRestartedAfterShutdownAndStoppedForGood) {
  Daemon d("chromedriver", kBinary, {"--port=" + std::to_string(port_)}, TCPProbe(port_),
           log_.logger, waits_.MakeOptions());
  d.Start(Context::Background());
  ASSERT_TRUE(Eventually([&] { return d.Healthy(); }));
  const int first = d.Pid();
  ASSERT_TRUE(Send("GET", "http://127.0.0.1:" + std::to_string(port_) + "/shutdown"));
  ASSERT_TRUE(Eventually([&] { return d.Healthy() && d.Pid() != first && d.Pid() != 0; }));
  EXPECT_FALSE(os::ProcessExists(first));
  EXPECT_THAT(waits_.Backoffs(), ElementsAre(1s));
  const int second = d.Pid();
  d.Stop(Context::Background());
  EXPECT_FALSE(os::ProcessExists(second));
  EXPECT_EQ(log_.Count("daemon ready"), 2u);
}

TEST_F(ChromedriverTest, ProbeOnAWrongPortKillsItAfterAMinute) {
  int wrong = testing::UnusedFixedPort();
  for (int i = 0; i < 10 && wrong == port_; ++i) wrong = testing::UnusedFixedPort();
  ASSERT_NE(wrong, port_);
  waits_.probe_moves_clock = true;
  // The wrong port's answer, given once the driver listens (and so has said where), however
  // slowly it starts.
  auto right = TCPProbe(port_);
  auto probe = [&](const Context& ctx, int pid) {
    Eventually([&] { return ctx.Done() || right(ctx, pid); });
    return TCPProbe(wrong)(ctx, pid);
  };
  Daemon d("chromedriver", kBinary, {"--port=" + std::to_string(port_)}, probe, log_.logger,
           waits_.MakeOptions());
  d.Start(Context::Background());
  ASSERT_TRUE(Eventually([&] { return log_.Count("daemon failed to start") >= 1; }));
  d.Stop(Context::Background());
  EXPECT_EQ(log_.Entries("daemon failed to start")[0]["error"],
            "daemon chromedriver not ready within 1m0s");
  auto warn = log_.Entries("daemon output before readiness failure");
  ASSERT_GE(warn.size(), 1u);
  EXPECT_THAT(warn[0]["output"].dump(), HasSubstr(std::to_string(port_)));
  EXPECT_EQ(log_.Count("daemon ready"), 0u);
}

}  // namespace
}  // namespace corvalt::client::daemon
