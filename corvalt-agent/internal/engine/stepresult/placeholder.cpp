/*
 * Adds placeholder rows for the steps of a case or step group that have no row yet. Gather
 * condenses the existing rows into Facts, Append walks the step order and picks an outcome for
 * each missing step, and Inserter places the new row among the others. Step groups and final
 * renders follow stricter rules than live ones, where a step without a row may still run. Placed
 * rows are recorded as they go in, so parents should precede their children in the step order.
 */
#include "corvalt-agent/internal/engine/stepresult/placeholder.h"

#include <list>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "corvalt-agent/internal/engine/stepresult/mapping.h"
#include "corvalt-agent/internal/engine/stepresult/testdata.h"

namespace corvalt::agent::stepresult {
namespace {

// What the rows say about each step. Append updates last_uuid as placeholders go in, but
// `executed` keeps only steps with real rows.
struct Facts {
  std::unordered_set<int64_t> executed;
  std::unordered_map<int64_t, std::string> last_uuid;
  std::unordered_set<int64_t> true_conds;
  std::unordered_set<int64_t> false_conds;
  std::unordered_map<int64_t, std::string> last_result;
  int64_t last_executed_pos = -1;
  bool terminating = false;
};

Facts Gather(const Rows& rows, const std::vector<int64_t>& order) {
  Facts f;
  for (const auto& r : rows) {
    int64_t id = r.GetStepID();
    if (id != 0) {
      f.executed.insert(id);
      f.last_uuid[id] = r.uuid;
    }
    if (r.is_condition_success) {
      (*r.is_condition_success ? f.true_conds : f.false_conds).insert(id);
    }
    if (!r.result.empty()) f.last_result[id] = r.result;
  }
  // With order 10, 20, 30 and rows for 10 and 20 this gives position 1; with no rows it stays -1.
  for (size_t j = 0; j < order.size(); ++j) {
    if (f.executed.count(order[j])) f.last_executed_pos = static_cast<int64_t>(j);
  }
  return f;
}

const StepEntityLite* Lookup(const EntityMap& m, std::optional<int64_t> id) {
  if (!id) return nullptr;
  auto it = m.find(*id);
  return it == m.end() ? nullptr : it->second.get();
}

// An ELSE whose IF (passing over false ELSE IFs) was false.
bool ElseMatched(const StepEntityLite& e, const EntityMap& m, const Facts& f) {
  if (e.condition_type != ConditionType::kElse) return false;
  // Each branch hangs under the one before it. With IF 1 false, ELSE IF 2 false and ELSE 3 under
  // 2, the walk passes 2, reaches 1 and returns true. If 2 was not recorded as false, the answer
  // is no. `seen` ends the walk if parents form a cycle.
  std::unordered_set<int64_t> seen{e.id};
  const StepEntityLite* p = Lookup(m, e.parent_id);
  while (p && seen.insert(p->id).second) {
    if (p->condition_type == ConditionType::kIf) return f.false_conds.count(p->id) > 0;
    if (p->condition_type != ConditionType::kElseIf || !f.false_conds.count(p->id)) return false;
    p = Lookup(m, p->parent_id);
  }
  return false;
}

bool LiveConditionalSkip(const StepEntityLite& e, const EntityMap& m, const Facts& f) {
  const StepEntityLite* p = Lookup(m, e.parent_id);
  if (!p) return false;
  if ((p->condition_type == ConditionType::kIf || p->condition_type == ConditionType::kElseIf) &&
      f.false_conds.count(p->id)) {
    return true;
  }
  if ((e.condition_type == ConditionType::kElseIf || e.condition_type == ConditionType::kElse) &&
      f.true_conds.count(p->id)) {
    return true;
  }
  if ((p->condition_type == ConditionType::kElseIf || p->condition_type == ConditionType::kElse) &&
      !f.executed.count(p->id)) {
    // Climbs from a branch that did not run to an earlier one that was true. With IF 1 true and
    // ELSE IF 2 under it, a step inside 2 is skipped, because 2 has no row and its parent 1 is
    // true.
    std::unordered_set<int64_t> seen;
    const StepEntityLite* cur = p;
    while (cur && cur->parent_id && seen.insert(cur->id).second) {
      if (f.true_conds.count(*cur->parent_id)) return true;
      cur = Lookup(m, cur->parent_id);
    }
  }
  return false;
}

bool FinalConditionalSkip(const StepEntityLite& e, const EntityMap& m, const Facts& f) {
  if (e.condition_type == ConditionType::kElseIf) return true;
  // Settled before the parent checks below: a false IF above an ELSE means that the ELSE matched,
  // whereas for an ordinary step it means a skip.
  if (e.condition_type == ConditionType::kElse) return !ElseMatched(e, m, f);
  const StepEntityLite* p = Lookup(m, e.parent_id);
  if (!p) return false;
  bool ran = f.executed.count(p->id) > 0;
  if ((p->condition_type == ConditionType::kElseIf || p->condition_type == ConditionType::kElse) &&
      !ran) {
    return true;
  }
  if (p->condition_type == ConditionType::kIf && !ran) return true;
  if ((p->condition_type == ConditionType::kIf || p->condition_type == ConditionType::kElseIf) &&
      f.false_conds.count(p->id)) {
    return true;
  }
  return false;
}

// In live renders the memo supplies uuid and time, so a placeholder looks the same each time it is
// drawn. `now` is overwritten with the remembered time, which the caller then uses as end time
// too. A final render, or one without a memo, draws a new uuid.
TestCaseStepResult NewPlaceholder(const StepEntityLite& e, const PlaceholderContext& ctx,
                                  EpochMillis& now) {
  TestCaseStepResult r;
  if (ctx.memo && !ctx.final_mode) {
    auto id = ctx.memo->Get(e.id, *ctx.env);
    r.uuid = std::move(id.uuid);
    now = id.time;
  } else {
    r.uuid = ctx.env->new_uuid();
  }
  r.env_run_id = ctx.env_run_id;
  r.test_case_result_id = ctx.test_case_result_id;
  r.duration = 0;
  r.start_time = now;
  r.is_global_time_out_applied = e.is_global_time_out_applied;
  r.test_data_details = RawMap(e.test_data_map);
  r.field_definition_details = RawMap(e.ui_identifiers_map);
  return r;
}

// Has to run after result, message and skip_exe are set, since it copies them into the metadata,
// and before Insert, which reads the indent.
void FinalizePlaceholder(TestCaseStepResult& r, const StepEntityLite& e) {
  r.result_type = std::string(ComputeResultType(e.condition_type, e.type));
  r.indent = e.flat_indent;
  Metadata md;
  md.test_step = NewTestStepFromEntity(&e, e.action);
  md.test_step->data_map = ResolveEntityDataMap(&e);
  if (r.result == "NOT_EXECUTED" && r.skip_exe) {
    md.test_step->skip_step_execution = true;
    md.test_step->skip_step_message = r.message;
  }
  SetLoopMetadata(md, e);
  r.metadata = std::move(md);
}

// The rows while placeholders go in: a list, so that an insert moves nothing, with the rows
// found by uuid. A placeholder goes under its parent's last row: before the first row after the
// parent whose indent is not deeper than the parent's, or at the end.
class Inserter {
 public:
  // The rows stay in their list until the first insert: a render with nothing to insert moves
  // no row.
  explicit Inserter(Rows rows) : rows_(std::move(rows)) {}

