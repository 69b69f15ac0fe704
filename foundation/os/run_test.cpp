#include "foundation/os/run.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/os/file.h"
#include "testing/support/eventually.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_dir.h"

namespace corvalt::os {
namespace {

using namespace std::chrono_literals;

// Writes an executable shell script into `dir` and returns its absolute path.
std::string Script(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.Join(name);
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path;
}

// Whether the run succeeded (`want` nullptr) or failed with `want`.
::testing::AssertionResult Outcome(const Status& st, const Error* want) {
  if (want == nullptr) {
    if (st) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed: " << st.error().Message();
  }
  if (st) return ::testing::AssertionFailure() << "succeeded, wanted " << want->Message();
  if (st.error().Is(*want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << st.error().Message() << ", wanted " << want->Message();
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(RunWithLimitTest, OutputAndExit) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string body;
    Stdio stderr_mode;
    size_t max_output;
    bool keep_cut;
    const Error* want_error;  // nullptr: the run succeeds
    std::string want_out;
    std::string want_err;
    int want_code;
    int want_signal;
  };
  const std::vector<Case> cases = {
      {"exit 0, both streams apart", "printf out; printf err >&2", Stdio::kPipe, 64, false, nullptr,
       "out", "err", 0, 0},
      {"non-zero exit is no failure of the run", "printf out; exit 3", Stdio::kNull, 64, false,
       nullptr, "out", "", 3, 0},
      {"standard error dropped", "printf out; printf err >&2", Stdio::kNull, 64, false, nullptr,
       "out", "", 0, 0},
      {"both streams in the order written", "printf a; printf b >&2; printf c", Stdio::kStdout, 64,
       false, nullptr, "abc", "", 0, 0},
      {"output at the bound", "printf 0123456789", Stdio::kNull, 10, false, nullptr, "0123456789",
       "", 0, 0},
      {"output past the bound fails", "printf 0123456789", Stdio::kNull, 8, false,
       &kErrOutputTooLarge, "01234567", "", -1, -1},
      {"standard error past the bound fails", "printf 0123456789 >&2", Stdio::kPipe, 8, false,
       &kErrOutputTooLarge, "", "01234567", -1, -1},
      // A program that never stops writing is stopped at the bound.
      {"endless output", "exec yes", Stdio::kNull, 1 << 16, false, &kErrOutputTooLarge,
       Repeat("y\n", 1 << 15), "", -1, SIGKILL},
      // The rest is read away to the end: the program runs to its own exit.
      {"long output cut where asked", "yes | head -c 300000; exit 4", Stdio::kNull, 4, true,
       nullptr, "y\ny\n", "", 4, 0},
      {"cut output kept where asked", "printf 0123456789; printf abcdefghij >&2", Stdio::kPipe, 4,
       true, nullptr, "0123", "abcd", 0, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string program = Script(dir, "case" + std::to_string(i), c.body);
    RunOutput out;
    const Status st = RunWithLimit(Context::Background(),
                                   {.process = {.program = program, .stderr_mode = c.stderr_mode},
                                    .limit = 10min,
                                    .max_output = c.max_output,
                                    .keep_cut = c.keep_cut},
                                   out);
    EXPECT_TRUE(Outcome(st, c.want_error));
    EXPECT_EQ(out.out, c.want_out);
    EXPECT_EQ(out.err, c.want_err);
    if (c.want_code >= 0) {
      EXPECT_EQ(out.status.code, c.want_code);
    }
    if (c.want_signal >= 0) {
      EXPECT_EQ(out.status.signal, c.want_signal);
    }
  }
}

TEST(RunWithLimitTest, ProgramNotRun) {
  testing::TempDir dir;
  const std::string present = Script(dir, "present", "exit 0");
  const std::string relative =
      std::filesystem::relative(present, std::filesystem::current_path()).string();
  ASSERT_NE(relative.find('/'), std::string::npos);
  struct Case {
    std::string name;
    std::string program;
    bool relative;
  };
  const std::vector<Case> cases = {
      {"missing path", dir.Join("absent"), false},
      {"bare name on no PATH folder", "corvalt-no-such-program", false},
      // It exists, but what a relative path names depends on the folder we run in.
      {"relative path", relative, true},
      {"dot-relative path", "./present", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOutput out;
    const Status st =
        RunWithLimit(Context::Background(),
                     {.process = {.program = c.program}, .limit = 10min, .max_output = 64}, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Is(kErrRelativeProgram), c.relative) << st.error().Message();
    EXPECT_EQ(st.error().Message().rfind("start " + c.program + ": ", 0), 0u)
        << st.error().Message();
    EXPECT_EQ(out.status.code, -1);
  }
}

// Each program first leaves a process of its group behind that holds the output pipe and keeps
// running; however the run ends, that process must end with it.
TEST(RunWithLimitTest, TheWholeGroupEnds) {
  testing::TempDir dir;
  const std::string fifo = dir.Join("ready");
  struct Case {
    std::string name;
    std::string then;  // what the program does after leaving the process behind
    std::chrono::milliseconds limit;
    bool cancel;              // cancelled by the caller once the program says it is ready
    const Error* want_error;  // nullptr: the run succeeds
    std::string want_out;
    int want_signal;
  };
  const std::vector<Case> cases = {
      {"ends by itself", "echo done", 10min, false, nullptr, "done\n", 0},
      {"past its time", "echo started; exec sleep 1000", 2s, false, &kErrDeadlineExceeded,
       "started\n", SIGKILL},
      {"cancelled", "echo started; echo > \"$2\"; exec sleep 1000", 10min, true, &kErrCanceled,
       "started\n", SIGKILL},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string pid_file = dir.Join("left" + std::to_string(i));
    const std::string program =
        Script(dir, "group" + std::to_string(i), "sleep 1000 &\necho $! > \"$1\"\n" + c.then);
    ASSERT_TRUE(!c.cancel || ::mkfifo(fifo.c_str(), 0600) == 0);
    auto caller = Context::Background().WithCancel();
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        // Opening blocks until the program opens the other end: it runs then.
        std::ifstream ready(fifo);
        std::string line;
        std::getline(ready, line);
        caller.cancel();
      });
    }
    RunOutput out;
    const Status st = RunWithLimit(caller.ctx,
                                   {.process = {.program = program, .args = {pid_file, fifo}},
                                    .limit = c.limit,
                                    .max_output = 1 << 10},
                                   out);
    if (canceller.joinable()) canceller.join();
    std::filesystem::remove(fifo);
    EXPECT_TRUE(Outcome(st, c.want_error));
    EXPECT_EQ(out.out, c.want_out);
    EXPECT_EQ(out.status.signal, c.want_signal);
    auto left = ReadFile(pid_file, 64);
    ASSERT_TRUE(left.has_value());
    const int pid = std::stoi(*left);
    // The run saw the end of its output, so the process is ending; only its last steps remain.
    EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessGone(pid); })) << pid;
  }
}

TEST(RunWithLimitTest, EndedCallerStartsNothing) {
  testing::TempDir dir;
  const std::string marker = dir.Join("ran");
  const std::string program = Script(dir, "touch", "touch \"$1\"");
  auto caller = Context::Background().WithCancel();
  caller.cancel();
  RunOutput out;
  const Status st = RunWithLimit(
      caller.ctx, {.process = {.program = program, .args = {marker}}, .limit = 10min}, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kErrCanceled));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace corvalt::os
