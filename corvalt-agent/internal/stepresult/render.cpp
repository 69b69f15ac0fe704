/*
 * Turns stored rows into the main document in stages. Rows of step groups are left out while
 * copying, blocks and loops are restructured, placeholders are added for steps without a result,
 * and the rows are then ordered and numbered. Rows are moved from stage to stage, while the
 * settings and shared lookups come from one RenderContext, which must outlive each call.
 */
#include "corvalt-agent/internal/stepresult/render.h"

#include <algorithm>

#include "corvalt-agent/internal/stepresult/loops.h"

namespace corvalt::agent::stepresult {
namespace {

const EntityMap& Merged(const RenderContext& ctx) {
  static const EntityMap kEmpty;
  if (ctx.merged_entities) return *ctx.merged_entities;
  return ctx.entities ? *ctx.entities : kEmpty;
}

}  // namespace

Rows MainTreeRows(const Rows& all, size_t extra, Rows buffer, RowPool* pool) {
  Rows out = std::move(buffer);
  // Only the first n rows are current. With a buffer of 10 rows and 7 main-tree rows, n is 7 and
  // the last three are leftovers of the buffer's earlier use.
  const size_t n = CopyMainTreeRowsOver(all, out, extra);
  if (pool) {
    pool->Keep(out, n);
  } else {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
  }
  return out;
}

size_t CopyMainTreeRowsOver(const Rows& all, Rows& buffer, size_t extra) {
  // Reserving for all rows plus the caller's extra keeps the appends below, and up to that many
  // later ones, from moving the rows.
  if (buffer.capacity() < all.size() + extra) buffer.reserve(all.size() + extra);
  size_t n = 0;
  // A row copied over a different one (a made row of the previous render, say) writes to the
  // reference counts of both rows' shared values, which in a large document lie anywhere in
  // memory: they are asked for eight rows ahead (rows of step groups, skipped, only shift the
  // guess).
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i + kAhead < all.size() && n + kAhead < buffer.size()) {
      PrefetchCopyOver(all[i + kAhead], buffer[n + kAhead]);
    }
    const auto& r = all[i];
    if (!r.source_tree_id.empty()) continue;
    if (n < buffer.size()) {
      buffer[n] = r;  // a live snapshot, made over the row that was here
    } else {
      // Here n equals the buffer's size, so the appended row lands at index n.
      buffer.push_back(LiveSnapshot(r));
    }
    ++n;
  }
  return n;
}

Rows RestructureMainTree(Rows rows, const RenderContext& ctx) {
  const EntityMap& merged = Merged(ctx);
  // Blocks come first, then while loops, then for loops; each pass works on the rows the previous
  // one returned. ctx.env is dereferenced here and must not be null.
  rows =
      ProcessBlockResults(std::move(rows), merged, *ctx.env, ctx.identities, ctx.block_maps.get());
  LoopContext lc;
  lc.entities = &merged;
  lc.final_mode = ctx.final_mode;
  lc.platform_skipped = ctx.platform_skipped;
  lc.resolved_app_type = ctx.resolved_app_type;
  lc.env = ctx.env;
  lc.identities = ctx.identities;
  lc.spare = ctx.spare;
  lc.pool = ctx.pool;
  lc.for_loop_plan = ctx.for_loop_plan;
  if (ctx.for_loop_plan) lc.children = ctx.for_loop_plan->children;
  // A placeholder per step at most comes next.
  lc.room_after = ctx.step_order ? ctx.step_order->size() + 8 : 0;
  rows = ProcessWhileLoopResults(std::move(rows), lc);
  rows = ProcessForLoopResults(std::move(rows), lc);
  return rows;
}

size_t CleanupIncompleteResults(Rows& rows) {
  size_t before = rows.size();
  // Rows without a result go first, so only RUNNING ones are left to settle. For results empty,
  // RUNNING and SUCCESS, two rows stay, FAILURE and SUCCESS, and 1 is returned: changed rows are
  // not counted.
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [](const TestCaseStepResult& r) { return r.result.empty(); }),
             rows.end());
  for (auto& r : rows) {
    if (r.result == "RUNNING") r.result = "FAILURE";
  }
  return before - rows.size();
}

PlaceholderContext MainPlaceholderContext(const RenderContext& ctx) {
  PlaceholderContext pc;
  pc.entities = ctx.entities;
  // Never null, unlike entities above: Merged falls back to the entities, then to a static empty
  // map.
  pc.merged_entities = &Merged(ctx);
  pc.step_order = ctx.step_order;
  pc.final_mode = ctx.final_mode;
  pc.platform_skipped = ctx.platform_skipped;
  pc.resolved_app_type = ctx.resolved_app_type;
  pc.recovery_action = ctx.recovery_action;
  pc.on_step_pre_req_fail = ctx.on_step_pre_req_fail;
  pc.env_run_id = ctx.env_run_id;
  pc.test_case_result_id = ctx.test_case_result_id;
  pc.env = ctx.env;
  pc.memo = ctx.placeholder_memo;
  pc.pool = ctx.pool;
  pc.block_maps = ctx.block_maps.get();
  pc.order_index = ctx.order_index.get();
  return pc;
}

Rows RenderMainDocument(Rows rows, const RenderContext& ctx) {
  // In final mode the rows are completed as given, so any restructuring has to happen before this
  // call.
  if (!ctx.final_mode) rows = RestructureMainTree(std::move(rows), ctx);
  return CompleteMainDocument(std::move(rows), ctx);
}

Rows CompleteMainDocument(Rows rows, const RenderContext& ctx) {
  RowUuids uuids;
  rows = AppendNotYetExecutedSteps(std::move(rows), MainPlaceholderContext(ctx), &uuids);
  if (ctx.step_order) {
    rows = ReorderByStepHierarchy(std::move(rows), *ctx.step_order, ctx.order_index.get(), &uuids);
  }
  // Numbering comes last because placeholders and reordering change which rows exist and where
  // they stand.
  ComputeStepNumbers(rows, &uuids);
  return rows;
}

}  // namespace corvalt::agent::stepresult
