// Shared pieces of the egress tests: an environment of given variables and a logger whose entries
// the test reads back.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/log/log.h"
#include "foundation/net/envproxy.h"

namespace corvalt::client::egress::testutil {

// An environment that holds exactly `vars`.
inline net::EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Every entry at debug level and above, kept in memory.
struct Logged {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink,
                                                 log::AtomicLevel(log::Level::kDebug)}}}};
};

}  // namespace corvalt::client::egress::testutil
