#include "corvalt-agent/internal/stepresult/loops.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "corvalt-agent/internal/stepresult/mapping.h"
#include "corvalt-agent/internal/stepresult/placeholder.h"
#include "corvalt-agent/internal/stepresult/testdata.h"
#include "corvalt-agent/internal/stepresult/uuidindex.h"

namespace corvalt::agent::stepresult {
namespace {

using IdSet = std::unordered_set<int64_t>;

const StepEntityLite* Find(const EntityMap& m, std::optional<int64_t> id) {
  if (!id) return nullptr;
  auto it = m.find(*id);
  return it == m.end() ? nullptr : it->second.get();
}

bool HasParent(const StepEntityLite& e) { return e.parent_id && *e.parent_id != 0; }

// What the rebuild of one loop asks of the definitions: a step's definition and whether it is a
// direct child of the loop. The plan's part for the loop answers for the steps below it without
// a look into the definitions' index; other steps are looked up there.
class LoopSteps {
 public:
  LoopSteps(const EntityMap& m, const IdSet& direct, const ForLoopPlan::Loop* known)
      : m_(m), direct_(direct), known_(known) {}
  const StepEntityLite* Definition(int64_t id) const {
    if (known_) {
      if (const ForLoopPlan::Loop::Step* s = known_->Find(id)) return s->definition;
    }
    return Find(m_, id);
  }
  bool Direct(int64_t id) const {
    if (known_) {
      if (const ForLoopPlan::Loop::Step* s = known_->Find(id)) return s->direct;
    }
    return direct_.count(id) > 0;
  }

