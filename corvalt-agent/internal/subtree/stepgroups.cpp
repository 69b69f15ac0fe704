#include "corvalt-agent/internal/subtree/stepgroups.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "corvalt-agent/internal/btaddon/btaddon.h"
#include "corvalt-agent/internal/btrunner/runtime.h"
#include "corvalt-agent/internal/httpx/httpx.h"
#include "corvalt-agent/internal/stepresult/entity.h"
#include "corvalt-agent/internal/stepresult/registry.h"
#include "corvalt-agent/internal/steputil/steputil.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "corvalt-agent/internal/webapp/urls.h"
#include "corvalt-agent/pkg/util/util.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/json/number.h"

namespace corvalt::agent::subtree {
namespace {

namespace fs = std::filesystem;
using stepresult::StepGroupExecInfo;
using stepresult::StepGroupExecInfoPtr;

constexpr std::string_view kStepGroupType = "stepgroup";
constexpr std::string_view kElementsFile = "elements.zelta";
// The runner's load requests are a few hundred bytes.
constexpr size_t kMaxLoadBody = 1 << 20;

// The group entity as the web application sends it; the steps and the profile stay raw.
struct GroupEntity {
  std::string name;
  std::string test_steps;  // raw JSON, "" when missing
  std::string profile;     // raw JSON, "" when missing
  std::optional<int64_t> test_data_id;
  std::optional<int64_t> test_data_index;
  std::string test_data_set_name;
  bool is_data_driven = false;
  std::vector<int64_t> debug_points;
};

// What one load or pre-population works with.
struct Env {
  const ::corvalt::Context& ctx;
  Context& sc;
  const log::Logger& logger;
  const LoaderOptions& options;

