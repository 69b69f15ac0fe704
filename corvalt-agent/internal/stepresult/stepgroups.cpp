/*
 * Turns the restructured rows of a whole test case into one main document plus the documents and
 * outcomes of its step groups. RenderPartitioned drives two phases: it first enriches, completes
 * and orders each group's rows and computes their outcome, then numbers them below their host
 * step. The main document is rendered between the two, because its step numbers and indents seed
 * the record from which groups take theirs. Each numbered group adds its own rows to that record,
 * so groups nested in groups resolve over repeated sweeps. Everything works on rows passed in and
 * moved along; results are returned, not sent.
 */
#include "corvalt-agent/internal/stepresult/stepgroups.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "corvalt-agent/internal/stepresult/book.h"
#include "corvalt-agent/internal/stepresult/mapping.h"
#include "corvalt-agent/internal/stepresult/placeholder.h"
#include "corvalt-agent/internal/stepresult/uuidindex.h"

namespace corvalt::agent::stepresult {
namespace {

using HostMap = std::unordered_map<int64_t, StepGroupExecInfoPtr>;

// Looks groups up by the step that hosts them, so that a row can be matched to the group it
// started. Null registry entries are skipped.
HostMap HostStepToStepGroup(const StepGroupInfoMap& registry) {
  HostMap out;
  for (const auto& info : registry.All()) {
    if (!info) continue;
    auto [it, inserted] = out.try_emplace(info->host_step_id, info);
    // Several executions of one host step: the smallest tree id wins, whatever order All gives.
    if (!inserted && info->tree_id < it->second->tree_id) it->second = info;
  }
  return out;
}

// A row for which HostInfoFor finds no group stays as it is. An empty group uuid leaves the row's
// own uuid in place, and the data-driven flag is only ever set here, not reset.
void AnnotateHost(TestCaseStepResult& row, const StepGroupInfoMap& registry, const HostMap& hosts) {
  auto x = StepGroupInfoMap::HostInfoFor(&registry, row, &hosts);
  if (!x) return;
  row.step_group_test_case_result_id = x->result_id;
  if (!x->step_group_step_result_uuid.empty()) row.uuid = x->step_group_step_result_uuid;
  if (x->is_data_driven) row.is_step_group_data_driven = true;
}

// Fills in from the step's definition what a group row lacks. The indent written here is relative
// to the group; RenderPartitioned later shifts it below the host step.
void EnrichResultFromEntity(TestCaseStepResult& row, const StepEntityLite& e,
                            const StepGroupSettings& s) {
  btagent::NDJSONNode node;
  node.set_node_type("Step");
  row.metadata = BuildMetadata(node, e);
  row.result_type = std::string(MapBTNodeTypeToResultType("Step", &e));
  row.field_definition_details = RawMap(e.ui_identifiers_map);
  ApplyResolvedTimeout(row, e, s.global_step_time_out_sec, s.enforce_time_out);
  // Test data already on the row is kept; the definition's data only fills a gap.
  if ((!row.test_data_details || row.test_data_details->empty()) && !e.test_data_map.empty()) {
    row.test_data_details = RawMap(e.test_data_map);
  }
  row.indent = e.flat_indent;
  if (row.result == "NOT_EXECUTED") return;
  // A conditional result, when there is one, decides in place of the plain result: result SUCCESS
  // with conditional result FAILURE counts as failed for the screenshot option.
  bool failed = (row.conditional_result.empty() ? row.result : row.conditional_result) == "FAILURE";
  if (!ResultBook::ScreenshotEnabled(s.screenshot_option, &e, failed)) return;
  std::string name = ExtractFilenameFromURL(e.screenshot_path);
  if (!name.empty()) row.screenshot_name = std::move(name);
}

// Runs before placeholders are appended, so it sees only rows that came from the run. Missing
// definitions are logged at debug level and leave the rows unchanged.
void EnrichStepGroupResults(Rows& rows, const StepGroupExecInfo& x, const StepGroupSettings& s) {
  if (!x.step_entities) {
    if (s.logger) {
      s.logger->Debug("Step group has no step entities, skipping enrichment",
                      log::String("treeId", x.tree_id));
    }
    return;
  }
  for (auto& r : rows) {
    // A test step id in the metadata marks a row that is already described, and step id 0 has no
    // definition to look up; both are left alone.
    bool has_id = r.metadata && r.metadata->test_step && r.metadata->test_step->id;
    if (has_id || r.step_id == 0) continue;
    auto it = x.step_entities->find(r.step_id);
    if (it == x.step_entities->end() || !it->second) {
      if (s.logger) {
        s.logger->Debug("Step entity not found in step group during enrichment",
                        log::Int("stepId", r.step_id), log::String("treeId", x.tree_id));
      }
      continue;
    }
    EnrichResultFromEntity(r, *it->second, s);
  }
}

// A row without a dataset index counts as part of dataset 0.
int64_t IndexOf(const TestCaseStepResult& r) { return r.index.value_or(0); }

// Step numbers and indents seen so far, by step id. When several rows share an id the last one
// wins, but an empty number or unset indent does not erase an earlier value.
struct Noted {
  std::unordered_map<int64_t, std::string> numbers;
  std::unordered_map<int64_t, int64_t> indents;
  void Note(const Rows& rows) {
    for (const auto& r : rows) {
      int64_t id = r.GetStepID();
      if (id == 0) continue;
      if (!r.step_number.empty()) numbers[id] = r.step_number;
      if (r.indent) indents[id] = *r.indent;
    }
  }
};

// Numbers a data-driven group's iterations each as their own list, in place.
void NumberByIndex(Rows& rows, const std::string& prefix) {
  // Rows with indexes 0, 1, 0 give the parts {0: [0, 2], 1: [1]}. Each part is moved out, numbered
  // from the same prefix, and moved back into the slots it came from, so the list order does not
  // change.
  std::map<int64_t, std::vector<size_t>> parts;
  for (size_t i = 0; i < rows.size(); ++i) parts[IndexOf(rows[i])].push_back(i);
  for (const auto& [_, idx] : parts) {
    Rows part;
    part.reserve(idx.size());
    for (size_t i : idx) part.push_back(std::move(rows[i]));
    ComputeStepNumbersWithPrefix(part, prefix);
    for (size_t k = 0; k < idx.size(); ++k) rows[idx[k]] = std::move(part[k]);
  }
}

// A data-driven group without iteration result ids is treated as one plain document.
bool DataDrivenParts(const StepGroupExecInfo& x) {
  return x.is_data_driven && !x.iteration_result_ids.empty();
}

}  // namespace

// Rounds up: 100 rows give (100 + 99) / 100 = 1 page, 101 give 2, and 0 is raised to 1.
int PagesFor(size_t rows) {
  size_t pages = (rows + 99) / 100;
  return static_cast<int>(std::max<size_t>(pages, 1));
}

// STOPPED outranks FAILURE, which outranks SUCCESS. Ignored failures do not count. Among counted
// failures the last non-empty message is reported.
StepGroupOutcome ComputeStepGroupOutcome(const std::string& tree_id, int64_t result_id,
                                         const Rows& rows) {
  StepGroupOutcome o;
  o.TreeID = tree_id;
  o.ResultID = result_id;
  o.Result = "SUCCESS";
  const std::string kSuccess = "Step group execution completed successfully";
  o.Message = kSuccess;
  bool stopped = false, failed = false;
  for (const auto& r : rows) {
    if (r.result == "STOPPED") stopped = true;
    if (r.result == "FAILURE" && !r.IsFailureIgnored()) {
      failed = true;
      if (!r.message.empty()) o.Message = r.message;
    }
  }
  if (stopped) {
    o.Result = "STOPPED";
    o.Message = "Step group execution was stopped";
  } else if (failed) {
    o.Result = "FAILURE";
    // The message still being the success text means that no counted failure brought one of its
    // own.
    if (o.Message == kSuccess) o.Message = "Step group execution failed";
  }
  for (const auto& r : rows) {
    // The group spans from the earliest start to the latest end of its rows; the duration stays
    // unset unless both are known.
    if (r.start_time && (!o.StartTime || r.start_time->Millis() < o.StartTime->Millis())) {
      o.StartTime = r.start_time;
    }
    if (r.end_time && (!o.EndTime || r.end_time->Millis() > o.EndTime->Millis())) {
      o.EndTime = r.end_time;
    }
  }
  if (o.StartTime && o.EndTime) o.Duration = MillisBetween(*o.StartTime, *o.EndTime);
  return o;
}

// The position in `ids` is the dataset index: ids[2] belongs to the rows with index 2. The result
// has one entry per id, in the same order; an id without rows becomes NOT_EXECUTED with an empty
// data set name.
std::vector<IterationOutcome> ComputeIterationOutcomes(const Rows& rows,
                                                       const std::vector<int64_t>& ids) {
  std::map<int64_t, std::vector<const TestCaseStepResult*>> by_index;
  for (const auto& r : rows) by_index[IndexOf(r)].push_back(&r);
  std::vector<IterationOutcome> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    IterationOutcome o;
    o.ResultID = ids[i];
    auto it = by_index.find(static_cast<int64_t>(i));
    if (it == by_index.end()) {
      o.Result = "NOT_EXECUTED";
    } else {
      o.Result = "SUCCESS";
      for (const auto* r : it->second) {
        if (r->result == "FAILURE" && !r->IsFailureIgnored()) o.Result = "FAILURE";
      }
      o.TestDataSetName = it->second.front()->test_data_set_name;
    }
    out.push_back(std::move(o));
  }
  return out;
}

