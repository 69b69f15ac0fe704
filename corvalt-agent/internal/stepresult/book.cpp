#include "corvalt-agent/internal/stepresult/book.h"

#include <chrono>

#include "corvalt-agent/internal/highlight/highlight.h"
#include "corvalt-agent/internal/stepresult/testdata.h"
#include "foundation/json/json.h"

namespace corvalt::agent::stepresult {

ResultBook::ResultBook(BookConfig config) : cfg_(std::move(config)) {}

EpochMillis ResultBook::EventTime(const btagent::ExecutionEvent& event) const {
  if (event.has_timestamp()) {
    // Milliseconds straight from the seconds and nanoseconds: no detour through the clock's
    // nanoseconds, whose range ends in 1677 and 2262. Nanoseconds outside 0..999,999,999 or
    // seconds past what milliseconds hold are refused for the local clock, with a warning.
    const auto& ts = event.timestamp();
    int64_t ms = 0;
    if (ts.nanos() >= 0 && ts.nanos() <= 999'999'999 &&
        !__builtin_mul_overflow(ts.seconds(), int64_t{1000}, &ms) &&
        !__builtin_add_overflow(ms, int64_t{ts.nanos() / 1'000'000}, &ms)) {
      return EpochMillis::FromMillis(ms);
    }
    if (cfg_.mapping.logger) {
      cfg_.mapping.logger->Warn("Event timestamp out of range, using the local clock",
                                log::Int("seconds", ts.seconds()), log::Int("nanos", ts.nanos()));
    }
  }
  const Env* env = cfg_.mapping.env;
  return EpochMillis(env && env->now ? env->now() : std::chrono::system_clock::now());
}

bool ResultBook::ScreenshotEnabled(std::string_view option, const StepEntityLite* entity,
                                   bool failed) {
  if (option == "NONE") return false;
  if (option == "FAILED_STEPS") return failed;
  if (option == "HONOR_STEP_LEVEL_SETTINGS") {
    if (!entity || !entity->step_level_screenshot) return true;
    if (*entity->step_level_screenshot == "NO_SCREENSHOT") return false;
    if (*entity->step_level_screenshot == "STEP_FAILURE") return failed;
    return true;
  }
  return true;
}

std::optional<PreparedRow> ResultBook::PrepareStarted(const btagent::ExecutionEvent& ev) const {
  if (!ev.has_data()) return std::nullopt;
  const auto& d = ev.data();
  if (!ShouldUploadNode(d.node_type())) return std::nullopt;
  auto step_id = ExtractStepID(d.node_name());
  if (!step_id) return std::nullopt;
  PreparedRow p;
  p.step_id = step_id;
  p.entity = cfg_.lookup ? cfg_.lookup(*step_id, d.source_tree_id()) : nullptr;
  p.event_time = EventTime(ev);
  p.retry_attempt = d.has_retry_attempt() ? d.retry_attempt() : 0;
  p.node_type = d.node_type();
  TestCaseStepResult& r = p.row;
  const Env* env = cfg_.mapping.env;
  r.uuid = env && env->new_uuid ? env->new_uuid() : Env::System().new_uuid();
  r.result = "RUNNING";
  r.duration = 0;
  r.start_time = p.event_time;
  r.test_case_result_id = cfg_.mapping.test_case_result_id;
  r.env_run_id = cfg_.mapping.env_run_id;
  r.source_tree_id = d.source_tree_id();
  r.step_id = *step_id;
  r.step_group_instance_id = d.step_group_tree_id();
  if (d.has_execution_index()) r.execution_index = d.execution_index();
  if (dataset_index_) {
    r.index = *dataset_index_;
    r.test_data_set_name = dataset_name_;
  }
  btagent::NDJSONNode node = EventDataToNode(d);
  if (!p.entity) {
    r.metadata = BuildMinimalMetadata(node);
  } else {
    const StepEntityLite& e = *p.entity;
    r.result_type = std::string(MapBTNodeTypeToResultType(d.node_type(), &e));
    r.metadata = BuildMetadata(node, e);
    r.field_definition_details =
        BuildFieldDefinitionDetails(e.ui_identifiers_map, d.elements_json());
    ApplyResolvedTimeout(r, e, cfg_.mapping.global_step_time_out_sec,
                         cfg_.mapping.enforce_time_out);
    if (!e.test_data_map.empty()) r.test_data_details = RawMap(e.test_data_map);
    r.indent = e.flat_indent;
  }
  return p;
}

void ResultBook::CommitStarted(PreparedRow p) {
  TestCaseStepResult& r = p.row;
  int64_t id = *p.step_id;
  if (p.retry_attempt > 1) {
    auto t = completed_steps_.find(id);
    if (t != completed_steps_.end()) {
      r.parent_result_uuid = t->second.parent_uuid;
      if (auto at = FindRow(t->second.parent_uuid, t->second.parent_index)) {
        t->second.parent_index = *at;
        const auto& parent = rows_[*at];
        if (parent.indent) r.indent = *parent.indent + 1;
      }
    }
  }
  running_uuids_[id] = RunningRow{r.uuid, rows_.size()};
  start_times_[id] = p.event_time;
  rows_.push_back(std::move(r));
  ++pending_;
}

void ResultBook::CompleteRow(PreparedRow& p, const btagent::ExecutionEvent& ev) const {
  const auto& d = ev.data();
  TestCaseStepResult& r = p.row;
  if (p.step_id) r.step_id = *p.step_id;
  r.step_group_instance_id = d.step_group_tree_id();
  if (d.has_execution_index()) r.execution_index = d.execution_index();
  if (dataset_index_) {
    r.index = *dataset_index_;
    r.test_data_set_name = dataset_name_;
  }
  if (!d.auto_heal_metadata_json().empty()) {
    // The bounded reader: a hostile nesting depth is refused before any recursion.
    auto meta = json::Parse(d.auto_heal_metadata_json());
    if (meta) {
      r.auto_heal_metadata = std::move(*meta);
    } else if (cfg_.mapping.logger) {
      cfg_.mapping.logger->Warn("Failed to parse autoHealMetadata JSON",
                                log::String("nodeName", d.node_name()), log::Err(meta.error()));
    }
  }
  if (cfg_.case_eligible_for_highlight)
    r.is_elgible_for_highlight = cfg_.case_eligible_for_highlight;
  if (!d.highlight_rects_json().empty()) {
    auto positions = highlight::Convert(d.highlight_rects_json());
    if (!positions) {
      if (cfg_.mapping.logger) {
        cfg_.mapping.logger->Warn("Failed to parse highlightRects JSON",
                                  log::String("nodeName", d.node_name()),
                                  log::Err(positions.error()));
      }
    } else {
      for (const auto& pos : *positions) {
        r.element_positions.push_back({pos.x, pos.y, pos.width, pos.height});
      }
    }
  }
}

std::optional<PreparedRow> ResultBook::PrepareCompleted(const btagent::ExecutionEvent& ev) const {
  if (!ev.has_data()) return std::nullopt;
  const auto& d = ev.data();
  if (!ShouldUploadNode(d.node_type())) {
    if (cfg_.mapping.logger) {
      cfg_.mapping.logger->Debug("Skipping non-uploadable node",
                                 log::String("nodeType", d.node_type()),
                                 log::String("nodeName", d.node_name()));
    }
    return std::nullopt;
  }
  PreparedRow p;
  p.step_id = ExtractStepID(d.node_name());
  if (p.step_id && cfg_.lookup) p.entity = cfg_.lookup(*p.step_id, d.source_tree_id());
  btagent::NDJSONNode node = EventDataToNode(d);
  auto row = MapNDJSONNodeToStepResultWithEntity(&node, p.entity.get(), cfg_.mapping);
  if (!row) {
    if (cfg_.mapping.logger) {
      cfg_.mapping.logger->Debug("Mapper returned nil for node",
                                 log::String("nodeName", d.node_name()));
    }
    return std::nullopt;
  }
  p.row = std::move(*row);
  p.event_time = EventTime(ev);
  p.retry_attempt = d.has_retry_attempt() ? d.retry_attempt() : 0;
  p.node_type = d.node_type();
  p.page_url = d.page_url();
  CompleteRow(p, ev);
  return p;
}

CommitOutcome ResultBook::CommitCompleted(PreparedRow p) {
  TestCaseStepResult& r = p.row;
  const StepEntityLite* e = p.entity.get();
  CommitOutcome out;
  // Duration: measured from the step's start event when there was one.
  if (!(r.start_time && r.end_time)) {
    r.end_time = p.event_time;
    if (p.step_id) {
      auto st = start_times_.find(*p.step_id);
      if (st != start_times_.end()) {
        r.start_time = st->second;
        r.duration = MillisBetween(st->second, *r.end_time);
        start_times_.erase(st);
      }
    }
  }
  if (p.step_id) {
    auto reused = reused_field_defs_.find(*p.step_id);
    if (reused != reused_field_defs_.end() && !reused->second.empty()) {
      r.field_definition_details = RawMap(reused->second);
    }
  }
  std::string path = e ? e->screenshot_path : std::string();
  bool reuses_path = false;
  if (!path.empty()) {
    if (used_screenshot_paths_.count(path)) {
      path.clear();
      reuses_path = true;
    } else {
      used_screenshot_paths_.insert(path);
    }
  }
  out.failed = (r.conditional_result.empty() ? r.result : r.conditional_result) == "FAILURE";
  bool shot = ScreenshotEnabled(cfg_.screenshot_option, e, out.failed);
  bool eligible = r.result != "NOT_EXECUTED" && shot && (!e || e->IsScreenshotEligible());

  // Retry state.
  bool linked = false;
  if (p.step_id && p.retry_attempt > 1) {
    auto t = completed_steps_.find(*p.step_id);
    if (t != completed_steps_.end()) {
      RetryTracker& tr = t->second;
      r.parent_result_uuid = tr.parent_uuid;
      if (!path.empty()) tr.retry_screenshots[std::to_string(p.retry_attempt - 1)] = path;
      if (auto at = FindRow(tr.parent_uuid, tr.parent_index)) {
        tr.parent_index = *at;
        auto& parent = rows_[*at];
        parent.retry_count = p.retry_attempt - 1;
        if (parent.metadata && parent.metadata->test_step) {
          TestStep& step = *parent.metadata.Mutable().test_step;
          step.retry_count = p.retry_attempt - 1;
          step.test_step_retry_screenshots = tr.retry_screenshots;
        }
        if (parent.indent) r.indent = *parent.indent + 1;
      }
      linked = true;
    }
  }
  out.linked_as_retry = linked;
  bool wants_tracker = p.step_id && !linked && p.retry_attempt > 0;

  // Replace the RUNNING row in place, or append.
  bool replaced = false;
  if (p.step_id) {
    auto ru = running_uuids_.find(*p.step_id);
    if (ru != running_uuids_.end()) {
      ShortText placeholder_uuid = std::move(ru->second.uuid);
      const size_t hint = ru->second.index_hint;
      running_uuids_.erase(ru);
      if (auto at = FindRow(placeholder_uuid, hint)) {
        const size_t i = *at;
        r.uuid = placeholder_uuid;
        // The name is formed from the uuid the row keeps, matching the stored screenshot.
        if (eligible && !reuses_path) {
          std::string name = ExtractFilenameFromURL(path);
          r.screenshot_name = name.empty() ? r.uuid + ".jpg" : name;
        }
        rows_[i] = std::move(r);
        out.index = i;
        replaced = true;
        if (wants_tracker) completed_steps_[*p.step_id] = RetryTracker{placeholder_uuid, i, {}};
      }
    }
  }
  if (!replaced) {
    if (eligible && !reuses_path) {
      std::string name = ExtractFilenameFromURL(path);
      r.screenshot_name = name.empty() ? r.uuid + ".jpg" : name;
    }
    rows_.push_back(std::move(r));
    out.index = rows_.size() - 1;
    if (wants_tracker && !completed_steps_.count(*p.step_id)) {
      completed_steps_[*p.step_id] = RetryTracker{rows_.back().uuid, out.index, {}};
    }
  }
  TestCaseStepResult& stored = rows_[out.index];
  if (reuses_path && eligible) stored.screenshot_name = stored.uuid + ".jpg";
  out.uuid = stored.uuid;
  out.step_id = p.step_id;
  out.asset_eligible = p.node_type == "Step" && p.step_id && stored.result != "NOT_EXECUTED";
  out.dataset_index = dataset_index_;
  out.execution_index = stored.execution_index;
  out.source_tree_id = stored.source_tree_id;
  out.page_url = p.page_url;
  out.wants_screenshot = shot;
  out.screenshot_url = path;
  ++pending_;
  return out;
}

void ResultBook::StartDatasetIteration(int32_t index, std::string name) {
  dataset_index_ = index;
  dataset_name_ = std::move(name);
}

void ResultBook::EndDatasetIteration() {
  dataset_index_.reset();
  dataset_name_.clear();
}

void ResultBook::ForgetSteps(const std::set<int64_t>& ids) {
  for (int64_t id : ids) {
    running_uuids_.erase(id);
    start_times_.erase(id);
    completed_steps_.erase(id);
  }
}

std::optional<std::string> ResultBook::RunningUUID(int64_t step_id) const {
  auto it = running_uuids_.find(step_id);
  if (it == running_uuids_.end()) return std::nullopt;
  return it->second.uuid.str();
}

std::optional<size_t> ResultBook::FindRow(std::string_view uuid, size_t hint) const {
  if (hint < rows_.size() && rows_[hint].uuid == uuid) return hint;
  // Rows were dropped or moved since: look for it.
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].uuid == uuid) return i;
  }
  return std::nullopt;
}

