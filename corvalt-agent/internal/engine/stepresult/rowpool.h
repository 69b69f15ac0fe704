// Rows that a render no longer needs, kept for the rows the next render makes (placeholders,
// loop headers and iterations, block headers). A live document is rendered again and again, and
// most of the rows it makes are made again each time: a made row's uuid, parent uuid and message
// are longer than a short string holds, so a fresh row costs an allocation for each, and the
// rows they replace as many frees. In a large document the allocator's free lists are far larger
// than the processor's caches, and that churn grows with the document. A row taken from the pool
// writes those strings into memory that is there already.
#pragma once

#include <cstddef>

#include "corvalt-agent/internal/engine/stepresult/tree.h"

namespace corvalt::agent::stepresult {

class RowPool {
 public:
  // Keeps rows [from, end) of `rows` (which then end at `from`) in place of the rows it held: a
  // render keeps what the previous one made, and what a render did not take is not kept on.
  void Keep(Rows& rows, size_t from);
  // A row whose every member has its default value, as TestCaseStepResult{} is; when the pool
  // holds one, its long strings are emptied ones that keep their memory.
  TestCaseStepResult Take();

  size_t size() const { return rows_.size(); }

 private:
  Rows rows_;
};

// A row from `pool` when there is one, else a fresh row: the same value either way.
inline TestCaseStepResult NewRow(RowPool* pool) {
  return pool ? pool->Take() : TestCaseStepResult{};
}

}  // namespace corvalt::agent::stepresult
