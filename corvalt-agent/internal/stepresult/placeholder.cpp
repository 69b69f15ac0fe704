#include "corvalt-agent/internal/stepresult/placeholder.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "corvalt-agent/internal/stepresult/mapping.h"
#include "corvalt-agent/internal/stepresult/testdata.h"
#include "corvalt-agent/internal/stepresult/uuidindex.h"

namespace corvalt::agent::stepresult {
namespace {

// What the rows say about each step, in flat arrays over a slot per step id (the step order's
// ids first, then ids met only in rows): a render of a large document makes no allocation per
// row or step here. With an OrderIndex of the order in which no id appears twice, an id of the
// order has its position for slot and the order is not indexed again.
class Facts {
 public:
  static constexpr uint32_t kNoRow = std::numeric_limits<uint32_t>::max();

  int64_t last_executed_pos = -1;
  size_t not_executed = 0;  // steps of the order without a row
  bool terminating = false;

  Facts(const Rows& rows, const std::vector<int64_t>& order, const OrderIndex* index) {
    if (index && index->order == &order && index->unique) {
      by_position_ = &index->first;
      flags_.assign(order.size(), 0);
      last_row_.assign(order.size(), kNoRow);
    } else {
      slot_of_.Reserve(order.size() + 16);
      order_slot_.reserve(order.size());
      for (int64_t id : order) order_slot_.push_back(SlotFor(id));
    }
    // A row's metadata (for its step id) is asked for sixteen rows ahead, its slot eight.
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i + 16 < rows.size()) rows[i + 16].metadata.PrefetchBox();
      if (by_position_ && i + 8 < rows.size()) by_position_->Prefetch(rows[i + 8].GetStepID());
      const TestCaseStepResult& r = rows[i];
      const int64_t id = r.GetStepID();
      const uint32_t s = SlotFor(id);
      if (id != 0) {
        flags_[s] |= kExecuted;
        last_row_[s] = static_cast<uint32_t>(i);
      }
      if (r.is_condition_success) flags_[s] |= *r.is_condition_success ? kTrue : kFalse;
      if (!r.result.empty()) {
        flags_[s] = static_cast<uint8_t>((flags_[s] & ~kSuccess) | kHasResult |
                                         (r.result == "SUCCESS" ? kSuccess : 0));
      }
    }
    for (size_t j = 0; j < order.size(); ++j) {
      if (ExecutedAt(j)) {
        last_executed_pos = static_cast<int64_t>(j);
      } else {
        ++not_executed;
      }
    }
  }

  bool Executed(int64_t id) const { return Has(id, kExecuted); }
  // The same for the step at position `j` of the order, without a lookup by id.
  bool ExecutedAt(size_t j) const { return (flags_[OrderSlot(j)] & kExecuted) != 0; }
  bool TrueCondition(int64_t id) const { return Has(id, kTrue); }
  bool FalseCondition(int64_t id) const { return Has(id, kFalse); }
  // The result of the step's last row that has one: none, or whether it was a success.
  std::optional<bool> LastResultSuccess(int64_t id) const {
    const uint32_t s = Find(id);
    if (s == IdIndex::kNone || !(flags_[s] & kHasResult)) return std::nullopt;
    return (flags_[s] & kSuccess) != 0;
  }
  // The index of the step's last row (placeholders count on after the rows, in the order they
  // are made), or kNoRow.
  uint32_t LastRow(int64_t id) const {
    const uint32_t s = Find(id);
    return s == IdIndex::kNone ? kNoRow : last_row_[s];
  }
  void SetLastRowAt(size_t j, uint32_t row) { last_row_[OrderSlot(j)] = row; }

 private:
  enum : uint8_t { kExecuted = 1, kTrue = 2, kFalse = 4, kHasResult = 8, kSuccess = 16 };

  uint32_t OrderSlot(size_t j) const {
    return by_position_ ? static_cast<uint32_t>(j) : order_slot_[j];
  }
  uint32_t Find(int64_t id) const {
    if (by_position_) {
      if (const uint32_t s = by_position_->Find(id); s != IdIndex::kNone) return s;
    }
    return slot_of_.Find(id);
  }
  uint32_t SlotFor(int64_t id) {
    uint32_t s = Find(id);
    if (s != IdIndex::kNone) return s;
    s = static_cast<uint32_t>(flags_.size());
    slot_of_.Add(id, s);
    flags_.push_back(0);
    last_row_.push_back(kNoRow);
    return s;
  }
  bool Has(int64_t id, uint8_t flag) const {
    const uint32_t s = Find(id);
    return s != IdIndex::kNone && (flags_[s] & flag) != 0;
  }

