#include "foundation/os/file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/run_program.h"

namespace corvalt::os {
namespace {

// Every file the programs open must stay out of the children they start.
TEST(OpenFileTest, FilesAreNeverInheritedByChildren) {
  testing::TempDir dir;
  const std::string existing = dir.Join("existing");
  ASSERT_TRUE(OpenFile(existing, "wb"));
  const struct {
    std::string path;
    const char* mode;
  } cases[] = {{existing, "rb"}, {existing, "ab"}, {existing, "wb"}, {dir.Join("new"), "wbx"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto f = OpenFile(c.path, c.mode);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_NE(::fcntl(::fileno(f->get()), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST(OpenFileTest, ErrorsNameThePathAndKeepErrno) {
  testing::TempDir dir;
  auto missing = OpenFile(dir.Join("absent"), "rb");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.Join("absent") + ": No such file or directory");

  ASSERT_TRUE(OpenFile(dir.Join("taken"), "wb"));
  auto exclusive = OpenFile(dir.Join("taken"), "wbx");
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(errno, EEXIST);
}

// A file opened to be written is never reached through a link left at its name: the open fails
// (or, for a fresh temporary file, the link is replaced) and what the link names is untouched.
TEST(OpenFileTest, WritersNeverFollowAPlantedLink) {
  testing::TempDir dir;
  const std::string victim = dir.Join("victim");
  const std::string at = dir.Join("planted");
  const auto private_file = std::filesystem::perms(0600);
  struct Case {
    std::string name;
    std::function<Result<File>()> open;
    bool replaces;  // the link goes and a new private file takes its name
  } cases[] = {
      {"wb", [&] { return OpenFile(at, "wb"); }, false},
      {"ab", [&] { return OpenFile(at, "ab"); }, false},
      {"w+b", [&] { return OpenFile(at, "w+b"); }, false},
      {"wbx", [&] { return OpenFile(at, "wbx"); }, false},
      {"with mode", [&] { return CreateFileWithMode(at, private_file); }, false},
      {"fresh", [&] { return CreateFreshFile(at, private_file); }, true},
  };
  for (const bool dangling : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (dangling ? " dangling" : ""));
      std::filesystem::remove(victim);
      std::filesystem::remove(at);
      if (!dangling) std::ofstream(victim) << "keep\n";
      std::filesystem::create_symlink(victim, at);
      auto f = c.open();
      if (dangling) {
        EXPECT_FALSE(std::filesystem::exists(victim));
      } else {
        EXPECT_EQ(*ReadFile(victim, 100), "keep\n");
      }
      if (!c.replaces) {
        EXPECT_FALSE(f);
        EXPECT_TRUE(std::filesystem::is_symlink(at));
        continue;
      }
      ASSERT_TRUE(f) << f.error().Message();
      EXPECT_FALSE(std::filesystem::is_symlink(at));
      EXPECT_EQ(std::filesystem::status(at).permissions(), private_file);
    }
  }
  // A fresh file is a new one: a file of someone else's hard-linked at the name is not written.
  std::filesystem::remove(at);
  std::ofstream(victim) << "keep\n";
  std::filesystem::create_hard_link(victim, at);
  auto f = CreateFreshFile(at, private_file);
  ASSERT_TRUE(f) << f.error().Message();
  std::fputs("new\n", f->get());
  f->reset();
  EXPECT_EQ(*ReadFile(victim, 100), "keep\n");
  EXPECT_EQ(*ReadFile(at, 100), "new\n");
  // A folder in the way stays and fails the create.
  std::filesystem::remove(at);
  std::filesystem::create_directory(at);
  EXPECT_FALSE(CreateFreshFile(at, private_file));
  EXPECT_TRUE(std::filesystem::is_directory(at));
}

TEST(ReadFileTest, ReadsWholeFilesUpToTheLimit) {
  testing::TempDir dir;
  const std::string path = dir.Join("data");
  // Longer than one read buffer, so the limit is checked across reads.
  const std::string content(200 * 1024 + 7, 'x');
  {
    auto f = OpenFile(path, "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f->get()), content.size());
  }
  auto exact = ReadFile(path, content.size());
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(*exact, content);

  auto over = ReadFile(path, content.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "read " + path + ": file larger than " + std::to_string(content.size() - 1) + " bytes");

  auto empty_path = dir.Join("empty");
  ASSERT_TRUE(OpenFile(empty_path, "wb"));
  auto empty = ReadFile(empty_path, 0);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

TEST(MatchStarTest, StarStandsForAnyRun) {
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"upgrade-*", "upgrade-1.2.3", true},
      {"upgrade-*", "upgrade-", true},
      {"upgrade-*", "upgrad", false},
      {"*.log", "agent.log", true},
      {"*.log", "agent.log.1", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "acb", false},
      {"exact", "exact", true},
      {"exact", "exactly", false},
      {"**", "", true},
      {"", "x", false},
      {"*", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(MatchStar(c.pattern, c.name), c.match);
  }
}

// The walk reaches every depth but never goes through a link to a folder, which would let it
// leave the tree (or loop).
TEST(WalkTreeTest, VisitsEveryDepthWithoutEnteringLinkedFolders) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  testing::TempDir outside;
  const fs::path root = dir.Join("root");
  fs::create_directories(root / "a" / "b");
  ASSERT_TRUE(OpenFile(root / "top.log", "wb"));
  ASSERT_TRUE(OpenFile(root / "a" / "b" / "deep.log", "wb"));
  ASSERT_TRUE(OpenFile(outside.Join("away.log"), "wb"));
  fs::create_directory_symlink(outside.path(), root / "link");

  std::vector<std::string> seen;
  WalkTree(root, [&](const fs::directory_entry& e) {
    seen.push_back(e.path().lexically_relative(root).generic_string());
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/b", "a/b/deep.log", "link", "top.log"}));

  seen.clear();
  WalkTree(root / "missing",
           [&](const fs::directory_entry& e) { seen.push_back(e.path().string()); });
  EXPECT_TRUE(seen.empty());

  // A root that is itself a link is not entered either.
  WalkTree(root / "link", [&](const fs::directory_entry& e) { seen.push_back(e.path().string()); });
  EXPECT_TRUE(seen.empty());
}

TEST(FirstLinkBelowTest, FindsTheFirstLinkOnTheWayDown) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  testing::TempDir outside;
  const fs::path base = dir.Join("data");
  fs::create_directories(base / "plain" / "deeper");
  fs::create_directories(outside.Join("sub"));
  fs::create_directory_symlink(outside.path(), base / "linked");
  fs::create_directory_symlink(outside.path(), base / "plain" / "inner");
  fs::create_directory_symlink(base, dir.Join("data-link"));

  struct Case {
    fs::path base;
    fs::path path;
    std::optional<fs::path> want;
  } cases[] = {
      {base, base / "plain" / "deeper", std::nullopt},
      {base, base / "plain" / "missing" / "x", std::nullopt},
      {base, base / "linked", base / "linked"},
      {base, base / "linked" / "sub", base / "linked"},
      {base, base / "plain" / "inner" / "sub", base / "plain" / "inner"},
      {base, base / "plain" / ".." / "linked", base / "linked"},
      // The base may be a link of the user's; only what lies below it counts.
      {dir.Join("data-link"), fs::path(dir.Join("data-link")) / "plain", std::nullopt},
      // Not below the base at all.
      {base, outside.Join("sub"), fs::path(outside.Join("sub"))},
      {base, base / ".." / "elsewhere", base / ".." / "elsewhere"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstLinkBelow(c.base, c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace corvalt::os
