#include "foundation/os/procinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/os/process.h"

namespace corvalt::os {
namespace {

using namespace std::chrono_literals;

TEST(ProcInfoTest, ProgramAndStartOfAProcess) {
  const auto before = std::chrono::system_clock::now();
  auto p = Process::Start({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(p) << p.error().Message();
  const int pid = (*p)->Pid();

  auto exe = ProcessExecutable(pid);
  ASSERT_TRUE(exe);
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "sleep");
  EXPECT_TRUE(std::filesystem::path(*exe).is_absolute());
  EXPECT_EQ(ProcessExecutable(::getpid()), std::filesystem::read_symlink("/proc/self/exe"));

  auto started = ProcessStartedAt(pid);
  ASSERT_TRUE(started);
  // The start is read to a hundredth of a second.
  EXPECT_GE(*started, before - 50ms);
  EXPECT_LE(*started, std::chrono::system_clock::now() + 50ms);

  ASSERT_TRUE((*p)->KillGroup());
  EXPECT_FALSE(ProcessExecutable(pid));
  EXPECT_FALSE(ProcessStartedAt(pid));
  EXPECT_FALSE(ProcessExecutable(0));
  EXPECT_FALSE(ProcessStartedAt(-1));
}

}  // namespace
}  // namespace corvalt::os
