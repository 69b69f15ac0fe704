/*
 * Turns one step-result fixture into a whole sample run and reads back what the run left.
 * PrepareSampleRun makes the fixture's events the fake runner's script and its steps the test case
 * that the fake web application serves, while SampleEnvironment builds the message that names this
 * case. The ids from the header tie message, routes, script and stored pages together. The routes
 * must stand before the environment is pushed, since the agent calls them during the run.
 */
#include "testing/standin/sample_run.h"

#include <set>

#include <fmt/format.h>

#include "corvalt-agent/internal/stepresult/testing/golden.h"
#include "foundation/rpc/wire.h"

namespace corvalt::standin {

using nlohmann::json;
namespace golden = corvalt::agent::stepresult::golden;

json SampleEnvironment() {
  json c = {{"id", kSampleCaseID},
            {"testCaseName", kSampleFixture},
            {"testCaseResultId", kSampleCaseResultID}};
  const json settings = golden::Load(kSampleFixture)["settings"];
  if (settings.contains("caseEligibleForHighlight")) {
    c["caseEligbleForHighlight"] = settings["caseEligibleForHighlight"];
  }
  json suite = {{"id", 11}, {"name", "Login"}, {"groupResultId", 2101}, {"testCases", {c}}};
  return {{"environmentResultId", kSampleEnvResultID},
          {"dedupId", "sample-run-3003"},
          {"executionRunId", 77},
          {"name", "Chrome"},
          {"applicationType", "WebApplication"},
          {"runtime", "go"},
          {"envSettings", {{"jwtApiKey", "run-token"}, {"tenant_id", "t"}}},
          {"testSuites", json::array({suite})}};
}

Result<std::unique_ptr<fakes::FakeBTRunner>> PrepareSampleRun(fakes::FakeWebApp& web) {
  const json fx = golden::Load(kSampleFixture);
  // Indexing a const json by key throws unless it is an object, so a fixture that did not load has
  // to end here as an error.
  if (fx.is_discarded() || !fx.is_object()) {
    return Failf("step-result fixture {} not found under {}", kSampleFixture,
                 golden::Dir().string());
  }
  json events = json::array();
  json artifacts = json::array();
  // A set, because several events can name the same node and each node gets a single screenshot.
  std::set<std::string> nodes;
  bool completes = false;
  for (const auto& e : fx["events"]) {
    if (e.contains("flush")) continue;
    if (e.value("type", "") == "EVENT_TYPE_EXECUTION_COMPLETED") completes = true;
    if (e.contains("data") && e["data"].contains("nodeName")) {
      nodes.insert(e["data"]["nodeName"].get<std::string>());
    }
    events.push_back(e);
  }
  json script = {{"events", events}};
  // Set only when the fixture brings no completion event of its own.
  if (!completes) script["autoComplete"] = true;
  // Every step with a screenshot path gets one.
  for (const auto& node : nodes) {
    artifacts.push_back(
        {{"stepId", node}, {"artifactType", 1}, {"base64Data", rpc::Base64Encode("SHOT-" + node)}});
  }
  json loaded = {{"id", kSampleCaseID},
                 {"testCaseName", kSampleFixture},
                 {"testCaseResultId", kSampleCaseResultID},
                 {"result", "QUEUED"},
                 {"testSteps", json::array()}};
  for (const auto& s : fx["steps"]) {
    std::string text = s.dump();
    const std::string from = "https://storage.example.test/";
    for (size_t p; (p = text.find(from)) != std::string::npos;) {
      text.replace(p, from.size(), web.URL() + "/storage/");
    }
    loaded["testSteps"].push_back(json::parse(text));
  }
  const fakes::FakeRoute routes[] = {
      {.method = "GET",
       .path = fmt::format("/api/agents/test_case/{}", kSampleCaseID),
       .json = loaded.dump()},
      {.method = "PUT",
       .path = fmt::format("/api/agents/v2/test_case_results/{}", kSampleCaseResultID),
       .json = "{}"},
      {.method = "POST", .path = "/api/agents/test_plan_result_sessions/start", .json = "{}"},
      {.method = "PUT", .path = "/api/agents/test_plan_result_sessions/end", .json = "{}"},
  };
  for (const auto& r : routes) {
    if (auto st = web.AddRoute(r); !st) return Fail(st.error());
  }
  // JSON object keys are strings, so the script is filed under "501", not the number.
  json scenario = {{"executions", {{std::to_string(kSampleCaseID), script}}},
                   {"artifacts", artifacts},
                   {"methods", {{"ImportTestCase", json::array({json::object()})}}}};
  return fakes::FakeBTRunner::Prepare(scenario.dump());
}

json SampleDocument(fakes::FakeWebApp& web) {
  json joined = json::array();
  for (int p = 0;; ++p) {
    auto obj =
        web.StoredObject(fmt::format("step-results/{}/page-{}.json.gz", kSampleCaseResultID, p));
    // The first page that is absent, unreadable or empty ends the document: with pages 0, 1 and 3
    // stored, only the rows of 0 and 1 are joined.
    if (!obj || !*obj) break;
    auto text = rpc::GzipDecompress(**obj, 64 << 20);
    if (!text) break;
    auto page = json::parse(*text, nullptr, false);
    if (!page.is_array() || page.empty()) break;
    for (auto& row : page) joined.push_back(row);
  }
  return joined;
}

json SampleResult(fakes::FakeWebApp& web) {
  json last;
  auto requests = web.Requests();
  if (!requests) return last;
  const std::string path = fmt::format("/api/agents/v2/test_case_results/{}", kSampleCaseResultID);
  for (const auto& r : *requests) {
    // Later matches overwrite earlier ones. A body that does not parse leaves a discarded value
    // instead of throwing, so callers should test is_object().
    if (r.method == "PUT" && r.path == path) last = json::parse(r.body, nullptr, false);
  }
  return last;
}

}  // namespace corvalt::standin
