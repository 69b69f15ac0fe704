// The client's logger. Every entry goes to coloured console lines and, with a path, to JSON lines
// in the rotating "agent.log" (10 MB, 5 backups, 30 days) that execution agents append to as
// well. One level decides for both outputs; the heartbeat may change it while the client runs.
// Entries from error up carry the stack of the logging call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/log/log.h"

namespace corvalt::client::logging {

struct LoggerWithLevel {
  log::Logger logger;
  log::AtomicLevel level;  // shared by both outputs and every copy of the logger
};

// Builds the logger at the level named by `level_text` (see ParseLevel) and logs "logging
// initialized" with the level in force. An empty `path` gives the console alone.
LoggerWithLevel New(std::string_view level_text, const std::string& path);

// The level of a name, ignoring case: "debug", "info", "warn" or "warning", "error", "dpanic",
// "panic", "fatal"; the empty text is info. Unknown names give nothing.
std::optional<log::Level> LookupLevel(std::string_view text);
// LookupLevel with every unknown name taken as info, silently.
log::Level ParseLevel(std::string_view text);

}  // namespace corvalt::client::logging
