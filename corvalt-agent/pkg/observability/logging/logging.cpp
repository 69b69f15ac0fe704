#include "corvalt-agent/pkg/observability/logging/logging.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "foundation/base/strings.h"
#include "foundation/log/rotating_file.h"

namespace corvalt::agent::logging {
namespace {

constexpr uint64_t kMegabyte = 1024 * 1024;
constexpr int kFileMaxSizeMb = 10;
constexpr int kFileMaxBackups = 10;

log::Level LevelFor(bool debug) { return debug ? log::Level::kDebug : log::Level::kInfo; }

log::Output ConsoleOutput(bool debug) {
  return {log::NewConsoleEncoder(), log::StdoutSink(), log::AtomicLevel(LevelFor(debug))};
}

log::Logger MustConsoleLogger(bool debug) {
  auto logger = NewConsoleLogger(debug);
  if (!logger) {
    std::fprintf(stderr, "Fatal: failed to create console logger: %s\n",
                 logger.error().Message().c_str());
    std::exit(1);
  }
  return *logger;
}

Result<log::Logger> NewFileLogger(const LoggerSettings& settings, bool debug) {
  const std::filesystem::path dir = std::filesystem::path(settings.data_dir) / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return Fail(Error::New(fmt::format("creating log dir {}: {}", dir.string(), ec.message())));
  }
  const std::string path = (dir / "agent.log").string();
  auto logger = NewMultiLogger(path, debug, true, kFileMaxSizeMb, kFileMaxBackups);
  if (!logger) return logger;
  logger->Info("Logging initialized", log::String("log_file", path), log::Bool("debug", debug),
               log::String("loggingLevel", settings.logging_level));
  return logger;
}

}  // namespace

Result<log::Logger> NewConsoleLogger(bool debug) {
  return log::Logger(log::LoggerOptions{.outputs = {ConsoleOutput(debug)}});
}

Result<log::Logger> NewMultiLogger(const std::string& path, bool console_debug, bool file_debug,
                                   int max_size_mb, int max_backups) {
  if (path.empty()) return Failf("log file path is empty");
  if (max_size_mb <= 0) return Failf("log file size limit must be positive, got {}", max_size_mb);
  if (max_backups < 0) return Failf("log backup count must not be negative, got {}", max_backups);
  auto file = std::make_shared<log::RotatingFile>(log::RotatingFileOptions{
      .path = path,
      .max_size = static_cast<uint64_t>(max_size_mb) * kMegabyte,
      .max_backups = max_backups,
  });
  return log::Logger(log::LoggerOptions{
      .outputs = {ConsoleOutput(console_debug),
                  {log::NewJsonEncoder({.time_layout = log::TimeLayout::kRfc3339}), file,
                   log::AtomicLevel(LevelFor(file_debug))}},
  });
}

bool WantsDebug(const LoggerSettings& settings) {
  const std::string level = ToLower(settings.logging_level);
  return settings.verbose || level == "debug" || level == "trace";
}

log::Logger InitializeLogger(const LoggerSettings& settings) {
  const bool debug = WantsDebug(settings);
  if (settings.data_dir.empty()) return MustConsoleLogger(debug);
  auto logger = NewFileLogger(settings, debug);
  if (logger) return *logger;
  log::Logger console = MustConsoleLogger(debug);
  console.Warn("file logging unavailable, using console-only", log::Err(logger.error()));
  return console;
}

std::string Banner(std::string_view version) {
  static constexpr std::string_view kLetters[] = {
      R"(  ____   ___   ____  __     __    _     _      _____        _      ____  _____  _   _  _____)",
      R"( / ___| / _ \ |  _ \ \ \   / /   / \   | |    |_   _|      / \    / ___|| ____|| \ | ||_   _|)",
      R"(| |    | | | || |_) | \ \ / /   / _ \  | |      | |       / _ \  | |  _ |  _|  |  \| |  | |)",
      R"(| |___ | |_| ||  _ <   \ V /   / ___ \ | |___   | |      / ___ \ | |_| || |___ | |\  |  | |)",
      R"( \____| \___/ |_| \_\   \_/   /_/   \_\|_____|  |_|     /_/   \_\ \____||_____||_| \_|  |_|)",
  };
  std::string out = "\x1b[36m";
  for (std::string_view line : kLetters) {
    out += '\n';
    out += line;
  }
  out += "\x1b[0m\n";
  out += fmt::format("  Version: {}\n\n", version);
  return out;
}

void PrintBanner(std::string_view version) {
  // Through the console's sink so that the block never lands inside a log line.
  (void)log::StdoutSink()->Write(Banner(version));
}

void PrintRunningMessage(int port, std::string_view version, const log::Logger& logger) {
  PrintBanner(version);
  const std::string rule(65, '=');
  logger.Info(
      fmt::format("\n{0}\n   Corvalt Agent is now running!\n{0}\n   HTTP Port: {1}\n\n"
                  "   To stop the agent, press Ctrl+C.\n{0}\n",
                  rule, port));
}

}  // namespace corvalt::agent::logging
