#include "corvalt-client/internal/datadir/datadir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/os/file.h"
#include "testing/support/captured_log.h"
#include "testing/support/run_program.h"

namespace corvalt::client::datadir {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Slurp(const std::string& path) {
  auto text = os::ReadFile(path, 1 << 20);
  return text ? *text : "<missing>";
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the process's umask for one test, so the modes checked are the ones asked for and not
// what the umask happened to leave.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(DataDirLayoutTest, EveryPathUnderTheDataDirectory) {
  const Layout l = Resolve("/d");
  const std::pair<const std::string*, std::string> cases[] = {
      {&l.Root, "/d"},
      {&l.ConfigDir, "/d/config"},
      {&l.AgentPropertiesFile, "/d/config/agent.properties"},
      {&l.LogsDir, "/d/logs"},
      {&l.ExecutionLogsDir, "/d/logs/execution-logs"},
      {&l.MobileInspectionLogsDir, "/d/logs/mobile-inspection-logs"},
      {&l.TempDir, "/d/temp"},
      {&l.CacheDir, "/d/cache"},
      {&l.CertsDir, "/d/certs"},
      {&l.PendingExecutionsDir, "/d/pending_executions"},
      {&l.CompletedExecutionsDir, "/d/completed_executions"},
      {&l.IOSPairRecordsDir, "/d/ios-pair-records"},
      {&l.BrowserProfilesDir, "/d/browser-profiles"},
      {&l.ExecutionProfilesDir, "/d/browser-profiles/executions"},
      {&l.VelaroProfilesDir, "/d/browser-profiles/velaro"},
      {&l.ClassesDir, "/d/classes"},
      {&l.CustomClassesDir, "/d/custom_classes"},
      {&l.AdditionalLibsDir, "/d/additional_libs"},
      {&l.UpgradeDir, "/d/upgrade"},
      {&l.ScreenshotsDir, "/d/screenshots"},
      {&l.VideosDir, "/d/videos"},
      {&l.ExtensionsDir, "/d/extensions"},
      {&l.UploadDir, "/d/upload"},
      {&l.StepResultsDir, "/d/test_step_results"},
      {&l.AnalyticsDir, "/d/.analytics"},
      {&l.AgentStarterPidFile, "/d/agent-starter.pid"},
      {&l.NuvoPidFile, "/d/nuvo-browser-agent.pid"},
      {&l.UpgradeManagerPidFile, "/d/agent-upgrade-manager.pid"},
  };
  static_assert(sizeof(Layout) == 28 * sizeof(std::string));
  for (const auto& [field, want] : cases) EXPECT_EQ(*field, want);
  EXPECT_EQ(Resolve("/d/").LogsDir, "/d/logs");
}

TEST(DataDirLayoutTest, EnsureExistsMakesTheFoldersTheClientNeeds) {
  ScopedUmask umask(077);
  testing::TempDir dir;
  const Layout l = Resolve(dir.Join("a/b/data"));
  ASSERT_TRUE(l.EnsureExists());
  for (const auto* d :
       {&l.Root, &l.ConfigDir, &l.LogsDir, &l.ExecutionLogsDir, &l.MobileInspectionLogsDir,
        &l.TempDir, &l.CacheDir, &l.PendingExecutionsDir, &l.CompletedExecutionsDir,
        &l.IOSPairRecordsDir, &l.ExecutionProfilesDir, &l.VelaroProfilesDir, &l.AnalyticsDir,
        &l.BrowserProfilesDir}) {
    SCOPED_TRACE(*d);
    EXPECT_TRUE(fs::is_directory(*d));
    EXPECT_EQ(ModeOf(*d), 0755u);
  }
  // The control server's key lives in certs: nobody else lists or enters it.
  EXPECT_TRUE(fs::is_directory(l.CertsDir));
  EXPECT_EQ(ModeOf(l.CertsDir), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("a")), 0755u);  // missing parents too
  for (const auto* d : {&l.ClassesDir, &l.UpgradeDir, &l.VideosDir, &l.StepResultsDir}) {
    EXPECT_FALSE(fs::exists(*d)) << *d;  // named only
  }

