#include "foundation/os/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvalt::os {
namespace {

using namespace std::chrono_literals;

// All lines of a pipe until its end.
std::vector<std::string> ReadLines(PipeReader* pipe) {
  LineReader lines(*pipe, 1 << 20);
  std::vector<std::string> out;
  for (;;) {
    auto line = lines.Next();
    EXPECT_TRUE(line.has_value()) << line.error().Message();
    if (!line || !*line) return out;
    out.push_back(**line);
  }
}

std::unique_ptr<Process> StartShell(const std::string& script, ProcessOptions opts = {}) {
  opts.program = "sh";
  opts.args = {"-c", script};
  opts.stdout_mode = Stdio::kPipe;
  auto p = Process::Start(opts);
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

// A process that has ended but was not reaped by its (new) parent still shows in /proc.
bool GoneOrZombie(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST(ProcessTest, OutputAndExitCode) {
  auto p = StartShell("echo first; echo second; exit 3");
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadLines(p->Stdout()), (std::vector<std::string>{"first", "second"}));
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 3);
  EXPECT_FALSE(st->Success());
  EXPECT_EQ(st->String(), "exit status 3");
  EXPECT_FALSE(p->Alive());
  // Waiting again gives the same answer instead of failing on a reaped child.
  EXPECT_EQ(p->Wait()->code, 3);
}

TEST(ProcessTest, EnvironmentLastEntryWins) {
  ::setenv("CORVALT_PROC_PARENT", "from-parent", 1);
  ::setenv("CORVALT_PROC_OVERRIDE", "parent-value", 1);
  ProcessOptions opts;
  opts.env = {"CORVALT_PROC_OVERRIDE=first", "CORVALT_PROC_EXTRA=x", "CORVALT_PROC_OVERRIDE=last"};
  auto p = StartShell(
      "echo \"$CORVALT_PROC_PARENT\"; echo \"$CORVALT_PROC_OVERRIDE\"; echo "
      "\"$CORVALT_PROC_EXTRA\";"
      " env | grep -c '^CORVALT_PROC_OVERRIDE='",
      opts);
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadLines(p->Stdout()), (std::vector<std::string>{"from-parent", "last", "x", "1"}));
  EXPECT_TRUE(p->Wait()->Success());
}

TEST(ProcessTest, WorkingDirectory) {
  auto dir =
      std::filesystem::temp_directory_path() / ("corvalt-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ProcessOptions opts;
  opts.dir = dir.string();
  auto p = StartShell("pwd -P", opts);
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadLines(p->Stdout()),
            std::vector<std::string>{std::filesystem::canonical(dir).string()});
  EXPECT_TRUE(p->Wait()->Success());
  std::filesystem::remove_all(dir);
}

TEST(ProcessTest, MissingProgramIsAnError) {
  ProcessOptions opts;
  opts.program = "corvalt-no-such-program";
  auto p = Process::Start(opts);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().Message().find("corvalt-no-such-program"), std::string::npos);
}

TEST(ProcessTest, WaitForTimesOutThenKillEndsTheWholeGroup) {
  // The shell starts a grandchild and prints its id; killing the group must take both down.
  auto p = StartShell("sleep 300 & echo $!; wait");
  ASSERT_TRUE(p);
  LineReader lines(*p->Stdout(), 1024);
  auto first = lines.Next();
  ASSERT_TRUE(first && *first);
  int grandchild = std::stoi(**first);

  auto early = p->WaitFor(20ms);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  EXPECT_TRUE(p->Alive());

  ASSERT_TRUE(p->Kill());
  auto st = p->WaitFor(30s);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->signal, SIGKILL);
  EXPECT_EQ((*st)->String(), "signal: killed");
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!GoneOrZombie(grandchild) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(GoneOrZombie(grandchild));
  // After the child is reaped, signalling is a no-op rather than hitting a reused id.
  EXPECT_TRUE(p->Kill());
}

TEST(ProcessTest, ChildGetsDefaultSignalStateWhateverTheParentBlocks) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  auto p = StartShell("exec sleep 300");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Terminate());
  auto st = p->WaitFor(30s);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->signal, SIGTERM);
}

TEST(ProcessTest, StdinPipe) {
  ProcessOptions opts;
  opts.program = "cat";
  opts.stdin_mode = Stdio::kPipe;
  opts.stdout_mode = Stdio::kPipe;
  auto p = Process::Start(opts);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE((*p)->Stdin()->Write("one\ntwo"));
  (*p)->Stdin()->Close();
  EXPECT_EQ(ReadLines((*p)->Stdout()), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE((*p)->Wait()->Success());
}

TEST(ProcessTest, DestructorReapsARunningChild) {
  int pid;
  {
    auto p = StartShell("exec sleep 300");
    ASSERT_TRUE(p);
    pid = p->Pid();
  }
  EXPECT_FALSE(ProcessExists(pid));
}

TEST(LineReaderTest, Endings) {
  struct Case {
    std::string name;
    std::string input;
    size_t max;
    std::vector<std::string> lines;
    bool too_long;
  };
  const Case cases[] = {
      {"crlf and missing final newline", "a\r\nb\n\nc", 64, {"a", "b", "", "c"}, false},
      {"line at the limit is fine", "12345\n", 6, {"12345"}, false},
      {"line over the limit ends reading", "ok\n1234567890\nnext\n", 6, {"ok"}, true},
      {"empty stream", "", 16, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions opts;
    opts.program = "printf";
    opts.args = {"%s", c.input};
    opts.stdout_mode = Stdio::kPipe;
    auto p = Process::Start(opts);
    ASSERT_TRUE(p.has_value());
    LineReader reader(*(*p)->Stdout(), c.max);
    std::vector<std::string> got;
    bool too_long = false;
    for (;;) {
      auto line = reader.Next();
      if (!line) {
        too_long = line.error().Is(kErrLineTooLong);
        break;
      }
      if (!*line) break;
      got.push_back(**line);
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(too_long, c.too_long);
  }
}

TEST(ProcessExistsTest, StartTimeTellsReusedIdsApart) {
  auto self = ProcessStartTime(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(ProcessExists(::getpid()));
  EXPECT_TRUE(ProcessExists(::getpid(), *self));
  EXPECT_FALSE(ProcessExists(::getpid(), *self + 1));
  EXPECT_FALSE(ProcessExists(0));
}

}  // namespace
}  // namespace corvalt::os
