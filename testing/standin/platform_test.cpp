// The stand-in platform run as scripts/run runs it: the sample run ends with its console line on
// every start, the client's log of a newcomer's start holds no warning or error, and an
// interrupt of the console's process group leaves no process of it behind.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/os/process.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"

namespace corvalt::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Not;

// The ids of the processes whose session is `sid` (the stand-in leads its own).
std::vector<int> SessionMembers(int sid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid pgrp session ...": the command may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    if (session == sid && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

// The stand-in platform started as a terminal runs scripts/run: a session of its own, whose
// group the console's Ctrl+C reaches, with its console captured.
class Console {
 public:
  Console(const std::string& run_folder, std::vector<std::string> env) {
    os::ProcessOptions opts;
    opts.program = BuildPath("bin/corvalt-standin-platform");
    opts.args = {run_folder};
    opts.env = std::move(env);
    opts.new_session = true;
    opts.stdout_mode = os::Stdio::kPipe;
    opts.stderr_mode = os::Stdio::kStdout;
    auto p = os::Process::Start(opts);
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return;
    }
    p_ = std::move(*p);
    reader_ = std::jthread([this] {
      char buf[4096];
      for (;;) {
        auto n = p_->Stdout()->Read(buf, sizeof buf);
        std::lock_guard lock(mu_);
        if (!n || *n == 0) {
          closed_ = true;
          cv_.notify_all();
          return;
        }
        out_.append(buf, *n);
        cv_.notify_all();
      }
    });
  }

  // A test that failed half-way leaves no program of the session behind (the client writes to
  // the same console, so the reader ends only when every one of them has).
  ~Console() {
    if (!p_) return;
    for (int pid : SessionMembers(p_->Pid())) ::kill(pid, SIGKILL);
  }

  bool Started() const { return p_ != nullptr; }
  int Pid() const { return p_->Pid(); }
  os::Process& Process() { return *p_; }

  // Waits until the console shows `text` or closes (generous bound); true when it shows it.
  bool WaitFor(std::string_view text, std::chrono::seconds bound = 120s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] {
      return out_.find(text) != std::string::npos || closed_;
    }) && out_.find(text) != std::string::npos;
  }
  // Everything it printed once its console has closed.
  std::string Closed() {
    reader_.join();
    return Output();
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  std::unique_ptr<os::Process> p_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool closed_ = false;
  std::jthread reader_;
};

// Said at the start of a client or agent that runs as root, as here when the tests do: not a
// fault of the run.
constexpr std::string_view kRunningAsRoot = "running as root: the helper programs";

// The warnings and errors in the client's log file (every entry from its start to its stop),
// but for the notes that it runs as root, which are counted in `root_notes`.
std::vector<std::string> Complaints(const std::string& log_path, size_t& entries,
                                    size_t& root_notes) {
  std::ifstream log(log_path);
  EXPECT_TRUE(log.is_open()) << log_path;
  std::string line;
  std::vector<std::string> complaints;
  entries = 0;
  root_notes = 0;
  while (std::getline(log, line)) {
    ++entries;
    if (line.find(kRunningAsRoot) != std::string::npos) {
      ++root_notes;
      continue;
    }
    if (line.find("\"level\":\"warn\"") != std::string::npos ||
        line.find("\"level\":\"error\"") != std::string::npos) {
      complaints.push_back(line);
    }
  }
  return complaints;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// scripts/run started twice on one folder, as a newcomer does: each start shows the sample run
// (a second start used to bring the client up with the identity the first stand-in had given,
// which the new one did not know, and no run came), each client's log is clean, a CV_ choice
// given to one start is not kept for the next, and an interrupt leaves nothing behind.
TEST(StandinPlatformTest, EveryStartShowsTheSampleRunWithACleanLogAndAnInterruptLeavesNothing) {
  TempDir dir;
  const std::string run = dir.Join("run");
  const int starter = UnusedFixedPort(), http = UnusedFixedPort(), https = UnusedFixedPort();
  // Each on its own: the product of three port numbers overflows an int.
  ASSERT_NE(starter, 0);
  ASSERT_NE(http, 0);
  ASSERT_NE(https, 0);
  const std::vector<std::string> ports = {"CV_STARTER_PORT=" + std::to_string(starter),
                                          "CV_HTTP_PORT=" + std::to_string(http),
                                          "CV_HTTPS_PORT=" + std::to_string(https)};
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    std::vector<std::string> env = ports;
    // Given to the first start only: the second must not find it kept in args.yml.
    if (start == 1) env.push_back("CV_DATA_RETENTION_DAYS=3");
    Console console(run, env);
    ASSERT_TRUE(console.Started());
    ASSERT_TRUE(console.WaitFor("standin: sample run 3003 ended: SUCCESS")) << console.Output();

    // The keys the client keeps for its next start: only those of this one.
    const std::string args = ReadAll(run + "/client-data/args.yml");
    EXPECT_THAT(args, ::testing::HasSubstr("CV_STARTER_PORT"));
    if (start == 2) {
      EXPECT_THAT(args, Not(::testing::HasSubstr("CV_DATA_RETENTION_DAYS")));
    }

    const int sid = console.Pid();
    ASSERT_EQ(::kill(-sid, SIGINT), 0);
    auto ended = console.Process().WaitFor(60s);
    ASSERT_TRUE(ended && *ended) << console.Output();
    EXPECT_TRUE((*ended)->Success()) << (*ended)->String();
    const std::string out = console.Closed();
    EXPECT_THAT(out, ::testing::HasSubstr("standin: stopped"));
    // The client's watcher of its helpers ends on its own once the client has gone: a moment
    // later on a loaded machine.
    EXPECT_TRUE(Eventually([&] { return SessionMembers(sid).empty(); }))
        << "left in the session: " << ::testing::PrintToString(SessionMembers(sid));

    size_t entries = 0;
    size_t root_notes = 0;
    EXPECT_EQ(Complaints(run + "/client-data/logs/agent.log", entries, root_notes),
              std::vector<std::string>{});
    EXPECT_GT(entries, 0u);
    // The client and the run's agent each say it once.
    EXPECT_EQ(root_notes, ::geteuid() == 0 ? 2u : 0u);
  }
}

}  // namespace
}  // namespace corvalt::testing
