/*
 * Encodes step result rows as JSON, in a fixed key order and with a fixed choice per field between
 * leaving it out and writing null. MarshalDocument passes the rows one by one to AppendRecord,
 * which appends to a single string; nested objects are written by further Enc objects over the
 * same string. Metadata and the two detail maps are encoded to texts of their own through
 * Shared::Encoded and then spliced in. An error ends the encoding at once, and the Marshal
 * functions then return the error instead of the partial text. The remaining functions handle
 * times, row copies, step lookups and cache prefetching.
 */
#include "corvalt-agent/internal/stepresult/record.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "foundation/json/json.h"

namespace corvalt::agent::stepresult {

std::string EpochMillis::MarshalJSON() const { return std::to_string(Millis()); }

// Leading white space is skipped and a minus sign is accepted. A number outside the int64 range
// fails as well, since from_chars reports it through ec.
Result<EpochMillis> EpochMillis::UnmarshalJSON(std::string_view text) {
  // Go reads the text as a number and keeps its integer part: "12.9" is 12 ms, while a quoted
  // number, null or an object is refused.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  std::string_view rest = text.substr(i);
  int64_t ms = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ms);
  if (ec != std::errc() || ptr == rest.data()) {
    return Failf("EpochMillis: expected integer, got {}", text);
  }
  return FromMillis(ms);
}

EpochMillis::TimePoint EpochMillis::Time() const {
  using namespace std::chrono;
  // The limits are the clock's own range in whole milliseconds. Clamping has to come before the
  // cast: on a clock that counts nanoseconds the cast multiplies by 1,000,000, which overflows
  // beyond about 9.22e12 ms. Extreme values thus become the earliest or latest time point.
  constexpr int64_t kMax = duration_cast<milliseconds>(TimePoint::duration::max()).count();
  constexpr int64_t kMin = duration_cast<milliseconds>(TimePoint::duration::min()).count();
  return TimePoint(duration_cast<TimePoint::duration>(milliseconds(std::clamp(ms_, kMin, kMax))));
}

// End minus start, negative when end is earlier: 1000 to 2500 gives 1500, the reverse gives -1500.
// A difference that does not fit saturates instead of wrapping, so start -1 with end at the int64
// maximum gives that maximum.
int64_t MillisBetween(const EpochMillis& start, const EpochMillis& end) {
  int64_t d = 0;
  if (__builtin_sub_overflow(end.Millis(), start.Millis(), &d)) {
    // After an overflow d holds a wrapped value with the wrong sign, so the direction is taken
    // from comparing the two times.
    return end.Millis() < start.Millis() ? std::numeric_limits<int64_t>::min()
                                         : std::numeric_limits<int64_t>::max();
  }
  return d;
}

// The id in the metadata's test step wins over the row's own step_id, which is the fallback at
// each stage. A kept key, when there is one, answers without reading the metadata itself; a kept
// key that holds no id also falls back to step_id.
int64_t TestCaseStepResult::GetStepID() const {
  if (const std::optional<int64_t>* id = metadata.KeptKey()) return id->value_or(step_id);
  if (metadata && metadata->test_step && metadata->test_step->id) return *metadata->test_step->id;
  return step_id;
}

// Missing metadata, a missing test step and an unset flag all count as false, so a failure is
// ignored only when the flag is explicitly true.
bool TestCaseStepResult::IsFailureIgnored() const {
  return metadata && metadata->test_step && metadata->test_step->ignore_step_result.value_or(false);
}

// Gives a test step to write to, adding an empty one when the metadata has none. Calling it can
// therefore change the encoded row: a "testStep" object appears even if no field is set
// afterwards.
TestStep& TestCaseStepResult::MutableTestStep() {
  Metadata& md = metadata.Mutable();
  if (!md.test_step) md.test_step.emplace();
  return *md.test_step;
}

TestCaseStepResult LiveSnapshot(const TestCaseStepResult& row) { return row; }

