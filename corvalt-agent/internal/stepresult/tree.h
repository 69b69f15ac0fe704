// Shaping the flat rows of one document: the flattened step order of the definition tree, block
// headers over the members of BLOCK steps, the stable reordering into step order and the
// hierarchical step numbers (3, 3.2, 2.1.4, or the range "5 ... 7" of a block). Pure functions:
// they work on what they are given and keep nothing between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvalt-agent/internal/stepresult/entity.h"
#include "corvalt-agent/internal/stepresult/env.h"
#include "corvalt-agent/internal/stepresult/identity.h"
#include "corvalt-agent/internal/stepresult/record.h"
#include "corvalt-agent/internal/stepresult/uuidindex.h"

namespace corvalt::agent::stepresult {

using Rows = std::vector<TestCaseStepResult>;

// The step order of the given top-level definitions; fills `flat_step_number` and `flat_indent`
// of every visited definition.
std::vector<int64_t> FlattenStepTree(const std::vector<EntityPtr>& roots);

// The BLOCK steps of the definitions and the block each member step lies in. Made by walking
// every definition: a caller that renders the same definitions again and again keeps one (it
// points into them, and lives no longer).
struct BlockMaps {
  std::unordered_map<int64_t, const StepEntityLite*> blocks;
  std::unordered_map<int64_t, int64_t> member_of;
};
BlockMaps MakeBlockMaps(const EntityMap& entities);

// Adds a "BLOCK" header before the members of each block (one per block and test-data set) and
// hangs the members under it. A header keeps its uuid in `ids` (known by its first member) when
// given. `maps`, when given, are the BlockMaps of `entities`.
Rows ProcessBlockResults(Rows rows, const EntityMap& entities, const Env& env,
                         RowIdentities* ids = nullptr, const BlockMaps* maps = nullptr);
// Hangs rows of block members that have no parent under the first row of their block.
void LinkBlockPlaceholders(Rows& rows, const EntityMap& entities, const BlockMaps* maps = nullptr);

// The ids of a step order by their first position in it, and whether an id appears twice. Made
// by indexing the whole order: a caller that renders with the same order again and again keeps
// one. It names the order it was made of, and serves that one alone.
struct OrderIndex {
  const std::vector<int64_t>* order = nullptr;
  IdIndex first;
  bool unique = true;
  // With the definitions the order was made of: each position's entry in them (null when the
  // step has none).
  const EntityMap* entities = nullptr;
  std::vector<const EntityMap::value_type*> entry;
};
std::shared_ptr<const OrderIndex> MakeOrderIndex(const std::vector<int64_t>& order,
                                                 const EntityMap* entities = nullptr);

// The rows of a list by uuid: the first row of each uuid, and for each row the first row with
// its uuid (kNone for a row without one). It views the rows' uuids in place: it holds for the
// rows it was made of as long as none of them moves or changes its uuid.
struct RowUuids {
  const TestCaseStepResult* rows = nullptr;  // the first of the rows it was made of
  UuidIndex by_uuid;
  std::vector<uint32_t> first;
  bool For(const Rows& r) const { return rows == r.data() && first.size() == r.size(); }
  // Made anew for `r`.
  void Make(const Rows& r);
};

// A stable sort into the given step order; everything inside a loop stays at the place of its
// outermost loop header; rows of unknown steps go last, in list order. `index`, when it was made
// of `step_order`, saves indexing the order again. `uuids`, when it holds for `rows`, saves
// indexing their uuids; when the rows were in order already, it holds the index of their uuids
// after (made here when it did not hold before).
Rows ReorderByStepHierarchy(Rows rows, const std::vector<int64_t>& step_order,
                            const OrderIndex* index = nullptr, RowUuids* uuids = nullptr);

// Sets `step_number` on every row. `uuids`, when it holds for `rows`, saves indexing them again.
void ComputeStepNumbers(Rows& rows, const RowUuids* uuids = nullptr);
// As ComputeStepNumbers, with every non-empty number put under `prefix` ("3" gives "3.1").
void ComputeStepNumbersWithPrefix(Rows& rows, std::string_view prefix);

}  // namespace corvalt::agent::stepresult
