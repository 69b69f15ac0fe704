// Live notifications of the bridge: mapping of the streamer's rows and the case records, the
// overlay of skipped and acknowledged steps, the order-key sort, snapshots, the live streams
// and the consumer of the runner's debug events.
#include <google/protobuf/util/json_util.h>

#include <algorithm>

#include "corvalt-agent/internal/debugger/bridge.h"
#include "corvalt-agent/internal/stepresult/record.h"
#include "foundation/json/number.h"
#include "models/AutoHealActionType.pb.h"
#include "models/AutoHealType.pb.h"
#include "models/ElementSearchNotificationDTO.pb.h"
#include "models/LocatorType.pb.h"
#include "models/TestCaseResultNotificationDTO.pb.h"
#include "models/TestStepStatusNotificationDTO.pb.h"

namespace corvalt::agent::debugger {

namespace {

std::vector<int64_t> SortedSteps(const std::unordered_set<int64_t>& s) {
  std::vector<int64_t> out(s.begin(), s.end());
  std::sort(out.begin(), out.end());
  return out;
}

// A 64-bit value of an optional member; a member of another type fails the whole mapping.
bool Int64At(const nlohmann::json& o, const char* key, std::optional<int64_t>& out) {
  auto v = json::ReadIntMember(o, key);
  if (!v) return false;
  if (*v) out = **v;
  return true;
}

bool StringMember(const nlohmann::json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

template <typename Enum, typename Parse>
Enum EnumByName(const std::string& name, Parse parse) {
  Enum v{};
  if (!parse(name, &v)) return Enum{};
  return v;
}

proto::AutoHealStatus HealStatus(const std::string& s) {
  return s == "FAILURE" ? proto::AUTO_HEAL_FAILURE : proto::AUTO_HEAL_SUCCESS;
}

}  // namespace

std::optional<proto::AutoHealedStepResultDTO> ToAutoHealDTO(
    const stepresult::TestCaseStepResult& row) {
  if (!row.auto_heal_metadata) return std::nullopt;
  const auto& meta = *row.auto_heal_metadata;
  const std::string& state = !row.conditional_result.empty() ? row.conditional_result : row.result;
  if (state != "RUNNING" && !stepresult::AutoHealMetaResolved(meta)) return std::nullopt;
  if (!meta.is_object()) return std::nullopt;
  proto::AutoHealedStepResultDTO dto;
  std::string uuid, status;
  if (!StringMember(meta, "stepResultUuid", uuid) || !StringMember(meta, "status", status)) {
    return std::nullopt;
  }
  dto.set_stepresultuuid(uuid);
  dto.set_status(HealStatus(status));
  auto he = meta.find("healedElements");
  if (he != meta.end() && !he->is_null()) {
    if (!he->is_object()) return std::nullopt;
    for (const auto& [key, el] : he->items()) {
      if (el.is_null()) {
        (*dto.mutable_healedelements())[key];
        continue;
      }
      if (!el.is_object()) return std::nullopt;
      std::optional<int64_t> element_id, heal_duration, tc_result_id;
      std::string heal_type, action_type, orig_value, orig_type, healed_value, healed_type, st;
      if (!Int64At(el, "elementId", element_id) || !Int64At(el, "healDuration", heal_duration) ||
          !Int64At(el, "testCaseResultId", tc_result_id) ||
          !StringMember(el, "healType", heal_type) ||
          !StringMember(el, "actionType", action_type) ||
          !StringMember(el, "originalLocatorValue", orig_value) ||
          !StringMember(el, "originalLocatorType", orig_type) ||
          !StringMember(el, "healedLocatorValue", healed_value) ||
          !StringMember(el, "healedLocatorType", healed_type) || !StringMember(el, "status", st)) {
        return std::nullopt;
      }
      bool learned = false;
      if (auto it = el.find("isLearned"); it != el.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::nullopt;
        learned = it->get<bool>();
      }
      proto::AutoHealedElement out;
      if (element_id) out.set_elementid(*element_id);
      out.set_healtype(EnumByName<proto::AutoHealType>(heal_type, proto::AutoHealType_Parse));
      out.set_actiontype(
          EnumByName<proto::AutoHealActionType>(action_type, proto::AutoHealActionType_Parse));
      out.set_originallocatorvalue(orig_value);
      out.set_originallocatortype(
          EnumByName<proto::LocatorType>(orig_type, proto::LocatorType_Parse));
      out.set_healedlocatorvalue(healed_value);
      out.set_healedlocatortype(
          EnumByName<proto::LocatorType>(healed_type, proto::LocatorType_Parse));
      if (heal_duration) out.set_healduration(*heal_duration);
      out.set_status(HealStatus(st));
      if (tc_result_id) out.set_testcaseresultid(*tc_result_id);
      out.set_islearned(learned);
      (*dto.mutable_healedelements())[key] = std::move(out);
    }
  }
  return dto;
}

proto::TestStepResultDTO ToStepResultDTO(const stepresult::TestCaseStepResult& row) {
  proto::TestStepResultDTO d;
  std::optional<int64_t> meta_step;
  if (row.metadata && row.metadata->test_step && row.metadata->test_step->id) {
    meta_step = *row.metadata->test_step->id;
  }
  d.set_stepid(row.step_id != 0 ? row.step_id : meta_step.value_or(0));
  d.set_uuid(row.uuid.str());
  d.set_message(row.message);
  d.set_errortype(row.error_type);
  d.set_parentresultuuid(row.parent_result_uuid.str());
  d.set_stepgroupresultuuid(row.step_group_result_uuid);
  d.set_screenshotname(row.screenshot_name);
  d.set_resulttype(row.result_type);
  d.set_result(row.result);
  d.set_conditionalresult(row.conditional_result);
  if (row.error_code) d.set_errorcode(int32_t(*row.error_code));
  if (row.duration) d.set_duration(*row.duration);
  if (row.test_case_result_id) d.set_testcaseresultid(*row.test_case_result_id);
  if (row.env_run_id) d.set_envrunid(*row.env_run_id);
  d.mutable_metadata()->mutable_teststep()->set_id(meta_step.value_or(row.step_id));
  if (auto heal = ToAutoHealDTO(row)) *d.mutable_autohealmetadata() = std::move(*heal);
  if (row.field_definition_details) {
    google::protobuf::util::JsonParseOptions opts;
    opts.ignore_unknown_fields = true;
    for (const auto& [key, raw] : *row.field_definition_details) {
      proto::ElementPropertiesEntity e;
      if (raw.empty() || !google::protobuf::util::JsonStringToMessage(raw, &e, opts).ok()) {
        continue;
      }
      (*d.mutable_fielddefinitiondetails())[key] = std::move(e);
    }
  }
  return d;
}

mervana::ResultConstant ResultConstantOf(std::string_view text) {
  if (text == "SUCCESS") return mervana::SUCCESS;
  if (text == "FAILURE") return mervana::FAILURE;
  if (text == "QUEUED") return mervana::QUEUED;
  if (text == "STOPPED") return mervana::STOPPED;
  if (text == "PAUSED") return mervana::PAUSED;
  if (text == "RUNNING") return mervana::RUNNING;
  return mervana::NOT_EXECUTED;
}

proto::TestCaseResult ToTestCaseResult(const result::TestCaseResult& r) {
  proto::TestCaseResult w;
  w.set_id(r.ID);
  w.set_testcaseid(r.TestCaseID);
  w.set_testcasename(r.TestCaseName);
  w.set_groupid(r.GroupID);
  w.set_envrunid(r.EnvRunID);
  w.set_message(r.Message);
  w.set_testdatasetname(r.TestDataSetName);
  if (r.GroupResultID) w.set_groupresultid(*r.GroupResultID);
  if (r.ParentID) w.set_parentid(*r.ParentID);
  if (r.ErrorCode) w.set_errorcode(int32_t(*r.ErrorCode));
  if (r.Duration) w.set_duration(*r.Duration);
  if (r.TestDataID) w.set_testdataid(*r.TestDataID);
  if (r.IsStepGroup) w.set_isstepgroup(*r.IsStepGroup);
  if (r.DataDriven) w.set_datadriven(*r.DataDriven);
  w.set_result(ResultConstantOf(r.Result));
  return w;
}

// ---------------------------------------------------------------------------------------------
// Order keys

OrderKeys BuildOrderKeys(const std::unordered_map<int64_t, int64_t>& step_order,
                         const stepresult::StepGroupInfoMap* sg_infos) {
  OrderKeys keys;
  for (const auto& [id, pos] : step_order) keys[id] = {pos};
  if (!sg_infos) return keys;
  auto groups = sg_infos->All();
  for (size_t pass = 0; pass < groups.size(); ++pass) {
    bool added = false;
    for (const auto& g : groups) {
      if (!g || !g->step_order) continue;
      auto host = keys.find(g->host_step_id);
      if (host == keys.end()) continue;
      const std::vector<int64_t> host_key = host->second;  // copy: the map may rehash
      const auto& order = *g->step_order;
      for (size_t k = 0; k < order.size(); ++k) {
        if (keys.count(order[k])) continue;
        auto key = host_key;
        key.push_back(int64_t(k));
        keys.emplace(order[k], std::move(key));
        added = true;
      }
    }
    if (!added) break;
  }
  return keys;
}

void SortByOrderKeys(std::vector<proto::TestStepResultDTO>& list, const OrderKeys& keys) {
  std::stable_sort(list.begin(), list.end(),
                   [&](const proto::TestStepResultDTO& a, const proto::TestStepResultDTO& b) {
                     auto ka = keys.find(a.stepid());
                     auto kb = keys.find(b.stepid());
                     if (ka == keys.end()) return false;
                     if (kb == keys.end()) return true;
                     return std::lexicographical_compare(ka->second.begin(), ka->second.end(),
                                                         kb->second.begin(), kb->second.end());
                   });
}

void Bridge::SortByStepOrder(std::vector<proto::TestStepResultDTO>& list) const {
  std::unordered_map<int64_t, int64_t> order;
  std::shared_ptr<stepresult::StepGroupInfoMap> infos;
  {
    std::lock_guard lock(mu_);
    order = step_order_;
    infos = sg_infos_;
  }
  if (order.empty()) return;
  SortByOrderKeys(list, BuildOrderKeys(order, infos.get()));
}

// ---------------------------------------------------------------------------------------------
// Step notifications

void Bridge::PublishStepResults(int64_t test_case_id,
                                const std::vector<stepresult::TestCaseStepResult>& rows) {
  std::shared_ptr<stepresult::StepGroupInfoMap> infos;
  {
    std::lock_guard lock(mu_);
    infos = sg_infos_;
  }
  std::unordered_map<int64_t, stepresult::StepGroupExecInfoPtr> host_map;
  if (infos) {
    for (const auto& g : infos->All()) {
      if (g) host_map[g->host_step_id] = g;
    }
  }
  std::vector<proto::TestStepResultDTO> list;
  list.reserve(rows.size());
  for (const auto& row : rows) {
    // Only the case's own tree and its step groups' trees are shown.
    if (!row.source_tree_id.empty() && row.source_tree_id.rfind("stepgroup-", 0) != 0) continue;
    auto d = ToStepResultDTO(row);
    if (!row.source_tree_id.empty() && infos) {
      if (auto info = infos->Get(row.source_tree_id)) {
        d.set_stepgroupresultuuid(info->step_group_step_result_uuid);
        if (info->step_entities) {
          auto it = info->step_entities->find(d.stepid());
          if (it != info->step_entities->end() && it->second && it->second->parent_id) {
            d.set_parentid(*it->second->parent_id);
          }
        }
      }
    }
    if (auto host = stepresult::StepGroupInfoMap::HostInfoFor(infos.get(), row, &host_map)) {
      d.set_uuid(host->step_group_step_result_uuid);
      d.set_stepgrouptestcaseresultid(host->result_id);
    }
    list.push_back(std::move(d));
  }
  PublishWithSkips(test_case_id, std::move(list));
}

void Bridge::PublishWithSkips(int64_t test_case_id, std::vector<proto::TestStepResultDTO> in) {
  std::unordered_set<int64_t> with_result;
  for (const auto& d : in) {
    if (!d.result().empty()) with_result.insert(d.stepid());
  }
  std::vector<proto::TestStepResultDTO> list;
  list.reserve(in.size());
  std::unordered_set<int64_t> noted;
  for (auto& d : in) {
    // A placeholder that a real result of the same step superseded.
    if (d.result().empty() && with_result.count(d.stepid())) continue;
    noted.insert(d.stepid());
    list.push_back(std::move(d));
  }
  std::vector<int64_t> skipped, acked, points;
  int64_t tc_result_id = 0;
  {
    std::lock_guard lock(mu_);
    skipped = SortedSteps(skipped_steps_);
    acked = SortedSteps(acked_steps_);
    points = DebugPointsLocked();
    tc_result_id = tc_result_id_;
  }
  auto make = [&](int64_t id, const char* result) {
    proto::TestStepResultDTO d;
    d.set_stepid(id);
    d.set_result(result);
    d.set_testcaseresultid(tc_result_id);
    d.mutable_metadata()->mutable_teststep()->set_id(id);
    return d;
  };
  for (int64_t id : skipped) {
    if (noted.count(id)) {
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->stepid() == id) {
          *it = make(id, "NOT_EXECUTED");
          break;
        }
      }
    } else {
      list.push_back(make(id, "NOT_EXECUTED"));
      noted.insert(id);
    }
  }
  for (int64_t id : acked) {
    if (noted.count(id)) continue;
    list.push_back(make(id, "SUCCESS"));
    noted.insert(id);
  }
  SortByStepOrder(list);
  proto::TestStepStatusNotificationDTO n;
  n.set_from("corvalt_web");
  n.set_type("cv_debug_status_1");
  n.set_testcaseid(test_case_id);
  for (int64_t id : points) n.add_debugpoints(id);
  for (auto& d : list) *n.add_livestepresults() = std::move(d);
  PublishStep(n);
}