  // Folders that exist keep their mode, but a certs folder left open to others by an earlier
  // release is closed.
  fs::permissions(l.LogsDir, fs::perms(0700));
  fs::permissions(l.CertsDir, fs::perms(0755));
  fs::permissions(l.CacheDir, fs::perms(0750));
  ASSERT_TRUE(l.EnsureExists());
  EXPECT_EQ(ModeOf(l.LogsDir), 0700u);
  EXPECT_EQ(ModeOf(l.CertsDir), 0700u);
  EXPECT_EQ(ModeOf(l.CacheDir), 0750u);
  EXPECT_EQ(ModeOf(l.ConfigDir), 0755u);
}

TEST(DataDirLayoutTest, EnsureExistsStopsAtTheFirstFailure) {
  testing::TempDir dir;
  const Layout l = Resolve(dir.Join("data"));
  fs::create_directories(l.Root);
  WriteText(l.LogsDir, "a file where a folder belongs");
  auto st = l.EnsureExists();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr(l.LogsDir));
  EXPECT_TRUE(fs::is_directory(l.ConfigDir));
  EXPECT_FALSE(fs::exists(l.TempDir));
  EXPECT_FALSE(fs::exists(l.AnalyticsDir));

  // A data directory below a file cannot be made at all.
  const Layout under_file = Resolve(l.LogsDir + "/data");
  EXPECT_FALSE(under_file.EnsureExists());
}

// A folder someone else made between an earlier look (the configuration's) and the start's
// creation is refused like one that was always there, with the one line the configuration's
// check gives.
TEST(DataDirLayoutTest, EnsureExistsRefusesFoldersAnotherUserMade) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing folders to another user needs root";
  }
  constexpr uid_t kNobody = 65534;
  struct Case {
    std::string name;
    std::string theirs;  // relative to the test's folder
  } cases[] = {
      {"the data folder", "shared/data"},
      {"a folder on the way", "shared"},
      {"a folder in it", "shared/data/config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const Layout l = Resolve(dir.Join("shared/data"));
    fs::create_directories(dir.Join(c.theirs));
    ASSERT_EQ(::chown(dir.Join(c.theirs).c_str(), kNobody, -1), 0);
    auto st = l.EnsureExists();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              fmt::format("unsafe data folder: {0} belongs to user 65534, not to user 0 running "
                          "this program (fix: chown 0 {0}, or use a private data folder)",
                          dir.Join(c.theirs)));
    EXPECT_FALSE(fs::exists(l.LogsDir));  // nothing made in it
  }
}

