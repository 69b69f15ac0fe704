#include "corvalt-agent/internal/stepresult/rowpool.h"

#include <utility>

namespace corvalt::agent::stepresult {

void RowPool::Keep(Rows& rows, size_t from) {
  kept_.clear();
  if (from >= rows.size()) return;
  kept_.reserve(rows.size() - from);
  for (size_t i = from; i < rows.size(); ++i) {
    // The rows' shared values are let go here, their boxes asked for a few rows ahead: each
    // release writes to its box, which in a large document lies anywhere in memory.
    if (i + 8 < rows.size()) PrefetchBoxes(rows[i + 8]);
    TestCaseStepResult& r = rows[i];
    kept_.push_back(Strings{std::move(r.message), std::move(r.step_number)});
    r.metadata.reset();
    r.field_definition_details.reset();
    r.test_data_details.reset();
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(from), rows.end());
}

namespace {

// Moves the memory of `from` into the empty `to`, emptied.
void Reuse(std::string& to, std::string& from) {
  to = std::move(from);
  to.clear();
}

}  // namespace

void RowPool::Reuse(TestCaseStepResult& fresh) {
  if (kept_.empty()) return;
  // Only memory is taken over, and only into members that are empty: never a value.
  // The kept strings go last first; those a few rows from now are asked for ahead, and the
  // heap memory of the next ones, which lies in no order the processor could guess.
  const size_t n = kept_.size();
  if (n > 16) __builtin_prefetch(&kept_[n - 17]);
  if (n > 8) {
    const Strings& soon = kept_[n - 9];
    __builtin_prefetch(soon.message.data());
    __builtin_prefetch(soon.step_number.data());
  }
  Strings& k = kept_.back();
  if (fresh.message.empty()) stepresult::Reuse(fresh.message, k.message);
  if (fresh.step_number.empty()) stepresult::Reuse(fresh.step_number, k.step_number);
  kept_.pop_back();
}

}  // namespace corvalt::agent::stepresult
