// Test helper around the fake BT Runner (runner.mjs beside this file). It prepares one folder per
// test with the scenario file, the call log and an entry file that points the fake at both, so
// the code under test starts the fake exactly as it starts the real runner: `node <EntryPath()>`
// with nothing but the runner's own environment.
//
//   auto fake = fakes::FakeBTRunner::Prepare(R"({"version": "1.2.1"})").value();
//   config.NodePath = "node";
//   config.BTAgentPath = fake->EntryPath();
//   ... spawn and drive the runner ...
//   auto calls = fake->Calls().value();  // every call the fake received, oldest first
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/json/nlohmann.h"
#include "testing/support/temp_dir.h"

namespace corvalt::fakes {

class FakeBTRunner {
 public:
  // `scenario` is the JSON document described at the top of runner.mjs; the descriptor set of
  // the build tree is filled in when it names none.
  static Result<std::unique_ptr<FakeBTRunner>> Prepare(std::string_view scenario = "{}");
  FakeBTRunner(const FakeBTRunner&) = delete;
  FakeBTRunner& operator=(const FakeBTRunner&) = delete;

  const std::string& EntryPath() const { return entry_; }
  const std::string& Dir() const { return dir_.path(); }

  // Replaces the scenario; a runner started afterwards reads the new one.
  Status SetScenario(std::string_view scenario);

  // The call log: one object per record, oldest first ({"kind": "start" | "rpc" | "http" |
  // "callback" | "exit", ...}).
  Result<std::vector<nlohmann::json>> Calls() const;
  // The rpc records of one method ("CreateSession"), oldest first.
  Result<std::vector<nlohmann::json>> RpcCalls(std::string_view method) const;

  // The folder of runner.mjs (the source tree).
  static std::string SourceDir();

 private:
  FakeBTRunner() = default;
  corvalt::testing::TempDir dir_{"corvalt-fake-btrunner"};
  std::string entry_;
};

}  // namespace corvalt::fakes
