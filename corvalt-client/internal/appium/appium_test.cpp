#include "corvalt-client/internal/appium/appium.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/net/server.h"
#include "foundation/os/file.h"
#include "foundation/os/process.h"
#include "foundation/os/recorded.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/run_program.h"

namespace corvalt::client::appium {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

using testing::Eventually;

Result<int> Get(const std::string& url) {
  static net::Client client(net::ClientOptions{.timeout = 5s});
  auto resp = client.Do(Context::Background(), {.method = "GET", .url = url, .proxy = ""});
  if (!resp) return Fail(resp.error());
  (void)resp->ReadBody(1 << 16);
  return resp->status;
}

// The pid file is read back from disk: only a plain "<pid> <start time>" of a process that is
// not init (nor the "every process" ids 0 and -1 of kill) is ever acted on.
TEST(ProcessRecordTest, OnlyWellFormedRecordsParse) {
  auto ok = os::ParseProcessRecord("4242 987654\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->pid, 4242);
  EXPECT_EQ(ok->start_time, 987654u);
  for (const char* bad : {"", "4242", "0 5", "-1 5", "1 5", "abc 5", "42 x", "42 5 6", "42x 5"}) {
    EXPECT_FALSE(os::ParseProcessRecord(bad)) << bad;
  }
  EXPECT_EQ(os::FormatProcessRecord(4242, 987654), "4242 987654\n");
}

// The supervisor's waits and clocks. Marker waits move the clock at once; a probe wait gives the
// real server a moment and moves the clock only once `probe_moves_clock` says so; back-offs wait
// on a timer with a manual clock and either pass at once or, from the `hold_backoff_from`-th on,
// last until the supervisor is stopped or the test releases them.
class Waits {
 public:
  bool Wait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) {
    std::unique_lock lock(mu_);
    if (kind == WaitKind::kMarker) {
      ++marker_waits_;
      cv_.notify_all();
      if (marker_hook) marker_hook(marker_waits_);
      if (hold_marker) {
        cv_.wait(lock, ctx.StopToken(), [] { return false; });
        return false;
      }
    } else {
      lock.unlock();
      std::this_thread::sleep_for(20ms);
      const bool moves = probe_moves_clock && probe_moves_clock();
      lock.lock();
      if (!moves) return !ctx.Done();
    }
    now_ += d;
    return !ctx.Done();
  }
  // Ends the latest back-off that is held; false when none is.
  bool ReleaseBackoff() {
    const auto asked = clock_->Waits();
    if (asked.size() < hold_backoff_from + released_) return false;
    ++released_;
    clock_->Advance(asked.back());
    return true;
  }
  SteadyTime Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::vector<std::chrono::nanoseconds> Backoffs() { return clock_->Waits(); }
  bool AwaitBackoffs(size_t n) { return clock_->AwaitWaits(n, 60s); }
  bool AwaitMarkerWaits(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return marker_waits_ >= n; });
  }
  Options Make() {
    Options o;
    o.wait = [this](const Context& ctx, std::chrono::nanoseconds d, WaitKind k) {
      return Wait(ctx, d, k);
    };
    o.now = [this] { return Now(); };
    // A back-off passes at once, from the `hold_backoff_from`-th on it waits for the clock.
    clock_->PassWaits(hold_backoff_from - 1);
    o.timer = timer_;
    o.stop_grace = 2s;
    return o;
  }

  size_t hold_backoff_from = 1000;
  bool hold_marker = false;
  // Called in every marker wait with the number of marker waits so far.
  std::function<void(int)> marker_hook;
  // Whether a probe wait moves the clock now (never when unset). The readiness limit is 90 probe
  // waits, a second or two of real time: a test that runs it out lets the clock move only once
  // the server it probes has come up, or a slow start on a loaded machine uses up the limit
  // before the server is there.
  std::function<bool()> probe_moves_clock;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  SteadyTime now_{};
  int marker_waits_ = 0;
  size_t released_ = 0;
  std::shared_ptr<lifecycle::ManualClock> clock_ = std::make_shared<lifecycle::ManualClock>();
  std::shared_ptr<lifecycle::Timer> timer_ = std::make_shared<lifecycle::Timer>(clock_);
};

class AppiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Root() + "/appium/.corvalt_appium");
    fs::create_directories(Data() + "/logs");
    fs::create_directories(FakeDir());
    ::setenv("FAKE_APPIUM_DIR", FakeDir().c_str(), 1);
  }
  void TearDown() override {
    Stop();
    ::unsetenv("FAKE_APPIUM_DIR");
  }

  std::string Root() const { return tmp_.Join("root"); }
  std::string Data() const { return tmp_.Join("data"); }
  std::string FakeDir() const { return tmp_.Join("fake"); }
  std::string Marker() const { return Root() + "/appium/.corvalt_appium/.extracted"; }
  void Mark() { std::ofstream(Marker()) << ""; }
  void Mode(const std::string& m) { std::ofstream(FakeDir() + "/mode") << m; }
  // root/appium/appium runs `target` with node.
  void Install(const std::string& target) {
    std::string p = Root() + "/appium/appium";
    std::ofstream(p) << "#!/bin/sh\nexec node " << target << " \"$@\"\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  void InstallFake() { Install(testing::SourcePath("testing/fakes/appium/fake-appium.mjs")); }

  void Start(bool delegate_ssl = false) {
    server_ = std::make_unique<Server>(Root(), Data(), delegate_ssl, log_.logger, waits_.Make());
    EXPECT_EQ(server_->URL(), "");
    ASSERT_TRUE(server_->Start(Context::Background()));
  }
  void Stop() {
    if (!server_) return;
    auto [ctx, cancel] = Context::Background().WithTimeout(20s);
    EXPECT_TRUE(server_->Stop(ctx));
    cancel();
  }
  std::vector<nlohmann::json> Starts() {
    std::ifstream in(FakeDir() + "/starts.jsonl");
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The fake with this pid has started: it wrote its start down, right before it listens.
  bool FakeStarted(int pid) {
    auto text = os::ReadFile(FakeDir() + "/starts.jsonl", 1 << 20).value_or("");
    return text.find(fmt::format("{{\"pid\":{},", pid)) != std::string::npos;
  }
  bool AwaitHealthyOn(const std::string& not_url = "") {
    return Eventually([&] { return server_->Healthy() && server_->URL() != not_url; });
  }

  testing::TempDir tmp_;
  testing::CapturedLog log_;
  Waits waits_;
  std::unique_ptr<Server> server_;
};

TEST_F(AppiumTest, StartsWithItsCommandLineAndEnvironment) {
  for (bool delegate : {false, true}) {
    SCOPED_TRACE(delegate ? "delegate-SSL on" : "delegate-SSL off");
    fs::remove(FakeDir() + "/starts.jsonl");
    InstallFake();
    Mark();
    Start(delegate);
    ASSERT_TRUE(AwaitHealthyOn());
    std::string url = server_->URL();
    ASSERT_THAT(url, ::testing::StartsWith("http://127.0.0.1:"));
    std::string port = url.substr(std::string("http://127.0.0.1:").size());
    EXPECT_EQ(Get(url + "/status").value_or(0), 200);

    auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["argv"],
              nlohmann::json({"--address", "127.0.0.1", "--port", port, "--log",
                              Data() + "/logs/appium.log", "--log-level", "info", "--log-no-colors",
                              "--log-timestamp", "--allow-insecure",
                              "uiautomator2:chromedriver_autodownload,*:custom_geckodriver_"
                              "executable"}));
    EXPECT_EQ(fs::canonical(starts[0]["cwd"].get<std::string>()),
              fs::canonical(Root() + "/appium"));
    nlohmann::json env = {{"APPIUM_HOME", Root() + "/appium"},
                          {"ANDROID_HOME", Root() + "/android"},
                          {"JAVA_HOME", Root() + "/jre"},
                          {"APPIUM_APPS_CACHE_IGNORE_URL_QUERY", "true"},
                          {"APPIUM_APPS_CACHE_MAX_AGE", "43200"}};
    if (delegate) env["NODE_TLS_REJECT_UNAUTHORIZED"] = "0";
    EXPECT_EQ(starts[0]["env"], env);

    // The server is written down with its start time, readable by the owner only.
    int pid = server_->Pid();
    EXPECT_EQ(starts[0]["pid"], pid);
    auto rec = os::ParseProcessRecord(os::ReadFile(server_->PidFile(), 256).value_or(""));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->pid, pid);
    EXPECT_EQ(rec->start_time, os::ProcessStartTime(pid).value_or(0));
    EXPECT_EQ(fs::status(server_->PidFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto ready = log_.Entries("appium ready");
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready.back()["pid"], pid);
    EXPECT_EQ(ready.back()["url"], url);

    Stop();
    server_.reset();
    EXPECT_FALSE(os::ProcessExists(pid));
    EXPECT_FALSE(fs::exists(Data() + "/appium.pid"));
  }
  EXPECT_TRUE(waits_.Backoffs().empty());
}

