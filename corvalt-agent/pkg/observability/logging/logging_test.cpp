#include "corvalt-agent/pkg/observability/logging/logging.h"
#include "foundation/json/nlohmann.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvalt::agent::logging {
namespace {

namespace fs = std::filesystem;

std::vector<nlohmann::json> ReadJsonLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

class AgentLoggingTest : public ::testing::Test {
 protected:
  corvalt::testing::TempDir root_{"corvalt-agent-logging"};
};

TEST(WantsDebugTest, VerboseOrDebugLikeLevels) {
  struct Case {
    bool verbose;
    const char* level;
    bool want;
  };
  const Case cases[] = {{false, "", false},     {false, "TRACE", true}, {false, "debug", true},
                        {false, "Debug", true}, {false, "warn", false}, {false, "error", false},
                        {true, "warn", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(WantsDebug({.verbose = c.verbose, .logging_level = c.level}), c.want) << c.level;
  }
}

TEST_F(AgentLoggingTest, MultiLoggerWritesDebugToFileAndInfoToConsole) {
  const fs::path path = root_ / "logs" / "agent.log";
  auto logger = NewMultiLogger(path.string(), false, true, 10, 10);
  ASSERT_TRUE(logger) << logger.error().Message();
  ::testing::internal::CaptureStdout();
  logger->Named("webapp").Debug("Request sent", log::Int("status", 200));
  logger->Info("Agent ready");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(console.find("Request sent"), std::string::npos);
  EXPECT_NE(console.find("\t\x1b[34mINFO\x1b[0m\tAgent ready\n"), std::string::npos) << console;

  auto lines = ReadJsonLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(lines[0]["logger"], "webapp");
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_TRUE(lines[0]["caller"].get<std::string>().starts_with("logging/logging_test.cpp:"));
  // RFC 3339 with seconds: no milliseconds in the file's times.
  const std::string ts = lines[0]["ts"];
  EXPECT_EQ(ts.find('.'), std::string::npos) << ts;
  EXPECT_TRUE(ts.ends_with("Z") || ts[ts.size() - 3] == ':') << ts;
}

TEST_F(AgentLoggingTest, MultiLoggerRefusesBadLimits) {
  const std::string path = (root_ / "agent.log").string();
  EXPECT_FALSE(NewMultiLogger(path, false, true, 0, 10));
  EXPECT_FALSE(NewMultiLogger(path, false, true, 10, -1));
  EXPECT_FALSE(NewMultiLogger("", false, true, 10, 10));
}

TEST_F(AgentLoggingTest, InitializeLoggerWithDataDirLogsToFile) {
  ::testing::internal::CaptureStdout();
  log::Logger logger =
      InitializeLogger({.verbose = false, .logging_level = "TRACE", .data_dir = root_.string()});
  logger.Debug("Visible on the console");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("Visible on the console"), std::string::npos);

  auto lines = ReadJsonLines(root_ / "logs" / "agent.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["msg"], "Logging initialized");
  EXPECT_EQ(lines[0]["log_file"], (root_ / "logs" / "agent.log").string());
  EXPECT_EQ(lines[0]["debug"], true);
  EXPECT_EQ(lines[0]["loggingLevel"], "TRACE");
}

TEST_F(AgentLoggingTest, InitializeLoggerFallsBackToConsoleWhenLogsFolderFails) {
  // A file where the data directory should be: the logs folder cannot be made under it.
  const fs::path data = root_ / "not-a-dir";
  std::ofstream(data) << "x";
  ::testing::internal::CaptureStdout();
  log::Logger logger = InitializeLogger({.logging_level = "warn", .data_dir = data.string()});
  logger.Debug("hidden");
  logger.Info("shown");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("\x1b[33mWARN\x1b[0m\tfile logging unavailable, using console-only\t"
                         "{\"error\": \"creating log dir "),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("hidden"), std::string::npos);
  EXPECT_NE(console.find("shown"), std::string::npos);
}

TEST(BannerTest, CyanBlockLettersThenVersion) {
  const std::string banner = Banner("1.2.3");
  EXPECT_TRUE(banner.starts_with("\x1b[36m\n"));
  EXPECT_TRUE(banner.ends_with("\x1b[0m\n  Version: 1.2.3\n\n"));
  const std::string letters =
      banner.substr(6, banner.size() - 6 - std::string("\x1b[0m\n  Version: 1.2.3\n\n").size());
  EXPECT_EQ(std::count(letters.begin(), letters.end(), '\n'), 4);  // five lines
}

TEST_F(AgentLoggingTest, RunningMessageIsOneFramedEntry) {
  const fs::path path = root_ / "agent.log";
  auto logger = NewMultiLogger(path.string(), false, false, 10, 10);
  ASSERT_TRUE(logger);
  ::testing::internal::CaptureStdout();
  PrintRunningMessage(8099, "9.0.9", *logger);
  const std::string console = ::testing::internal::GetCapturedStdout();
  const std::string rule(65, '=');
  const std::string block = "\n" + rule + "\n   Corvalt Agent is now running!\n" + rule +
                            "\n   HTTP Port: 8099\n\n   To stop the agent, press Ctrl+C.\n" + rule +
                            "\n";
  auto lines = ReadJsonLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], block);
  EXPECT_TRUE(console.starts_with(Banner("9.0.9")));
  EXPECT_TRUE(console.ends_with("\t\x1b[34mINFO\x1b[0m\t" + block + "\n")) << console;
}

}  // namespace
}  // namespace corvalt::agent::logging
