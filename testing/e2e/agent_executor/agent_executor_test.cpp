// corvalt-agent in executor mode, run as the real program against the fake BT Runner and the
// fake web application: a payload of two suites (the second depending on the first) and five
// cases (passing, failing, a retried step, a condition, a conversion that fails); each case's
// final step document against the step-result goldens, each case's result, the environment's
// session ended once, no runner left; a failing first suite; an interrupt in the middle; the
// start-up failures; a local debug run with and without a debugger certificate (the announcement
// of the debugger port before "ready") and driven by a debugger client over each transport; cloud
// debug runs over a real redis-server with TLS (notices, lease, commands, release, a restart,
// transports that cannot start); and the standalone mode's run route on the same payload.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "corvalt-agent/internal/stepresult/testing/golden.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/process.h"
#include "foundation/redis/client.h"
#include "foundation/redis/testing/redis_server.h"
#include "foundation/rpc/wire.h"
#include "models/DebuggerLaunchNotification.pb.h"
#include "models/TestCaseResultNotificationDTO.pb.h"
#include "models/TestStepStatusNotificationDTO.pb.h"
#include "testing/fakes/announce/fake_announce.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/fakes/webapp/fake_webapp_suite.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_dir.h"

namespace golden = corvalt::agent::stepresult::golden;

namespace corvalt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fakes::FakeBTRunner;
using fakes::FakeWebApp;
using nlohmann::json;
using nlohmann::ordered_json;

std::string SourceDir() { return std::getenv("CORVALT_SOURCE_DIR"); }
std::string AgentBinary() {
  return std::string(std::getenv("CORVALT_BINARY_DIR")) + "/bin/corvalt-agent";
}

using testing::Eventually;
using testing::UnusedFixedPort;

json LoadFixture(const std::string& name) { return golden::Load(name); }

