/*
 * Builds a small data folder on the real file system, spoils one thing in it at a time (an owner,
 * a mode, a link, a rename), and compares the exact outcome of CheckPrivatePaths,
 * MakePrivateFolder, MakeFolder and NarrowMode. Most tests are tables: each row has a step that
 * changes the fresh tree and the message wanted, where an empty string means success. The tables
 * that give files to another user need root and are skipped otherwise. The later tests rename
 * folders after they were judged, to show that work goes on through the open descriptor and not
 * through the path.
 */
#include "foundation/os/private_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace corvalt::os {
namespace {

namespace fs = std::filesystem;

// A user id that is neither root's nor, in the tests run as root, the running user's. It is only
// written as an owner, so no account with this id has to exist.
constexpr uid_t kNobody = 65534;

// A data folder as the programs leave it, with settings and secrets in it, inside a folder of
// the test's own.
class PrivatePathsTest : public ::testing::Test {
 protected:
  // The modes differ on purpose: 0755 and 0644 are readable by others yet must pass, since only
  // write bits for group and others are refused. The table tests also call this by hand to rebuild
  // the tree for each row.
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

  // create_directories makes modes that depend on the umask, so the mode is set again with chmod.
  // Only the last folder of `p` gets `mode`; parents made on the way keep the default. A failed
  // ASSERT in here ends this helper, not the test that called it.
  static void Folder(const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  static void File(const fs::path& p, mode_t mode) {
    std::ofstream(p) << "x\n";
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  // "logs" is left out of the entries on purpose: one row makes it world-writable and expects that
  // to be accepted, because nothing is read from it.
  Status Check(const fs::path& folder) const {
    return CheckPrivatePaths(folder, {"args.yml", ".args.key", "config", "certs"});
  }

  testing::TempDir root_{"private-paths"};
};

// The messages are spelled out in full, fix included, so a change of wording in the checks has to
// be made here as well.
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

// A link's fix is to remove it, where a file or folder gets a chown; this text is wanted when the
// link itself has the wrong owner, not what it leads to.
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
  // lchown changes a link itself, where chown would change its target and leave the link ours. The
  // group of -1 stays as it was.
  const auto chown = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kNobody, -1), 0); };
  // A symlink cannot be made over an existing name, so whatever is at `at` goes first.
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
  // The sticky bit excuses a folder on the way but not the data folder itself, so 01777 on `d` is
  // refused just like 0777. A missing folder and a link that leads nowhere are accepted, as there
  // is nothing to read from them yet.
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
         // The target is ours and private, so the owner of the link is the only thing left to
         // refuse.
         File(mine, 0600);
         link(d / "args.yml", mine);
         chown(d / "args.yml");
       },
       ForeignLink(d / "args.yml", kNobody)},
      {"args.yml a link of ours to a file of another user",
       [&] {
         // The reverse of the row above: the link passes and its target does not. The message
         // still names args.yml, the path that was checked, and not the file the link leads to.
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
    // Rows leave changed owners, modes and links behind, so each one starts from a rebuilt tree.
    // Without this a row could fail, or pass, because of the one before it.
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
  // The folder under test is `shared`, one level above the data folder. The data folder itself
  // stays 0700 and ours in every row, so a refusal can only come from the way to it.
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
    // Set after "data" is made, because creating the nested path gives `shared` a default mode
    // that depends on the umask.
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(::chown(shared.c_str(), kNobody, -1), 0);
    }
    // Reached directly, and through a link of ours that leads there.
    fs::remove(root_ / "via");
    // The link sits in the test's own folder, so its path as written never passes `shared`. A row
    // is refused through it only because the folders of the resolved path are checked too.
    fs::create_symlink(shared / "data", root_ / "via");
    // The third path does not exist: a missing folder passes by itself, but the folders above it
    // are still judged, so `shared` is refused before anything is made there.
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

// What the programs make for themselves is judged once it is there, whoever made it: a folder
// (or a folder on the way) that another user made or renamed into place after an earlier look is
// refused like one that was always there.
TEST_F(PrivatePathsTest, MadeFoldersAreJudgedAsTheyAreOnceTheyExist) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing files to another user needs root";
  }
  const fs::path d = Data();
  const fs::path theirs = root_ / "theirs";
  const auto chmod = [](const fs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0); };
  const auto chown = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kNobody, -1), 0); };
  // Both levels go to the other user, and which of them a message names tells where the walk
  // stopped. Reached through `theirs` the outer folder is refused first; once "data" is renamed
  // away from it, "data" itself is.
  const auto theirs_folder = [&] {
    Folder(theirs / "data", 0755);
    chown(theirs);
    chown(theirs / "data");
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    fs::path folder;
    std::string sub;   // made in the folder when not empty
    std::string want;  // "" when accepted
  };
  // A row with an empty `sub` ends with MakePrivateFolder. Rows that change something inside `d`
  // need a `sub`, since the first call judges only the way to `d` and `d` itself.
  const Case cases[] = {
      {"as the programs leave it", [] {}, d, "logs", ""},
      {"missing with its parents", [] {}, root_ / "new" / "a" / "data", "logs/inner", ""},
      {"a folder of another user in its place", [&] { chown(d); }, d, "", Foreign(d, kNobody)},
      {"a folder others can write in its place", [&] { chmod(d, 0777); }, d, "", Writable(d)},
      {"a folder of another user renamed into place",
       [&] {
         // rename keeps the owner, so the folder now at `d` belongs to the other user although its
         // path and the folders above it are ours.
         theirs_folder();
         fs::remove_all(d);
         fs::rename(theirs / "data", d);
       },
       d, "config", Foreign(d, kNobody)},
      {"a folder on the way of another user", theirs_folder, theirs / "data" / "mine", "",
       Foreign(theirs, kNobody)},
      {"a link of another user in its place",
       [&] {
         fs::remove_all(d);
         // The target does not exist and need not: the link's owner is judged before the link is
         // read.
         fs::create_directory_symlink(root_ / "elsewhere", d);
         chown(d);
       },
       d, "", ForeignLink(d, kNobody)},
      {"a link of ours to a folder of ours",
       [&] {
         Folder(root_ / "elsewhere", 0700);
         fs::remove_all(d);
         // A relative target counts from the folder that holds the link, here the test's root, not
         // from the working directory.
         fs::create_directory_symlink("elsewhere", d);
       },
       d, "logs", ""},
      {"a link of ours to a folder of another user",
       [&] {
         theirs_folder();
         fs::remove_all(d);
         // An absolute target sends the walk back to "/", and it comes down through `theirs`. That
         // folder is refused before "data" below it is reached, so the message names `theirs`.
         fs::create_directory_symlink(theirs / "data", d);
       },
       d, "", Foreign(theirs, kNobody)},
      {"a link of ours through a folder of another user",
       [&] {
         theirs_folder();
         // Up and down again: every folder the link passes is judged.
         fs::create_directory_symlink(fs::path("..") / root_.fs_path().filename() / "theirs",
                                      root_ / "via");
       },
       root_ / "via" / "data", "", Foreign(theirs, kNobody)},
      {"a link of ours to a shared folder, written with a final dot",
       [&] {
         // The target splits into "shared" and ".". The first is judged as a folder on the way,
         // where the sticky bit is fine; the final "." stands for the data folder and is judged
         // again without that excuse. If the "." were simply dropped, a folder open to everyone
         // would be accepted.
         Folder(root_ / "shared", 01777);
         fs::remove_all(d);
         fs::create_directory_symlink("shared/.", d);
       },
       d, "", Writable(root_ / "shared")},
      {"a file in its place",
       [&] {
         // This is a plain error, not an unsafe folder: nobody else has a hand in it, there is
         // just a file where a folder belongs. The Is() check at the end of the loop tells the two
         // apart.
         fs::remove_all(d);
         File(d, 0600);
       },
       d, "", fmt::format("mkdir {}: not a directory", d.string())},
      {"a folder in it that is a link of another user",
       [&] {
         // `d` passes and is held open; the refusal comes from MakeFolder at "logs", before
         // "inner" is looked at.
         fs::remove_all(d / "logs");
         Folder(root_ / "elsewhere", 0700);
         fs::create_directory_symlink(root_ / "elsewhere", d / "logs");
         chown(d / "logs");
       },
       d, "logs/inner", ForeignLink(d / "logs", kNobody)},
      {"a folder in it of another user", [&] { chown(d / "logs"); }, d, "logs/inner",
       Foreign(d / "logs", kNobody)},
      {"a folder in it others can write", [&] { chmod(d / "logs", 0775); }, d, "logs",
       Writable(d / "logs")},
      {"a file in place of a folder in it", [&] { File(d / "temp", 0600); }, d, "temp",
       fmt::format("mkdir {}: not a directory", (d / "temp").string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Clear();
    SetUp();
    c.make();
    // Both calls feed one status, so a row states one message whichever of them refuses.
    Status got = Ok();
    auto folder = MakePrivateFolder(c.folder, fs::perms(0755));
    if (!folder) {
      got = Fail(folder.error());
    } else if (!c.sub.empty()) {
      if (auto sub = folder->MakeFolder(c.sub, fs::perms(0755)); !sub) got = Fail(sub.error());
    }
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_TRUE(fs::is_directory(c.folder / c.sub));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want);
      // The kind of the error must agree with its text: callers can tell an unsafe folder from an
      // ordinary failure without reading the message.
      EXPECT_EQ(got.error().Is(kErrUnsafeDataFolder), c.want.starts_with("unsafe data folder"));
    }
  }
}

