/*
 * Writes step result rows as JSON text, one row as an object or a list of rows as an array.
 * MarshalRecord and MarshalDocument each create a writer, pass it to WriteRecord and return what
 * its Finish gives. WriteRecord goes down through the metadata to the test step and the for loop,
 * all on the same writer, so the order of the calls is the order of members in the output. The
 * small helpers decide what an unset value becomes: most leave the key out, while a few write an
 * explicit null.
 */
#include "corvalt-agent/internal/engine/stepresult/record.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "foundation/json/json.h"

namespace corvalt::agent::stepresult {

// Rounds down, also before the epoch: half a millisecond before it gives -1, where a truncating
// cast would give 0.
int64_t EpochMillis::Millis() const {
  return std::chrono::floor<std::chrono::milliseconds>(t_.time_since_epoch()).count();
}

std::string EpochMillis::MarshalJSON() const { return std::to_string(Millis()); }

Result<EpochMillis> EpochMillis::UnmarshalJSON(std::string_view text) {
  // Go reads the text as a number and keeps its integer part: "12.9" is 12 ms, while a quoted
  // number, null or an object is refused.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // from_chars skips no whitespace of its own, so the leading blanks are cut off first.
  std::string_view rest = text.substr(i);
  int64_t ms = 0;
  // Parsing stops at the first character that is not a digit, so the ".9" of "12.9" stays unread.
  // A number too large for int64_t sets ec and is refused below.
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ms);
  if (ec != std::errc() || ptr == rest.data()) {
    return Failf("EpochMillis: expected integer, got {}", text);
  }
  return FromMillis(ms);
}

// Subtracts the full times first and then cuts toward zero: from 1.9 ms to 3.1 ms is 1, although
// the two Millis() values, 1 and 3, differ by 2. The result is negative when end lies before
// start.
int64_t MillisBetween(const EpochMillis& start, const EpochMillis& end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end.Time() - start.Time()).count();
}

// The id in the metadata's test step wins whenever it is set, even if it is 0; step_id is only the
// fallback.
int64_t TestCaseStepResult::GetStepID() const {
  if (metadata && metadata->test_step && metadata->test_step->id) return *metadata->test_step->id;
  return step_id;
}

// A row without metadata, without a test step or with the flag unset counts as not ignored.
bool TestCaseStepResult::IsFailureIgnored() const {
  return metadata && metadata->test_step && metadata->test_step->ignore_step_result.value_or(false);
}

// Creates only the levels that are missing, so values already set stay. The reference points into
// this row and dies when its metadata or test step is replaced or reset.
TestStep& TestCaseStepResult::MutableTestStep() {
  if (!metadata) metadata.emplace();
  if (!metadata->test_step) metadata->test_step.emplace();
  return *metadata->test_step;
}

TestCaseStepResult LiveSnapshot(const TestCaseStepResult& row) { return row; }

namespace {

// Only an unset value drops the key; a value of 0 that was set is written as 0.
template <typename T>
void OptInt(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (v) w.Key(key).Int(static_cast<int64_t>(*v));
}
void OptBool(json::Writer& w, std::string_view key, const std::optional<bool>& v) {
  if (v) w.Key(key).Bool(*v);
}
// An empty string drops the key, so a reader cannot tell empty from never set.
void Str(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}
// The value is JSON text already, so it goes in as a nested value and not as a quoted string.
void Raw(json::Writer& w, std::string_view key, const RawJSON& v) {
  if (!v.empty()) w.Key(key).Raw(v);
}
// The key is written in every case, with null for an unset value, unlike OptBool.
void NullableBool(json::Writer& w, std::string_view key, const std::optional<bool>& v) {
  w.Key(key);
  if (v) {
    w.Bool(*v);
  } else {
    w.Null();
  }
}
void Time(json::Writer& w, std::string_view key, const std::optional<EpochMillis>& v) {
  if (v) w.Key(key).Int(v->Millis());
}
void StrMap(json::Writer& w, std::string_view key, const StringMap& m) {
  if (m.empty()) return;
  // std::map orders keys byte-wise, which is Go's map order.
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
}
// An empty map drops the member, but an empty value inside a map keeps its key: {"a": ""} becomes
// {"a":null}. The key is already written by then and needs some value after it.
void RawMapMember(json::Writer& w, std::string_view key, const RawMap& m) {
  if (m.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v);
    }
  }
  w.EndObject();
}

void WriteForLoop(json::Writer& w, const ForLoopMetadata& f) {
  w.BeginObject();
  OptInt(w, "index", f.index);
  Str(w, "iteration", f.iteration);
  Raw(w, "forLoopConditions", f.for_loop_conditions);
  w.EndObject();
}

void WriteTestStep(json::Writer& w, const TestStep& s) {
  w.BeginObject();
  OptInt(w, "id", s.id);
  OptInt(w, "testCaseId", s.test_case_id);
  Str(w, "action", s.action);
  Str(w, "type", s.type);
  Str(w, "priority", s.priority);
  OptInt(w, "stepGroupId", s.step_group_id);
  Str(w, "conditionType", s.condition_type);
  OptInt(w, "waitTime", s.wait_time);
  OptBool(w, "ignoreStepResult", s.ignore_step_result);
  Raw(w, "dataMap", s.data_map);
  OptInt(w, "parentId", s.parent_id);
  OptInt(w, "blockId", s.block_id);
  OptInt(w, "templateId", s.template_id);
  OptInt(w, "mervanaPluginNlpId", s.mervana_plugin_nlp_id);
  Raw(w, "mervanaPluginNlpEntity", s.mervana_plugin_nlp_entity);
  Raw(w, "mervanaPluginStepDetails", s.mervana_plugin_step_details);
  OptInt(w, "index", s.index);
  OptBool(w, "visualEnabled", s.visual_enabled);
  OptBool(w, "accessibilityEnabled", s.accessibility_enabled);
  Raw(w, "accessibilityTestingDetailsEntity", s.accessibility_testing_details_entity);
  OptInt(w, "maxIterations", s.max_iterations);
  OptInt(w, "maxRetries", s.max_retries);
  OptInt(w, "retryCount", s.retry_count);
  Str(w, "iteration", s.iteration);
  OptBool(w, "skipStepExecution", s.skip_step_execution);
  Str(w, "skipStepMessage", s.skip_step_message);
  StrMap(w, "testStepRetryScreenShots", s.test_step_retry_screenshots);
  w.EndObject();
}