int64_t EpochMillis(const std::string& iso) {
  std::tm tm{};
  std::istringstream in(iso);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

void Normalise(ordered_json& v, std::map<std::string, std::string>& names) {
  golden::NormaliseUuids(v, names, golden::RandomUuids());
}

// Rows the runner never timed take the agent's own clock, which a program run cannot fix: where
// the golden has the fixture's clock, both sides get 0.
void ZeroClockTimes(json& got, json& want, int64_t now) {
  if (!got.is_array() || !want.is_array() || got.size() != want.size()) return;
  for (size_t i = 0; i < got.size(); ++i) {
    for (const char* k : {"startTime", "endTime"}) {
      if (want[i].contains(k) && want[i][k] == now) {
        want[i][k] = 0;
        if (got[i].contains(k)) got[i][k] = 0;
      }
    }
  }
}

struct CaseSpec {
  int64_t id;
  int64_t result_id;
  std::string fixture;
  bool conversion_fails = false;
  int hang_after_events = -1;  // the runner hangs after this many events
  // Debug runs: the runner may pause before each step ("Step_n<id>"), and the case's saved
  // debug points.
  bool debug_points = false;
  std::vector<int64_t> saved_points = {};
};

// The text of /proc/<pid>/<name>, empty when it cannot be read (the process is gone). getline
// catches a failed read and only marks the stream bad.
std::string ReadProcFile(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::string text;
  if (!in) return text;
  std::getline(in, text, '\0');
  return in.bad() ? std::string() : text;
}

// One corvalt-agent process; its console output is collected and its peak memory and CPU time
// are sampled from /proc while it runs.
class Agent {
 public:
  Agent(const fs::path& dir, std::vector<std::string> env) {
    fs::create_directories(dir / "root");
    os::ProcessOptions opts;
    opts.program = AgentBinary();
    opts.env = {"CV_DATA_DIR=" + (dir / "data").string(), "CV_ROOT_DIR=" + (dir / "root").string()};
    opts.env.insert(opts.env.end(), env.begin(), env.end());
    opts.stdout_mode = os::Stdio::kPipe;
    opts.stderr_mode = os::Stdio::kPipe;
    auto p = os::Process::Start(opts);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    if (!p) return;
    proc_ = std::move(*p);
    pid_ = proc_->Pid();
    readers_.emplace_back([this] { Collect(*proc_->Stdout(), out_); });
    readers_.emplace_back([this] { Collect(*proc_->Stderr(), err_); });
    sampler_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        Sample();
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Agent() {
    sampler_ = {};
    proc_.reset();
    for (auto& t : readers_) t.join();
  }

  os::Process& Proc() { return *proc_; }
  std::optional<os::ExitStatus> Wait(std::chrono::seconds limit = 180s) {
    auto exit = proc_->WaitFor(limit);
    sampler_ = {};
    for (auto& t : readers_) t.join();
    readers_.clear();
    if (!exit || !*exit) return std::nullopt;
    return **exit;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::string Console() {
    std::lock_guard lock(mu_);
    return out_ + err_;
  }
  int64_t PeakRSSKiB() const { return peak_kib_.load(); }
  double CPUSeconds() const {
    return cpu_ticks_.load() / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  void Collect(os::PipeReader& pipe, std::string& into) {
    char buf[4096];
    for (;;) {
      auto n = pipe.Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      std::lock_guard lock(mu_);
      into.append(buf, *n);
    }
  }
  void Sample() {
    // Read as text through the stream's own operations: a read of a process that is exiting
    // fails with ESRCH, which a raw stream-buffer read would throw out of the sampler thread.
    const std::string stat = ReadProcFile(pid_, "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 2) return;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    int64_t utime = 0, stime = 0, start = 0;
    for (int i = 3; fields >> f; ++i) {
      if (i == 14) utime = std::atoll(f.c_str());
      if (i == 15) stime = std::atoll(f.c_str());
      if (i == 22) {
        start = std::atoll(f.c_str());
        break;
      }
    }
    // Once the agent is reaped its pid may name another process: only samples of the process
    // that started first count.
    if (start == 0) return;
    if (start_ticks_ == 0) start_ticks_ = start;
    if (start != start_ticks_) return;
    std::istringstream status(ReadProcFile(pid_, "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) {
        int64_t kib = std::atoll(line.c_str() + 6);
        if (kib > peak_kib_) peak_kib_ = kib;
      }
    }
    if (utime + stime > cpu_ticks_) cpu_ticks_ = utime + stime;
  }

  std::unique_ptr<os::Process> proc_;
  int pid_ = 0;
  std::vector<std::thread> readers_;
  std::jthread sampler_;
  std::mutex mu_;
  std::string out_, err_;
  std::atomic<int64_t> peak_kib_{0};
  std::atomic<int64_t> cpu_ticks_{0};
  int64_t start_ticks_ = 0;  // sampler thread only
};

class ExecutorTest : public fakes::FakeWebAppSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(web_, nullptr);
    ASSERT_TRUE(web_->Reset());
  }

  std::string StepsURL(json step) {
    std::string text = step.dump();
    const std::string from = "https://storage.example.test/";
    for (size_t p; (p = text.find(from)) != std::string::npos;) {
      text.replace(p, from.size(), web_->URL() + "/storage/");
    }
    return text;
  }

  // The fake runner's scenario and the web application's routes for the cases.
  std::unique_ptr<FakeBTRunner> Prepare(const std::vector<CaseSpec>& cases) {
    json executions = json::object();
    json artifacts = json::array();
    json imports = json::array();
    for (const auto& c : cases) {
      const json fx = LoadFixture(c.fixture);
      json events = json::array();
      int n = 0;
      bool completes = false;
      std::set<std::string> nodes;
      for (const auto& e : fx["events"]) {
        if (e.contains("flush")) continue;
        if (n == c.hang_after_events) events.push_back({{"hang", true}});
        if (c.debug_points && e.value("type", "") == "EVENT_TYPE_NODE_STARTED") {
          const std::string node = e["data"].value("nodeName", "");
          if (node.rfind("Step_n", 0) == 0) {
            events.push_back({{"debugPoint", std::stoll(node.substr(6))}});
          }
        }
        if (e.value("type", "") == "EVENT_TYPE_EXECUTION_COMPLETED") completes = true;
        if (e.contains("data") && e["data"].contains("nodeName")) {
          nodes.insert(e["data"]["nodeName"].get<std::string>());
        }
        events.push_back(e);
        ++n;
      }
      json script = {{"events", events}};
      if (!completes) script["autoComplete"] = true;
      executions[std::to_string(c.id)] = script;
      // The environment's screenshot option is empty: every step with a screenshot path gets
      // one, unless the runner has none for it. The retried case's golden keeps only the failed
      // first attempt's screenshot, so the fake has only that one (taken on the error).
      for (const auto& node : nodes) {
        if (c.fixture == "retried_step" && node != "Step_n22") continue;
        // The condition case's golden has no screenshots at all.
        if (c.fixture == "if_else_condition_false") continue;
        json shot = {{"stepId", node},
                     {"artifactType", 1},
                     {"base64Data", rpc::Base64Encode("SHOT-" + node)}};
        if (c.fixture == "retried_step") shot["position"] = "SCREENSHOT_POSITION_ON_ERROR";
        artifacts.push_back(shot);
      }
      imports.push_back(c.conversion_fails
                            ? json{{"error", {{"code", "internal"}, {"message", "bad step"}}}}
                            : json::object());

      json loaded = {{"id", c.id},
                     {"testCaseName", c.fixture},
                     {"testCaseResultId", c.result_id},
                     {"result", "QUEUED"},
                     {"testSteps", json::array()}};
      for (const auto& s : fx["steps"]) loaded["testSteps"].push_back(json::parse(StepsURL(s)));
      EXPECT_TRUE(web_->AddRoute({.method = "GET",
                                  .path = fmt::format("/api/agents/test_case/{}", c.id),
                                  .json = loaded.dump()}));
      EXPECT_TRUE(
          web_->AddRoute({.method = "PUT",
                          .path = fmt::format("/api/agents/v2/test_case_results/{}", c.result_id),
                          .json = "{}"}));
    }
    // A case that never runs takes no import: the list is in the order the cases import.
    json scenario = {{"executions", executions},
                     {"artifacts", artifacts},
                     {"methods", {{"ImportTestCase", imports}}}};
    EXPECT_TRUE(web_->AddRoute(
        {.method = "POST", .path = "/api/agents/test_plan_result_sessions/start", .json = "{}"}));
    EXPECT_TRUE(web_->AddRoute(
        {.method = "PUT", .path = "/api/agents/test_plan_result_sessions/end", .json = "{}"}));
    auto fake = FakeBTRunner::Prepare(scenario.dump());
    EXPECT_TRUE(fake) << fake.error().Message();
    return fake ? std::move(*fake) : nullptr;
  }

  static json CaseEntity(const CaseSpec& c) {
    json e = {{"id", c.id}, {"testCaseName", c.fixture}, {"testCaseResultId", c.result_id}};
    if (!c.saved_points.empty()) e["debugPoints"] = c.saved_points;
    const json settings = LoadFixture(c.fixture)["settings"];
    if (settings.contains("caseEligibleForHighlight")) {
      e["caseEligbleForHighlight"] = settings["caseEligibleForHighlight"];
    }
    return e;
  }

  // Two suites: 11 with `first`, 12 (prerequisite 11) with `second`.
  std::string WritePayload(const std::vector<CaseSpec>& first,
                           const std::vector<CaseSpec>& second) {
    json s1 = {
        {"id", 11}, {"name", "Login"}, {"groupResultId", 2101}, {"testCases", json::array()}};
    json s2 = {{"id", 12},
               {"name", "Checkout"},
               {"groupResultId", 2102},
               {"preRequisite", 11},
               {"testCases", json::array()}};
    for (const auto& c : first) s1["testCases"].push_back(CaseEntity(c));
    for (const auto& c : second) s2["testCases"].push_back(CaseEntity(c));
    json payload = {{"environmentResultId", 3003},
                    {"executionRunId", 77},
                    {"name", "Chrome"},
                    {"applicationType", "WebApplication"},
                    {"envSettings", {{"jwtApiKey", "run-token"}, {"tenant_id", "t"}}},
                    {"testSuites", json::array({s1})}};
    if (!second.empty()) payload["testSuites"].push_back(s2);
    const std::string path = (dir_ / "payload.json").string();
    std::ofstream(path) << payload.dump();
    return path;
  }

  std::vector<std::string> ExecutorEnv(const FakeBTRunner& fake, const std::string& payload) {
    return {"CV_AGENT_MODE=executor",
            "CV_LOCAL_EXECUTION=true",
            "CV_STARTER_CALLBACK=http://127.0.0.1:9/announce",
            "CV_EXEC_UUID=exec-1",
            "CV_PAYLOAD_PATH=" + payload,
            "CV_TENANT_SCHEMA=tenant-a",
            "CV_TRACE_REQUEST_ID=req-1",
            "CV_APP_SERVER_URL=" + web_->URL(),
            "CV_BT_NODE_PATH=node",
            "CV_BT_AGENT_PATH=" + fake.EntryPath()};
  }

  std::vector<fakes::RecordedRequest> Requests() {
    auto log = web_->Requests();
    EXPECT_TRUE(log);
    return log ? *log : std::vector<fakes::RecordedRequest>{};
  }

  // The posted results of a case (the last one counts).
  json PostedResult(int64_t result_id) {
    json last;
    for (const auto& r : Requests()) {
      if (r.method == "PUT" &&
          r.path == fmt::format("/api/agents/v2/test_case_results/{}", result_id)) {
        last = json::parse(r.body, nullptr, false);
      }
    }
    return last;
  }

  json FinalDocument(int64_t result_id) {
    json joined = json::array();
    for (int p = 0;; ++p) {
      auto obj = web_->StoredObject(fmt::format("step-results/{}/page-{}.json.gz", result_id, p));
      if (!obj || !*obj) break;
      auto text = rpc::GzipDecompress(**obj, 64 << 20);
      if (!text) break;
      auto page = json::parse(*text, nullptr, false);
      if (!page.is_array() || page.empty()) break;
      for (auto& row : page) joined.push_back(row);
    }
    return joined;
  }

  void ExpectGolden(const CaseSpec& c) {
    SCOPED_TRACE(c.fixture);
    const json fx = LoadFixture(c.fixture);
    auto got = ordered_json::parse(FinalDocument(c.result_id).dump());
    std::map<std::string, std::string> names;
    Normalise(got, names);
    json got_plain = json::parse(got.dump());
    json want = fx.at("expected");
    for (auto& row : want) {
      if (row.contains("testCaseResultId")) row["testCaseResultId"] = c.result_id;
    }
    ZeroClockTimes(got_plain, want, EpochMillis(fx["settings"].value("now", "")));
    EXPECT_EQ(got_plain, want);
    if (got_plain != want && got_plain.size() == want.size()) {
      for (size_t i = 0; i < want.size(); ++i) {
        if (got_plain[i] != want[i]) {
          std::printf("row %zu got  %s\nrow %zu want %s\n", i, got_plain[i].dump().c_str(), i,
                      want[i].dump().c_str());
        }
      }
    }
  }

  int SessionEnds(const std::string& type) {
    int n = 0;
    for (const auto& r : Requests()) {
      if (r.method == "PUT" && r.path == "/api/agents/test_plan_result_sessions/end") {
        auto b = json::parse(r.body, nullptr, false);
        if (b.value("resultEntityType", "") == type) ++n;
      }
    }
    return n;
  }

  static int RunnerPid(const FakeBTRunner& fake) {
    auto calls = fake.Calls();
    if (!calls) return 0;
    for (const auto& c : *calls) {
      if (c.value("kind", "") == "start") return c.value("pid", 0);
    }
    return 0;
  }
  static bool Gone(int pid) { return corvalt::testing::ProcessGone(pid); }

  // The agent's log file is in it: CORVALT_KEEP_TEMP=1 keeps it for a look.
  corvalt::testing::TempDir dir_{"corvalt-e2e-exec"};
};

const CaseSpec kPlain{501, 1001, "plain_three_steps"};
const CaseSpec kRetried{502, 1002, "retried_step"};
const CaseSpec kFailing{503, 1003, "failure_stops_case"};
const CaseSpec kCondition{504, 1004, "if_else_condition_false"};
const CaseSpec kNoConversion{505, 1005, "plain_three_steps", true};

TEST_F(ExecutorTest, TwoSuitesFiveCasesEndToEnd) {
  const std::vector<CaseSpec> first = {kPlain, kCondition};
  const std::vector<CaseSpec> second = {kRetried, kFailing, kNoConversion};
  std::vector<CaseSpec> all = first;
  all.insert(all.end(), second.begin(), second.end());
  auto fake = Prepare(all);
  ASSERT_TRUE(fake);
  const std::string payload = WritePayload(first, second);

  const auto started = SteadyClock::now();
  Agent agent(dir_, ExecutorEnv(*fake, payload));
  auto exit = agent.Wait();
  const auto wall = SteadyClock::now() - started;
  ASSERT_TRUE(exit) << agent.Console();
  EXPECT_EQ(exit->code, 0) << agent.Console();
  EXPECT_NE(agent.Err().find("ready\n"), std::string::npos);
  std::printf("[ measure ] 5-case executor run: wall %.3f s, agent CPU %.2f s, peak RSS %lld KiB\n",
              std::chrono::duration<double>(wall).count(), agent.CPUSeconds(),
              static_cast<long long>(agent.PeakRSSKiB()));

  for (const auto& c : {kPlain, kRetried, kFailing, kCondition}) ExpectGolden(c);
  if (HasFailure()) std::printf("%s\n", agent.Console().c_str());
  struct Want {
    CaseSpec c;
    const char* result;
    const char* message;
  };
  // The retried step's failed first attempt keeps its failed row, but only its last attempt,
  // which passed, counts toward the case.
  for (const auto& w : std::vector<Want>{
           {kPlain, "SUCCESS", "Test case execution completed successfully"},
           {kRetried, "SUCCESS", "Test case execution completed successfully"},
           {kFailing, "FAILURE",
            "Major Test step failed .Step timed out\nlocator('#pay') is not visible . Check step "
            "results for more details."},
           {kCondition, "SUCCESS", "Test case execution completed successfully"},
           {kNoConversion, "FAILURE", nullptr}}) {
    SCOPED_TRACE(w.c.id);
    json r = PostedResult(w.c.result_id);
    ASSERT_TRUE(r.is_object()) << agent.Console();
    EXPECT_EQ(r.value("result", ""), w.result);
    EXPECT_EQ(r.value("status", ""), "STATUS_COMPLETED");
    if (w.message != nullptr) {
      EXPECT_EQ(r.value("message", ""), w.message);
    }
  }
  EXPECT_EQ(PostedResult(kNoConversion.result_id)
                .value("message", "")
                .rfind("Failed to convert steps: ", 0),
            0u);
  // The conversion that failed ran nothing, and the suite went on after it.
  EXPECT_EQ(SessionEnds("ENVIRONMENT_RESULT"), 1);
  EXPECT_EQ(SessionEnds("TEST_CASE_RESULT"), 0);
  const int pid = RunnerPid(*fake);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 30s));
}

TEST_F(ExecutorTest, FailingFirstSuiteSkipsTheDependentSuite) {
  auto fake = Prepare({kFailing, kPlain});
  ASSERT_TRUE(fake);
  const std::string payload = WritePayload({kFailing}, {kPlain});
  Agent agent(dir_, ExecutorEnv(*fake, payload));
  auto exit = agent.Wait();
  ASSERT_TRUE(exit) << agent.Console();
  EXPECT_EQ(exit->code, 0) << agent.Console();
  ExpectGolden(kFailing);
  EXPECT_EQ(PostedResult(kFailing.result_id).value("result", ""), "FAILURE");
  json skipped = PostedResult(kPlain.result_id);
  EXPECT_EQ(skipped.value("result", ""), "FAILURE");
  EXPECT_EQ(skipped.value("message", ""),
            "Test suite prerequisite failed. Skipping test case execution");
  // The skipped case was neither loaded nor run.
  for (const auto& r : Requests()) EXPECT_NE(r.path, "/api/agents/test_case/501");
  auto exec = fake->RpcCalls("ExecuteSession");
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->size(), 1u);
  EXPECT_EQ(SessionEnds("ENVIRONMENT_RESULT"), 1);
  const int pid = RunnerPid(*fake);
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 30s));
}

