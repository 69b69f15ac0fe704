// Step groups of a running test case for the BT Runner. The runner asks for a step group it has
// no zelta file for (or for one more instance of one) on "/agent/load-subtree": the loader
// creates the group's result row in the web application, loads the group's steps (with the
// iteration results of a data-driven group), keeps the steps of the run's platform, registers
// the execution in the case's StepGroupInfoMap so the streamer files the group's rows under it,
// arms its debug points and has the runner convert it. A further instance of a group that is
// converted and registered already is answered without a conversion: it shares the registered
// execution's row (alias) or gets a row of its own. Before a case runs, the groups whose files
// the case's conversion already placed in the worktree are registered the same way
// (PrePopulateStepGroupInfos), since the runner never asks for those.
//
// Everything lives in the case's subtree Context; its StepGroups guard keeps the step maps
// consistent and lets one load of a case run at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvalt-agent/internal/subtree/subtree.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/net/http.h"

namespace corvalt::agent::subtree {

// The body of "/agent/load-subtree".
struct LoadSubtreeRequest {
  std::string type;  // only "stepgroup" is served
  int64_t id = 0;    // the step group's test case id
  std::string worktree_path;
  std::string instance_id;     // the runner's name for one more instance; may be empty
  std::string host_step_name;  // the runner node of the calling step; may be empty
};

// The reply: the files to read and the tree to run the group under.
struct LoadSubtreeResponse {
  std::vector<std::string> file_paths;  // the group file, then "elements.zelta"
  std::vector<std::string> tree_ids;    // the default tree id
  std::string instance_id;              // the effective tree id
};

// The reply's JSON form ("treeIds" and "instanceId" left out when empty).
std::string Encode(const LoadSubtreeResponse& response);

struct LoaderOptions {
  // Budget of one load, independent of the runner's request.
  std::chrono::milliseconds load_budget = std::chrono::minutes(30);
  // Uuids of new result rows; a random version-4 uuid when empty (tests fix them).
  std::function<std::string()> new_uuid;
};

// "stepgroup-<id>": the tree a group runs under when the runner names no instance.
std::string DefaultTreeID(int64_t step_group_id);

// The handler of "/agent/load-subtree".
net::HandlerFunc Handler(std::shared_ptr<const Registry> registry, const log::Logger& logger,
                         LoaderOptions options = {});

// One load for the case `sc` (the route's work after the request checks); errors carry the
// text the route answers with.
Result<LoadSubtreeResponse> LoadStepGroup(const ::corvalt::Context& ctx, Context& sc,
                                          const LoadSubtreeRequest& request,
                                          const log::Logger& logger,
                                          const LoaderOptions& options = {});

// Registers an execution for every group of the case whose file is in the worktree and that has
// none yet, nested groups of those included. Failures are logged and skip that group only.
void PrePopulateStepGroupInfos(const ::corvalt::Context& ctx, Context& sc,
                               const std::string& worktree_path, const log::Logger& logger,
                               const LoaderOptions& options = {});

}  // namespace corvalt::agent::subtree