 private:
  const EntityMap& m_;
  const IdSet& direct_;
  const ForLoopPlan::Loop* known_;
};

// How many definitions of a loop's steps are asked for ahead of its rebuild.
constexpr size_t kDefinitionsAhead = 4;

bool IsForLoop(const StepEntityLite& e) { return e.condition_type == ConditionType::kLoopFor; }

// Walks up from the parent of `e`; `stop` answers true to end the walk with a find. A missing
// entity or parent, or an id met before, ends it without one.
template <typename Pred>
bool AnyAncestor(const StepEntityLite& e, const EntityMap& m, Pred stop) {
  IdSet seen{e.id};
  std::optional<int64_t> cur = e.parent_id;
  while (cur && *cur != 0 && seen.insert(*cur).second) {
    const StepEntityLite* p = Find(m, cur);
    if (!p) return false;
    if (stop(*p)) return true;
    cur = p->parent_id;
  }
  return false;
}

// Children by parent id, each list in ascending id so that walks are repeatable.
std::unordered_map<int64_t, std::vector<int64_t>> ChildIndex(const EntityMap& m) {
  std::unordered_map<int64_t, std::vector<int64_t>> out;
  for (const auto& [id, e] : m) {
    if (e && HasParent(*e)) out[*e->parent_id].push_back(id);
  }
  for (auto& [_, v] : out) std::sort(v.begin(), v.end());
  return out;
}

const std::unordered_map<int64_t, std::vector<int64_t>>& Children(const LoopContext& ctx) {
  if (!ctx.children) {
    ctx.children = std::make_shared<const std::unordered_map<int64_t, std::vector<int64_t>>>(
        ChildIndex(*ctx.entities));
  }
  return *ctx.children;
}

std::optional<double> OrderOf(const EntityMap& m, int64_t step) {
  const StepEntityLite* e = Find(m, step);
  return e ? e->step_order : std::nullopt;
}

double OrderKey(const EntityMap& m, int64_t step) {
  auto o = OrderOf(m, step);
  return o ? *o : std::numeric_limits<double>::infinity();
}

bool IgnoresResult(const TestCaseStepResult& r) { return r.IsFailureIgnored(); }

// ---- FOR loops ----

using RowSpan = std::span<const TestCaseStepResult>;

// The passes of one loop's rows: a new pass begins at a direct child seen in the current pass
// already, unless it hangs under a row of that pass. The rows stay where they are.
template <typename IsDirect>
std::vector<std::span<TestCaseStepResult>> GroupIntoIterationsByBoundary(
    std::span<TestCaseStepResult> rows, const IsDirect& is_direct) {
  std::vector<std::span<TestCaseStepResult>> passes;
  PassIds seen;
  PassUuids uuids;
  size_t start = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TestCaseStepResult& r = rows[i];
    int64_t step = r.GetStepID();
    bool direct = is_direct(step);
    if (i > 0 && direct && seen.Contains(step) && !uuids.Contains(r.parent_result_uuid)) {
      passes.push_back(rows.subspan(start, i - start));
      start = i;
      seen.Clear();
      uuids.Clear();
    }
    if (direct && !seen.Contains(step)) seen.Add(step);
    uuids.Add(r.uuid);
  }
  if (!rows.empty()) passes.push_back(rows.subspan(start));
  return passes;
}

// `source`, when given, is the shared definition of `loop`: a header rendered again then shares
// the metadata made for it before (and its JSON text).
// `test_data`, when given, is the loop's test data made before.
TestCaseStepResult CreateForLoopHeader(
    const StepEntityLite& loop, RowSpan rows, const LoopContext& ctx,
    const std::shared_ptr<const StepEntityLite>* source = nullptr,
    const Shared<RawMap>* test_data = nullptr) {
  TestCaseStepResult h = NewRow(ctx.pool);
  // A loop that ran is known by its first row; an empty loop's header (final flush) is new.
  MadeRowUuid(ctx.identities, RowIdentities::Kind::kForHeader, loop.id,
              rows.empty() ? std::string_view() : rows.front().uuid.view(), *ctx.env, h.uuid);
  h.result_type = Type::kForLoopHeader;
  h.message = "Loop executed successfully";
  if (!rows.empty()) {
    const auto& first = rows.front();
    h.env_run_id = first.env_run_id;
    h.test_case_result_id = first.test_case_result_id;
    h.is_global_time_out_applied = first.is_global_time_out_applied;
    h.source_tree_id = first.source_tree_id;
  }
  h.indent = loop.flat_indent;
  auto make = [&] {
    Metadata md;
    ForLoopMetadata f;
    f.for_loop_conditions = ForLoopConditions(loop);
    md.for_loop = std::move(f);
    md.test_step = NewTestStepFromEntity(&loop, loop.action);
    return md;
  };
  h.metadata = ctx.identities && source && !rows.empty()
                   ? ctx.identities->KeptMetadata(RowIdentities::Kind::kForHeader, loop.id,
                                                  rows.front().uuid, *source, 0, {}, make)
                   : Shared<Metadata>(make());
  h.test_data_details = test_data ? *test_data : Shared<RawMap>(RawMap(loop.test_data_map));
  h.step_id = loop.id;
  return h;
}

// The outcome of one pass: the first result that is not a success of a row that counts.
std::optional<std::string> PassOutcome(RowSpan pass) {
  if (pass.empty()) return std::nullopt;
  for (const auto& r : pass) {
    if (r.result.empty() || r.result == "SUCCESS" || IgnoresResult(r)) continue;
    return r.result;
  }
  return std::string("SUCCESS");
}

bool PassFailed(RowSpan pass) {
  for (const auto& r : pass) {
    if (r.result == "FAILURE" && !IgnoresResult(r)) return true;
  }
  return false;
}

std::string SetName(RowSpan pass, size_t i) {
  for (const auto& r : pass) {
    if (!r.test_data_set_name.empty()) return r.test_data_set_name;
  }
  return fmt::format("SET-{}", i + 1);
}

// The iteration row of pass `i`, made in the new row `it`.
void MakeForLoopIteration(TestCaseStepResult& it,
                          const std::shared_ptr<const StepEntityLite>& loop_ptr,
                          const TestCaseStepResult& header, RowSpan pass, size_t i,
                          const LoopContext& ctx) {
  const StepEntityLite& loop = *loop_ptr;
  // A pass is known by its first row.
  MadeRowUuid(ctx.identities, RowIdentities::Kind::kForIteration, loop.id,
              pass.empty() ? std::string_view() : pass.front().uuid.view(), *ctx.env, it.uuid);
  it.result_type = Type::kForLoop;
  it.parent_result_uuid = header.uuid;
  it.env_run_id = header.env_run_id;
  it.test_case_result_id = header.test_case_result_id;
  it.source_tree_id = header.source_tree_id;
  it.is_global_time_out_applied = header.is_global_time_out_applied;
  it.test_data_details = header.test_data_details;
  if (header.indent) it.indent = *header.indent + 1;
  // The iteration's own message tells a failed pass apart; a pass whose body failed must not
  // read as a success.
  if (PassFailed(pass)) {
    fmt::format_to(std::back_inserter(it.message), "Iteration {} execution failed", i + 1);
  } else {
    fmt::format_to(std::back_inserter(it.message), "Iteration {} executed successfully", i + 1);
  }
  if (!pass.empty()) {
    it.start_time = pass.front().start_time;
    it.end_time = pass.back().end_time;
    it.duration = it.start_time && it.end_time ? MillisBetween(*it.start_time, *it.end_time) : 0;
  }
  it.index = static_cast<int64_t>(i);
  const std::string name = SetName(pass, i);
  auto make = [&] {
    Metadata md;
    md.test_step = NewTestStepFromEntity(&loop, loop.action);
    md.test_step->index = static_cast<int64_t>(i);
    md.test_step->iteration = name;
    ForLoopMetadata f;
    f.index = static_cast<int64_t>(i);
    f.iteration = name;
    f.for_loop_conditions = ForLoopConditions(loop);
    md.for_loop = std::move(f);
    return md;
  };
  // The same pass rendered again shares the metadata made for it before (and its JSON text).
  it.metadata = ctx.identities && !pass.empty()
                    ? ctx.identities->KeptMetadata(RowIdentities::Kind::kForIteration, loop.id,
                                                   pass.front().uuid, loop_ptr,
                                                   static_cast<int64_t>(i), name, make)
                    : Shared<Metadata>(make());
  if (auto o = PassOutcome(pass)) it.result = *o;
  it.step_id = loop.id;
}

void UpdateForLoopHeader(TestCaseStepResult& h,
                         const std::vector<std::span<TestCaseStepResult>>& passes) {
  if (passes.empty()) return;
  if (!passes.front().empty() && passes.front().front().start_time) {
    h.start_time = passes.front().front().start_time;
  }
  if (!passes.back().empty() && passes.back().back().end_time) {
    h.end_time = passes.back().back().end_time;
  }
  if (h.start_time) h.duration = h.end_time ? MillisBetween(*h.start_time, *h.end_time) : 0;
  bool failed = false, running = false;
  for (const auto& p : passes) {
    auto o = PassOutcome(RowSpan(p));
    if (!o || *o == "RUNNING") {
      running = true;
    } else if (*o != "SUCCESS") {
      failed = true;
    }
  }
  if (failed) {
    h.result = "FAILURE";
    h.message = "Loop execution failed";
  } else if (running) {
    h.result = "RUNNING";
    h.message = "Loop execution in progress";
  } else {
    h.result = "SUCCESS";
    h.message = "Loop executed successfully";
  }
  if (h.result == "FAILURE" && !h.error_code) {
    h.error_code = kLoopFailureCode;
    h.error_type = std::string(kLoopFailureType);
  }
}

IdSet DirectChildIDsForLoop(const StepEntityLite& loop,
                            const std::unordered_map<int64_t, std::vector<int64_t>>& children) {
  IdSet out;
  auto it = children.find(loop.id);
  if (it != children.end()) out.insert(it->second.begin(), it->second.end());
  // Iteration child steps that name the loop as parent are among the children above already.
  return out;
}

// The FOR loops nested in `loop` (the same for every pass), ascending.
std::vector<int64_t> NestedForLoops(const StepEntityLite& loop, const LoopContext& ctx,
                                    const std::set<int64_t>& for_loops) {
  const EntityMap& m = *ctx.entities;
  std::vector<int64_t> nested;
  if (loop.id != 0) {
    // The loops whose parent is this one, from the child index (which has no parent 0): a pass
    // costs its own rows, not one look at every loop of the case.
    const auto& kids = Children(ctx);
    if (auto it = kids.find(loop.id); it != kids.end()) {
      for (int64_t id : it->second) {
        if (id != loop.id && for_loops.count(id)) nested.push_back(id);
      }
    }
  } else {
    for (int64_t id : for_loops) {
      if (id == loop.id) continue;
      const StepEntityLite* e = Find(m, id);
      if (e && e->parent_id && *e->parent_id == loop.id) nested.push_back(id);
    }
  }
  for (const auto& c : loop.iteration_child_steps) {
    if (c && c->id != loop.id && for_loops.count(c->id) &&
        std::find(nested.begin(), nested.end(), c->id) == nested.end()) {
      nested.push_back(c->id);
    }
  }
  std::sort(nested.begin(), nested.end());
  return nested;
}

// Rows of the loops `nested` in `loop` leave the pass and come back expanded at the place of
// their first row.
Rows ExpandNestedForLoopsInIteration(Rows pass, const std::vector<int64_t>& nested,
                                     const LoopContext& ctx, const std::set<int64_t>& for_loops) {
  if (nested.empty()) return pass;
  const EntityMap& m = *ctx.entities;
  const auto& children = Children(ctx);
  std::unordered_map<int64_t, int64_t> claimed;
  for (int64_t n : nested) {
    std::vector<int64_t> stack;
    auto push_children = [&](int64_t id) {
      auto it = children.find(id);
      if (it == children.end()) return;
      for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(*c);
    };
    push_children(n);
    while (!stack.empty()) {
      int64_t id = stack.back();
      stack.pop_back();
      if (claimed.count(id) || id == n) continue;
      claimed[id] = n;
      push_children(id);
    }
    const StepEntityLite* ne = Find(m, n);
    if (ne) {
      for (const auto& c : ne->iteration_child_steps) {
        if (c && !claimed.count(c->id)) claimed[c->id] = n;
      }
    }
  }
  Rows staying;
  std::map<int64_t, Rows> groups;
  // Slot k: after the k-th staying row (0 = before everything); loops in order of first rows.
  std::vector<std::vector<int64_t>> slots(pass.size() + 1);
  for (auto& r : pass) {
    auto c = claimed.find(r.GetStepID());
    if (c == claimed.end()) {
      staying.push_back(std::move(r));
      continue;
    }
    auto [g, inserted] = groups.try_emplace(c->second);
    if (inserted) slots[staying.size()].push_back(c->second);
    g->second.push_back(std::move(r));
  }
  Rows out;
  out.reserve(pass.size() + 8);
  auto emit = [&](size_t slot) {
    for (int64_t n : slots[slot]) {
      const StepEntityLite* ne = Find(m, n);
      IdSet direct = ne ? DirectChildIDsForLoop(*ne, children) : IdSet{};
      Rows x = ExpandForLoopGroup(n, std::move(groups[n]), ctx, direct, for_loops);
      for (auto& r : x) out.push_back(std::move(r));
    }
  };
  emit(0);
  for (size_t k = 0; k < staying.size(); ++k) {
    out.push_back(std::move(staying[k]));
    emit(k + 1);
  }
  return out;
}

void LinkForLoopBodySteps(std::span<TestCaseStepResult> body, const LoopSteps& steps,
                          const TestCaseStepResult& header, const TestCaseStepResult& iteration,
                          const StepUuids& step_uuid, const PassUuids& uuids) {
  for (auto& r : body) {
    int64_t step = r.GetStepID();
    const StepEntityLite* e = steps.Definition(step);
    if (!r.parent_result_uuid.empty() && uuids.Contains(r.parent_result_uuid)) {
      if (e) r.indent = e->flat_indent + 1;
      continue;
    }
    std::string_view parent = iteration.uuid;
    if (!steps.Direct(step) && e && HasParent(*e)) {
      if (const std::string* u = step_uuid.Find(*e->parent_id)) parent = *u;
    }
    r.parent_result_uuid = parent;
    if (e) {
      r.indent = e->flat_indent + 1;
    } else if (header.indent) {
      r.indent = *header.indent + 2;
    }
  }
}

// ---- FOR loop placeholders ----

std::vector<int64_t> ForLoopDescendantIDs(const StepEntityLite& loop, const LoopContext& ctx,
                                          const std::set<int64_t>& for_loops) {
  const EntityMap& m = *ctx.entities;
  const auto& children = Children(ctx);
  std::vector<int64_t> out;
  IdSet collected;
  std::vector<int64_t> stack{loop.id};
  while (!stack.empty()) {
    int64_t cur = stack.back();
    stack.pop_back();
    auto it = children.find(cur);
    if (it == children.end()) continue;
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
      if (*c == loop.id || !collected.insert(*c).second) continue;
      out.push_back(*c);
      const StepEntityLite* e = Find(m, *c);
      if (e && !IsForLoop(*e)) stack.push_back(*c);
    }
  }
  for (const auto& c : loop.iteration_child_steps) {
    if (!c || c->id == loop.id || collected.count(c->id)) continue;
    const StepEntityLite* e = Find(m, c->id);
    bool other_loop_first = false;
    if (e) {
      IdSet seen{e->id};
      std::optional<int64_t> cur = e->parent_id;
      while (cur && *cur != 0 && seen.insert(*cur).second) {
        if (*cur == loop.id) break;
        const StepEntityLite* p = Find(m, cur);
        if (!p) break;
        if (IsForLoop(*p) || for_loops.count(p->id)) {
          other_loop_first = true;
          break;
        }
        cur = p->parent_id;
      }
    }
    if (!other_loop_first) {
      collected.insert(c->id);
      out.push_back(c->id);
    }
  }
  return out;
}

