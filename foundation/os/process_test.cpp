#include "foundation/os/process.h"
#include "testing/support/eventually.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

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
  // Through getline: a read of an exiting process fails (ESRCH), and a raw stream-buffer read
  // would throw that out of the caller.
  std::string stat;
  std::getline(in, stat, '\0');
  if (in.bad()) return true;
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

TEST(ProcessTest, StandardErrorFollowsStandardOutputInOrder) {
  auto p = StartShell("echo out1; echo err1 >&2; echo out2; echo err2 >&2",
                      {.stderr_mode = Stdio::kStdout});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Stderr(), nullptr);
  EXPECT_EQ(ReadLines(p->Stdout()), (std::vector<std::string>{"out1", "err1", "out2", "err2"}));
  EXPECT_TRUE(p->Wait()->Success());
  // Only standard error can follow.
  EXPECT_FALSE(Process::Start({.program = "true", .stdout_mode = Stdio::kStdout}).has_value());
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

TEST(ProcessTest, SecretsOfTheParentAreNotInherited) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"CV_REDIS_PASSWORD", true},
      {"CV_WEBAPP_JWT", true},
      {"CV_PROXY_PASSWORD", true},
      {"CV_IOS_SUPERVISION_P12_PASSWORD", true},
      {"CV_ACTIVATION_KEY", true},
      {"CV_AUTO_REGISTRATION_KEY", true},
      {"CV_STREAM_TOKEN", true},
      {"CV_SOME_SECRET_VALUE", true},
      {"CV_UPGRADE_PUBLISHER_KEY", false},  // a public key
      {"CV_TLS_KEY_PATH", false},           // where a key lies, not the key
      {"CV_REDIS_HOST", false},
      {"CV_KEYBOARD_LAYOUT", false},
      {"REDIS_PASSWORD", false},  // the user's own variables are theirs
      {"GITHUB_TOKEN", false},
      {"cv_redis_password", false},
  };
  std::string script;
  for (const auto& c : cases) {
    EXPECT_EQ(IsSecretEnvName(c.name), c.secret) << c.name;
    ::setenv(c.name, "inherited", 1);
    script += fmt::format("echo \"{}=${{{}:-unset}}\";", c.name, c.name);
  }
  // A child meant to have a secret gets it explicitly.
  ProcessOptions opts;
  opts.env = {"CV_WEBAPP_JWT=given"};
  auto p = StartShell(script, opts);
  for (const auto& c : cases) ::unsetenv(c.name);
  ASSERT_TRUE(p);
  std::vector<std::string> want;
  for (const auto& c : cases) {
    std::string value = c.secret ? "unset" : "inherited";
    if (std::string_view(c.name) == "CV_WEBAPP_JWT") value = "given";
    want.push_back(std::string(c.name) + "=" + value);
  }
  EXPECT_EQ(ReadLines(p->Stdout()), want);
  EXPECT_TRUE(p->Wait()->Success());
}

TEST(ProcessTest, WorkingDirectory) {
  const testing::TempDir dir("corvalt-proc");
  ProcessOptions opts;
  opts.dir = dir.string();
  auto p = StartShell("pwd -P", opts);
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadLines(p->Stdout()),
            std::vector<std::string>{std::filesystem::canonical(dir).string()});
  EXPECT_TRUE(p->Wait()->Success());
  // A folder that is not there fails the start, which names it.
  opts.program = "sh";
  opts.dir = (dir / "missing").string();
  auto missing = Process::Start(opts);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            fmt::format("start sh in {}: No such file or directory", opts.dir));
}

TEST(ProcessTest, MissingProgramIsAnError) {
  ProcessOptions opts;
  opts.program = "corvalt-no-such-program";
  auto p = Process::Start(opts);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().Message().find("corvalt-no-such-program"), std::string::npos);
}

