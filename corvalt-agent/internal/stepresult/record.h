// One row of a test case's step-result document (TestCaseStepResult) and its exact JSON form.
// Rows are plain values: the streamer owns them and changes them only under its lock; rendering
// works on copies. Members that the platform's schema declares but this system never fills are
// not held here: they are left out of the JSON when empty, so they would never appear anyway.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvalt-agent/internal/stepresult/shorttext.h"
#include "foundation/base/error.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::agent::stepresult {

// Exact JSON text as received (compacted when written); empty means absent.
using RawJSON = std::string;
using RawMap = std::map<std::string, RawJSON>;
using StringMap = std::map<std::string, std::string>;

// What a shared value of type T keeps beside it for readers that want only that much of it
// (SharedKey<T>::Of, an optional integer): nothing by default. The key of a large document's
// values is read for every row on every render; beside the reference count it is one trip to
// main memory instead of several into the value.
template <typename T>
struct SharedKey {
  static constexpr bool kKept = false;
};

// A value shared between a row and its copies until one of them changes it: copying a row for a
// live view or a render then costs a reference count, not a deep copy of its metadata and
// details. The shared value itself is never changed, so readers on other tasks need no lock.
//
// The value's JSON text is kept with it once made (Encoded), since every batch encodes the whole
// document again while most rows do not change; changing the value drops the text.
template <typename T>
class Shared {
 public:
  Shared() = default;
  Shared(std::nullopt_t) {}  // NOLINT: reads like std::optional
  Shared(T value) : p_(std::make_shared<Box>(std::move(value), true)) {}  // NOLINT
  Shared(std::optional<T> value) {                                        // NOLINT
    if (value) p_ = std::make_shared<Box>(std::move(*value), true);
  }

  Shared(const Shared&) = default;
  Shared(Shared&&) noexcept = default;
  // A row copied over one that holds the same value (a render copying the stored rows over its
  // previous copies) leaves the value's reference count alone: for a large document each count
  // is a trip to main memory.
  Shared& operator=(const Shared& other) {
    if (p_ != other.p_) p_ = other.p_;
    return *this;
  }
  Shared& operator=(Shared&&) noexcept = default;

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  const T& operator*() const { return p_->value; }
  const T* operator->() const { return &p_->value; }

  // The value for changing: a fresh copy that no other row shares (made when absent), to be
  // changed before this row is copied or encoded again. Copying
  // always, rather than only when shared, keeps the reference count out of the decision: a
  // reader on another task may be dropping its copy at this moment.
  T& Mutable() {
    p_ = p_ ? std::make_shared<Box>(p_->value, false) : std::make_shared<Box>(T{}, false);
    return p_->value;
  }

  // The value's key (see SharedKey) when it was kept with the value: a value made whole keeps
  // it, one made for changing (Mutable) does not, since it may change after. Null when absent.
  const std::optional<int64_t>* KeptKey() const { return p_ && p_->key_kept ? &p_->key : nullptr; }

  // Ask the processor for the value's box, for the string that holds the JSON text kept in it
  // (once the box is there) and for the text's first lines (once that string is there): a writer
  // of many rows asks a few rows ahead of the one it writes, one step further each time, so that
  // each row's trips to memory overlap with the writing of the rows before it.
  void PrefetchBox() const {
    if (p_) __builtin_prefetch(p_.get());
  }
  // Holds the very value `other` holds (or both none): assigning one to the other is free.
  bool SameAs(const Shared& other) const { return p_ == other.p_; }
  void PrefetchTextHolder() const {
    if (!p_) return;
    if (const std::string* t = p_->text.load(std::memory_order_acquire)) __builtin_prefetch(t);
  }
  void PrefetchText() const {
    if (!p_) return;
    if (const std::string* t = p_->text.load(std::memory_order_acquire)) {
      const size_t n = std::min<size_t>(t->size(), 256);
      for (size_t at = 0; at < n; at += 64) __builtin_prefetch(t->data() + at);
    }
  }
  void reset() { p_.reset(); }

  // The JSON text of the value, made by `encode` (T -> Result<std::string>) the first time; it
  // lives as long as the value, which this row holds. Several readers may encode at once; one
  // text is kept. Once made the text is read without a lock: rendering a large document reads
  // the text of every row, and a lock or a reference count per row is a trip to main memory.
  template <typename Encode>
  Result<const std::string*> Encoded(Encode encode) const {
    if (const std::string* t = p_->text.load(std::memory_order_acquire)) return t;
    auto made = encode(p_->value);
    if (!made) return tl::unexpected(made.error());
    std::lock_guard lock(p_->mu);
    if (const std::string* t = p_->text.load(std::memory_order_relaxed)) return t;
    p_->text_storage = std::move(*made);
    p_->text.store(&p_->text_storage, std::memory_order_release);
    return &p_->text_storage;
  }