// A runner that detaches a program into a session of its own (as browser launchers do): the
// agent adopts it when the runner's group ends and ends it with the run. A program the test
// started itself, outside the agent, is not the agent's to end.
TEST_F(ExecutorTest, ProgramsTheRunnerDetachedEndWithTheRun) {
  auto fake = Prepare({kPlain});
  ASSERT_TRUE(fake);
  json scenario = json::parse(std::ifstream(fake->Dir() + "/scenario.json"));
  scenario["detached"] = {{"count", 2}};
  ASSERT_TRUE(fake->SetScenario(scenario.dump()));
  auto outsider = os::Process::Start({.program = "sleep", .args = {"300"}});
  ASSERT_TRUE(outsider.has_value()) << outsider.error().Message();
  const std::string payload = WritePayload({kPlain}, {});
  Agent agent(dir_, ExecutorEnv(*fake, payload));
  auto exit = agent.Wait();
  ASSERT_TRUE(exit) << agent.Console();
  EXPECT_EQ(exit->code, 0) << agent.Console();
  EXPECT_EQ(PostedResult(kPlain.result_id).value("result", ""), "SUCCESS");

  auto calls = fake->Calls();
  ASSERT_TRUE(calls) << calls.error().Message();
  // Only a runner that came up starts them (one that found its port taken and was started
  // again left none).
  std::vector<int> detached;
  for (const auto& c : *calls) {
    if (c.value("kind", "") == "detached") detached = c["detached"].get<std::vector<int>>();
  }
  ASSERT_EQ(detached.size(), 2u);
  // Ended before the agent exited, not left to whoever adopts them after it.
  for (int pid : detached) EXPECT_TRUE(Gone(pid)) << pid << "\n" << agent.Console();
  EXPECT_NE(agent.Console().find("Ending process left behind by BT Runner"), std::string::npos);
  EXPECT_TRUE((*outsider)->Alive());
  EXPECT_TRUE((*outsider)->Kill());
}

TEST_F(ExecutorTest, InterruptMidCaseReportsStoppedAndEndsWithZero) {
  CaseSpec hanging = kPlain;
  hanging.hang_after_events = 1;  // step 11 started, then the runner hangs
  auto fake = Prepare({hanging, kRetried});
  ASSERT_TRUE(fake);
  const std::string payload = WritePayload({hanging, kRetried}, {});
  Agent agent(dir_, ExecutorEnv(*fake, payload));
  // Wait for the live page that holds step 11's RUNNING row, then interrupt.
  ASSERT_TRUE(Eventually([&] {
    auto doc = FinalDocument(1001);
    return !doc.empty() && doc[0].value("result", "") == "RUNNING";
  })) << agent.Console();
  ASSERT_TRUE(agent.Proc().Interrupt());
  auto exit = agent.Wait();
  ASSERT_TRUE(exit) << agent.Console();
  EXPECT_EQ(exit->code, 0) << agent.Console();

  json r = PostedResult(1001);
  EXPECT_EQ(r.value("result", ""), "STOPPED");
  EXPECT_EQ(r.value("message", ""), "Test execution was aborted by user");
  // The final document reached storage after the stop: the final pass settled the step that
  // was still running, so no row reads RUNNING any more.
  json doc = FinalDocument(1001);
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc[0]["metadata"]["testStep"].value("id", 0), 11);
  for (const auto& row : doc) EXPECT_NE(row.value("result", ""), "RUNNING") << row.dump();
  if (HasFailure()) std::printf("%s\n", agent.Console().c_str());
  EXPECT_EQ(r.value("stepResultsPagesCount", 0), 1);
  // The second case never ran; the environment's session was still ended.
  for (const auto& q : Requests()) EXPECT_NE(q.path, "/api/agents/test_case/502");
  EXPECT_EQ(SessionEnds("ENVIRONMENT_RESULT"), 1);
  EXPECT_NE(agent.Console().find("Received shutdown signal"), std::string::npos);
  const int pid = RunnerPid(*fake);
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 30s));
}

// A web application that does not answer the stopped case's result: a second interrupt ends
// the final reporting's wait at once, says so, and the agent still ends with 0. The result was
// sent once, not once per attempt.
TEST_F(ExecutorTest, SecondInterruptAbandonsTheFinalReporting) {
  CaseSpec hanging = kPlain;
  hanging.hang_after_events = 1;
  auto fake = Prepare({hanging});
  ASSERT_TRUE(fake);
  ASSERT_TRUE(web_->AddRoute({.method = "PUT",
                              .path = "/api/agents/v2/test_case_results/1001",
                              .json = "{}",
                              .delay_ms = 600000}));
  const std::string payload = WritePayload({hanging}, {});
  Agent agent(dir_, ExecutorEnv(*fake, payload));
  ASSERT_TRUE(Eventually([&] {
    auto doc = FinalDocument(1001);
    return !doc.empty() && doc[0].value("result", "") == "RUNNING";
  })) << agent.Console();
  ASSERT_TRUE(agent.Proc().Interrupt());
  // The stopped result is on its way and gets no answer.
  ASSERT_TRUE(Eventually([&] { return PostedResult(1001).is_object(); })) << agent.Console();
  ASSERT_TRUE(agent.Proc().Interrupt());
  auto exit = agent.Wait();
  ASSERT_TRUE(exit) << agent.Console();
  EXPECT_EQ(exit->code, 0) << agent.Console();
  EXPECT_NE(agent.Console().find("Received second shutdown signal, abandoning final reporting"),
            std::string::npos)
      << agent.Console();
  EXPECT_EQ(PostedResult(1001).value("result", ""), "STOPPED");
  int posts = 0;
  for (const auto& r : Requests()) {
    if (r.method == "PUT" && r.path == "/api/agents/v2/test_case_results/1001") ++posts;
  }
  EXPECT_EQ(posts, 1);
}