void Bridge::RepublishStepSnapshot() {
  auto snap = StepSnapshot();
  if (!snap) {
    PublishWithSkips(launch_.testcaseid(), {});
    return;
  }
  std::vector<proto::TestStepResultDTO> list(snap->livestepresults().begin(),
                                             snap->livestepresults().end());
  PublishWithSkips(snap->testcaseid(), std::move(list));
}

// ---------------------------------------------------------------------------------------------
// Case notifications

void Bridge::PublishCaseResult(const result::TestCaseResult* record) {
  if (!record) return;
  proto::TestCaseResultNotificationDTO n;
  n.set_from("corvalt_web");
  n.set_type("cv_24");
  *n.mutable_testcaseresult() = ToTestCaseResult(*record);
  PublishCase(n);
}

void Bridge::PublishCaseRunning(const result::TestCaseResult* record) {
  if (!record) return;
  proto::TestCaseResultNotificationDTO n;
  n.set_from("corvalt_web");
  n.set_type("cv_24");
  *n.mutable_testcaseresult() = ToTestCaseResult(*record);
  n.mutable_testcaseresult()->set_result(mervana::RUNNING);
  PublishCase(n);
}

void Bridge::PublishCaseStatus(mervana::ResultConstant code) {
  std::shared_ptr<const proto::TestCaseResultNotificationDTO> snap;
  {
    std::lock_guard lock(mu_);
    snap = case_snap_;
  }
  if (!snap || !snap->has_testcaseresult()) return;
  proto::TestCaseResultNotificationDTO copy = *snap;
  copy.mutable_testcaseresult()->set_result(code);
  PublishCase(copy);
}

