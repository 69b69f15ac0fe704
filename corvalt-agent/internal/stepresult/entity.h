// Test step definitions as the step results need them (StepEntityLite), decoded from the test
// case's raw step JSON, and the small mappings from runner nodes to rows: the node types that
// become rows, the step id in a node name, statuses and step kinds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvalt-agent/internal/stepresult/record.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::agent::stepresult {

struct StepEntityLite;
using EntityPtr = std::shared_ptr<StepEntityLite>;
// Step definitions by step id. Entities are complete once parsed and are then only read, so
// maps of several owners (a test case, step-group executions) share them.
using EntityMap = std::unordered_map<int64_t, std::shared_ptr<const StepEntityLite>>;

struct AddonEntityRef {
  int64_t id = 0;
  std::string name;
  std::string fully_qualified_name;
};

struct StepEntityLite {
  int64_t id = 0;
  std::string action;
  std::string type;
  std::string priority;
  std::optional<int64_t> step_group_id;
  std::string condition_type;
  std::optional<int64_t> wait_time;
  std::optional<bool> ignore_step_result;
  RawJSON data_map;
  std::optional<int64_t> parent_id;
  std::optional<int64_t> block_id;
  std::optional<int64_t> template_id;
  std::optional<int64_t> mervana_plugin_nlp_id;
  std::optional<AddonEntityRef> mervana_plugin_nlp_entity;
  std::optional<int64_t> test_case_id;
  RawJSON step_details;
  RawJSON mervana_plugin_step_details;
  std::optional<double> step_order;
  std::optional<int64_t> index;
  std::optional<std::string> step_number;
  std::string iteration;
  RawMap test_data_map;
  RawMap ui_identifiers_map;
  std::optional<bool> is_global_time_out_applied;
  std::optional<bool> visual_enabled;
  std::optional<bool> accessibility_enabled;
  RawJSON accessibility_testing_details_entity;
  std::string screenshot_path;
  std::string page_source_path;
  std::optional<std::string> step_level_screenshot;
  std::optional<int64_t> max_iterations;
  std::optional<int64_t> no_of_retries_on_step_failure;
  std::optional<int64_t> pre_requisite;
  RawJSON for_loop_conditions_entity;
  RawJSON test_data_profile_entity;
  std::string set_name;
  std::optional<int64_t> test_data_index;
  std::vector<EntityPtr> test_case_steps;
  std::vector<EntityPtr> iteration_child_steps;
  EntityPtr loop_while_condition_step;

  // Computed by the flattening, never read from JSON.
  std::string flat_step_number;
  int64_t flat_indent = 0;
  // The raw JSON of this step did not decode: only its id (and parent) were recovered, so its
  // place in the tree is kept while its row carries no details from the definition.
  bool details_lost = false;

  // The marketplace add-on action id: `mervanaPluginNlpId` when non-zero, else the id of
  // `mervanaPluginNlpEntity` when non-zero; 0 when there is none.
  int64_t AddonNlpId() const;
  bool IsScreenshotEligible() const;
};

// Asks the processor for the whole of a definition (and the line before it, where a shared
// definition's reference count lies): a pass over many steps asks a few steps ahead, since the
// definitions are large and lie all over the heap. Only a hint.
inline void PrefetchEntity(const StepEntityLite& e) {
  const char* p = reinterpret_cast<const char*>(&e);
  __builtin_prefetch(p - 16);
  for (size_t at = 0; at < sizeof(StepEntityLite); at += 64) __builtin_prefetch(p + at);
}

// The parsed definitions of one test case (or step group).
struct ParsedSteps {
  EntityMap entities;                 // by id; definitions that did not decode are absent
  std::vector<int64_t> order;         // flattened display order, every step with an id
  std::vector<EntityPtr> roots;       // the decoded top-level steps with a non-zero id
  std::vector<std::string> problems;  // one text per raw step that did not decode
  size_t parent_cycles_cut = 0;       // parent links dropped because they closed a cycle
};

// Decodes every raw step and flattens the tree. A raw step that does not decode does not stop
// the parse: it keeps its place (when its id can still be read) without details, and the
// problem is returned in `problems` ("parsing step entity [%d]: ...", 0-based index) for the
// caller to log once.
ParsedSteps ParseStepEntities(const std::vector<std::string>& raw_steps);
// Drops the parent link of every definition whose parent chain leads back to itself (the link
// that closes the cycle, found walking the definitions in tree order). The count dropped.
size_t CutParentCycles(const std::vector<EntityPtr>& roots);
// Decodes one step definition (and its nested steps); an error names the member that failed.
Result<EntityPtr> DecodeStepEntity(std::string_view raw);

// Node types whose events become rows: "Step", "StepGroup", "ForLoop", "WhileLoop", "APIStep".
bool ShouldUploadNode(std::string_view node_type);
// The step id in a runner node name ("Step_n42", "tree-7:Step 42"); none when the name does not
// end in one or its digits overflow.
std::optional<int64_t> ExtractStepID(std::string_view node_name);
// The node name of step `id` as the runner uses it for artifacts: "Step_n42".
std::string StepNodeName(int64_t step_id);

// Runner status to result ("success", "failure", "running", "skipped", any case); empty for
// anything else.
std::string_view MapBTStatusToResult(std::string_view status);
std::string_view ComputeResultType(std::string_view condition_type, std::string_view step_type);
std::string_view MapBTNodeTypeToResultType(std::string_view node_type,
                                           const StepEntityLite* entity);
// LOOP_WHILE, CONDITION_IF and CONDITION_ELSE_IF steps report their outcome as a condition.
bool IsConditionPosition(std::string_view condition_type);

// Adds `entity` and everything nested under it to `out` (ids 0 skipped, later ids replace).
void CollectEntities(const EntityPtr& entity, EntityMap& out);

}  // namespace corvalt::agent::stepresult