  std::string NewUUID() const {
    return options.new_uuid ? options.new_uuid() : util::GenerateUUID();
  }
};

bool EmptySteps(const std::string& raw) { return raw.empty() || raw == "null" || raw == "[]"; }

std::string JoinArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  out += ']';
  return out;
}

// The group file under the worktree. The id is a number, so the name cannot leave the
// worktree's "tests" folder; the check keeps it so should the naming ever change.
std::optional<fs::path> GroupFileIn(const std::string& worktree, int64_t id) {
  if (worktree.empty()) return std::nullopt;
  const fs::path root = fs::path(worktree).lexically_normal();
  const fs::path file = (root / btrunner::StepGroupFilePath(id)).lexically_normal();
  const auto rel = file.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return file;
}

bool GroupFileExists(const std::string& worktree, int64_t id) {
  auto file = GroupFileIn(worktree, id);
  std::error_code ec;
  return file && fs::is_regular_file(*file, ec);
}

Result<std::optional<int64_t>> OptionalInt(const nlohmann::json& v, std::string_view key) {
  if (v.is_null()) return std::optional<int64_t>{};
  auto n = json::ReadInt(v);
  if (!n) {
    if (!v.is_number()) return Failf("member {} is {}, not an integer", key, json::TypeName(v));
    return Failf("member {}: {}", key, n.error().Message());
  }
  return std::optional<int64_t>(*n);
}

Result<GroupEntity> DecodeEntity(std::string_view body) {
  // A null entity has no steps, which the load reports as such.
  if (auto value = httpx::FirstJSONValue(body); value && *value == "null") return GroupEntity{};
  auto members = json::SplitObject(body);
  if (!members) return Fail(Error::Wrap(members.error(), "decoding step group entity"));
  GroupEntity e;
  auto bad = [](const std::string& key, const Error& err) {
    return Error::Wrap(Error::Wrap(err, key), "decoding step group entity");
  };
  for (const auto& m : *members) {
    if (m.key == "testSteps") {
      e.test_steps = m.value;
      continue;
    }
    if (m.key == "testDataProfileEntity") {
      e.profile = m.value;
      continue;
    }
    if (m.key != "testCaseName" && m.key != "testDataId" && m.key != "testDataIndex" &&
        m.key != "testDataSetName" && m.key != "isDataDriven" && m.key != "debugPoints") {
      continue;
    }
    auto v = json::Parse(m.value);
    if (!v) return Fail(bad(m.key, v.error()));
    if (m.key == "testCaseName" || m.key == "testDataSetName") {
      if (v->is_null()) continue;
      if (!v->is_string()) return Fail(bad(m.key, Error::New("not a string")));
      (m.key == "testCaseName" ? e.name : e.test_data_set_name) = v->get<std::string>();
    } else if (m.key == "testDataId" || m.key == "testDataIndex") {
      auto n = OptionalInt(*v, m.key);
      if (!n) return Fail(Error::Wrap(n.error(), "decoding step group entity"));
      (m.key == "testDataId" ? e.test_data_id : e.test_data_index) = *n;
    } else if (m.key == "isDataDriven") {
      if (v->is_null()) continue;
      if (!v->is_boolean()) return Fail(bad(m.key, Error::New("not a boolean")));
      e.is_data_driven = v->get<bool>();
    } else {
      if (v->is_null()) continue;
      if (!v->is_array()) return Fail(bad(m.key, Error::New("not a list")));
      auto ids = json::ReadIntArray(*v);
      if (!ids) return Fail(bad(m.key, Error::New("not a list of ids")));
      e.debug_points = std::move(*ids);
    }
  }
  return e;
}

// Creates the step-group result row of one execution for its host step.
Result<int64_t> CreateResultRow(const Env& env, int64_t host_step_id, const std::string& uuid) {
  json::Writer w;
  w.BeginObject()
      .Member("stepId", host_step_id)
      .Member("testCaseResultId", env.sc.TestCaseResultID)
      .Member("stepGroupStepResultUuid", uuid)
      .Member("sessionId", env.sc.SessionID)
      .EndObject();
  const std::string body = w.Finish().value();
  auto resp = env.sc.WebappClient->Post(env.ctx, webapp::StepGroupResultURL(env.sc.WebappBaseURL),
                                        env.sc.AuthToken, body);
  if (!resp) return Fail(resp.error());
  if (!resp->IsSuccess()) {
    return Failf("step group result creation returned status {}", resp->status_code);
  }
  auto v = nlohmann::json::parse(resp->body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) {
    return Failf("decoding step group result response: not a JSON object");
  }
  auto id = json::ReadIntMember(v, "id");
  if (!id || !*id) return Failf("decoding step group result response: no result id");
  return **id;
}

Result<GroupEntity> LoadEntity(const Env& env, int64_t group_id, int64_t host_step_id,
                               int64_t result_id) {
  const std::map<std::string, std::string> query{
      {"hostStepId", std::to_string(host_step_id)},
      {"id", std::to_string(group_id)},
      {"rootTestCaseResultId", std::to_string(env.sc.RootTestCaseResultID)},
      {"testCaseResultId", std::to_string(result_id)},
  };
  auto resp = env.sc.WebappClient->Get(
      env.ctx, webapp::TestCaseDetailsURL(env.sc.WebappBaseURL, group_id, query), env.sc.AuthToken);
  if (!resp) return Fail(resp.error());
  if (!resp->IsSuccess()) {
    return Failf("loading step group entity returned status {}", resp->status_code);
  }
  return DecodeEntity(resp->body);
}

// The iteration results of a data-driven execution: their ids in reply order (nulls skipped).
Result<std::vector<int64_t>> CreateIterations(const Env& env, int64_t result_id,
                                              const std::string& uuid) {
  json::Writer w;
  w.BeginObject().Member("testCaseResultId", result_id);
  if (!uuid.empty()) w.Member("stepGroupStepResultUuid", uuid);
  if (!env.sc.SessionID.empty()) w.Member("sessionId", env.sc.SessionID);
  w.EndObject();
  const std::string body = w.Finish().value();
  auto resp = env.sc.WebappClient->Post(env.ctx, webapp::DataDrivenResultURL(env.sc.WebappBaseURL),
                                        env.sc.AuthToken, body);
  if (!resp) return Fail(Error::Wrap(resp.error(), "creating DD iteration results"));
  if (!resp->IsSuccess()) {
    return Failf("creating DD iteration results: status {}", resp->status_code);
  }
  auto v = nlohmann::json::parse(resp->body, nullptr, false);
  if (v.is_discarded() || !(v.is_array() || v.is_null())) {
    return Failf("creating DD iteration results: decoding response: not a JSON list");
  }
  std::vector<int64_t> ids;
  if (v.is_null()) return ids;
  for (const auto& it : v) {
    if (!it.is_object()) continue;
    if (auto id = json::ReadIntMember(it, "testCaseResultId"); id && *id) ids.push_back(**id);
  }
  return ids;
}

// Creates the iterations of a data-driven execution and, with at least one, loads the entity
// again for the first iteration, whose steps replace the first load's when it has any.
std::vector<int64_t> ResolveIterations(const Env& env, GroupEntity& entity, int64_t group_id,
                                       int64_t host_step_id, int64_t result_id,
                                       const std::string& uuid) {
  auto ids = CreateIterations(env, result_id, uuid);
  if (!ids) {
    env.logger.Warn("Failed to create DD iteration results", log::Err(ids.error()));
    return {};
  }
  env.logger.Debug("Created data-driven iteration results",
                   log::Int("stepGroupResultId", result_id),
                   log::Int("iterations", static_cast<int64_t>(ids->size())),
                   log::Json("iterationResultIds", nlohmann::json(*ids)));
  if (ids->empty()) return *ids;
  auto reloaded = LoadEntity(env, group_id, host_step_id, ids->front());
  if (!reloaded) {
    env.logger.Warn("Failed to reload DD entity with iteration result ID",
                    log::Int("iterationResultId", ids->front()), log::Err(reloaded.error()));
  } else if (!EmptySteps(reloaded->test_steps)) {
    entity.test_steps = std::move(reloaded->test_steps);
  }
  return *ids;
}

// The steps of a "Unified" run that apply to its platform.
std::string FilterForPlatform(const Env& env, const std::string& steps) {
  if (env.sc.ApplicationType != "Unified") return steps;
  auto list = json::SplitArray(steps);
  if (!list) {
    env.logger.Warn("platform step filter: unmarshal failed, skipping filter",
                    log::Err(list.error()));
    return steps;
  }
  auto filtered = steputil::FilterStepsForPlatformWithSkipped(*list, env.sc.ApplicationType,
                                                              env.sc.ResolvedAppType, env.logger);
  return JoinArray(filtered.steps);
}

// The execution with the entities and order of its steps, put under its tree id.
void RecordExecution(const Env& env, StepGroupExecInfo info, const std::string& steps) {
  if (!env.sc.StepGroupInfos) return;
  if (auto list = json::SplitArray(steps); !list) {
    env.logger.Warn("Failed to unmarshal step group test steps",
                    log::Int("stepGroupId", info.step_group_test_case_id), log::Err(list.error()));
  } else {
    auto parsed = stepresult::ParseStepEntities(*list);
    if (!parsed.problems.empty()) {
      env.logger.Warn("Failed to parse step group step entities",
                      log::Int("stepGroupId", info.step_group_test_case_id),
                      log::Strings("problems", parsed.problems));
    }
    info.step_entities = std::make_shared<const stepresult::EntityMap>(std::move(parsed.entities));
    info.step_order = std::make_shared<const std::vector<int64_t>>(std::move(parsed.order));
  }
  const std::string tree = info.tree_id;
  env.sc.StepGroupInfos->Put(tree, std::make_shared<const StepGroupExecInfo>(std::move(info)));
}

// Groups called by the top-level steps of a group become known with their calling step as host.
void RegisterNested(const Env& env, const std::string& steps) {
  auto v = nlohmann::json::parse(steps, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return;
  std::vector<std::pair<int64_t, int64_t>> found;  // group, host step
  for (const auto& step : v) {
    if (!step.is_object()) {
      if (step.is_null()) continue;
      return;
    }
    auto group = step.find("stepGroupId");
    if (group == step.end() || group->is_null()) continue;
    auto group_id = json::ReadInt(*group);
    if (!group_id) return;
    auto id = json::ReadIntMember(step, "id");
    if (!id) return;
    found.emplace_back(*group_id, id->value_or(0));
  }
  std::vector<std::pair<int64_t, int64_t>> added;
  {
    auto lock = env.sc.StepGroups.Maps();
    for (const auto& [group, host] : found) {
      if (env.sc.StepGroupStepMap.emplace(group, host).second) added.emplace_back(group, host);
    }
  }
  for (const auto& [group, host] : added) {
    env.logger.Debug("Registered nested step group", log::Int("stepGroupId", group),
                     log::Int("hostStepId", host));
  }
}

std::optional<int64_t> StepMapEntry(const Context& sc, int64_t group_id) {
  auto lock = sc.StepGroups.Maps();
  auto it = sc.StepGroupStepMap.find(group_id);
  if (it == sc.StepGroupStepMap.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> HostFromName(const std::string& name) {
  if (name.empty()) return std::nullopt;
  return stepresult::ExtractStepID(name);
}

// The registered executions of one group, ordered by tree id.
std::vector<StepGroupExecInfoPtr> ExecutionsOf(const Context& sc, int64_t group_id) {
  std::vector<StepGroupExecInfoPtr> out;
  if (!sc.StepGroupInfos) return out;
  for (auto& info : sc.StepGroupInfos->All()) {
    if (info && info->step_group_test_case_id == group_id) out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a->tree_id < b->tree_id; });
  return out;
}

// The host step of one more instance of a group: named by the runner, else a calling step not
// yet claimed by an execution of the group (inside a loaded group first, then in the case),
// else the group's first calling step even though it is claimed.
Result<int64_t> NestedHostStep(const Env& env, int64_t group_id, const std::string& host_name) {
  if (auto id = HostFromName(host_name)) return *id;
  std::set<int64_t> claimed;
  for (const auto& info : ExecutionsOf(env.sc, group_id)) claimed.insert(info->host_step_id);
  if (env.sc.StepGroupInfos) {
    auto all = env.sc.StepGroupInfos->All();
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a->tree_id < b->tree_id; });
    for (const auto& info : all) {
      if (!info->step_entities || !info->step_order) continue;
      for (int64_t step : *info->step_order) {
        auto it = info->step_entities->find(step);
        if (it == info->step_entities->end() || !it->second) continue;
        const auto& e = *it->second;
        if (e.type == "STEP_GROUP" && e.step_group_id == group_id && !claimed.count(e.id)) {
          env.logger.Debug("Found nested host step via step entities scan",
                           log::Int("hostStepId", e.id), log::String("inTree", info->tree_id));
          return e.id;
        }
      }
    }
  }
  std::optional<int64_t> first;
  {
    auto lock = env.sc.StepGroups.Maps();
    auto all = env.sc.StepGroupAllHostSteps.find(group_id);
    if (all != env.sc.StepGroupAllHostSteps.end()) {
      for (int64_t step : all->second) {
        if (!claimed.count(step)) {
          first = step;
          break;
        }
      }
    }
  }
  if (first) {
    env.logger.Debug("Found unclaimed host step from main test case",
                     log::Int("hostStepId", *first), log::Int("stepGroupId", group_id));
    return *first;
  }
  if (auto mapped = StepMapEntry(env.sc, group_id)) return *mapped;
  return Failf("step group {} not found in any loaded step group entities or host step list",
               group_id);
}

LoadSubtreeResponse Reply(int64_t group_id, const std::string& effective_tree) {
  return LoadSubtreeResponse{
      .file_paths = {btrunner::StepGroupFilePath(group_id), std::string(kElementsFile)},
      .tree_ids = {DefaultTreeID(group_id)},
      .instance_id = effective_tree,
  };
}

// One more instance of a group that is converted and registered already.
Result<LoadSubtreeResponse> ReuseInstance(const Env& env, const LoadSubtreeRequest& req,
                                          const std::string& effective_tree,
                                          const std::vector<StepGroupExecInfoPtr>& executions) {
  const std::string default_tree = DefaultTreeID(req.id);
  const auto named_host = HostFromName(req.host_step_name);
  // The execution under the default tree is the one the others derive from. It takes the
  // instance in (alias) only while no other execution shares its row, and only for the host
  // step it was made for: a second calling step must not write into the first one's row.
  StepGroupExecInfoPtr base;
  for (const auto& info : executions) {
    if (info->tree_id == default_tree) base = info;
  }
  if (!base) base = executions.front();
  bool shared_row = false;
  for (const auto& info : executions) {
    if (info != base && info->result_id == base->result_id) shared_row = true;
  }
  if (base->host_test_case_result_id == env.sc.TestCaseResultID && base->tree_id == default_tree &&
      !shared_row && (!named_host || *named_host == base->host_step_id)) {
    auto alias = std::make_shared<StepGroupExecInfo>(*base);
    alias->tree_id = effective_tree;
    env.sc.StepGroupInfos->Put(effective_tree, alias);
    env.logger.Info("Aliased pre-populated step group info for instance",
                    log::Int("resultId", base->result_id),
                    log::String("effectiveTreeId", effective_tree),
                    log::Bool("isDataDriven", base->is_data_driven));
    return Reply(req.id, effective_tree);
  }

  auto host = NestedHostStep(env, req.id, req.host_step_name);
  if (!host) return Fail(Error::Wrap(host.error(), "finding nested host step for instance reuse"));
  env.logger.Info("Step group instance reuse detected", log::Int("stepGroupId", req.id),
                  log::String("instanceId", req.instance_id),
                  log::String("hostStepName", req.host_step_name),
                  log::Int("nestedHostStepId", *host));
  const std::string uuid = env.NewUUID();
  auto result_id = CreateResultRow(env, *host, uuid);
  if (!result_id) {
    return Fail(Error::Wrap(result_id.error(), "creating step group result for instance reuse"));
  }
  auto info = std::make_shared<StepGroupExecInfo>();
  info->tree_id = effective_tree;
  info->step_group_test_case_id = req.id;
  info->result_id = *result_id;
  info->step_group_step_result_uuid = uuid;
  info->host_step_id = *host;
  info->host_test_case_result_id = env.sc.TestCaseResultID;
  info->is_data_driven = base->is_data_driven;
  info->step_entities = base->step_entities;
  info->step_order = base->step_order;
  if (info->is_data_driven) {
    auto ids = CreateIterations(env, *result_id, uuid);
    if (ids) {
      info->iteration_result_ids = std::move(*ids);
    } else {
      env.logger.Warn("Failed to create DD iteration results for instance reuse",
                      log::Err(ids.error()));
    }
  }
  env.sc.StepGroupInfos->Put(effective_tree, info);
  env.logger.Debug("Created step group result for instance reuse", log::Int("resultId", *result_id),
                   log::String("effectiveTreeId", effective_tree));
  return Reply(req.id, effective_tree);
}

// The payload the runner converts, with the add-on steps rewritten and the manifest that goes
// with them.
Result<std::pair<std::string, btaddon::Manifest>> BuildConverterInput(const Env& env,
                                                                      int64_t group_id,
                                                                      const GroupEntity& entity,
                                                                      const std::string& steps) {
  btaddon::Manifest manifest = env.sc.AddonsManifestMap;
  std::string converted = steps;
  if (auto list = json::SplitArray(steps); !list) {
    env.logger.Warn("addon step rewrite: unmarshal failed, sending raw steps to converter",
                    log::Err(list.error()));
  } else {
    auto entries = btaddon::CollectFromSteps(*list, &env.logger);
    if (!entries.empty()) {
      // The run's own entries win; its map is never changed.
      for (auto& [id, e] : btaddon::BuildManifestMap(entries)) manifest.emplace(id, e);
    }
    auto rewritten = btaddon::RewriteStepSlice(*list);
    if (!rewritten) return Fail(Error::Wrap(rewritten.error(), "rewriting addon steps"));
    if (rewritten->changed) converted = JoinArray(rewritten->steps);
  }
  json::Writer w;
  w.BeginObject().Member("id", group_id).Member("name", entity.name);
  w.Key("steps").Raw(converted);
  w.Key("testDataProfileEntity");
  if (entity.profile.empty()) {
    w.Null();
  } else {
    w.Raw(entity.profile);
  }
  w.Key("testDataId");
  entity.test_data_id ? w.Int(*entity.test_data_id) : w.Null();
  w.Key("testDataIndex");
  entity.test_data_index ? w.Int(*entity.test_data_index) : w.Null();
  w.Member("testDataSetName", entity.test_data_set_name);
  const auto& es = env.sc.ExecutionSettings;
  const bool recovery = es && es->recovery_action == "Run_Next_Step";
  const bool prereq = es && es->on_step_pre_requisite_fail == "Run_Next_Step";
  if (recovery || prereq) {
    w.Key("executionSettings").BeginObject();
    if (recovery) w.Member("recoveryAction", "Run_Next_Step");
    if (prereq) w.Member("onStepPreRequisiteFail", "Run_Next_Step");
    w.EndObject();
  }
  w.EndObject();
  auto payload = w.Finish();
  if (!payload) return Fail(Error::Wrap(payload.error(), "marshaling step group payload"));
  return std::pair{std::move(*payload), std::move(manifest)};
}

Result<LoadSubtreeResponse> Load(const Env& env, const LoadSubtreeRequest& req) {
  const std::string default_tree = DefaultTreeID(req.id);
  const std::string effective_tree = req.instance_id.empty() ? default_tree : req.instance_id;

  if (!req.instance_id.empty() && GroupFileExists(req.worktree_path, req.id)) {
    auto executions = ExecutionsOf(env.sc, req.id);
    if (!executions.empty()) return ReuseInstance(env, req, effective_tree, executions);
  }

  std::optional<int64_t> host = HostFromName(req.host_step_name);
  if (!host) host = StepMapEntry(env.sc, req.id);
  if (!host) return Failf("step group {} not found in parent test case step map", req.id);

  const std::string uuid = env.NewUUID();
  auto result_id = CreateResultRow(env, *host, uuid);
  if (!result_id) return Fail(Error::Wrap(result_id.error(), "creating step group result"));

  auto entity = LoadEntity(env, req.id, *host, *result_id);
  if (!entity) return Fail(Error::Wrap(entity.error(), "loading step group entity"));
  std::vector<int64_t> iterations;
  if (entity->is_data_driven) {
    iterations = ResolveIterations(env, *entity, req.id, *host, *result_id, uuid);
  }
  if (EmptySteps(entity->test_steps)) {
    return Failf("step group {} has no test steps (testSteps is null or empty)", req.id);
  }
  const std::string steps = FilterForPlatform(env, entity->test_steps);

  StepGroupExecInfo info;
  info.tree_id = effective_tree;
  info.step_group_test_case_id = req.id;
  info.result_id = *result_id;
  info.step_group_step_result_uuid = uuid;
  info.host_step_id = *host;
  info.host_test_case_result_id = env.sc.TestCaseResultID;
  info.is_data_driven = entity->is_data_driven;
  info.iteration_result_ids = std::move(iterations);
  RecordExecution(env, std::move(info), steps);
  RegisterNested(env, steps);

  if (env.sc.OnChildDebugPoints && !entity->debug_points.empty()) {
    env.logger.Info("Seeding step group debug points", log::Int("stepGroupId", req.id),
                    log::Json("debugPoints", nlohmann::json(entity->debug_points)));
    env.sc.OnChildDebugPoints(entity->debug_points);
  }

  auto input = BuildConverterInput(env, req.id, *entity, steps);
  if (!input) return Fail(input.error());
  if (env.sc.Converter == nullptr) {
    return Fail(Error::Wrap(Error::New("no zelta converter"), "converting step group to zelta"));
  }
  auto imported = env.sc.Converter->ImportStepGroup(
      env.ctx, btrunner::ImportTarget{env.sc.BTClient.get(), env.sc.SessionID}, req.id,
      input->second, input->first);
  if (!imported) return Fail(Error::Wrap(imported.error(), "converting step group to zelta"));
  const std::string file = btrunner::StepGroupFilePath(req.id);
  env.logger.Info("Step group loaded and converted", log::String("zeltaFile", file),
                  log::String("effectiveTreeId", effective_tree));
  return Reply(req.id, effective_tree);
}

// Absent and null members keep their defaults; a member of another type fails the body.
std::optional<LoadSubtreeRequest> DecodeRequest(std::string_view text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !(v.is_object() || v.is_null())) return std::nullopt;
  LoadSubtreeRequest r;
  if (v.is_null()) return r;
  for (auto [key, out] :
       {std::pair{"type", &r.type}, std::pair{"worktreePath", &r.worktree_path},
        std::pair{"instanceId", &r.instance_id}, std::pair{"hostStepName", &r.host_step_name}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = v.find("id"); it != v.end() && !it->is_null()) {
    auto id = json::ReadInt(*it);
    if (!id) return std::nullopt;
    r.id = *id;
  }
  return r;
}

}  // namespace

