#include "corvalt-client/internal/notify/notify.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/os/file.h"
#include "testing/support/captured_log.h"
#include "testing/support/run_program.h"

namespace corvalt::client::notify {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

devices::Device Dev(std::string id, std::string name, std::string os, bool emulator) {
  devices::Device d;
  d.UniqueID = std::move(id);
  d.Name = std::move(name);
  d.OSName = std::move(os);
  d.IsEmulator = emulator;
  return d;
}

TEST(NotifyTest, NounAndLabelOfEachKindOfDevice) {
  struct Case {
    devices::Device d;
    std::string noun, label;
  };
  const Case cases[] = {
      {Dev("R58M", "Galaxy S21", "ANDROID", false), "Device", "Galaxy S21"},
      {Dev("R58M", "", "ANDROID", false), "Device", "R58M"},
      {Dev("00008101", "iPhone 13", "IOS", false), "Device", "iPhone 13"},
      {Dev("emulator-5554", "Pixel_7", "ANDROID", true), "Emulator", "Pixel_7"},
      {Dev("A1B2", "iPhone 15", "IOS", true), "Simulator", "iPhone 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.UniqueID);
    EXPECT_EQ(Noun(c.d), c.noun);
    EXPECT_EQ(Label(c.d), c.label);
  }
}

TEST(NotifyTest, LogoIsAPNG) { EXPECT_EQ(LogoPNG().substr(0, 8), "\x89PNG\r\n\x1a\n"); }

// A notify-send of our own first on PATH: it records its arguments, one per line.
class FakeNotifySend : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_dir());
    old_path_ = getenv("PATH") ? std::optional<std::string>(getenv("PATH")) : std::nullopt;
    setenv("PATH", (bin_dir() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  void TearDown() override {
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
  }
  std::string bin_dir() const { return dir_.Join("bin"); }
  std::string args_file() const { return dir_.Join("args"); }
  void Install(int exit_code) {
    const std::string script = bin_dir() + "/notify-send";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file() << "'\nexit "
                          << exit_code << "\n";
    fs::permissions(script, fs::perms(0755), fs::perm_options::replace);
  }
  std::vector<std::string> Args() const {
    std::vector<std::string> out;
    std::ifstream in(args_file());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  corvalt::testing::TempDir dir_;
  corvalt::testing::CapturedLog log_;
  std::optional<std::string> old_path_;
};

TEST_F(FakeNotifySend, ShowsTitleBodyAndLogo) {
  Install(0);
  Manager m(false, log_.logger, {.icon_dir = dir_.Join("icons")});
  m.DeviceConnected(Dev("A1B2", "-iPhone 15", "IOS", true));
  m.Wait();
  const std::string icon = dir_.Join("icons") + "/corvalt-agent-logo.png";
  EXPECT_THAT(Args(), ElementsAre("--app-name=Corvalt Agent", "--icon=" + icon, "--",
                                  "Corvalt Agent: Simulator connected", "-iPhone 15"));
  auto bytes = os::ReadFile(icon, 1 << 20);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, LogoPNG());
  auto shown = log_.Entries("showing desktop notification");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["title"], "Simulator connected");
  EXPECT_EQ(shown[0]["body"], "-iPhone 15");
  EXPECT_EQ(log_.Count("desktop notification failed"), 0u);

  m.DeviceDisconnected(Dev("R58M", "", "ANDROID", false));
  m.Wait();
  EXPECT_THAT(Args(), ElementsAre("--app-name=Corvalt Agent", "--icon=" + icon, "--",
                                  "Corvalt Agent: Device disconnected", "R58M"));
}

TEST_F(FakeNotifySend, AFailingOrMissingProgramIsOnlyLoggedAtDebug) {
  Install(1);
  {
    Manager m(false, log_.logger, {.icon_dir = dir_.path()});
    m.DeviceConnected(Dev("emulator-5554", "Pixel_7", "ANDROID", true));
    m.Wait();
  }
  {
    Manager m(false, log_.logger,
              {.program = dir_.Join("no-such-notify-send"), .icon_dir = dir_.path()});
    m.DeviceDisconnected(Dev("emulator-5554", "Pixel_7", "ANDROID", true));
    m.Wait();
  }
  auto failed = log_.Entries("desktop notification failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["level"], "debug");
  EXPECT_EQ(failed[0]["title"], "Emulator connected");
  EXPECT_EQ(failed[1]["title"], "Emulator disconnected");
  EXPECT_FALSE(failed[1].value("error", "").empty());
}

TEST_F(FakeNotifySend, HeadlessAndDockerHostsOnlyLog) {
  Install(0);
  for (bool docker : {false, true}) {
    SCOPED_TRACE(docker);
    config::Config cfg;
    cfg.DataDir = dir_.Join("data");
    cfg.IsHeadless = !docker;
    cfg.IsDocker = docker;
    auto m = New(cfg, log_.logger);
    EXPECT_TRUE(m->Headless());
    m->DeviceConnected(Dev("R58M", "Galaxy", "ANDROID", false));
    m->Wait();
  }
  EXPECT_FALSE(fs::exists(args_file()));
  auto logged = log_.Entries("notification");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1]["level"], "info");
  EXPECT_EQ(logged[1]["title"], "Device connected");
  EXPECT_EQ(logged[1]["body"], "Galaxy");
  EXPECT_EQ(log_.Count("showing desktop notification"), 0u);

  config::Config desktop;
  desktop.DataDir = dir_.Join("data");
  EXPECT_FALSE(New(desktop, log_.logger)->Headless());
}

}  // namespace
}  // namespace corvalt::client::notify
