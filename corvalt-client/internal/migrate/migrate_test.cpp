#include "corvalt-client/internal/migrate/migrate.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvalt-client/internal/config/protect.h"
#include "foundation/os/file.h"
#include "testing/support/captured_log.h"
#include "testing/support/run_program.h"

namespace corvalt::client::migrate {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Slurp(const fs::path& path) {
  auto text = os::ReadFile(path, 1 << 20);
  return text ? *text : "<missing>";
}

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// 2026-12-14T22:30:00Z
log::SystemTime FixedNow() { return log::SystemTime(std::chrono::seconds(1797287400)); }

// A user whose home folder is a temporary one; the move's renames are counted, and the free space
// and the volume boundary are whatever the test says.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_["HOME"] = root_.Join("home");
    legacy_ = root_.Join("home/.config/Corvalt/Agent");
    target_ = root_.Join("home/.local/share/Corvalt/agent/data");
    staging_ = root_.Join("home/.config/Corvalt/.agent-data-migrating");
    marker_ = root_.Join("home/.local/share/Corvalt/agent/.data-migrated");
  }

  config::LoadOptions Load() {
    return {.getenv = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env_.find(k);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    }};
  }

  Request Hooks() {
    Request r;
    r.rename = [this](const fs::path& from, const fs::path& to) {
      renames_.push_back(from.filename().string() + " -> " + to.filename().string());
      if (cross_volume_ && to == fs::path(target_)) {
        return std::make_error_code(std::errc::cross_device_link);
      }
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
    r.free_space = [this](const fs::path&) -> corvalt::Result<uint64_t> { return free_; };
    r.now = FixedNow;
    r.zone_offset = [](log::SystemTime) { return std::chrono::seconds(0); };
    return r;
  }

  // Runs the entry step; returns what it wrote to standard error.
  std::string Entry(const std::vector<std::string>& args = {}) {
    std::ostringstream err;
    EntryOptions o;
    o.load = Load();
    o.err = &err;
    o.setenv = [this](const std::string& k, const std::string& v) -> Status {
      env_[k] = v;
      return Ok();
    };
    o.move = Hooks();
    MigrateDataDir(args, o);
    return err.str();
  }

  std::string ResolvedDataDir(const std::vector<std::string>& args = {}) {
    std::ostringstream sink;
    auto o = Load();
    o.err = &sink;
    o.executable_path = root_.Join("root/corvalt-client");
    auto cfg = config::LoadFrom(args, o);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? cfg->DataDir : "";
  }

  void Identity(const std::string& dir, size_t bytes = 20) {
    Write(fs::path(dir) / "config/agent.properties", std::string(bytes, 'x'));
  }

  corvalt::testing::TempDir root_;
  std::map<std::string, std::string> env_;
  std::string legacy_, target_, staging_, marker_;
  std::vector<std::string> renames_;
  bool cross_volume_ = false;
  uint64_t free_ = uint64_t{1} << 40;
};

TEST_F(MigrateTest, SameVolumeMovesByTwoRenamesAndFinalises) {
  Identity(legacy_);
  Write(fs::path(legacy_) / "logs/agent.log", "old log\n");
  // An older release kept folder keys; the proxy password is kept protected under the key file
  // that must travel with args.yml.
  auto sealed = config::Protect("s3cret", "CV_PROXY_PASSWORD", legacy_);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  Write(fs::path(legacy_) / "args.yml",
        "CV_HOME: /old/home\nCV_DATA_DIR: /old/data\nCV_ROOT_DIR: /old/root\n"
        "CV_HTTP_PROXY_HOST: proxy.local\nCV_PROXY_PASSWORD: \"" +
            *sealed + "\"\n");

  EXPECT_EQ(Entry(), "agent: data dir migrated \n");
  EXPECT_EQ(renames_, (std::vector<std::string>{"Agent -> .agent-data-migrating",
                                                ".agent-data-migrating -> data"}));
  EXPECT_FALSE(fs::exists(legacy_));
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_TRUE(HasIdentity(target_));
  EXPECT_EQ(Slurp(fs::path(target_) / "logs/agent.log"), "old log\n");
  EXPECT_EQ(Slurp(marker_),
            "{\"schema\":1,\"movedAt\":\"2026-12-14T22:30:00Z\",\"fromPath\":\"" + legacy_ + "\"}");
  EXPECT_EQ(ModeOf(marker_), 0600u);
  EXPECT_TRUE(Migrated(target_));

  auto args = config::LoadArgs(target_ + "/args.yml");
  ASSERT_TRUE(args) << args.error().Message();
  EXPECT_EQ(args->count("CV_HOME") + args->count("CV_DATA_DIR") + args->count("CV_ROOT_DIR"), 0u);
  EXPECT_EQ(args->at("CV_HTTP_PROXY_HOST"), "proxy.local");
  auto plain = config::Unprotect(args->at("CV_PROXY_PASSWORD"), "CV_PROXY_PASSWORD", target_);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, "s3cret");
  EXPECT_EQ(env_.count("CV_DATA_DIR"), 0u);  // no pin
  EXPECT_EQ(ResolvedDataDir(), target_);

  // Every later start skips, silently.
  renames_.clear();
  EXPECT_EQ(Entry(), "");
  EXPECT_TRUE(renames_.empty());
}