std::string DefaultTreeID(int64_t step_group_id) {
  return fmt::format("stepgroup-{}", step_group_id);
}

std::string Encode(const LoadSubtreeResponse& r) {
  json::Writer w;
  w.BeginObject().Key("filePaths").BeginArray();
  for (const auto& f : r.file_paths) w.String(f);
  w.EndArray();
  if (!r.tree_ids.empty()) {
    w.Key("treeIds").BeginArray();
    for (const auto& t : r.tree_ids) w.String(t);
    w.EndArray();
  }
  if (!r.instance_id.empty()) w.Member("instanceId", r.instance_id);
  w.EndObject();
  return w.Finish().value();
}

Result<LoadSubtreeResponse> LoadStepGroup(const ::corvalt::Context& ctx, Context& sc,
                                          const LoadSubtreeRequest& request,
                                          const log::Logger& logger, const LoaderOptions& options) {
  if (!sc.WebappClient) return Failf("no web application client");
  // The runner asks for one group at a time in a session; should two requests of one case
  // overlap all the same, the second waits, so both never claim the same host step or row.
  StepGroupGuard::Turn turn(sc.StepGroups);
  const Env env{ctx, sc, logger, options};
  return Load(env, request);
}

void PrePopulateStepGroupInfos(const ::corvalt::Context& ctx, Context& sc,
                               const std::string& worktree_path, const log::Logger& logger,
                               const LoaderOptions& options) {
  if (!sc.StepGroupInfos || !sc.WebappClient) return;
  StepGroupGuard::Turn turn(sc.StepGroups);
  // Groups that the pass registers bring their nested groups into the step map; those are
  // taken in the same pass (their files come with the case's conversion too), until no new
  // group turns up.
  std::set<int64_t> visited;
  for (;;) {
    std::vector<std::pair<int64_t, int64_t>> pending;
    {
      auto lock = sc.StepGroups.Maps();
      for (const auto& [group, host] : sc.StepGroupStepMap) {
        if (visited.insert(group).second) pending.emplace_back(group, host);
      }
    }
    if (pending.empty()) return;
    for (const auto& [group, host] : pending) {
      if (ctx.Done()) return;
      if (!GroupFileExists(worktree_path, group)) continue;
      if (sc.StepGroupInfos->FindByTestCaseID(group)) continue;
      const std::string tree = DefaultTreeID(group);
      const log::Logger group_logger =
          logger.With({log::Int("stepGroupId", group), log::String("treeId", tree)});
      const Env env{ctx, sc, group_logger, options};
      const std::string uuid = env.NewUUID();
      auto result_id = CreateResultRow(env, host, uuid);
      if (!result_id) {
        group_logger.Warn("Failed to pre-create step group result", log::Err(result_id.error()));
        continue;
      }
      group_logger.Debug("Pre-created step group result for DD iteration",
                         log::Int("stepGroupResultId", *result_id));
      auto entity = LoadEntity(env, group, host, *result_id);
      if (!entity) {
        group_logger.Warn("Failed to load step group entity for pre-population",
                          log::Err(entity.error()));
        continue;
      }
      std::vector<int64_t> iterations;
      if (entity->is_data_driven) {
        iterations = ResolveIterations(env, *entity, group, host, *result_id, uuid);
      }
      StepGroupExecInfo info;
      info.tree_id = tree;
      info.step_group_test_case_id = group;
      info.result_id = *result_id;
      info.step_group_step_result_uuid = uuid;
      info.host_step_id = host;
      info.host_test_case_result_id = sc.TestCaseResultID;
      info.is_data_driven = entity->is_data_driven;
      info.iteration_result_ids = std::move(iterations);
      RecordExecution(env, std::move(info), entity->test_steps);
      RegisterNested(env, entity->test_steps);
    }
  }
}