// The look-up finds missing what Start finds missing, with the same error, and leaves every
// other kind of failure to Start.
TEST(CheckProgramTest, AgreesWithStartOnMissingPrograms) {
  struct Case {
    std::string program;
    std::string dir;
    bool found;
  };
  const Case cases[] = {
      {"corvalt-no-such-program", "", false},
      {"/corvalt-no-such-dir/node", "", false},
      {"/bin/sh/node", "", false},  // a file where a folder should be
      {"sh", "", true},
      {"/bin/sh", "", true},
      {"/etc/passwd", "", true},                    // there but no program: Start refuses it
      {"./corvalt-no-such-program", "/tmp", true},  // the child's folder decides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto checked = CheckProgram(c.program, c.dir);
    EXPECT_EQ(checked.has_value(), c.found);
    if (c.found) continue;
    ProcessOptions opts;
    opts.program = c.program;
    auto started = Process::Start(opts);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(checked.error().Message(), started.error().Message());
  }
}

// The search takes the first executable file in the list's absolute folders: a file without an
// execute bit, a folder of the program's name, and relative or empty entries (the folder we
// happen to run in) are passed over.
TEST(LookPathTest, FirstExecutableFileInTheAbsoluteFolders) {
  const corvalt::testing::TempDir root("lookpath");
  const auto make = [&](const std::string& rel, std::filesystem::perms mode) {
    const auto path = root / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    std::filesystem::permissions(path, mode);
    return path.string();
  };
  using std::filesystem::perms;
  const std::string plain = make("plain/tool", perms::owner_read | perms::owner_write);
  const std::string exec = make("exec/tool", perms::owner_all);
  const std::string other = make("other/tool", perms::owner_read | perms::others_exec);
  std::filesystem::create_directories(root / "dir" / "tool");
  const std::string r = root.path();
  struct Case {
    std::string name;
    std::string list;
    std::string want;
  } cases[] = {
      {"tool", r + "/plain:" + r + "/exec", exec},
      {"tool", r + "/dir:" + r + "/other:" + r + "/exec", other},
      {"tool", "::" + r + "/missing:" + r + "/exec:", exec},
      {"tool", r + "/plain", ""},
      {"tool", "", ""},
      {"", r + "/exec", ""},
      {exec, "", exec},  // an absolute path is taken as it is
      {plain, r + "/exec", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.list);
    EXPECT_EQ(LookPath(c.name, c.list), c.want);
  }
  // A relative entry is never searched, even when it names a folder holding the program.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root.path());
  EXPECT_EQ(LookPath("tool", "exec:."), "");
  EXPECT_EQ(LookPath("tool", "exec:" + r + "/exec"), exec);
  // A relative path is a path: taken, made absolute, so the file checked is the file run.
  EXPECT_EQ(LookPath("./exec/tool", ""), exec);
  EXPECT_EQ(LookPath("exec/../exec/tool", ""), exec);
  EXPECT_EQ(SearchFolders(".::exec:" + r + "/exec:/bin/:"),
            (std::vector<std::string>{r + "/exec", "/bin/"}));
  std::filesystem::current_path(cwd);
}

// A bare name runs as what LookPath finds in PATH's absolute folders. A program of that name
// in the working folder is never run, whatever empty or relative entries PATH holds, while the
// absolute folders still serve; with no absolute folder holding it the start (and the check
// before it) reports it missing.
TEST(ProcessTest, BareNameNeverRunsFromTheWorkingFolder) {
  const corvalt::testing::TempDir root("planted");
  const auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  const std::string r = root.path();
  write(root / "work" / "corvalt-tool", "#!/bin/sh\necho planted\n");
  write(root / "work" / "sub" / "corvalt-tool", "#!/bin/sh\necho planted\n");
  write(root / "bin" / "corvalt-tool", "#!/bin/sh\necho checked\n");
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root / "work");
  struct Case {
    std::string path;
    std::string want;  // the line printed, "" when nothing may start
  } cases[] = {
      {".:" + r + "/bin", "checked"},
      {":" + r + "/bin", "checked"},
      {"sub:./sub:" + r + "/bin", "checked"},
      {r + "/bin:.", "checked"},
      {".", ""},
      {"", ""},
      {"sub::.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    ::setenv("PATH", c.path.c_str(), 1);
    ProcessOptions opts;
    opts.program = "corvalt-tool";
    opts.stdout_mode = Stdio::kPipe;
    const auto checked = CheckProgram(opts.program);
    auto p = Process::Start(opts);
    if (c.want.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Message(), "start corvalt-tool: No such file or directory");
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().Message(), p.error().Message());
      continue;
    }
    EXPECT_TRUE(checked.has_value());
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(ReadLines((*p)->Stdout()), std::vector<std::string>{c.want});
    ASSERT_TRUE((*p)->Wait());
  }
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::current_path(cwd);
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