// The owner may move a folder of the data folder to another disk and leave a link in its place:
// the start follows a link of the running user's (or root's) and makes what it needs in the
// folder where it leads, once that is judged as the data folder is. A link of another user's, or
// one to a folder that is not ours alone, stops the start with one line.
TEST(DataDirLayoutTest, EnsureExistsFollowsTheOwnersLinksOnly) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing folders to another user needs root";
  }
  constexpr uid_t kNobody = 65534;
  ScopedUmask umask(077);
  struct Case {
    std::string name;
    std::string folder;  // of the data folder, replaced by a link
    std::string target;  // where the link leads, relative to the test's folder
    bool absolute;       // the link holds the absolute path, else "../<target>"
    mode_t target_mode;  // of the folder made there beforehand; 0: none, the link leads nowhere
    bool link_theirs = false;
    bool target_theirs = false;
    // The error with the link's path as {0} and the target's as {1}; "" when followed.
    std::string want = "";
    std::vector<std::string> made = {};  // in the target, when followed
    mode_t mode_after = 0755;            // of the target, when followed
  };
  const Case cases[] = {
      {.name = "logs, relative",
       .folder = "logs",
       .target = "disk/logs",
       .absolute = false,
       .target_mode = 0700,
       .made = {"execution-logs", "mobile-inspection-logs"},
       .mode_after = 0700},
      {.name = "completed executions, absolute",
       .folder = "completed_executions",
       .target = "disk/done",
       .absolute = true,
       .target_mode = 0755},
      {.name = "certs, narrowed as the folder in its place would be",
       .folder = "certs",
       .target = "disk/certs",
       .absolute = true,
       .target_mode = 0755,
       .mode_after = 0700},
      {.name = "logs, leading nowhere",
       .folder = "logs",
       .target = "disk/new/logs",
       .absolute = false,
       .target_mode = 0,
       .made = {"execution-logs", "mobile-inspection-logs"}},
      {.name = "logs, a link of another user",
       .folder = "logs",
       .target = "disk/logs",
       .absolute = false,
       .target_mode = 0755,
       .link_theirs = true,
       .want = "unsafe data folder: {0} is a link that belongs to user 65534, not to user 0 "
               "running this program (fix: rm {0}, or use a private data folder)"},
      {.name = "completed executions, to a folder of another user",
       .folder = "completed_executions",
       .target = "disk/done",
       .absolute = true,
       .target_mode = 0755,
       .target_theirs = true,
       .want = "unsafe data folder: {1} belongs to user 65534, not to user 0 running this "
               "program (fix: chown 0 {1}, or use a private data folder)"},
      {.name = "logs, to a folder others can write",
       .folder = "logs",
       .target = "disk/logs",
       .absolute = false,
       .target_mode = 0775,
       .want = "unsafe data folder: {1} is writable by group or others (fix: chmod go-w {1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const Layout l = Resolve(dir.Join("data"));
    ASSERT_TRUE(l.EnsureExists());
    const std::string link = l.Root + "/" + c.folder;
    const std::string target = dir.Join(c.target);
    fs::create_directories(dir.Join("disk"));
    ASSERT_EQ(::chmod(dir.Join("disk").c_str(), 0755), 0);
    if (c.target_mode != 0) {
      fs::create_directories(target);
      ASSERT_EQ(::chmod(target.c_str(), c.target_mode), 0);
      if (c.target_theirs) {
        ASSERT_EQ(::chown(target.c_str(), kNobody, -1), 0);
      }
    }
    fs::remove_all(link);
    fs::create_directory_symlink(c.absolute ? target : "../" + c.target, link);
    if (c.link_theirs) {
      ASSERT_EQ(::lchown(link.c_str(), kNobody, -1), 0);
    }

    auto st = l.EnsureExists();
    EXPECT_TRUE(fs::is_symlink(link));
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(fs::is_directory(target));
      EXPECT_EQ(ModeOf(target), c.mode_after);
      for (const auto& sub : c.made) {
        EXPECT_TRUE(fs::is_directory(target + "/" + sub)) << sub;
        EXPECT_EQ(ModeOf(target + "/" + sub), 0755u) << sub;
      }
      EXPECT_TRUE(fs::is_directory(l.AnalyticsDir));  // and the folders after it
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), fmt::format(fmt::runtime(c.want), link, target));
    }
  }
}

// The start's sweep of run payloads never follows a link where the payloads folder belongs, even
// one of the owner's that the start followed: nothing outside the data folder is removed.
TEST(DataDirLayoutTest, ALinkInPlaceOfThePayloadsFolderIsNeverSwept) {
  testing::TempDir dir;
  const Layout l = Resolve(dir.Join("data"));
  ASSERT_TRUE(l.EnsureExists());
  const std::string outside = dir.Join("outside");
  fs::create_directories(outside);
  WriteText(outside + "/4711-0123456789abcdef.json", "not ours");
  fs::remove_all(l.PendingExecutionsDir);
  fs::create_directory_symlink(outside, l.PendingExecutionsDir);

  ASSERT_TRUE(l.EnsureExists());
  EXPECT_EQ(l.RemoveStalePayloads(), 0u);
  EXPECT_EQ(Slurp(outside + "/4711-0123456789abcdef.json"), "not ours");
  EXPECT_TRUE(fs::is_symlink(l.PendingExecutionsDir));
}

