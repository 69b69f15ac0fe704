#include "corvalt-agent/internal/stepresult/tree.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "corvalt-agent/internal/stepresult/mapping.h"
#include "corvalt-agent/internal/stepresult/uuidindex.h"
#include "foundation/base/strings.h"

namespace corvalt::agent::stepresult {
namespace {

using FullMap = std::unordered_map<int64_t, EntityPtr>;

bool HasParent(const StepEntityLite& e) { return e.parent_id && *e.parent_id != 0; }

void CollectAll(const EntityPtr& e, FullMap& out) {
  if (!e || e->id == 0) return;
  out[e->id] = e;
  for (const auto& c : e->test_case_steps) CollectAll(c, out);
  for (const auto& c : e->iteration_child_steps) CollectAll(c, out);
  if (const auto& w = e->loop_while_condition_step) {
    CollectAll(w, out);
    for (const auto& c : w->iteration_child_steps) CollectAll(c, out);
  }
}

// The CONDITION_IF that an ELSE IF or ELSE belongs to: up through the parents, over ELSE IFs.
// None when the walk meets a missing entity or any other kind.
const StepEntityLite* FindOwningIf(const StepEntityLite& e, const FullMap& all) {
  std::unordered_set<int64_t> seen;
  const StepEntityLite* cur = &e;
  while (cur->parent_id && *cur->parent_id != 0) {
    if (!seen.insert(cur->id).second) return nullptr;
    auto it = all.find(*cur->parent_id);
    if (it == all.end()) return nullptr;
    const StepEntityLite* p = it->second.get();
    if (p->condition_type == ConditionType::kIf) return p;
    if (p->condition_type != ConditionType::kElseIf) return nullptr;
    cur = p;
  }
  return nullptr;
}

bool IsElseKind(std::string_view cond) {
  return cond == ConditionType::kElseIf || cond == ConditionType::kElse;
}
bool IsConditionKind(std::string_view cond) {
  return cond == ConditionType::kIf || IsElseKind(cond);
}

using ChildMap = std::unordered_map<int64_t, std::vector<EntityPtr>>;

void BuildConditionMap(const std::vector<EntityPtr>& list, const FullMap& all, ChildMap& children) {
  for (const auto& e : list) {
    if (!e || e->id == 0) continue;
    if (HasParent(*e)) {
      if (IsElseKind(e->condition_type)) {
        const StepEntityLite* owner = FindOwningIf(*e, all);
        if (owner && HasParent(*owner)) children[*owner->parent_id].push_back(e);
      } else {
        children[*e->parent_id].push_back(e);
      }
    }
    if (e->type == "WHILE_LOOP" && e->loop_while_condition_step) {
      BuildConditionMap(e->loop_while_condition_step->iteration_child_steps, all, children);
    } else if (e->type == "BLOCK" || e->condition_type == ConditionType::kLoopFor ||
               e->condition_type == ConditionType::kLoopWhile) {
      BuildConditionMap(e->iteration_child_steps, all, children);
    } else if (IsConditionKind(e->condition_type)) {
      BuildConditionMap(e->test_case_steps, all, children);
    }
  }
}

std::string NextSibling(const std::string& number) {
  size_t dot = number.rfind('.');
  std::string_view last = dot == std::string::npos ? std::string_view(number)
                                                   : std::string_view(number).substr(dot + 1);
  last = TrimSpace(last);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
  if (ec != std::errc() || end != last.data() + last.size() || last.empty()) return number;
  std::string prefix = dot == std::string::npos ? std::string() : number.substr(0, dot + 1);
  return prefix + std::to_string(n + 1);
}

struct Flattener {
  const ChildMap& children;
  std::unordered_set<int64_t> visited;
  std::vector<int64_t> order;

  void Record(StepEntityLite& e, const std::string& number, int64_t depth) {
    visited.insert(e.id);
    e.flat_step_number = number;
    e.flat_indent = depth;
    order.push_back(e.id);
  }

  const std::vector<EntityPtr>& ChildrenOf(int64_t id) {
    static const std::vector<EntityPtr> kNone;
    auto it = children.find(id);
    return it == children.end() ? kNone : it->second;
  }