TEST_F(ExecutorTest, StartFailuresEndWithStatusOne) {
  const std::string good = WritePayload({}, {});
  const std::string bad = (dir_ / "bad.json").string();
  std::ofstream(bad) << "{not json";
  const std::string no_tenant = (dir_ / "meta.json").string();
  std::ofstream(no_tenant) << R"({"AUTHTOKEN":"x","appServerURL":""})";
  auto taken = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  const std::string missing = (dir_ / "missing.json").string();
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing payload",
       {"CV_LOCAL_EXECUTION=true", "CV_PAYLOAD_PATH=" + missing},
       "reading payload: reading file " + missing + ": "},
      {"bad JSON",
       {"CV_LOCAL_EXECUTION=true", "CV_PAYLOAD_PATH=" + bad},
       "reading payload: parsing environment entity JSON: "},
      {"metadata without tenantSchema",
       {"CV_LOCAL_EXECUTION=false", "CV_PAYLOAD_PATH=" + good, "CV_METADATA_PATH=" + no_tenant},
       "resolving metadata: reading metadata: tenantSchema is required in metadata"},
      {"port taken",
       {"CV_LOCAL_EXECUTION=false", "CV_PAYLOAD_PATH=" + good,
        "CV_HTTP_PORT=" + std::to_string(taken->Port())},
       "binding callback server: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = {"CV_AGENT_MODE=executor", "CV_APP_SERVER_URL=" + web_->URL(),
                                    "CV_STARTER_CALLBACK=http://127.0.0.1:9/announce",
                                    "CV_EXEC_UUID=exec-1"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    if (c.name == "port taken") {
      const std::string meta = (dir_ / "meta-ok.json").string();
      std::ofstream(meta) << R"({"tenantSchema":"acme"})";
      env.push_back("CV_METADATA_PATH=" + meta);
    }
    Agent agent(dir_ / c.name, env);
    auto exit = agent.Wait(60s);
    ASSERT_TRUE(exit) << agent.Console();
    EXPECT_EQ(exit->code, 1) << agent.Console();
    EXPECT_NE(agent.Console().find(c.message), std::string::npos) << agent.Console();
    EXPECT_NE(agent.Console().find("Application failed"), std::string::npos) << agent.Console();
  }
}

// A standalone agent on a free loopback port, with a helper that calls its routes.
struct Standalone {
  int port = 0;
  std::unique_ptr<Agent> agent;
  net::Client client;
  Result<net::Client::Buffered> Call(const std::string& method, const std::string& path,
                                     std::string body = "") {
    net::ClientRequest req{.method = method,
                           .url = fmt::format("http://127.0.0.1:{}{}", port, path)};
    if (!body.empty()) {
      // The service's callers send their run requests as JSON.
      req.headers.Set("Content-Type", "application/json");
      req.body = net::RequestBody::Bytes(std::move(body));
    }
    req.timeout = 30s;
    return client.DoBuffered(Context::Background(), std::move(req), 1 << 20);
  }
};

std::unique_ptr<Standalone> StartStandalone(const fs::path& dir, const std::string& webapp_url,
                                            const FakeBTRunner& fake) {
  auto s = std::make_unique<Standalone>();
  // The agent is told its port: one no other test of a parallel run takes before it binds it.
  s->port = UnusedFixedPort();
  if (s->port == 0) return nullptr;
  s->agent = std::make_unique<Agent>(
      dir, std::vector<std::string>{
               "CV_AGENT_MODE=standalone", "CV_HTTP_PORT=" + std::to_string(s->port),
               "CV_TENANT_SCHEMA=tenant-a", "CV_APP_SERVER_URL=" + webapp_url,
               "CV_BT_NODE_PATH=node", "CV_BT_AGENT_PATH=" + fake.EntryPath(),
               "CV_API_STEP_SIDECAR_ENTRY=" + SourceDir() + "/testing/fakes/sidecar/sidecar.mjs"});
  const bool up = Eventually([&] {
    auto r = s->Call("GET", "/agent/health");
    return r.has_value() && r->status == 200;
  });
  EXPECT_TRUE(up) << s->agent->Console();
  return up ? std::move(s) : nullptr;
}

TEST_F(ExecutorTest, StandaloneRunRouteRunsTheSamePayload) {
  const std::vector<CaseSpec> first = {kPlain, kCondition};
  const std::vector<CaseSpec> second = {kRetried, kFailing, kNoConversion};
  std::vector<CaseSpec> all = first;
  all.insert(all.end(), second.begin(), second.end());
  auto fake = Prepare(all);
  ASSERT_TRUE(fake);
  const std::string payload_path = WritePayload(first, second);
  std::ifstream in(payload_path);
  std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto sa = StartStandalone(dir_, web_->URL(), *fake);
  ASSERT_TRUE(sa);
  auto run = sa->Call("POST", "/agent/api/v1/agent/run/3003", payload);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 202);
  ASSERT_TRUE(Eventually([&] { return SessionEnds("ENVIRONMENT_RESULT") == 1; }, 120s))
      << sa->agent->Console();
  for (const auto& c : {kPlain, kRetried, kFailing, kCondition}) ExpectGolden(c);
  EXPECT_EQ(PostedResult(kPlain.result_id).value("result", ""), "SUCCESS");
  EXPECT_EQ(PostedResult(kRetried.result_id).value("result", ""), "SUCCESS");
  EXPECT_EQ(PostedResult(kFailing.result_id).value("result", ""), "FAILURE");
  EXPECT_EQ(PostedResult(kCondition.result_id).value("result", ""), "SUCCESS");
  EXPECT_EQ(PostedResult(kNoConversion.result_id).value("result", ""), "FAILURE");
  ASSERT_TRUE(sa->agent->Proc().Interrupt());
  auto exit = sa->agent->Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << sa->agent->Console();
  const int pid = RunnerPid(*fake);
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 30s));
}

TEST_F(ExecutorTest, StandaloneStopCancelsTheRunAndWaitsForItsReports) {
  CaseSpec hanging = kPlain;
  hanging.hang_after_events = 1;
  auto fake = Prepare({hanging, kRetried});
  ASSERT_TRUE(fake);
  std::ifstream in(WritePayload({hanging, kRetried}, {}));
  std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto sa = StartStandalone(dir_, web_->URL(), *fake);
  ASSERT_TRUE(sa);
  auto run = sa->Call("POST", "/agent/api/v1/agent/run/3003", payload);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 202);
  ASSERT_TRUE(Eventually([&] {
    auto doc = FinalDocument(1001);
    return !doc.empty() && doc[0].value("result", "") == "RUNNING";
  })) << sa->agent->Console();
  ASSERT_TRUE(sa->agent->Proc().Interrupt());
  auto exit = sa->agent->Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << sa->agent->Console();
  // Everything was reported before the program ended: the stopped case, its final document and
  // the environment's session end; the runner is gone.
  EXPECT_EQ(PostedResult(1001).value("result", ""), "STOPPED");
  for (const auto& row : FinalDocument(1001)) EXPECT_NE(row.value("result", ""), "RUNNING");
  EXPECT_EQ(SessionEnds("ENVIRONMENT_RESULT"), 1);
  const int pid = RunnerPid(*fake);
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 30s));
}

