// Memory of rows that a render no longer needs, kept for the rows the next render makes
// (placeholders, loop headers and iterations). A live document is rendered again and again, and
// most of the rows it makes are made again each time: a made row's message is longer than a
// short string holds, so a fresh row costs an allocation for it, and the rows it replaces as
// many frees (its uuids are held in the row itself). In a large document the allocator's free
// lists are far larger than the processor's caches, and that churn grows with the document. A
// row made with the pool writes those strings into memory that is there already.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "corvalt-agent/internal/stepresult/tree.h"

namespace corvalt::agent::stepresult {

class RowPool {
 public:
  // Drops rows [from, end) of `rows`, keeping their strings' memory in place of what the pool
  // held: a render keeps what the previous one made, and what a render did not use goes.
  void Keep(Rows& rows, size_t from);
  // Gives the new row `fresh` (every member at its default) the memory of a kept row's strings,
  // emptied, when the pool holds one: its value stays that of TestCaseStepResult{}.
  void Reuse(TestCaseStepResult& fresh);

 private:
  struct Strings {
    std::string message, step_number;
  };
  std::vector<Strings> kept_;
};

// A new row, made over kept memory of `pool` when there is some: the same value either way.
inline TestCaseStepResult NewRow(RowPool* pool) {
  TestCaseStepResult r;
  if (pool) pool->Reuse(r);
  return r;
}

}  // namespace corvalt::agent::stepresult