TEST(DataDirLayoutTest, StalePayloadsGoAndNothingElse) {
  testing::TempDir dir;
  const Layout l = Resolve(dir.Join("data"));
  ASSERT_TRUE(l.EnsureExists());
  const fs::path pending = l.PendingExecutionsDir;
  WriteText((pending / "4711-0123456789abcdef.json").string(), R"({"token":"t"})");
  WriteText((pending / "4712-0123456789abcdef.json.tmp").string(), "{");
  WriteText((pending / "notes.txt").string(), "mine");
  fs::create_directories(pending / "folder.json");
  // A link is removed as a link: what it names stays.
  WriteText(dir.Join("elsewhere.json"), "keep");
  fs::create_symlink(dir.Join("elsewhere.json"), pending / "link.json");

  EXPECT_EQ(l.RemoveStalePayloads(), 3u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(pending)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"folder.json", "notes.txt"}));
  EXPECT_TRUE(fs::exists(dir.Join("elsewhere.json")));
  EXPECT_EQ(l.RemoveStalePayloads(), 0u);

  // No folder: nothing to do.
  EXPECT_EQ(Resolve(dir.Join("none")).RemoveStalePayloads(), 0u);
}

TEST(DataDirLayoutTest, ExecutionLogFileKeepsEveryValueInsideItsFolder) {
  const Layout l = Resolve("/d");
  struct Case {
    std::string tenant, run, result, want;
  };
  const Case cases[] = {
      {"acme_01", "6f1c-22", "env.7", "acme_01/run-6f1c-22/test-device-result-env.7.log"},
      {"", "", "", "unknown/run-unknown/test-device-result-unknown.log"},
      {"..", "..", ".", "%2E%2E/run-%2E%2E/test-device-result-%2E.log"},
      {".", "a/../../b", "x\\y", "%2E/run-a%2F..%2F..%2Fb/test-device-result-x%5Cy.log"},
      {"t n", "100%", "\xC3\xA9", "t%20n/run-100%25/test-device-result-%C3%A9.log"},
      {std::string("a\0b", 3), "r", "e", "a%00b/run-r/test-device-result-e.log"},
      // Values that are still no file name: a bounded prefix and the value's digest.
      {std::string(10000, 'a'), "1", "2",
       std::string(40, 'a') + "~27dd1f61b867b6a0/run-1/test-device-result-2.log"},
      // The cut never splits an escape: "%C3" would not fit whole at byte 40.
      {std::string(38, 'a') + [] {
         std::string e;
         for (int i = 0; i < 30; ++i) e += "\xC3\xA9";
         return e;
       }(),
       "1", "2", std::string(38, 'a') + "~aae6c56a1555d992/run-1/test-device-result-2.log"},
      {"con", "1", "2", "con~1143da2bc54c495c/run-1/test-device-result-2.log"},
      {"Nul.txt", "1", "2", "Nul.txt~89b240411e1d32bb/run-1/test-device-result-2.log"},
      {"lpt9", "1", "2", "lpt9~06f4d3cdc0a1618c/run-1/test-device-result-2.log"},
      {"acme.", "1", "2", "acme.~fb97486b1225cfac/run-1/test-device-result-2.log"},
      {"console", "com", "lpt", "console/run-com/test-device-result-lpt.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(l.ExecutionLogFile(c.tenant, c.run, c.result), "/d/logs/execution-logs/" + c.want);
  }
  EXPECT_FALSE(fs::exists("/d"));  // nothing created
}

class DataDirPidFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Join("agent-starter.pid"); }
  testing::TempDir dir_;
  testing::CapturedLog log_;
};

