/*
 * Keeps step-group executions in a hash map behind a reader-writer lock: Put takes it exclusively,
 * while the lookups share it and can run side by side. Entries are shared pointers to const data,
 * so a returned one stays usable after the lock is released, even if a later Put replaces it.
 * HostInfoFor takes no lock itself and reaches the map through Get.
 */
#include "corvalt-agent/internal/stepresult/registry.h"

#include <mutex>

namespace corvalt::agent::stepresult {

std::shared_ptr<StepGroupInfoMap> NewStepGroupInfoMap() {
  return std::make_shared<StepGroupInfoMap>();
}

void StepGroupInfoMap::Put(const std::string& tree_id, StepGroupExecInfoPtr info) {
  std::unique_lock lock(mu_);
  entries_[tree_id] = std::move(info);
}

StepGroupExecInfoPtr StepGroupInfoMap::Get(const std::string& tree_id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(tree_id);
  return it == entries_.end() ? nullptr : it->second;
}

std::vector<StepGroupExecInfoPtr> StepGroupInfoMap::All() const {
  std::shared_lock lock(mu_);
  std::vector<StepGroupExecInfoPtr> out;
  out.reserve(entries_.size());
  for (const auto& [id, info] : entries_) out.push_back(info);
  return out;
}

size_t StepGroupInfoMap::Len() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

StepGroupExecInfoPtr StepGroupInfoMap::FindByTestCaseID(int64_t id) const {
  std::shared_lock lock(mu_);
  // The map is unordered, so when several instances of one group are registered, which of them is
  // returned is unspecified.
  for (const auto& [tree, info] : entries_) {
    if (info && info->step_group_test_case_id == id) return info;
  }
  return nullptr;
}

std::shared_ptr<const StepEntityLite> StepGroupInfoMap::LookupEntity(
    int64_t step_id, const std::string& tree_id) const {
  std::shared_lock lock(mu_);
  if (!tree_id.empty()) {
    auto it = entries_.find(tree_id);
    if (it != entries_.end() && it->second && it->second->step_entities) {
      auto e = it->second->step_entities->find(step_id);
      if (e != it->second->step_entities->end()) return e->second;
    }
  }
  // Also reached when tree_id is registered but its entry has no entities or lacks this step, so a
  // wrong or stale tree id still finds a definition held elsewhere.
  for (const auto& [tree, info] : entries_) {
    if (!info || !info->step_entities) continue;
    auto e = info->step_entities->find(step_id);
    if (e != info->step_entities->end()) return e->second;
  }
  return nullptr;
}

StepGroupExecInfoPtr StepGroupInfoMap::HostInfoFor(
    const StepGroupInfoMap* registry, const TestCaseStepResult& row,
    const std::unordered_map<int64_t, StepGroupExecInfoPtr>* host_step_map) {
  int64_t id = row.GetStepID();
  if (id == 0) return nullptr;
  if (registry && !row.step_group_instance_id.empty()) {
    // An unregistered instance id does not end the search; the host-step map is tried next.
    if (auto info = registry->Get(row.step_group_instance_id)) return info;
  }
  if (!host_step_map) return nullptr;
  auto it = host_step_map->find(id);
  return it == host_step_map->end() ? nullptr : it->second;
}

}  // namespace corvalt::agent::stepresult