  const IdIndex* by_position_ = nullptr;  // the order's ids by position, when kept
  IdIndex slot_of_;                       // the other ids (all of them without by_position_)
  std::vector<uint32_t> order_slot_;      // the slot of each position of the order, without it
  std::vector<uint8_t> flags_;
  std::vector<uint32_t> last_row_;
};

const StepEntityLite* Lookup(const EntityMap& m, std::optional<int64_t> id) {
  if (!id) return nullptr;
  auto it = m.find(*id);
  return it == m.end() ? nullptr : it->second.get();
}

// An ELSE whose IF (passing over false ELSE IFs) was false.
bool ElseMatched(const StepEntityLite& e, const EntityMap& m, const Facts& f) {
  if (e.condition_type != ConditionType::kElse) return false;
  std::unordered_set<int64_t> seen{e.id};
  const StepEntityLite* p = Lookup(m, e.parent_id);
  while (p && seen.insert(p->id).second) {
    if (p->condition_type == ConditionType::kIf) return f.FalseCondition(p->id);
    if (p->condition_type != ConditionType::kElseIf || !f.FalseCondition(p->id)) return false;
    p = Lookup(m, p->parent_id);
  }
  return false;
}

bool LiveConditionalSkip(const StepEntityLite& e, const EntityMap& m, const Facts& f) {
  const StepEntityLite* p = Lookup(m, e.parent_id);
  if (!p) return false;
  if ((p->condition_type == ConditionType::kIf || p->condition_type == ConditionType::kElseIf) &&
      f.FalseCondition(p->id)) {
    return true;
  }
  if ((e.condition_type == ConditionType::kElseIf || e.condition_type == ConditionType::kElse) &&
      f.TrueCondition(p->id)) {
    return true;
  }
  if ((p->condition_type == ConditionType::kElseIf || p->condition_type == ConditionType::kElse) &&
      !f.Executed(p->id)) {
    std::unordered_set<int64_t> seen;
    const StepEntityLite* cur = p;
    while (cur && cur->parent_id && seen.insert(cur->id).second) {
      if (f.TrueCondition(*cur->parent_id)) return true;
      cur = Lookup(m, cur->parent_id);
    }
  }
  return false;
}

bool FinalConditionalSkip(const StepEntityLite& e, const EntityMap& m, const Facts& f) {
  if (e.condition_type == ConditionType::kElseIf) return true;
  if (e.condition_type == ConditionType::kElse) return !ElseMatched(e, m, f);
  const StepEntityLite* p = Lookup(m, e.parent_id);
  if (!p) return false;
  bool ran = f.Executed(p->id);
  if ((p->condition_type == ConditionType::kElseIf || p->condition_type == ConditionType::kElse) &&
      !ran) {
    return true;
  }
  if (p->condition_type == ConditionType::kIf && !ran) return true;
  if ((p->condition_type == ConditionType::kIf || p->condition_type == ConditionType::kElseIf) &&
      f.FalseCondition(p->id)) {
    return true;
  }
  return false;
}

// `r` is a new row.
void StartPlaceholder(TestCaseStepResult& r, const StepEntityLite& e, const PlaceholderContext& ctx,
                      EpochMillis& now) {
  if (ctx.memo && !ctx.final_mode) {
    now = ctx.memo->Get(e.id, *ctx.env, r.uuid);
  } else {
    r.uuid = ctx.env->new_uuid();
  }
  r.env_run_id = ctx.env_run_id;
  r.test_case_result_id = ctx.test_case_result_id;
  r.duration = 0;
  r.start_time = now;
  r.is_global_time_out_applied = e.is_global_time_out_applied;
}

