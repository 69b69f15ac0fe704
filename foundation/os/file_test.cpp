#include "foundation/os/file.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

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

}  // namespace
}  // namespace corvalt::os
