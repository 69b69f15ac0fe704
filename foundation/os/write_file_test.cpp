#include "foundation/os/write_file.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/os/file.h"
#include "testing/support/run_program.h"

namespace corvalt::os {
namespace {

namespace fs = std::filesystem;

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Slurp(const std::string& path) { return ReadFile(path, 1 << 20).value_or("<none>"); }

// The modes asked for are the modes the files get, whatever the umask would leave.
TEST(WriteFileTest, ModesAreExact) {
  const mode_t old = ::umask(077);
  testing::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.Join("a"), "x", fs::perms(0644)));
  ASSERT_TRUE(CreateFileExclusive(dir.Join("b"), "y", fs::perms(0640)));
  ::umask(022);
  ASSERT_TRUE(WriteFileAtomic(dir.Join("c"), "z", fs::perms(0600)));
  ::umask(old);
  EXPECT_EQ(ModeOf(dir.Join("a")), 0644u);
  EXPECT_EQ(ModeOf(dir.Join("b")), 0640u);
  EXPECT_EQ(ModeOf(dir.Join("c")), 0600u);
}

TEST(WriteFileTest, AtomicWriteReplacesWholeOrNotAtAll) {
  testing::TempDir dir;
  const std::string path = dir.Join("args.yml");
  ASSERT_TRUE(WriteFileAtomic(path, "old", fs::perms(0600)));
  ASSERT_TRUE(WriteFileAtomic(path, "new", fs::perms(0600)));
  EXPECT_EQ(Slurp(path), "new");
  // No temporary file stays beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A folder in the way of the rename: the old content stays.
  const std::string blocked = dir.Join("blocked");
  fs::create_directories(blocked + "/inside");
  auto st = WriteFileAtomic(blocked, "data", fs::perms(0600));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("write " + blocked + ": ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(blocked + "/inside"));
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// Writers of one file at the same moment (two starts persisting their arguments, a pid file and
// its marker) each land a whole file: none fails on, writes into or renames another's temporary.
TEST(WriteFileTest, ConcurrentAtomicWritesEachLandWhole) {
  testing::TempDir dir;
  const std::string path = dir.Join("shared");
  constexpr int kWriters = 8;
  constexpr int kWrites = 40;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        // Long enough that the writes overlap.
        const std::string text(64 * 1024, static_cast<char>('a' + w));
        for (int i = 0; i < kWrites; ++i) {
          if (!WriteFileAtomic(path, text, fs::perms(0600))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  const std::string got = Slurp(path);
  ASSERT_EQ(got.size(), 64u * 1024);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "a mixed file";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileTest, ExclusiveCreationNeverReplaces) {
  testing::TempDir dir;
  const std::string path = dir.Join("key");
  ASSERT_TRUE(CreateFileExclusive(path, "first", fs::perms(0600)));
  auto again = CreateFileExclusive(path, "second", fs::perms(0600));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrFileExists));
  EXPECT_EQ(Slurp(path), "first");

  const std::string dangling = dir.Join("dangling");
  fs::create_symlink(dir.Join("nowhere"), dangling);
  EXPECT_TRUE(CreateFileExclusive(dangling, "x", fs::perms(0600)).error().Is(kErrFileExists));
  EXPECT_FALSE(fs::exists(dir.Join("nowhere")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace corvalt::os
