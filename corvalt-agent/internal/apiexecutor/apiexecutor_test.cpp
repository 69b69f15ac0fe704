/*
 * Runs the sidecar supervisor and its client against real child processes: `false`, shell scripts
 * and the fake Node.js sidecar. Supervisor behaviour is read from captured log entries and from
 * the waits a stepped timer records, so long back-offs cost no real time. The two fixtures join
 * both halves: the supervisor takes the address from the child's first stdout line, and the client
 * asks the supervisor for it at each call. Children start asynchronously, so the fixture tests
 * wait for an address, or for the logged banner, before they send a step.
 */
#include "corvalt-agent/internal/apiexecutor/apiexecutor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/json/nlohmann.h"
#include "foundation/net/server.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/stepped_timer.h"
#include "testing/support/temp_dir.h"

namespace corvalt::agent::apiexecutor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// CORVALT_SOURCE_DIR has to be set to the root of the source tree before the tests run; the script
// is taken from there, not from the build tree.
std::string FakeSidecar() {
  return std::string(std::getenv("CORVALT_SOURCE_DIR")) + "/testing/fakes/sidecar/sidecar.mjs";
}

using testing::Eventually;
using testing::SteppedTimer;

using ::corvalt::testing::CapturedLog;

// `node` running `entry` without health checks, its lives and back-offs on `stepped`'s timer.
SupervisorConfig SteppedConfig(const SteppedTimer& stepped, std::string node, std::string entry) {
  // A zero interval turns the health checks off, so the waits recorded on the timer are the
  // back-offs alone and tests can compare them exactly.
  return {.NodePath = std::move(node),
          .EntryPath = std::move(entry),
          .HealthCheckInterval = 0ms,
          .RunOn = stepped.timer};
}

TEST(SidecarSupervisorTest, ChildThatKeepsFailingIsRestartedWithDoublingBackoff) {
  CapturedLog log;
  SteppedTimer stepped;
  // "false <entry>" exits with status 1 at once: every child fails.
  SidecarSupervisor sup(SteppedConfig(stepped, "false", "/nonexistent/main.js"), log.logger);
  // Seven waits pass by themselves and the eighth stays pending. The supervisor is therefore
  // parked in a back-off when Stop is called, and the list holds exactly eight entries.
  stepped.clock->PassWaits(7);
  sup.Start(Context::Background());
  auto got = stepped.Waits(8);
  sup.Stop();
  using ms = std::chrono::milliseconds;
  // The wait doubles from 500 ms up to 8000 ms; the next doubling would give 16000 ms, which the
  // cap holds at 15000 ms for that wait and the later ones.
  EXPECT_EQ(got, (std::vector<ms>{ms(500), ms(1000), ms(2000), ms(4000), ms(8000), ms(15000),
                                  ms(15000), ms(15000)}));
  EXPECT_GE(sup.RestartCount(), 8);
  auto warns = log.Entries("sidecar exited unexpectedly; will restart");
  ASSERT_GE(warns.size(), 2u);
  // The log gives the back-off in seconds, so the first wait of 500 ms appears as 0.5 and the
  // second as 1.0. The restart count is already raised when the warning is written: the first one
  // says 1.
  EXPECT_EQ(warns[0]["error"], "exit status 1");
  EXPECT_EQ(warns[0]["backoff"], 0.5);
  EXPECT_EQ(warns[0]["restartCount"], 1);
  EXPECT_EQ(warns[1]["backoff"], 1.0);
}

// A program that cannot be started takes the same back-off path as one that exits. One wait passes
// and a second is asked for, which proves that the failed start was tried again.
TEST(SidecarSupervisorTest, SpawnFailureIsLoggedAndRetried) {
  CapturedLog log;
  SteppedTimer stepped;
  SidecarSupervisor sup(SteppedConfig(stepped, "corvalt-no-such-node", "main.js"), log.logger);
  stepped.clock->PassWaits(1);
  sup.Start(Context::Background());
  ASSERT_EQ(stepped.Waits(2).size(), 2u);
  sup.Stop();
  auto spawn = log.Entries("failed to spawn sidecar");
  ASSERT_FALSE(spawn.empty());
  EXPECT_EQ(spawn[0]["entry"], "main.js");
  EXPECT_EQ(spawn[0]["level"], "error");
}