  void Insert(TestCaseStepResult r, const StepEntityLite& e, const Facts& f) {
    Link();
    auto pos = list_.end();
    const std::string* parent_uuid = nullptr;
    int64_t parent_indent = 0;
    // A step with no parent, or whose parent has no row, goes to the end of the list.
    if (e.parent_id && *e.parent_id != 0) {
      auto lu = f.last_uuid.find(*e.parent_id);
      if (lu != f.last_uuid.end()) {
        auto pu = by_uuid_.find(lu->second);
        if (pu != by_uuid_.end()) {
          parent_uuid = &lu->second;
          parent_indent = pu->second->indent.value_or(0);
          if (cached_ && cached_parent_ == lu->second) {
            pos = cached_end_;  // nothing moved since the previous insert under this parent
          } else {
            // If the parent has indent 0 and the rows after it have 1, 2, 1, 0, the new row goes
            // before the last one.
            pos = std::next(pu->second);
            while (pos != list_.end() && pos->indent.value_or(0) > parent_indent) ++pos;
          }
        }
      }
    }
    const bool deeper = r.indent.value_or(0) > parent_indent;
    auto at = list_.insert(pos, std::move(r));
    by_uuid_.try_emplace(at->uuid, at);
    // A deeper row stays inside the parent's rows: the next one under the same parent goes to
    // the same place.
    cached_ = parent_uuid && deeper;
    if (cached_) {
      cached_parent_ = *parent_uuid;
      cached_end_ = pos;
    }
  }