TEST(ProcessTest, ChildGetsDefaultSignalStateWhateverTheParentBlocksOrIgnores) {
  struct Case {
    const char* name;
    bool ignore;  // else blocked
  };
  for (const Case& c : {Case{"blocked", false}, Case{"ignored", true}}) {
    SCOPED_TRACE(c.name);
    sigset_t set, old_mask;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    struct sigaction ignore {};
    struct sigaction old_action {};
    ignore.sa_handler = SIG_IGN;
    if (c.ignore) {
      ::sigaction(SIGTERM, &ignore, &old_action);
    } else {
      ::pthread_sigmask(SIG_BLOCK, &set, &old_mask);
    }
    auto p = StartShell("exec sleep 300");
    if (c.ignore) {
      ::sigaction(SIGTERM, &old_action, nullptr);
    } else {
      ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->Terminate());
    auto st = p->WaitFor(30s);
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->signal, SIGTERM);
  }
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

TEST(ProcessTest, RefusedStartIsAccessDenied) {
  const testing::TempDir dir("corvalt-proc-denied");
  auto script = dir / "not-executable.sh";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(
      script, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ProcessOptions opts;
  opts.program = script.string();
  auto denied = Process::Start(opts);
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().Is(kErrAccessDenied)) << denied.error().Message();
  EXPECT_NE(denied.error().Message().find(script.string()), std::string::npos);

  opts.program = (dir / "missing").string();
  auto missing = Process::Start(opts);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().Is(kErrAccessDenied)) << missing.error().Message();
}

TEST(ProcessTest, StartTimeIdentifiesTheChild) {
  auto p = StartShell("exec sleep 300");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->StartTime().has_value());
  EXPECT_EQ(p->StartTime(), ProcessStartTime(p->Pid()));
  EXPECT_TRUE(ProcessExists(p->Pid(), p->StartTime()));
  ASSERT_TRUE(p->KillGroup());
  EXPECT_FALSE(ProcessExists(p->Pid(), p->StartTime()));
}

// The leader ends by itself and leaves a grandchild that ignores the polite signals behind in
// its group: only a group kill before the leader is reaped can still reach it.
class LeftBehindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = StartShell("trap '' TERM INT HUP; sleep 300 & echo $!; exit 0");
    ASSERT_TRUE(p_);
    LineReader lines(*p_->Stdout(), 1024);
    auto first = lines.Next();
    ASSERT_TRUE(first && *first);
    grandchild_ = std::stoi(**first);
    auto ended = p_->WaitExitedFor(30s);
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE(*ended);
    ASSERT_FALSE(GoneOrZombie(grandchild_));
  }
  void TearDown() override {
    if (grandchild_ > 0 && !GoneOrZombie(grandchild_)) ::kill(grandchild_, SIGKILL);
  }
  bool GrandchildGone() {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!GoneOrZombie(grandchild_) && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    return GoneOrZombie(grandchild_);
  }

  std::unique_ptr<Process> p_;
  int grandchild_ = 0;
};

TEST_F(LeftBehindTest, KillGroupReachesTheGroupOnceFromConcurrentCallers) {
  // Waiting without reaping keeps the answer stable.
  EXPECT_TRUE(*p_->WaitExitedFor(0ms));
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (p_->KillGroup()) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_TRUE(GrandchildGone());
  // The leader's own status survives: it exited cleanly before the kill.
  auto st = p_->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success()) << st->String();
}

