// A logger for tests that keeps its JSON lines in memory, at debug level, without callers.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/json/nlohmann.h"
#include "foundation/log/log.h"

namespace corvalt::testing {

struct CapturedLog {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink,
                                                 log::AtomicLevel(log::Level::kDebug)}}}};

  // The entries with this message, oldest first.
  std::vector<nlohmann::json> Entries(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : sink->Lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }
  size_t Count(std::string_view msg) const { return Entries(msg).size(); }
};

}  // namespace corvalt::testing