// The details and metadata, made from the definition; a live render takes them from the memo
// while the definition and the skip message stay the same (they are shared, never changed).
void FinalizePlaceholder(TestCaseStepResult& r, const EntityMap::value_type& def,
                         const PlaceholderContext& ctx) {
  const StepEntityLite& e = *def.second;
  r.result_type = ComputeResultType(e.condition_type, e.type);
  r.indent = e.flat_indent;
  const bool skip = r.result == "NOT_EXECUTED" && r.skip_exe.has_value();
  const std::string_view skip_message = skip ? std::string_view(r.message) : std::string_view();
  PlaceholderMemo::Parts parts;
  const bool memo = ctx.memo && !ctx.final_mode;
  if (memo && ctx.memo->FindParts(def.first, def.second, skip, skip_message, parts)) {
    r.test_data_details = std::move(parts.test_data_details);
    r.field_definition_details = std::move(parts.field_definition_details);
    r.metadata = std::move(parts.metadata);
    return;
  }
  r.test_data_details = RawMap(e.test_data_map);
  r.field_definition_details = RawMap(e.ui_identifiers_map);
  Metadata md;
  md.test_step = NewTestStepFromEntity(&e, e.action);
  md.test_step->data_map = ResolveEntityDataMap(&e);
  if (skip) {
    md.test_step->skip_step_execution = true;
    md.test_step->skip_step_message = r.message;
  }
  SetLoopMetadata(md, e);
  r.metadata = std::move(md);
  if (memo) {
    ctx.memo->KeepParts(def.first, def.second, skip, skip_message,
                        {r.test_data_details, r.field_definition_details, r.metadata});
  }
}

// The rows while placeholders go in. The placeholders are made after the rows, in the rows' own
// buffer, where they stay until the end; a chain of row indexes holds the order, applied once at
// the end. A placeholder goes under its parent's last row: before the first row after the parent
// whose indent is not deeper than the parent's, or at the end.
class Inserter {
 public:
  // Room for `max_added` placeholders is made at the first insert: a render with nothing to
  // insert moves no row.
  Inserter(Rows rows, size_t max_added) : rows_(std::move(rows)), max_added_(max_added) {}

  // A new row after the others (made over a row of `pool` when there is one), for the caller to
  // fill and then Place.
  TestCaseStepResult& Add(RowPool* pool) {
    Link();
    rows_.emplace_back();  // within the room made at Link: no row moves
    if (pool) pool->Reuse(rows_.back());
    return rows_.back();
  }

  // The row Add made last will be placed with this uuid: its slot in the index is asked for
  // now, so that the trip to memory overlaps the filling of the row.
  void Expect(std::string_view uuid) const {
    if (indexed_) by_uuid_.Prefetch(uuid);
  }

  // Places the row Add made last as the placeholder of `e`; returns its index.
  uint32_t Place(const StepEntityLite& e, const Facts& f) {
    const auto node = static_cast<uint32_t>(rows_.size() - 1);
    uint32_t pos = kEnd;
    uint32_t parent = kEnd;
    int64_t parent_indent = 0;
    if (e.parent_id && *e.parent_id != 0) {
      const uint32_t lr = f.LastRow(*e.parent_id);
      if (lr != Facts::kNoRow) {
        parent = ByUuid(node).Find(rows_[lr].uuid);
        if (parent != UuidIndex::kNone) {
          parent_indent = indent_[parent];
          if (cached_ && cached_parent_ == rows_[parent].uuid) {
            pos = cached_end_;  // nothing moved since the previous insert under this parent
          } else {
            pos = next_[parent];
            while (pos != kEnd && indent_[pos] > parent_indent) pos = next_[pos];
          }
        } else {
          parent = kEnd;
        }
      }
    }
    const int64_t indent = rows_[node].indent.value_or(0);
    const bool deeper = indent > parent_indent;
    indent_.push_back(indent);
    // Before `pos`: after its predecessor, or after the tail at the end.
    const uint32_t before = pos == kEnd ? tail_ : prev_[pos];
    next_.push_back(pos);
    prev_.push_back(before);
    (before == kEnd ? head_ : next_[before]) = node;
    (pos == kEnd ? tail_ : prev_[pos]) = node;
    if (indexed_) first_.push_back(by_uuid_.Add(rows_[node].uuid, node));
    // A deeper row stays inside the parent's rows: the next one under the same parent goes to
    // the same place.
    cached_ = parent != kEnd && deeper;
    if (cached_) {
      cached_parent_ = rows_[parent].uuid;
      cached_end_ = pos;
    }
    return node;
  }