Rows ReorderByStepGroupHierarchy(Rows rows, const std::vector<int64_t>& step_order) {
  if (step_order.empty() || rows.size() < 2) return rows;
  // The first row of each uuid; the rows stay in place until the index is done with.
  UuidIndex by_uuid;
  by_uuid.Reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].uuid.empty()) by_uuid.Add(rows[i].uuid, static_cast<uint32_t>(i));
  }
  std::unordered_map<int64_t, size_t> pos;
  // If a step id is listed twice, its first position counts.
  for (size_t i = 0; i < step_order.size(); ++i) pos.try_emplace(step_order[i], i);
  std::vector<size_t> roots;
  std::unordered_map<size_t, std::vector<size_t>> children;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    std::string_view t = r.result_type;
    // Else branches are placed by their own step order and not under their parent row. A row whose
    // parent is not in the list, or is the row itself, is a root too.
    bool else_kind = t == Type::kConditionElse || t == Type::kConditionElseIf ||
                     t == Type::kElseIfStepGroup || t == Type::kElseIfApi;
    const uint32_t p =
        r.parent_result_uuid.empty() ? UuidIndex::kNone : by_uuid.Find(r.parent_result_uuid);
    if (else_kind || p == UuidIndex::kNone || p == i) {
      roots.push_back(i);
    } else {
      children[p].push_back(i);
    }
  }
  // Steps missing from the order sort after all listed ones, in list order: with 3 ordered steps,
  // an unlisted row at position 5 gets key 8. The key reads the rows, so sorting has to finish
  // before they are moved out.
  auto key = [&](size_t i) {
    auto it = pos.find(rows[i].GetStepID());
    return it != pos.end() ? it->second : step_order.size() + i;
  };
  std::stable_sort(roots.begin(), roots.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  Rows out;
  out.reserve(rows.size());
  std::vector<bool> emitted(rows.size(), false);
  // Depth-first walk with an explicit stack: each parent is followed directly by its whole
  // subtree.
  std::vector<size_t> stack;
  for (size_t root : roots) {
    stack.push_back(root);
    while (!stack.empty()) {
      size_t i = stack.back();
      stack.pop_back();
      if (emitted[i]) continue;  // a parent cycle: each row once
      emitted[i] = true;
      out.push_back(std::move(rows[i]));
      auto it = children.find(i);
      if (it == children.end()) continue;
      // Pushed in reverse so that the first child is popped first: children [4, 7] are pushed as
      // 7, 4 and come out as 4, 7. Children keep their list order; the step order applies to roots
      // only.
      for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(*c);
    }
  }
  return out;
}