 private:
  struct Box {
    Box(T v, bool whole) : value(std::move(v)) {
      if constexpr (SharedKey<T>::kKept) {
        if (whole) {
          key = SharedKey<T>::Of(value);
          key_kept = true;
        }
      }
    }
    // The cached text: `text` points at `text_storage` once that is written (under `mu`, once);
    // it is never changed after. First, beside the reference count.
    std::atomic<const std::string*> text{nullptr};
    std::optional<int64_t> key;  // never changed after the box is made
    bool key_kept = false;
    std::string text_storage;
    std::mutex mu;
    // Changed only through the reference that Mutable() returns, before the row is copied or
    // encoded; shared boxes are only read.
    T value;
  };
  std::shared_ptr<Box> p_;
};

// Kinds of row (`resultType`).
struct Type {
  static constexpr std::string_view kNlpText = "NLP_TEXT";
  static constexpr std::string_view kCustomFunction = "CUSTOM_FUNCTION";
  static constexpr std::string_view kApiStep = "API_STEP";
  static constexpr std::string_view kIfApi = "IF_API";
  static constexpr std::string_view kElseIfApi = "ELSE_IF_API";
  static constexpr std::string_view kStepGroup = "STEP_GROUP";
  static constexpr std::string_view kIfStepGroup = "IF_STEP_GROUP";
  static constexpr std::string_view kElseIfStepGroup = "ELSE_IF_STEP_GROUP";
  static constexpr std::string_view kConditionIf = "CONDITION_IF";
  static constexpr std::string_view kConditionElseIf = "CONDITION_ELSE_IF";
  static constexpr std::string_view kConditionElse = "CONDITION_ELSE";
  static constexpr std::string_view kBreakLoop = "BREAK_LOOP";
  static constexpr std::string_view kContinueLoop = "CONTINUE_LOOP";
  static constexpr std::string_view kForLoopHeader = "FOR_LOOP_HEADER";
  static constexpr std::string_view kForLoop = "FOR_LOOP";
  static constexpr std::string_view kWhileLoop = "WHILE_LOOP";
  static constexpr std::string_view kWhileLoopHeader = "WHILE_LOOP_HEADER";
  static constexpr std::string_view kBlock = "BLOCK";
  static constexpr std::string_view kNone = "NONE";
};

// Condition types of step definitions.
struct ConditionType {
  static constexpr std::string_view kIf = "CONDITION_IF";
  static constexpr std::string_view kElseIf = "CONDITION_ELSE_IF";
  static constexpr std::string_view kElse = "CONDITION_ELSE";
  static constexpr std::string_view kLoopFor = "LOOP_FOR";
  static constexpr std::string_view kLoopWhile = "LOOP_WHILE";
};

// A point in time whose JSON form is the whole epoch milliseconds, rounded toward the past.
class EpochMillis {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  EpochMillis() = default;
  // Floored to the millisecond.
  explicit EpochMillis(TimePoint t)
      : ms_(std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count()) {}
  // Kept as given: a time far outside the clock's nanosecond range (before 1677, after 2262)
  // keeps its value.
  static EpochMillis FromMillis(int64_t ms) {
    EpochMillis out;
    out.ms_ = ms;
    return out;
  }

  // Whole milliseconds since the epoch, floored.
  int64_t Millis() const { return ms_; }
  // On the system clock, held to the clock's range.
  TimePoint Time() const;

  std::string MarshalJSON() const;
  // Reads a decimal integer at the start of the text; "EpochMillis: expected integer, got %s".
  static Result<EpochMillis> UnmarshalJSON(std::string_view text);

  friend bool operator==(const EpochMillis&, const EpochMillis&) = default;

 private:
  int64_t ms_ = 0;
};

// Whole milliseconds from `start` to `end`, truncated toward zero.
int64_t MillisBetween(const EpochMillis& start, const EpochMillis& end);

struct ElementPosition {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const ElementPosition&, const ElementPosition&) = default;
};

struct ViewPortRect {
  int64_t left = 0;
  int64_t top = 0;
  int64_t width = 0;
  int64_t height = 0;
};

struct ForLoopMetadata {
  std::optional<int64_t> index;
  std::string iteration;
  RawJSON for_loop_conditions;
  bool Empty() const { return !index && iteration.empty() && for_loop_conditions.empty(); }
};

struct TestStep {
  std::optional<int64_t> id;
  std::optional<int64_t> test_case_id;
  std::string action;
  std::string type;
  std::string priority;
  std::optional<int64_t> step_group_id;
  std::string condition_type;
  std::optional<int64_t> wait_time;
  std::optional<bool> ignore_step_result;
  RawJSON data_map;
  std::optional<int64_t> parent_id;
  std::optional<int64_t> block_id;
  std::optional<int64_t> template_id;
  std::optional<int64_t> mervana_plugin_nlp_id;
  RawJSON mervana_plugin_nlp_entity;
  RawJSON mervana_plugin_step_details;
  std::optional<int64_t> index;
  std::optional<bool> visual_enabled;
  std::optional<bool> accessibility_enabled;
  RawJSON accessibility_testing_details_entity;
  std::optional<int64_t> max_iterations;
  std::optional<int64_t> max_retries;
  std::optional<int64_t> retry_count;
  std::string iteration;
  std::optional<bool> skip_step_execution;
  std::string skip_step_message;
  StringMap test_step_retry_screenshots;  // "testStepRetryScreenShots"
};

