// Shared pieces of the runner bridge's tests: a logger whose entries the test reads back, the
// fake runner's process configuration, and bounded waits.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvalt-agent/internal/btrunner/process.h"
#include "foundation/json/nlohmann.h"
#include "foundation/log/log.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/support/eventually.h"
#include "testing/support/run_program.h"

namespace corvalt::agent::btrunner::testutil {

// Every entry at debug level and above, as JSON objects.
struct TestLog {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink,
                                                 log::AtomicLevel(log::Level::kDebug)}}}};

  std::vector<nlohmann::json> Entries(std::string_view msg = "") const {
    std::vector<nlohmann::json> out;
    for (const auto& line : sink->Lines()) {
      auto e = nlohmann::json::parse(line, nullptr, false);
      if (e.is_object() && (msg.empty() || e.value("msg", "") == msg)) out.push_back(e);
    }
    return out;
  }
  size_t Count(std::string_view msg) const { return Entries(msg).size(); }
};

inline ProcessConfig FakeConfig(const fakes::FakeBTRunner& fake) {
  ProcessConfig cfg;
  cfg.NodePath = "node";
  cfg.BTAgentPath = fake.EntryPath();
  // Generous: a loaded test machine may take a while to start node.
  cfg.StartupTimeout = std::chrono::seconds(60);
  return cfg;
}

// The shared wait for what other threads and processes do, for these tests' callers.
using ::corvalt::testing::Eventually;

inline bool Gone(int pid) { return ::corvalt::testing::ProcessGone(pid); }

// The first record of `kind` in the fake's call log, made by the runner process `pid` when one is
// given; an empty object when there is none (yet). A spawn may start the runner more than once (a
// start that found its port taken), so the first record of a kind may be a lost start's.
inline nlohmann::json RecordOf(const fakes::FakeBTRunner& fake, std::string_view kind,
                               std::optional<int> pid = std::nullopt) {
  auto calls = fake.Calls();
  if (calls) {
    for (auto& c : *calls) {
      if (c.value("kind", "") == kind && (!pid || c.value("pid", 0) == *pid)) return c;
    }
  }
  return nlohmann::json::object();
}

// The first "start" record of the fake's call log.
inline nlohmann::json StartRecord(const fakes::FakeBTRunner& fake) {
  return RecordOf(fake, "start");
}

}  // namespace corvalt::agent::btrunner::testutil