// ---------------------------------------------------------------------------------------------
// Publication and snapshots

void Bridge::PublishStep(const proto::TestStepStatusNotificationDTO& n) {
  {
    std::lock_guard lock(mu_);
    step_snap_ = std::make_shared<const proto::TestStepStatusNotificationDTO>(n);
  }
  pub_->PublishStep(n);
}

void Bridge::PublishCase(const proto::TestCaseResultNotificationDTO& n) {
  {
    std::lock_guard lock(mu_);
    case_snap_ = std::make_shared<const proto::TestCaseResultNotificationDTO>(n);
  }
  pub_->PublishCase(n);
}

void Bridge::PublishElement(const proto::ElementSearchNotificationDTO& n) {
  pub_->PublishElement(n);
}

std::shared_ptr<const proto::TestStepStatusNotificationDTO> Bridge::StepSnapshot() const {
  std::lock_guard lock(mu_);
  return step_snap_;
}

std::shared_ptr<const proto::TestCaseResultNotificationDTO> Bridge::CaseSnapshot() const {
  std::lock_guard lock(mu_);
  return case_snap_;
}

// ---------------------------------------------------------------------------------------------
// Live streams

namespace {

template <typename T>
Status Pump(const Context& ctx, NoticeQueue<T>& q, std::shared_ptr<const T> snap,
            const std::function<Status(const T&)>& send) {
  if (snap) {
    if (auto st = send(*snap); !st) return st;
  }
  for (;;) {
    auto item = q.Pop(ctx);
    if (!item) return Ok();  // the bridge closed, or the client went away
    if (auto st = send(*item); !st) return st;
  }
}

}  // namespace