bool PlatformSkipped(const LoopContext& ctx, int64_t id) {
  return ctx.platform_skipped && ctx.platform_skipped->count(id);
}

TestCaseStepResult MissingPlaceholder(const StepEntityLite& s, const TestCaseStepResult& header,
                                      const TestCaseStepResult& iteration, std::string_view parent,
                                      const LoopContext& ctx) {
  bool skipped = PlatformSkipped(ctx, s.id);
  TestCaseStepResult r = NewRow(ctx.pool);
  // Known by the iteration it stands in.
  MadeRowUuid(ctx.identities, RowIdentities::Kind::kForPlaceholder, s.id, iteration.uuid, *ctx.env,
              r.uuid);
  r.env_run_id = header.env_run_id;
  r.test_case_result_id = header.test_case_result_id;
  r.parent_result_uuid = parent;
  r.result_type = std::string(ComputeResultType(s.condition_type, s.type));
  r.result = "NOT_EXECUTED";
  if (skipped) {
    r.message = fmt::format(fmt::runtime(kMsgPlatform), ctx.resolved_app_type);
  } else {
    r.message = kMsgCondition;
  }
  r.start_time = iteration.end_time;
  r.end_time = iteration.end_time;
  r.duration = 0;
  r.indent = s.flat_indent + 1;
  r.is_global_time_out_applied = s.is_global_time_out_applied;
  r.test_data_details = RawMap(s.test_data_map);
  r.field_definition_details = RawMap(s.ui_identifiers_map);
  r.skip_exe = skipped;
  if (!skipped) r.is_condition_success = false;
  if (IsForLoop(s) && !skipped) {
    r.result = "FAILURE";
    r.message = kMsgNoTestDataSets;
  }
  Metadata md;
  md.test_step = NewTestStepFromEntity(&s, s.action);
  md.test_step->data_map = ResolveEntityDataMap(&s);
  md.test_step->skip_step_execution = true;
  md.test_step->skip_step_message = r.message;
  if (IsForLoop(s)) {
    ForLoopMetadata f;
    f.for_loop_conditions = ForLoopConditions(s);
    md.for_loop = std::move(f);
  }
  r.metadata = std::move(md);
  r.step_id = s.id;
  return r;
}

