// Giving back idle pages drops the resident pages of read-only file mappings and keeps every
// byte readable, including data the process changed in a mapping that is read-only now (the
// way relocated data is protected after a program is loaded).
#include "foundation/os/memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/support/run_program.h"

namespace corvalt::os::memory_test {
namespace {

constexpr size_t kSize = 64 * 1024;

// Resident kilobytes of the mapping that starts at `addr`, from /proc/self/smaps.
long ResidentKb(const void* addr) {
  std::ifstream smaps("/proc/self/smaps");
  bool in_it = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    auto dash = first.find('-');
    if (dash != std::string::npos && first.find(':') == std::string::npos) {
      in_it = std::stoull(first.substr(0, dash), nullptr, 16) == reinterpret_cast<uintptr_t>(addr);
    } else if (in_it && first == "Rss:") {
      long kb = -1;
      in >> kb;
      return kb;
    }
  }
  return -1;
}

struct Mapping {
  void* addr = MAP_FAILED;
  ~Mapping() {
    if (addr != MAP_FAILED) ::munmap(addr, kSize);
  }
};

TEST(ReleaseIdlePagesTest, DropsReadOnlyFilePagesAndKeepsPrivateChanges) {
  testing::TempDir dir;
  std::string content(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>('a' + i % 26);
  const std::string path = dir.Join("mapped");
  std::ofstream(path, std::ios::binary) << content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  Mapping ro, relocated;
  ro.addr = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0);
  relocated.addr = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(ro.addr, MAP_FAILED);
  ASSERT_NE(relocated.addr, MAP_FAILED);
  // Changed, then made read-only: the changed bytes live only in this process.
  std::memset(relocated.addr, 'z', kSize / 2);
  ASSERT_EQ(::mprotect(relocated.addr, kSize, PROT_READ), 0);
  ASSERT_EQ(std::memcmp(ro.addr, content.data(), kSize), 0);  // every page touched
  ASSERT_GT(ResidentKb(ro.addr), 0);

  ReleaseIdlePages();

  EXPECT_EQ(ResidentKb(ro.addr), 0) << "the read-only file pages stay resident";
  EXPECT_EQ(std::memcmp(ro.addr, content.data(), kSize), 0);
  const char* changed = static_cast<const char*>(relocated.addr);
  EXPECT_EQ(std::string(changed, kSize / 2), std::string(kSize / 2, 'z'))
      << "changed bytes of a read-only mapping were thrown away";
  EXPECT_EQ(std::memcmp(changed + kSize / 2, content.data() + kSize / 2, kSize / 2), 0);
}

// Read-only pages on both sides of a changed stretch, in one mapping of the file: the sides are
// given back, the changed stretch is kept.
TEST(ReleaseIdlePagesTest, AChangedStretchBetweenReadOnlyOnesIsKept) {
  testing::TempDir dir;
  std::string content(3 * kSize, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  const std::string path = dir.Join("mapped");
  std::ofstream(path, std::ios::binary) << content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* addr = ::mmap(nullptr, 3 * kSize, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(addr, MAP_FAILED);
  char* base = static_cast<char*>(addr);
  char* middle = base + kSize;
  ASSERT_EQ(::mprotect(middle, kSize, PROT_READ | PROT_WRITE), 0);
  std::memset(middle, 'z', kSize);
  ASSERT_EQ(::mprotect(middle, kSize, PROT_READ), 0);
  ASSERT_EQ(std::memcmp(base, content.data(), kSize), 0);  // every page touched
  ASSERT_EQ(std::memcmp(base + 2 * kSize, content.data() + 2 * kSize, kSize), 0);

  ReleaseIdlePages();

  EXPECT_EQ(std::string(middle, kSize), std::string(kSize, 'z'))
      << "changed bytes between read-only ones were thrown away";
  EXPECT_EQ(std::memcmp(base, content.data(), kSize), 0);
  EXPECT_EQ(std::memcmp(base + 2 * kSize, content.data() + 2 * kSize, kSize), 0);
  ::munmap(addr, 3 * kSize);
}

}  // namespace
}  // namespace corvalt::os::memory_test
