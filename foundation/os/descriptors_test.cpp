// A program raises its soft limit of open files to the hard one as it starts: descriptors past
// the soft limit it was started with can then be made, while the programs it starts get that
// soft limit back.
#include "foundation/os/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "foundation/base/context.h"
#include "foundation/os/process.h"
#include "foundation/os/run.h"
#include "testing/support/descriptor_limit.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace corvalt::os::descriptors_test {
namespace {

using namespace std::chrono_literals;

// Ends the process that ran a scenario: status 1 when a check failed in it, each failure written
// on standard error, which is all that a death test shows of the process.
[[noreturn]] void ExitWithTheFailures() {
  const ::testing::TestResult* result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result->GetTestPartResult(i);
    if (!part.failed()) continue;
    std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?",
                 part.line_number(), part.message());
  }
  std::fflush(nullptr);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Runs `scenario` in a process of its own, this test program started afresh for it (a death test
// that executes the program again), and passes when nothing failed there. The first raise is
// remembered for the rest of a process: made in the test program itself, it would reach the
// children of every test after it.
void InAProcessOfItsOwn(const std::function<void()>& scenario) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        scenario();
        ExitWithTheFailures();
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(DescriptorLimit, RaiseTakesTheSoftLimitToTheHardOne) {
  auto start = CurrentDescriptorLimit();
  ASSERT_TRUE(start) << start.error().Message();
  const uint64_t hard = start->hard;
  if (hard < 256) GTEST_SKIP() << "the hard limit of open files is " << hard;
  struct Case {
    const char* name;
    uint64_t soft;
  };
  const Case cases[] = {
      {"the usual soft limit below the hard one", 64},
      {"at the hard one already", hard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InAProcessOfItsOwn([&] {
      corvalt::testing::LowDescriptorLimit low(c.soft);
      auto raised = RaiseDescriptorLimit();
      ASSERT_TRUE(raised) << raised.error().Message();
      EXPECT_EQ(raised->soft, hard);
      EXPECT_EQ(raised->hard, hard);
      auto now = CurrentDescriptorLimit();
      ASSERT_TRUE(now) << now.error().Message();
      EXPECT_EQ(now->soft, hard);
      EXPECT_EQ(now->hard, hard);
      // A number past the low limit is there for the taking.
      const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(null, 0);
      const int past = ::fcntl(null, F_DUPFD_CLOEXEC, 200);
      EXPECT_GE(past, 200);
      if (past >= 0) ::close(past);
      ::close(null);
    });
  }
}

// Each way of the process layer to start a program: the program runs `script` with sh, and what
// it wrote on its standard output comes back.
using StartChild = std::function<std::string(const std::string& script)>;

std::string ThroughStart(const std::string& script) {
  auto p = Process::Start({.program = "sh", .args = {"-c", script}, .stdout_mode = Stdio::kPipe});
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return "";
  std::string out;
  const Status read = ReadOutput(*(*p)->Stdout(), 256, out);
  EXPECT_TRUE(read) << read.error().Message();
  auto st = (*p)->Wait();
  EXPECT_TRUE(st && st->Success());
  return out;
}

std::string ThroughStartDetached(const std::string& script) {
  const corvalt::testing::TempDir dir("corvalt-descriptors");
  const std::string answer = dir.Join("answer");
  // Nobody waits for a detached child: its answer appears whole, by a rename.
  auto pid = StartDetached({.program = "sh",
                            .args = {"-c", fmt::format("({}) > '{}.part' && mv '{}.part' '{}'",
                                                       script, answer, answer, answer)}});
  EXPECT_TRUE(pid) << pid.error().Message();
  if (!pid) return "";
  EXPECT_TRUE(corvalt::testing::Eventually([&] { return std::filesystem::exists(answer); }));
  std::ifstream in(answer);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ThroughRunWithLimit(const std::string& script) {
  RunOutput out;
  const Status st = RunWithLimit(
      Context::Background(),
      {.process = {.program = "sh", .args = {"-c", script}}, .limit = 10min, .max_output = 256},
      out);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(out.status.Success()) << out.status.String();
  return out.out;
}

// Whatever we raised for ourselves, a program we start gets the soft limit we were started with
// (one that waits with select() or closes every number below its limit as it starts needs it)
// and our hard limit, while we keep ours.
TEST(DescriptorLimit, ChildrenGetTheSoftLimitWeWereStartedWith) {
  auto start = CurrentDescriptorLimit();
  ASSERT_TRUE(start) << start.error().Message();
  const uint64_t hard = start->hard;
  if (hard < 256) GTEST_SKIP() << "the hard limit of open files is " << hard;
  // What we are started with: below the hard limit, however this test program was started.
  const uint64_t low = std::min<uint64_t>(1024, hard / 2);
  struct Case {
    const char* name;
    StartChild start;
    uint64_t lowered_to;  // what we set for ourselves after the raise; 0: nothing
    bool raised_again;
    uint64_t want_soft;  // the child's
  };
  const Case cases[] = {
      {"a started process", ThroughStart, 0, false, low},
      {"a detached process", ThroughStartDetached, 0, false, low},
      {"a run to its end", ThroughRunWithLimit, 0, false, low},
      // Never above ours: a limit we lowered on purpose is what the child gets.
      {"ours lowered below it since", ThroughStart, low / 2, false, low / 2},
      // Only the first raise tells what we were started with.
      {"ours lowered and raised again", ThroughStart, low / 2, true, low},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InAProcessOfItsOwn([&] {
      rlimit files{.rlim_cur = low, .rlim_max = hard};
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
      EXPECT_EQ(DescriptorLimitForChildren(), std::nullopt);
      auto raised = RaiseDescriptorLimit();
      ASSERT_TRUE(raised) << raised.error().Message();
      ASSERT_EQ(raised->soft, hard);
      EXPECT_EQ(DescriptorLimitForChildren(), low);
      uint64_t ours = hard;
      if (c.lowered_to != 0) {
        files.rlim_cur = ours = c.lowered_to;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
      }
      if (c.raised_again) {
        ASSERT_TRUE(RaiseDescriptorLimit());
        ours = hard;
      }
      EXPECT_EQ(c.start("echo $(ulimit -Sn) $(ulimit -Hn)"),
                fmt::format("{} {}\n", c.want_soft, hard));
      auto now = CurrentDescriptorLimit();
      ASSERT_TRUE(now) << now.error().Message();
      EXPECT_EQ(now->soft, ours);
      EXPECT_EQ(now->hard, hard);
    });
  }
}

}  // namespace
}  // namespace corvalt::os::descriptors_test