  // The rows in their order, put there in place, one cycle of the permutation at a time. When
  // the uuid index was made and no row moved, it goes to `uuids`.
  Rows Take(RowUuids* uuids) {
    if (!linked_) return std::move(rows_);
    bool moved = false;
    std::vector<uint32_t> from;
    from.reserve(rows_.size());
    for (uint32_t node = head_; node != kEnd; node = next_[node]) from.push_back(node);
    std::vector<bool> done(rows_.size(), false);
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (done[i] || from[i] == i) continue;
      moved = true;
      TestCaseStepResult held = std::move(rows_[i]);
      size_t at = i;
      while (from[at] != i) {
        rows_[at] = std::move(rows_[from[at]]);
        done[at] = true;
        at = from[at];
      }
      rows_[at] = std::move(held);
      done[at] = true;
    }
    if (uuids && indexed_ && !moved && first_.size() == rows_.size()) {
      // The index holds every row, in the order they stay in; a row without a uuid has no
      // first row.
      for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].uuid.empty()) first_[i] = UuidIndex::kNone;
      }
      uuids->rows = rows_.data();
      uuids->by_uuid = std::move(by_uuid_);
      uuids->first = std::move(first_);
    }
    return std::move(rows_);
  }

 private:
  static constexpr uint32_t kEnd = std::numeric_limits<uint32_t>::max();

  void Link() {
    if (linked_) return;
    linked_ = true;
    const size_t n = rows_.size(), cap = n + max_added_;
    // The placeholders' room, so that the uuids the index views stay in place.
    rows_.reserve(cap);
    next_.reserve(cap);
    prev_.reserve(cap);
    indent_.reserve(cap);
    for (size_t i = 0; i < n; ++i) {
      next_.push_back(i + 1 < n ? static_cast<uint32_t>(i + 1) : kEnd);
      prev_.push_back(i > 0 ? static_cast<uint32_t>(i - 1) : kEnd);
      indent_.push_back(rows_[i].indent.value_or(0));
    }
    head_ = n ? 0 : kEnd;
    tail_ = n ? static_cast<uint32_t>(n - 1) : kEnd;
    given_ = n;
  }

  // The rows before `placed` by uuid (the first row of each), made when a placeholder first
  // looks for its parent's row: placeholders of top-level steps never need it.
  const UuidIndex& ByUuid(uint32_t placed) {
    if (!indexed_) {
      indexed_ = true;
      // The rows and the placeholders to come at most; the buffer's own room may be far more.
      by_uuid_.Reserve(given_ + max_added_);
      first_.reserve(given_ + max_added_);
      AddAhead(
          by_uuid_, placed, [&](size_t i) -> std::string_view { return rows_[i].uuid; },
          [&](size_t i, size_t h) {
            first_.push_back(by_uuid_.Add(rows_[i].uuid, static_cast<uint32_t>(i), h));
          });
    }
    return by_uuid_;
  }

  Rows rows_;
  size_t max_added_;
  size_t given_ = 0;  // rows before the first placeholder
  bool linked_ = false;
  bool indexed_ = false;
  std::vector<uint32_t> next_, prev_;
  std::vector<int64_t> indent_;
  uint32_t head_ = kEnd, tail_ = kEnd;
  UuidIndex by_uuid_;
  std::vector<uint32_t> first_;  // by row: the first row with its uuid, once indexed
  bool cached_ = false;
  std::string_view cached_parent_;
  uint32_t cached_end_ = kEnd;
};

// How many placeholders ahead a definition is asked for: a placeholder reads members all over
// its definition, each a trip to main memory in a large case.
constexpr size_t kDefinitionsAhead = 4;

bool SkippedAsContainer(const StepEntityLite& e) {
  return (e.type == "WHILE_LOOP" && e.loop_while_condition_step) ||
         e.condition_type == ConditionType::kLoopFor || e.type == "BLOCK";
}