// `descendants`: ForLoopDescendantIDs of the loop, the same for all its passes. `present` is
// emptied and filled with the pass's steps.
Rows CreateMissingIterationPlaceholders(const StepEntityLite& loop,
                                        const TestCaseStepResult& header,
                                        const TestCaseStepResult& iteration, RowSpan body,
                                        StepUuids& step_uuid, const LoopSteps& steps,
                                        const std::vector<int64_t>& descendants, PassIds& present,
                                        const LoopContext& ctx) {
  const EntityMap& m = *ctx.entities;
  present.Clear();
  for (const auto& r : body) {
    if (int64_t id = r.GetStepID(); id != 0 && !present.Contains(id)) present.Add(id);
  }
  std::vector<int64_t> missing;
  for (int64_t id : descendants) {
    if (!present.Contains(id) && id != loop.id) missing.push_back(id);
  }
  if (missing.empty()) return {};
  Rows out;
  while (!missing.empty()) {
    std::vector<int64_t> waiting;
    size_t made = 0;
    for (int64_t id : missing) {
      const StepEntityLite* e = steps.Definition(id);
      if (!e) continue;
      std::string parent;
      if (HasParent(*e)) {
        if (const std::string* u = step_uuid.Find(*e->parent_id)) parent = *u;
      }
      if (parent.empty() && (steps.Direct(id) || (e->parent_id == loop.id))) {
        parent = iteration.uuid;
      }
      if (parent.empty()) {
        waiting.push_back(id);
        continue;
      }
      out.push_back(MissingPlaceholder(*e, header, iteration, parent, ctx));
      step_uuid.Set(id, out.back().uuid);
      ++made;
    }
    if (made == 0) break;
    missing = std::move(waiting);
  }
  std::stable_sort(out.begin(), out.end(),
                   [&](const TestCaseStepResult& a, const TestCaseStepResult& b) {
                     return OrderKey(m, a.GetStepID()) < OrderKey(m, b.GetStepID());
                   });
  return out;
}

Rows MergeByStepOrder(Rows rows, Rows placeholders, const EntityMap& m) {
  for (auto& p : placeholders) {
    auto order = OrderOf(m, p.GetStepID());
    size_t pos = rows.size();
    if (order) {
      for (size_t i = 0; i < rows.size(); ++i) {
        if (OrderKey(m, rows[i].GetStepID()) > *order) {
          pos = i;
          break;
        }
      }
    }
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(pos), std::move(p));
  }
  return rows;
}

// A loop directly inside a branch that was not taken (an IF or ELSE IF whose condition was
// false, or a branch that never ran) did not run because of that branch, not for want of test
// data: it gets its branch's not-run placeholder (the same rule as for the branch's other
// steps), never a failed header.
bool InBranchNotTaken(const StepEntityLite& loop, const EntityMap& m, const Rows& rows) {
  if (!HasParent(loop)) return false;
  const StepEntityLite* p = Find(m, loop.parent_id);
  if (!p ||
      (p->condition_type != ConditionType::kIf && p->condition_type != ConditionType::kElseIf &&
       p->condition_type != ConditionType::kElse)) {
    return false;
  }
  const TestCaseStepResult* row = nullptr;
  for (const auto& r : rows) {
    if (r.GetStepID() == p->id) row = &r;
  }
  if (row == nullptr) return true;
  return p->condition_type != ConditionType::kElse && row->is_condition_success.has_value() &&
         !*row->is_condition_success;
}

TestCaseStepResult CreateEmptyForLoopHeader(const StepEntityLite& loop, const Rows& received,
                                            const LoopContext& ctx) {
  TestCaseStepResult h = CreateForLoopHeader(loop, {}, ctx);
  if (PlatformSkipped(ctx, loop.id)) {
    h.result = "NOT_EXECUTED";
    h.message = fmt::format(fmt::runtime(kMsgPlatform), ctx.resolved_app_type);
    h.skip_exe = true;
  } else {
    h.result = "FAILURE";
    h.message = std::string(kMsgNoTestDataSets);
    h.error_code = kLoopFailureCode;
    h.error_type = std::string(kLoopFailureType);
  }
  if (!received.empty()) {
    const auto& first = received.front();
    h.env_run_id = first.env_run_id;
    h.test_case_result_id = first.test_case_result_id;
    h.is_global_time_out_applied = first.is_global_time_out_applied;
    h.source_tree_id = first.source_tree_id;
  }
  return h;
}

Rows InsertEmptyForLoopHeaders(Rows rows, const std::vector<int64_t>& empty_loops,
                               const Rows& received, const LoopContext& ctx) {
  const EntityMap& m = *ctx.entities;
  for (int64_t id : empty_loops) {
    const StepEntityLite* loop = Find(m, id);
    if (!loop) continue;
    TestCaseStepResult h = CreateEmptyForLoopHeader(*loop, received, ctx);
    std::unordered_map<int64_t, size_t> first_pos;
    for (size_t i = 0; i < rows.size(); ++i) first_pos.try_emplace(rows[i].GetStepID(), i);
    size_t pos = rows.size();
    for (const auto& [sid, e] : m) {
      if (!e || sid == id || sid <= id) continue;
      bool sibling =
          HasParent(*loop) ? (e->parent_id && *e->parent_id == *loop->parent_id) : !HasParent(*e);
      if (!sibling) continue;
      auto it = first_pos.find(sid);
      if (it != first_pos.end()) pos = std::min(pos, it->second);
    }
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(pos), std::move(h));
  }
  return rows;
}

// ---- WHILE loops ----

struct WhilePass {
  TestCaseStepResult condition;
  Rows body;
};

bool IsBodyStepOfWhileLoop(const TestCaseStepResult& r, int64_t cond, const EntityMap& m) {
  std::optional<int64_t> cur;
  if (r.metadata && r.metadata->test_step && r.metadata->test_step->parent_id) {
    cur = r.metadata->test_step->parent_id;
  } else if (const StepEntityLite* e = Find(m, r.GetStepID())) {
    cur = e->parent_id;
  }
  IdSet seen;
  while (cur && seen.insert(*cur).second) {
    if (*cur == cond) return true;
    const StepEntityLite* e = Find(m, cur);
    if (!e) return false;
    if (e->type == "WHILE_LOOP" && e->loop_while_condition_step &&
        e->loop_while_condition_step->id == cond) {
      return true;
    }
    cur = e->parent_id;
  }
  return false;
}

size_t AssignBodyToIteration(const std::vector<WhilePass>& passes, const TestCaseStepResult& r) {
  size_t last = passes.size() - 1;
  if (passes.size() < 2 || !r.start_time) return last;
  for (size_t k = passes.size(); k-- > 0;) {
    const auto& c = passes[k].condition;
    if (c.start_time && c.start_time->Millis() <= r.start_time->Millis()) return k;
  }
  return last;
}

bool IsWhileCondition(const TestCaseStepResult& r) {
  return r.result_type == Type::kWhileLoop && r.GetStepID() != 0;
}

// Step id and uuid of every row of the list being walked, read before rows move out of it.
using RowIds = std::vector<std::pair<int64_t, std::string>>;

std::pair<Rows, size_t> ExpandWhileLoopGroup(Rows& rows, const RowIds& ids, size_t p, int64_t cond,
                                             const LoopContext& ctx);

struct Collected {
  std::vector<WhilePass> passes;
  Rows set_aside;
  size_t stop = 0;
};

