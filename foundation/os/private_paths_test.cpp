#include "foundation/os/private_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace corvalt::os {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// A data folder as the programs leave it, with settings and secrets in it, inside a folder of
// the test's own.
class PrivatePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder(Data(), 0700);
    File(Data() / "args.yml", 0600);
    File(Data() / ".args.key", 0600);
    Folder(Data() / "config", 0755);
    File(Data() / "config" / "agent.properties", 0644);
    Folder(Data() / "certs", 0700);
    File(Data() / "certs" / "server.pem", 0600);
    Folder(Data() / "logs", 0755);
  }

  fs::path Data() const { return root_ / "data"; }

  static void Folder(const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  static void File(const fs::path& p, mode_t mode) {
    std::ofstream(p) << "x\n";
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  Status Check(const fs::path& folder) const {
    return CheckPrivatePaths(folder, {"args.yml", ".args.key", "config", "certs"});
  }

  testing::TempDir root_{"private-paths"};
};

std::string Writable(const fs::path& p) {
  return fmt::format(
      "unsafe data folder: {0} is writable by group or others (fix: chmod go-w {0})", p.string());
}

std::string Foreign(const fs::path& p, uid_t owner) {
  return fmt::format(
      "unsafe data folder: {0} belongs to user {1}, not to user {2} running this program (fix: "
      "chown {2} {0}, or use a private data folder)",
      p.string(), owner, ::geteuid());
}

std::string ForeignLink(const fs::path& p, uid_t owner) {
  return fmt::format(
      "unsafe data folder: {0} is a link that belongs to user {1}, not to user {2} running this "
      "program (fix: rm {0}, or use a private data folder)",
      p.string(), owner, ::geteuid());
}

TEST_F(PrivatePathsTest, RefusesWhatAnotherUserOwnsOrCanWrite) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing files to another user needs root";
  }
  const fs::path d = Data();
  const auto chmod = [](const fs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0); };
  const auto chown = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kNobody, -1), 0); };
  const auto link = [&](const fs::path& at, const fs::path& to) {
    fs::remove(at);
    fs::create_symlink(to, at);
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;  // "" when the folder is accepted
  };
  const fs::path mine = root_ / "mine.yml";
  const fs::path theirs = root_ / "theirs.yml";
  const Case cases[] = {
      {"as the programs leave it", [] {}, ""},
      {"a folder that does not exist yet", [&] { fs::remove_all(d); }, ""},
      {"folder world-writable", [&] { chmod(d, 0777); }, Writable(d)},
      {"folder group-writable", [&] { chmod(d, 0770); }, Writable(d)},
      {"folder sticky and world-writable", [&] { chmod(d, 01777); }, Writable(d)},
      {"folder of another user", [&] { chown(d); }, Foreign(d, kNobody)},
      {"args.yml of another user", [&] { chown(d / "args.yml"); },
       Foreign(d / "args.yml", kNobody)},
      {"args.yml world-writable", [&] { chmod(d / "args.yml", 0666); }, Writable(d / "args.yml")},
      {"key file group-writable", [&] { chmod(d / ".args.key", 0620); },
       Writable(d / ".args.key")},
      {"key file of another user", [&] { chown(d / ".args.key"); },
       Foreign(d / ".args.key", kNobody)},
      {"config folder world-writable", [&] { chmod(d / "config", 0777); },
       Writable(d / "config")},
      {"identity of another user", [&] { chown(d / "config" / "agent.properties"); },
       Foreign(d / "config" / "agent.properties", kNobody)},
      {"certs folder of another user", [&] { chown(d / "certs"); },
       Foreign(d / "certs", kNobody)},
      {"a certificate world-writable", [&] { chmod(d / "certs" / "server.pem", 0666); },
       Writable(d / "certs" / "server.pem")},
      {"args.yml a link of another user",
       [&] {
         File(mine, 0600);
         link(d / "args.yml", mine);
         chown(d / "args.yml");
       },
       ForeignLink(d / "args.yml", kNobody)},
      {"args.yml a link of ours to a file of another user",
       [&] {
         File(theirs, 0600);
         chown(theirs);
         link(d / "args.yml", theirs);
       },
       Foreign(d / "args.yml", kNobody)},
      {"args.yml a link of ours to a file of ours", [&] {
         File(mine, 0600);
         link(d / "args.yml", mine);
       },
       ""},
      {"args.yml a link that leads nowhere", [&] { link(d / "args.yml", root_ / "gone"); }, ""},
      {"a folder we do not read from", [&] { chmod(d / "logs", 0777); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Clear();
    SetUp();
    c.make();
    const auto got = Check(d);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// Whoever can rename entries in a folder on the way can swap the data folder for one of theirs:
// those folders must be ours or root's, and shared ones need the sticky bit (as /tmp).
TEST_F(PrivatePathsTest, FoldersOnTheWayMustNotBeOpenToOthers) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing files to another user needs root";
  }
  const fs::path shared = root_ / "shared";
  struct Case {
    std::string name;
    mode_t mode;
    bool foreign;
    std::string want;
  } cases[] = {
      {"private", 0755, false, ""},
      {"shared with the sticky bit", 01777, false, ""},
      {"world-writable", 0777, false, Writable(shared)},
      {"group-writable", 0775, false, Writable(shared)},
      {"of another user", 0755, true, Foreign(shared, kNobody)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(shared);
    Folder(shared / "data", 0700);
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(::chown(shared.c_str(), kNobody, -1), 0);
    }
    // Reached directly, and through a link of ours that leads there.
    fs::remove(root_ / "via");
    fs::create_symlink(shared / "data", root_ / "via");
    for (const fs::path& folder : {shared / "data", root_ / "via", shared / "data" / "new"}) {
      SCOPED_TRACE(folder.string());
      const auto got = Check(folder);
      if (c.want.empty()) {
        EXPECT_TRUE(got.has_value()) << got.error().Message();
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), c.want);
      }
    }
  }
}

// Without root nothing can be handed to another user; checking for another user than the owner
// shows the same rule.
TEST_F(PrivatePathsTest, OwnerIsTheUserAskedFor) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may use what root owns";
  }
  const uid_t other = ::geteuid() + 4321;
  const auto got = CheckPrivatePaths(Data(), {}, other);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find(fmt::format("belongs to user {}, not to user {}",
                                                   ::geteuid(), other)),
            std::string::npos)
      << got.error().Message();
}

}  // namespace
}  // namespace corvalt::os