Status Bridge::StreamSteps(
    const Context& ctx,
    const std::function<Status(const proto::TestStepStatusNotificationDTO&)>& send) {
  log_.Debug("test step live results stream opened");
  return Pump(ctx, step_ch_, StepSnapshot(), send);
}

Status Bridge::StreamCases(
    const Context& ctx,
    const std::function<Status(const proto::TestCaseResultNotificationDTO&)>& send) {
  log_.Debug("test case live results stream opened");
  return Pump(ctx, case_ch_, CaseSnapshot(), send);
}

Status Bridge::StreamElements(
    const Context& ctx,
    const std::function<Status(const proto::ElementSearchNotificationDTO&)>& send) {
  log_.Debug("element search stream opened");
  return Pump<proto::ElementSearchNotificationDTO>(ctx, element_ch_, nullptr, send);
}

// ---------------------------------------------------------------------------------------------
// Debug-event consumer

void Consume(const Context& ctx, rpc::ClientStream<btagent::DebugEvent>& stream, Bridge& bridge,
             const log::Logger& logger) {
  auto log = logger.Named("debug-consumer");
  for (;;) {
    btagent::DebugEvent e;
    auto got = stream.Receive(e);
    if (!got) {
      if (!ctx.Done()) log.Warn("debug event stream ended with error", log::Err(got.error()));
      break;
    }
    if (!*got) break;
    switch (e.kind()) {
      case btagent::DebugEvent::KIND_PAUSED:
        bridge.MarkPaused(e.step_id());
        log.Info("execution paused", log::Int("stepId", e.step_id()),
                 log::String("reason", e.pause_reason()));
        break;
      case btagent::DebugEvent::KIND_STEP_RESULT: {
        if (e.payload().empty()) break;
        proto::TestStepStatusNotificationDTO n;
        if (!n.ParseFromString(e.payload())) {
          log.Warn("invalid step result payload", log::String("error", "malformed message"));
          break;
        }
        bridge.PublishStep(n);
        break;
      }
      case btagent::DebugEvent::KIND_CASE_RESULT: {
        if (e.payload().empty()) break;
        proto::TestCaseResultNotificationDTO n;
        if (!n.ParseFromString(e.payload())) {
          log.Warn("invalid case result payload", log::String("error", "malformed message"));
          break;
        }
        bridge.PublishCase(n);
        break;
      }
      case btagent::DebugEvent::KIND_ELEMENT_SEARCH: {
        if (e.payload().empty()) break;
        proto::ElementSearchNotificationDTO n;
        if (!n.ParseFromString(e.payload())) {
          log.Warn("invalid element search payload", log::String("error", "malformed message"));
          break;
        }
        bridge.PublishElement(n);
        break;
      }
      case btagent::DebugEvent::KIND_DEBUG_POINTS:
        log.Debug("debug points updated", log::Int("stepId", e.step_id()));
        break;
      default:
        log.Debug("ignoring debug event",
                  log::String("kind", btagent::DebugEvent::Kind_Name(e.kind())));
        break;
    }
  }
  stream.Close();
}

}  // namespace corvalt::agent::debugger
