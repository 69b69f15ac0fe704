// Loggers of the execution agent. The console shows coloured, tab-separated lines at info (debug
// on request); with a data directory, JSON lines with RFC 3339 times and the caller also go to
// "logs/agent.log" at debug, the file the client writes too (see foundation/log/rotating_file.h).
#pragma once

#include <string>
#include <string_view>

#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::agent::logging {

// Console lines on standard output at debug when `debug` is set, else at info.
Result<log::Logger> NewConsoleLogger(bool debug);

// Console lines as NewConsoleLogger, plus JSON lines (with the caller) appended to the rotating
// file at `path`, at debug or info by `file_debug`. The file rotates before a write that would
// take it past `max_size_mb` megabytes and keeps `max_backups` backups (0 keeps all).
Result<log::Logger> NewMultiLogger(const std::string& path, bool console_debug, bool file_debug,
                                   int max_size_mb, int max_backups);

// What the agent's entry needs to choose its logger.
struct LoggerSettings {
  bool verbose = false;
  std::string logging_level;  // any case; "debug" and "trace" ask for debug output
  std::string data_dir;       // empty: console only
};

// Debug output is wanted with `verbose` or with the level "debug" or "trace" (any case); other
// level names leave the console at info.
bool WantsDebug(const LoggerSettings& settings);

// The agent's logger: console plus "<data_dir>/logs/agent.log" (10 MB, 10 backups, always at
// debug), or the console alone without a data directory or when the file cannot be set up (then
// with a warning). Never fails: if not even the console logger can be built, it writes
// "Fatal: failed to create console logger: ..." to standard error and exits with status 1.
log::Logger InitializeLogger(const LoggerSettings& settings);

// The greeting block: cyan block letters "CORVALT AGENT", then "  Version: <version>".
std::string Banner(std::string_view version);
// Writes Banner(version) to standard output, outside the logger.
void PrintBanner(std::string_view version);
// Prints the banner, then logs at info the framed "now running" block with the HTTP port.
void PrintRunningMessage(int port, std::string_view version, const log::Logger& logger);

}  // namespace corvalt::agent::logging
