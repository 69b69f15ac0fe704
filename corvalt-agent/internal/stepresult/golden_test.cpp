// Golden documents: each fixture in testdata/golden is (raw step definitions, a script of runner
// events, settings) with the document expected after the final flush and, optionally, at each
// batch boundary. The harness replays the events into a ResultBook with a fixed uuid source and
// clock, renders the way the streamer does, normalises uuids and compares record by record.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvalt-agent/internal/stepresult/book.h"
#include "corvalt-agent/internal/stepresult/render.h"
#include "corvalt-agent/internal/stepresult/stepgroups.h"
#include "corvalt-agent/internal/stepresult/testing/golden.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::agent::stepresult {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

fs::path GoldenDir() { return golden::Dir(); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::chrono::system_clock::time_point> ParseTime(const std::string& text) {
  auto t = ParseISOToEpochMillis(text);
  if (!t) return std::nullopt;
  return t->Time();
}

// The settings of a fixture, with the harness defaults.
struct Settings {
  int64_t test_case_result_id = 1001;
  int64_t env_run_id = 0;
  std::string resolved_app_type = "WEB";
  std::string recovery_action;
  std::string on_step_pre_req_fail;
  std::string screenshot_option;
  std::set<int64_t> platform_skipped;
  std::optional<int64_t> global_step_time_out_sec;
  std::optional<bool> enforce_time_out;
  std::optional<bool> case_eligible_for_highlight;
  std::string now = "2026-01-02T03:00:00Z";
};

// Every key a fixture may use; an unknown key fails the fixture, so a setting is never silently
// ignored. Keys are the names of the streamer configuration fields, in either capitalisation.
Settings ReadSettings(const json& s, std::string& error) {
  Settings out;
  for (const auto& [key, v] : s.items()) {
    std::string k = key;
    if (!k.empty()) k[0] = static_cast<char>(std::tolower(k[0]));
    if (k == "testCaseResultId" || k == "testCaseResultID") {
      out.test_case_result_id = v.get<int64_t>();
    } else if (k == "envRunId" || k == "envRunID") {
      out.env_run_id = v.get<int64_t>();
    } else if (k == "runId" || k == "runID" || k == "testCaseId" || k == "testCaseName" ||
               k == "batchSize" || k == "executionStatus") {
      // Not read by rendering: run id and name go to uploads, the batch size and the way the
      // case ended are told by the fixture's own flush markers and events.
    } else if (k == "platform" || k == "resolvedAppType") {
      out.resolved_app_type = v.get<std::string>();
    } else if (k == "recoveryAction") {
      out.recovery_action = v.get<std::string>();
    } else if (k == "stopOnFailure") {
      if (!v.get<bool>()) out.recovery_action = "Run_Next_Step";
    } else if (k == "onStepPreReqFail") {
      out.on_step_pre_req_fail = v.get<std::string>();
    } else if (k == "screenshotOption") {
      out.screenshot_option = v.get<std::string>();
    } else if (k == "platformSkippedStepIDs" || k == "platformSkippedStepIds") {
      for (const auto& id : v) out.platform_skipped.insert(id.get<int64_t>());
    } else if (k == "globalStepTimeOutSec") {
      out.global_step_time_out_sec = v.get<int64_t>();
    } else if (k == "enforceTimeOut") {
      out.enforce_time_out = v.get<bool>();
    } else if (k == "caseEligibleForHighlight") {
      out.case_eligible_for_highlight = v.get<bool>();
    } else if (k == "now") {
      out.now = v.get<std::string>();
    } else {
      error = "unknown settings key " + key;
    }
  }
  return out;
}

void Normalise(ordered_json& v, std::map<std::string, std::string>& names) {
  golden::NormaliseUuids(v, names, golden::GeneratedUuids());
}

// Empty when equal, else a description of the first difference.
std::string FirstDifference(const ordered_json& got, const json& want) {
  if (!got.is_array() || !want.is_array()) return "document is not an array";
  size_t n = std::max(got.size(), want.size());
  for (size_t i = 0; i < n; ++i) {
    if (i >= got.size() || i >= want.size()) {
      return fmt::format("record {}: {} has {} records, expected {}", i,
                         i >= got.size() ? "rendered document ends" : "rendered document",
                         got.size(), want.size());
    }
    json g = json::parse(got[i].dump());
    const json& w = want[i];
    if (g == w) continue;
    std::string step = "?";
    if (w.contains("metadata") && w["metadata"].contains("testStep") &&
        w["metadata"]["testStep"].contains("id")) {
      step = w["metadata"]["testStep"]["id"].dump();
    }
    std::set<std::string> keys;
    for (const auto& [k, v] : g.items()) keys.insert(k);
    for (const auto& [k, v] : w.items()) keys.insert(k);
    std::string member;
    for (const auto& k : keys) {
      if (!g.contains(k) || !w.contains(k) || g[k] != w[k]) {
        member = k;
        break;
      }
    }
    return fmt::format(
        "record {} (stepId {}), member \"{}\": got {} want {}\n  rendered: {}\n  expected: {}", i,
        step, member, g.contains(member) ? g[member].dump() : "(absent)",
        w.contains(member) ? w[member].dump() : "(absent)", got[i].dump(), w.dump());
  }
  return {};
}

class Harness {
 public:
  // `kept`: renders read the indexes of the definitions and the step order made once, as the
  // streamer keeps them; otherwise each render makes its own, and each phase its own index of
  // the rows' uuids.
  Harness(const json& fixture, std::string& error, bool kept = true) : kept_(kept) {
    settings_ = ReadSettings(fixture.value("settings", json::object()), error);
    clock_ = ParseTime(settings_.now).value_or(std::chrono::system_clock::time_point{});
    env_.new_uuid = [this] {
      return fmt::format("gen-{:08d}-0000-4000-8000-000000000000", ++uuid_counter_);
    };
    env_.now = [this] { return clock_; };
    std::vector<std::string> raw;
    for (const auto& s : fixture.value("steps", json::array())) raw.push_back(s.dump());
    parsed_ = ParseStepEntities(raw);
    merged_ = parsed_.entities;
    for (const auto& g : fixture.value("stepGroups", json::array())) {
      auto info = std::make_shared<StepGroupExecInfo>();
      info->tree_id = g.at("treeId").get<std::string>();
      info->step_group_test_case_id = g.value("stepGroupTestCaseId", int64_t{0});
      info->result_id = g.value("resultId", int64_t{0});
      info->step_group_step_result_uuid = g.value("stepGroupStepResultUuid", std::string());
      info->host_step_id = g.value("hostStepId", int64_t{0});
      info->host_test_case_result_id = settings_.test_case_result_id;
      info->is_data_driven = g.value("isDataDriven", false);
      for (const auto& id : g.value("iterationResultIds", json::array())) {
        info->iteration_result_ids.push_back(id.get<int64_t>());
      }
      std::vector<std::string> group_raw;
      for (const auto& st : g.value("steps", json::array())) group_raw.push_back(st.dump());
      ParsedSteps gp = ParseStepEntities(group_raw);
      for (const auto& [id, e] : gp.entities) merged_.try_emplace(id, e);
      info->step_entities = std::make_shared<const EntityMap>(std::move(gp.entities));
      info->step_order = std::make_shared<const std::vector<int64_t>>(std::move(gp.order));
      registry_.Put(info->tree_id, info);
    }
    BookConfig cfg;
    cfg.mapping.test_case_result_id = settings_.test_case_result_id;
    cfg.mapping.env_run_id = settings_.env_run_id;
    cfg.mapping.global_step_time_out_sec = settings_.global_step_time_out_sec;
    cfg.mapping.enforce_time_out = settings_.enforce_time_out;
    cfg.mapping.env = &env_;
    cfg.screenshot_option = settings_.screenshot_option;
    cfg.case_eligible_for_highlight = settings_.case_eligible_for_highlight;
    cfg.lookup = [this](int64_t id,
                        const std::string& tree) -> std::shared_ptr<const StepEntityLite> {
      auto it = parsed_.entities.find(id);
      if (it != parsed_.entities.end()) return it->second;
      return registry_.LookupEntity(id, tree);
    };
    book_ = std::make_unique<ResultBook>(std::move(cfg));
    if (kept) {
      for_loop_plan_ = MakeForLoopPlan(merged_);
      block_maps_ = std::make_shared<const BlockMaps>(MakeBlockMaps(merged_));
      order_index_ = MakeOrderIndex(parsed_.order, &parsed_.entities);
    }
  }

  Status Apply(const json& event) {
    btagent::ExecutionEvent ev;
    auto st = google::protobuf::util::JsonStringToMessage(event.dump(), &ev);
    if (!st.ok()) return Failf("event {}: {}", event.dump(), st.ToString());
    book_->Apply(ev);
    return Ok();
  }

  RenderContext Context(bool final_mode) {
    RenderContext ctx;
    ctx.entities = &parsed_.entities;
    ctx.merged_entities = &merged_;
    ctx.step_order = &parsed_.order;
    ctx.final_mode = final_mode;
    ctx.platform_skipped = &settings_.platform_skipped;
    ctx.resolved_app_type = settings_.resolved_app_type;
    ctx.recovery_action = settings_.recovery_action;
    ctx.on_step_pre_req_fail = settings_.on_step_pre_req_fail;
    ctx.env_run_id = settings_.env_run_id;
    ctx.test_case_result_id = settings_.test_case_result_id;
    ctx.env = &env_;
    ctx.for_loop_plan = for_loop_plan_;
    ctx.block_maps = block_maps_;
    ctx.order_index = order_index_;
    return ctx;
  }

  // A live batch: copies of the main rows, restructured and completed.
  std::string RenderBatch() {
    auto rows = Render(MainTreeRows(book_->rows()), Context(false));
    return MarshalDocument(rows).value_or("");
  }

  // RenderMainDocument, or without kept indexes its phases one by one.
  Rows Render(Rows rows, const RenderContext& ctx) {
    if (kept_) return RenderMainDocument(std::move(rows), ctx);
    if (!ctx.final_mode) rows = RestructureMainTree(std::move(rows), ctx);
    rows = AppendNotYetExecutedSteps(std::move(rows), MainPlaceholderContext(ctx));
    rows = ReorderByStepHierarchy(std::move(rows), *ctx.step_order);
    ComputeStepNumbers(rows);
    return rows;
  }

  // The final flush: the stored rows are cleaned up and restructured once, then rendered in
  // final mode.
  std::string RenderFinal() {
    if (!finalised_) {
      Rows& rows = book_->mutable_rows();
      CleanupIncompleteResults(rows);
      rows = RestructureMainTree(std::move(rows), Context(true));
      finalised_ = true;
    }
    if (registry_.Len() > 0) {
      Rows copies;
      for (const auto& r : book_->rows()) copies.push_back(LiveSnapshot(r));
      StepGroupSettings sg;
      sg.registry = &registry_;
      sg.screenshot_option = settings_.screenshot_option;
      sg.global_step_time_out_sec = settings_.global_step_time_out_sec;
      sg.enforce_time_out = settings_.enforce_time_out;
      PartitionedDocuments docs = RenderPartitioned(std::move(copies), Context(true), sg);
      groups_.clear();
      for (auto& g : docs.groups) {
        groups_[g.tree_id][g.dataset_index ? g.result_id : 0] =
            MarshalDocument(g.rows).value_or("");
      }
      outcomes_ = std::move(docs.outcomes);
      return MarshalDocument(docs.main).value_or("");
    }
    auto rows = Render(MainTreeRows(book_->rows()), Context(true));
    return MarshalDocument(rows).value_or("");
  }

  // Group documents of the final flush: tree id -> (result id of a data-driven part, or 0) ->
  // document.
  const std::map<std::string, std::map<int64_t, std::string>>& groups() const { return groups_; }
  const std::vector<StepGroupOutcome>& outcomes() const { return outcomes_; }

 private:
  Settings settings_;
  std::chrono::system_clock::time_point clock_;
  int uuid_counter_ = 0;
  Env env_;
  ParsedSteps parsed_;
  EntityMap merged_;
  StepGroupInfoMap registry_;
  std::map<std::string, std::map<int64_t, std::string>> groups_;
  std::vector<StepGroupOutcome> outcomes_;
  std::unique_ptr<ResultBook> book_;
  bool kept_ = true;
  std::shared_ptr<const ForLoopPlan> for_loop_plan_;
  std::shared_ptr<const BlockMaps> block_maps_;
  std::shared_ptr<const OrderIndex> order_index_;
  bool finalised_ = false;
};

std::string Compare(const std::string& rendered, const json& expected) {
  auto got = ordered_json::parse(rendered);
  std::map<std::string, std::string> names;
  Normalise(got, names);
  return FirstDifference(got, expected);
}

// The main document and then the group documents (ascending tree id, then result id) share one
// uuid numbering, so "uuid-N" names the same row in all of them.
std::vector<std::string> CompareGroups(const std::string& main_doc, const Harness& h,
                                       const json& fixture) {
  std::vector<std::string> diffs;
  std::map<std::string, std::string> names;
  auto main = ordered_json::parse(main_doc);
  Normalise(main, names);
  std::map<std::string, std::map<int64_t, ordered_json>> got;
  for (const auto& [tree, docs] : h.groups()) {
    for (const auto& [id, text] : docs) {
      auto doc = ordered_json::parse(text);
      Normalise(doc, names);
      got[tree][id] = std::move(doc);
    }
  }
  if (fixture.contains("expectedGroups")) {
    const json& want = fixture["expectedGroups"];
    for (const auto& [tree, w] : want.items()) {
      auto g = got.find(tree);
      if (g == got.end()) {
        diffs.push_back(fmt::format("group {}: no document uploaded", tree));
        continue;
      }
      if (w.is_array()) {
        if (!g->second.count(0)) {
          diffs.push_back(fmt::format("group {}: uploaded per iteration", tree));
          continue;
        }
        std::string d = FirstDifference(g->second[0], w);
        if (!d.empty()) diffs.push_back(fmt::format("group {}: {}", tree, d));
        continue;
      }
      for (const auto& [id_text, part] : w.items()) {
        int64_t id = std::stoll(id_text);
        if (!g->second.count(id)) {
          diffs.push_back(fmt::format("group {} result {}: no document uploaded", tree, id));
          continue;
        }
        std::string d = FirstDifference(g->second[id], part);
        if (!d.empty()) diffs.push_back(fmt::format("group {} result {}: {}", tree, id, d));
      }
      for (const auto& [id, _] : g->second) {
        if (!w.contains(std::to_string(id))) {
          diffs.push_back(fmt::format("group {}: unexpected document under {}", tree, id));
        }
      }
    }
    for (const auto& [tree, _] : got) {
      if (!want.contains(tree)) diffs.push_back(fmt::format("unexpected group document {}", tree));
    }
  }
  if (fixture.contains("expectedOutcomes")) {
    for (const auto& [tree, w] : fixture["expectedOutcomes"].items()) {
      const StepGroupOutcome* o = nullptr;
      for (const auto& x : h.outcomes()) {
        if (x.TreeID == tree) o = &x;
      }
      if (!o) {
        diffs.push_back(fmt::format("outcome {}: none", tree));
        continue;
      }
      json g;
      g["result"] = o->Result;
      g["message"] = o->Message;
      if (o->StartTime) g["startTime"] = o->StartTime->Millis();
      if (o->EndTime) g["endTime"] = o->EndTime->Millis();
      if (o->Duration) g["duration"] = *o->Duration;
      g["pagesCount"] = o->PagesCount;
      g["resultId"] = o->ResultID;
      json its = json::array();
      for (const auto& i : o->IterationOutcomes) {
        its.push_back({{"resultId", i.ResultID},
                       {"result", i.Result},
                       {"testDataSetName", i.TestDataSetName}});
      }
      g["iterationOutcomes"] = its;
      for (const auto& [k, v] : w.items()) {
        if (!g.contains(k) || g[k] != v) {
          diffs.push_back(fmt::format("outcome {} member {}: got {} want {}", tree, k,
                                      g.contains(k) ? g[k].dump() : "(absent)", v.dump()));
        }
      }
    }
  }
  return diffs;
}

// Replays the fixture's events; returns the final document and fills the batch documents.
std::string RunFixture(Harness& h, const json& fixture, std::vector<std::string>& batch_docs) {
  std::optional<std::string> final_doc;
  for (const auto& ev : fixture.value("events", json::array())) {
    if (ev.contains("flush")) {
      if (ev["flush"] == "batch") {
        batch_docs.push_back(h.RenderBatch());
      } else {
        final_doc = h.RenderFinal();
      }
      continue;
    }
    auto st = h.Apply(ev);
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return {};
  }
  if (!final_doc) final_doc = h.RenderFinal();
  return *final_doc;
}

std::vector<fs::path> Fixtures() {
  std::vector<fs::path> out;
  if (!fs::exists(GoldenDir())) return out;
  for (const auto& e : fs::directory_iterator(GoldenDir())) {
    if (e.path().extension() == ".json") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(GoldenTest, FixturesRenderAsExpected) {
  auto fixtures = Fixtures();
  ASSERT_FALSE(fixtures.empty()) << "no fixtures in " << GoldenDir();
  for (const auto& path : fixtures) {
    SCOPED_TRACE(path.filename().string());
    json fixture = json::parse(ReadFile(path));
    std::string error;
    Harness h(fixture, error);
    ASSERT_TRUE(error.empty()) << error;
    const json batches = fixture.value("expectedBatches", json::array());
    std::vector<std::string> batch_docs;
    std::string final_doc = RunFixture(h, fixture, batch_docs);
    ASSERT_FALSE(final_doc.empty());
    EXPECT_LE(batches.size(), batch_docs.size()) << "more expected batches than batch flushes";
    for (size_t i = 0; i < batches.size() && i < batch_docs.size(); ++i) {
      std::string diff = Compare(batch_docs[i], batches[i]);
      EXPECT_TRUE(diff.empty()) << "batch " << i << ": " << diff;
    }
    std::string diff = Compare(final_doc, fixture.at("expected"));
    EXPECT_TRUE(diff.empty()) << "final document: " << diff;
    for (const auto& d : CompareGroups(final_doc, h, fixture)) ADD_FAILURE() << d;
    // Rendering the same inputs twice gives the same bytes, the second time with every index
    // made by the render itself.
    Harness again(fixture, error, /*kept=*/false);
    std::vector<std::string> again_batches;
    EXPECT_EQ(RunFixture(again, fixture, again_batches), final_doc)
        << "rendering is not repeatable";
    EXPECT_EQ(again_batches, batch_docs) << "live documents differ without the kept indexes";
  }
}

}  // namespace
}  // namespace corvalt::agent::stepresult
