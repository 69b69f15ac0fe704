#include "testing/fakes/btrunner/fake_btrunner.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "testing/support/node_peers.h"
#include "testing/support/temp_dir.h"

namespace corvalt::fakes {

namespace {

namespace fs = std::filesystem;

Status WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Failf("write {}", path);
  return Ok();
}

// A JS string literal for a path.
std::string JsString(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

std::string FakeBTRunner::SourceDir() { return CORVALT_FAKE_BTRUNNER_DIR; }

Result<std::unique_ptr<FakeBTRunner>> FakeBTRunner::Prepare(std::string_view scenario) {
  // Without its packages the fake would die at start, and the code under test would only see a
  // runner that never answered; say why instead.
  if (auto ready = testing::NodePeersReady(); !ready) return Fail(ready.error());
  std::unique_ptr<FakeBTRunner> fake(new FakeBTRunner());
  fake->entry_ = fake->dir_.Join("entry.mjs");
  if (auto st = fake->SetScenario(scenario); !st) return Fail(st.error());
  std::string entry = fmt::format(
      "// Points the fake runner at this test's scenario and call log.\n"
      "process.env.FAKE_BTRUNNER_SCENARIO = {};\n"
      "process.env.FAKE_BTRUNNER_CALLS = {};\n"
      "await import({});\n",
      JsString(fake->dir_.Join("scenario.json")), JsString(fake->dir_.Join("calls.jsonl")),
      JsString("file://" + SourceDir() + "/runner.mjs"));
  if (auto st = WriteFile(fake->entry_, entry); !st) return Fail(st.error());
  return fake;
}

Status FakeBTRunner::SetScenario(std::string_view scenario) {
  auto doc = nlohmann::json::parse(scenario, nullptr, false);
  if (!doc.is_object()) return Failf("fake runner scenario is not a JSON object");
  if (!doc.contains("descriptorSet")) doc["descriptorSet"] = CORVALT_PROTO_DESCRIPTOR_SET;
  return WriteFile(dir_.Join("scenario.json"), doc.dump(2));
}

Result<std::vector<nlohmann::json>> FakeBTRunner::Calls() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.Join("calls.jsonl"));
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto doc = nlohmann::json::parse(line, nullptr, false);
    // A record being appended right now may be incomplete; it is the last one.
    if (doc.is_discarded()) break;
    out.push_back(std::move(doc));
  }
  return out;
}

Result<std::vector<nlohmann::json>> FakeBTRunner::RpcCalls(std::string_view method) const {
  auto all = Calls();
  if (!all) return Fail(all.error());
  std::vector<nlohmann::json> out;
  for (auto& c : *all) {
    if (c.value("kind", "") == "rpc" && c.value("method", "") == method) out.push_back(c);
  }
  return out;
}

}  // namespace corvalt::fakes