  void Walk(const std::vector<EntityPtr>& list, std::string number, int64_t depth) {
    for (const auto& e : list) {
      if (!e || e->id == 0 || visited.count(e->id)) continue;
      Record(*e, number, depth);
      if (e->type == "WHILE_LOOP" && e->loop_while_condition_step) {
        auto& cond = *e->loop_while_condition_step;
        if (cond.id != 0 && !visited.count(cond.id)) Record(cond, number, depth);
        Walk(cond.iteration_child_steps, number + ".1", depth + 1);
      } else if (e->type == "BLOCK") {
        const auto& members =
            e->iteration_child_steps.empty() ? ChildrenOf(e->id) : e->iteration_child_steps;
        // The first member takes the block's own number: a block is a range of top steps.
        Walk(members, number, depth + 1);
      } else if (e->condition_type == ConditionType::kLoopFor ||
                 e->condition_type == ConditionType::kLoopWhile) {
        Walk(e->iteration_child_steps, number + ".1", depth + 1);
      } else if (IsConditionKind(e->condition_type)) {
        Walk(ChildrenOf(e->id), number + ".1", depth + 1);
      }
      number = NextSibling(number);
    }
  }
};

}  // namespace

BlockMaps MakeBlockMaps(const EntityMap& entities) {
  BlockMaps m;
  for (const auto& [id, e] : entities) {
    if (e->type == "BLOCK") m.blocks[id] = e.get();
  }
  if (m.blocks.empty()) return m;
  for (const auto& [id, e] : entities) {
    if (e->parent_id && m.blocks.count(*e->parent_id)) m.member_of[id] = *e->parent_id;
  }
  for (const auto& [bid, b] : m.blocks) {
    for (const auto& c : b->iteration_child_steps) {
      if (c && c->id != 0) m.member_of[c->id] = bid;
    }
  }
  return m;
}

namespace {

void LinkBlockChild(TestCaseStepResult& member, const TestCaseStepResult& header,
                    const StepEntityLite& block, const EntityMap& entities) {
  member.parent_result_uuid = header.uuid;
  if (!header.indent) return;
  auto it = entities.find(member.GetStepID());
  if (it != entities.end()) {
    member.indent = it->second->flat_indent + *header.indent - block.flat_indent;
  } else {
    member.indent = *header.indent + 1;
  }
}

TestCaseStepResult CreateBlockHeader(const StepEntityLite& block, const Rows& rows,
                                     const std::vector<size_t>& members, const Env& env,
                                     RowIdentities* ids) {
  TestCaseStepResult h;
  h.result_type = Type::kBlock;
  const auto& first = rows[members.front()];
  MadeRowUuid(ids, RowIdentities::Kind::kBlockHeader, block.id, first.uuid, env, h.uuid);
  const auto& last = rows[members.back()];
  h.env_run_id = first.env_run_id;
  h.test_case_result_id = first.test_case_result_id;
  h.is_global_time_out_applied = first.is_global_time_out_applied;
  h.source_tree_id = first.source_tree_id;
  h.start_time = first.start_time;
  h.end_time = last.end_time;
  if (h.start_time && h.end_time) h.duration = MillisBetween(*h.start_time, *h.end_time);
  h.indent = block.flat_indent;
  Metadata md;
  md.test_step = NewTestStepFromEntity(&block, block.action);
  h.metadata = std::move(md);
  bool failed = false;
  bool running = false;
  for (size_t i : members) {
    const auto& r = rows[i];
    if (!r.result.empty() && r.result != "SUCCESS" && r.result != "RUNNING" &&
        !r.IsFailureIgnored()) {
      failed = true;
    }
    if (r.result.empty() || r.result == "RUNNING") running = true;
  }
  h.result = failed ? "FAILURE" : running ? "RUNNING" : "SUCCESS";
  if (failed && !h.error_code) {
    h.error_code = 1190000;
    h.error_type = "STEP_BLOCK_STEP_FAILURE";
  }
  return h;
}

bool IsLoopHeader(std::string_view t) {
  return t == Type::kWhileLoopHeader || t == Type::kForLoopHeader;
}

// The numbering state of one ComputeStepNumbers call. What it remembers of a row is kept by
// uuid (rows that share a uuid share it), in a flat array over one slot per distinct uuid, in the
// order the rows first name them: a row's own slot comes in row order and its parent's is mostly
// the previous row's or the last parent's, so a large document is numbered without a hash lookup
// per row into tables far larger than the processor's caches. The numbers are views of the rows'
// own: the rows stay in place, and a row's number is set once, before it is kept.
class StepNumberer {
 public:
  // `uuids`: the index of the rows' uuids.
  void Run(Rows& rows, const RowUuids& uuids) {
    if (rows.empty()) return;
    const size_t n = rows.size();
    row_slot_.resize(n);
    // A uuid's slot is its first row; the rows without one share the slot after the rows.
    by_uuid_ = &uuids.by_uuid;
    for (size_t i = 0; i < n; ++i) {
      row_slot_[i] = uuids.first[i] == UuidIndex::kNone ? static_cast<uint32_t>(n) : uuids.first[i];
    }
    state_.assign(n + 1, State{});
    for (size_t i = 0; i < n; ++i) {
      const auto& r = rows[i];
      if (r.retry_count && *r.retry_count > 0 && !r.uuid.empty()) {
        state_[row_slot_[i]].retried = true;
      }
    }
    for (size_t i = 0; i < n; ++i) Number(rows, i);
    if (blocks_.empty()) return;
    for (auto& r : rows) {
      auto it = blocks_.find(r.uuid);
      if (it != blocks_.end() && !it->second.last_top_num.empty()) {
        r.step_number = fmt::format("{} ... {}", it->second.base_num, it->second.last_top_num);
      }
    }
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  struct BlockInfo {
    size_t depth = 0;
    int64_t base_num = 0;
    bool first_seen = false;
    std::string last_top_num;
    std::string number;
  };

  // What is known of one uuid: its number, the number its iteration row gives its body (loop
  // iterations), its number as a body row and the uuid that body row hangs under, and how many
  // children were numbered under it.
  struct State {
    std::string_view number, iter_number, body_number;
    uint32_t body_parent = kNone;
    int64_t child_count_iter = 0;
    int64_t child_count_body = 0;
    bool has_number = false, has_iter_number = false, has_body_number = false;
    bool retried = false;
  };

  // The slot of a parent uuid (kNone when no row has it): the previous row's or the last parent
  // looked up before the index.
  uint32_t ParentSlot(const Rows& rows, size_t i, std::string_view parent) {
    if (i > 0 && rows[i - 1].uuid == parent) return row_slot_[i - 1];
    if (last_parent_slot_ != kNone && last_parent_ == parent) return last_parent_slot_;
    last_parent_ = parent;
    last_parent_slot_ = by_uuid_->Find(parent);  // kNone when no row has it
    return last_parent_slot_;
  }

  void RememberBody(const TestCaseStepResult& r, State& own, std::string_view number,
                    uint32_t parent) {
    own.body_number = number;
    own.has_body_number = true;
    own.body_parent = parent;
    if (IsLoopHeader(r.result_type)) {
      own.number = number;
      own.has_number = true;
    }
  }

  void Number(Rows& rows, size_t i) {
    TestCaseStepResult& r = rows[i];
    State& own = state_[row_slot_[i]];
    std::string_view type = r.result_type.empty() ? Type::kNone : std::string_view(r.result_type);
    std::string_view parent = r.parent_result_uuid;
    if (!parent.empty()) {
      const uint32_t ps = ParentSlot(rows, i, parent);
      State* p = ps == kNone ? nullptr : &state_[ps];
      if (p && (type == Type::kWhileLoop || type == Type::kForLoop) && p->has_number) {
        r.step_number = p->number;
        own.iter_number = p->number;
        own.has_iter_number = true;
        return;
      }
      if (p && p->has_iter_number) {
        r.step_number = fmt::format("{}.{}", p->iter_number, ++p->child_count_iter);
        RememberBody(r, own, r.step_number, ps);
        return;
      }
      if (p && p->has_body_number) {
        if (type == Type::kConditionElse || type == Type::kConditionElseIf) {
          NumberElseSibling(r, own, ps);
        } else {
          r.step_number = fmt::format("{}.{}", p->body_number, ++p->child_count_body);
          RememberBody(r, own, r.step_number, ps);
        }
        return;
      }
      if (p && p->retried) {
        const std::string_view* n = p->has_number        ? &p->number
                                    : p->has_body_number ? &p->body_number
                                    : p->has_iter_number ? &p->iter_number
                                                         : nullptr;
        if (n) {
          r.step_number = *n;
          return;
        }
      }
    }
    NumberByDepth(r, own, type);
  }

  // An ELSE or ELSE IF row under a body row `ps`: numbered as a sibling of its parent, under the
  // parent's own parent.
  void NumberElseSibling(TestCaseStepResult& r, State& own, uint32_t ps) {
    State& p = state_[ps];
    const uint32_t gs = p.body_parent;
    State* g = gs == kNone ? nullptr : &state_[gs];
    if (g && g->has_iter_number) {
      r.step_number = fmt::format("{}.{}", g->iter_number, ++g->child_count_iter);
    } else if (g && g->has_body_number) {
      r.step_number = fmt::format("{}.{}", g->body_number, ++g->child_count_body);
    } else {
      r.step_number = fmt::format("{}.{}", p.body_number, ++p.child_count_body);
    }
    own.body_number = r.step_number;
    own.has_body_number = true;
    own.body_parent = gs;
  }

  void NumberByDepth(TestCaseStepResult& r, State& own, std::string_view type) {
    int64_t indent = r.indent.value_or(0);
    if (indent < 0) indent = 0;
    size_t depth = static_cast<size_t>(indent);
    BlockInfo* block = nullptr;
    if (!r.parent_result_uuid.empty() && !blocks_.empty()) {
      auto it = blocks_.find(r.parent_result_uuid);
      if (it != blocks_.end()) block = &it->second;
    }
    if (block) {
      int64_t d = static_cast<int64_t>(block->depth);
      depth = static_cast<size_t>(std::max(d, indent - d - 1));
    }
    while (counters_.size() <= depth) counters_.push_back(0);
    bool block_here = block && block->depth == depth;
    if (block_here && !block->first_seen) {
      r.step_number = block->number;
      block->first_seen = true;
    } else {
      counters_.resize(depth + 1);
      ++counters_[depth];
      std::string number;
      for (size_t i = 0; i <= depth; ++i) {
        if (i) number += '.';
        number += std::to_string(counters_[i]);
      }
      r.step_number = std::move(number);
    }
    if (block_here) block->last_top_num = std::to_string(counters_[depth]);
    if (type == Type::kBlock) {
      BlockInfo info;
      info.depth = depth;
      info.base_num = counters_[depth];
      info.number = r.step_number;
      blocks_[r.uuid] = std::move(info);
    }
    own.number = r.step_number;
    own.has_number = true;
  }

  std::vector<int64_t> counters_{0};
  const UuidIndex* by_uuid_ = nullptr;
  std::vector<uint32_t> row_slot_;
  std::vector<State> state_;
  std::string_view last_parent_;
  uint32_t last_parent_slot_ = kNone;
  std::unordered_map<std::string_view, BlockInfo> blocks_;
};

}  // namespace

std::vector<int64_t> FlattenStepTree(const std::vector<EntityPtr>& roots) {
  FullMap all;
  for (const auto& r : roots) CollectAll(r, all);
  ChildMap children;
  BuildConditionMap(roots, all, children);
  std::vector<EntityPtr> top;
  for (const auto& e : roots) {
    if (!e || e->id == 0) continue;
    if (!HasParent(*e)) {
      top.push_back(e);
    } else if (IsElseKind(e->condition_type)) {
      const StepEntityLite* owner = FindOwningIf(*e, all);
      if (owner && !HasParent(*owner)) top.push_back(e);
    }
  }
  Flattener f{children, {}, {}};
  f.Walk(top, "1", 0);
  return std::move(f.order);
}

Rows ProcessBlockResults(Rows rows, const EntityMap& entities, const Env& env, RowIdentities* ids,
                         const BlockMaps* kept) {
  BlockMaps made;
  if (!kept) made = MakeBlockMaps(entities);
  const BlockMaps& maps = kept ? *kept : made;
  if (maps.member_of.empty()) return rows;
  // Groups by block and data set, so that each data-driven iteration gets its own header.
  std::map<std::pair<int64_t, std::string>, std::vector<size_t>> groups;
  std::vector<std::optional<std::pair<int64_t, std::string>>> key_of(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto it = maps.member_of.find(rows[i].GetStepID());
    if (it == maps.member_of.end()) continue;
    key_of[i] = std::make_pair(it->second, rows[i].test_data_set_name);
    groups[*key_of[i]].push_back(i);
  }
  if (groups.empty()) return rows;
  Rows out;
  out.reserve(rows.size() + groups.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!key_of[i]) {
      out.push_back(std::move(rows[i]));
      continue;
    }
    auto g = groups.find(*key_of[i]);
    if (g->second.front() != i) continue;  // moved up behind its header already
    const StepEntityLite& block = *maps.blocks.at(g->first.first);
    TestCaseStepResult header = CreateBlockHeader(block, rows, g->second, env, ids);
    for (size_t m : g->second) LinkBlockChild(rows[m], header, block, entities);
    out.push_back(std::move(header));
    for (size_t m : g->second) out.push_back(std::move(rows[m]));
  }
  return out;
}

void LinkBlockPlaceholders(Rows& rows, const EntityMap& entities, const BlockMaps* kept) {
  BlockMaps made;
  if (!kept) made = MakeBlockMaps(entities);
  const BlockMaps& maps = kept ? *kept : made;
  if (maps.member_of.empty()) return;
  std::unordered_map<int64_t, size_t> block_row;
  for (size_t i = 0; i < rows.size(); ++i) {
    int64_t id = rows[i].GetStepID();
    if (maps.blocks.count(id) && !block_row.count(id)) block_row[id] = i;
  }
  if (block_row.empty()) return;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& r = rows[i];
    if (!r.parent_result_uuid.empty()) continue;
    auto m = maps.member_of.find(r.GetStepID());
    if (m == maps.member_of.end()) continue;
    auto b = block_row.find(m->second);
    if (b == block_row.end() || b->second == i) continue;
    LinkBlockChild(r, rows[b->second], *maps.blocks.at(m->second), entities);
  }
}