// `s.registry` must be set, as it is dereferenced unchecked; the logger may be null.
PartitionedDocuments RenderPartitioned(Rows rows, const RenderContext& main_ctx,
                                       const StepGroupSettings& s) {
  PartitionedDocuments out;
  const StepGroupInfoMap& registry = *s.registry;
  HostMap hosts = HostStepToStepGroup(registry);
  Rows main;
  std::unordered_map<std::string, Rows> bucket_map;
  PartitionByTree(
      std::move(rows),
      [](const TestCaseStepResult& r) -> const std::string& { return r.source_tree_id; }, main,
      bucket_map);
  for (auto& r : main) AnnotateHost(r, registry, hosts);

  // Buckets in tree-id order so that a document does not depend on the order of a hash map.
  std::map<std::string, Rows> buckets(std::make_move_iterator(bucket_map.begin()),
                                      std::make_move_iterator(bucket_map.end()));
  std::map<std::string, StepGroupExecInfoPtr> execs;
  std::unordered_map<std::string, size_t> outcome_of;
  for (auto it = buckets.begin(); it != buckets.end();) {
    const std::string& tree = it->first;
    Rows& b = it->second;
    auto x = registry.Get(tree);
    if (!x) {
      if (s.logger) {
        s.logger->Warn("Step group info not found for tree, including in main results",
                       log::String("treeId", tree), log::Int("rows", b.size()));
      }
      // Rows of an unknown tree join the main list here, which is why the main document is
      // rendered only after this loop.
      for (auto& r : b) main.push_back(std::move(r));
      it = buckets.erase(it);
      continue;
    }
    for (auto& r : b) {
      r.step_group_host_case_result_id = x->result_id;
      r.step_group_result_uuid = x->step_group_step_result_uuid;
      // A row inside a group can itself host another group.
      AnnotateHost(r, registry, hosts);
    }
    EnrichStepGroupResults(b, *x, s);
    if (x->step_entities && x->step_order) {
      PlaceholderContext pc;
      pc.entities = x->step_entities.get();
      pc.step_order = x->step_order.get();
      pc.final_mode = true;
      pc.recovery_action = main_ctx.recovery_action;
      pc.on_step_pre_req_fail = main_ctx.on_step_pre_req_fail;
      pc.env_run_id = main_ctx.env_run_id;
      pc.test_case_result_id = x->result_id;
      pc.env = main_ctx.env;
      b = AppendNotYetExecutedStepsForStepGroup(std::move(b), pc);
    }
    if (x->step_order) b = ReorderByStepGroupHierarchy(std::move(b), *x->step_order);
    // Taken from the completed and ordered rows, and before the second phase moves them into
    // documents.
    StepGroupOutcome o = ComputeStepGroupOutcome(tree, x->result_id, b);
    if (x->is_data_driven && !x->iteration_result_ids.empty()) {
      o.IterationOutcomes = ComputeIterationOutcomes(b, x->iteration_result_ids);
    }
    // The page count is filled in later, so the outcome's position is remembered; a pointer would
    // not survive the vector growing.
    outcome_of[tree] = out.outcomes.size();
    out.outcomes.push_back(std::move(o));
    execs[tree] = x;
    ++it;
  }
  out.main = RenderMainDocument(std::move(main), main_ctx);

  Noted noted;
  noted.Note(out.main);
  const EntityMap* own = main_ctx.entities;
  // Numbers one bucket and queues its documents. False means the host's place is not known yet and
  // the bucket is untouched; after true its rows have been moved out and the caller drops it.
  auto upload_bucket = [&](const std::string& tree, const StepGroupExecInfo& x, Rows& b) {
    std::optional<std::string> number;
    std::optional<int64_t> indent;
    if (auto n = noted.numbers.find(x.host_step_id); n != noted.numbers.end()) number = n->second;
    if (auto n = noted.indents.find(x.host_step_id); n != noted.indents.end()) indent = n->second;
    // Fallback for a host step that has no noted row value: the place given by the test case's own
    // definitions.
    if (own) {
      if (auto e = own->find(x.host_step_id); e != own->end() && e->second) {
        if (!number && !e->second->flat_step_number.empty()) {
          number = e->second->flat_step_number;
        }
        if (!indent) indent = e->second->flat_indent;
      }
    }
    if (!number && !indent) return false;  // its host lies in a bucket not yet numbered
    const std::string prefix = number.value_or("");
    if (DataDrivenParts(x)) {
      NumberByIndex(b, prefix);
    } else {
      ComputeStepNumbersWithPrefix(b, prefix);
    }
    // Rows sit one level below their host: with a host indent of 1 the shift is 2, so a row at 1
    // moves to 3. Noting the rows after the shift gives nested groups the absolute indent to build
    // on.
    const int64_t shift = indent.value_or(0) + 1;
    for (auto& r : b) r.indent = r.indent.value_or(0) + shift;
    noted.Note(b);
    // Must come before the rows are moved into parts or into the document. For a data-driven group
    // it counts the rows of all iterations together.
    out.outcomes[outcome_of[tree]].PagesCount = PagesFor(b.size());
    if (DataDrivenParts(x)) {
      std::map<int64_t, Rows> parts;
      for (auto& r : b) parts[IndexOf(r)].push_back(std::move(r));
      for (auto& [index, part] : parts) {
        int64_t id = x.result_id;
        // With two iteration ids, indexes 0 and 1 get their own result id, while a negative index
        // or 2 falls back to the group's.
        if (index >= 0 && static_cast<size_t>(index) < x.iteration_result_ids.size()) {
          id = x.iteration_result_ids[static_cast<size_t>(index)];
        } else if (s.logger) {
          s.logger->Warn("No iteration result ID for index, using parent", log::Int("index", index),
                         log::Int("parentResultId", x.result_id));
        }
        for (auto& r : part) r.step_group_host_case_result_id = id;
        out.groups.push_back(
            StepGroupDocument{tree, id, std::move(part), static_cast<int32_t>(index), true});
      }
    } else {
      out.groups.push_back(StepGroupDocument{tree, x.result_id, std::move(b), std::nullopt, true});
    }
    return true;
  };
  // Sweeps until nothing more can be placed. If tree A is hosted by a step of tree B, the first
  // sweep skips A and numbers B, and the second finds A's host. Every further sweep requires that
  // the last one removed a bucket, so the loop ends.
  for (bool progress = true; progress && !buckets.empty();) {
    progress = false;
    for (auto it = buckets.begin(); it != buckets.end();) {
      auto x = registry.Get(it->first);
      if (!x) {
        it = buckets.erase(it);
        progress = true;
      } else if (upload_bucket(it->first, *x, it->second)) {
        it = buckets.erase(it);
        progress = true;
      } else {
        ++it;
      }
    }
  }
  // What is left has no known host place, for example two groups that host each other. These rows
  // are still handed over, whole and without the tree's screenshot and page-source references.
  if (!buckets.empty()) {
    if (s.logger) {
      s.logger->Warn(
          "Step group upload stalled; uploading remaining buckets with default numbering",
          log::Int("remaining", buckets.size()));
    }
    for (auto& [tree, b] : buckets) {
      auto x = registry.Get(tree);
      if (!x) continue;
      out.groups.push_back(
          StepGroupDocument{tree, x->result_id, std::move(b), std::nullopt, false});
    }
  }
  return out;
}

}  // namespace corvalt::agent::stepresult
