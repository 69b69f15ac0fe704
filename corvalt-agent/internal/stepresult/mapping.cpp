/*
 * Maps one node reported by the runner, together with the step definition it belongs to, to a step
 * result row. MapNDJSONNodeToStepResultWithEntity leads the way: it fills in result, message and
 * times from the node, lets the definition add metadata, timeout and condition handling, and
 * attaches test data, API details and output last. EventDataToNode brings live events into the
 * same node form, so both can take one path. JSON parts are mostly carried as raw text, which is
 * why they are checked or re-quoted before they go into a row. Nothing is kept between calls.
 */
#include "corvalt-agent/internal/stepresult/mapping.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "corvalt-agent/internal/stepresult/testdata.h"
#include "foundation/json/json.h"

namespace corvalt::agent::stepresult {
namespace {

// Gives the text as a JSON string with its quotes, ready to be put into raw JSON.
std::string Quote(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// Message and error are joined by a line break when they differ; equal texts are written once, so
// "timeout" twice stays "timeout". With one of them empty, the other is used alone.
void ApplyNodeMessage(TestCaseStepResult& row, const btagent::NDJSONNode& node) {
  const std::string& msg = node.message();
  const std::string& err = node.error();
  if (!msg.empty() && !err.empty()) {
    row.message = msg == err ? msg : msg + "\n" + err;
  } else {
    row.message = msg.empty() ? err : msg;
  }
}

void ApplyNodeTiming(TestCaseStepResult& row, const btagent::NDJSONNode& node) {
  if (node.has_start_time()) row.start_time = ParseISOToEpochMillis(node.start_time());
  if (node.has_end_time()) row.end_time = ParseISOToEpochMillis(node.end_time());
  // The duration reported by the node wins. Otherwise it is worked out, which needs both times:
  // one that is missing or can't be parsed leaves the duration unset.
  if (node.has_duration_ms()) {
    row.duration = node.duration_ms();
  } else if (row.start_time && row.end_time) {
    row.duration = MillisBetween(*row.start_time, *row.end_time);
  }
}

void ApplyConditionalResult(TestCaseStepResult& row, const StepEntityLite& entity) {
  // For a condition, "false" is an answer and not a failed step. A FAILURE becomes
  // conditional_result FAILURE and is_condition_success false, while the row itself reads SUCCESS.
  // The first two assignments must come before the last, which overwrites the value they read.
  if (!IsConditionPosition(entity.condition_type)) return;
  row.conditional_result = row.result;
  row.is_condition_success = row.result == "SUCCESS";
  row.result = "SUCCESS";
}

// Digits of a fixed width at `p`; false when they are not there.
bool Digits(std::string_view s, size_t& p, size_t n, int& out) {
  if (p + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[p + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  // The position moves on after all n digits were read, so a failed call leaves it where it was,
  // though out may hold a part of the number.
  p += n;
  return true;
}

}  // namespace

// Optional fields are set only when the event has them, because the mapping asks has_...() and
// treats an absent field differently from an empty or zero one: a duration of 0 set here would
// keep it from being worked out. Start and end times are not filled in here.
btagent::NDJSONNode EventDataToNode(const btagent::ExecutionEventData& d) {
  btagent::NDJSONNode n;
  n.set_node_id(d.node_id());
  n.set_node_name(d.node_name());
  n.set_node_type(d.node_type());
  n.set_status(d.status());
  if (d.has_error()) n.set_error(d.error());
  if (d.has_parent_node_id()) n.set_parent_node_id(d.parent_node_id());
  if (d.has_source_tree_id()) n.set_source_tree_id(d.source_tree_id());
  if (d.has_nl_description()) n.set_nl_description(d.nl_description());
  if (d.has_dataset_index()) n.set_dataset_index(d.dataset_index());
  if (d.has_message()) n.set_message(d.message());
  if (d.has_template_id()) n.set_template_id(d.template_id());
  if (d.has_test_data_json()) n.set_test_data_json(d.test_data_json());
  if (d.has_elements_json()) n.set_elements_json(d.elements_json());
  if (d.has_duration_ms()) n.set_duration_ms(d.duration_ms());
  if (d.has_retry_attempt()) n.set_retry_attempt(d.retry_attempt());
  if (d.has_max_retries()) n.set_max_retries(d.max_retries());
  if (d.has_api_step_result_json()) n.set_api_step_result_json(d.api_step_result_json());
  if (d.has_header_runtime_data_json()) {
    n.set_header_runtime_data_json(d.header_runtime_data_json());
  }
  if (d.has_body_runtime_data_json()) n.set_body_runtime_data_json(d.body_runtime_data_json());
  if (d.has_output_data_json()) n.set_output_data_json(d.output_data_json());
  if (d.has_error_code()) n.set_error_code(d.error_code());
  if (d.has_error_type()) n.set_error_type(d.error_type());
  return n;
}

std::optional<EpochMillis> ParseISOToEpochMillis(std::string_view s) {
  // Every accepted layout is "YYYY-MM-DDTHH:MM:SS", an optional fraction, then Z or an offset.
  if (s.empty()) return std::nullopt;
  size_t p = 0;
  int y, mo, d, h, mi, se;
  auto lit = [&](char c) {
    if (p < s.size() && s[p] == c) {
      ++p;
      return true;
    }
    return false;
  };
  // The chain stops at the first mismatch, so past this check all six numbers have been set.
  if (!Digits(s, p, 4, y) || !lit('-') || !Digits(s, p, 2, mo) || !lit('-') ||
      !Digits(s, p, 2, d) || !(lit('T') || lit('t')) || !Digits(s, p, 2, h) || !lit(':') ||
      !Digits(s, p, 2, mi) || !lit(':') || !Digits(s, p, 2, se)) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    ++p;
    size_t start = p;
    // The first digit counts 100000000 ns, so ".5" gives 500 ms. After nine digits the scale
    // reaches 0, and further digits are read but add nothing.
    int64_t scale = 100000000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      nanos += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    // A point or comma without digits after it is refused.
    if (p == start) return std::nullopt;
  }
  int64_t offset_sec = 0;
  // Z means an offset of zero; the test itself has already moved past the letter, so there is
  // nothing left to do.
  if (lit('Z') || lit('z')) {
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int oh, om;
    if (!Digits(s, p, 2, oh) || !lit(':') || !Digits(s, p, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // "+05:30" gives 19800 seconds, which are subtracted below: 10:00:00+05:30 becomes 04:30:00
    // UTC.
    offset_sec = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Text left over after the offset makes the whole value invalid, and so does a leap second
  // written as :60 in the range check that follows.
  if (p != s.size()) return std::nullopt;
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Catches days the month doesn't have, such as 30 February, which passed the range check on the
  // month.
  if (!ymd.ok()) return std::nullopt;
  // Milliseconds throughout: years 0000-9999 fit, where the clock's nanoseconds would not.
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(offset_sec);
  // The fraction is cut to whole milliseconds, not rounded: .1239 adds 123.
  return EpochMillis::FromMillis(duration_cast<milliseconds>(tp.time_since_epoch()).count() +
                                 nanos / 1000000);
}

std::string ExtractFilenameFromURL(std::string_view url) {
  if (url.empty()) return {};
  // The query goes first, so that a slash inside it isn't taken for the last one of the path:
  // "a/b.png?v=1/2" gives "b.png". Without a "?" the whole text stays. A text with no slash, or
  // one that ends in a slash, gives an empty name.
  url = url.substr(0, url.find('?'));
  size_t slash = url.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == url.size()) return {};
  return std::string(url.substr(slash + 1));
}

// Returns the loop's conditions with testDataName set to the name of the test data profile.
// Whenever either part is empty, isn't an object or has no usable name, the stored conditions come
// back unchanged, so a bad profile can't cost the row its conditions.
RawJSON ForLoopConditions(const StepEntityLite& e) {
  if (e.for_loop_conditions_entity.empty() || e.test_data_profile_entity.empty()) {
    return e.for_loop_conditions_entity;
  }
  auto profile = json::SplitObject(e.test_data_profile_entity);
  if (!profile || e.test_data_profile_entity.front() != '{') return e.for_loop_conditions_entity;
  std::string name;
  for (const auto& m : *profile) {
    if (m.key == "name" && !m.value.empty() && m.value.front() == '"') {
      // Member values are raw JSON, quotes included. Placing the value as the key of a small
      // object, such as {"users":0}, lets the parser hand the text back as a plain key.
      auto one = json::SplitObject(fmt::format("{{{}:0}}", m.value));
      if (one && one->size() == 1) name = one->front().key;
    }
  }
  if (name.empty()) return e.for_loop_conditions_entity;
  if (e.for_loop_conditions_entity.front() != '{') return e.for_loop_conditions_entity;
  auto conds = json::SplitObject(e.for_loop_conditions_entity);
  if (!conds) return e.for_loop_conditions_entity;
  std::vector<json::RawMember> members = std::move(*conds);
  bool set = false;
  for (auto& m : members) {
    // An existing testDataName is replaced where it stands, which keeps the order of the members;
    // a new one is added at the end.
    if (m.key == "testDataName") {
      m.value = Quote(name);
      set = true;
    }
  }
  if (!set) members.push_back({"testDataName", Quote(name)});
  auto out = json::MarshalRawMap(members);
  return out ? *out : e.for_loop_conditions_entity;
}

// A WHILE loop uses the for_loop field too, but with the iteration alone, without index and
// conditions. For other condition types the metadata stays as it was.
void SetLoopMetadata(Metadata& md, const StepEntityLite& e) {
  if (e.condition_type == ConditionType::kLoopFor) {
    ForLoopMetadata f;
    f.index = e.index;
    f.iteration = e.iteration;
    f.for_loop_conditions = ForLoopConditions(e);
    md.for_loop = std::move(f);
  } else if (e.condition_type == ConditionType::kLoopWhile) {
    ForLoopMetadata f;
    f.iteration = e.iteration;
    md.for_loop = std::move(f);
  }
}

TestStep NewTestStepFromEntity(const StepEntityLite* e, std::string_view action) {
  TestStep s;
  s.action = std::string(action);
  // Without a definition the step consists of its action only.
  if (!e) return s;
  s.id = e->id;
  s.test_case_id = e->test_case_id;
  s.type = e->type;
  s.priority = e->priority;
  s.step_group_id = e->step_group_id;
  s.condition_type = e->condition_type;
  s.wait_time = e->wait_time;
  s.ignore_step_result = e->ignore_step_result;
  s.data_map = e->data_map;
  s.parent_id = e->parent_id;
  s.block_id = e->block_id;
  s.template_id = e->template_id;
  s.max_iterations = e->max_iterations;
  s.max_retries = e->no_of_retries_on_step_failure;
  s.visual_enabled = e->visual_enabled;
  s.accessibility_enabled = e->accessibility_enabled;
  s.accessibility_testing_details_entity = e->accessibility_testing_details_entity;
  // An add-on id of 0 means that there is none, and all three plugin fields stay unset. Otherwise
  // the entity is put together as text, for example {"id":7,"name":"x"}, and empty names are left
  // out of it.
  if (int64_t addon = e->AddonNlpId(); addon != 0) {
    s.mervana_plugin_nlp_id = addon;
    std::string ent = fmt::format(R"({{"id":{})", addon);
    if (e->mervana_plugin_nlp_entity) {
      if (!e->mervana_plugin_nlp_entity->name.empty()) {
        ent += ",\"name\":" + Quote(e->mervana_plugin_nlp_entity->name);
      }
      if (!e->mervana_plugin_nlp_entity->fully_qualified_name.empty()) {
        ent +=
            ",\"fullyQualifiedName\":" + Quote(e->mervana_plugin_nlp_entity->fully_qualified_name);
      }
    }
    ent += '}';
    s.mervana_plugin_nlp_entity = std::move(ent);
    s.mervana_plugin_step_details = e->mervana_plugin_step_details;
  }
  return s;
}

Metadata BuildMetadata(const btagent::NDJSONNode& node, const StepEntityLite& e) {
  // The node's own description goes before the action in the definition.
  const std::string& action = node.nl_description().empty() ? e.action : node.nl_description();
  RawJSON data_map = ResolveEntityDataMap(&e);
  const std::string& test_data = node.test_data_json();
  // The definition's data map is kept as the base and overlaid with the values the node reports.
  // If there is none, the map is built from the node's test data alone.
  if (data_map.empty() && !test_data.empty()) {
    data_map = BuildDataMap(test_data);
  } else if (!data_map.empty() && !test_data.empty()) {
    data_map = OverlayResolvedValues(data_map, test_data);
  }
  Metadata md;
  md.test_step = NewTestStepFromEntity(&e, action);
  // Must follow the call above, which copied the definition's data map; this puts the resolved one
  // in its place.
  md.test_step->data_map = std::move(data_map);
  SetLoopMetadata(md, e);
  if (node.has_view_port_rect()) {
    const auto& r = node.view_port_rect();
    md.view_port_rect = ViewPortRect{r.left(), r.top(), r.width(), r.height()};
  }
  return md;
}

std::optional<Metadata> BuildMinimalMetadata(const btagent::NDJSONNode& node) {
  const std::string& action = node.nl_description();
  const std::string& nt = node.node_type();
  // A node with neither description nor type has nothing to show, so the row gets no metadata at
  // all.
  if (action.empty() && nt.empty()) return std::nullopt;
  Metadata md;
  TestStep s;
  s.action = action;
  if (nt == "Step") {
    s.type = "NLP_TEXT";
  } else if (nt == "ForLoop") {
    s.type = "FOR_LOOP";
  } else if (nt == "StepGroup") {
    s.type = "STEP_GROUP";
  } else if (nt == "WhileLoop") {
    s.type = "WHILE_LOOP";
  } else {
    // Types other than the four above are passed on under their own name.
    s.type = nt;
  }
  md.test_step = std::move(s);
  return md;
}

// The global timeout applies when it is enforced, when the step has no wait time or one of exactly
// 30, or when the definition's flag says so.
bool ResolveIsGlobalTimeOutApplied(const StepEntityLite& e, std::optional<bool> enforce) {
  return enforce.value_or(false) || !e.wait_time || *e.wait_time == 30 ||
         e.is_global_time_out_applied.value_or(false);
}

void ApplyResolvedTimeout(TestCaseStepResult& row, const StepEntityLite& e,
                          std::optional<int64_t> global_time_out, std::optional<bool> enforce) {
  if (ResolveIsGlobalTimeOutApplied(e, enforce)) {
    row.is_global_time_out_applied = true;
    // Changes the wait time in the row's metadata and not in the definition. With a step at 30 and
    // a global value of 45 the row shows 45; a step at 10 with no flag and no enforcement keeps
    // its 10.
    if (global_time_out && row.metadata && row.metadata->test_step) {
      row.metadata.Mutable().test_step->wait_time = *global_time_out;
    }
  } else {
    row.is_global_time_out_applied = e.is_global_time_out_applied;
  }
}

std::optional<TestCaseStepResult> MapNDJSONNodeToStepResultWithEntity(
    const btagent::NDJSONNode* node, const StepEntityLite* entity, const MappingSettings& cfg) {
  if (!node) return std::nullopt;
  // Without a definition only plain steps and API steps can become rows; other node types give no
  // row.
  if (!entity && node->node_type() != "Step" && node->node_type() != "APIStep") {
    return std::nullopt;
  }
  TestCaseStepResult row;
  // A uuid source set by the caller, as tests do, is preferred over the system's.
  row.uuid = cfg.env && cfg.env->new_uuid ? cfg.env->new_uuid() : Env::System().new_uuid();
  row.test_case_result_id = cfg.test_case_result_id;
  row.env_run_id = cfg.env_run_id;
  row.result_type = std::string(MapBTNodeTypeToResultType(node->node_type(), entity));
  row.result = std::string(MapBTStatusToResult(node->status()));
  row.source_tree_id = node->source_tree_id();
  ApplyNodeMessage(row, *node);
  ApplyNodeTiming(row, *node);
  if (node->has_tree_order()) row.position = node->tree_order();
  // The definition's indent goes before the depth the runner reports, which only serves nodes
  // without a definition.
  if (entity) {
    row.indent = entity->flat_indent;
  } else if (node->has_depth()) {
    row.indent = node->depth();
  }
  if (node->has_dataset_index()) row.index = node->dataset_index();
  if (entity) {
    // The order matters: the timeout is written into the metadata built here, and the condition
    // handling rewrites the result set from the node's status above.
    row.metadata = BuildMetadata(*node, *entity);
    row.field_definition_details =
        BuildFieldDefinitionDetails(entity->ui_identifiers_map, node->elements_json());
    ApplyResolvedTimeout(row, *entity, cfg.global_step_time_out_sec, cfg.enforce_time_out);
    ApplyConditionalResult(row, *entity);
  } else {
    row.metadata = BuildMinimalMetadata(*node);
  }
  // Test data reported by the node goes before the map stored in the definition. If no details can
  // be built from the node's data, the field stays unset and the stored map is not used instead.
  if (!node->test_data_json().empty()) {
    auto details = BuildTestDataDetails(node->test_data_json(), ResolveEntityDataMap(entity));
    if (details) row.test_data_details = std::move(*details);
  } else if (entity && !entity->test_data_map.empty()) {
    row.test_data_details = RawMap(entity->test_data_map);
  }
  if (node->node_type() == "APIStep") {
    // Raw JSON of the runner goes into the document as it is, so a text that is not JSON would
    // make the whole document unwritable: it is dropped here, once, and only this row loses it.
    auto valid = [&](const std::string& text, const char* field) {
      if (text.empty()) return std::string();
      auto st = json::Validate(text);
      if (st) return text;
      if (cfg.logger) {
        cfg.logger->Warn("Dropping API step detail that is not valid JSON",
                         log::String("nodeName", node->node_name()), log::String("field", field),
                         log::Err(st.error()));
      }
      return std::string();
    };
    row.api_step_result = valid(node->api_step_result_json(), "apiStepResult");
    std::string header = valid(node->header_runtime_data_json(), "headerRuntimeData");
    std::string body = valid(node->body_runtime_data_json(), "bodyRuntimeData");
    // Metadata exists at this point even without a definition, since the node type is not empty.
    // It is opened for change only if there is something to add.
    if (!header.empty() || !body.empty()) {
      Metadata& md = row.metadata.Mutable();
      md.header_runtime_data = std::move(header);
      md.body_runtime_data = std::move(body);
    }
  }
  if (!node->output_data_json().empty()) {
    // All or nothing: {"a":"1","b":null} gives "1" and an empty text, but a single value that is
    // neither string nor null drops the whole output with a warning.
    bool ok = false;
    StringMap out;
    if (auto m = json::SplitObject(node->output_data_json());
        m && node->output_data_json().front() == '{') {
      ok = true;
      for (const auto& x : *m) {
        if (x.value == "null") {
          out[x.key] = "";
          continue;
        }
        auto one = x.value.front() == '"' ? json::SplitObject(fmt::format("{{{}:0}}", x.value))
                                          : Result<std::vector<json::RawMember>>(Failf("x"));
        if (!one || one->size() != 1) {
          ok = false;
          break;
        }
        out[x.key] = one->front().key;
      }
    }
    if (!ok) {
      if (cfg.logger) {
        cfg.logger->Warn("failed to parse output_data_json", log::String("nodeId", node->node_id()),
                         log::String("error", "output data is not an object of strings"));
      }
    } else if (!out.empty()) {
      row.output_data = std::move(out);
    }
  }
  if (node->has_error_code()) row.error_code = node->error_code();
  if (!node->error_type().empty()) row.error_type = node->error_type();
  return row;
}

}  // namespace corvalt::agent::stepresult