std::shared_ptr<const OrderIndex> MakeOrderIndex(const std::vector<int64_t>& order,
                                                 const EntityMap* entities) {
  auto out = std::make_shared<OrderIndex>();
  out->order = &order;
  if (entities) {
    out->entities = entities;
    out->entry.reserve(order.size());
    for (int64_t id : order) {
      auto it = entities->find(id);
      out->entry.push_back(it != entities->end() && it->second ? &*it : nullptr);
    }
  }
  // The index is far larger than the processor's caches for a large case: each slot is asked
  // for a few ids ahead of its use.
  constexpr size_t kAhead = 8;
  out->first.Reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + kAhead < order.size()) out->first.Prefetch(order[i + kAhead]);
    out->unique &= out->first.Add(order[i], static_cast<uint32_t>(i));
  }
  return out;
}

Rows ReorderByStepHierarchy(Rows rows, const std::vector<int64_t>& step_order,
                            const OrderIndex* index, RowUuids* uuids) {
  if (step_order.empty() || rows.size() < 2) return rows;
  // The indexes below are far larger than the processor's caches in a large document: each
  // slot is asked for a few entries ahead of its use.
  constexpr size_t kAhead = 8;
  std::shared_ptr<const OrderIndex> made;
  if (!index || index->order != &step_order) {
    made = MakeOrderIndex(step_order);
    index = made.get();
  }
  const IdIndex& pos_of = index->first;
  const bool unique_ids = index->unique;
  // The first row of each uuid, by uuid and, for each row, the first row that has its uuid:
  // the caller's when it holds for these rows, else made here.
  const bool given = uuids && uuids->For(rows);
  RowUuids own;
  if (!given) own.Make(rows);
  const UuidIndex& by_uuid = given ? uuids->by_uuid : own.by_uuid;
  const std::vector<uint32_t>& first = given ? uuids->first : own.first;
  // The first row with the uuid `parent` of row `child`. Most rows hang under the row before
  // them or under a row that the rows just before them named too: those are tried before the
  // index, which for a large document is far larger than the processor's caches.
  struct Recent {
    std::string_view uuid;
    uint32_t at = UuidIndex::kNone;
  };
  std::array<Recent, 4> recent{};
  size_t next_recent = 0;
  auto parent_of = [&](size_t child, std::string_view parent) -> uint32_t {
    if (child > 0 && rows[child - 1].uuid == parent) return first[child - 1];
    for (const Recent& r : recent) {
      if (r.at != UuidIndex::kNone && r.uuid == parent) return r.at;
    }
    const uint32_t at = by_uuid.Find(parent);
    if (at != UuidIndex::kNone) recent[next_recent++ % recent.size()] = {rows[at].uuid, at};
    return at;
  };
  // Positions by step id, the last one asked for tried first (the header of a long loop), then
  // the one after it (rows mostly follow the order already) when no id is in the order twice.
  int64_t last_id = 0;
  uint32_t last_at = IdIndex::kNone;
  auto indexed_pos = [&](const TestCaseStepResult& r) -> std::optional<int64_t> {
    const int64_t id = r.GetStepID();
    if (id != last_id || last_at == IdIndex::kNone) {
      last_id = id;
      if (unique_ids && last_at != IdIndex::kNone && last_at + 1 < step_order.size() &&
          step_order[last_at + 1] == id) {
        ++last_at;
      } else {
        last_at = pos_of.Find(id);
      }
    }
    if (last_at == IdIndex::kNone) return std::nullopt;
    return static_cast<int64_t>(last_at);
  };
  std::vector<std::pair<int64_t, size_t>> keys(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i + kAhead < rows.size()) rows[i + kAhead].metadata.PrefetchBox();  // for its step id
    const auto& r = rows[i];
    std::optional<int64_t> pos;
    if (IsLoopHeader(r.result_type)) pos = indexed_pos(r);
    const TestCaseStepResult* cur = &r;
    size_t cur_at = i;
    for (int hop = 0; hop < 20 && !cur->parent_result_uuid.empty(); ++hop) {
      const uint32_t at = parent_of(cur_at, cur->parent_result_uuid);
      if (at == UuidIndex::kNone) break;
      cur = &rows[at];
      cur_at = at;
      if (IsLoopHeader(cur->result_type)) {
        if (auto p = indexed_pos(*cur)) pos = p;
      }
    }
    if (!pos && r.GetStepID() != 0) pos = indexed_pos(r);
    keys[i] = {pos ? *pos : static_cast<int64_t>(step_order.size() + i), i};
  }
  const auto by_position = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::is_sorted(keys.begin(), keys.end(), by_position)) {  // in order already
    if (uuids && !given) *uuids = std::move(own);
    return rows;
  }
  if (given) uuids->rows = nullptr;  // the rows move below
  std::stable_sort(keys.begin(), keys.end(), by_position);
  // Applies the order in place, one cycle of the permutation at a time: rows are large, and a
  // second list of them would cost as much as the rest of the rendering.
  std::vector<bool> done(rows.size(), false);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (done[i] || keys[i].second == i) continue;
    TestCaseStepResult held = std::move(rows[i]);
    size_t at = i;
    while (keys[at].second != i) {
      rows[at] = std::move(rows[keys[at].second]);
      done[at] = true;
      at = keys[at].second;
    }
    rows[at] = std::move(held);
    done[at] = true;
  }
  return rows;
}

void RowUuids::Make(const Rows& r) {
  rows = r.data();
  by_uuid = UuidIndex();
  by_uuid.Reserve(r.size());
  first.assign(r.size(), UuidIndex::kNone);
  AddAhead(
      by_uuid, r.size(), [&](size_t i) -> std::string_view { return r[i].uuid; },
      [&](size_t i, size_t h) {
        if (!r[i].uuid.empty()) first[i] = by_uuid.Add(r[i].uuid, static_cast<uint32_t>(i), h);
      });
}

void ComputeStepNumbers(Rows& rows, const RowUuids* uuids) {
  RowUuids own;
  if (!uuids || !uuids->For(rows)) {
    own.Make(rows);
    uuids = &own;
  }
  StepNumberer numberer;
  numberer.Run(rows, *uuids);
}

void ComputeStepNumbersWithPrefix(Rows& rows, std::string_view prefix) {
  ComputeStepNumbers(rows);
  if (prefix.empty()) return;
  for (auto& r : rows) {
    if (!r.step_number.empty()) r.step_number = fmt::format("{}.{}", prefix, r.step_number);
  }
}

}  // namespace corvalt::agent::stepresult
