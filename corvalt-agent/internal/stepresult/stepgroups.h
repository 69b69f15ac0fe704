// Step-group results at the final flush: the rows of every step-group tree ("stepgroup-...")
// leave the main document and become the group's own document, enriched from the group's
// definitions, completed with placeholders, ordered by the group's step order, numbered below
// the host step's number and uploaded under the group's result id (per iteration for a
// data-driven group). Each group also gets an outcome that the test-case runner posts.
// Pure planning: the caller uploads the documents in the order given.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvalt-agent/internal/stepresult/record.h"
#include "corvalt-agent/internal/stepresult/registry.h"
#include "corvalt-agent/internal/stepresult/render.h"
#include "corvalt-agent/internal/stepresult/tree.h"
#include "foundation/log/log.h"

namespace corvalt::agent::stepresult {

inline constexpr std::string_view kStepGroupTreePrefix = "stepgroup-";

struct IterationOutcome {
  int64_t ResultID = 0;
  std::string Result;
  std::string TestDataSetName;
};

struct StepGroupOutcome {
  std::string TreeID;
  int64_t ResultID = 0;
  std::string Result;
  std::string Message;
  std::optional<EpochMillis> StartTime;
  std::optional<EpochMillis> EndTime;
  std::optional<int64_t> Duration;
  int PagesCount = 0;
  std::vector<IterationOutcome> IterationOutcomes;
};

// Splits items by tree id: those of a "stepgroup-" tree into that tree's list, the rest into
// the main list; every list keeps the items' order.
template <typename T, typename TreeOf>
void PartitionByTree(std::vector<T> items, TreeOf tree_of, std::vector<T>& main,
                     std::unordered_map<std::string, std::vector<T>>& buckets) {
  // Most cases have no step group: the list is the main one as it stands, not moved item by
  // item into fresh memory (which for a large document costs a page fault every few rows).
  if (main.empty() && std::none_of(items.begin(), items.end(), [&](const T& item) {
        return tree_of(item).rfind(kStepGroupTreePrefix, 0) == 0;
      })) {
    main = std::move(items);
    return;
  }
  main.reserve(main.size() + items.size());
  for (auto& item : items) {
    const std::string& tree = tree_of(item);
    if (tree.rfind(kStepGroupTreePrefix, 0) == 0) {
      buckets[tree].push_back(std::move(item));
    } else {
      main.push_back(std::move(item));
    }
  }
}

// One document of a step group to upload.
struct StepGroupDocument {
  std::string tree_id;
  int64_t result_id = 0;
  Rows rows;
  // Which of the tree's screenshot and page-source references go with it: all of the tree's
  // (none set), only those of one dataset index (a data-driven part), or none at all.
  std::optional<int32_t> dataset_index;
  bool with_references = true;
};

struct PartitionedDocuments {
  Rows main;                               // ordered and numbered, for the test case's result id
  std::vector<StepGroupDocument> groups;   // in upload order (hosts before the groups they host)
  std::vector<StepGroupOutcome> outcomes;  // one per registered bucket
};

struct StepGroupSettings {
  const StepGroupInfoMap* registry = nullptr;
  std::string screenshot_option;
  std::optional<int64_t> global_step_time_out_sec;
  std::optional<bool> enforce_time_out;
  const log::Logger* logger = nullptr;  // optional
};

// The final flush's split: `rows` are the restructured rows of every tree (copies), `main_ctx`
// the final-mode context of the main document.
PartitionedDocuments RenderPartitioned(Rows rows, const RenderContext& main_ctx,
                                       const StepGroupSettings& settings);

// The parts of the pure planning that tests pin on their own.
StepGroupOutcome ComputeStepGroupOutcome(const std::string& tree_id, int64_t result_id,
                                         const Rows& rows);
std::vector<IterationOutcome> ComputeIterationOutcomes(const Rows& rows,
                                                       const std::vector<int64_t>& ids);
Rows ReorderByStepGroupHierarchy(Rows rows, const std::vector<int64_t>& step_order);
// Pages of 100 rows that `rows` fill, at least 1.
int PagesFor(size_t rows);

}  // namespace corvalt::agent::stepresult