TEST_F(AppiumTest, NeverReadyIsEndedAndRetriedWithAGrowingBackoff) {
  InstallFake();
  Mark();
  Mode("never");
  // Each server gets its whole limit once it runs, however long node takes to start.
  waits_.probe_moves_clock = [this] { return FakeStarted(server_->Pid()); };
  waits_.hold_backoff_from = 4;
  Start();
  ASSERT_TRUE(waits_.AwaitBackoffs(4));
  EXPECT_THAT(waits_.Backoffs(), ElementsAre(1s, 2s, 4s, 8s));
  auto failed = log_.Entries("appium failed to start");
  ASSERT_EQ(failed.size(), 4u);
  for (const auto& f : failed) EXPECT_EQ(f["error"], "appium /status not 200 within 1m30s");
  EXPECT_EQ(log_.Count("appium exited; restarting"), 4u);
  EXPECT_FALSE(server_->Healthy());
  // Each server that never became ready was ended before the next one started.
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 4u);
  for (const auto& s : starts) EXPECT_FALSE(os::ProcessExists(s["pid"].get<int>()));
  // The address still names the last server while the restart is pending.
  EXPECT_THAT(server_->URL(),
              ::testing::EndsWith(":" + starts.back()["argv"][3].get<std::string>()));
}

// Whether process `pid` has ended: gone, or left for its parent to reap (the supervisor reaps a
// server only once its life is over).
bool Ended(int pid) {
  auto stat = os::ReadFile(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// A server that exits before it is ready (one that fails to load) ends the readiness wait at
// once: the supervisor restarts it after its growing back-off, not after the rest of the 90 s.
TEST_F(AppiumTest, AServerThatExitsBeforeReadinessIsNotWaitedFor) {
  InstallFake();
  Mark();
  Mode("exit");
  // The clock moves only once the server has exited: a wait that goes on after the exit runs
  // out its whole limit, and says so.
  waits_.probe_moves_clock = [this] {
    const int pid = server_->Pid();
    return pid != 0 && Ended(pid);
  };
  waits_.hold_backoff_from = 3;
  Start();
  ASSERT_TRUE(waits_.AwaitBackoffs(3));
  EXPECT_THAT(waits_.Backoffs(), ElementsAre(1s, 2s, 4s));
  auto failed = log_.Entries("appium failed to start");
  ASSERT_EQ(failed.size(), 3u);
  for (const auto& f : failed) EXPECT_EQ(f["error"], "appium exited before it was ready");
  EXPECT_EQ(log_.Count("appium exited; restarting"), 3u);
  EXPECT_EQ(log_.Count("appium ready"), 0u);
  EXPECT_FALSE(server_->Healthy());
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 3u);
  for (const auto& s : starts) EXPECT_FALSE(os::ProcessExists(s["pid"].get<int>()));
}

// Another program that answers on the port in the server's place: 200 on the status route,
// counted.
class StatusImpostor {
 public:
  explicit StatusImpostor(int port) {
    server_ = std::make_unique<net::Server>(net::ServerOptions{
        .handler = net::MakeHandler([this](net::Request& req, net::ResponseWriter& w) {
          if (req.path == "/status") ++status_calls_;
          w.WriteHeader(req.path == "/status" ? 200 : 404);
        }),
        .port = port});
    started_ = static_cast<bool>(server_->Start());
  }
  ~StatusImpostor() { Close(); }
  bool Started() const { return started_; }
  int StatusCalls() const { return status_calls_.load(); }
  void Close() { server_->Close(); }

 private:
  std::unique_ptr<net::Server> server_;
  std::atomic<int> status_calls_{0};
  bool started_ = false;
};

// The port is free when picked, not reserved: another program may bind it before our server
// does and answer its status route. That answer is not our server's readiness (the runs would
// go to that program); our server's own, once it listens there, is.
TEST_F(AppiumTest, AnotherProgramsAnswerOnThePortIsNotReadiness) {
  InstallFake();
  Mark();
  std::ofstream(FakeDir() + "/hold").close();  // the server loads until the test lets it go
  Start();
  ASSERT_TRUE(Eventually([&] { return server_->Pid() != 0 && FakeStarted(server_->Pid()); }));
  const std::string url = server_->URL();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  StatusImpostor impostor(port);
  ASSERT_TRUE(impostor.Started()) << "port " << port << " was taken meanwhile";

  ASSERT_TRUE(Eventually([&] { return impostor.StatusCalls() >= 2 || server_->Healthy(); }));
  EXPECT_FALSE(server_->Healthy()) << "the other program's answer was taken for the server's";
  EXPECT_EQ(log_.Count("appium ready"), 0u);

  impostor.Close();
  fs::remove(FakeDir() + "/hold");
  ASSERT_TRUE(AwaitHealthyOn());
  EXPECT_EQ(server_->URL(), url);
  auto ready = log_.Entries("appium ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["pid"], server_->Pid());
  auto foreign =
      log_.Entries("appium port answered by another program; waiting for the server itself");
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign[0]["port"], port);
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(log_.Count("appium failed to start"), 0u);
}

TEST_F(AppiumTest, ACrashAfterReadinessRestartsAfterOneSecondOnANewPort) {
  InstallFake();
  Mark();
  Start();
  ASSERT_TRUE(AwaitHealthyOn());
  std::vector<std::string> urls = {server_->URL()};
  for (int i = 0; i < 2; ++i) {
    (void)Get(urls.back() + "/crash");
    ASSERT_TRUE(AwaitHealthyOn(urls.back()));
    urls.push_back(server_->URL());
  }
  EXPECT_NE(urls[0], urls[1]);
  EXPECT_NE(urls[1], urls[2]);
  // Back to 1 s after every start that reached readiness.
  EXPECT_THAT(waits_.Backoffs(), ElementsAre(1s, 1s));
  auto exited = log_.Entries("appium exited; restarting");
  ASSERT_EQ(exited.size(), 2u);
  EXPECT_EQ(log_.Count("appium failed to start"), 0u);
}

TEST_F(AppiumTest, StopDuringTheMarkerWaitEndsTheServer) {
  InstallFake();
  waits_.hold_marker = true;
  Start();
  ASSERT_TRUE(waits_.AwaitMarkerWaits(1));
  EXPECT_EQ(log_.Count("waiting for appium bundle to extract"), 1u);
  // The address is known from the start on, before readiness.
  EXPECT_THAT(server_->URL(), ::testing::StartsWith("http://127.0.0.1:"));
  int pid = server_->Pid();
  ASSERT_NE(pid, 0);
  Stop();
  EXPECT_FALSE(os::ProcessExists(pid));
  EXPECT_EQ(log_.Count("appium failed to start"), 0u);
}

TEST_F(AppiumTest, TheMarkerIsAwaitedBeforeReadinessAndNotForever) {
  InstallFake();
  // A few steps without the marker, then it appears.
  waits_.marker_hook = [this](int n) {
    if (n == 3) Mark();
  };
  Start();
  ASSERT_TRUE(AwaitHealthyOn());
  EXPECT_TRUE(waits_.AwaitMarkerWaits(3));
  EXPECT_EQ(log_.Count("appium bundle extracted"), 1u);
  Stop();
  server_.reset();

  // Without the marker for the whole 600 s: a warning, then readiness is probed anyway.
  fs::remove(Marker());
  waits_.marker_hook = nullptr;
  Start();
  ASSERT_TRUE(AwaitHealthyOn());
  auto absent = log_.Entries("appium extraction marker still absent; starting anyway");
  ASSERT_EQ(absent.size(), 1u);
  EXPECT_EQ(absent[0]["waited"], 600.0);
}

TEST_F(AppiumTest, AMissingProgramIsRetriedAndStopEndsTheBackoff) {
  waits_.hold_backoff_from = 2;
  Start();
  ASSERT_TRUE(waits_.AwaitBackoffs(2));
  auto failed = log_.Entries("appium failed to start");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"],
            "appium binary at " + Root() + "/appium/appium: no such file or directory");
  EXPECT_EQ(server_->URL(), "");
  Stop();
}

