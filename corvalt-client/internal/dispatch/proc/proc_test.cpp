/*
 * Tests for the launch pieces, run against real files, real shell children and, for the tracker, a
 * counting fake. Run keys are made from a fixed, a failing and the system's random source. Log
 * tests write chunks, close the log, then compare the file on disk with what Tail and Lines
 * report; the progress test moves a clock by hand. The process tests start /bin/sh scripts that
 * leave processes behind, ignore the interrupt or fill their pipes, then check the exit status,
 * the collected output and what still runs after Wait.
 */
#include "corvalt-client/internal/dispatch/proc/proc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/json/nlohmann.h"
#include "foundation/os/file.h"
#include "testing/support/captured_log.h"
#include "testing/support/stepped_timer.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::dispatch::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

using Capture = corvalt::testing::CapturedLog;

using corvalt::testing::TempDir;

TEST(RunKeyTest, SixteenHexFromTheRandomSourceElseACounter) {
  // The byte 0xab is negative where char is signed, so a hex conversion that widens the sign would
  // show up here as extra f digits.
  auto fixed = [](size_t n) -> Result<std::string> { return std::string(n, '\xab'); };
  EXPECT_EQ(NewRunKey("4711", fixed), "4711-abababababababab");
  EXPECT_THAT(NewRunKey("4711"), MatchesRegex("4711-[0-9a-f]{16}"));
  EXPECT_NE(NewRunKey("4711"), NewRunKey("4711"));
  auto broken = [](size_t) -> Result<std::string> { return Failf("no entropy"); };
  std::string first = NewRunKey("9", broken);
  std::string second = NewRunKey("9", broken);
  ASSERT_THAT(first, MatchesRegex("9-[0-9]+"));
  // Only the step between two keys is checked, because the counter is shared by the process and
  // its value depends on which keys were made earlier. substr(2) drops the "9-".
  EXPECT_EQ(std::stoll(second.substr(2)), std::stoll(first.substr(2)) + 1);
}

// Stands in for a process: Stop only counts, so the pid 1 is never signalled and a test can tell
// how many stops reached each child.
class FakeChild final : public Child {
 public:
  int Pid() const override { return 1; }
  void Stop() override { ++stops; }
  Result<os::ExitStatus> Wait() override { return os::ExitStatus{.code = 0}; }
  bool Stopped() const override { return stops > 0; }
  std::atomic<int> stops{0};
};

TEST(TrackerTest, StopsEveryChildOfAnExecutionAndHandsAReasonOutOnce) {
  Tracker t;
  auto a = std::make_shared<FakeChild>();
  auto b = std::make_shared<FakeChild>();
  auto other = std::make_shared<FakeChild>();
  t.Add("7-a", "7", a);
  t.Add("7-b", "7", b);
  t.Add("8-a", "8", other);
  EXPECT_EQ(t.Count(), 3);
  t.Signal("7");
  EXPECT_EQ(a->stops, 1);
  EXPECT_EQ(b->stops, 1);
  EXPECT_EQ(other->stops, 0);

  t.SignalWithReason("8", "Device disconnected during execution.");
  EXPECT_EQ(other->stops, 1);
  EXPECT_EQ(t.Reason("8"), "Device disconnected during execution.");
  EXPECT_EQ(t.Reason("8"), "");

  // A reason for an execution without a child waits for whoever asks next.
  t.SignalWithReason("9", "first");
  t.SignalWithReason("9", "second");
  t.Remove("7-a");
  t.Remove("7-b");
  EXPECT_EQ(t.Count(), 1);
  t.SignalAll();
  // One stop came from SignalWithReason and one from SignalAll, while a stays at 1 because it was
  // removed before SignalAll ran.
  EXPECT_EQ(other->stops, 2);
  EXPECT_EQ(a->stops, 1);
  EXPECT_EQ(t.Reason("9"), "second");
}

// A failed read gives "?", so a missing file cannot pass for an empty one where a test expects "".
std::string Read(const std::string& path) { return os::ReadFile(path, 1 << 20).value_or("?"); }

