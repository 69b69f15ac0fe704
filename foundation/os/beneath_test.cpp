/*
 * Runs the same checks on BeneathDir with both ways of resolving paths. Each test gets a temporary
 * tree with two sibling folders: "in", which the BeneathDir holds open, and "out", which must stay
 * as it was. The checks look at the returned status and also at the file system, so that something
 * made in the wrong place is noticed even when an error came back.
 */
#include "foundation/os/beneath.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "foundation/os/file.h"
#include "testing/support/run_program.h"

namespace corvalt::os {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) { return ReadFile(p, 1 << 20).value_or("<none>"); }

class BeneathTest : public ::testing::TestWithParam<Resolve> {
 protected:
  void SetUp() override {
    fs::create_directories(in_);
    fs::create_directories(out_);
    std::ofstream(out_ / "victim") << "untouched";
    auto d = BeneathDir::Open(in_, GetParam());
    ASSERT_TRUE(d) << d.error().Message();
    dir_ = std::make_unique<BeneathDir>(std::move(*d));
  }
  // Declared first because the two paths below are built from it; destruction runs in reverse, so
  // `dir_` goes before the temporary tree.
  testing::TempDir tmp_;
  fs::path in_ = fs::path(tmp_.path()) / "in";
  fs::path out_ = fs::path(tmp_.path()) / "out";
  std::unique_ptr<BeneathDir> dir_;
};

TEST_P(BeneathTest, MakesFoldersFilesAndLinksBelowTheFolder) {
  ASSERT_TRUE(dir_->MakeFolders("a/b/c", fs::perms(0755)));
  ASSERT_TRUE(dir_->MakeFolders("a/b", fs::perms(0755))) << "existing folders are fine";
  auto f = dir_->CreateFile("a/b/c/file", fs::perms(0640));
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE(f->Write("hello", 5));
  ASSERT_TRUE(f->Seek(8));
  ASSERT_TRUE(f->Write("!", 1));
  ASSERT_TRUE(f->Truncate(12));
  ASSERT_TRUE(f->Close());
  // "hello" fills bytes 0 to 4, the seek leaves 5 to 7 as zeros, "!" is byte 8, and Truncate
  // extends the file with 9 to 11. The length is spelled out because the literal holds NUL bytes.
  EXPECT_EQ(Slurp(in_ / "a/b/c/file"), std::string("hello\0\0\0!\0\0\0", 12));
  ASSERT_TRUE(dir_->MakeLink("a/alias", "b/c/file"));
  EXPECT_EQ(fs::read_symlink(in_ / "a/alias"), "b/c/file");
  // Truncated when made again.
  ASSERT_TRUE(dir_->CreateFile("a/b/c/file", fs::perms(0640))->Close());
  EXPECT_EQ(Slurp(in_ / "a/b/c/file"), "");
}

// Whatever links are already in the folder, nothing is made through them.
TEST_P(BeneathTest, NothingIsMadeThroughALink) {
  fs::create_directory_symlink(out_, in_ / "out-link");
  fs::create_symlink(out_ / "victim", in_ / "victim-link");
  fs::create_symlink(out_ / "new", in_ / "dangling");
  // This link and sub/up both lead back to "in" itself: links that stay inside the folder have to
  // be refused too.
  fs::create_directory_symlink(".", in_ / "self");
  fs::create_directories(in_ / "sub");
  fs::create_directory_symlink("..", in_ / "sub" / "up");
  auto through = [](const Status& st) { return !st && st.error().Is(kErrThroughLink); };
  auto create = [&](const std::string& rel) -> Status {
    auto f = dir_->CreateFile(rel, fs::perms(0644));
    if (!f) return Fail(f.error());
    (void)f->Write("bad", 3);
    return Ok();
  };
  // "dangling" matters because a plain O_CREAT open would follow it and create out/new;
  // "victim-link" because O_TRUNC would empty the victim before any write.
  for (const std::string rel : {"out-link/victim", "out-link/new", "victim-link", "dangling",
                                "self/out-link/victim", "sub/up/out-link/victim"}) {
    auto st = create(rel);
    EXPECT_TRUE(through(st)) << rel << ": " << (st ? "made" : st.error().Message());
  }
  for (const std::string rel : {"out-link/made", "self/x", "sub/up/x"}) {
    auto st = dir_->MakeFolders(rel, fs::perms(0755));
    EXPECT_TRUE(through(st)) << rel << ": " << (st ? "made" : st.error().Message());
    st = dir_->MakeLink(rel, "target");
    EXPECT_TRUE(through(st)) << rel << ": " << (st ? "made" : st.error().Message());
  }
  EXPECT_EQ(Slurp(out_ / "victim"), "untouched");
  EXPECT_FALSE(fs::exists(out_ / "new"));
  EXPECT_FALSE(fs::exists(out_ / "made"));
  EXPECT_FALSE(fs::exists(in_ / "x"));
  EXPECT_FALSE(fs::exists(in_ / "made"));
}

TEST_P(BeneathTest, PathsThatAreNotPlainAreRefused) {
  // Without the refusal, "/abs" would make openat ignore the folder's descriptor altogether. The
  // others fail on an empty, "." or ".." part.
  for (const std::string rel : {"", "/abs", "a/../b", "..", "./a", "a//b", "a/"}) {
    EXPECT_FALSE(dir_->CreateFile(rel, fs::perms(0644))) << rel;
    EXPECT_FALSE(dir_->MakeFolders(rel, fs::perms(0755))) << rel;
    EXPECT_FALSE(dir_->MakeLink(rel, "x")) << rel;
  }
  EXPECT_FALSE(fs::exists(fs::path(tmp_.path()) / "b"));
  EXPECT_FALSE(fs::exists("/abs"));
}

// The kernel variant also passes where openat2 is not offered, since CreateFile then falls back to
// the walk.
INSTANTIATE_TEST_SUITE_P(Resolutions, BeneathTest,
                         ::testing::Values(Resolve::kKernel, Resolve::kPerComponent),
                         [](const auto& info) {
                           return info.param == Resolve::kKernel ? std::string("Kernel")
                                                                 : std::string("PerComponent");
                         });

}  // namespace
}  // namespace corvalt::os