TEST_F(DataDirPidFileTest, FreshFileHoldsTheOwnId) {
  ScopedUmask umask(077);
  ASSERT_TRUE(CreatePidFile(Path(), log_.logger));
  EXPECT_EQ(Slurp(Path()), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(ModeOf(Path()), 0644u);
  const auto created = log_.Entries("pid file created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["pid"], ::getpid());
  EXPECT_EQ(created[0]["file"], Path());
  EXPECT_EQ(log_.Count("stale pid file, overwriting"), 0u);
  EXPECT_TRUE(PidFileLive(Path()));
}

TEST_F(DataDirPidFileTest, ExistingFile) {
  struct Case {
    std::string name;
    std::string content;
    bool fails;
    bool stale_notice;
  };
  // Beyond any kernel's pid_max, so certainly not running.
  const std::string dead = "2147483646";
  const std::string parent = std::to_string(::getppid());
  const Case cases[] = {
      {"ended process", dead + "\n", false, true},
      {"own id left by an earlier start", std::to_string(::getpid()), false, true},
      {"garbage", "not a pid", false, false},
      {"empty", "", false, false},
      {"running process of any program", " " + parent + " \n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    WriteText(Path(), c.content);
    auto st = CreatePidFile(Path(), log.logger);
    if (c.fails) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "an agent instance is already running (pid " + parent + ")");
      EXPECT_EQ(Slurp(Path()), c.content);
      EXPECT_EQ(log.Count("pid file created"), 0u);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Slurp(Path()), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(log.Count("stale pid file, overwriting"), c.stale_notice ? 1u : 0u);
  }
}

TEST_F(DataDirPidFileTest, WriteFailure) {
  auto st = CreatePidFile(dir_.Join("missing/agent-starter.pid"), log_.logger);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("write pid file: ", 0), 0u) << st.error().Message();
}

// Starts at the same moment: exactly one takes the file and every other one is refused, naming
// the holder; the file names the holder, never a start that lost and went away again.
TEST_F(DataDirPidFileTest, SimultaneousStartsLeaveExactlyOneInstance) {
  constexpr int kStarts = 16;
  std::vector<std::optional<os::LockedFile>> held(kStarts);
  std::vector<std::string> refused(kStarts);
  std::atomic<int> ready{0};
  {
    std::vector<std::jthread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kStarts) std::this_thread::yield();
        auto lock = CreatePidFile(Path(), log_.logger);
        if (lock) {
          held[i] = std::move(*lock);
        } else {
          refused[i] = lock.error().Message();
        }
      });
    }
  }
  const std::string self = std::to_string(::getpid());
  int holders = 0;
  for (int i = 0; i < kStarts; ++i) {
    if (held[i]) {
      ++holders;
    } else {
      EXPECT_EQ(refused[i], "an agent instance is already running (pid " + self + ")");
    }
  }
  EXPECT_EQ(holders, 1);
  EXPECT_EQ(Slurp(Path()), self + "\n");

  // Removed and given up by its holder at the stop, the file is free for the next start.
  DeletePidFile(Path(), log_.logger);
  held.clear();
  auto next = CreatePidFile(Path(), log_.logger);
  EXPECT_TRUE(next) << next.error().Message();
}

TEST_F(DataDirPidFileTest, ReadPid) {
  struct Case {
    std::optional<std::string> content;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"42\n", 42},           {" \t42\r\n", 42},     {std::nullopt, std::nullopt},
      {"4 2", std::nullopt},  {"42x", std::nullopt}, {"", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<no file>"));
    fs::remove(Path());
    if (c.content) WriteText(Path(), *c.content);
    auto pid = ReadPid(Path());
    ASSERT_EQ(pid.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*pid, *c.want);
    }
  }
}

