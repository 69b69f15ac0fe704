#include "corvalt-agent/internal/engine/stepresult/rowpool.h"

#include <iterator>
#include <utility>

namespace corvalt::agent::stepresult {

void RowPool::Keep(Rows& rows, size_t from) {
  rows_.clear();
  if (from >= rows.size()) return;
  const auto first = rows.begin() + static_cast<std::ptrdiff_t>(from);
  rows_.insert(rows_.end(), std::make_move_iterator(first), std::make_move_iterator(rows.end()));
  rows.erase(first, rows.end());
}

namespace {

// Moves the memory of `from` into the empty `to`, emptied.
void Reuse(std::string& to, std::string& from) {
  to = std::move(from);
  to.clear();
}

}  // namespace

TestCaseStepResult RowPool::Take() {
  // A fresh row, whatever members rows have: only the memory of the strings named here is taken
  // over from a kept row, never a value.
  TestCaseStepResult r;
  if (rows_.empty()) return r;
  TestCaseStepResult& kept = rows_.back();
  Reuse(r.uuid, kept.uuid);
  Reuse(r.parent_result_uuid, kept.parent_result_uuid);
  Reuse(r.message, kept.message);
  Reuse(r.step_number, kept.step_number);
  rows_.pop_back();
  return r;
}

}  // namespace corvalt::agent::stepresult
