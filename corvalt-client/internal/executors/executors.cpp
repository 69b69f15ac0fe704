/*
 * Keeps the announced agents in one map by id, guarded by a reader-writer lock. Announce, Clear
 * and SetOnEvict take the lock exclusively, while the lookups share it and return copies that stay
 * usable after an entry is erased. Announce also removes the other debugger holders and then
 * reports them through the callback.
 */
#include "corvalt-client/internal/executors/executors.h"

#include <mutex>
#include <utility>

namespace corvalt::client::executors {
namespace {

// A missing kind reads as port 0, so callers treat 0 as no endpoint.
int64_t PortOf(const EndpointMap& endpoints, const std::string& kind) {
  auto it = endpoints.find(kind);
  return it == endpoints.end() ? 0 : it->second;
}

}  // namespace

void Executors::Announce(const std::string& id, int64_t pid, EndpointMap endpoints) {
  std::vector<std::string> evicted;
  std::function<void(const std::string&)> on_evict;
  {
    std::unique_lock lock(mu_);
    auto shared = std::make_shared<const EndpointMap>(std::move(endpoints));
    bool debugger = PortOf(*shared, kDebuggerGRPC) != 0;
    entries_[id] = ExecutorState{id, pid, shared};
    if (debugger) {
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->first != id && PortOf(*it->second.Endpoints, kDebuggerGRPC) > 0) {
          evicted.push_back(it->first);
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Copied under the lock and called after it, so the callback may itself call Get or Clear; mu_
    // is not recursive.
    on_evict = on_evict_;
  }
  if (!on_evict) return;
  for (const auto& old : evicted) on_evict(old);
}

void Executors::Clear(const std::string& id) {
  std::unique_lock lock(mu_);
  entries_.erase(id);
}

std::optional<ExecutorState> Executors::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<ExecutorState> Executors::All() const {
  std::shared_lock lock(mu_);
  std::vector<ExecutorState> out;
  out.reserve(entries_.size());
  for (const auto& [id, state] : entries_) out.push_back(state);
  return out;
}

std::optional<Executors::Endpoint> Executors::EndpointOf(const std::string& kind) const {
  std::shared_lock lock(mu_);
  // The map has no order, so when several entries offer the kind, which one is returned is not
  // fixed.
  for (const auto& [id, state] : entries_) {
    if (int64_t port = PortOf(*state.Endpoints, kind); port > 0) return Endpoint{id, port};
  }
  return std::nullopt;
}

void Executors::SetOnEvict(std::function<void(const std::string& id)> fn) {
  std::unique_lock lock(mu_);
  on_evict_ = std::move(fn);
}

std::shared_ptr<Executors> NewExecutors() { return std::make_shared<Executors>(); }

}  // namespace corvalt::client::executors