TEST_F(DataDirPidFileTest, LivenessOfExactIds) {
  struct Case {
    int64_t pid;
    bool alive;
  };
  const Case cases[] = {
      {::getpid(), true},
      {::getppid(), true},
      {1, true},   // not ours to signal (EPERM) still counts as running
      {0, false},  // would address our own process group
      {-1, false},
      {2147483646, false},
      {int64_t{INT_MAX} + 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProcessAlive(c.pid), c.alive) << c.pid;
  WriteText(Path(), "2147483646\n");
  EXPECT_FALSE(PidFileLive(Path()));
  EXPECT_FALSE(PidFileLive(dir_.Join("absent.pid")));
}

TEST_F(DataDirPidFileTest, Delete) {
  WriteText(Path(), "1\n");
  DeletePidFile(Path(), log_.logger);
  EXPECT_FALSE(fs::exists(Path()));
  ASSERT_EQ(log_.Count("pid file deleted"), 1u);
  EXPECT_EQ(log_.Entries("pid file deleted")[0]["file"], Path());

  DeletePidFile(Path(), log_.logger);
  const auto failed = log_.Entries("failed to delete pid file");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "warn");
  EXPECT_EQ(failed[0]["file"], Path());
  EXPECT_TRUE(failed[0].contains("error"));
}

class InstallRootSetupTest : public ::testing::Test {
 protected:
  InstallRootSetupTest() {
    fs::create_directories(Root());
    fs::create_directories(Data());
  }
  std::string Root() const { return dir_.Join("root"); }
  std::string Data() const { return dir_.Join("data"); }
  std::string Link() const { return Root() + "/agent_data"; }
  testing::TempDir dir_;
  testing::CapturedLog log_;
};

TEST_F(InstallRootSetupTest, FreshInstallRoot) {
  ScopedUmask umask(077);
  datadir::Setup(Root(), Data(), "9.1.5", log_.logger);
  EXPECT_TRUE(fs::is_symlink(Link()));
  EXPECT_EQ(fs::read_symlink(Link()), Data());
  EXPECT_EQ(Slurp(Root() + "/.datadir"), Data());
  EXPECT_EQ(ModeOf(Root() + "/.datadir"), 0644u);
  EXPECT_EQ(Slurp(Root() + "/.quarantine-cleared"), "9.1.5");
  EXPECT_EQ(ModeOf(Root() + "/.quarantine-cleared"), 0644u);
  EXPECT_TRUE(log_.sink->Lines().empty());
}

TEST_F(InstallRootSetupTest, AnythingAlreadyAtTheLinkIsLeftAlone) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"plain folder", [&] { fs::create_directory(Link()); },
       [&] { EXPECT_FALSE(fs::is_symlink(Link())); }},
      {"broken link", [&] { fs::create_directory_symlink(dir_.Join("gone"), Link()); },
       [&] { EXPECT_EQ(fs::read_symlink(Link()), dir_.Join("gone")); }},
      {"link elsewhere", [&] { fs::create_directory_symlink(Root(), Link()); },
       [&] { EXPECT_EQ(fs::read_symlink(Link()), Root()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Link());
    c.make();
    datadir::Setup(Root(), Data(), "9.1.5", log_.logger);
    c.check();
  }
  EXPECT_EQ(log_.Count("failed to create data directory shortcut"), 0u);
}

TEST_F(InstallRootSetupTest, VersionMarker) {
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"9.1.5\n", "9.1.5\n"},  // same version once trimmed: nothing to do
      {"9.1.4", "9.1.5"},
      {"", "9.1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    WriteText(Root() + "/.quarantine-cleared", c.before);
    datadir::Setup(Root(), Data(), "9.1.5", log_.logger);
    EXPECT_EQ(Slurp(Root() + "/.quarantine-cleared"), c.after);
  }
}

TEST_F(InstallRootSetupTest, FailuresAreOnlyLogged) {
  const std::string root = dir_.Join("no-such-root");
  datadir::Setup(root, Data(), "9.1.5", log_.logger);
  EXPECT_EQ(log_.Count("failed to create data directory shortcut"), 1u);
  const auto marker = log_.Entries("could not write the data dir marker");
  ASSERT_EQ(marker.size(), 1u);
  EXPECT_EQ(marker[0]["level"], "debug");
  EXPECT_EQ(marker[0]["path"], root + "/.datadir");
  EXPECT_EQ(log_.Count("could not write the attribute marker"), 1u);
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace corvalt::client::datadir
