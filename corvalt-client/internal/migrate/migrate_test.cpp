#include "corvalt-client/internal/migrate/marker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace corvalt::client::migrate {
namespace {

namespace fs = std::filesystem;

class MarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "migrate-test-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    data_ = (fs::path(root_) / "agent" / "data").string();
    fs::create_directories(data_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  std::string root_;
  std::string data_;
};

TEST_F(MarkerTest, IdentityIsTheAgentPropertiesFileOnly) {
  EXPECT_FALSE(HasIdentity(data_));
  EXPECT_FALSE(HasIdentity(""));
  // A folder of that name is not an identity file, and neither is a file elsewhere.
  fs::create_directories(fs::path(data_) / "agent.properties");
  Touch(fs::path(data_) / "agent.properties.bak");
  EXPECT_FALSE(HasIdentity(data_));
  Touch(fs::path(data_) / "config" / "agent.properties");
  EXPECT_TRUE(HasIdentity(data_));
  EXPECT_TRUE(HasIdentity(data_ + "/"));
  EXPECT_FALSE(HasIdentity((fs::path(root_) / "missing").string()));
}

TEST_F(MarkerTest, MarkerLiesBesideTheDataDirectoryNotInIt) {
  EXPECT_FALSE(Migrated(data_));
  Touch(fs::path(data_) / kMarkerFile);  // inside: not the marker of this folder
  EXPECT_FALSE(Migrated(data_));
  Touch(fs::path(root_) / "agent" / kMarkerFile);
  EXPECT_TRUE(Migrated(data_));
  EXPECT_TRUE(Migrated(data_ + "/"));
  EXPECT_EQ(MarkerPath(data_ + "/"), (fs::path(root_) / "agent" / ".data-migrated").string());
  EXPECT_FALSE(Migrated(""));
}

}  // namespace
}  // namespace corvalt::client::migrate