namespace {

// Absent keys and values that are not strings both come back as an empty string, so callers need
// just one emptiness test.
std::string NonEmptyString(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// True when the top-level "status" is filled in, or when at least one healed element has a
// non-empty "status" or "healedLocatorValue". For example,
// {"healedElements":{"a":{"status":""},"b":{"healedLocatorValue":"x"}}} is resolved through b.
// Values of an unexpected type count as not resolved rather than as an error.
bool AutoHealMetaResolved(const nlohmann::json& v) {
  if (!v.is_object()) return false;
  if (!NonEmptyString(v, "status").empty()) return true;
  auto he = v.find("healedElements");
  if (he == v.end() || !he->is_object()) return false;
  for (const auto& [k, el] : he->items()) {
    if (!el.is_object()) continue;
    if (!NonEmptyString(el, "status").empty() || !NonEmptyString(el, "healedLocatorValue").empty())
      return true;
  }
  return false;
}

namespace {

// The encoder appends to one string: keys are fixed ASCII texts written as they are, values go
// through foundation/json's Go-compatible string and raw-value functions. `first` tracks the
// comma of the object being written.
class Enc {
 public:
  explicit Enc(std::string& out) : out_(out) {}

  // Resets the comma state, and End does not restore it. An object nested inside another therefore
  // needs its own Enc on the same string; reusing the outer one would lose track of its commas.
  void Begin() {
    out_ += '{';
    first_ = true;
  }
  void End() { out_ += '}'; }

  // The key is not escaped, so it must contain no quote, backslash or control character. The
  // caller must append exactly one value next.
  void Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  void Int(int64_t v) {
    // The longest int64 text is 20 characters including the sign, so to_chars cannot run out of
    // room and ec needs no check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, end);
  }
  template <typename T>
  void OptInt(std::string_view key, const std::optional<T>& v) {
    // Only an unset value is left out; a zero that was set is written as 0.
    if (!v) return;
    Key(key);
    Int(static_cast<int64_t>(*v));
  }
  void OptBool(std::string_view key, const std::optional<bool>& v) {
    if (!v) return;
    Key(key);
    out_ += *v ? "true" : "false";
  }
  // Unlike OptBool, the key is present in every case, and an unset value becomes null.
  void NullableBool(std::string_view key, const std::optional<bool>& v) {
    Key(key);
    out_ += !v ? "null" : *v ? "true" : "false";
  }
  void Null(std::string_view key) {
    Key(key);
    out_ += "null";
  }
  // An empty string leaves the key out, so a reader cannot tell an empty value from a missing one.
  void Str(std::string_view key, std::string_view v) {
    if (v.empty()) return;
    Key(key);
    json::AppendString(out_, v);
  }
  // An empty raw value is skipped. If the text is rejected, the key is already in the output, so
  // the caller must drop the whole string on error.
  Status Raw(std::string_view key, const RawJSON& v) {
    if (v.empty()) return Ok();
    Key(key);
    return RawValue(v);
  }
  Status RawValue(std::string_view v) {
    auto st = json::AppendCompact(out_, v);
    if (!st)
      return Fail(Error::Wrap(st.error(),
                              "json: error calling MarshalJSON for type "
                              "json.RawMessage"));
    return Ok();
  }
  void Time(std::string_view key, const std::optional<EpochMillis>& v) {
    if (!v) return;
    Key(key);
    Int(v->Millis());
  }
  void StrMap(std::string_view key, const StringMap& m) {
    if (m.empty()) return;
    Key(key);
    // std::map orders keys byte-wise, which is Go's map order.
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out_ += ',';
      first = false;
      json::AppendString(out_, k);
      out_ += ':';
      json::AppendString(out_, v);
    }
    out_ += '}';
  }
  // Appends text as it stands, with no escaping and no comma handling. It is for values that are
  // already valid JSON and for punctuation, after Key where a member is being written.
  void Text(std::string_view text) { out_ += text; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Evaluates the expression once and returns its error from the enclosing function, which may
// return either a Status or a Result. The do/while makes it a single statement, so it can stand
// under an unbraced if.
#define CORVALT_TRY(expr)                \
  do {                                   \
    if (auto st = (expr); !st) {         \
      return tl::unexpected(st.error()); \
    }                                    \
  } while (0)

Result<std::string> EncodeRawMap(const RawMap& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, k);
    out += ':';
    // The key is already written here, so an empty value has to become null to keep the JSON
    // valid. This differs from Enc::Raw, which drops the key: a map with "a" empty and "b" holding
    // 1 gives {"a":null,"b":1}.
    if (v.empty()) {
      out += "null";
    } else if (auto st = json::AppendCompact(out, v); !st) {
      return Fail(Error::Wrap(st.error(),
                              "json: error calling MarshalJSON for type "
                              "json.RawMessage"));
    }
  }
  out += '}';
  return out;
}

// The order of the calls is the order of the keys in the output, so moving a line changes the text
// produced.
Status WriteTestStep(Enc& e, const TestStep& s) {
  e.Begin();
  e.OptInt("id", s.id);
  e.OptInt("testCaseId", s.test_case_id);
  e.Str("action", s.action);
  e.Str("type", s.type);
  e.Str("priority", s.priority);
  e.OptInt("stepGroupId", s.step_group_id);
  e.Str("conditionType", s.condition_type);
  e.OptInt("waitTime", s.wait_time);
  e.OptBool("ignoreStepResult", s.ignore_step_result);
  CORVALT_TRY(e.Raw("dataMap", s.data_map));
  e.OptInt("parentId", s.parent_id);
  e.OptInt("blockId", s.block_id);
  e.OptInt("templateId", s.template_id);
  e.OptInt("mervanaPluginNlpId", s.mervana_plugin_nlp_id);
  CORVALT_TRY(e.Raw("mervanaPluginNlpEntity", s.mervana_plugin_nlp_entity));
  CORVALT_TRY(e.Raw("mervanaPluginStepDetails", s.mervana_plugin_step_details));
  e.OptInt("index", s.index);
  e.OptBool("visualEnabled", s.visual_enabled);
  e.OptBool("accessibilityEnabled", s.accessibility_enabled);
  CORVALT_TRY(e.Raw("accessibilityTestingDetailsEntity", s.accessibility_testing_details_entity));
  e.OptInt("maxIterations", s.max_iterations);
  e.OptInt("maxRetries", s.max_retries);
  e.OptInt("retryCount", s.retry_count);
  e.Str("iteration", s.iteration);
  e.OptBool("skipStepExecution", s.skip_step_execution);
  e.Str("skipStepMessage", s.skip_step_message);
  e.StrMap("testStepRetryScreenShots", s.test_step_retry_screenshots);
  e.End();
  return Ok();
}

Result<std::string> EncodeMetadata(const Metadata& m) {
  std::string out;
  Enc e(out);
  e.Begin();
  if (m.for_loop) {
    const ForLoopMetadata& f = *m.for_loop;
    e.Key("forLoop");
    // The inner encoder starts with a fresh comma state, while e still remembers that it has
    // written a key, so its next key gets its comma.
    Enc inner(out);
    inner.Begin();
    inner.OptInt("index", f.index);
    inner.Str("iteration", f.iteration);
    CORVALT_TRY(inner.Raw("forLoopConditions", f.for_loop_conditions));
    inner.End();
  }
  CORVALT_TRY(e.Raw("headerRuntimeData", m.header_runtime_data));
  CORVALT_TRY(e.Raw("bodyRuntimeData", m.body_runtime_data));
  if (m.test_step) {
    e.Key("testStep");
    Enc inner(out);
    CORVALT_TRY(WriteTestStep(inner, *m.test_step));
  }
  if (m.view_port_rect) {
    const auto& r = *m.view_port_rect;
    e.Key("viewPortRect");
    Enc inner(out);
    inner.Begin();
    inner.Key("left");
    inner.Int(r.left);
    inner.Key("top");
    inner.Int(r.top);
    inner.Key("width");
    inner.Int(r.width);
    inner.Key("height");
    inner.Int(r.height);
    inner.End();
  }
  e.End();
  return out;
}

Status SharedMap(Enc& e, std::string_view key, const Shared<RawMap>& m) {
  if (!m || m->empty()) return Ok();
  // The text is made before the key is written, so a map that fails to encode leaves no key
  // without a value in the output. A missing map and an empty one are both left out.
  auto text = m.Encoded(EncodeRawMap);
  if (!text) return Fail(text.error());
  e.Key(key);
  e.Text(**text);
  return Ok();
}

}  // namespace

// Appends one row as an object and keeps what out already holds, which lets MarshalDocument build
// the array in place. On error, out ends in an unfinished object and must not be used.
Status AppendRecord(std::string& out, const TestCaseStepResult& r) {
  Enc e(out);
  e.Begin();
  e.Str("resultType", r.result_type);
  e.OptInt("envRunId", r.env_run_id);
  e.Str("parentResultUuid", r.parent_result_uuid);
  e.Str("stepGroupResultUuid", r.step_group_result_uuid);
  e.OptInt("testCaseResultId", r.test_case_result_id);
  e.OptInt("stepGroupHostCaseResultId", r.step_group_host_case_result_id);
  e.OptInt("stepGroupTestCaseResultId", r.step_group_test_case_result_id);
  e.OptBool("isStepGroupDataDriven", r.is_step_group_data_driven);
  e.Str("result", r.result);
  e.Str("conditionalResult", r.conditional_result);
  e.OptInt("errorCode", r.error_code);
  e.Str("errorType", r.error_type);
  e.Str("message", r.message);
  e.Time("startTime", r.start_time);
  e.Time("endTime", r.end_time);
  e.OptInt("duration", r.duration);
  e.Str("screenshotName", r.screenshot_name);
  e.NullableBool("skipExe", r.skip_exe);
  e.NullableBool("isConditionSuccess", r.is_condition_success);
  e.Str("testDataSetName", r.test_data_set_name);
  e.OptInt("index", r.index);
  e.OptBool("isGlobalTimeOutApplied", r.is_global_time_out_applied);
  // Written as the constant false; no field of the row feeds it.
  e.Key("stepGroupMajorStepFailure");
  e.Text("false");
  // Unset metadata and a JSON null are treated alike: the key is left out.
  if (r.auto_heal_metadata && !r.auto_heal_metadata->is_null()) {
    json::Writer w;
    w.Value(*r.auto_heal_metadata);
    auto text = w.Finish();
    if (!text) return Fail(text.error());
    e.Key("autoHealMetadata");
    e.Text(*text);
  }
  CORVALT_TRY(SharedMap(e, "fieldDefinitionDetails", r.field_definition_details));
  CORVALT_TRY(SharedMap(e, "testDataDetails", r.test_data_details));
  if (r.metadata) {
    auto text = r.metadata.Encoded(EncodeMetadata);
    if (!text) return Fail(text.error());
    e.Key("metadata");
    e.Text(**text);
  }
  // These keys are null for every row but are still present, unlike the optional fields that
  // disappear when unset.
  e.Null("isBreakLoop");
  e.Null("isContinueLoop");
  e.Null("skipDebug");
  e.Null("isSkipOverStep");
  e.Key("retryCount");
  if (r.retry_count) {
    e.Int(*r.retry_count);
  } else {
    e.Text("null");
  }
  e.OptInt("apiStepResultId", r.api_step_result_id);
  CORVALT_TRY(e.Raw("apiStepResult", r.api_step_result));
  e.StrMap("outputData", r.output_data);
  e.Str("uuid", r.uuid);
  e.OptInt("position", r.position);
  e.Str("stepNumber", r.step_number);
  e.OptInt("indent", r.indent);
  e.Null("isEligibleForDebug");
  e.Key("elementPositions");
  // No positions gives null, not an empty array. One position gives, for example,
  // [{"height":5,"width":9,"x":1,"y":2}].
  if (r.element_positions.empty()) {
    e.Text("null");
  } else {
    e.Text("[");
    bool first = true;
    for (const auto& p : r.element_positions) {
      if (!first) e.Text(",");
      first = false;
      // A map of integers: keys in ascending order.
      Enc pos(out);
      pos.Begin();
      pos.Key("height");
      pos.Int(p.height);
      pos.Key("width");
      pos.Int(p.width);
      pos.Key("x");
      pos.Int(p.x);
      pos.Key("y");
      pos.Int(p.y);
      pos.End();
    }
    e.Text("]");
  }
  e.NullableBool("isElgibleForHighlight", r.is_elgible_for_highlight);
  e.End();
  return Ok();
}

Result<std::string> MarshalRecord(const TestCaseStepResult& row) {
  std::string out;
  CORVALT_TRY(AppendRecord(out, row));
  return out;
}

// Works on a copy, so the given row keeps its details. The encoder leaves out each value emptied
// here, so their keys vanish instead of turning into null. Plain fields such as the message, the
// output data and the step's ids stay.
TestCaseStepResult WithoutRawDetails(const TestCaseStepResult& row) {
  TestCaseStepResult out = LiveSnapshot(row);
  out.api_step_result.clear();
  out.auto_heal_metadata.reset();
  out.field_definition_details.reset();
  out.test_data_details.reset();
  // The check keeps a row without metadata as it is, so that no empty "metadata" object is added
  // to its output.
  if (out.metadata) {
    Metadata& m = out.metadata.Mutable();
    m.header_runtime_data.clear();
    m.body_runtime_data.clear();
    if (m.for_loop) m.for_loop->for_loop_conditions.clear();
    if (m.test_step) {
      m.test_step->data_map.clear();
      m.test_step->mervana_plugin_nlp_entity.clear();
      m.test_step->mervana_plugin_step_details.clear();
      m.test_step->accessibility_testing_details_entity.clear();
    }
  }
  return out;
}

void PrefetchBoxes(const TestCaseStepResult& row) {
  row.metadata.PrefetchBox();
  row.field_definition_details.PrefetchBox();
  row.test_data_details.PrefetchBox();
}

// Meant to run before the parts of one row are copied over those of another, which touches both
// the box taken and the box given up. Parts that are already the same need neither.
void PrefetchCopyOver(const TestCaseStepResult& from, const TestCaseStepResult& to) {
  auto ask = [](const auto& a, const auto& b) {
    if (a.SameAs(b)) return;
    a.PrefetchBox();
    b.PrefetchBox();
  };
  ask(from.metadata, to.metadata);
  ask(from.field_definition_details, to.field_definition_details);
  ask(from.test_data_details, to.test_data_details);
}

void PrefetchAhead(std::span<const TestCaseStepResult> rows, size_t i) {
  // Three steps: the boxes of the row twelve ahead, the strings that hold their texts eight
  // ahead, the texts four ahead.
  if (i + 12 < rows.size()) PrefetchBoxes(rows[i + 12]);
  // Each stage relies on the one before, since finding a text means reading its box and then its
  // holder. Row 12 has its boxes requested at i = 0, its holders at i = 4 and its texts at i = 8,
  // and is encoded at i = 12. Adding to i rather than subtracting from the size avoids unsigned
  // wraparound in short documents.
  if (i + 8 < rows.size()) {
    const TestCaseStepResult& mid = rows[i + 8];
    mid.metadata.PrefetchTextHolder();
    mid.field_definition_details.PrefetchTextHolder();
    mid.test_data_details.PrefetchTextHolder();
  }
  if (i + 4 < rows.size()) {
    const TestCaseStepResult& near = rows[i + 4];
    near.metadata.PrefetchText();
    near.field_definition_details.PrefetchText();
    near.test_data_details.PrefetchText();
    // A message longer than a short string holds lives on the heap, wherever it was made.
    if (near.message.size() > 15) __builtin_prefetch(near.message.data());
  }
}

Result<std::string> MarshalDocument(std::span<const TestCaseStepResult> rows) {
  std::string out;
  // A starting estimate of 1024 bytes a row plus the two brackets, to cut down on reallocation;
  // longer rows simply make the string grow.
  out.reserve(rows.size() * 1024 + 2);
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    PrefetchAhead(rows, i);
    // One row that fails to encode fails the whole document, so no partial array is returned. With
    // no rows the result is [].
    CORVALT_TRY(AppendRecord(out, rows[i]));
  }
  out += ']';
  return out;
}

}  // namespace corvalt::agent::stepresult
