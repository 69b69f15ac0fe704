#include "foundation/os/lock.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/os/file.h"
#include "testing/support/run_program.h"

namespace corvalt::os {
namespace {

namespace fs = std::filesystem;

unsigned PermissionsOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(LockedFileTest, OneHolderAtATime) {
  testing::TempDir dir;
  const std::string path = dir.Join("app.pid");
  const mode_t old = ::umask(077);
  auto first = LockedFile::TryLock(path, fs::perms(0644));
  ::umask(old);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(PermissionsOf(path), 0644u);
  ASSERT_TRUE(first->Rewrite("12345\n"));
  ASSERT_TRUE(first->Rewrite("7\n"));  // shorter: nothing of the old text stays
  EXPECT_EQ(ReadFile(path, 100).value_or("<none>"), "7\n");
  EXPECT_EQ(first->Read(100).value_or("<none>"), "7\n");

  auto second = LockedFile::TryLock(path, fs::perms(0644));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrLocked));
  EXPECT_EQ(second.error().Message(), "lock " + path + ": locked by another holder");

  // Moving the holder keeps the lock; destroying it gives the lock back and leaves the file.
  LockedFile moved = std::move(*first);
  EXPECT_FALSE(LockedFile::TryLock(path, fs::perms(0644)));
  { LockedFile gone = std::move(moved); }
  EXPECT_TRUE(fs::exists(path));
  auto third = LockedFile::TryLock(path, fs::perms(0644));
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(third->Read(100).value_or("<none>"), "7\n");
}

TEST(LockedFileTest, ARemovedFileNoLongerGuardsThePath) {
  testing::TempDir dir;
  const std::string path = dir.Join("app.pid");
  auto holder = LockedFile::TryLock(path, fs::perms(0644));
  ASSERT_TRUE(holder);
  fs::remove(path);
  // The path now names a new file, which is free.
  auto next = LockedFile::TryLock(path, fs::perms(0644));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_FALSE(LockedFile::TryLock(path, fs::perms(0644)));
}

TEST(LockedFileTest, OnlyARegularFileIsTaken) {
  testing::TempDir dir;
  fs::create_symlink(dir.Join("elsewhere"), dir.Join("link"));
  auto link = LockedFile::TryLock(dir.Join("link"), fs::perms(0644));
  ASSERT_FALSE(link);
  EXPECT_FALSE(fs::exists(dir.Join("elsewhere")));

  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0644), 0);
  auto fifo = LockedFile::TryLock(dir.Join("fifo"), fs::perms(0644));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "lock " + dir.Join("fifo") + ": not a regular file");

  auto missing = LockedFile::TryLock(dir.Join("no/such/folder/app.pid"), fs::perms(0644));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(kErrLocked));
}

TEST(LockedFileTest, SimultaneousTakersGetExactlyOneHolder) {
  testing::TempDir dir;
  const std::string path = dir.Join("app.pid");
  constexpr int kTakers = 16;
  std::vector<std::optional<LockedFile>> held(kTakers);
  std::atomic<int> ready{0};
  {
    std::vector<std::jthread> takers;
    for (int i = 0; i < kTakers; ++i) {
      takers.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kTakers) std::this_thread::yield();
        if (auto lock = LockedFile::TryLock(path, fs::perms(0644))) held[i] = std::move(*lock);
      });
    }
  }
  int holders = 0;
  for (const auto& h : held) holders += h.has_value() ? 1 : 0;
  EXPECT_EQ(holders, 1);
}

}  // namespace
}  // namespace corvalt::os