Collected CollectWhileIterations(Rows& rows, const RowIds& ids, size_t p, int64_t cond,
                                 const LoopContext& ctx) {
  const EntityMap& m = *ctx.entities;
  Collected c;
  const std::string tree = rows[p].source_tree_id;
  const std::string first_set = rows[p].test_data_set_name;
  const std::optional<int64_t> first_indent = rows[p].indent;
  size_t j = p;
  while (j < rows.size()) {
    TestCaseStepResult& r = rows[j];
    if (r.source_tree_id != tree) {
      c.set_aside.push_back(std::move(r));
      ++j;
      continue;
    }
    if (r.GetStepID() == cond && r.result_type == Type::kWhileLoop) {
      if (!c.passes.empty() && !r.test_data_set_name.empty() && !first_set.empty() &&
          r.test_data_set_name != first_set) {
        break;
      }
      c.passes.push_back(WhilePass{std::move(r), {}});
      ++j;
      continue;
    }
    if (c.passes.empty() || !IsBodyStepOfWhileLoop(r, cond, m)) break;
    if (IsWhileCondition(r)) {
      size_t target = AssignBodyToIteration(c.passes, r);
      std::optional<int64_t> nested_indent = r.indent;
      auto [nested, next] = ExpandWhileLoopGroup(rows, ids, j, r.GetStepID(), ctx);
      if (first_indent && nested_indent && *nested_indent != *first_indent + 1) {
        for (auto& n : nested) {
          if (n.indent) n.indent = *first_indent + *n.indent - *nested_indent + 1;
        }
      }
      for (auto& n : nested) c.passes[target].body.push_back(std::move(n));
      j = next;
      continue;
    }
    size_t target = AssignBodyToIteration(c.passes, r);
    c.passes[target].body.push_back(std::move(r));
    ++j;
  }
  c.stop = j;
  return c;
}

// Whether the condition row says the condition was false: the loop ended by itself there.
bool ConditionEvaluatedFalse(const TestCaseStepResult& r) {
  if (r.is_condition_success) return !*r.is_condition_success;
  const std::string& v = r.conditional_result.empty() ? r.result : r.conditional_result;
  return v == "FAILURE";
}

bool BodyRowFails(const TestCaseStepResult& r) {
  return !r.result.empty() && r.result != "RUNNING" && r.result != "SUCCESS" && !IgnoresResult(r);
}

Rows ExpandForLoopsInWhileBody(Rows body, int64_t cond, const LoopContext& ctx) {
  const EntityMap& m = *ctx.entities;
  auto [cached, fresh] = ctx.for_loops_below.try_emplace(cond);
  if (fresh) {
    for (const auto& [id, e] : m) {
      if (!e || !IsForLoop(*e)) continue;
      if (AnyAncestor(*e, m, [&](const StepEntityLite& a) { return a.id == cond; })) {
        cached->second.insert(id);
      }
    }
  }
  const std::set<int64_t>& loops = cached->second;
  if (loops.empty()) return body;
  // Outer loops first: a loop nested in another loop of the body belongs to its outer loop,
  // which expands it inside its own iterations.
  std::vector<std::pair<int, int64_t>> by_depth;
  for (int64_t l : loops) {
    int depth = 0;
    AnyAncestor(*m.at(l), m, [&](const StepEntityLite& a) {
      if (IsForLoop(a)) ++depth;
      return a.id == cond;
    });
    by_depth.emplace_back(depth, l);
  }
  std::sort(by_depth.begin(), by_depth.end());
  std::unordered_map<int64_t, int64_t> belongs;
  std::unordered_map<int64_t, IdSet> direct;
  for (const auto& [_, l] : by_depth) {
    CollectForLoopDescendants(l, m, belongs, direct[l], &Children(ctx));
  }
  if (belongs.empty()) return body;
  std::map<int64_t, Rows> groups;
  std::vector<int64_t> row_loop(body.size(), 0);
  for (size_t i = 0; i < body.size(); ++i) {
    auto it = belongs.find(body[i].GetStepID());
    if (it != belongs.end()) row_loop[i] = it->second;
  }
  bool any = std::any_of(row_loop.begin(), row_loop.end(), [](int64_t v) { return v != 0; });
  if (!any) return body;
  for (size_t i = 0; i < body.size(); ++i) {
    if (row_loop[i] != 0) groups[row_loop[i]].push_back(std::move(body[i]));
  }
  // A loop nested in another loop of the body is expanded by its outer loop.
  Rows out;
  std::set<int64_t> done;
  for (size_t i = 0; i < body.size(); ++i) {
    int64_t l = row_loop[i];
    if (l == 0) {
      out.push_back(std::move(body[i]));
      continue;
    }
    if (!done.insert(l).second) continue;
    Rows x = ExpandForLoopGroup(l, std::move(groups[l]), ctx, direct[l], loops);
    for (auto& r : x) out.push_back(std::move(r));
  }
  return out;
}