// Metadata that is present but has nothing set still gives an object, {}.
void WriteMetadata(json::Writer& w, const Metadata& m) {
  w.BeginObject();
  if (m.for_loop) {
    w.Key("forLoop");
    WriteForLoop(w, *m.for_loop);
  }
  Raw(w, "headerRuntimeData", m.header_runtime_data);
  Raw(w, "bodyRuntimeData", m.body_runtime_data);
  if (m.test_step) {
    w.Key("testStep");
    WriteTestStep(w, *m.test_step);
  }
  if (m.view_port_rect) {
    const auto& r = *m.view_port_rect;
    w.Key("viewPortRect").BeginObject();
    w.Member("left", r.left).Member("top", r.top).Member("width", r.width);
    w.Member("height", r.height);
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

// Writes exactly one complete object, so it can serve as a whole text or as an array element. The
// row's own step_id has no member here; the output carries a step id only as "id" in the
// metadata's test step.
void WriteRecord(json::Writer& w, const TestCaseStepResult& r) {
  w.BeginObject();
  Str(w, "resultType", r.result_type);
  OptInt(w, "envRunId", r.env_run_id);
  Str(w, "parentResultUuid", r.parent_result_uuid);
  Str(w, "stepGroupResultUuid", r.step_group_result_uuid);
  OptInt(w, "testCaseResultId", r.test_case_result_id);
  OptInt(w, "stepGroupHostCaseResultId", r.step_group_host_case_result_id);
  OptInt(w, "stepGroupTestCaseResultId", r.step_group_test_case_result_id);
  OptBool(w, "isStepGroupDataDriven", r.is_step_group_data_driven);
  Str(w, "result", r.result);
  Str(w, "conditionalResult", r.conditional_result);
  OptInt(w, "errorCode", r.error_code);
  Str(w, "errorType", r.error_type);
  Str(w, "message", r.message);
  Time(w, "startTime", r.start_time);
  Time(w, "endTime", r.end_time);
  OptInt(w, "duration", r.duration);
  Str(w, "screenshotName", r.screenshot_name);
  NullableBool(w, "skipExe", r.skip_exe);
  NullableBool(w, "isConditionSuccess", r.is_condition_success);
  Str(w, "testDataSetName", r.test_data_set_name);
  OptInt(w, "index", r.index);
  OptBool(w, "isGlobalTimeOutApplied", r.is_global_time_out_applied);
  // A constant: no field of the row feeds it.
  w.Key("stepGroupMajorStepFailure").Bool(false);
  // An unset value and one holding JSON null are treated alike, and the key is left out.
  if (r.auto_heal_metadata && !r.auto_heal_metadata->is_null()) {
    w.Key("autoHealMetadata").Value(*r.auto_heal_metadata);
  }
  RawMapMember(w, "fieldDefinitionDetails", r.field_definition_details);
  RawMapMember(w, "testDataDetails", r.test_data_details);
  if (r.metadata) {
    w.Key("metadata");
    WriteMetadata(w, *r.metadata);
  }
  w.Key("isBreakLoop").Null();
  w.Key("isContinueLoop").Null();
  w.Key("skipDebug").Null();
  w.Key("isSkipOverStep").Null();
  w.Key("retryCount");
  // OptInt would drop the key when the count is unset, whereas this member has to appear as null.
  if (r.retry_count) {
    w.Int(*r.retry_count);
  } else {
    w.Null();
  }
  OptInt(w, "apiStepResultId", r.api_step_result_id);
  Raw(w, "apiStepResult", r.api_step_result);
  StrMap(w, "outputData", r.output_data);
  Str(w, "uuid", r.uuid);
  OptInt(w, "position", r.position);
  Str(w, "stepNumber", r.step_number);
  OptInt(w, "indent", r.indent);
  w.Key("isEligibleForDebug").Null();
  w.Key("elementPositions");
  // An empty list is written as null, not as [].
  if (r.element_positions.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : r.element_positions) {
      // A map of integers in Go: keys in ascending order.
      w.BeginObject();
      w.Member("height", p.height).Member("width", p.width).Member("x", p.x).Member("y", p.y);
      w.EndObject();
    }
    w.EndArray();
  }
  NullableBool(w, "isElgibleForHighlight", r.is_elgible_for_highlight);
  w.EndObject();
}

Result<std::string> MarshalRecord(const TestCaseStepResult& row) {
  json::Writer w;
  WriteRecord(w, row);
  return w.Finish();
}

// No rows give an empty array. One writer serves all the rows, so there is a single result for the
// whole document and none per row.
Result<std::string> MarshalDocument(const std::vector<TestCaseStepResult>& rows) {
  json::Writer w;
  w.BeginArray();
  for (const auto& row : rows) WriteRecord(w, row);
  w.EndArray();
  return w.Finish();
}

}  // namespace corvalt::agent::stepresult