net::HandlerFunc Handler(std::shared_ptr<const Registry> registry, const log::Logger& logger,
                         LoaderOptions options) {
  return [registry, logger, options](net::Request& req, net::ResponseWriter& w) {
    if (!httpx::RequireMethod(w, req, "POST")) return;
    auto body = httpx::ReadFirstJSONValue(req, kMaxLoadBody);
    std::optional<LoadSubtreeRequest> in;
    if (body) in = DecodeRequest(*body);
    if (!in) {
      logger.Warn("Invalid load-subtree request body",
                  log::String("error", body ? "malformed request" : body.error().Message()));
      net::WriteError(w, "invalid request body", 400);
      return;
    }
    if (in->type != kStepGroupType) {
      logger.Warn("Unsupported subtree type", log::String("type", in->type));
      net::WriteError(w, fmt::format("unsupported type: {}", in->type), 400);
      return;
    }
    if (in->worktree_path.empty() || in->id == 0) {
      net::WriteError(w, "worktreePath and id are required", 400);
      return;
    }
    auto sc = registry->RequireContext(w, in->worktree_path);
    if (!sc) return;
    const log::Logger load_logger = sc->Logger.With(
        {log::Int("stepGroupId", in->id), log::String("worktreePath", in->worktree_path)});
    // A runner that gives up waiting must not abandon a load half-way through the web
    // application's records.
    auto load_ctx = ::corvalt::Context::Background().WithTimeout(options.load_budget);
    auto reply = LoadStepGroup(load_ctx.ctx, *sc, *in, load_logger, options);
    load_ctx.cancel();
    if (!reply) {
      load_logger.Error("Failed to load step group", log::Err(reply.error()));
      net::WriteError(w, reply.error().Message(), 500);
      return;
    }
    httpx::WriteJSON(w, 200, [&](json::Writer& jw) { jw.Raw(Encode(*reply)); });
  };
}

}  // namespace corvalt::agent::subtree
