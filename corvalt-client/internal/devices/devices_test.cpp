#include "corvalt-client/internal/devices/devices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace corvalt::client::devices {
namespace {

namespace fs = std::filesystem;

std::string ToJson(const Device& d) {
  json::Writer w;
  d.WriteJson(w);
  return *w.Finish();
}

TEST(DeviceTest, JsonLeavesOutEmptyOptionalKeys) {
  Device d{.UniqueID = "emulator-5554",
           .Name = "",
           .OSName = "ANDROID",
           .OSVersion = "",
           .Error = "unauthorized"};
  EXPECT_EQ(ToJson(d),
            R"({"uniqueId":"emulator-5554","name":"","osName":"ANDROID","osVersion":"",)"
            R"("isEmulator":false,"isOnline":false,"isInitialised":false,"error":"unauthorized"})");
  d.APILevel = "34";
  d.ScreenWidth = 1080;
  d.BrowserList = {{"Chrome", "120.0.1", 64, 120, "/never/written"}};
  EXPECT_EQ(ToJson(d),
            R"({"uniqueId":"emulator-5554","name":"","osName":"ANDROID","osVersion":"",)"
            R"("apiLevel":"34","isEmulator":false,"isOnline":false,"isInitialised":false,)"
            R"("screenWidth":1080,"error":"unauthorized","browserList":[{"name":"Chrome",)"
            R"("version":"120.0.1","arch":64,"majorVersion":120}]})");
}

TEST(RegistryTest, HooksRunInAttachmentOrderOnlyForNewAndRemovedDevices) {
  Registry reg;
  std::vector<std::string> events;
  reg.OnDeviceAdded([&](const Device& d) { events.push_back("notify+ " + d.UniqueID); });
  reg.OnDeviceAdded([&](const Device& d) { events.push_back("coordinator+ " + d.UniqueID); });
  reg.OnDeviceRemoved([&](const Device& d) { events.push_back("notify- " + d.UniqueID); });
  reg.OnDeviceRemoved([&](const Device& d) {
    // A hook may call back into the registry: it runs outside the lock.
    events.push_back("coordinator- " + d.UniqueID + " left " +
                     std::to_string(reg.Snapshot().size()));
  });
  reg.OnChange([&] { events.push_back("changed"); });

  Device a{.UniqueID = "A", .OSName = "ANDROID"};
  EXPECT_TRUE(reg.Upsert(a));
  EXPECT_FALSE(reg.Upsert(a));  // equal record: nothing runs
  a.IsOnline = true;
  EXPECT_TRUE(reg.Upsert(a));  // known device changed: watchers only
  EXPECT_TRUE(reg.Remove("A"));
  EXPECT_FALSE(reg.Remove("A"));
  EXPECT_EQ(events, (std::vector<std::string>{"notify+ A", "coordinator+ A", "changed", "changed",
                                              "notify- A", "coordinator- A left 0", "changed"}));
}

TEST(ReservationsTest, OneHolderPerDeviceAndOnlyTheHolderReleases) {
  Reservations res;
  ASSERT_TRUE(res.Reserve("A", "run-1"));
  ASSERT_TRUE(res.Reserve("A", "run-1"));
  auto busy = res.Reserve("A", "session-1");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(kErrDeviceBusy));
  res.Release("A", "session-1");
  EXPECT_EQ(res.Holder("A"), "run-1");
  res.Release("A", "run-1");
  EXPECT_EQ(res.Holder("A"), "");
  EXPECT_TRUE(res.Reserve("A", "session-1"));
}

class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("corvalt-detect-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "bin");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Executable(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  DetectOptions Options() {
    DetectOptions o;
    o.getenv = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env_.find(k);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    o.probe = [this](const std::string& program) -> Result<std::string> {
      probed_.push_back(fs::path(program).filename().string());
      return std::string("Chromium 120.0.6099.224 built on Debian 12\n");
    };
    return o;
  }

  fs::path root_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> probed_;
};

TEST_F(DetectTest, ContainerBrowsersComeFromTheEnvironmentThenChromeForTesting) {
  env_ = {{"CHROME", "yes"}, {"EDGE", ""}, {"FIREFOX", "1"}, {"FIREFOX_VERSION", "115.3esr"}};
  Executable(root_ / "browsers" / "chrome_for_testing" / "chrome");
  auto list = Detect(true, root_.string(), Options());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (Browser{"Chrome", "", 64, 0, ""}));
  EXPECT_EQ((*list)[1], (Browser{"Firefox", "115.3esr", 64, 115, ""}));
  EXPECT_EQ((*list)[2].Name, "ChromeForTesting");
  EXPECT_EQ((*list)[2].Version, "");
  EXPECT_TRUE(probed_.empty());
}

TEST_F(DetectTest, DesktopBrowsersAreFoundOnPathWithTheirVersionOutput) {
  Executable(root_ / "bin" / "chromium");
  Executable(root_ / "bin" / "google-chrome");
  env_ = {{"PATH", (root_ / "nowhere").string() + "::" + (root_ / "bin").string()}};
  Executable(root_ / "browsers" / "chrome_for_testing" / "chrome");
  std::ofstream(root_ / "browsers" / "chrome_for_testing" / "version.properties")
      << "# provisioned\nversion = 121.0.6167.85\n";
  auto list = Detect(false, root_.string(), Options());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "Chrome");
  EXPECT_EQ((*list)[0].Version, "120.0.6099.224");
  EXPECT_EQ((*list)[0].MajorVersion, 120);
  EXPECT_EQ((*list)[0].Path, (root_ / "bin" / "google-chrome").string());
  EXPECT_EQ((*list)[1], (Browser{"ChromeForTesting", "121.0.6167.85", 64, 121,
                                 (root_ / "browsers" / "chrome_for_testing" / "chrome").string()}));
  EXPECT_EQ(probed_, std::vector<std::string>{"google-chrome"});
}

TEST_F(DetectTest, TheVersionComesFromTheProgramsOwnOutput) {
  fs::path firefox = root_ / "bin" / "firefox";
  std::ofstream(firefox) << "#!/bin/sh\necho \"Mozilla Firefox 115.3.0esr\"\n";
  fs::permissions(firefox, fs::perms::owner_all);
  DetectOptions o;
  o.getenv = [this](const std::string& k) -> std::optional<std::string> {
    if (k == "PATH") return (root_ / "bin").string();
    return std::nullopt;
  };
  auto list = Detect(false, "", o);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], (Browser{"Firefox", "115.3.0esr", 64, 115, firefox.string()}));
}

TEST(MajorVersionTest, NumberBeforeTheFirstDot) {
  EXPECT_EQ(MajorVersion("120.0.1"), 120);
  EXPECT_EQ(MajorVersion("115esr"), 0);
  EXPECT_EQ(MajorVersion(""), 0);
  EXPECT_EQ(MajorVersion("7"), 7);
}

}  // namespace
}  // namespace corvalt::client::devices