// A program that is not installed is said once and looked for again at the long interval,
// silently; once installed it starts.
TEST_F(AppiumTest, AMissingProgramIsSaidOnceAndLookedForAtALongIntervalUntilInstalled) {
  waits_.hold_backoff_from = 4;
  Start();
  ASSERT_TRUE(waits_.AwaitBackoffs(4));
  EXPECT_THAT(waits_.Backoffs(),
              ElementsAre(kMissingRecheck, kMissingRecheck, kMissingRecheck, kMissingRecheck));
  auto levels = [&](std::string_view msg) {
    std::vector<std::string> out;
    for (const auto& e : log_.Entries(msg)) out.push_back(e.value("level", ""));
    return out;
  };
  EXPECT_THAT(levels("appium failed to start"), ElementsAre("warn"));
  EXPECT_THAT(levels("appium not installed; looking for it again later"), ElementsAre("warn"));
  EXPECT_EQ(log_.Count("appium exited; restarting"), 0u);
  EXPECT_EQ(log_.Entries("appium failed to start")[0]["error"],
            "appium binary at " + Root() + "/appium/appium: no such file or directory");
  EXPECT_EQ(server_->URL(), "");

  InstallFake();
  Mark();
  ASSERT_TRUE(waits_.ReleaseBackoff());
  ASSERT_TRUE(AwaitHealthyOn());
  EXPECT_EQ(log_.Count("appium found"), 1u);
  EXPECT_EQ(log_.Count("appium ready"), 1u);
  EXPECT_EQ(Starts().size(), 1u);
}