TEST_F(LeftBehindTest, DestructorReachesTheGroup) {
  p_.reset();
  EXPECT_TRUE(GrandchildGone());
}

TEST_F(LeftBehindTest, SignalsStillReachTheGroupOfAnEndedUnreapedLeader) {
  ASSERT_TRUE(p_->Kill());
  EXPECT_TRUE(GrandchildGone());
  EXPECT_TRUE(p_->Wait()->Success());
}

TEST_F(LeftBehindTest, TerminateGroupOfAnEndedLeaderTakesWhatItLeftBehind) {
  auto ended = p_->TerminateGroup(30s);
  ASSERT_TRUE(ended.has_value()) << ended.error().Message();
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(GrandchildGone());
}

// The polite signal first, the forced one after the grace period, and the whole group either way.
TEST(TerminateGroupTest, PoliteThenForced) {
  struct Case {
    std::string name;
    std::string script;  // prints the grandchild's id once the signal dispositions are set
    std::chrono::milliseconds grace;
    bool ended_in_grace;
    int leader_signal;
  };
  const Case cases[] = {
      {"everyone ends on the polite signal", "sleep 300 & echo $!; wait", 30s, true, SIGTERM},
      {"a grandchild ignoring it is killed with the group",
       "(trap '' TERM; exec sleep 300) & echo $!; wait", 30s, true, SIGTERM},
      {"a leader ignoring it is killed after the grace period",
       "trap '' TERM; sleep 300 & echo $!; wait", 200ms, false, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = StartShell(c.script);
    ASSERT_TRUE(p);
    LineReader lines(*p->Stdout(), 1024);
    auto first = lines.Next();
    ASSERT_TRUE(first && *first);
    const int grandchild = std::stoi(**first);

    auto ended = p->TerminateGroup(c.grace);
    ASSERT_TRUE(ended.has_value()) << ended.error().Message();
    EXPECT_EQ(*ended, c.ended_in_grace);
    auto st = p->Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->signal, c.leader_signal) << st->String();
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!GoneOrZombie(grandchild) && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(GoneOrZombie(grandchild));
    if (!GoneOrZombie(grandchild)) ::kill(grandchild, SIGKILL);
    // Reaped now: a second stop signals nothing and succeeds.
    EXPECT_TRUE(p->TerminateGroup(0ms).value_or(false));
  }
}

// The link targets of a process's open descriptors, by number.
std::map<int, std::string> OpenDescriptors(int pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    out[std::stoi(entry.path().filename().string())] = ec ? "" : target.string();
  }
  return out;
}

TEST(ProcessTest, ChildGetsOnlyItsStandardStreams) {
  // Opened the way a careless library would: without close-on-exec.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const testing::TempDir dir("corvalt-proc-fd");
  const auto file_path = dir / "open-file";
  const int file = ::open(file_path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  struct stat socket_stat {};
  ASSERT_EQ(::fstat(listener, &socket_stat), 0);
  const std::string socket_link = "socket:[" + std::to_string(socket_stat.st_ino) + "]";

  for (Stdio mode : {Stdio::kNull, Stdio::kPipe, Stdio::kInherit}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ProcessOptions opts;
    opts.program = "sleep";
    opts.args = {"300"};
    opts.stdin_mode = mode;
    opts.stdout_mode = mode;
    opts.stderr_mode = mode;
    auto p = Process::Start(opts);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    // The start returns once the program is executed, but its own start-up (the dynamic loader,
    // sleep's locale files) briefly opens descriptor 3: wait for the program to settle. An
    // inherited descriptor never goes away, so it still fails here, after the wait.
    auto only_standard = [&](const std::map<int, std::string>& fds) {
      return fds.size() == 3 && fds.contains(0) && fds.contains(1) && fds.contains(2);
    };
    auto fds = OpenDescriptors((*p)->Pid());
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !only_standard(fds) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
      fds = OpenDescriptors((*p)->Pid());
    }
    std::vector<int> numbers;
    for (const auto& [fd, target] : fds) {
      numbers.push_back(fd);
      EXPECT_NE(target, socket_link) << fd;
      EXPECT_NE(target, file_path.string()) << fd;
    }
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
    ASSERT_TRUE((*p)->KillGroup());
  }
  ::close(listener);
  ::close(file);
}