Rows Append(Rows rows, const PlaceholderContext& ctx, bool step_group, RowUuids* uuids) {
  const EntityMap& m = *ctx.entities;
  const auto& order = *ctx.step_order;
  Facts f(rows, order, ctx.order_index);
  bool final_rules = step_group || ctx.final_mode;
  f.terminating = final_rules && DetectTerminatingFailure(rows, ctx.recovery_action);
  const EpochMillis render_time(ctx.env->now());
  Inserter rows_in(std::move(rows), f.not_executed);
  // Loops that got the not-run placeholder of a branch not taken: their bodies did not run for
  // the same reason (final rules).
  std::unordered_set<int64_t> skipped_loops;
  // The steps without a row and their definitions, found in one pass first: those lookups do
  // not depend on one another, so the processor overlaps their trips to memory, and the loop
  // below asks for each definition a few placeholders before it reads it.
  struct Pending {
    size_t j;  // position in the order
    const EntityMap::value_type* def;
    const StepEntityLite* e;
  };
  std::vector<Pending> pending;
  pending.reserve(f.not_executed);
  const OrderIndex* kept = ctx.order_index;
  if (kept && kept->order == &order && kept->entities == &m) {
    for (size_t j = 0; j < order.size(); ++j) {
      if (f.ExecutedAt(j) || !kept->entry[j]) continue;
      pending.push_back({j, kept->entry[j], kept->entry[j]->second.get()});
    }
  } else {
    for (size_t j = 0; j < order.size(); ++j) {
      if (f.ExecutedAt(j)) continue;
      const auto def = m.find(order[j]);
      if (def != m.end() && def->second) pending.push_back({j, &*def, def->second.get()});
    }
  }
  for (size_t k = 0; k < pending.size(); ++k) {
    if (k + kDefinitionsAhead < pending.size()) {
      PrefetchEntity(*pending[k + kDefinitionsAhead].e);
    }
    const size_t j = pending[k].j;
    const int64_t id = order[j];
    const EntityMap::value_type& def = *pending[k].def;
    const StepEntityLite* e = pending[k].e;
    const bool in_skipped_loop =
        final_rules && e->parent_id && skipped_loops.count(*e->parent_id) > 0;
    bool cond_skip = in_skipped_loop ||
                     (final_rules ? FinalConditionalSkip(*e, m, f) : LiveConditionalSkip(*e, m, f));
    // A FOR loop in a branch that was not taken has no header of its own: it is placed here.
    const bool loop_not_taken =
        final_rules && !step_group && e->condition_type == ConditionType::kLoopFor && cond_skip;
    if (final_rules && SkippedAsContainer(*e) && !loop_not_taken) continue;
    if (loop_not_taken) skipped_loops.insert(id);
    bool before_last = static_cast<int64_t>(j) < f.last_executed_pos;
    EpochMillis now = render_time;
    TestCaseStepResult& r = rows_in.Add(ctx.pool);
    StartPlaceholder(r, *e, ctx, now);
    rows_in.Expect(r.uuid);
    std::string prereq_result;
    bool prereq_failed = false;
    if (e->pre_requisite && *e->pre_requisite != 0) {
      const std::optional<bool> lr = f.LastResultSuccess(*e->pre_requisite);
      prereq_failed = !lr || !*lr;
    }
    if (!step_group && ctx.platform_skipped && ctx.platform_skipped->count(id) &&
        (ctx.final_mode || before_last)) {
      r.result = "NOT_EXECUTED";
      r.message = fmt::format(fmt::runtime(kMsgPlatform), ctx.resolved_app_type);
      r.end_time = now;
      r.skip_exe = true;
    } else if (cond_skip) {
      r.result = "NOT_EXECUTED";
      r.message = kMsgCondition;
      r.end_time = now;
      r.skip_exe = false;
      r.is_condition_success = false;
    } else if (ElseMatched(*e, m, f)) {
      r.result = "SUCCESS";
      r.conditional_result = "SUCCESS";
      r.is_condition_success = true;
      r.message = kMsgElseMatched;
      r.end_time = now;
    } else if (prereq_failed && (final_rules || before_last)) {
      r.skip_exe = true;
      r.end_time = now;
      if (ctx.on_step_pre_req_fail == kRunNextStep) {
        r.result = "NOT_EXECUTED";
        r.message = kMsgPrereqRunNext;
      } else {
        r.result = "FAILURE";
        r.message = kMsgPrereqFailed;
      }
    } else if (f.terminating) {
      r.result = "NOT_EXECUTED";
      r.message = step_group ? kMsgStepGroupFailed : kMsgMajorFailed;
      r.end_time = now;
    }
    FinalizePlaceholder(r, def, ctx);
    f.SetLastRowAt(j, rows_in.Place(*e, f));
  }
  rows = rows_in.Take(uuids);
  if (!step_group) {
    LinkBlockPlaceholders(rows, ctx.merged_entities ? *ctx.merged_entities : m, ctx.block_maps);
  }
  return rows;
}

}  // namespace