TEST_F(MigrateTest, AcrossVolumesTheSpaceRuleComesBeforeTheCopy) {
  // 1 000 bytes to move need 2 500 available.
  Identity(legacy_, 1000);
  cross_volume_ = true;
  free_ = 2499;
  EXPECT_EQ(Entry(),
            "agent: data dir migration: move data dir: insufficient space on the target volume: "
            "need 2500 bytes, have 2499\n"
            "agent: data dir deferred move failed\n"
            "agent: the data is in " +
                staging_ + "; the client runs from there; free 1 more bytes on the volume of " +
                root_.Join("home/.local/share/Corvalt/agent") +
                " and the move is finished at the next start\n"
                "agent: running from the staging folder of the data dir move until it lands: " +
                staging_ + "\n");
  EXPECT_TRUE(HasIdentity(staging_));
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(fs::exists(marker_));
  // The run uses the staged identity instead of registering the machine anew.
  EXPECT_EQ(ResolvedDataDir(), staging_);
  env_.erase("CV_DATA_DIR");

  // The next start finds the staging folder stranded (the legacy folder is gone) and places it.
  free_ = 2500;
  renames_.clear();
  EXPECT_EQ(Entry(), "agent: data dir migrated \n");
  EXPECT_EQ(renames_, (std::vector<std::string>{".agent-data-migrating -> data"}));
  EXPECT_TRUE(HasIdentity(target_));
  EXPECT_EQ(Slurp(fs::path(target_) / "config/agent.properties"), std::string(1000, 'x'));
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_TRUE(fs::exists(marker_));
}

TEST_F(MigrateTest, ALiveOldAgentDefersAndPinsTheLegacyFolder) {
  Identity(legacy_);
  Write(fs::path(legacy_) / "agent-starter.pid", std::to_string(::getpid()) + "\n");
  EXPECT_EQ(Entry(),
            "agent: data dir deferred agent-starter.pid names a live process\n"
            "agent: the data is in " +
                legacy_ + "; stop the agent that runs from " + legacy_ +
                "; the move runs at the next start\n"
                "agent: running from the legacy data dir until the move lands: " +
                legacy_ + "\n");
  EXPECT_TRUE(renames_.empty());
  EXPECT_EQ(env_["CV_DATA_DIR"], legacy_);
  EXPECT_EQ(ResolvedDataDir(), legacy_);
}

TEST_F(MigrateTest, AUserChosenDataDirIsNeverMovedNorPinned) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string resolved;  // relative to the temporary root; empty: the default target
  };
  const Case cases[] = {
      {"CV_HOME elsewhere", {{"CV_HOME", "/srv/unrelated"}}, {}, "/srv/unrelated/agent/data"},
      {"empty --CV_DATA_DIR=", {}, {"--CV_DATA_DIR="}, ""},
      {"--CV_HOME alone", {}, {"--CV_HOME", "/srv/h"}, "/srv/h/agent/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Identity(legacy_);
    for (const auto& [k, v] : c.env) env_[k] = v;
    EXPECT_EQ(Entry(c.args), "");
    EXPECT_TRUE(renames_.empty());
    EXPECT_TRUE(HasIdentity(legacy_));
    EXPECT_EQ(env_.count("CV_DATA_DIR"), 0u);
    EXPECT_EQ(ResolvedDataDir(c.args), c.resolved.empty() ? target_ : c.resolved);
    for (const auto& [k, v] : c.env) env_.erase(k);
  }
  // An empty variable is no choice: the move runs.
  env_["CV_DATA_DIR"] = "";
  EXPECT_EQ(Entry(), "agent: data dir migrated \n");
}

