#include "corvalt-client/internal/logging/logging.h"

#include <memory>

#include "foundation/base/strings.h"
#include "foundation/log/rotating_file.h"

namespace corvalt::client::logging {
namespace {

constexpr uint64_t kMaxSize = 10 * 1024 * 1024;
constexpr int kMaxBackups = 5;
constexpr auto kMaxAge = std::chrono::hours(24 * 30);

std::optional<log::Level> ExactLevel(std::string_view text) {
  if (text == "warning") return log::Level::kWarn;
  return log::LevelFromName(text);
}

}  // namespace

std::optional<log::Level> LookupLevel(std::string_view text) {
  if (text.empty()) return log::Level::kInfo;
  if (auto level = ExactLevel(text)) return level;
  return ExactLevel(ToLower(text));
}

log::Level ParseLevel(std::string_view text) {
  return LookupLevel(text).value_or(log::Level::kInfo);
}

LoggerWithLevel New(std::string_view level_text, const std::string& path) {
  log::AtomicLevel level(ParseLevel(level_text));
  log::LoggerOptions options{
      .outputs = {{log::NewConsoleEncoder(), log::StdoutSink(), level}},
      .stacktrace_from = log::Level::kError,
  };
  if (!path.empty()) {
    auto file = std::make_shared<log::RotatingFile>(log::RotatingFileOptions{
        .path = path,
        .max_size = kMaxSize,
        .max_backups = kMaxBackups,
        .max_age = kMaxAge,
    });
    options.outputs.push_back({log::NewJsonEncoder(), std::move(file), level});
  }
  log::Logger logger(std::move(options));
  logger.Info("logging initialized",
              log::String("level", std::string(log::LevelName(level.Get()))));
  return {std::move(logger), level};
}

}  // namespace corvalt::client::logging
