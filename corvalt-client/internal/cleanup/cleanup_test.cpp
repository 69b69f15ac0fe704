#include "corvalt-client/internal/cleanup/cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "foundation/json/nlohmann.h"
#include "foundation/os/host.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// A fixed "now" on a whole second, so cutoffs compare exactly with file times; near the real
// time, so entries the test creates without setting their time count as fresh.
const SysTime kNow =
    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1h;
const SysTime kCutoff = kNow - 7 * 24h;

struct Capture {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink,
                                                 log::AtomicLevel(log::Level::kDebug)}}}};
  // "path" of every entry with this message.
  std::vector<std::string> Paths(const std::string& msg) const {
    std::vector<std::string> out;
    for (const auto& line : sink->Lines()) {
      auto e = nlohmann::json::parse(line);
      if (e["msg"] == msg) out.push_back(e.value("path", ""));
    }
    return out;
  }
};

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_.Clear();  // empty again for each SetUp, under the same name
    fs::create_directories(base_ / "data");
    fs::create_directories(base_ / "home");
    cfg_.ExecutionMode = "go";
    cfg_.DataRetentionDays = 7;
    cfg_.DataDir = (base_ / "data").string();
    cfg_.Home = (base_ / "home").string();
    layout_ = datadir::Resolve(cfg_.DataDir);
  }

  // A file (with its parents) whose modification time is `mod`.
  fs::path File(const fs::path& path, SysTime mod) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    SetTime(path, mod);
    return path;
  }
  fs::path Dir(const fs::path& path, SysTime mod) {
    fs::create_directories(path);
    SetTime(path, mod);
    return path;
  }
  static void SetTime(const fs::path& path, SysTime mod) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(mod));
  }

  void Sweep(Options o = {}) {
    if (!o.now) o.now = [] { return kNow; };
    auto c = New(cfg_, cap_.logger, std::move(o));
    // Start runs one sweep at once, which the stop may cut short; a whole sweep follows.
    ASSERT_TRUE(c->Start(Context::Background()));
    ASSERT_TRUE(c->Stop(Context::Background()));
    c->Sweep(cfg_, layout_);
  }

  corvalt::testing::TempDir base_{"cleanup-test"};
  config::Config cfg_;
  datadir::Layout layout_;
  Capture cap_;
};

TEST_F(CleanupTest, EnabledOnlyInGoModesWithPositiveRetention) {
  struct Case {
    std::string mode;
    int64_t days;
    bool want;
  } cases[] = {{"go", 7, true},  {"both", 1, true},   {" GO ", 7, true},  {"java", 7, false},
               {"go", 0, false}, {"both", -1, false}, {"bogus", 7, false}};
  Cleaner c(config::Config{}, log::Logger());
  for (const auto& tc : cases) {
    config::Config cfg;
    cfg.ExecutionMode = tc.mode;
    cfg.DataRetentionDays = tc.days;
    EXPECT_EQ(c.Enabled(cfg, {}), tc.want) << tc.mode << " " << tc.days;
  }
  EXPECT_EQ(c.Name(), "cleanup");
}

TEST_F(CleanupTest, ArtifactsOlderThanCutoffGoFoldersStay) {
  auto at_cutoff =
      File(fs::path(layout_.CompletedExecutionsDir) / "t1" / "run-1" / "a.json", kCutoff);
  auto older =
      File(fs::path(layout_.CompletedExecutionsDir) / "t1" / "run-2" / "b.json", kCutoff - 1s);
  auto fresh = File(fs::path(layout_.CompletedExecutionsDir) / "c.json", kNow);
  auto nested =
      File(fs::path(layout_.ExecutionLogsDir) / "tenant" / "run-9" / "test-device-result-1.log",
           kCutoff - 48h);
  // Old folders are never removed, even when they end up empty.
  Dir(fs::path(layout_.ExecutionLogsDir) / "tenant" / "run-9", kCutoff - 100h);
  Dir(fs::path(layout_.ExecutionLogsDir) / "empty-old", kCutoff - 100h);

  Sweep();

  EXPECT_TRUE(fs::exists(at_cutoff));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_TRUE(fs::is_directory(older.parent_path()));
  EXPECT_TRUE(fs::is_directory(nested.parent_path()));
  EXPECT_TRUE(fs::is_directory(fs::path(layout_.ExecutionLogsDir) / "empty-old"));
  EXPECT_TRUE(cap_.Paths("cleanup remove failed").empty());
}

