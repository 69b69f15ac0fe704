#include "corvalt-client/internal/wda/ports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/net/rawconn.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"

namespace corvalt::client::wda {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A port nobody holds now, which no other test of a parallel run takes while this one runs: the
// remembered port must still be free when the manager looks at it.
int FreePort() { return testing::UnusedFixedPort(); }

std::unique_ptr<net::TcpListener> Hold(int port) {
  return net::TcpListener::Listen("127.0.0.1", port).value();
}

class PortMgrTest : public ::testing::Test {
 protected:
  fs::path File() const { return fs::path(dir_.path()) / "ios-wda-ports.json"; }
  testing::TempDir dir_;
};

TEST_F(PortMgrTest, ARememberedPortIsReusedWhileItCanBeBound) {
  const int p = FreePort();
  Write(File(), fmt::format(R"({{"dev-a": {}}})", p));
  PortMgr ports(dir_.path());
  auto got = ports.PortFor("dev-a");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->port, p);
  EXPECT_TRUE(got->persisted);
  // Nothing new, so nothing written.
  EXPECT_EQ(Read(File()), fmt::format(R"({{"dev-a": {}}})", p));
}

TEST_F(PortMgrTest, NewPortsAreRememberedInASortedIndentedPrivateFile) {
  PortMgr ports(dir_.path());
  auto b = ports.PortFor("dev-b");
  auto a = ports.PortFor("dev-a");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->persisted && b->persisted);
  EXPECT_EQ(Read(File()),
            fmt::format("{{\n  \"dev-a\": {},\n  \"dev-b\": {}\n}}", a->port, b->port));
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(File().string() + ".tmp"));
  // A new manager over the same folder hands out the same ports.
  PortMgr again(dir_.path());
  EXPECT_EQ(again.PortFor("dev-a")->port, a->port);
  EXPECT_EQ(again.PortFor("dev-b")->port, b->port);
}

TEST_F(PortMgrTest, ARememberedPortHeldByAnotherListenerIsReplacedAndTheFileRewritten) {
  const int p = FreePort();
  Write(File(), fmt::format(R"({{"dev-a": {}}})", p));
  PortMgr ports(dir_.path());
  auto other = Hold(p);
  auto got = ports.PortFor("dev-a");
  ASSERT_TRUE(got);
  EXPECT_NE(got->port, p);
  EXPECT_TRUE(got->persisted);
  EXPECT_EQ(Read(File()), fmt::format("{{\n  \"dev-a\": {}\n}}", got->port));
}

TEST_F(PortMgrTest, TwoDevicesRememberingOnePortGetDifferentPortsWhenBothStart) {
  const int p = FreePort();
  Write(File(), fmt::format(R"({{"dev-a": {0}, "dev-b": {0}}})", p));
  PortMgr ports(dir_.path());
  auto a = ports.PortFor("dev-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port, p);
  auto forward = Hold(a->port);  // the first device's forward now listens there
  auto b = ports.PortFor("dev-b");
  ASSERT_TRUE(b);
  EXPECT_NE(b->port, p);
  EXPECT_EQ(Read(File()), fmt::format("{{\n  \"dev-a\": {},\n  \"dev-b\": {}\n}}", p, b->port));
}

TEST_F(PortMgrTest, AnInvalidOrForeignFileCountsAsEmptyAndIsReplaced) {
  for (const std::string text : {"{not json", "[1, 2]", R"({"dev-a": "8100", "dev-b": 70000})"}) {
    SCOPED_TRACE(text);
    Write(File(), text);
    PortMgr ports(dir_.path());
    auto got = ports.PortFor("dev-a");
    ASSERT_TRUE(got);
    EXPECT_GT(got->port, 0);
    EXPECT_EQ(Read(File()), fmt::format("{{\n  \"dev-a\": {}\n}}", got->port));
  }
}

// A link left at the temporary file's name is replaced, never written through: what it names
// keeps its content and the map lands whole at its own name.
TEST_F(PortMgrTest, ALinkAtTheTemporaryNameIsNeverWrittenThrough) {
  const fs::path victim = fs::path(dir_.path()) / "victim";
  Write(victim, "keep\n");
  fs::create_symlink(victim, File().string() + ".tmp");
  PortMgr ports(dir_.path());
  auto got = ports.PortFor("dev-a");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->persisted);
  EXPECT_EQ(Read(victim), "keep\n");
  EXPECT_FALSE(fs::is_symlink(File()));
  EXPECT_EQ(Read(File()), fmt::format("{{\n  \"dev-a\": {}\n}}", got->port));
}

TEST_F(PortMgrTest, AFailedWriteStillHandsOutThePortAndKeepsIt) {
  // The temporary file's name is taken by a folder, so the write cannot happen.
  fs::create_directories(File().string() + ".tmp");
  PortMgr ports(dir_.path());
  auto first = ports.PortFor("dev-a");
  ASSERT_TRUE(first);
  EXPECT_GT(first->port, 0);
  ASSERT_FALSE(first->persisted);
  EXPECT_EQ(first->persisted.error().Message().rfind("persist port map: ", 0), 0u)
      << first->persisted.error().Message();
  EXPECT_FALSE(fs::exists(File()));
  // The map kept it: the next call answers it without a write, so without an error.
  auto second = ports.PortFor("dev-a");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->port, first->port);
  EXPECT_TRUE(second->persisted);
}

}  // namespace
}  // namespace corvalt::client::wda
