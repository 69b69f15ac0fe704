// Shared pieces of the egress tests: an environment of given variables and a logger whose entries
// the test reads back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/net/envproxy.h"
#include "testing/support/captured_log.h"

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
using Logged = corvalt::testing::CapturedLog;

}  // namespace corvalt::client::egress::testutil