TEST_F(MigrateTest, AMarkerWithTheIdentityStillInTheLegacyFolderPins) {
  Identity(legacy_);
  Write(marker_, "{}");
  EXPECT_EQ(Entry(),
            "agent: running from the legacy data dir until the move lands: " + legacy_ + "\n");
  EXPECT_TRUE(renames_.empty());
  EXPECT_EQ(ResolvedDataDir(), legacy_);
}

TEST_F(MigrateTest, SkipRulesInOrder) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
  };
  const Case cases[] = {
      {"nothing there", [] {}, "no legacy identity"},
      {"legacy without identity", [&] { Write(fs::path(legacy_) / "args.yml", ""); },
       "no legacy identity"},
      {"target registered",
       [&] {
         Identity(legacy_);
         Identity(target_);
       },
       "target already holds identity"},
      {"marker first",
       [&] {
         Identity(legacy_);
         Identity(target_);
         Write(marker_, "{}");
       },
       "already migrated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.Join("home"));
    c.arrange();
    Request r = Hooks();
    r.OldDir = legacy_;
    r.NewDir = target_;
    auto [result, err] = DataDir(r);
    EXPECT_FALSE(err);
    EXPECT_EQ(result.Outcome, "skipped");
    EXPECT_EQ(result.Reason, c.reason);
  }
  Identity(legacy_);
  fs::create_directories(root_.Join("home/link-parent"));
  fs::create_directory_symlink(legacy_, root_.Join("home/link-parent/data"));
  Request r = Hooks();
  r.OldDir = legacy_;
  r.NewDir = root_.Join("home/link-parent/data");
  EXPECT_EQ(DataDir(r).first.Reason, "same directory");
  r.NewDir = legacy_;
  EXPECT_EQ(DataDir(r).first.Reason, "same directory");
  EXPECT_TRUE(renames_.empty());
}

TEST_F(MigrateTest, AnInterruptedMoveIsResumedAndTheLegacyFolderStays) {
  Identity(legacy_);
  Identity(staging_, 7);
  corvalt::testing::CapturedLog log;
  Request r = Hooks();
  r.OldDir = legacy_;
  r.NewDir = target_;
  r.Log = log.logger;
  auto [result, err] = DataDir(r);
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(result.Outcome, "migrated");
  EXPECT_EQ(result.Method, "rename");
  EXPECT_EQ(Slurp(fs::path(target_) / "config/agent.properties"), std::string(7, 'x'));
  EXPECT_TRUE(HasIdentity(legacy_));
  auto warned = log.Entries("resuming an interrupted data dir migration");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "warn");
  EXPECT_EQ(warned[0]["staging"], staging_);
}

TEST_F(MigrateTest, AFailedPlacementKeepsEverythingInTheStagingFolder) {
  Identity(legacy_);
  Request r = Hooks();
  r.OldDir = legacy_;
  r.NewDir = target_;
  r.rename = [&](const fs::path& from, const fs::path& to) {
    if (to == fs::path(target_)) return std::make_error_code(std::errc::permission_denied);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  auto [result, err] = DataDir(r);
  EXPECT_EQ(result.Outcome, "deferred");
  EXPECT_EQ(result.Reason, "move failed");
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Message(), StartsWith("move data dir: place " + target_ + ": "));
  EXPECT_TRUE(HasIdentity(staging_));
}