// An owner may move a folder of the data folder to another disk and leave a link of theirs in its
// place: the link is followed, and the folder where it leads is judged as the data folder is,
// with every folder on its way. A link of another user's, or one that leads to something that
// fails the judgement, is refused.
TEST_F(PrivatePathsTest, LinksInTheFolderAreFollowedWhenTheyAreOurs) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing files to another user needs root";
  }
  const fs::path d = Data();
  const fs::path logs = d / "logs";
  const fs::path elsewhere = root_ / "elsewhere";
  const fs::path theirs = root_ / "theirs";
  const auto chown = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kNobody, -1), 0); };
  // `logs` replaced by a link to `to`.
  const auto link = [&](const fs::path& to) {
    // "logs" is a folder with possible contents after SetUp, so it is removed as a whole before
    // the link takes its name.
    fs::remove_all(logs);
    fs::create_directory_symlink(to, logs);
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;  // "" when followed
    fs::path lands;    // where "logs/inner" is made when followed
  };
  const Case cases[] = {
      {"to a folder of ours, relative",
       [&] {
         Folder(elsewhere, 0700);
         // Counted from the data folder, which holds the link: ".." leads to the test's root,
         // which is judged again, and "elsewhere" is then judged in place of "logs".
         link("../elsewhere");
       },
       "", elsewhere / "inner"},
      {"to a folder of ours, absolute",
       [&] {
         Folder(elsewhere, 0755);
         link(elsewhere);
       },
       "", elsewhere / "inner"},
      {"to a folder of ours below a shared folder with the sticky bit",
       [&] {
         // Only "mine" stands for "logs" and must be closed to others; `shared` is a folder on the
         // way, so 01777 is accepted there. The chmod has to follow, as Folder sets the mode of
         // the last folder only.
         Folder(root_ / "shared" / "mine", 0700);
         ASSERT_EQ(::chmod((root_ / "shared").c_str(), 01777), 0);
         link(root_ / "shared" / "mine");
       },
       "", root_ / "shared" / "mine" / "inner"},
      {"to a link of ours to a folder of ours",
       [&] {
         Folder(elsewhere, 0700);
         // The second link takes over the role of the first, so `elsewhere` at the end of the
         // chain is still judged as a folder of our own.
         fs::create_directory_symlink(elsewhere, root_ / "hop");
         link("../hop");
       },
       "", elsewhere / "inner"},
      {"up and down again, ending in \"..\"",
       [&] {
         // `elsewhere` is judged twice, once as a folder on the way down to "sub" and once,
         // through "..", as the folder that stands for "logs".
         Folder(elsewhere / "sub", 0700);
         link(elsewhere / "sub" / "..");
       },
       "", elsewhere / "inner"},
      {"leading nowhere: its folder is made", [&] { link("../gone/logs"); }, "",
       root_ / "gone" / "logs" / "inner"},
      {"of another user",
       [&] {
         Folder(elsewhere, 0700);
         link(elsewhere);
         chown(logs);
       },
       ForeignLink(logs, kNobody), ""},
      {"to a folder of another user",
       [&] {
         Folder(theirs, 0700);
         chown(theirs);
         link("../theirs");
       },
       Foreign(theirs, kNobody), ""},
      {"to a folder others can write",
       [&] {
         Folder(elsewhere, 0775);
         link(elsewhere);
       },
       Writable(elsewhere), ""},
      {"to a shared folder with the sticky bit",
       [&] {
         // The same mode passes for a folder on the way, but here the link ends at it, so the
         // sticky bit does not help.
         Folder(elsewhere, 01777);
         link(elsewhere);
       },
       Writable(elsewhere), ""},
      {"through a folder of another user",
       [&] {
         // "mine" is still ours; the owner of the folder above it is enough to refuse, since that
         // user could swap "mine" for something else.
         Folder(theirs / "mine", 0700);
         chown(theirs);
         link(theirs / "mine");
       },
       Foreign(theirs, kNobody), ""},
      {"ending in \"..\" at a folder others can write",
       [&] {
         // `shared` passes on the way down thanks to the sticky bit and is refused when the final
         // ".." makes it the folder that "logs" stands for.
         Folder(root_ / "shared" / "mine", 0700);
         ASSERT_EQ(::chmod((root_ / "shared").c_str(), 01777), 0);
         link(root_ / "shared" / "mine" / "..");
       },
       Writable(root_ / "shared"), ""},
      {"to a file",
       [&] {
         File(root_ / "file", 0600);
         link("../file");
       },
       fmt::format("mkdir {}: not a directory", (root_ / "file").string()), ""},
      {"in a loop",
       [&] {
         // "logs" and "loop" lead to each other. The walk follows 40 links and gives up at the
         // 41st; odd counts fall on "logs", so that is the name in the message.
         link("loop");
         fs::create_directory_symlink("logs", d / "loop");
       },
       fmt::format("mkdir {}: Too many levels of symbolic links", logs.string()), ""},
      {"to a folder of ours holding a link of another user",
       [&] {
         // The link to `elsewhere` is followed without complaint, and the refusal comes one step
         // later, at "inner". The message names the place by its resolved path, below `elsewhere`
         // and not below "logs".
         Folder(elsewhere, 0700);
         Folder(root_ / "other", 0700);
         fs::create_directory_symlink(root_ / "other", elsewhere / "inner");
         chown(elsewhere / "inner");
         link(elsewhere);
       },
       ForeignLink(elsewhere / "inner", kNobody), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Clear();
    SetUp();
    c.make();
    // Passes in every row, because the rows only replace "logs" and leave the data folder as it
    // was. What is tested is the call after it.
    auto folder = MakePrivateFolder(d, fs::perms(0755));
    ASSERT_TRUE(folder.has_value()) << folder.error().Message();
    auto sub = folder->MakeFolder("logs/inner", fs::perms(0750));
    EXPECT_TRUE(fs::is_symlink(logs));  // left as it was
    if (c.want.empty()) {
      ASSERT_TRUE(sub.has_value()) << sub.error().Message();
      // Path() keeps the name that was asked for, while the folder itself is made where the link
      // leads; `lands` checks that second place.
      EXPECT_EQ(sub->Path(), logs / "inner");
      struct stat st {};
      ASSERT_EQ(::lstat(c.lands.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0750u);
    } else {
      ASSERT_FALSE(sub.has_value());
      EXPECT_EQ(sub.error().Message(), c.want);
      EXPECT_EQ(sub.error().Is(kErrUnsafeDataFolder), c.want.starts_with("unsafe data folder"));
    }
  }
}

// A folder an earlier release made wider than it should be is narrowed through the descriptor
// held: the folder that was judged, whatever is at its path afterwards.
TEST_F(PrivatePathsTest, NarrowModeChangesTheFolderThatWasJudged) {
  // A path that cannot be looked up gives 0, which matches none of the modes expected below.
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  auto folder = MakePrivateFolder(Data(), fs::perms(0755));
  ASSERT_TRUE(folder.has_value()) << folder.error().Message();
  struct Case {
    mode_t before;
    // Bits are only taken away: 0711 & 0700 is 0700, and a folder that is 0700 already stays so.
    mode_t after;
  } cases[] = {{0755, 0700}, {0750, 0700}, {0711, 0700}, {0700, 0700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:o}", c.before));
    Folder(Data() / "certs", c.before);
    auto certs = folder->MakeFolder("certs", fs::perms(0700));
    ASSERT_TRUE(certs.has_value()) << certs.error().Message();
    // The judged folder moves away and a decoy takes its path. If NarrowMode looked the path up
    // again, the decoy's 0755 would change and the judged folder would stay as it was.
    fs::rename(Data() / "certs", root_ / "judged");
    Folder(Data() / "certs", 0755);
    ASSERT_TRUE(certs->NarrowMode(fs::perms(0700)));
    EXPECT_EQ(mode(root_ / "judged"), c.after);
    EXPECT_EQ(mode(Data() / "certs"), 0755u);
    // The decoy goes and the judged folder returns to its name, so the next row can give it a new
    // starting mode.
    fs::remove_all(Data() / "certs");
    fs::rename(root_ / "judged", Data() / "certs");
  }

  // A folder of root's that another user's program may use (as root's folders on the way) is not
  // that program's to change.
  if (::geteuid() == 0) {
    // Only the user id judged for is changed; the process still runs as root. The folders pass
    // because root's are accepted for any user, but they do not belong to kNobody, so NarrowMode
    // must succeed without touching them.
    auto as_nobody = MakePrivateFolder(Data(), fs::perms(0755), kNobody);
    ASSERT_TRUE(as_nobody.has_value()) << as_nobody.error().Message();
    auto logs = as_nobody->MakeFolder("logs", fs::perms(0700));
    ASSERT_TRUE(logs.has_value()) << logs.error().Message();
    EXPECT_TRUE(logs->NarrowMode(fs::perms(0700)));
    EXPECT_EQ(mode(Data() / "logs"), 0755u);
  }
}

// New folders get exactly the bits asked for, whatever the umask; what was there keeps its own.
TEST_F(PrivatePathsTest, MadeFoldersGetTheirModeAndExistingOnesKeepTheirs) {
  // With this mask a plain mkdir of 0755 gives 0700, so the modes below come out right only if
  // they are set again after the folder is made.
  const mode_t old_mask = ::umask(077);
  const fs::path d = root_ / "a" / "data";
  auto folder = MakePrivateFolder(d, fs::perms(0755));
  // The umask belongs to the whole process and has to be put back before any ASSERT can leave the
  // test, so the results are kept and looked at afterwards. `sub` stays empty if the first call
  // failed, which the first ASSERT below catches before it is used.
  std::optional<Result<PrivateFolder>> sub;
  if (folder) sub = folder->MakeFolder("logs/inner", fs::perms(0750));
  ::umask(old_mask);
  ASSERT_TRUE(folder.has_value()) << folder.error().Message();
  ASSERT_TRUE(sub->has_value()) << sub->error().Message();
  EXPECT_EQ((*sub)->Path(), d / "logs" / "inner");
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  // A missing parent gets the mode asked for as well, not only the last folder.
  EXPECT_EQ(mode(root_ / "a"), 0755u);
  EXPECT_EQ(mode(d), 0755u);
  EXPECT_EQ(mode(d / "logs"), 0750u);
  EXPECT_EQ(mode(d / "logs" / "inner"), 0750u);
  EXPECT_EQ(mode(Data()), 0700u);
  // Asking for 0755 on a folder that exists at 0700 must not widen it: the mode applies to folders
  // the call makes.
  ASSERT_TRUE(MakePrivateFolder(Data(), fs::perms(0755)));
  EXPECT_EQ(mode(Data()), 0700u);
}

// The folder is held open: what is made in it lands in the folder that was judged, even when
// another is renamed to its path afterwards.
TEST_F(PrivatePathsTest, FoldersAreMadeInTheFolderThatWasJudged) {
  auto folder = MakePrivateFolder(Data(), fs::perms(0755));
  ASSERT_TRUE(folder.has_value()) << folder.error().Message();
  fs::rename(Data(), root_ / "judged");
  Folder(Data(), 0700);
  ASSERT_TRUE(folder->MakeFolder("fresh", fs::perms(0755)));
  // The new folder follows the descriptor to the renamed folder; the one now at the old path stays
  // without it.
  EXPECT_TRUE(fs::is_directory(root_ / "judged" / "fresh"));
  EXPECT_FALSE(fs::exists(Data() / "fresh"));
}

// Without root nothing can be handed to another user; checking for another user than the owner
// shows the same rule.
TEST_F(PrivatePathsTest, OwnerIsTheUserAskedFor) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may use what root owns";
  }
  // Any id other than the owner's and root's will do; nothing is handed over, so no such user has
  // to exist.
  const uid_t other = ::geteuid() + 4321;
  const auto got = CheckPrivatePaths(Data(), {}, other);
  ASSERT_FALSE(got.has_value());
  // Only part of the message is compared, because the path in it is that of the first folder from
  // the root down that belongs to the running user, which depends on where the temporary folder
  // lies.
  EXPECT_NE(got.error().Message().find(fmt::format("belongs to user {}, not to user {}",
                                                   ::geteuid(), other)),
            std::string::npos)
      << got.error().Message();
}

}  // namespace
}  // namespace corvalt::os