// No wait is let through here, so the supervisor stays in its first back-off until Stop interrupts
// it.
TEST(SidecarSupervisorTest, StopDuringBackoffReturnsWithoutAnotherChild) {
  CapturedLog log;
  SteppedTimer stepped;
  SidecarSupervisor sup(SteppedConfig(stepped, "false", "x"), log.logger);
  sup.Start(Context::Background());
  ASSERT_EQ(stepped.Waits(1).size(), 1u);
  sup.Stop();
  // An hour is far beyond the pending 500 ms. Had the stopped supervisor left that wait armed,
  // this would let it run out and a second "sidecar spawned" entry would show up.
  stepped.clock->Advance(std::chrono::hours(1));
  EXPECT_EQ(log.Entries("sidecar spawned").size(), 1u);
  EXPECT_EQ(sup.RestartCount(), 1);
  sup.Stop();  // a second stop is harmless
}

TEST(SidecarSupervisorTest, StopBeforeStartDoesNotHang) {
  CapturedLog log;
  SidecarSupervisor sup({.NodePath = "false", .EntryPath = "x"}, log.logger);
  sup.Stop();
  sup.Start(Context::Background());  // too late: a stopped supervisor stays stopped
  EXPECT_TRUE(log.Entries("sidecar spawned").empty());
}