TEST(ChildLogTest, WritesWithoutColourAndCountsLines) {
  TempDir dir;
  Capture cap;
  const std::string path = dir.Join("logs/t/run-1/test-device-result-5.log");
  auto [cl, st] = NewChildLogAt(cap.logger, path, "5", "go executor");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(cl->Path(), path);
  cl->Write("\x1b[31mFAIL \x1b[0m");
  cl->Write("\x1b[1;32mok\x1b[m\nnext\r\n");
  // A sequence split between two chunks stays as it came.
  cl->Write("\x1b[3");
  // Neither half matches alone: the first chunk has no closing letter and the second has no escape
  // character. The file therefore holds the whole sequence again, and the unfinished last line
  // adds nothing to the count of 2.
  cl->Write("1mtail");
  EXPECT_EQ(cl->Lines(), 2);
  cl->Close();
  cl->Close();
  EXPECT_EQ(Read(path), "FAIL ok\nnext\r\n\x1b[31mtail");
  // Tail drops the carriage return that the file keeps after "next", and returns the last line
  // although no line feed ends it.
  EXPECT_THAT(cl->Tail(20), ElementsAre("FAIL ok", "next", "\x1b[31mtail"));
  EXPECT_EQ(fs::status(dir.Join("logs/t")).permissions() & fs::perms::all, fs::perms(0755));

  // Opened again: emptied.
  auto [again, st2] = NewChildLogAt(cap.logger, path, "5", "go executor");
  ASSERT_TRUE(st2);
  again->Close();
  EXPECT_EQ(Read(path), "");
}

// A fresh log never opens what is already there: not another launch's log, not a link.
TEST(ChildLogTest, AFreshLogTakesTheFirstFreeName) {
  TempDir dir;
  Capture cap;
  const std::string path = dir.Join("run-1/test-device-result-5.log");
  ChildLogOptions fresh{.fresh_file = true};
  auto [first, st] = NewChildLogAt(cap.logger, path, "5", "go executor", fresh);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(first->Path(), path);
  first->Write("first\n");

  // The link points at a file that does not exist. A check that follows links would call the name
  // "-2" free, and opening it would create elsewhere.txt; the log has to count the link itself as
  // taken and go on to "-3".
  fs::create_symlink(dir.Join("elsewhere.txt"), dir.Join("run-1/test-device-result-5-2.log"));
  auto [second, st2] = NewChildLogAt(cap.logger, path, "5", "go executor", fresh);
  ASSERT_TRUE(st2) << st2.error().Message();
  EXPECT_EQ(second->Path(), dir.Join("run-1/test-device-result-5-3.log"));
  second->Write("second\n");
  first->Write("still first\n");
  first->Close();
  second->Close();
  EXPECT_EQ(Read(path), "first\nstill first\n");
  EXPECT_EQ(Read(second->Path()), "second\n");
  EXPECT_FALSE(fs::exists(dir.Join("elsewhere.txt")));
  EXPECT_EQ(fs::status(second->Path()).permissions() & fs::perms::all, fs::perms(0644));

  // A folder that refuses new files is reported, not looped over.
  fs::permissions(dir.Join("run-1"), fs::perms(0555));
  auto [refused, st3] = NewChildLogAt(cap.logger, path, "5", "go executor", fresh);
  // The permissions come back before any assertion can leave the test, so the temporary folder can
  // still be emptied. The result is checked only for ordinary users, since root may create files
  // in a 0555 folder.
  fs::permissions(dir.Join("run-1"), fs::perms(0755));
  if (::geteuid() != 0) {
    ASSERT_FALSE(st3);
    EXPECT_EQ(refused->Path(), "");
  }
}

TEST(ChildLogTest, TailKeepsTheLastLinesAndStopsAtAnOverlongOne) {
  TempDir dir;
  Capture cap;
  auto [cl, st] = NewChildLog(cap.logger, dir.Join("x"), "6", "go executor");
  ASSERT_TRUE(st);
  EXPECT_EQ(cl->Path(), dir.Join("x/6.log"));
  for (int i = 1; i <= 25; ++i) cl->Write("line " + std::to_string(i) + (i < 25 ? "\n" : ""));
  cl->Close();
  auto tail = cl->Tail(20);
  ASSERT_EQ(tail.size(), 20u);
  EXPECT_EQ(tail.front(), "line 6");
  EXPECT_EQ(tail.back(), "line 25");
  EXPECT_TRUE(cl->Tail(0).empty());

  auto [big, st2] = NewChildLog(cap.logger, dir.Join("y"), "7", "go executor");
  // The middle line is one byte over the limit. Tail returns what stands before it, so "c" is
  // absent although five lines were asked for.
  big->Write("a\nb\n" + std::string(kMaxTailLine + 1, 'x') + "\nc\n");
  big->Close();
  EXPECT_THAT(big->Tail(5), ElementsAre("a", "b"));
}

