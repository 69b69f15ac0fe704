// The stand-in platform run as scripts/run runs it: the sample run ends with its console line,
// the client's log of a newcomer's first start holds no warning or error, and an interrupt of
// the console's process group leaves no process of it behind.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/os/process.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"

namespace corvalt::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

TEST(StandinPlatformTest, SampleRunEndsWithACleanLogAndAnInterruptLeavesNothing) {
  TempDir dir;
  os::ProcessOptions opts;
  opts.program = BuildPath("bin/corvalt-standin-platform");
  opts.args = {dir.Join("run")};
  const int starter = UnusedFixedPort(), http = UnusedFixedPort(), https = UnusedFixedPort();
  // Each on its own: the product of three port numbers overflows an int.
  ASSERT_NE(starter, 0);
  ASSERT_NE(http, 0);
  ASSERT_NE(https, 0);
  opts.env = {"CV_STARTER_PORT=" + std::to_string(starter), "CV_HTTP_PORT=" + std::to_string(http),
              "CV_HTTPS_PORT=" + std::to_string(https)};
  // As a terminal runs it: a session of its own, whose group the console's Ctrl+C reaches.
  opts.new_session = true;
  opts.stdout_mode = os::Stdio::kPipe;
  opts.stderr_mode = os::Stdio::kStdout;
  auto p = os::Process::Start(opts);
  ASSERT_TRUE(p) << p.error().Message();
  std::mutex mu;
  std::string out;
  std::jthread reader([&] {
    char buf[4096];
    for (;;) {
      auto n = (*p)->Stdout()->Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      std::lock_guard lock(mu);
      out.append(buf, *n);
    }
  });
  auto printed = [&](std::string_view text) {
    std::lock_guard lock(mu);
    return out.find(text) != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!printed("standin: sample run 3003 ended: ") &&
         std::chrono::steady_clock::now() < deadline && (*p)->Alive()) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(printed("standin: sample run 3003 ended: SUCCESS")) << out;

  const int sid = (*p)->Pid();
  ASSERT_EQ(::kill(-sid, SIGINT), 0);
  auto ended = (*p)->WaitFor(60s);
  ASSERT_TRUE(ended && *ended) << out;
  EXPECT_TRUE((*ended)->Success()) << (*ended)->String();
  reader.join();
  EXPECT_THAT(out, ::testing::HasSubstr("standin: stopped"));
  EXPECT_EQ(SessionMembers(sid), std::vector<int>{});

  // Every entry the client logged to its file, from its start to its stop.
  std::ifstream log(dir.Join("run/client-data/logs/agent.log"));
  ASSERT_TRUE(log.is_open());
  std::string line;
  std::vector<std::string> complaints;
  size_t entries = 0;
  while (std::getline(log, line)) {
    ++entries;
    // The nuvo browser agent's manifest lies on the real platform's asset host, and the client
    // cannot be told to leave it out (an empty manifest address counts as unset).
    if (line.find("\"asset\":\"nuvo-browser-agent\"") != std::string::npos) continue;
    if (line.find("\"level\":\"warn\"") != std::string::npos ||
        line.find("\"level\":\"error\"") != std::string::npos) {
      complaints.push_back(line);
    }
  }
  EXPECT_GT(entries, 0u);
  EXPECT_EQ(complaints, std::vector<std::string>{});
}

}  // namespace
}  // namespace corvalt::testing