TEST_F(CleanupTest, ArtifactWalkRemovesLinksNotTheirTargets) {
  auto outside = File(base_ / "outside" / "keep.txt", kCutoff - 100h);
  Dir(base_ / "outside", kCutoff - 100h);
  fs::create_directories(layout_.ExecutionLogsDir);
  auto link = fs::path(layout_.ExecutionLogsDir) / "linked";
  fs::create_directory_symlink(base_ / "outside", link);  // the link itself is brand new

  // A fresh link stays, and the walk does not enter it to age what lies behind it.
  Sweep();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(outside));
}

// Each sweep root (and each folder above one) may be a link planted to an outside folder full of
// old files; nothing behind such a link is touched, and the sweep of the other roots goes on.
TEST_F(CleanupTest, LinkedRootsAreSkippedAndNothingOutsideIsRemoved) {
  const SysTime old = kNow - 40 * 24h;
  const fs::path data = base_ / "data";
  const fs::path profiles = layout_.BrowserProfilesDir;
  struct Case {
    std::string name;
    fs::path link;     // made a link to an outside folder
    fs::path outside;  // an old file there, as the sweep would see it through the link
    std::vector<std::string> reported;  // the roots named in the warnings
  } cases[] = {
      {"completed executions",
       layout_.CompletedExecutionsDir,
       "t1/run-1/a.json",
       {layout_.CompletedExecutionsDir}},
      {"execution logs",
       layout_.ExecutionLogsDir,
       "tenant/run-1/x.log",
       {layout_.ExecutionLogsDir}},
      {"logs folder above the execution logs",
       layout_.LogsDir,
       "execution-logs/t/run-1/x.log",
       {layout_.ExecutionLogsDir}},
      {"execution profiles",
       layout_.ExecutionProfilesDir,
       "chrome/p-old/Prefs",
       {layout_.ExecutionProfilesDir}},
      {"owner's temp folder",
       fs::path(layout_.VelaroProfilesDir) / "v1" / "temp",
       "t-old/Prefs",
       {(fs::path(layout_.VelaroProfilesDir) / "v1" / "temp").string()}},
      {"browser profiles folder",
       profiles,
       "velaro/v1/temp/t-old/Prefs",
       {layout_.ExecutionProfilesDir, layout_.VelaroProfilesDir}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    cap_ = Capture();
    const fs::path outside = base_ / "outside";
    auto victim = File(outside / c.outside, old);
    // Every folder of the outside tree is old too, so that a profile sweep would take it.
    for (fs::path p = victim.parent_path(); p != base_; p = p.parent_path()) SetTime(p, old);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(outside, c.link);
    // An old file in a root that is not linked still goes (when the link is not above it).
    auto own_old = File(data / "completed_executions" / "own" / "old.json", old);

    Sweep();

    EXPECT_TRUE(fs::exists(victim));
    EXPECT_TRUE(fs::is_symlink(c.link));
    // The start's own sweep may or may not have reached a root before the stop cut it short, so
    // a root can be named once or twice; each named root counts once.
    auto warned = cap_.Paths("cleanup skips a folder reached through a symbolic link");
    std::vector<std::string> once;
    for (auto& w : warned) {
      if (std::find(once.begin(), once.end(), w) == once.end()) once.push_back(std::move(w));
    }
    EXPECT_EQ(once, c.reported);
    if (c.link != fs::path(layout_.CompletedExecutionsDir)) {
      EXPECT_FALSE(fs::exists(own_old));
      EXPECT_EQ(cap_.Paths("cleanup removed"), std::vector<std::string>{own_old.string()});
    }
  }
}

// Links inside the roots are removed as links (when old) or left (when fresh); what they point
// to stays either way.
TEST_F(CleanupTest, InnerLinksNeverLeadOutside) {
  const SysTime old = kNow - 40 * 24h;
  const fs::path outside = base_ / "outside";
  auto f1 = File(outside / "deep" / "a.txt", old);
  auto f2 = File(outside / "b.txt", old);
  for (auto p : {outside / "deep", outside}) SetTime(p, old);
  const fs::path exec = layout_.ExecutionProfilesDir;
  const fs::path logs = layout_.ExecutionLogsDir;
  fs::create_directories(exec / "chrome");
  fs::create_directories(fs::path(layout_.VelaroProfilesDir) / "v1" / "temp");
  fs::create_directories(logs / "t");
  // A browser folder, a profile, an owner folder and a log folder that are links.
  fs::create_directory_symlink(outside, exec / "firefox");
  fs::create_directory_symlink(outside, exec / "chrome" / "p-linked");
  fs::create_directory_symlink(outside, fs::path(layout_.VelaroProfilesDir) / "v2");
  fs::create_directory_symlink(outside, logs / "t" / "run-linked");
  // An old link to a single file goes as a link.
  auto file_link = logs / "t" / "old-link.log";
  fs::create_symlink(f2, file_link);
  struct ::timespec times[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(old), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file_link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  Sweep();

  EXPECT_TRUE(fs::exists(f1));
  EXPECT_TRUE(fs::exists(f2));
  EXPECT_TRUE(fs::is_symlink(exec / "firefox"));
  EXPECT_TRUE(fs::is_symlink(exec / "chrome" / "p-linked"));
  EXPECT_TRUE(fs::is_symlink(fs::path(layout_.VelaroProfilesDir) / "v2"));
  EXPECT_TRUE(fs::is_symlink(logs / "t" / "run-linked"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(file_link)));
  EXPECT_EQ(cap_.Paths("cleanup removed"), std::vector<std::string>{file_link.string()});
  EXPECT_TRUE(cap_.Paths("cleanup skips a folder reached through a symbolic link").empty());
}

TEST_F(CleanupTest, StaleProfilesRemovedWholeFilesBesideThemIgnored) {
  const fs::path exec = layout_.ExecutionProfilesDir;
  auto old_profile = Dir(exec / "chrome" / "p-old", kCutoff - 1s);
  File(old_profile / "Default" / "Prefs", kNow);  // fresh content does not save an old folder
  SetTime(old_profile, kCutoff - 1s);
  auto new_profile = Dir(exec / "chrome" / "p-new", kNow);
  auto loose_file = File(exec / "stray.txt", kCutoff - 100h);
  auto browser_file = File(exec / "chrome" / "old.lock", kCutoff - 100h);
  auto velaro_old =
      Dir(fs::path(layout_.VelaroProfilesDir) / "v1" / "temp" / "t-old", kCutoff - 1h);
  auto velaro_other =
      Dir(fs::path(layout_.VelaroProfilesDir) / "v1" / "keep" / "k-old", kCutoff - 1h);

  Sweep();

  EXPECT_FALSE(fs::exists(old_profile));
  EXPECT_TRUE(fs::exists(new_profile));
  EXPECT_TRUE(fs::exists(loose_file));
  EXPECT_TRUE(fs::exists(browser_file));
  EXPECT_FALSE(fs::exists(velaro_old));
  EXPECT_TRUE(fs::exists(velaro_other));
  EXPECT_TRUE(fs::is_directory(exec / "chrome"));
  auto removed = cap_.Paths("removed stale browser profile");
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = {old_profile.string(), velaro_old.string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
}

TEST_F(CleanupTest, UpgradeWorkspacesKeptWhileManagerRuns) {
  auto ws = Dir(base_ / "data" / "upgrade-workspace-123", kNow);  // age does not matter
  auto other = Dir(base_ / "data" / "upgrade-other", kCutoff - 100h);
  fs::create_directories(fs::path(layout_.UpgradeManagerPidFile).parent_path());
  std::ofstream(layout_.UpgradeManagerPidFile) << os::CurrentProcessId() << "\n";

  Sweep(Options{.now = [] { return kNow; }});  // the real liveness test: this process is alive
  EXPECT_TRUE(fs::exists(ws));

  fs::remove(layout_.UpgradeManagerPidFile);  // the manager has ended
  Sweep(Options{.now = [] { return kNow; }});
  EXPECT_FALSE(fs::exists(ws));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(cap_.Paths("removed stale upgrade workspace"), std::vector<std::string>{ws.string()});
}

TEST_F(CleanupTest, LegacyProfileLinkGoesItsTargetStays) {
  // The user's own files, reached through a link that an old install's name pattern matches.
  auto target = base_ / "users-files";
  auto f1 = File(target / "a.txt", kCutoff - 100h);
  auto f2 = File(target / "sub" / "b.txt", kCutoff - 100h);
  auto link = base_ / "home" / ".GOOGLECHROME-x";
  fs::create_directory_symlink(target, link);
  auto edge = Dir(base_ / "home" / ".MICROSOFTEDGE", kNow);
  File(edge / "Local State", kNow);
  auto safari = File(base_ / "home" / ".SAFARIcache", kNow);
  auto unrelated = Dir(base_ / "home" / ".config", kCutoff - 100h);
  auto lower = Dir(base_ / "home" / ".googlechrome", kCutoff - 100h);  // case matters

  Sweep();

  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(f1));
  EXPECT_TRUE(fs::exists(f2));
  EXPECT_FALSE(fs::exists(edge));
  EXPECT_FALSE(fs::exists(safari));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(fs::exists(lower));
  EXPECT_EQ(cap_.Paths("removed legacy browser profile").size(), 3u);
}

TEST_F(CleanupTest, NoHomeNoLegacySweep) {
  auto link = Dir(base_ / "home" / ".GOOGLECHROME", kNow);
  cfg_.Home.clear();
  Sweep();
  EXPECT_TRUE(fs::exists(link));
}

TEST_F(CleanupTest, SweepsAtStartThenEveryInterval) {
  std::atomic<int> sweeps{0};
  std::promise<void> third;
  auto c = New(cfg_, cap_.logger,
               Options{.now =
                           [&] {
                             if (++sweeps == 3) third.set_value();
                             return kNow;
                           },
                       .interval = 1ms});
  ASSERT_TRUE(c->Start(Context::Background()));
  third.get_future().wait();
  ASSERT_TRUE(c->Stop(Context::Background()));
  const int after_stop = sweeps.load();
  EXPECT_GE(after_stop, 3);
  // The task has ended: nothing sweeps any more.
  c.reset();
  EXPECT_EQ(sweeps.load(), after_stop);
}

TEST_F(CleanupTest, StopReturnsAtDeadlineWhileSweepRuns) {
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  std::atomic<bool> finished{false};
  auto c = New(cfg_, cap_.logger,
               Options{.now =
                           [&] {
                             entered.set_value();
                             release_f.wait();  // the sweep is stuck in progress
                             return kNow;
                           },
                       .interval = 24h});
  ASSERT_TRUE(c->Start(Context::Background()));
  entered.get_future().wait();

  auto [stop_ctx, cancel] = Context::Background().WithTimeout(20ms);
  EXPECT_TRUE(c->Stop(stop_ctx));
  EXPECT_TRUE(stop_ctx.Done());
  cancel();
  // The sweep finishes on its own and the task ends without another sweep.
  release.set_value();
  c.reset();
}

// A stop during the sweep of a large data folder ends the sweep after the entry it is at: the
// stop, and the exit of the process behind it, never wait for the rest of the sweep.
TEST_F(CleanupTest, AStopEndsASlowSweepAfterTheEntryItIsAt) {
  constexpr int kOld = 50;
  for (int i = 0; i < kOld; ++i) {
    File(base_ / "data/logs/execution-logs" / ("run-" + std::to_string(i) + ".log"), kCutoff - 1h);
  }
  std::promise<void> entered;
  int paced = 0;
  auto c = New(cfg_, cap_.logger,
               Options{.now = [] { return kNow; },
                       .interval = 24h,
                       .pace =
                           [&](const Context& ctx) {
                             if (paced++ > 0) return;
                             entered.set_value();
                             ctx.SleepFor(24h);  // slow: the first entry takes until the stop
                           }});
  ASSERT_TRUE(c->Start(Context::Background()));
  entered.get_future().wait();
  ASSERT_TRUE(c->Stop(Context::Background()));  // returns once the task has ended
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(base_ / "data/logs/execution-logs")) {
    (void)e;
    ++left;
  }
  EXPECT_EQ(left, static_cast<size_t>(kOld));
  c.reset();
}

}  // namespace
}  // namespace corvalt::client::cleanup
