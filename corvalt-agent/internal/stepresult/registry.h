// The step-group executions loaded inside one running test case, keyed by the runner tree id
// under which each runs ("stepgroup-<id>" or an instance id). Written by the step-group loader,
// read by the streamer, the test-case runner and the debugger bridge, all concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvalt-agent/internal/stepresult/entity.h"
#include "corvalt-agent/internal/stepresult/record.h"

namespace corvalt::agent::stepresult {

// One step-group execution; complete before it is registered and never changed afterwards.
struct StepGroupExecInfo {
  std::string tree_id;
  int64_t step_group_test_case_id = 0;
  int64_t result_id = 0;
  std::string step_group_step_result_uuid;
  int64_t host_step_id = 0;
  int64_t host_test_case_result_id = 0;
  bool is_data_driven = false;
  std::vector<int64_t> iteration_result_ids;
  // Absent when the group's steps did not parse; shared between instances of one group.
  std::shared_ptr<const EntityMap> step_entities;
  std::shared_ptr<const std::vector<int64_t>> step_order;
};

using StepGroupExecInfoPtr = std::shared_ptr<const StepGroupExecInfo>;

class StepGroupInfoMap {
 public:
  StepGroupInfoMap() = default;
  StepGroupInfoMap(const StepGroupInfoMap&) = delete;
  StepGroupInfoMap& operator=(const StepGroupInfoMap&) = delete;

  // Registers `info` under `tree_id`, replacing an earlier entry.
  void Put(const std::string& tree_id, StepGroupExecInfoPtr info);
  StepGroupExecInfoPtr Get(const std::string& tree_id) const;
  // Every entry once, in no defined order.
  std::vector<StepGroupExecInfoPtr> All() const;
  size_t Len() const;
  StepGroupExecInfoPtr FindByTestCaseID(int64_t step_group_test_case_id) const;
  // The definition of `step_id`: from the entry of `tree_id` first, else from any entry.
  std::shared_ptr<const StepEntityLite> LookupEntity(int64_t step_id,
                                                     const std::string& tree_id) const;

  // The execution that `row` hosts: by its instance id when registered, else by the host-step
  // map; none for a row whose step id is 0. `registry` may be null.
  static StepGroupExecInfoPtr HostInfoFor(
      const StepGroupInfoMap* registry, const TestCaseStepResult& row,
      const std::unordered_map<int64_t, StepGroupExecInfoPtr>* host_step_map);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, StepGroupExecInfoPtr> entries_;
};

std::shared_ptr<StepGroupInfoMap> NewStepGroupInfoMap();

}  // namespace corvalt::agent::stepresult