  Rows Take() {
    // Moves the rows out, so the inserter is spent after this call.
    if (!linked_) return std::move(rows_);
    Rows out;
    out.reserve(list_.size());
    for (auto& r : list_) out.push_back(std::move(r));
    return out;
  }

 private:
  void Link() {
    if (linked_) return;
    linked_ = true;
    for (auto& r : rows_) {
      // Iterators of a std::list survive inserts, so by_uuid_ and cached_end_ can hold on to them.
      // If two rows share a uuid, the first one is found.
      auto it = list_.insert(list_.end(), std::move(r));
      by_uuid_.try_emplace(it->uuid, it);
    }
    rows_.clear();
  }

  Rows rows_;
  bool linked_ = false;
  std::list<TestCaseStepResult> list_;
  std::unordered_map<std::string, std::list<TestCaseStepResult>::iterator> by_uuid_;
  bool cached_ = false;
  std::string cached_parent_;
  std::list<TestCaseStepResult>::iterator cached_end_;
};

bool SkippedAsContainer(const StepEntityLite& e) {
  return (e.type == "WHILE_LOOP" && e.loop_while_condition_step) ||
         e.condition_type == ConditionType::kLoopFor || e.type == "BLOCK";
}

Rows Append(Rows rows, const PlaceholderContext& ctx, bool step_group) {
  const EntityMap& m = *ctx.entities;
  const auto& order = *ctx.step_order;
  // The facts and the failure check both read the rows, so they come before the rows are moved
  // into the inserter.
  Facts f = Gather(rows, order);
  bool final_rules = step_group || ctx.final_mode;
  f.terminating = final_rules && DetectTerminatingFailure(rows, ctx.recovery_action);
  const EpochMillis render_time(ctx.env->now());
  Inserter rows_in(std::move(rows));
  // Loops that got the not-run placeholder of a branch not taken: their bodies did not run for
  // the same reason (final rules).
  std::unordered_set<int64_t> skipped_loops;
  for (size_t j = 0; j < order.size(); ++j) {
    int64_t id = order[j];
    if (f.executed.count(id)) continue;
    const StepEntityLite* e = Lookup(m, id);
    if (!e) continue;
    const bool in_skipped_loop =
        final_rules && e->parent_id && skipped_loops.count(*e->parent_id) > 0;
    bool cond_skip = in_skipped_loop ||
                     (final_rules ? FinalConditionalSkip(*e, m, f) : LiveConditionalSkip(*e, m, f));
    // A FOR loop in a branch that was not taken has no header of its own: it is placed here.
    const bool loop_not_taken =
        final_rules && !step_group && e->condition_type == ConditionType::kLoopFor && cond_skip;
    if (final_rules && SkippedAsContainer(*e) && !loop_not_taken) continue;
    if (loop_not_taken) skipped_loops.insert(id);
    // In a live render, a missing step before the last executed one has been passed over, while a
    // later one may still get its turn.
    bool before_last = static_cast<int64_t>(j) < f.last_executed_pos;
    EpochMillis now = render_time;
    TestCaseStepResult r = NewPlaceholder(*e, ctx, now);
    std::string prereq_result;
    bool prereq_failed = false;
    if (e->pre_requisite && *e->pre_requisite != 0) {
      auto lr = f.last_result.find(*e->pre_requisite);
      // A prerequisite without any recorded result counts as failed, just like one that did not
      // succeed.
      prereq_failed = lr == f.last_result.end() || lr->second != "SUCCESS";
    }
    // The first case that applies wins: platform, condition, matched ELSE, prerequisite, then an
    // earlier terminating failure. A step that fits none of them gets no outcome here.
    if (!step_group && ctx.platform_skipped && ctx.platform_skipped->count(id) &&
        (ctx.final_mode || before_last)) {
      r.result = "NOT_EXECUTED";
      r.message = fmt::format(fmt::runtime(kMsgPlatform), ctx.resolved_app_type);
      r.end_time = now;
      r.skip_exe = true;
    } else if (cond_skip) {
      r.result = "NOT_EXECUTED";
      r.message = std::string(kMsgCondition);
      r.end_time = now;
      r.skip_exe = false;
      r.is_condition_success = false;
    } else if (ElseMatched(*e, m, f)) {
      r.result = "SUCCESS";
      r.conditional_result = "SUCCESS";
      r.is_condition_success = true;
      r.message = std::string(kMsgElseMatched);
      r.end_time = now;
    } else if (prereq_failed && (final_rules || before_last)) {
      r.skip_exe = true;
      r.end_time = now;
      if (ctx.on_step_pre_req_fail == kRunNextStep) {
        r.result = "NOT_EXECUTED";
        r.message = std::string(kMsgPrereqRunNext);
      } else {
        r.result = "FAILURE";
        r.message = std::string(kMsgPrereqFailed);
      }
    } else if (f.terminating) {
      r.result = "NOT_EXECUTED";
      r.message = std::string(step_group ? kMsgStepGroupFailed : kMsgMajorFailed);
      r.end_time = now;
    }
    FinalizePlaceholder(r, *e);
    // Copied because `r` is moved away on the next line; the steps under this one then find its
    // row through last_uuid.
    std::string uuid = r.uuid;
    rows_in.Insert(std::move(r), *e, f);
    f.last_uuid[id] = std::move(uuid);
  }
  rows = rows_in.Take();
  if (!step_group) LinkBlockPlaceholders(rows, ctx.merged_entities ? *ctx.merged_entities : m);
  return rows;
}

}  // namespace

// Only the first call for a step creates its uuid and time; later calls return the same pair.
PlaceholderMemo::Identity PlaceholderMemo::Get(int64_t step_id, const Env& env) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = by_step_.try_emplace(step_id);
  if (fresh) it->second = Identity{env.new_uuid(), EpochMillis(env.now())};
  return it->second;
}

// Tells whether a failed row ends the run. A MINOR step without retries does not, but a MINOR step
// with max_retries of 2 does, and so does a failure without step metadata. Under kRunNextStep no
// failure counts.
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

Rows AppendNotYetExecutedSteps(Rows rows, const PlaceholderContext& ctx) {
  // An empty step order still goes through Append here, so block placeholders get linked; the step
  // group variant returns the rows at once.
  if (!ctx.entities || ctx.entities->empty() || !ctx.step_order) return rows;
  return Append(std::move(rows), ctx, false);
}

Rows AppendNotYetExecutedStepsForStepGroup(Rows rows, const PlaceholderContext& ctx) {
  if (!ctx.entities || ctx.entities->empty() || !ctx.step_order || ctx.step_order->empty()) {
    return rows;
  }
  return Append(std::move(rows), ctx, true);
}

}  // namespace corvalt::agent::stepresult