TEST(SidecarSupervisorTest, EnvironmentAndOutputLines) {
  CapturedLog log;
  const corvalt::testing::TempDir dir("corvalt-sidecar-env");
  const auto script = dir / "sidecar.sh";
  {
    // The script plays the sidecar's part: its first stdout line is the listening event, and the
    // two lines after it are ordinary output for the log. The final `exec sleep` keeps the process
    // alive under the same pid, so that Stop meets a running child.
    std::ofstream(script) << "echo '{\"event\":\"listening\",\"port\":4321}'\n"
                             "echo \"opts=$NODE_OPTIONS host=$BT_API_STEP_HOST extra=$EXTRA\"\n"
                             "echo 'to stderr' >&2\n"
                             "exec sleep 300\n";
  }
  // EXTRA is given twice to pin the rule for duplicates: the later entry wins, so the child prints
  // extra=two. The host reaches the child as BT_API_STEP_HOST, and RuntimeEnv supplies
  // NODE_OPTIONS.
  SidecarSupervisor sup({.NodePath = "sh",
                         .EntryPath = script.string(),
                         .Host = "127.0.0.1",
                         .Env = {"EXTRA=one", "EXTRA=two"},
                         .HealthCheckInterval = 0ms,
                         .RuntimeEnv = {"NODE_OPTIONS=--openssl-legacy-provider"}},
                        log.logger);
  sup.Start(Context::Background());
  ASSERT_TRUE(Eventually([&] { return log.Entries("sidecar").size() >= 2; }));
  EXPECT_EQ(sup.Address(), "127.0.0.1:4321");
  auto listening = log.Entries("sidecar listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0]["port"], 4321);
  bool saw_stdout = false, saw_stderr = false;
  // The two streams may be logged in either order, so lines are told apart by their "stream"
  // member and not by position.
  for (const auto& e : log.Entries("sidecar")) {
    if (e["stream"] == "stdout") {
      saw_stdout = true;
      EXPECT_EQ(e["line"], "opts=--openssl-legacy-provider host=127.0.0.1 extra=two");
    }
    if (e["stream"] == "stderr") {
      saw_stderr = true;
      EXPECT_EQ(e["line"], "to stderr");
    }
  }
  EXPECT_TRUE(saw_stdout);
  EXPECT_TRUE(saw_stderr);
  // Stopping kills the running child and is not a restart.
  sup.Stop();
  EXPECT_EQ(sup.RestartCount(), 0);
  EXPECT_EQ(sup.Address(), "");
  EXPECT_TRUE(log.Entries("sidecar exited unexpectedly; will restart").empty());
}

// Runs the fake sidecar under a supervisor with a short back-off.
class FakeSidecarTest : public ::testing::Test {
 protected:
  void StartSidecar(std::vector<std::string> env = {}) {
    sup_ = std::make_unique<SidecarSupervisor>(SupervisorConfig{.EntryPath = FakeSidecar(),
                                                                .Host = "127.0.0.1",
                                                                .Env = std::move(env),
                                                                .HealthCheckInterval = 100ms,
                                                                .RunOn = stepped_.timer},
                                               log_.logger.Named("sidecar-supervisor"));
    sup_->Start(Context::Background());
    // The callback reads sup_ at call time, so the client sees the address of whichever supervisor
    // the fixture holds then. Before the listening line has been read it gets "", which the client
    // reports as ErrNotConfigured.
    client_ = NewSidecarClient([this] { return sup_->Address(); }, log_.logger);
  }
  void TearDown() override {
    if (sup_) sup_->Stop();
  }
  RunOutcome RunStep(const std::string& entity, const std::string& settings = "",
                     const Context& ctx = Context::Background()) {
    return client_->Run(ctx, Envelope{entity, settings});
  }

  // Declaration order matters: members are destroyed in reverse, so the client goes first, then
  // the supervisor its callback uses, and last the timer and the log that the supervisor works
  // with.
  CapturedLog log_;
  // Back-offs pass as soon as they are asked for.
  SteppedTimer stepped_ = [] {
    SteppedTimer t;
    t.clock->PassWaits(SIZE_MAX);
    return t;
  }();
  std::unique_ptr<SidecarSupervisor> sup_;
  std::shared_ptr<SidecarClient> client_;
};

TEST_F(FakeSidecarTest, RepliesMapToResultsAndErrors) {
  StartSidecar();
  ASSERT_TRUE(Eventually([&] { return !sup_->Address().empty(); }));
  ASSERT_TRUE(Eventually([&] { return sup_->Healthy(); }));

  // The `&`, `<` and `>` in the URL check that the raw entity reaches the sidecar and comes back
  // with its characters unchanged.
  auto ok =
      RunStep(R"({"id":7,"url":"https://x.test/a?b=<c>"})", R"({"runtimeTestData":{"a":"1"}})");
  ASSERT_FALSE(ok.error) << ok.error->Message();
  ASSERT_TRUE(ok.result);
  EXPECT_EQ(ok.result->result, "SUCCESS");
  auto dto = nlohmann::json::parse(ok.result->apiStepResultDTO);
  EXPECT_EQ(dto["echoEntity"]["id"], 7);
  EXPECT_EQ(dto["echoEntity"]["url"], "https://x.test/a?b=<c>");
  EXPECT_EQ(dto["echoSettings"]["runtimeTestData"]["a"], "1");
  EXPECT_EQ(dto["contentType"], "application/json");
  EXPECT_EQ(dto["accept"], "application/json");

  // An absent settings member travels as null.
  auto no_settings = RunStep(R"({"id":8})");
  ASSERT_TRUE(no_settings.result);
  EXPECT_TRUE(
      nlohmann::json::parse(no_settings.result->apiStepResultDTO)["echoSettings"].is_null());

  auto unavailable = RunStep(R"({"fakeReply":{"status":503,"body":{"message":"busy"}}})");
  ASSERT_TRUE(unavailable.error);
  EXPECT_TRUE(unavailable.error->Is(ErrNotConfigured));
  EXPECT_FALSE(unavailable.result);

  // A failure status with a decodable body gives both halves of the outcome: an error built from
  // the status and message, and the result with its raw DTO text kept as sent.
  auto failed = RunStep(
      R"({"fakeReply":{"status":500,"body":{"result":"FAILURE","message":"boom","apiStepResultDTO":{"n":1}}}})");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message(), "sidecar HTTP 500: boom");
  ASSERT_TRUE(failed.result);
  EXPECT_EQ(failed.result->result, "FAILURE");
  EXPECT_EQ(failed.result->apiStepResultDTO, R"({"n":1})");

  // A step that failed its own assertions is still a successful call: with status 200 the verdict
  // is in the result and no error is set.
  auto step_failure = RunStep(
      R"({"fakeReply":{"status":200,"body":{"result":"FAILURE","message":"assertion failed"}}})");
  EXPECT_FALSE(step_failure.error);
  ASSERT_TRUE(step_failure.result);
  EXPECT_EQ(step_failure.result->result, "FAILURE");
  EXPECT_EQ(step_failure.result->message, "assertion failed");

  // The body is 300 bytes of x, which is not JSON. The error shows the first 200 of them and then
  // "...", so a large wrong reply cannot flood the log.
  std::string long_text(300, 'x');
  auto not_json = RunStep(R"({"fakeReply":{"status":200,"body":")" + long_text + R"("}})");
  ASSERT_TRUE(not_json.error);
  const std::string& msg = not_json.error->Message();
  EXPECT_EQ(msg.rfind("decode sidecar result (status 200): ", 0), 0u) << msg;
  EXPECT_NE(msg.find(": " + std::string(200, 'x') + "..."), std::string::npos) << msg;

  auto wrong_type = RunStep(R"({"fakeReply":{"status":200,"body":{"result":5}}})");
  ASSERT_TRUE(wrong_type.error);
  EXPECT_NE(wrong_type.error->Message().find("decode sidecar result (status 200)"),
            std::string::npos);
}

// The status of "/health" is the answer, whatever its body holds; a large body is read past,
// a body past the bound of what is read costs only the connection.
TEST_F(FakeSidecarTest, HealthIsTheStatusWhateverTheBodySize) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool healthy;
  };
  const Case cases[] = {
      {"small body", {}, true},
      {"body past 64 KiB", {"FAKE_SIDECAR_HEALTH_BYTES=200000"}, true},
      {"body past the bound of what is read", {"FAKE_SIDECAR_HEALTH_BYTES=3000000"}, true},
      {"503", {"FAKE_SIDECAR_UNHEALTHY=1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one log, so counts are compared with the value before the case. Exactly one
    // more "sidecar healthy" shows that the change is logged, not the outcome of each check.
    const size_t healthy_before = log_.Count("sidecar healthy");
    StartSidecar(c.env);
    ASSERT_TRUE(Eventually([&] { return !sup_->Address().empty(); }));
    if (c.healthy) {
      ASSERT_TRUE(Eventually([&] { return sup_->Healthy(); }));
      EXPECT_EQ(log_.Count("sidecar healthy"), healthy_before + 1);
    } else {
      auto step = RunStep(R"({"id":1})");  // the sidecar answers: it is up, only unhealthy
      EXPECT_TRUE(step.result);
      EXPECT_FALSE(sup_->Healthy());
    }
    // The child must be stopped before the next case puts a new supervisor into sup_.
    sup_->Stop();
  }
  // This covers the 503 case too: a sidecar that has never been healthy does not log a change to
  // unhealthy, and neither does stopping a healthy one.
  EXPECT_EQ(log_.Count("sidecar unhealthy"), 0u);
}

TEST_F(FakeSidecarTest, StepCutOffByTheCallersDeadlineIsARequestError) {
  StartSidecar();
  ASSERT_TRUE(Eventually([&] { return !sup_->Address().empty(); }));
  // The caller gives up after 300 ms while the fake would answer after 20 s. The connection was
  // made by then, so the deadline counts as a failed request and not as a sidecar that is
  // unreachable.
  auto ctx = Context::Background().WithTimeout(300ms);
  auto slow = RunStep(R"({"fakeReply":{"delayMs":20000}})", "", ctx.ctx);
  ASSERT_TRUE(slow.error);
  EXPECT_FALSE(slow.error->Is(ErrNotConfigured));
  EXPECT_EQ(slow.error->Message().rfind("sidecar request: ", 0), 0u) << slow.error->Message();
}

TEST_F(FakeSidecarTest, KilledSidecarIsRestartedAndFollowedByTheClient) {
  StartSidecar();
  ASSERT_TRUE(Eventually([&] { return !sup_->Address().empty(); }));
  std::string first = sup_->Address();

  // The step makes the sidecar exit with a failure once it has answered.
  auto last = RunStep(R"({"fakeReply":{"exitCode":3}})");
  ASSERT_TRUE(last.result);
  // Waits(1) returns once the supervisor has asked for its first back-off, so the failed child has
  // been counted by the time the restart count is read.
  EXPECT_EQ(stepped_.Waits(1).at(0), 500ms);
  EXPECT_EQ(sup_->RestartCount(), 1);

  // Both conditions are needed: the address may be empty between two children, and until the exit
  // is noticed it may still be the old one.
  ASSERT_TRUE(Eventually([&] { return !sup_->Address().empty() && sup_->Address() != first; }));
  auto again = RunStep(R"({"id":1})");
  EXPECT_FALSE(again.error);
  ASSERT_TRUE(again.result);
  EXPECT_EQ(again.result->result, "SUCCESS");
  EXPECT_EQ(log_.Entries("sidecar spawned").size(), 2u);
  auto warn = log_.Entries("sidecar exited unexpectedly; will restart");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["error"], "exit status 3");
  EXPECT_EQ(warn[0]["logger"], "sidecar-supervisor");
}