TEST(PipeReaderTest, CancelEndsAWaitingRead) {
  auto p = StartShell("exec sleep 300");
  ASSERT_TRUE(p);
  std::optional<Error> err;
  std::thread reader([&] {
    char buf[16];
    auto n = p->Stdout()->Read(buf, sizeof buf);
    if (!n) err = n.error();
  });
  p->Stdout()->Cancel();
  reader.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(kErrReadCanceled)) << err->Message();
  ASSERT_TRUE(p->KillGroup());
}

TEST(LineSplitterTest, BoundedLines) {
  struct Line {
    std::string text;
    bool cut;
    bool operator==(const Line&) const = default;
  };
  struct Case {
    std::string name;
    size_t max;
    std::vector<std::string> writes;
    std::vector<Line> before_finish;
    std::vector<Line> after_finish;
  };
  const Case cases[] = {
      {"carriage return removed, last line waits for its newline",
       64,
       {"a\r\nb"},
       {{"a", false}},
       {{"a", false}, {"b", false}}},
      {"empty lines kept", 8, {"\n\nx\n"}, {{"", false}, {"", false}, {"x", false}}, {}},
      {"long line cut, its rest dropped",
       4,
       {"abcdefgh\nxy\n"},
       {{"abcd", true}, {"xy", false}},
       {}},
      {"long line across writes",
       4,
       {"abc", "defg", "hi\nz"},
       {{"abcd", true}},
       {{"abcd", true}, {"z", false}}},
      {"carriage return does not count against the bound", 4, {"abcd\r\n"}, {{"abcd", false}}, {}},
      {"unterminated long line is cut once", 3, {"abcdef", "ghi"}, {{"abc", true}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Line> got;
    LineSplitter splitter(c.max, [&](std::string_view line, bool cut) {
      got.push_back({std::string(line), cut});
    });
    for (const auto& w : c.writes) splitter.Write(w);
    EXPECT_EQ(got, c.before_finish);
    splitter.Finish();
    std::vector<Line> all = c.after_finish.empty() ? c.before_finish : c.after_finish;
    EXPECT_EQ(got, all);
  }
}

TEST(LineSplitterTest, CopyLinesLogsTheLastUnterminatedLine) {
  ProcessOptions opts;
  opts.program = "printf";
  opts.args = {"%s", "one\ntwo"};
  opts.stdout_mode = Stdio::kPipe;
  auto p = Process::Start(opts);
  ASSERT_TRUE(p.has_value());
  std::vector<std::string> got;
  LineSplitter splitter(64, [&](std::string_view line, bool) { got.emplace_back(line); });
  ASSERT_TRUE(CopyLines(*(*p)->Stdout(), splitter));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE((*p)->Wait()->Success());
}

TEST(ReadOutputTest, OutputPastTheBoundIsAnError) {
  struct Case {
    std::string name;
    std::string script;
    size_t max;
    bool too_large;
    std::string want;  // what `out` holds afterwards
  };
  const std::vector<Case> cases = {
      {"under the bound", "printf abc", 4, false, "abc"},
      {"exactly the bound", "printf abcd", 4, false, "abcd"},
      {"one byte past", "printf abcde", 4, true, "abcd"},
      {"nothing", "true", 4, false, ""},
      // A writer that never stops: the reading ends at the bound all the same.
      {"endless writer", "yes x", 1000, true,
       [] {
         std::string s;
         for (int i = 0; i < 500; ++i) s += "x\n";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = StartShell(c.script);
    ASSERT_NE(p, nullptr);
    std::string out;
    Status st = ReadOutput(*p->Stdout(), c.max, out);
    EXPECT_EQ(!st && st.error().Is(kErrOutputTooLarge), c.too_large);
    if (c.too_large) {
      EXPECT_EQ(st.error().Message(), fmt::format("output too large: more than {} bytes", c.max));
    } else {
      EXPECT_TRUE(st) << st.error().Message();
    }
    EXPECT_EQ(out, c.want);
    ASSERT_TRUE(p->KillGroup());
  }
}

// A program killed by SIGKILL runs no code of its own any more; its helpers end all the same,
// with whatever they started, also when they were started from a thread that ended long before.
TEST(ProcessTest, HelpersEndWithAKilledProgram) {
  const std::string program = testing::BuildPath("bin/corvalt-guarded-parent");
  for (const char* mode : {"group", "session"}) {
    SCOPED_TRACE(mode);
    auto parent = Process::Start({.program = program, .args = {mode}, .stdout_mode = Stdio::kPipe});
    ASSERT_TRUE(parent) << parent.error().Message();
    // A parent that never prints must not hold the test: its output is cut after a while.
    std::jthread cut([&](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; })) {
        if (!stop.stop_requested()) (*parent)->Stdout()->Cancel();
      }
    });
    LineReader lines(*(*parent)->Stdout(), 256);
    auto line = lines.Next();
    cut.request_stop();
    cut.join();
    ASSERT_TRUE(line && *line) << "the program printed no ids";
    int helper = 0;
    int descendant = 0;
    ASSERT_EQ(std::sscanf((*line)->c_str(), "%d %d", &helper, &descendant), 2) << **line;
    ASSERT_TRUE(ProcessExists(helper));
    ASSERT_TRUE(ProcessExists(descendant));

    ASSERT_TRUE((*parent)->KillGroup());  // SIGKILL; the helper is in a group of its own
    EXPECT_TRUE(testing::Eventually([&] {
      return testing::ProcessGone(helper) && testing::ProcessGone(descendant);
    })) << "helper "
        << helper << " or its program " << descendant << " outlived the program";
    // Nothing to clear up when the test passes; when it fails, nothing is left either.
    ::kill(-helper, SIGKILL);
  }
}

TEST(ProcessTest, OutputAppendedToAnOpenFile) {
  const testing::TempDir dir("corvalt-process-test");
  const auto path = dir / "output.log";
  std::ofstream(path) << "earlier\n";
  {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    auto p = Process::Start({.program = "sh",
                             .args = {"-c", "echo out; echo err >&2; echo again"},
                             .stdout_mode = Stdio::kFile,
                             .stderr_mode = Stdio::kStdout,
                             .output_file = f});
    std::fclose(f);
    ASSERT_TRUE(p) << p.error().Message();
    auto st = (*p)->Wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Success());
  }
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "earlier\nout\nerr\nagain\n");
  // Standard input cannot go to a file, and a file mode needs its file.
  EXPECT_FALSE(Process::Start({.program = "true", .stdin_mode = Stdio::kFile}));
  EXPECT_FALSE(Process::Start({.program = "true", .stdout_mode = Stdio::kFile}));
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

namespace corvalt::os {
namespace {

// A detached child leads a session of its own and, once it ends, is reaped without anyone
// waiting for it: no zombie stays behind.
TEST(StartDetachedTest, OwnSessionAndReapedInTheBackground) {
  auto pid = StartDetached(ProcessOptions{.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_EQ(::getsid(*pid), *pid);
  EXPECT_EQ(::getpgid(*pid), *pid);
  EXPECT_NE(::getsid(0), *pid);
  ::kill(*pid, SIGKILL);
  const auto proc = std::filesystem::path("/proc") / std::to_string(*pid);
  bool reaped = false;
  for (int i = 0; i < 500 && !reaped; ++i) {
    reaped = !std::filesystem::exists(proc);
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reaped) << "still present (a zombie?)";

  auto missing = StartDetached(ProcessOptions{.program = "/nonexistent/program"});
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace corvalt::os
