#include "corvalt-client/internal/logging/logging.h"
#include "foundation/json/nlohmann.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvalt::client::logging {
namespace {

namespace fs = std::filesystem;

TEST(ParseLevelTest, NamesIgnoreCaseAndUnknownIsInfo) {
  struct Case {
    const char* text;
    log::Level want;
  };
  const Case cases[] = {
      {"WARNING", log::Level::kWarn},  {"Debug", log::Level::kDebug},
      {"warn", log::Level::kWarn},     {"ERROR", log::Level::kError},
      {"dpanic", log::Level::kDPanic}, {"Fatal", log::Level::kFatal},
      {"verbose", log::Level::kInfo},  {"", log::Level::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
  EXPECT_FALSE(LookupLevel("loud"));
  EXPECT_EQ(LookupLevel("PANIC"), log::Level::kPanic);
}

class ClientLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = root_ / "data" / "logs" / "agent.log"; }

  std::vector<nlohmann::json> FileEntries() const {
    std::ifstream in(path_);
    std::vector<nlohmann::json> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  corvalt::testing::TempDir root_{"corvalt-client-logging"};
  fs::path path_;
};

TEST_F(ClientLoggingTest, OneLevelForBothOutputsAdjustableAtRunTime) {
  ::testing::internal::CaptureStdout();
  auto [logger, level] = New("WARNING", path_.string());
  logger.Info("not written");
  level.Set(log::Level::kDebug);  // as a heartbeat reply would
  logger.Debug("now written", log::Int("n", 1));
  const std::string console = ::testing::internal::GetCapturedStdout();

  // At warn even "logging initialized" (info) stays out.
  auto entries = FileEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["msg"], "now written");
  EXPECT_EQ(console.find("not written"), std::string::npos);
  EXPECT_NE(console.find("\x1b[35mDEBUG\x1b[0m\tnow written\t{\"n\": 1}\n"), std::string::npos)
      << console;
}

TEST_F(ClientLoggingTest, FileLinesCarryCallerIsoTimeAndStackFromErrorUp) {
  ::testing::internal::CaptureStdout();
  auto [logger, level] = New("info", path_.string());
  logger.Named("sidecar-supervisor").Warn("restarting", log::Int("pid", 7));
  logger.Error("failed", log::String("error", "boom"));
  const std::string console = ::testing::internal::GetCapturedStdout();

  auto entries = FileEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["level"], "info");
  EXPECT_EQ(entries[0]["msg"], "logging initialized");
  EXPECT_TRUE(entries[0]["caller"].get<std::string>().starts_with("logging/logging.cpp:"));
  const std::string ts = entries[1]["ts"];
  // ISO-8601 with milliseconds and a numeric zone: 2026-12-13T19:31:47.123+0100 or ...Z.
  ASSERT_GE(ts.size(), 24u);
  EXPECT_EQ(ts[19], '.');
  EXPECT_TRUE(ts.ends_with("Z") || ts.size() == 28u) << ts;
  EXPECT_EQ(entries[1]["logger"], "sidecar-supervisor");
  EXPECT_FALSE(entries[1].contains("stacktrace"));
  EXPECT_TRUE(entries[2].contains("stacktrace"));
  EXPECT_NE(console.find("\tfailed\t{\"error\": \"boom\"}\n"), std::string::npos);
  // The console shows no caller.
  EXPECT_EQ(console.find("logging_test.cpp"), std::string::npos);
}

TEST_F(ClientLoggingTest, UnknownLevelIsInfoAndShownAsSuch) {
  ::testing::internal::CaptureStdout();
  auto [logger, level] = New("verbose", path_.string());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(level.Get(), log::Level::kInfo);
  auto entries = FileEntries();
  ASSERT_EQ(entries.size(), 1u);
  // The field "level" repeats the entry's own key, as the line format has always had it.
  std::ifstream in(path_);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.ends_with(R"("msg":"logging initialized","level":"info"})")) << line;
}

TEST(ClientLoggingConsoleTest, EmptyPathGivesConsoleOnly) {
  ::testing::internal::CaptureStdout();
  auto [logger, level] = New("debug", "");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("\tlogging initialized\t{\"level\": \"debug\"}\n"), std::string::npos)
      << console;
}

}  // namespace
}  // namespace corvalt::client::logging