const TestCaseStepResult* ResultBook::RunningRowOf(int64_t step_id) const {
  auto it = running_uuids_.find(step_id);
  if (it == running_uuids_.end()) return nullptr;
  auto at = FindRow(it->second.uuid, it->second.index_hint);
  return at ? &rows_[*at] : nullptr;
}

TestCaseStepResult* ResultBook::RunningRowOf(int64_t step_id) {
  auto it = running_uuids_.find(step_id);
  if (it == running_uuids_.end()) return nullptr;
  auto at = FindRow(it->second.uuid, it->second.index_hint);
  if (!at) return nullptr;
  it->second.index_hint = *at;
  return &rows_[*at];
}

bool ResultBook::SetReusedFieldDefs(int64_t step_id, RawMap defs) {
  if (defs.empty()) return false;
  reused_field_defs_[step_id] = defs;
  TestCaseStepResult* target = nullptr;
  if (running_uuids_.count(step_id)) {
    target = RunningRowOf(step_id);
  } else {
    for (auto& r : rows_) {
      if (r.GetStepID() == step_id) {
        target = &r;
        break;
      }
    }
  }
  if (!target) return false;
  target->field_definition_details = std::move(defs);
  return true;
}

bool ResultBook::Apply(const btagent::ExecutionEvent& ev) {
  switch (ev.type()) {
    case btagent::EVENT_TYPE_NODE_STARTED:
      if (auto p = PrepareStarted(ev)) {
        CommitStarted(std::move(*p));
        return true;
      }
      return false;
    case btagent::EVENT_TYPE_NODE_COMPLETED:
    case btagent::EVENT_TYPE_NODE_FAILED:
      if (auto p = PrepareCompleted(ev)) {
        CommitCompleted(std::move(*p));
        return true;
      }
      return false;
    case btagent::EVENT_TYPE_DATASET_ITERATION_START:
      if (ev.has_data() && ev.data().has_dataset_index()) {
        StartDatasetIteration(ev.data().dataset_index(), ev.data().dataset_name());
      }
      return false;
    case btagent::EVENT_TYPE_DATASET_ITERATION_END:
      EndDatasetIteration();
      return false;
    default:
      return false;
  }
}

}  // namespace corvalt::agent::stepresult