// A run whose plan names a post-plan hook: at the end of its (last) environment the agent runs
// the hook in the runner once, the runner fetches the run's JUnit report through the agent's
// loopback route, which relays it from the web application, and the outcome is posted.
TEST_F(ExecutorTest, PostPlanHookRunsOnceAndReadsTheJunitReportThroughTheAgent) {
  auto fake = Prepare({kPlain});
  ASSERT_TRUE(fake);
  std::ifstream in(fake->Dir() + "/scenario.json");
  json scenario = json::parse(in);
  scenario["hookFetchJunit"] = true;
  scenario["hookReply"] = {{"success", true}, {"message", "published"}};
  ASSERT_TRUE(fake->SetScenario(scenario.dump()));
  const std::string payload_path = WritePayload({kPlain}, {});
  json payload = json::parse(std::ifstream(payload_path));
  payload["testPlanHookId"] = 12;
  std::ofstream(payload_path) << payload.dump();
  for (const auto& r : std::vector<fakes::FakeRoute>{
           {.method = "GET",
            .path = "/api/agents/environment_results/3003/is_last_completed",
            .json = "true"},
           {.method = "GET",
           .path = "/api/agents/test_plan_hook/77",
           .json = json({{"id", 9},
                         {"fullyQualifiedName", "acme.publish"},
                         {"classPath", web_->URL() + "/bundles/h.mjs"},
                         {"modifiedHash", "abc123"}})
                       .dump()},
           {.method = "GET", .path = "/bundles/h.mjs", .body = "export default 1;"},
           {.method = "GET", .path = "/api/agents/junit_reports/77", .body = "<testsuites/>"},
           {.method = "POST", .path = "/api/agents/test_plan_hook_result", .json = "{}"},
       }) {
    ASSERT_TRUE(web_->AddRoute(r));
  }

  Agent agent(dir_, ExecutorEnv(*fake, payload_path));
  auto exit = agent.Wait();
  ASSERT_TRUE(exit) << agent.Console();
  EXPECT_EQ(exit->code, 0) << agent.Console();

  auto invokes = fake->RpcCalls("InvokeHook");
  ASSERT_TRUE(invokes);
  ASSERT_EQ(invokes->size(), 1u) << agent.Console();
  const std::string junit_url = (*invokes)[0]["request"].value("junitFetchUrl", "");
  EXPECT_TRUE(junit_url.ends_with("/agent/junit-report/77")) << junit_url;
  json fetch;
  auto calls = fake->Calls();
  ASSERT_TRUE(calls);
  for (const auto& c : *calls) {
    if (c.value("kind", "") == "callback") fetch = c;
  }
  ASSERT_FALSE(fetch.is_null()) << agent.Console();
  EXPECT_EQ(fetch.value("status", 0), 200);
  EXPECT_EQ(fetch.value("contentType", ""), "application/xml");
  EXPECT_EQ(fetch.value("body", ""), "<testsuites/>");
  int reports = 0, outcomes = 0;
  for (const auto& r : Requests()) {
    if (r.path == "/api/agents/junit_reports/77") {
      ++reports;
      EXPECT_EQ(r.headers.Get("Authorization").value_or(""), "Bearer run-token");
    }
    if (r.path == "/api/agents/test_plan_hook_result") {
      ++outcomes;
      EXPECT_EQ(r.body,
                R"({"executionResultId":77,"hookId":9,"result":"SUCCESS","message":"published"})");
    }
  }
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(outcomes, 1);
}

}  // namespace
// A local debug run with a certificate: the debugger server starts, its port is announced to the
// client agent (pid, exec_uuid, grpc_port, no endpoints) before "ready", the case runs in the
// runner's debug mode and the run completes.
// Without a certificate there is no debugger and no announcement, and "ready" is still written.
TEST_F(ExecutorTest, LocalDebugRunAnnouncesTheDebuggerBeforeReady) {
  auto announce = fakes::FakeAnnounce::Start();
  ASSERT_TRUE(announce) << announce.error().Message();
  auto certs = net::testing::GenerateTestCerts();
  ASSERT_TRUE(certs) << certs.error().Message();
  auto files = certs->WriteFiles(dir_.string());
  ASSERT_TRUE(files) << files.error().Message();

  for (const bool with_cert : {true, false}) {
    SCOPED_TRACE(with_cert ? "with certificate" : "without certificate");
    ASSERT_TRUE(web_->Reset());
    auto fake = Prepare({kPlain});
    ASSERT_TRUE(fake);
    const std::string payload = WritePayload({kPlain}, {});
    json doc = json::parse(std::ifstream(payload));
    doc["runInWebDebug"] = true;
    std::ofstream(payload) << doc.dump();

    auto env = ExecutorEnv(*fake, payload);
    std::erase_if(env,
                  [](const std::string& v) { return v.rfind("CV_STARTER_CALLBACK=", 0) == 0; });
    env.push_back("CV_STARTER_CALLBACK=" + (*announce)->URL());
    env.push_back("CV_STARTER_CA_FILE=" + (*announce)->CAFile());
    if (with_cert) {
      env.push_back("CV_TLS_CERT_PATH=" + files->cert);
      env.push_back("CV_TLS_KEY_PATH=" + files->key);
    }
    const size_t before = (*announce)->Received().size();
    Agent agent(dir_, env);
    // The announcement is answered before "ready" is written, so it is on record by then.
    ASSERT_TRUE(Eventually([&] { return agent.Err().find("ready\n") != std::string::npos; }))
        << agent.Console();
    auto got = (*announce)->Received();
    if (with_cert) {
      ASSERT_EQ(got.size(), before + 1) << agent.Console();
      const auto& a = got.back();
      EXPECT_EQ(a.method, "POST");
      EXPECT_EQ(a.status, 204);
      ASSERT_TRUE(a.json.is_object()) << a.body;
      EXPECT_EQ(a.json.value("pid", 0), agent.Proc().Pid());
      EXPECT_EQ(a.json.value("exec_uuid", ""), "exec-1");
      ASSERT_TRUE(a.json.contains("grpc_port"));
      EXPECT_GT(a.json["grpc_port"].get<int>(), 0);
      EXPECT_LT(a.json["grpc_port"].get<int>(), 65536);
      EXPECT_FALSE(a.json.contains("endpoints"));
    } else {
      EXPECT_EQ(got.size(), before);
    }

    auto exit = agent.Wait();
    ASSERT_TRUE(exit) << agent.Console();
    EXPECT_EQ(exit->code, 0) << agent.Console();
    EXPECT_EQ((*announce)->Received().size(), got.size());
    const std::string console = agent.Console();
    EXPECT_EQ(console.find("debugger server start failed"), std::string::npos) << console;
    json r = PostedResult(kPlain.result_id);
    ASSERT_TRUE(r.is_object()) << console;
    EXPECT_EQ(r.value("result", ""), "SUCCESS") << console;
    EXPECT_EQ(r.value("status", ""), "STATUS_COMPLETED");
    ExpectGolden(kPlain);
    EXPECT_EQ(SessionEnds("ENVIRONMENT_RESULT"), 1);
    // With a debugger the case ran in the runner's debug mode, pausing on failure.
    auto starts = fake->RpcCalls("StartDebug");
    ASSERT_TRUE(starts);
    if (with_cert) {
      ASSERT_EQ(starts->size(), 1u);
      EXPECT_EQ((*starts)[0]["request"].value("pauseOnFailure", false), true);
      EXPECT_FALSE((*starts)[0]["request"].value("sessionId", "").empty());
    } else {
      EXPECT_TRUE(starts->empty());
    }
  }
}

