// Rendering the main step-result document from the stored rows: restructuring (blocks, then
// WHILE and FOR loops), placeholders for steps not yet run, step order and numbers. The
// streamer calls these outside its lock on copies of its rows.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvalt-agent/internal/stepresult/entity.h"
#include "corvalt-agent/internal/stepresult/env.h"
#include "corvalt-agent/internal/stepresult/loops.h"
#include "corvalt-agent/internal/stepresult/placeholder.h"
#include "corvalt-agent/internal/stepresult/rowpool.h"
#include "corvalt-agent/internal/stepresult/tree.h"

namespace corvalt::agent::stepresult {

struct RenderContext {
  const EntityMap* entities = nullptr;         // the test case's own definitions
  const EntityMap* merged_entities = nullptr;  // plus step groups'; `entities` when absent
  const std::vector<int64_t>* step_order = nullptr;
  bool final_mode = false;
  const std::set<int64_t>* platform_skipped = nullptr;
  std::string resolved_app_type;
  std::string recovery_action;
  std::string on_step_pre_req_fail;
  int64_t env_run_id = 0;
  int64_t test_case_result_id = 0;
  const Env* env = nullptr;
  PlaceholderMemo* placeholder_memo = nullptr;  // optional, live documents only
  // Optional: the uuids of the block and loop rows that restructuring makes, kept from render to
  // render (the final document's included, so that it names the rows the live pages named).
  RowIdentities* identities = nullptr;
  // Optional: memory for the rows the loop rebuild makes, handed from render to render (see
  // LoopContext::spare); one render at a time uses it.
  Rows* spare = nullptr;
  // Optional: the rows the previous render made, for this one to make its own over (see
  // RowPool); one render at a time uses it.
  RowPool* pool = nullptr;
  // Optional: the FOR-loop plan of the merged definitions (see ForLoopPlan), kept by a caller
  // that renders the same definitions again and again; without it each render makes its own.
  std::shared_ptr<const ForLoopPlan> for_loop_plan;
  // Optional: the BlockMaps of the merged definitions and the OrderIndex of `step_order`, kept
  // the same way.
  std::shared_ptr<const BlockMaps> block_maps;
  std::shared_ptr<const OrderIndex> order_index;
};

// Rows of the main tree (no source tree id), copied in list order, with room for `extra` more
// (placeholders and headers) so that rendering does not move them again. The copies go into
// `buffer`, whose memory (and rows) a caller that renders again and again hands back from the
// previous render: a fresh buffer of a large document costs a page fault per few rows, and a
// fresh copy of each row an allocation per long string.
// With a `pool`, the rows of `buffer` that were not copied over go there for the render to make
// its rows over them.
Rows MainTreeRows(const Rows& all, size_t extra = 0, Rows buffer = {}, RowPool* pool = nullptr);
// The same copies made over the rows `buffer` holds (the previous render's document, say), in
// place: a row copied over another uses its strings' memory again instead of allocating its
// own. Returns how many rows were copied; the rows of `buffer` after them are left for the
// caller to drop or keep in a RowPool (outside its lock, when it holds one). Room for `extra` more
// is made.
size_t CopyMainTreeRowsOver(const Rows& all, Rows& buffer, size_t extra = 0);
// Blocks, then the loop passes, over `rows`.
Rows RestructureMainTree(Rows rows, const RenderContext& ctx);
// Before the final flush: a row without a result is dropped and a RUNNING row becomes FAILURE.
// Returns the number of rows removed.
size_t CleanupIncompleteResults(Rows& rows);
// What the placeholders of the main document are made from, for a render with `ctx`.
PlaceholderContext MainPlaceholderContext(const RenderContext& ctx);
// Restructured rows completed: placeholders, step order and numbers.
Rows CompleteMainDocument(Rows rows, const RenderContext& ctx);
// The rendered main document: restructured unless in final mode (the stored rows are then
// already restructured), completed with placeholders, in step order, numbered.
Rows RenderMainDocument(Rows main_rows, const RenderContext& ctx);

}  // namespace corvalt::agent::stepresult