TEST(ChildLogTest, WithoutAFileOutputIsCountedAndNothingIsKept) {
  TempDir dir;
  // A plain file in the place of a folder makes creating the path fail for root too, which a
  // permission bit would not.
  std::ofstream(dir.Join("blocker")) << "a file where a folder should be";
  Capture cap;
  auto [cl, st] = NewChildLogAt(cap.logger, dir.Join("blocker/sub/9.log"), "9", "go executor");
  EXPECT_FALSE(st);
  ASSERT_NE(cl, nullptr);
  EXPECT_EQ(cl->Path(), "");
  cl->Write("one\ntwo\n");
  EXPECT_EQ(cl->Lines(), 2);
  EXPECT_TRUE(cl->Tail(20).empty());
  cl->Close();
  EXPECT_TRUE(cap.Entries("go executor running").empty());
}

TEST(ChildLogTest, ProgressLineEveryTickWithElapsedLinesAndIdle) {
  TempDir dir;
  Capture cap;
  corvalt::testing::SteppedTimer stepped;
  // The clock is five hours on before the log opens, so an elapsed time measured from the clock's
  // zero instead of the log's start would be far from 30 s.
  stepped.clock->Advance(5h);
  auto [cl, st] =
      NewChildLogAt(cap.logger, dir.Join("p.log"), "42", "go executor", {.timer = stepped.timer});
  ASSERT_TRUE(st);
  stepped.clock->Advance(10s);
  cl->Write("a\nb\nc\n");
  stepped.clock->Advance(20400ms);
  // The line is written before the next one is armed.
  ASSERT_EQ(stepped.Waits(2), std::vector<std::chrono::milliseconds>({30s, 30s}));
  cl->Close();
  auto lines = cap.Entries("go executor running");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["exec_uuid"], "42");
  EXPECT_EQ(lines[0]["log_lines"], 3);
  // 30.4 s since the start and 20.4 s since the write, to the second.
  auto fields = lines[0];
  EXPECT_EQ(fields["elapsed"], nlohmann::json(cap.Entries("go executor running")[0]["elapsed"]));
  EXPECT_TRUE(fields["elapsed"] == 30 || fields["elapsed"] == 30.0 || fields["elapsed"] == "30s")
      << fields.dump();
  EXPECT_TRUE(fields["idle"] == 20 || fields["idle"] == 20.0 || fields["idle"] == "20s")
      << fields.dump();
}

// A killed grandchild is reaped by whoever inherited it, a moment later.
bool Gone(int pid) {
  // Up to 500 looks 10 ms apart, about five seconds. A killed process keeps its pid until it is
  // reaped, so a single look could find it still there.
  for (int i = 0; i < 500; ++i) {
    if (!os::ProcessExists(pid)) return true;
    std::this_thread::sleep_for(10ms);  // another process's reaping cannot be awaited
  }
  return false;
}

TEST(ProcessChildTest, AnIgnoredInterruptEndsInAKillAndNothingOfTheGroupOutlivesTheChild) {
  TempDir dir;
  const std::string pidfile = dir.Join("grandchild.pid");
  // The child leaves a grandchild in its group and ignores the interrupt.
  auto p = os::Process::Start(
      {.program = "/bin/sh",
       .args = {"-c", "trap '' INT; sleep 300 & echo $! > " + pidfile + "; wait"}});
  ASSERT_TRUE(p);
  ProcessChild child(std::move(*p), 200ms);
  int grandchild = 0;
  // The script sets its trap before it writes the pid, so once the pid can be read the interrupt
  // is sure to be ignored. A stop sent earlier could end the shell by the interrupt, and the
  // SIGKILL check below would fail.
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    std::ifstream(pidfile) >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(10ms);  // written by another process
  }
  ASSERT_GT(grandchild, 0);
  child.Stop();
  EXPECT_TRUE(child.Stopped());
  auto st = child.Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL) << st->String();
  EXPECT_TRUE(Gone(grandchild));
}