// A case that calls step group 900 twice: the runner asks the agent's load-subtree route for the
// group before the first call and for one more instance before the second. The group is
// converted once, each call gets its own row, and the case's document and both group documents
// are the golden's.
TEST_F(ExecutorTest, StepGroupLoadedOnDemandAndReused) {
  const CaseSpec c{501, 1001, "step_group_called_twice"};
  auto fake = Prepare({c});
  ASSERT_TRUE(fake);
  const json fx = LoadFixture(c.fixture);
  json events = json::array();
  for (const auto& e : fx["events"]) {
    if (e.contains("flush")) continue;
    const json data = e.value("data", json::object());
    if (e.value("type", "") == "EVENT_TYPE_NODE_STARTED" &&
        data.value("nodeType", "") == "StepGroup") {
      const std::string tree = data.value("stepGroupTreeId", "");
      events.push_back({{"callback",
                         {{"path", "/agent/load-subtree"},
                          {"body",
                           {{"type", "stepgroup"},
                            {"id", 900},
                            {"worktreePath", "${worktreePath}"},
                            {"instanceId", tree == "stepgroup-900" ? "" : tree},
                            {"hostStepName", data.value("nodeName", "")}}}}}});
    }
    events.push_back(e);
  }
  ASSERT_TRUE(fake->SetScenario(json{{"executions", {{"501", {{"events", events}}}}}}.dump()));
  const json& group = fx["stepGroups"][0];
  ASSERT_TRUE(web_->AddRoute(
      {.method = "GET",
       .path = "/api/agents/test_case/900",
       .json =
           json{{"id", 900}, {"testCaseName", "Log in"}, {"testSteps", group["steps"]}}.dump()}));
  // The fake answers with its newest route first: the second row's id goes in first.
  for (int64_t id : {5002, 5001}) {
    ASSERT_TRUE(web_->AddRoute({.method = "POST",
                                .path = "/api/agents/step_group_results/",
                                .json = json{{"id", id}}.dump(),
                                .times = 1}));
    ASSERT_TRUE(web_->AddRoute({.method = "PUT",
                                .path = fmt::format("/api/agents/v2/test_case_results/{}", id),
                                .json = "{}"}));
  }
  json payload = {{"environmentResultId", 3003},
                  {"executionRunId", 77},
                  {"name", "Chrome"},
                  {"applicationType", "WebApplication"},
                  {"executionSettings", {{"screenshot", "NONE"}}},
                  {"envSettings", {{"jwtApiKey", "run-token"}, {"tenant_id", "t"}}},
                  {"testSuites", json::array({{{"id", 11},
                                               {"name", "Reports"},
                                               {"groupResultId", 2101},
                                               {"testCases", json::array({CaseEntity(c)})}}})}};
  const std::string path = (dir_ / "payload.json").string();
  std::ofstream(path) << payload.dump();

  Agent agent(dir_, ExecutorEnv(*fake, path));
  auto exit = agent.Wait();
  ASSERT_TRUE(exit) << agent.Console();
  EXPECT_EQ(exit->code, 0) << agent.Console();
  EXPECT_EQ(PostedResult(c.result_id).value("result", ""), "SUCCESS") << agent.Console();

  auto calls = fake->Calls();
  ASSERT_TRUE(calls);
  int callbacks = 0;
  for (const auto& call : *calls) {
    if (call.value("kind", "") != "callback") continue;
    ++callbacks;
    EXPECT_EQ(call.value("status", 0), 200) << call.dump();
  }
  EXPECT_EQ(callbacks, 2);
  auto imports = fake->RpcCalls("ImportTestCase");
  ASSERT_TRUE(imports);
  int group_imports = 0;
  for (const auto& i : *imports) {
    group_imports += i["request"].value("type", "") == "IMPORT_PAYLOAD_TYPE_STEP_GROUP";
  }
  EXPECT_EQ(group_imports, 1);

  std::map<std::string, std::string> literal;
  for (const auto& r : Requests()) {
    if (r.method != "POST" || r.path != "/api/agents/step_group_results/") continue;
    const json row = json::parse(r.body);
    literal[row.value("stepGroupStepResultUuid", "")] =
        row.value("stepId", 0) == 102 ? "sg-uuid-a" : "sg-uuid-b";
  }
  ASSERT_EQ(literal.size(), 2u);
  std::map<std::string, std::string> names;
  auto compare = [&](int64_t result_id, const json& want) {
    auto doc = ordered_json::parse(FinalDocument(result_id).dump());
    std::function<void(ordered_json&)> rename = [&](ordered_json& v) {
      if (v.is_string() && literal.count(v.get<std::string>())) v = literal[v.get<std::string>()];
      if (v.is_object() || v.is_array()) {
        for (auto& x : v) rename(x);
      }
    };
    rename(doc);
    Normalise(doc, names);
    EXPECT_EQ(json::parse(doc.dump()), want) << result_id;
  };
  compare(1001, fx["expected"]);
  compare(5001, fx["expectedGroups"]["stepgroup-900"]);
  compare(5002, fx["expectedGroups"]["stepgroup-900-i2"]);
}

namespace {

// The one case of the debug runs: the runner can pause before each of its steps 11, 12 and 13,
// and step 11 carries a saved debug point, so the run waits there for its debugger.
const CaseSpec kDebugged{501, 1001, "plain_three_steps", false, -1, true, {11}};

std::string MakeDebugPayload(const std::string& path) {
  json doc = json::parse(std::ifstream(path));
  doc["runInWebDebug"] = true;
  std::ofstream(path) << doc.dump();
  return path;
}

// Control requests the fake runner received, as "<action> <stepId> <definition>".
std::vector<std::string> ControlCalls(const FakeBTRunner& fake) {
  std::vector<std::string> out;
  auto calls = fake.RpcCalls("Control");
  if (!calls) return out;
  for (const auto& c : *calls) {
    const json& r = c["request"];
    std::string line = r.value("action", "");
    if (r.contains("stepId")) line += " " + r["stepId"].get<std::string>();
    if (r.contains("definition")) line += " " + r["definition"].get<std::string>();
    out.push_back(line);
  }
  return out;
}

class LocalDebugRunTest : public ExecutorTest, public ::testing::WithParamInterface<std::string> {};

// The real agent in a local debug run and a debugger client over one transport: the client sees
// the launch notice, the pause at the saved debug point, RUNNING after its resume, the pause at
// the debug point it armed, the live step rows and the final result; a toggle that the web
// application answers with 500 is rolled back and never armed in the runner.
TEST_P(LocalDebugRunTest, ClientFollowsAndDrivesTheRun) {
  auto announce = fakes::FakeAnnounce::Start();
  ASSERT_TRUE(announce) << announce.error().Message();
  auto certs = net::testing::GenerateTestCerts();
  ASSERT_TRUE(certs) << certs.error().Message();
  auto files = certs->WriteFiles(dir_.string());
  ASSERT_TRUE(files) << files.error().Message();
  auto fake = Prepare({kDebugged});
  ASSERT_TRUE(fake);
  const std::string payload = MakeDebugPayload(WritePayload({kDebugged}, {}));
  // The first update is stored, the next two (the refused toggle and its roll-back) are not.
  const std::string points_path = "/api/agents/test_case_results/update_debug_points";
  ASSERT_TRUE(web_->AddRoute({.method = "PUT", .path = points_path, .json = "{}"}));
  ASSERT_TRUE(web_->AddRoute({.method = "PUT", .path = points_path, .status = 500, .times = 2}));
  ASSERT_TRUE(web_->AddRoute({.method = "PUT", .path = points_path, .json = "{}", .times = 1}));

  auto env = ExecutorEnv(*fake, payload);
  std::erase_if(env, [](const std::string& v) { return v.rfind("CV_STARTER_CALLBACK=", 0) == 0; });
  env.push_back("CV_STARTER_CALLBACK=" + (*announce)->URL());
  env.push_back("CV_STARTER_CA_FILE=" + (*announce)->CAFile());
  env.push_back("CV_TLS_CERT_PATH=" + files->cert);
  env.push_back("CV_TLS_KEY_PATH=" + files->key);
  Agent agent(dir_, env);
  ASSERT_TRUE(Eventually([&] { return !(*announce)->Received().empty(); })) << agent.Console();
  const int port = (*announce)->Received().back().json.value("grpc_port", 0);
  ASSERT_GT(port, 0);

  os::ProcessOptions opts;
  opts.program = "node";
  opts.args = {
      SourceDir() + "/testing/e2e/agent_executor/debug-client.mjs",
      "--url=https://localhost:" + std::to_string(port), "--ca=" + files->ca,
      "--schema=" + std::string(std::getenv("CORVALT_BINARY_DIR")) + "/proto-models/corvalt.binpb",
      "--transport=" + GetParam()};
  opts.stdout_mode = os::Stdio::kPipe;
  opts.stderr_mode = os::Stdio::kInherit;
  auto node = os::Process::Start(opts);
  ASSERT_TRUE(node) << node.error().Message();
  // A client stuck at a stage must fail the test, not hang it.
  std::jthread watchdog([&](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, st, 120s, [] { return false; })) {
      if (!st.stop_requested()) (void)(*node)->KillGroup();
    }
  });
  os::LineReader lines(*(*node)->Stdout(), 4096);
  std::vector<std::string> got;
  for (;;) {
    auto line = lines.Next();
    ASSERT_TRUE(line) << line.error().Message();
    if (!*line) break;
    got.push_back(**line);
  }
  auto node_exit = (*node)->WaitFor(30s);
  watchdog.request_stop();
  ASSERT_TRUE(node_exit && *node_exit);
  EXPECT_TRUE((*node_exit)->Success()) << (*node_exit)->String();
  EXPECT_EQ(got, (std::vector<std::string>{"launch 501", "paused", "insert 13 0", "resume 0",
                                           "running", "paused", "live 11 12", "insert 12 1",
                                           "points 11,13", "resume 0", "finished 0"}))
      << agent.Console();

  auto exit = agent.Wait();
  ASSERT_TRUE(exit) << agent.Console();
  EXPECT_EQ(exit->code, 0) << agent.Console();
  EXPECT_EQ(PostedResult(kDebugged.result_id).value("result", ""), "SUCCESS");
  // Step 12 was never armed; the runner saw the one toggle that was stored and two resumes.
  EXPECT_EQ(ControlCalls(*fake), (std::vector<std::string>{"ACTION_INSERT_BP 13 insert",
                                                           "ACTION_RESUME", "ACTION_RESUME"}));
  std::vector<std::vector<int64_t>> stored;
  for (const auto& r : Requests()) {
    if (r.path != points_path) continue;
    EXPECT_EQ(r.method, "PUT");
    auto body = json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.value("id", 0), kDebugged.result_id);
    auto ids = body["debugPoints"].get<std::vector<int64_t>>();
    std::sort(ids.begin(), ids.end());
    stored.push_back(ids);
  }
  EXPECT_EQ(stored, (std::vector<std::vector<int64_t>>{{11, 13}, {11, 12, 13}, {11, 13}}));
  EXPECT_NE(agent.Console().find("debug point toggle rejected; rolled back"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transports, LocalDebugRunTest,
                         ::testing::Values("connect", "grpcweb", "grpcjs"));

}  // namespace

