// The rows of one test case as runner events build them: a RUNNING row per started step,
// replaced in place by the completed row, retries hung under their first attempt. ResultBook is
// the state the streamer keeps under its lock; it does no locking, no I/O and reads no clock of
// its own. Each event is handled in two halves so that the streamer can run the mapping outside
// its lock: Prepare* (pure, builds the row) and Commit* (changes the book).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "btagent/BTAgentEventService.pb.h"
#include "corvalt-agent/internal/stepresult/entity.h"
#include "corvalt-agent/internal/stepresult/env.h"
#include "corvalt-agent/internal/stepresult/mapping.h"
#include "corvalt-agent/internal/stepresult/tree.h"

namespace corvalt::agent::stepresult {

struct BookConfig {
  MappingSettings mapping;        // result ids, time-out settings, logger, uuid source
  std::string screenshot_option;  // NONE, FAILED_STEPS, HONOR_STEP_LEVEL_SETTINGS, other: all
  std::optional<bool> case_eligible_for_highlight;
  // Finds a definition by step id and source tree id (the test case's own first, then the
  // step-group registry). Required.
  std::function<std::shared_ptr<const StepEntityLite>(int64_t step_id, const std::string& tree)>
      lookup;
};

// A node event prepared outside the lock.
struct PreparedRow {
  TestCaseStepResult row;
  std::optional<int64_t> step_id;
  std::shared_ptr<const StepEntityLite> entity;
  EpochMillis event_time;
  int32_t retry_attempt = 0;
  std::string node_type;
  std::string page_url;
};

// What a commit tells the streamer (for its screenshot and page-source references).
struct CommitOutcome {
  std::string uuid;  // the row's final uuid
  std::optional<int64_t> step_id;
  // A "Step" node with a known step id whose result is not NOT_EXECUTED: it may have a
  // screenshot and, when failed, a page source to upload.
  bool asset_eligible = false;
  std::optional<int32_t> dataset_index;  // the dataset iteration in progress
  std::optional<int32_t> execution_index;
  std::string source_tree_id;
  std::string page_url;
  bool linked_as_retry = false;
  bool failed = false;  // conditional result, else result, is FAILURE
  bool wants_screenshot = false;
  std::string screenshot_url;  // the step's screenshot path, empty when already used
  size_t index = 0;            // the row's index in Rows()
};

// The first attempt of a retried step, followed by its uuid: `parent_index` is only where the
// row was last seen (rows may be dropped or moved in between).
struct RetryTracker {
  ShortText parent_uuid;
  size_t parent_index = 0;
  std::map<std::string, std::string> retry_screenshots;
};

// A step's RUNNING row that has not completed yet: its uuid, and where it was last seen.
struct RunningRow {
  ShortText uuid;
  size_t index_hint = 0;
};

class ResultBook {
 public:
  explicit ResultBook(BookConfig config);

  // Node started: none when the event makes no row (no data, not a row type, no step id).
  std::optional<PreparedRow> PrepareStarted(const btagent::ExecutionEvent& event) const;
  void CommitStarted(PreparedRow prepared);

  // Node completed or failed: none when the event makes no row.
  std::optional<PreparedRow> PrepareCompleted(const btagent::ExecutionEvent& event) const;
  CommitOutcome CommitCompleted(PreparedRow prepared);

  void StartDatasetIteration(int32_t index, std::string name);
  void EndDatasetIteration();

  // Applies one event of any type (both halves at once). True when it changed the rows.
  bool Apply(const btagent::ExecutionEvent& event);

  const Rows& rows() const { return rows_; }
  Rows& mutable_rows() { return rows_; }
  // Rows added or completed since the counter was last reset.
  int pending() const { return pending_; }
  void ResetPending() { pending_ = 0; }
  // Forgets the running, start and retry state of steps that the debugger runs again.
  void ForgetSteps(const std::set<int64_t>& step_ids);
  // The uuid of the step's RUNNING row that has not completed yet.
  std::optional<std::string> RunningUUID(int64_t step_id) const;
  // That row itself; none when it was dropped.
  TestCaseStepResult* RunningRowOf(int64_t step_id);
  const TestCaseStepResult* RunningRowOf(int64_t step_id) const;
  // The index of the row with `uuid`, looked for at `hint` first; none when there is no such row.
  std::optional<size_t> FindRow(std::string_view uuid, size_t hint) const;
  // Element definitions reported by the runner callbacks: later completions of the step take
  // them, and the step's running row (else its first row) takes them now. True when a row was
  // changed.
  bool SetReusedFieldDefs(int64_t step_id, RawMap defs);
  std::optional<int32_t> dataset_index() const { return dataset_index_; }

  // The screenshot rule for a row of `entity` that failed or not.
  static bool ScreenshotEnabled(std::string_view option, const StepEntityLite* entity, bool failed);

 private:
  EpochMillis EventTime(const btagent::ExecutionEvent& event) const;
  void CompleteRow(PreparedRow& p, const btagent::ExecutionEvent& event) const;

  BookConfig cfg_;
  Rows rows_;
  std::unordered_map<int64_t, RunningRow> running_uuids_;
  std::unordered_map<int64_t, EpochMillis> start_times_;
  std::unordered_map<int64_t, RetryTracker> completed_steps_;
  std::unordered_map<int64_t, RawMap> reused_field_defs_;
  std::set<std::string> used_screenshot_paths_;
  std::optional<int32_t> dataset_index_;
  std::string dataset_name_;
  int pending_ = 0;
};

}  // namespace corvalt::agent::stepresult