// On the real timer the long wait is not waited out when something says the program may have
// been installed.
TEST_F(AppiumTest, ARecheckLooksForAMissingProgramAtOnce) {
  Options o = waits_.Make();
  o.timer = nullptr;
  server_ = std::make_unique<Server>(Root(), Data(), false, log_.logger, std::move(o));
  ASSERT_TRUE(server_->Start(Context::Background()));
  ASSERT_TRUE(Eventually(
      [&] { return log_.Count("appium not installed; looking for it again later") == 1; }));
  server_->Recheck();  // still missing: it goes back to its wait, silently
  InstallFake();
  Mark();
  ASSERT_TRUE(Eventually([&] {
    server_->Recheck();
    return server_->Healthy();
  }));
  EXPECT_EQ(log_.Count("appium failed to start"), 1u);
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(AppiumTest, AServerThatIgnoresTheTerminateIsKilledAfterTheGrace) {
  InstallFake();
  Mark();
  Mode("stubborn");
  Start();
  ASSERT_TRUE(AwaitHealthyOn());
  int pid = server_->Pid();
  auto start = SteadyClock::now();
  Stop();
  server_.reset();
  EXPECT_FALSE(os::ProcessExists(pid));
  // The grace (2 s here) passed first.
  EXPECT_GE(SteadyClock::now() - start, 2s);
}

TEST_F(AppiumTest, OnlyTheRecordedServerIsEnded) {
  InstallFake();
  Mark();
  auto spawn = [&](int port) {
    auto p = os::Process::Start({.program = Root() + "/appium/appium",
                                 .args = {"--address", "127.0.0.1", "--port", std::to_string(port)},
                                 .stdout_mode = os::Stdio::kNull,
                                 .stderr_mode = os::Stdio::kNull});
    EXPECT_TRUE(p);
    return std::move(*p);
  };
  auto recorded = spawn(0);
  auto unrelated = spawn(0);
  auto stale = spawn(0);
  ASSERT_TRUE(Eventually([&] { return Starts().size() == 3; }));
  // A record whose start time no longer matches names another process now: left alone.
  std::ofstream(Data() + "/appium.pid")
      << os::FormatProcessRecord(stale->Pid(), stale->StartTime().value_or(0) + 1);
  Start();
  ASSERT_TRUE(AwaitHealthyOn());
  Stop();
  server_.reset();
  EXPECT_TRUE(stale->Alive());

  std::ofstream(Data() + "/appium.pid")
      << os::FormatProcessRecord(recorded->Pid(), recorded->StartTime().value_or(0));
  Start();
  ASSERT_TRUE(AwaitHealthyOn());
  auto st = recorded->WaitFor(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->has_value()) << "the recorded server is still running";
  EXPECT_TRUE(unrelated->Alive());
  EXPECT_TRUE(stale->Alive());
  EXPECT_EQ(log_.Count("ended earlier appium"), 1u);
}

// Appium itself, from the test peers' npm packages, behind the install's program path.
TEST_F(AppiumTest, RealAppiumBecomesReady) {
  std::string entry = testing::SourcePath("testing/node/node_modules/appium/index.js");
  if (!fs::exists(entry)) GTEST_SKIP() << "appium is not installed (scripts/install-deps)";
  Install(entry);
  Mark();
  server_ = std::make_unique<Server>(Root(), Data(), false, log_.logger);
  ASSERT_TRUE(server_->Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return server_->Healthy(); }, 120s));
  EXPECT_EQ(Get(server_->URL() + "/status").value_or(0), 200);
  EXPECT_TRUE(fs::exists(Data() + "/logs/appium.log"));
  int pid = server_->Pid();
  // The wrapper handed Appium the command line unchanged: node, the entry, then ours.
  std::string raw = os::ReadFile("/proc/" + std::to_string(pid) + "/cmdline", 1 << 16).value_or("");
  std::vector<std::string> argv;
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    argv.emplace_back(raw.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(argv.size(), 2u);
  std::string port = server_->URL().substr(std::string("http://127.0.0.1:").size());
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()),
            (std::vector<std::string>{"--address", "127.0.0.1", "--port", port, "--log",
                                      Data() + "/logs/appium.log", "--log-level", "info",
                                      "--log-no-colors", "--log-timestamp", "--allow-insecure",
                                      "uiautomator2:chromedriver_autodownload,*:custom_"
                                      "geckodriver_executable"}));
  Stop();
  server_.reset();
  EXPECT_FALSE(os::ProcessExists(pid));
}

}  // namespace
}  // namespace corvalt::client::appium
