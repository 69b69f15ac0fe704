#include "corvalt-agent/internal/engine/stepresult/identity.h"

namespace corvalt::agent::stepresult {

std::string RowIdentities::Get(Kind kind, int64_t step, std::string_view anchor, const Env& env) {
  const View view{kind, step, anchor};
  std::lock_guard lock(mu_);
  auto it = by_key_.find(view);
  if (it == by_key_.end()) {
    it = by_key_.emplace(Key{kind, step, std::string(anchor)}, env.new_uuid()).first;
  }
  return it->second;
}

}  // namespace corvalt::agent::stepresult