// Only the first stdout line is tried as the listening event. A banner printed ahead of it leaves
// the address empty for that child, and the client then answers without sending a request.
TEST_F(FakeSidecarTest, BannerBeforeListeningLineLeavesTheSidecarUnreachable) {
  StartSidecar({"FAKE_SIDECAR_BANNER=Sidecar starting..."});
  ASSERT_TRUE(Eventually([&] {
    return !log_.Entries("sidecar first stdout line was not a listening event").empty();
  }));
  EXPECT_EQ(sup_->Address(), "");
  auto r = RunStep(R"({"id":1})");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(ErrNotConfigured));
  EXPECT_EQ(r.error->Message(), "api-executor not configured");
}

// A process that has ended, or a zombie nobody will reap (strays of a group are reparented).
bool Gone(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  // Through getline: a read of an exiting process fails (ESRCH), and a raw stream-buffer read
  // would throw that out of the caller.
  std::string stat;
  std::getline(in, stat, '\0');
  if (in.bad()) return true;
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // ")", hence the search from the end. In "123 (sh) Z 1" the last ")" is at index 7 and the state
  // at index 9.
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// A sidecar that is a shell script: it leaves helpers in its process group (their ids go to the
// file $ORPHANS) and runs the fake sidecar, which writes its own id to $STARTS.
class ShellSidecarTest : public ::testing::Test {
 protected:
  // The supervisor is stopped first, so that no restarted script can add another helper while the
  // recorded ones are being killed.
  ~ShellSidecarTest() override {
    if (sup_) sup_->Stop();
    // Whatever a failed test left behind must not outlive it.
    for (int pid : Pids("orphans")) {
      if (!Gone(pid)) ::kill(pid, SIGKILL);
    }
  }

  void Start(const std::string& script, std::chrono::milliseconds grace = 30s) {
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before `sh` opens it.
    std::ofstream(dir_ / "sidecar.sh") << script;
    sup_ = std::make_unique<SidecarSupervisor>(
        SupervisorConfig{
            .NodePath = "sh",
            .EntryPath = (dir_ / "sidecar.sh").string(),
            .Host = "127.0.0.1",
            .Env = {"SIDECAR=" + FakeSidecar(), "ORPHANS=" + (dir_ / "orphans").string(),
                    "MARKS=" + (dir_ / "marks").string(),
                    "FAKE_SIDECAR_START_LOG=" + (dir_ / "starts").string()},
            .HealthCheckInterval = 0ms,
            .StopGracePeriod = grace,
            .RunOn = stepped_.timer},
        log_.logger);
    sup_->Start(Context::Background());
    client_ = NewSidecarClient([this] { return sup_->Address(); }, log_.logger);
  }

  // A file that does not exist yet reads as an empty list, so this may be called before a script
  // has written anything.
  std::vector<int> Pids(const std::string& file) const {
    std::vector<int> out;
    std::ifstream in(dir_ / file);
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }
  // Every process this test's sidecars started: the scripts, the helpers and the fakes.
  std::vector<int> AllPids() const {
    std::vector<int> out = Pids("orphans");
    for (int pid : Pids("starts")) out.push_back(pid);
    for (const auto& e : log_.Entries("sidecar spawned")) out.push_back(e.value("pid", 0));
    return out;
  }
  // Stop must come back even when something holds the sidecar's output; a hang fails the test
  // rather than blocking it (the helpers are killed to let it end).
  bool StopReturns() {
    auto stopped = std::async(std::launch::async, [this] { sup_->Stop(); });
    if (stopped.wait_for(30s) == std::future_status::ready) return true;
    // Killing the helpers releases the output they hold. Without it the wait below would block,
    // and so would the destructor of a future made by std::async.
    for (int pid : Pids("orphans")) ::kill(pid, SIGKILL);
    stopped.wait();
    return false;
  }

  corvalt::testing::TempDir dir_{"corvalt-sidecar-group"};
  CapturedLog log_;
  // Back-offs pass as soon as they are asked for.
  SteppedTimer stepped_ = [] {
    SteppedTimer t;
    t.clock->PassWaits(SIZE_MAX);
    return t;
  }();
  std::unique_ptr<SidecarSupervisor> sup_;
  std::shared_ptr<SidecarClient> client_;
};

TEST_F(ShellSidecarTest, SidecarEndingWhileAChildHoldsItsOutputIsRestartedAndFollowed) {
  // The background `sleep` inherits the script's stdout and keeps it open after the sidecar has
  // ended, so end of output cannot serve as the sign of an exit. `exec` makes node the supervised
  // process itself, which is why its status 3 is the one logged.
  Start(R"(sleep 1000 & echo $! >> "$ORPHANS"; exec node "$SIDECAR")");
  ASSERT_TRUE(Eventually([&] { return !sup_->Address().empty(); }));
  const std::string first = sup_->Address();

  auto last = client_->Run(Context::Background(), Envelope{R"({"fakeReply":{"exitCode":3}})", ""});
  ASSERT_TRUE(last.result);
  ASSERT_FALSE(stepped_.Waits(1).empty());
  EXPECT_EQ(sup_->RestartCount(), 1);
  // The helper went with the group of the sidecar that left it.
  const int first_orphan = Pids("orphans").at(0);
  EXPECT_TRUE(Eventually([&] { return Gone(first_orphan); }));

  ASSERT_TRUE(Eventually([&] { return !sup_->Address().empty() && sup_->Address() != first; }));
  auto again = client_->Run(Context::Background(), Envelope{R"({"id":1})", ""});
  ASSERT_FALSE(again.error) << again.error->Message();
  EXPECT_EQ(again.result->result, "SUCCESS");
  EXPECT_EQ(log_.Entries("sidecar exited unexpectedly; will restart").at(0)["error"],
            "exit status 3");

  ASSERT_TRUE(StopReturns());
  EXPECT_EQ(sup_->Address(), "");
  for (int pid : AllPids()) EXPECT_TRUE(Eventually([&] { return Gone(pid); })) << pid;
}

TEST_F(ShellSidecarTest, StopTerminatesTheGroupThenKillsWhatIsLeftAfterTheGrace) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds grace;
    bool graceful;  // the script saw the termination signal and ended within the grace period
  };
  // In the first script the trapped signal interrupts `wait`, the mark is written and the shell
  // exits. In the second the signal is ignored, and `sleep` inherits that, so the group outlasts
  // its 200 ms and has to be killed.
  const Case cases[] = {
      {"the whole group ends on the termination signal",
       R"(trap 'echo terminated >> "$MARKS"; exit 0' TERM
sleep 1000 & echo $! >> "$ORPHANS"
node "$SIDECAR" &
wait)",
       30s, true},
      {"a group ignoring it is killed after the grace period",
       R"(trap '' TERM
sleep 1000 & echo $! >> "$ORPHANS"
node "$SIDECAR" &
wait)",
       200ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t warned_before =
        log_.Count("sidecar did not exit within the grace period, killed it");
    Start(c.script, c.grace);
    ASSERT_TRUE(Eventually([&] { return !sup_->Address().empty(); }));
    ASSERT_TRUE(StopReturns());
    // If the trap never ran there is no marks file; the read then leaves the string empty, which
    // is what the second case expects.
    std::ifstream marks(dir_ / "marks");
    std::string mark;
    std::getline(marks, mark);
    EXPECT_EQ(mark, c.graceful ? "terminated" : "");
    EXPECT_EQ(log_.Count("sidecar did not exit within the grace period, killed it") - warned_before,
              c.graceful ? 0u : 1u);
    EXPECT_EQ(sup_->RestartCount(), 0);
    for (int pid : AllPids()) EXPECT_TRUE(Eventually([&] { return Gone(pid); })) << pid;
    sup_.reset();
    // The folder is emptied between cases: a leftover marks file would make the second case read
    // "terminated" from the first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

TEST(SidecarClientTest, NobodyListeningIsNotConfigured) {
  // Nothing listens there, and no other test of a parallel run takes it meanwhile: the port
  // refuses connections.
  const int port = corvalt::testing::UnusedFixedPort();
  ASSERT_NE(port, 0);
  std::string addr = fmt::format("127.0.0.1:{}", port);
  CapturedLog log;
  // No supervisor is involved: the callback gives a well-formed address, so the refusal comes from
  // the connection attempt and not from the check for an empty address.
  auto client = NewSidecarClient([&] { return addr; }, log.logger);
  auto r = client->Run(Context::Background(), Envelope{"{}", ""});
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(ErrNotConfigured)) << r.error->Message();
}

}  // namespace
}  // namespace corvalt::agent::apiexecutor