PlaceholderMemo::Entry* PlaceholderMemo::EntryOf(int64_t step_id, const Env* env) {
  uint32_t at = last_ == kNoEntry ? kNoEntry : entries_[last_].next;
  if (last_ != kNoEntry && entries_[last_].step_id == step_id) at = last_;
  if (at == kNoEntry || entries_[at].step_id != step_id) {
    auto it = by_step_.find(step_id);
    if (it != by_step_.end()) {
      at = it->second;
    } else {
      if (!env) return nullptr;
      at = static_cast<uint32_t>(entries_.size());
      entries_.push_back(Entry{step_id, Identity{env->new_uuid(), EpochMillis(env->now())}});
      by_step_.emplace(step_id, at);
    }
    if (last_ != kNoEntry && last_ != at) entries_[last_].next = at;
  }
  last_ = at;
  return &entries_[at];
}

PlaceholderMemo::Identity PlaceholderMemo::Get(int64_t step_id, const Env& env) {
  Identity out;
  out.time = Get(step_id, env, out.uuid);
  return out;
}

EpochMillis PlaceholderMemo::Get(int64_t step_id, const Env& env, ShortText& uuid) {
  std::lock_guard lock(mu_);
  const Identity& id = EntryOf(step_id, &env)->identity;
  uuid = id.uuid;
  return id.time;
}

bool PlaceholderMemo::FindParts(int64_t step_id,
                                const std::shared_ptr<const StepEntityLite>& entity, bool skip,
                                std::string_view skip_message, Parts& out) {
  std::lock_guard lock(mu_);
  const Entry* e = EntryOf(step_id, nullptr);
  if (e) PrefetchPartsAhead(last_);
  if (!e || !e->kept || e->kept->entity != entity || e->kept->skip != skip ||
      e->kept->skip_message != skip_message) {
    return false;
  }
  out = e->kept->parts;
  return true;
}

void PlaceholderMemo::PrefetchPartsAhead(uint32_t at) const {
  for (int k = 0; k < 4 && at != kNoEntry; ++k) at = entries_[at].next;
  if (at == kNoEntry || !entries_[at].kept) return;
  const Parts& p = entries_[at].kept->parts;
  p.test_data_details.PrefetchBox();
  p.field_definition_details.PrefetchBox();
  p.metadata.PrefetchBox();
}

void PlaceholderMemo::KeepParts(int64_t step_id, std::shared_ptr<const StepEntityLite> entity,
                                bool skip, std::string_view skip_message, Parts parts) {
  std::lock_guard lock(mu_);
  // Kept with the step's identity; a step never asked for has nothing to keep them with.
  Entry* e = EntryOf(step_id, nullptr);
  if (!e) return;
  e->kept = Kept{std::move(entity), skip, std::string(skip_message), std::move(parts)};
}

bool DetectTerminatingFailure(const Rows& rows, std::string_view recovery_action) {
  if (recovery_action == kRunNextStep) return false;
  for (const auto& r : rows) {
    if (r.result != "FAILURE" || r.IsFailureIgnored()) continue;
    if (!r.metadata || !r.metadata->test_step) return true;
    const TestStep& s = *r.metadata->test_step;
    if (s.max_retries.value_or(0) > 0 || s.priority != "MINOR") return true;
  }
  return false;
}

Rows AppendNotYetExecutedSteps(Rows rows, const PlaceholderContext& ctx, RowUuids* uuids) {
  if (!ctx.entities || ctx.entities->empty() || !ctx.step_order) return rows;
  return Append(std::move(rows), ctx, false, uuids);
}

Rows AppendNotYetExecutedStepsForStepGroup(Rows rows, const PlaceholderContext& ctx) {
  if (!ctx.entities || ctx.entities->empty() || !ctx.step_order || ctx.step_order->empty()) {
    return rows;
  }
  return Append(std::move(rows), ctx, true, nullptr);
}

}  // namespace corvalt::agent::stepresult