std::pair<Rows, size_t> ExpandWhileLoopGroup(Rows& rows, const RowIds& ids, size_t p, int64_t cond,
                                             const LoopContext& ctx) {
  const EntityMap& m = *ctx.entities;
  // Read before the walk moves rows out of the list.
  std::optional<int64_t> row_parent;
  if (rows[p].metadata && rows[p].metadata->test_step) {
    row_parent = rows[p].metadata->test_step->parent_id;
  }
  Collected c = CollectWhileIterations(rows, ids, p, cond, ctx);
  if (c.passes.empty()) {
    Rows one;
    one.push_back(std::move(rows[p]));
    return {std::move(one), p + 1};
  }
  const TestCaseStepResult& first = c.passes.front().condition;
  TestCaseStepResult h;
  // Known by its first condition row.
  MadeRowUuid(ctx.identities, RowIdentities::Kind::kWhileHeader, cond, first.uuid, *ctx.env,
              h.uuid);
  h.result_type = std::string(Type::kWhileLoopHeader);
  h.env_run_id = first.env_run_id;
  h.test_case_result_id = first.test_case_result_id;
  h.is_global_time_out_applied = first.is_global_time_out_applied;
  h.source_tree_id = first.source_tree_id;
  h.indent = first.indent;
  h.test_data_details = first.test_data_details;
  h.field_definition_details = first.field_definition_details;
  h.result = first.result;
  h.message = "While loop executed successfully";
  h.is_condition_success = true;
  const StepEntityLite* cond_entity = Find(m, cond);
  const StepEntityLite* container = nullptr;
  for (const auto& [id, e] : m) {
    if (e && e->type == "WHILE_LOOP" && e->loop_while_condition_step &&
        e->loop_while_condition_step->id == cond) {
      if (!container || id < container->id) container = e.get();
    }
  }
  if (first.metadata) {
    Metadata md;
    md.for_loop = ForLoopMetadata{};
    md.test_step = first.metadata->test_step;
    if (md.test_step && container) md.test_step->id = container->id;
    h.metadata = std::move(md);
  }
  h.step_id = container ? container->id : cond;
  std::optional<int64_t> parent_step =
      cond_entity && HasParent(*cond_entity) ? cond_entity->parent_id : row_parent;
  if (parent_step && *parent_step != 0) {
    for (size_t k = p; k-- > 0;) {
      if (ids[k].first == *parent_step) {
        h.parent_result_uuid = ids[k].second;
        break;
      }
    }
  }
  // Limit: the condition's own, the container's, the container's embedded condition's, or 100.
  int64_t limit = kDefaultWhileLimit;
  if (cond_entity && cond_entity->max_iterations) {
    limit = *cond_entity->max_iterations;
  } else if (container && container->max_iterations) {
    limit = *container->max_iterations;
  } else if (container && container->loop_while_condition_step &&
             container->loop_while_condition_step->max_iterations) {
    limit = *container->loop_while_condition_step->max_iterations;
  }
  const size_t count = c.passes.size();
  // The limit stopped the loop only when the passes reached it and the last evaluation did not
  // end the loop by itself: a loop whose condition turned false in exactly `limit` passes ended
  // on its own and must not be reported as breaching the limit.
  const bool limit_stopped = limit > 0 && count >= static_cast<size_t>(limit) &&
                             !ConditionEvaluatedFalse(c.passes.back().condition);

  Rows out;
  out.push_back(std::move(h));
  TestCaseStepResult& header = out.front();
  for (size_t n = 0; n < count; ++n) {
    WhilePass& pass = c.passes[n];
    TestCaseStepResult& cr = pass.condition;
    cr.parent_result_uuid = header.uuid;
    if (cr.conditional_result.empty()) cr.conditional_result = cr.result;
    if (cr.metadata) {
      Metadata& md = cr.metadata.Mutable();
      ForLoopMetadata f;
      f.iteration = std::to_string(n + 1);
      md.for_loop = std::move(f);
      if (md.test_step) md.test_step->iteration = std::to_string(n + 1);
    }
    cr.result =
        std::any_of(pass.body.begin(), pass.body.end(), BodyRowFails) ? "FAILURE" : "SUCCESS";
    pass.body = ExpandForLoopsInWhileBody(std::move(pass.body), cond, ctx);
    for (auto& b : pass.body) {
      if (!b.parent_result_uuid.empty()) continue;
      b.parent_result_uuid = cr.uuid;
      if (header.indent) b.indent = *header.indent + 1;
    }
  }
  std::optional<TestCaseStepResult> limit_row;
  if (ctx.final_mode && limit_stopped) {
    const TestCaseStepResult& fc = c.passes.front().condition;
    TestCaseStepResult l;
    l.uuid = ctx.env->new_uuid();
    l.result_type = fc.result_type;
    l.env_run_id = fc.env_run_id;
    l.test_case_result_id = fc.test_case_result_id;
    l.is_global_time_out_applied = fc.is_global_time_out_applied;
    l.source_tree_id = fc.source_tree_id;
    l.indent = fc.indent;
    l.test_data_details = fc.test_data_details;
    l.field_definition_details = fc.field_definition_details;
    l.parent_result_uuid = header.uuid;
    l.result = "SUCCESS";
    l.conditional_result = "FAILURE";
    l.message = fmt::format("Set maximum iteration limit {} breached", limit);
    l.is_condition_success = false;
    l.duration = 0;
    l.index = static_cast<int64_t>(count + 1);
    l.start_time = fc.end_time;
    l.end_time = fc.end_time;
    if (fc.metadata) {
      Metadata md;
      ForLoopMetadata f;
      f.iteration = std::to_string(count + 1);
      md.for_loop = std::move(f);
      md.test_step = fc.metadata->test_step;
      if (md.test_step) md.test_step->iteration = std::to_string(count + 1);
      l.metadata = std::move(md);
    }
    l.step_id = fc.step_id;
    limit_row = std::move(l);
  }
  // Header from the passes.
  if (first.start_time) header.start_time = c.passes.front().condition.start_time;
  std::optional<EpochMillis> end;
  bool failed = false, any_success = false;
  for (const auto& pass : c.passes) {
    if (pass.condition.end_time) end = pass.condition.end_time;
    if (pass.condition.result == "SUCCESS") any_success = true;
    for (const auto& b : pass.body) {
      if (b.end_time) end = b.end_time;
      if (BodyRowFails(b)) failed = true;
    }
  }
  if (end) header.end_time = end;
  if (header.start_time && header.end_time) {
    header.duration = MillisBetween(*header.start_time, *header.end_time);
  }
  if (failed) {
    header.result = "FAILURE";
    header.message = "While loop execution failed";
  } else if (any_success) {
    header.result = "SUCCESS";
    header.message = "While loop executed successfully";
  }
  if (header.metadata && header.metadata->test_step) {
    header.metadata.Mutable().test_step->iteration =
        std::to_string(count + (limit_stopped ? 1 : 0));
  }
  if (header.result == "FAILURE" && !header.error_code) {
    header.error_code = kLoopFailureCode;
    header.error_type = std::string(kLoopFailureType);
  }
  for (auto& pass : c.passes) {
    out.push_back(std::move(pass.condition));
    for (auto& b : pass.body) out.push_back(std::move(b));
  }
  if (limit_row) out.push_back(std::move(*limit_row));
  if (!c.set_aside.empty()) {
    Rows other = ProcessWhileLoopResults(std::move(c.set_aside), ctx);
    for (auto& r : other) out.push_back(std::move(r));
  }
  return {std::move(out), c.stop};
}

}  // namespace

void CollectForLoopDescendants(int64_t loop_id, const EntityMap& m,
                               std::unordered_map<int64_t, int64_t>& belongs,
                               IdSet& direct_children,
                               const std::unordered_map<int64_t, std::vector<int64_t>>* index) {
  const StepEntityLite* loop = Find(m, loop_id);
  IdSet marked;
  auto mark = [&](int64_t id) {
    if (id == loop_id || !marked.insert(id).second) return false;
    belongs.try_emplace(id, loop_id);
    return true;
  };
  if (loop) {
    for (const auto& c : loop->iteration_child_steps) {
      if (c) mark(c->id);
    }
  }
  std::unordered_map<int64_t, std::vector<int64_t>> own;
  if (!index) own = ChildIndex(m);
  const auto& children = index ? *index : own;
  std::vector<int64_t> queue;
  if (auto it = children.find(loop_id); it != children.end()) {
    for (int64_t c : it->second) {
      direct_children.insert(c);
      mark(c);
    }
  }
  queue.assign(marked.begin(), marked.end());
  std::sort(queue.begin(), queue.end());
  for (size_t i = 0; i < queue.size(); ++i) {
    auto it = children.find(queue[i]);
    if (it == children.end()) continue;
    for (int64_t c : it->second) {
      if (mark(c)) queue.push_back(c);
    }
  }
}

