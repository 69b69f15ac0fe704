/*
 * Gives each combination of kind, step and anchor one lasting uuid, and keeps the metadata last
 * built for it. Get and KeptMetadata both lock mu_ and share last_, the entry that Get used last.
 */
#include "corvalt-agent/internal/engine/stepresult/identity.h"

namespace corvalt::agent::stepresult {

std::string RowIdentities::Get(Kind kind, int64_t step, std::string_view anchor, const Env& env) {
  const View view{kind, step, anchor};
  std::lock_guard lock(mu_);
  // Bets that keys come in the same order as before: after A, B, C, A, the link from A leads to B
  // without a map lookup. A wrong bet falls back to the map and resets the link.
  uint32_t at = last_ == kNoEntry ? kNoEntry : entries_[last_].next;
  if (at == kNoEntry || !Eq::Same(entries_[at].key, view)) {
    auto it = by_key_.find(view);
    if (it != by_key_.end()) {
      at = it->second;
    } else {
      at = static_cast<uint32_t>(entries_.size());
      entries_.push_back(Entry{Key{kind, step, std::string(anchor)}, env.new_uuid()});
      by_key_.emplace(entries_.back().key, at);
    }
    if (last_ != kNoEntry) entries_[last_].next = at;
  }
  last_ = at;
  return entries_[at].uuid;
}

uint32_t RowIdentities::Lookup(const View& view) const {
  if (last_ != kNoEntry && Eq::Same(entries_[last_].key, view)) return last_;
  auto it = by_key_.find(view);
  return it == by_key_.end() ? kNoEntry : it->second;
}

Shared<Metadata> RowIdentities::KeptMetadata(Kind kind, int64_t step, std::string_view anchor,
                                             const std::shared_ptr<const StepEntityLite>& source,
                                             int64_t index, std::string_view name,
                                             const std::function<Metadata()>& make) {
  std::lock_guard lock(mu_);
  const uint32_t at = Lookup(View{kind, step, anchor});
  // Without an earlier Get for this key, or without a source, nothing is kept.
  if (at == kNoEntry || !source) return Shared<Metadata>(make());
  Entry& e = entries_[at];
  // Sources are compared by pointer, so a new object with equal content also rebuilds.
  if (!e.metadata || e.source != source || e.index != index || e.name != name) {
    e.source = source;
    e.index = index;
    e.name = std::string(name);
    e.metadata = Shared<Metadata>(make());
  }
  return e.metadata;
}

}  // namespace corvalt::agent::stepresult
