// Loop results: the runner reports the body rows of FOR and WHILE loops flat, once per pass.
// These rebuilds give every loop a header row, one iteration row per pass with the body of that
// pass under it, placeholders for body steps that did not run in a pass, and, at the final flush,
// headers for FOR loops that never ran and the row that says a WHILE loop hit its limit.
// Pure functions over the rows and definitions they are given: no clock, no lock; new rows take
// their uuids from the Env.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corvalt-agent/internal/stepresult/entity.h"
#include "corvalt-agent/internal/stepresult/env.h"
#include "corvalt-agent/internal/stepresult/identity.h"
#include "corvalt-agent/internal/stepresult/rowpool.h"
#include "corvalt-agent/internal/stepresult/tree.h"
#include "corvalt-agent/internal/stepresult/uuidindex.h"

namespace corvalt::agent::stepresult {

inline constexpr std::string_view kMsgNoTestDataSets =
    "No TestData sets matching the specified criteria were found";
inline constexpr int64_t kLoopFailureCode = 1130000;
inline constexpr std::string_view kLoopFailureType = "LOOP_FAILURE";
inline constexpr int64_t kDefaultWhileLimit = 100;

// What the FOR-loop rebuild reads of the definitions alone: which steps are FOR loops, the loops
// outside any other loop, the loop each step below one of those lies in and, per loop, what its
// rebuild reads of the definitions. A live document is rebuilt again and again over the same
// definitions; in a large case making this each time costs as much as the rest of the rebuild.
// Never changed once made, so renders on several threads may share one.
struct ForLoopPlan {
  std::set<int64_t> loops;   // every FOR loop
  std::vector<int64_t> top;  // the loops outside other loops (and WHILE loops), by id
  IdIndex belongs;           // step id -> position in `top` of its loop
  // By position in `top`: what the rebuild of that loop reads of the definitions on every render,
  // made once here. Each lookup it saves is a trip to main memory in a large case.
  struct Loop {
    std::unordered_set<int64_t> direct;  // its direct children
    std::vector<int64_t> nested;         // the FOR loops in it (see NestedForLoops)
    std::vector<int64_t> descendants;  // the steps that get placeholders in a pass
    // The steps below it (the loop's own included) with what the rebuild reads of their
    // definitions, by id.
    struct Step {
      int64_t id = 0;
      const StepEntityLite* definition = nullptr;
      bool direct = false;  // a direct child of the loop
    };
    std::vector<Step> steps;
    // The loop's test data as its header and iterations show it, made once: a box made per
    // render would be an allocation and a free per loop, and its JSON text made again.
    Shared<RawMap> test_data;
    // The entries of the loop and of a few steps below it in the definitions, for the rebuild to
    // ask for ahead of the loop's turn (entries and definitions lie all over the heap).
    struct Ahead {
      const EntityMap::value_type* entry;
      const StepEntityLite* definition;
    };
    std::vector<Ahead> ahead;
    // The step's entry, or null when the step is not below the loop.
    const Step* Find(int64_t id) const;
  };
  // The pointers in it live as long as the definitions the plan was made of.
  std::vector<Loop> loop;
  std::shared_ptr<const std::unordered_map<int64_t, std::vector<int64_t>>> children;  // by parent
};
std::shared_ptr<const ForLoopPlan> MakeForLoopPlan(const EntityMap& entities);

// What both loop rebuilds need besides the rows.
struct LoopContext {
  const EntityMap* entities = nullptr;  // merged definitions (test case and step groups)
  bool final_mode = false;
  const std::set<int64_t>* platform_skipped = nullptr;
  std::string resolved_app_type;
  const Env* env = nullptr;
  // Optional: the uuids of headers, iterations and iteration placeholders kept from an earlier
  // rebuild of the same rows (see RowIdentities); without it every rebuild makes new ones.
  RowIdentities* identities = nullptr;
  // Children by parent id of `entities`, made once per rebuild when first needed.
  mutable std::shared_ptr<const std::unordered_map<int64_t, std::vector<int64_t>>> children;
  // FOR loops below each WHILE condition, made once per condition when first needed.
  mutable std::unordered_map<int64_t, std::set<int64_t>> for_loops_below;
  // Optional: memory for the list that the FOR-loop rebuild makes (emptied first), handed back
  // from an earlier rebuild; the list it was given goes there in turn. A caller that renders
  // again and again saves a fresh buffer the size of the document each time.
  Rows* spare = nullptr;
  // Optional: rows to make headers, iterations and their placeholders over (see RowPool); one
  // render at a time uses it.
  RowPool* pool = nullptr;
  // Optional: the FOR-loop plan of `entities` (see ForLoopPlan), made by the caller for these
  // same definitions; without it the rebuild makes one.
  std::shared_ptr<const ForLoopPlan> for_loop_plan;
  // Room the FOR-loop rebuild leaves after its rows for what is added next (placeholders), so
  // that a large document is not moved to fresh memory on every render.
  size_t room_after = 0;
};

// FOR loops outside WHILE loops: headers, iterations, bodies, nested loops, placeholders and (at
// the final flush) headers of loops that never ran.
Rows ProcessForLoopResults(Rows rows, const LoopContext& ctx);
// WHILE loops: condition rows become the iterations under a header, FOR loops inside a body are
// rebuilt per pass, and the limit row is added at the final flush when the limit stopped the loop.
Rows ProcessWhileLoopResults(Rows rows, const LoopContext& ctx);

// Exposed for the WHILE rebuild and the tests.

// Marks everything below `loop_id` as belonging to it (`belongs`: step id -> loop id) and adds
// the loop's direct children to `direct_children`. `children` is the definitions' child index
// (children by parent id, ascending) when the caller has it; else it is made here.
void CollectForLoopDescendants(
    int64_t loop_id, const EntityMap& entities, std::unordered_map<int64_t, int64_t>& belongs,
    std::unordered_set<int64_t>& direct_children,
    const std::unordered_map<int64_t, std::vector<int64_t>>* children = nullptr);
// The rows that replace one loop's flat rows: header, then per pass the iteration and its body.
Rows ExpandForLoopGroup(int64_t loop_id, Rows loop_rows, const LoopContext& ctx,
                        const std::unordered_set<int64_t>& direct_children,
                        const std::set<int64_t>& for_loops);
// The same rows appended to `out`; the loop's rows are moved out of `loop_rows`.
// `known`, when given, is the plan's part for this loop (made with these same `for_loops`).
void ExpandForLoopGroupInto(int64_t loop_id, std::span<TestCaseStepResult> loop_rows,
                            const LoopContext& ctx,
                            const std::unordered_set<int64_t>& direct_children,
                            const std::set<int64_t>& for_loops, Rows& out,
                            const ForLoopPlan::Loop* known = nullptr);

}  // namespace corvalt::agent::stepresult
