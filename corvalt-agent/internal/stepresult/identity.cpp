#include "corvalt-agent/internal/stepresult/identity.h"

namespace corvalt::agent::stepresult {

void RowIdentities::Get(Kind kind, int64_t step, std::string_view anchor, const Env& env,
                        ShortText& uuid) {
  const View view{kind, step, anchor};
  std::lock_guard lock(mu_);
  uint32_t at = last_ == kNoEntry ? kNoEntry : entries_[last_].next;
  if (at == kNoEntry || !Eq::Same(entries_[at].key, view)) {
    auto it = by_key_.find(view);
    if (it != by_key_.end()) {
      at = it->second;
    } else {
      at = static_cast<uint32_t>(entries_.size());
      entries_.push_back(Entry{Key{kind, step, ShortText(anchor)}, ShortText(env.new_uuid())});
      by_key_.emplace(entries_.back().key, at);
    }
    if (last_ != kNoEntry) entries_[last_].next = at;
  }
  last_ = at;
  uuid = entries_[at].uuid;
}

uint32_t RowIdentities::Lookup(const View& view) const {
  if (last_ != kNoEntry && Eq::Same(entries_[last_].key, view)) return last_;
  auto it = by_key_.find(view);
  return it == by_key_.end() ? kNoEntry : it->second;
}

}  // namespace corvalt::agent::stepresult