struct Metadata {
  std::optional<ForLoopMetadata> for_loop;
  RawJSON header_runtime_data;
  RawJSON body_runtime_data;
  std::optional<TestStep> test_step;
  std::optional<ViewPortRect> view_port_rect;
};

// The key kept with shared metadata: its test step's id, which GetStepID reads.
template <>
struct SharedKey<Metadata> {
  static constexpr bool kKept = true;
  static std::optional<int64_t> Of(const Metadata& m) {
    return m.test_step ? m.test_step->id : std::nullopt;
  }
};

struct TestCaseStepResult {
  // Written to JSON, in this order.
  std::string result_type;  // Type; empty = absent
  std::optional<int64_t> env_run_id;
  ShortText parent_result_uuid;
  std::string step_group_result_uuid;
  std::optional<int64_t> test_case_result_id;
  std::optional<int64_t> step_group_host_case_result_id;
  std::optional<int64_t> step_group_test_case_result_id;
  std::optional<bool> is_step_group_data_driven;
  std::string result;              // empty = absent
  std::string conditional_result;  // empty = absent
  std::optional<int64_t> error_code;
  std::string error_type;
  std::string message;
  std::optional<EpochMillis> start_time;
  std::optional<EpochMillis> end_time;
  std::optional<int64_t> duration;
  std::string screenshot_name;
  std::optional<bool> skip_exe;              // always written
  std::optional<bool> is_condition_success;  // always written
  std::string test_data_set_name;
  std::optional<int64_t> index;
  std::optional<bool> is_global_time_out_applied;
  // stepGroupMajorStepFailure: always written as false.
  std::optional<nlohmann::json> auto_heal_metadata;
  Shared<RawMap> field_definition_details;
  Shared<RawMap> test_data_details;
  Shared<Metadata> metadata;
  // isBreakLoop, isContinueLoop, skipDebug, isSkipOverStep: always written as null.
  std::optional<int64_t> retry_count;  // always written
  std::optional<int64_t> api_step_result_id;
  RawJSON api_step_result;
  StringMap output_data;
  ShortText uuid;
  std::optional<int64_t> position;
  std::string step_number;
  std::optional<int64_t> indent;
  // isEligibleForDebug: always written as null.
  std::vector<ElementPosition> element_positions;  // always written; null when empty
  std::optional<bool> is_elgible_for_highlight;    // always written

  // Only in memory.
  std::string source_tree_id;
  int64_t step_id = 0;
  std::string step_group_instance_id;
  std::optional<int32_t> execution_index;

  // `metadata.testStep.id` when present, else the step id from the runner's node name.
  int64_t GetStepID() const;
  // `metadata.testStep.ignoreStepResult` is present and true.
  bool IsFailureIgnored() const;
  // The test step of the metadata, made (with the metadata) when absent.
  TestStep& MutableTestStep();
};

// The live copy handed to readers outside the streamer's lock: metadata and details are shared
// with the source row until either side changes them (Shared), the auto-heal metadata is copied.
TestCaseStepResult LiveSnapshot(const TestCaseStepResult& row);

// Whether a row's auto-heal metadata carries an outcome: a status of its own, or an element with a
// status or a healed locator. Metadata still waiting for the runner's healing answer has none.
bool AutoHealMetaResolved(const nlohmann::json& value);

// The record form: one JSON object appended to `out` (Go's encoding of the record: keys in the
// order above, map keys sorted, raw members compacted, HTML characters escaped). An error, and
// `out` partly written, when a raw member is not valid JSON.
Status AppendRecord(std::string& out, const TestCaseStepResult& row);
// For a writer of rows [i, end): asks for what the rows a few ahead of row i keep outside them
// (see Shared::Prefetch). Only a hint: the rows are not changed or read for it.
void PrefetchAhead(std::span<const TestCaseStepResult> rows, size_t i);
// Asks for the boxes of a row's shared values (see Shared::PrefetchBox).
void PrefetchBoxes(const TestCaseStepResult& row);
// For a copy of `from` over `to` to come: asks for the boxes of the shared values that differ,
// on both sides (the copy writes to the reference counts of each).
void PrefetchCopyOver(const TestCaseStepResult& from, const TestCaseStepResult& to);
// The row without the raw JSON it carries from outside (API-step result, runtime data, field and
// test-data details, raw members of the metadata, auto-heal metadata): what is still written
// when one of them is not valid JSON.
TestCaseStepResult WithoutRawDetails(const TestCaseStepResult& row);
// One row as a JSON object.
Result<std::string> MarshalRecord(const TestCaseStepResult& row);
// A page or the whole document: a compact JSON array of rows in the given order.
Result<std::string> MarshalDocument(std::span<const TestCaseStepResult> rows);

}  // namespace corvalt::agent::stepresult