void ExpandForLoopGroupInto(int64_t loop_id, std::span<TestCaseStepResult> loop_rows,
                            const LoopContext& ctx, const IdSet& direct_children,
                            const std::set<int64_t>& for_loops, Rows& out,
                            const ForLoopPlan::Loop* known) {
  const EntityMap& m = *ctx.entities;
  const auto found = m.find(loop_id);
  if (found == m.end() || !found->second) {
    for (auto& r : loop_rows) out.push_back(std::move(r));
    return;
  }
  // The definitions stay as they are for the whole rebuild: their entry is read in place (a
  // copy would write to the definition's reference count, a trip to memory in a large case).
  const std::shared_ptr<const StepEntityLite>& loop_ptr = found->second;
  const StepEntityLite* loop = loop_ptr.get();
  TestCaseStepResult header =
      CreateForLoopHeader(*loop, loop_rows, ctx, &loop_ptr, known ? &known->test_data : nullptr);
  const LoopSteps steps(m, direct_children, known);
  const auto passes =
      GroupIntoIterationsByBoundary(loop_rows, [&](int64_t id) { return steps.Direct(id); });
  // The header's times and outcome come from the passes before their rows move into the body
  // (what the passes below read of the header is set already).
  UpdateForLoopHeader(header, passes);
  std::vector<int64_t> made_nested, made_descendants;
  if (!known) {
    made_nested = NestedForLoops(*loop, ctx, for_loops);
    made_descendants = ForLoopDescendantIDs(*loop, ctx, for_loops);
  }
  const std::vector<int64_t>& nested = known ? known->nested : made_nested;
  const std::vector<int64_t>& descendants = known ? known->descendants : made_descendants;
  // The header, an iteration row per pass and the rows; placeholders of passes, when there are
  // some, grow it further.
  out.reserve(out.size() + loop_rows.size() + passes.size() + 1);
  const size_t header_at = out.size();
  out.emplace_back();  // the header, placed once its passes are done
  PassUuids uuids;
  PassIds present;
  StepUuids step_uuid;
  for (size_t i = 0; i < passes.size(); ++i) {
    // Made where it goes (no row moves for it); the rows after it may move `out` when the pass's
    // placeholders outgrow the room made above, after which the reference is not used.
    TestCaseStepResult& iteration = out.emplace_back();
    if (ctx.pool) ctx.pool->Reuse(iteration);
    MakeForLoopIteration(iteration, loop_ptr, header, passes[i], i, ctx);
    // Without nested loops the pass is its body as it stands: its rows move once, into `out`.
    Rows expanded;
    std::span<TestCaseStepResult> body = passes[i];
    if (!nested.empty()) {
      expanded = ExpandNestedForLoopsInIteration(
          Rows(std::make_move_iterator(body.begin()), std::make_move_iterator(body.end())), nested,
          ctx, for_loops);
      body = expanded;
    }
    // Views of uuids that stay in place until the rows move below.
    step_uuid.Clear();
    uuids.Clear();
    uuids.Add(header.uuid);
    uuids.Add(iteration.uuid);
    for (const auto& r : body) {
      if (int64_t id = r.GetStepID(); id != 0) step_uuid.Set(id, r.uuid);
      uuids.Add(r.uuid);
    }
    LinkForLoopBodySteps(body, steps, header, iteration, step_uuid, uuids);
    Rows ph = CreateMissingIterationPlaceholders(*loop, header, iteration, body, step_uuid, steps,
                                                 descendants, present, ctx);
    if (ph.empty()) {
      for (auto& r : body) out.push_back(std::move(r));
      continue;
    }
    if (nested.empty()) {
      expanded.assign(std::make_move_iterator(body.begin()), std::make_move_iterator(body.end()));
    }
    for (auto& r : MergeByStepOrder(std::move(expanded), std::move(ph), m)) {
      out.push_back(std::move(r));
    }
  }
  out[header_at] = std::move(header);
}

Rows ExpandForLoopGroup(int64_t loop_id, Rows loop_rows, const LoopContext& ctx,
                        const IdSet& direct_children, const std::set<int64_t>& for_loops) {
  Rows out;
  ExpandForLoopGroupInto(loop_id, loop_rows, ctx, direct_children, for_loops, out);
  return out;
}

std::shared_ptr<const ForLoopPlan> MakeForLoopPlan(const EntityMap& m) {
  auto plan = std::make_shared<ForLoopPlan>();
  for (const auto& [id, e] : m) {
    if (e && IsForLoop(*e)) plan->loops.insert(id);
  }
  if (plan->loops.empty()) return plan;
  plan->children =
      std::make_shared<const std::unordered_map<int64_t, std::vector<int64_t>>>(ChildIndex(m));
  // Loops listed as iteration children of another loop are nested in it.
  IdSet listed;
  for (int64_t l : plan->loops) {
    for (const auto& c : m.at(l)->iteration_child_steps) {
      if (c && c->id != l && plan->loops.count(c->id)) listed.insert(c->id);
    }
  }
  for (int64_t l : plan->loops) {
    const StepEntityLite& e = *m.at(l);
    if (listed.count(l)) continue;
    if (AnyAncestor(e, m, [](const StepEntityLite& a) { return IsForLoop(a); })) continue;
    if (AnyAncestor(e, m, [](const StepEntityLite& a) {
          return a.condition_type == ConditionType::kLoopWhile || a.type == "WHILE_LOOP";
        })) {
      continue;
    }
    plan->top.push_back(l);
  }
  std::unordered_map<int64_t, int64_t> belongs;
  std::unordered_map<int64_t, uint32_t> position;
  plan->loop.resize(plan->top.size());
  for (size_t k = 0; k < plan->top.size(); ++k) {
    const int64_t l = plan->top[k];
    position.emplace(l, static_cast<uint32_t>(k));
    CollectForLoopDescendants(l, m, belongs, plan->loop[k].direct, plan->children.get());
    const auto& entry = *m.find(l);
    plan->loop[k].ahead.push_back({&entry, entry.second.get()});
  }
  plan->belongs.Reserve(belongs.size());
  LoopContext lc;
  lc.entities = &m;
  lc.children = plan->children;
  auto add_step = [&](size_t k, int64_t id) {
    ForLoopPlan::Loop::Step st;
    st.id = id;
    st.definition = Find(m, id);
    st.direct = plan->loop[k].direct.count(id) > 0;
    plan->loop[k].steps.push_back(st);
  };
  for (const auto& [step, l] : belongs) {
    const uint32_t k = position.at(l);
    plan->belongs.Add(step, k);
    add_step(k, step);
    if (plan->loop[k].ahead.size() < kDefinitionsAhead) {
      if (auto it = m.find(step); it != m.end() && it->second) {
        plan->loop[k].ahead.push_back({&*it, it->second.get()});
      }
    }
  }
  for (size_t k = 0; k < plan->top.size(); ++k) {
    ForLoopPlan::Loop& part = plan->loop[k];
    const StepEntityLite& e = *m.at(plan->top[k]);
    part.nested = NestedForLoops(e, lc, plan->loops);
    part.descendants = ForLoopDescendantIDs(e, lc, plan->loops);
    part.test_data = RawMap(e.test_data_map);
    // Every step the rebuild may ask about: the loop, the steps below it and its direct
    // children (one that lies below an earlier loop too belongs to that one).
    add_step(k, e.id);
    for (int64_t id : part.direct) add_step(k, id);
    for (int64_t id : part.descendants) add_step(k, id);
    auto& steps = part.steps;
    std::sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    steps.erase(std::unique(steps.begin(), steps.end(),
                            [](const auto& a, const auto& b) { return a.id == b.id; }),
                steps.end());
  }
  return plan;
}

