#include "corvalt-client/internal/javamode/orphans.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/os/process.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/run_program.h"

namespace corvalt::client::javamode {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::Eventually;

bool Contains(const std::vector<int>& v, int x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Running (a zombie has ended).
bool Running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// A copy of `sleep` under another name: its executable then has that name.
std::string Program(const testing::TempDir& dir, const std::string& name) {
  const std::string path = dir.Join(name);
  fs::copy_file("/bin/sleep", path);
  fs::permissions(path, fs::perms(0755));
  return path;
}

TEST(OrphanSweepTest, EndsOnlyAdoptedAutomationProgramsAndReapsOnlyAdoptedChildren) {
  ASSERT_TRUE(BecomeSubreaper());
  testing::TempDir dir;
  const std::string adb = Program(dir, "adb");
  const std::string other = Program(dir, "other-tool");
  const std::string member_file = dir.Join("member");
  testing::CapturedLog log;

  // An adb of our own: its handle owns it; neither the sweep nor the reaper touch it.
  auto own = os::Process::Start({.program = adb, .args = {"1000"}});
  ASSERT_TRUE(own);
  // A shell that leaves behind an adb, another program, and an adb leading a group of its own
  // whose member, like the adb, ignores SIGTERM.
  const std::string script =
      "\"$0\" 1000 >/dev/null 2>&1 & echo $!\n"
      "\"$1\" 1000 >/dev/null 2>&1 & echo $!\n"
      "setsid sh -c 'trap \"\" TERM; sleep 1000 & echo $! > \"$1\"; exec \"$0\" 1000' "
      "\"$0\" \"$2\" >/dev/null 2>&1 & echo $!\n";
  auto out = testing::RunProgram({.program = "sh",
                                  .args = {"-c", script, adb, other, member_file},
                                  .stdout_mode = os::Stdio::kPipe});
  ASSERT_TRUE(out);
  std::istringstream pids(out->out);
  int orphan_adb = 0, orphan_other = 0, leader_adb = 0, member = 0;
  pids >> orphan_adb >> orphan_other >> leader_adb;
  ASSERT_GT(leader_adb, 0) << out->out;
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(member_file);
    return static_cast<bool>(in >> member) && ExecutableName(leader_adb) == "adb";
  }));
  auto adopted = os::AdoptedChildren();
  for (int pid : {orphan_adb, orphan_other, leader_adb}) EXPECT_TRUE(Contains(adopted, pid)) << pid;
  EXPECT_FALSE(Contains(adopted, (*own)->Pid()));

  auto ended = CleanupOrphans(log.logger, 300ms);
  std::sort(ended.begin(), ended.end());
  std::vector<int> want = {orphan_adb, leader_adb};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ended, want);
  EXPECT_NE(::kill(orphan_adb, 0), 0);  // ended and reaped
  EXPECT_NE(::kill(leader_adb, 0), 0);
  // The group went with its leader; the member, adopted in turn, is reaped once it has ended.
  EXPECT_TRUE(Eventually([&] {
    (void)os::ReapEndedAdoptedChildren();
    return ::kill(member, 0) != 0;
  }));
  EXPECT_TRUE(Running(orphan_other));
  EXPECT_TRUE((*own)->Alive());
  EXPECT_EQ(log.Count("cleaning up orphaned automation processes"), 1u);
  auto ending = log.Entries("ending orphaned automation process");
  ASSERT_EQ(ending.size(), 2u);
  EXPECT_EQ(ending[0]["image"], "adb");

  // An ended child of our own keeps its exit status for its handle; an adopted one is reaped.
  auto quick = os::Process::Start({.program = "sh", .args = {"-c", "exit 7"}});
  ASSERT_TRUE(quick);
  auto exited = (*quick)->WaitExitedFor(30s);
  ASSERT_TRUE(exited && *exited);
  ::kill(orphan_other, SIGKILL);
  std::vector<int> reaped;
  ASSERT_TRUE(Eventually([&] {
    for (int pid : os::ReapEndedAdoptedChildren()) reaped.push_back(pid);
    return Contains(reaped, orphan_other);
  }));
  EXPECT_FALSE(Contains(reaped, (*quick)->Pid()));
  auto status = (*quick)->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
  EXPECT_TRUE((*own)->KillGroup());
}

}  // namespace
}  // namespace corvalt::client::javamode