namespace {

// redis-cli against the test server over TLS; the password travels in its environment.
struct RedisCli {
  int port = 0;
  std::string ca;
  std::string password;

  std::string Run(std::vector<std::string> args) const {
    os::ProcessOptions o;
    o.program = "redis-cli";
    o.args = {"--tls", "--cacert", ca, "-h", "localhost", "-p", std::to_string(port), "--no-raw"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {"REDISCLI_AUTH=" + password};
    o.stdout_mode = os::Stdio::kPipe;
    o.stderr_mode = os::Stdio::kInherit;
    auto p = os::Process::Start(o);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return "";
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = (*p)->Stdout()->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    auto exit = (*p)->WaitFor(30s);
    EXPECT_TRUE(exit && *exit && (**exit).Success()) << out;
    return out;
  }

  // The quoted strings of a reply, unescaped (redis-cli writes bytes outside printable ASCII as
  // \xHH and the usual C escapes).
  static std::vector<std::string> Quoted(const std::string& out) {
    std::vector<std::string> strings;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] != '"') continue;
      std::string v;
      for (++i; i < out.size() && out[i] != '"'; ++i) {
        if (out[i] != '\\' || i + 1 >= out.size()) {
          v.push_back(out[i]);
          continue;
        }
        const char e = out[++i];
        switch (e) {
          case 'n':
            v.push_back('\n');
            break;
          case 'r':
            v.push_back('\r');
            break;
          case 't':
            v.push_back('\t');
            break;
          case 'a':
            v.push_back('\a');
            break;
          case 'b':
            v.push_back('\b');
            break;
          case 'x':
            v.push_back(static_cast<char>(std::stoi(out.substr(i + 1, 2), nullptr, 16)));
            i += 2;
            break;
          default:
            v.push_back(e);
        }
      }
      strings.push_back(std::move(v));
    }
    return strings;
  }

  int64_t Integer(std::vector<std::string> args) const {
    const std::string out = Run(std::move(args));
    auto at = out.find("(integer) ");
    return at == std::string::npos ? INT64_MIN : std::stoll(out.substr(at + 10));
  }

  std::string Get(const std::string& key) const {
    auto q = Quoted(Run({"GET", key}));
    return q.empty() ? "" : q[0];
  }

  // The "data" field of every entry of a stream, oldest first.
  std::vector<std::string> Data(const std::string& key) const {
    auto q = Quoted(Run({"XRANGE", key, "-", "+"}));
    std::vector<std::string> data;
    for (size_t i = 0; i + 2 < q.size(); i += 3) {
      EXPECT_EQ(q[i + 1], "data");
      data.push_back(q[i + 2]);
    }
    return data;
  }
};

struct CloudRedis {
  net::testing::TestCerts certs;
  net::testing::TestCerts::Files files;
  std::unique_ptr<redis::testing::RedisServer> server;
  RedisCli cli;
  static constexpr const char* kPassword = "e2e-redis-secret";
};

std::unique_ptr<CloudRedis> StartCloudRedis(const fs::path& dir) {
  auto r = std::make_unique<CloudRedis>();
  auto certs = net::testing::GenerateTestCerts();
  EXPECT_TRUE(certs) << certs.error().Message();
  if (!certs) return nullptr;
  r->certs = *certs;
  auto files = certs->WriteFiles(dir.string());
  EXPECT_TRUE(files) << files.error().Message();
  if (!files) return nullptr;
  r->files = *files;
  auto server = redis::testing::RedisServer::Start({.password = CloudRedis::kPassword,
                                                    .tls = true,
                                                    .cert_pem = certs->cert_pem,
                                                    .key_pem = certs->key_pem});
  EXPECT_TRUE(server) << server.error().Message();
  if (!server) return nullptr;
  r->server = std::move(*server);
  r->cli = {r->server->port(), r->files.ca, CloudRedis::kPassword};
  return r;
}

class CloudDebugRunTest : public ExecutorTest {
 protected:
  // A run that the client agent did not launch: metadata file, callback port, the cloud
  // debugger on, Redis over TLS (the session key is t#77), this pod "pod-a".
  std::vector<std::string> CloudEnv(const FakeBTRunner& fake, const std::string& payload,
                                    const CloudRedis& r, const std::string& password,
                                    bool trust_ca) {
    const std::string meta = (dir_ / "meta.json").string();
    std::ofstream(meta) << json{{"tenantSchema", "tenant-a"}}.dump();
    // The agent is told its port: one no other test of a parallel run takes before it binds it.
    const int http_port = UnusedFixedPort();
    EXPECT_NE(http_port, 0);
    std::vector<std::string> env = {"CV_AGENT_MODE=executor",
                                    "CV_LOCAL_EXECUTION=false",
                                    "CV_PAYLOAD_PATH=" + payload,
                                    "CV_METADATA_PATH=" + meta,
                                    "CV_HTTP_PORT=" + std::to_string(http_port),
                                    "CV_APP_SERVER_URL=" + web_->URL(),
                                    "CV_BT_NODE_PATH=node",
                                    "CV_BT_AGENT_PATH=" + fake.EntryPath(),
                                    "CV_DEBUGGER_CLOUD_ENABLED=true",
                                    "CV_REDIS_ENABLE=true",
                                    "CV_REDIS_HOST=localhost",
                                    "CV_REDIS_PORT=" + std::to_string(r.server->port()),
                                    "CV_REDIS_SSL=true",
                                    "CV_REDIS_PASSWORD=" + password,
                                    "CV_POD_NAME=pod-a"};
    // The system's trusted roots, as OpenSSL reads them, hold the test CA or not.
    if (trust_ca) env.push_back("SSL_CERT_FILE=" + r.files.ca);
    return env;
  }

  // The results of the case notices, a repeated result counted once (the case's start posts
  // RUNNING twice: its debug session's notice and its first result).
  static std::vector<int> CaseResults(const RedisCli& cli) {
    std::vector<int> out;
    for (const auto& d : cli.Data(kKey + "cases")) {
      proto::TestCaseResultNotificationDTO n;
      EXPECT_TRUE(n.ParseFromString(d));
      const int result = static_cast<int>(n.testcaseresult().result());
      if (out.empty() || out.back() != result) out.push_back(result);
    }
    return out;
  }

  static inline const std::string kKey = "debug:sess:t#77:";
  static constexpr int kRunning = 7, kPaused = 6;
};