const ForLoopPlan::Loop::Step* ForLoopPlan::Loop::Find(int64_t id) const {
  // Mostly a handful: looked through in order, else halved.
  if (steps.size() <= 8) {
    for (const Step& s : steps) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }
  auto it = std::lower_bound(steps.begin(), steps.end(), id,
                             [](const Step& s, int64_t v) { return s.id < v; });
  return it != steps.end() && it->id == id ? &*it : nullptr;
}

Rows ProcessForLoopResults(Rows rows, const LoopContext& ctx) {
  if (!ctx.entities) return rows;
  const EntityMap& m = *ctx.entities;
  const std::shared_ptr<const ForLoopPlan> plan =
      ctx.for_loop_plan ? ctx.for_loop_plan : MakeForLoopPlan(m);
  if (plan->belongs.empty()) return rows;
  if (!ctx.children) ctx.children = plan->children;
  const std::vector<int64_t>& top = plan->top;
  // The loop each row belongs to, as its position in `top` + 1 (0 = none), read once.
  std::vector<uint32_t> row_loop(rows.size(), 0);
  struct Span {
    size_t first = 0, last = 0, count = 0;
  };
  std::vector<Span> spans(top.size());  // count 0: no row
  std::vector<uint32_t> run;            // the loops with rows, by their first row
  size_t loop_rows = 0;
  // Each row's metadata (for its step id) is asked for sixteen rows ahead and its slot in the
  // index eight rows ahead: both lie anywhere in memory in a large case.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i + 16 < rows.size()) rows[i + 16].metadata.PrefetchBox();
    if (i + 8 < rows.size()) plan->belongs.Prefetch(rows[i + 8].GetStepID());
    const uint32_t k = plan->belongs.Find(rows[i].GetStepID());
    if (k == IdIndex::kNone) continue;
    row_loop[i] = k + 1;
    Span& sp = spans[k];
    if (sp.count == 0) {
      sp.first = i;
      run.push_back(k);
    }
    sp.last = i;
    ++sp.count;
    ++loop_rows;
  }
  std::vector<int64_t> empty_loops;
  if (ctx.final_mode) {
    for (size_t k = 0; k < top.size(); ++k) {
      if (spans[k].count == 0 && !InBranchNotTaken(*m.at(top[k]), m, rows)) {
        empty_loops.push_back(top[k]);
      }
    }
  }
  if (run.empty() && empty_loops.empty()) return rows;
  // Empty-loop headers take their ids from the first row this rebuild was given.
  Rows received;
  if (!empty_loops.empty() && !rows.empty()) received.push_back(LiveSnapshot(rows.front()));
  // A loop whose rows lie together is rebuilt from where they lie; the rows of one that ran
  // among other rows are gathered first.
  std::map<uint32_t, Rows> groups;  // by position in `top` + 1
  for (size_t k = 0; k < top.size(); ++k) {
    const Span& sp = spans[k];
    if (sp.count != 0 && sp.last - sp.first + 1 != sp.count) {
      groups[static_cast<uint32_t>(k + 1)].reserve(sp.count);
    }
  }
  if (!groups.empty()) {
    for (size_t i = 0; i < rows.size(); ++i) {
      auto g = row_loop[i] != 0 ? groups.find(row_loop[i]) : groups.end();
      if (g != groups.end()) g->second.push_back(std::move(rows[i]));
    }
  }
  // Built once, into the memory an earlier rebuild gave up when there is some.
  Rows out;
  if (ctx.spare) out = std::exchange(*ctx.spare, Rows());
  out.clear();
  // Every row, an iteration row per loop row at most, a header per loop, and the room asked for
  // after them: a document that outgrows it later is moved to fresh memory, which a large one
  // pays for in page faults on every render.
  out.reserve(rows.size() + loop_rows + 2 * run.size() + 16 + ctx.room_after);
  std::vector<bool> done(top.size(), false);
  // The definitions of the loops two turns ahead are asked for before each loop is rebuilt.
  auto prefetch = [&](size_t turn) {
    if (turn >= run.size()) return;
    for (const ForLoopPlan::Loop::Ahead& a : plan->loop[run[turn]].ahead) {
      __builtin_prefetch(a.entry);
      PrefetchEntity(*a.definition);
    }
  };
  prefetch(0);
  prefetch(1);
  size_t turn = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint32_t at = row_loop[i];
    if (at == 0) {
      out.push_back(std::move(rows[i]));
      continue;
    }
    if (done[at - 1]) continue;
    done[at - 1] = true;
    prefetch(turn++ + 2);
    auto g = groups.find(at);
    const Span& sp = spans[at - 1];
    std::span<TestCaseStepResult> from =
        g != groups.end() ? std::span<TestCaseStepResult>(g->second)
                          : std::span<TestCaseStepResult>(rows).subspan(sp.first, sp.count);
    const ForLoopPlan::Loop& part = plan->loop[at - 1];
    ExpandForLoopGroupInto(top[at - 1], from, ctx, part.direct, plan->loops, out, &part);
  }
  if (ctx.spare) {
    rows.clear();
    *ctx.spare = std::move(rows);
  }
  if (!empty_loops.empty()) {
    out = InsertEmptyForLoopHeaders(std::move(out), empty_loops, received, ctx);
  }
  return out;
}

Rows ProcessWhileLoopResults(Rows rows, const LoopContext& ctx) {
  if (!ctx.entities) return rows;
  bool any = std::any_of(rows.begin(), rows.end(), IsWhileCondition);
  if (!any) return rows;
  RowIds ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.emplace_back(r.GetStepID(), r.uuid);
  size_t first = 0;
  while (!IsWhileCondition(rows[first])) ++first;
  Rows tail;
  tail.reserve(rows.size() - first + 8);
  size_t i = first;
  while (i < rows.size()) {
    if (IsWhileCondition(rows[i])) {
      auto [x, next] = ExpandWhileLoopGroup(rows, ids, i, rows[i].GetStepID(), ctx);
      for (auto& y : x) tail.push_back(std::move(y));
      i = next;
      continue;
    }
    tail.push_back(std::move(rows[i]));
    ++i;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end());
  rows.insert(rows.end(), std::make_move_iterator(tail.begin()),
              std::make_move_iterator(tail.end()));
  return rows;
}

}  // namespace corvalt::agent::stepresult