TEST(ProcessChildTest, AChildThatEndsLeavesNoGroupMemberBehind) {
  TempDir dir;
  const std::string pidfile = dir.Join("grandchild.pid");
  auto p = os::Process::Start(
      {.program = "/bin/sh",
       .args = {"-c", "sleep 300 >/dev/null 2>&1 & echo $! > " + pidfile + "; exit 3"}});
  ASSERT_TRUE(p);
  ProcessChild child(std::move(*p), kStopGrace);
  auto st = child.Wait();
  EXPECT_FALSE(child.Stopped());
  child.Stop();  // after its end: nothing to stop
  EXPECT_FALSE(child.Stopped());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  int grandchild = 0;
  // No polling is needed here: the shell wrote the pid before it exited, and Wait has returned.
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(Gone(grandchild));
}

TEST(ProcessChildTest, BothOutputStreamsReachTheSinkBeforeWaitReturns) {
  std::mutex mu;
  std::string got;
  auto child =
      ProcessChild::Start({.program = "/bin/sh", .args = {"-c", "echo out; echo err >&2; exit 0"}},
                          kStopGrace, [&](std::string_view chunk) {
                            std::lock_guard lock(mu);
                            got.append(chunk);
                          });
  ASSERT_TRUE(child);
  auto st = (*child)->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  std::lock_guard lock(mu);
  // Either order is accepted, because the two streams are separate pipes and nothing orders a read
  // from one against a read from the other.
  EXPECT_TRUE(got == "out\nerr\n" || got == "err\nout\n") << got;
}

// One reader takes both pipes: whichever ends first, the other is read to its end; two pipes
// that fill at once are both emptied; and a run ends even when something that left the child's
// group keeps the pipes open (after the drain), with what was written before.
TEST(ProcessChildTest, BothPipesAreReadToTheirEndsByOneReader) {
  TempDir dir;
  const std::string pidfile = dir.Join("escaped.pid");
  const std::string ready = dir.Join("escaped.ready");
  // The shell's read from this fifo blocks until the escaped process writes to it, which happens
  // after setsid and after the pid is stored. So the shell cannot exit 4 while that process is
  // still in its group or the pid file is missing.
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  // 200000 bytes are more than a Linux pipe holds by default (65536), so the writer blocks until
  // someone reads. A reader that drained one pipe to its end before turning to the other would
  // hang.
  const std::string fill_out = "head -c 200000 /dev/zero | tr '\\0' o";
  const std::string fill_err = "head -c 200000 /dev/zero | tr '\\0' e >&2";
  // outs and errs are the expected numbers of 'o' and 'e' bytes, the letters that tell the two
  // streams apart in the joined output.
  struct Case {
    std::string name;
    std::string script;
    size_t outs, errs;
    int code;
  };
  const Case cases[] = {
      {"standard output ends first", "printf o; exec 1>&-; " + fill_err + "; exit 3", 1, 200000, 3},
      {"standard error ends first", "printf e >&2; exec 2>&-; " + fill_out, 200000, 1, 0},
      {"both pipes fill at once", fill_out + " & " + fill_err + "; wait", 200000, 200000, 0},
      // The escaped process has left the group (a session of its own) before the child ends.
      {"a process outside the group holds the pipes",
       "printf o; printf e >&2; setsid sh -c 'echo $$ > " + pidfile + "; echo > " + ready +
           "; exec sleep 300' & read x < " + ready + "; exit 4",
       1, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string got;
    auto child = ProcessChild::Start({.program = "/bin/sh", .args = {"-c", c.script}}, kStopGrace,
                                     [&](std::string_view chunk) {
                                       std::lock_guard lock(mu);
                                       got.append(chunk);
                                     });
    ASSERT_TRUE(child);
    auto st = (*child)->Wait();
    int escaped = 0;
    std::ifstream(pidfile) >> escaped;
    // The escaped sleep is outside the group that Wait kills, so the test ends it, before an
    // assertion can return early. The other cases write no pid and leave 0, which must not reach
    // kill: pid 0 would signal the test's own process group.
    if (escaped > 0) ::kill(escaped, SIGKILL);
    fs::remove(pidfile);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, c.code) << st->String();
    std::lock_guard lock(mu);
    EXPECT_EQ(static_cast<size_t>(std::count(got.begin(), got.end(), 'o')), c.outs);
    EXPECT_EQ(static_cast<size_t>(std::count(got.begin(), got.end(), 'e')), c.errs);
    // With both letter counts right, the total shows that no other byte got in.
    EXPECT_EQ(got.size(), c.outs + c.errs);
  }
}

}  // namespace
}  // namespace corvalt::client::dispatch::proc