// A cloud debug run against redis-server with TLS and a password: the launch notice and the
// live notices land in the session's streams, the lease keys carry their expiry, commands
// written with redis-cli arm a debug point and resume the run (a debug point that is no number
// is refused), and the end of the run deletes the session's keys.
TEST_F(CloudDebugRunTest, NoticesLeaseAndCommandsOverRedis) {
  auto r = StartCloudRedis(dir_);
  ASSERT_TRUE(r);
  auto fake = Prepare({kDebugged});
  ASSERT_TRUE(fake);
  const std::string payload = MakeDebugPayload(WritePayload({kDebugged}, {}));
  ASSERT_TRUE(web_->AddRoute({.method = "PUT",
                              .path = "/api/agents/test_case_results/update_debug_points",
                              .json = "{}"}));
  Agent agent(dir_, CloudEnv(*fake, payload, *r, CloudRedis::kPassword, true));
  const RedisCli& cli = r->cli;

  ASSERT_TRUE(Eventually([&] { return !cli.Data(kKey + "launch").empty(); })) << agent.Console();
  auto launches = cli.Data(kKey + "launch");
  ASSERT_EQ(launches.size(), 1u);
  proto::DebuggerLaunchNotification launch;
  ASSERT_TRUE(launch.ParseFromString(launches[0]));
  EXPECT_TRUE(launch.iscloudflag());
  EXPECT_TRUE(launch.isdebugmode());
  EXPECT_EQ(launch.from(), "agent");
  EXPECT_EQ(launch.testcaseid(), 501);
  EXPECT_EQ(launch.serverurl(), web_->URL());

  // The saved debug point holds the run at step 11.
  ASSERT_TRUE(Eventually([&] {
    return CaseResults(cli) == std::vector<int>{kRunning, kPaused};
  })) << agent.Console();
  EXPECT_EQ(cli.Get(kKey + "owner"), "pod-a");
  const int64_t owner_ttl = cli.Integer({"TTL", kKey + "owner"});
  EXPECT_GT(owner_ttl, 0);
  EXPECT_LE(owner_ttl, 30);

  cli.Run({"XADD", kKey + "control", "*", "action", "insert-debug-point", "debug_point", "x13"});
  cli.Run({"XADD", kKey + "control", "*", "action", "insert-debug-point", "debug_point", "13"});
  // Commands run side by side: the resume goes in once the runner has armed step 13.
  ASSERT_TRUE(Eventually([&] { return !ControlCalls(*fake).empty(); })) << agent.Console();
  cli.Run({"XADD", kKey + "control", "*", "action", "resume"});
  ASSERT_TRUE(Eventually([&] {
    return CaseResults(cli) == std::vector<int>{kRunning, kPaused, kRunning, kPaused};
  })) << agent.Console();
  // Live rows of steps 11 and 12, with the debug points in force.
  ASSERT_TRUE(Eventually([&] {
    auto steps = cli.Data(kKey + "steps");
    if (steps.empty()) return false;
    proto::TestStepStatusNotificationDTO n;
    if (!n.ParseFromString(steps.back())) return false;
    std::set<int64_t> done;
    for (const auto& row : n.livestepresults()) {
      if (!row.result().empty() && row.result() != "RUNNING") done.insert(row.stepid());
    }
    std::set<int64_t> points(n.debugpoints().begin(), n.debugpoints().end());
    return n.testcaseid() == 501 && done.count(11) && done.count(12) &&
           points == std::set<int64_t>{11, 13};
  })) << agent.Console();
  // Streams get the lease's expiry at the renewal after they appeared (every 10 s). Each look
  // starts four redis-cli programs over TLS, so it looks a few times a second, not a hundred.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const char* name : {"launch", "steps", "cases", "control"}) {
          const int64_t ttl = cli.Integer({"TTL", kKey + name});
          if (ttl <= 0 || ttl > 30) return false;
        }
        return true;
      },
      25s, 250ms))
      << agent.Console();

  cli.Run({"XADD", kKey + "control", "*", "action", "resume"});
  auto exit = agent.Wait(120s);
  ASSERT_TRUE(exit) << agent.Console();
  EXPECT_EQ(exit->code, 0) << agent.Console();
  EXPECT_EQ(PostedResult(kDebugged.result_id).value("result", ""), "SUCCESS");
  EXPECT_EQ(ControlCalls(*fake), (std::vector<std::string>{"ACTION_INSERT_BP 13 insert",
                                                           "ACTION_RESUME", "ACTION_RESUME"}));
  // This pod held the session to the end: its keys are gone.
  EXPECT_EQ(cli.Integer({"EXISTS", kKey + "launch", kKey + "steps", kKey + "cases",
                         kKey + "elements", kKey + "control", kKey + "owner"}),
            0);
  const std::string console = agent.Console();
  EXPECT_NE(console.find("cloud debug surfaces started"), std::string::npos);
  EXPECT_NE(console.find("t#77"), std::string::npos);
  EXPECT_NE(console.find("control refused; debug_point is not a number"), std::string::npos);
  EXPECT_EQ(console.find(CloudRedis::kPassword), std::string::npos);
}

// redis-server restarted while the run waits at its debug point: the command reader and the
// publisher come back on their own, the resume written afterwards finishes the run, and its
// notices reach the new server. Another pod owns the session at the end, so its keys stay.
TEST_F(CloudDebugRunTest, RedisRestartMidRunAndAnotherPodAtTheEnd) {
  auto r = StartCloudRedis(dir_);
  ASSERT_TRUE(r);
  auto fake = Prepare({kDebugged});
  ASSERT_TRUE(fake);
  const std::string payload = MakeDebugPayload(WritePayload({kDebugged}, {}));
  Agent agent(dir_, CloudEnv(*fake, payload, *r, CloudRedis::kPassword, true));
  const RedisCli& cli = r->cli;
  ASSERT_TRUE(Eventually([&] {
    return CaseResults(cli) == std::vector<int>{kRunning, kPaused};
  })) << agent.Console();

  ASSERT_TRUE(r->server->Restart());
  EXPECT_EQ(cli.Integer({"EXISTS", kKey + "launch"}), 0);
  // From now on another pod keeps taking the session over (faster than this pod's renewals).
  redis::Options o = r->server->ClientOptions();
  o.host = "localhost";
  o.ca_pem = r->certs.ca_cert_pem;
  redis::Client other(o);
  std::jthread takeover([&](std::stop_token st) {
    while (!st.stop_requested()) {
      (void)other.SetEx(Context::Background(), kKey + "owner", "pod-b", 60s);
      std::this_thread::sleep_for(2ms);
    }
  });
  cli.Run({"XADD", kKey + "control", "*", "action", "resume"});
  auto exit = agent.Wait(120s);
  takeover.request_stop();
  takeover.join();
  ASSERT_TRUE(exit) << agent.Console();
  EXPECT_EQ(exit->code, 0) << agent.Console();
  EXPECT_EQ(PostedResult(kDebugged.result_id).value("result", ""), "SUCCESS");
  EXPECT_EQ(ControlCalls(*fake), std::vector<std::string>{"ACTION_RESUME"});
  const std::string console = agent.Console();
  EXPECT_NE(console.find("control XREAD failed"), std::string::npos) << console;
  // Notices after the restart are in the new server's streams, and they were not deleted.
  auto cases = CaseResults(cli);
  ASSERT_FALSE(cases.empty()) << console;
  EXPECT_EQ(cases.back(), 0) << console;  // the case's final SUCCESS
  EXPECT_FALSE(cli.Data(kKey + "steps").empty());
  EXPECT_EQ(cli.Get(kKey + "owner"), "pod-b");
}

// A cloud debug run whose transport cannot start costs the run only its debugging: Redis
// switched off, no session key in the payload, a wrong password, a server certificate that is
// not trusted.
TEST_F(CloudDebugRunTest, TransportThatCannotStartRunsWithoutDebugging) {
  auto r = StartCloudRedis(dir_);
  ASSERT_TRUE(r);
  struct Case {
    std::string name;
    std::string password;
    bool trust_ca;
    std::string message;
    bool redis_off = false;
    bool no_run_id = false;
  };
  const std::string unusable = "cloud debug: redis transport unusable; running non-debug";
  for (const auto& c : std::vector<Case>{
           {"redis off", CloudRedis::kPassword, true,
            "cloud debug transport not started; running non-debug", true},
           {"no session key", CloudRedis::kPassword, true,
            "cloud debug: cannot derive session key; skipping cloud transport", false, true},
           {"wrong password", "not-the-password", true, unusable},
           {"untrusted certificate", CloudRedis::kPassword, false, unusable}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(web_->Reset());
    auto fake = Prepare({kDebugged});
    ASSERT_TRUE(fake);
    const std::string payload = MakeDebugPayload(WritePayload({kDebugged}, {}));
    if (c.no_run_id) {
      json doc = json::parse(std::ifstream(payload));
      doc.erase("executionRunId");
      std::ofstream(payload) << doc.dump();
    }
    auto env = CloudEnv(*fake, payload, *r, c.password, c.trust_ca);
    if (c.redis_off) {
      std::erase_if(env, [](const std::string& v) { return v.rfind("CV_REDIS_ENABLE=", 0) == 0; });
    }
    Agent agent(dir_ / c.name, env);
    auto exit = agent.Wait(120s);
    ASSERT_TRUE(exit) << agent.Console();
    EXPECT_EQ(exit->code, 0) << agent.Console();
    const std::string console = agent.Console();
    EXPECT_NE(console.find(c.message), std::string::npos) << console;
    EXPECT_EQ(console.find(c.password), std::string::npos);
    EXPECT_EQ(PostedResult(kDebugged.result_id).value("result", ""), "SUCCESS");
    auto starts = fake->RpcCalls("StartDebug");
    ASSERT_TRUE(starts);
    EXPECT_TRUE(starts->empty());
    EXPECT_EQ(r->cli.Integer({"EXISTS", kKey + "launch", kKey + "owner"}), 0);
  }
}

}  // namespace

}  // namespace corvalt