TEST_F(MigrateTest, TheCopyKeepsPermissionBitsAndLeavesLinksOut) {
  Identity(legacy_);
  Write(fs::path(legacy_) / "certs/server.key", "key");
  fs::permissions(fs::path(legacy_) / "certs/server.key", fs::perms(0600),
                  fs::perm_options::replace);
  fs::permissions(fs::path(legacy_) / "certs", fs::perms(0750), fs::perm_options::replace);
  Write(fs::path(legacy_) / "bin/tool", "#!/bin/sh\n");
  fs::permissions(fs::path(legacy_) / "bin/tool", fs::perms(0755), fs::perm_options::replace);
  fs::permissions(fs::path(legacy_) / "bin", fs::perms(0555), fs::perm_options::replace);
  fs::create_symlink("/etc/passwd", fs::path(legacy_) / "passwd-link");
  fs::create_directory_symlink("/etc", fs::path(legacy_) / "etc-link");
  cross_volume_ = true;
  Request r = Hooks();
  r.OldDir = legacy_;
  r.NewDir = target_;
  auto [result, err] = DataDir(r);
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(result.Method, "copy");
  EXPECT_EQ(Slurp(fs::path(target_) / "certs/server.key"), "key");
  EXPECT_EQ(ModeOf(fs::path(target_) / "certs/server.key"), 0600u);
  EXPECT_EQ(ModeOf(fs::path(target_) / "certs"), 0750u);
  EXPECT_EQ(ModeOf(fs::path(target_) / "bin/tool"), 0755u);
  EXPECT_EQ(ModeOf(fs::path(target_) / "bin"), 0555u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(target_) / "passwd-link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(target_) / "etc-link")));
  EXPECT_FALSE(fs::exists(staging_));
  fs::permissions(fs::path(target_) / "bin", fs::perms(0755), fs::perm_options::replace);
}

// Many files to copy: a copy cut short leaves some of them, and the identity, in the target.
void ManyLogs(const std::string& dir, int n) {
  for (int i = 0; i < n; ++i) {
    Write(fs::path(dir) / "logs" / fmt::format("run-{:03}.log", i), fmt::format("log {}\n", i));
  }
  Write(fs::path(dir) / "pending_executions/run-7.json", "{\"id\":7}");
}

TEST_F(MigrateTest, ACopyCutShortIsFinishedAtTheNextStart) {
  // The state a kill during the copy leaves: all data in the staging folder, the legacy folder
  // gone, and in the target the identity and a few of the logs, without the marker.
  Identity(staging_);
  ManyLogs(staging_, 40);
  Identity(target_);
  ManyLogs(target_, 3);
  fs::remove_all(fs::path(target_) / "pending_executions");
  Write(fs::path(target_) / "logs/run-003.log", "log 3 half");
  cross_volume_ = true;

  EXPECT_EQ(Entry(), "agent: data dir migrated \n");
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_TRUE(fs::exists(marker_));
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(Slurp(fs::path(target_) / "logs" / fmt::format("run-{:03}.log", i)),
              fmt::format("log {}\n", i));
  }
  EXPECT_EQ(Slurp(fs::path(target_) / "pending_executions/run-7.json"), "{\"id\":7}");
  EXPECT_EQ(env_.count("CV_DATA_DIR"), 0u);
  EXPECT_EQ(ResolvedDataDir(), target_);
}

// No signal handling exists during the move: a stop signal waits until the file being copied is
// whole, ends the move there and then the process; the next start finishes the move.
TEST_F(MigrateTest, AStopSignalDuringTheCopyEndsItBetweenFiles) {
  Identity(legacy_);
  ManyLogs(legacy_, 20);
  cross_volume_ = true;
  std::ostringstream err;
  EntryOptions o;
  o.load = Load();
  o.err = &err;
  o.setenv = [this](const std::string& k, const std::string& v) -> Status {
    env_[k] = v;
    return Ok();
  };
  o.move = Hooks();
  // The signal comes just before the copy starts (the space check is its last step before).
  o.move.free_space = [](const fs::path&) -> corvalt::Result<uint64_t> {
    ::pthread_kill(::pthread_self(), SIGTERM);
    return uint64_t{1} << 40;
  };
  const EntryOutcome outcome = MigrateDataDir({}, o);
  EXPECT_TRUE(outcome.stop);
  EXPECT_THAT(err.str(), StartsWith("agent: data dir deferred stopped by a signal\n"
                                    "agent: the data is in " +
                                    staging_ + "; "));
  EXPECT_THAT(err.str(), Not(HasSubstr("running from")));  // this process does not run
  EXPECT_EQ(env_.count("CV_DATA_DIR"), 0u);
  EXPECT_TRUE(HasIdentity(staging_));
  EXPECT_FALSE(fs::exists(marker_));

  EXPECT_EQ(Entry(), "agent: data dir migrated \n");
  EXPECT_EQ(Slurp(fs::path(target_) / "logs/run-019.log"), "log 19\n");
  EXPECT_FALSE(fs::exists(staging_));
}

TEST_F(MigrateTest, AnInjectedStopEndsTheCopyAfterTheCurrentFile) {
  Identity(legacy_);
  ManyLogs(legacy_, 5);
  cross_volume_ = true;
  Request r = Hooks();
  r.OldDir = legacy_;
  r.NewDir = target_;
  int asked = 0;
  r.stop_requested = [&] { return ++asked > 3; };  // config/, config/agent.properties, logs/
  auto [result, err] = DataDir(r);
  EXPECT_FALSE(err);
  EXPECT_EQ(result.Outcome, "deferred");
  EXPECT_EQ(result.Reason, "stopped by a signal");
  EXPECT_EQ(result.DataAt, staging_);
  EXPECT_TRUE(HasIdentity(target_));
  EXPECT_FALSE(fs::exists(fs::path(target_) / "logs/run-000.log"));
  EXPECT_TRUE(HasIdentity(staging_));
}

// Whatever the target holds when the staged identity is placed (files a run left while the move
// waited, an identity such a run registered anew), the staged data wins and the rest stays.
TEST_F(MigrateTest, TheStagedIdentityWinsOverWhatTheTargetGotMeanwhile) {
  struct Case {
    std::string name;
    bool cross_volume;
    bool target_identity;
  };
  const Case cases[] = {
      {"same volume, target not empty", false, false},
      {"same volume, identity registered meanwhile", false, true},
      {"other volume, identity registered meanwhile", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.Join("home"));
    env_.erase("CV_DATA_DIR");
    Write(fs::path(staging_) / "config/agent.properties", "agentId=staged\n");
    Write(fs::path(staging_) / "logs/old.log", "old\n");
    Write(fs::path(target_) / "logs/meanwhile.log", "meanwhile\n");
    if (c.target_identity) Write(fs::path(target_) / "config/agent.properties", "agentId=new\n");
    cross_volume_ = c.cross_volume;
    EXPECT_EQ(Entry(), "agent: data dir migrated \n");
    EXPECT_EQ(Slurp(fs::path(target_) / "config/agent.properties"), "agentId=staged\n");
    EXPECT_EQ(Slurp(fs::path(target_) / "logs/old.log"), "old\n");
    EXPECT_EQ(Slurp(fs::path(target_) / "logs/meanwhile.log"), "meanwhile\n");
    EXPECT_FALSE(fs::exists(staging_));
    EXPECT_TRUE(Migrated(target_));
  }
}

// A client may run from the staging folder while a move waits: its pid file there holds the
// move back like the legacy folder's.
TEST_F(MigrateTest, AClientRunningFromTheStagingFolderDefersTheMove) {
  Identity(staging_);
  Write(fs::path(staging_) / "agent-starter.pid", std::to_string(::getpid()) + "\n");
  Request r = Hooks();
  r.OldDir = legacy_;
  r.NewDir = target_;
  auto [result, err] = DataDir(r);
  EXPECT_FALSE(err);
  EXPECT_EQ(result.Outcome, "deferred");
  EXPECT_EQ(result.Reason, "agent-starter.pid names a live process");
  EXPECT_EQ(result.DataAt, staging_);
  EXPECT_TRUE(renames_.empty());
}

TEST(MigrateCrossDeviceTest, ARealMoveToAnotherDevice) {
  corvalt::testing::TempDir disk;
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm to stand for a second volume";
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &a) != 0 || ::stat(disk.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "/dev/shm and the temporary folder are on one device";
  }
  const fs::path shm_root =
      fs::path("/dev/shm") / ("corvalt-migrate-" + std::to_string(::getpid()));
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{shm_root};
  const std::string old_dir = (shm_root / "Agent").string();
  Write(fs::path(old_dir) / "config/agent.properties", "agentId=1\n");
  Write(fs::path(old_dir) / "logs/agent.log", std::string(4096, 'l'));
  Request r;
  r.OldDir = old_dir;
  r.NewDir = disk.Join("share/Corvalt/agent/data");
  auto [result, err] = DataDir(r);
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(result.Outcome, "migrated");
  EXPECT_EQ(result.Method, "copy");
  EXPECT_EQ(Slurp(disk.Join("share/Corvalt/agent/data/config/agent.properties")), "agentId=1\n");
  EXPECT_FALSE(fs::exists(shm_root / ".agent-data-migrating"));
  EXPECT_TRUE(Migrated(r.NewDir));
}

}  // namespace
}  // namespace corvalt::client::migrate
