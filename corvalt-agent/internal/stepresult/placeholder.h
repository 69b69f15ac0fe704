// Placeholder rows for the steps of a document that have no row yet, each saying why as far as
// that is known: not for this platform, its condition went the other way, the ELSE branch that
// applies, its prerequisite failed, or (at the end) a failure stopped the test case; otherwise
// it carries no result and shows as pending.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvalt-agent/internal/stepresult/entity.h"
#include "corvalt-agent/internal/stepresult/env.h"
#include "corvalt-agent/internal/stepresult/rowpool.h"
#include "corvalt-agent/internal/stepresult/tree.h"

namespace corvalt::agent::stepresult {

inline constexpr std::string_view kMsgPlatform = "Step not applicable for {}";
inline constexpr std::string_view kMsgCondition =
    "This step is part of a conditional IF, ELSE IF or ELSE statement and could not be executed "
    "since the primary condition required for it to execute was FALSE";
inline constexpr std::string_view kMsgElseMatched =
    "\"Else\" condition matched to proceed with the steps under this condition.";
inline constexpr std::string_view kMsgPrereqRunNext =
    "A prerequisite step failed or was not executed.";
inline constexpr std::string_view kMsgPrereqFailed = "Test Step pre-requisite failed";
inline constexpr std::string_view kMsgMajorFailed = "Major Test step failed .";
inline constexpr std::string_view kMsgStepGroupFailed = "Previous step in the step group failed";
inline constexpr std::string_view kRunNextStep = "Run_Next_Step";

// The uuid and time that each step's live placeholder was first given, so that a document
// rendered again shows the same placeholder (and its pages stay equal) until the step runs.
// Shared by the live renders of one test case; safe to use from several at once.
class PlaceholderMemo {
 public:
  struct Identity {
    ShortText uuid;
    EpochMillis time;
  };
  // The step's identity, made with `env` the first time.
  Identity Get(int64_t step_id, const Env& env);
  // The same, its uuid written into `uuid` (whose memory is used again); returns its time.
  EpochMillis Get(int64_t step_id, const Env& env, ShortText& uuid);

  // What a placeholder takes from its definition (shared values, never changed once made).
  struct Parts {
    Shared<RawMap> test_data_details;
    Shared<RawMap> field_definition_details;
    Shared<Metadata> metadata;
  };
  // The parts kept for the step when they were made from the same definition with the same skip
  // flag and message: a render copies references instead of building them again.
  bool FindParts(int64_t step_id, const std::shared_ptr<const StepEntityLite>& entity, bool skip,
                 std::string_view skip_message, Parts& out);
  void KeepParts(int64_t step_id, std::shared_ptr<const StepEntityLite> entity, bool skip,
                 std::string_view skip_message, Parts parts);

 private:
  struct Kept {
    std::shared_ptr<const StepEntityLite> entity;  // held: a new definition never matches
    bool skip = false;
    std::string skip_message;
    Parts parts;
  };
  struct Entry {
    int64_t step_id = 0;
    Identity identity;
    std::optional<Kept> kept;
    uint32_t next = kNoEntry;  // the entry asked for right after this one last time
  };
  static constexpr uint32_t kNoEntry = 0xFFFFFFFFu;

  // The step's entry, made with `env` when new (null `env`: none when new). Renders ask for the
  // steps in the same order each time: the entry that followed the previous one last time is
  // tried before the index, which for a large document is far larger than the processor's
  // caches. Under mu_.
  Entry* EntryOf(int64_t step_id, const Env* env);
  // Asks the processor for the boxes of the kept parts of the entry a few entries after
  // `at` in the order of the last render: copying a part writes to its box, which in a large
  // document lies anywhere in memory. Under mu_.
  void PrefetchPartsAhead(uint32_t at) const;

  std::mutex mu_;
  std::vector<Entry> entries_;
  std::unordered_map<int64_t, uint32_t> by_step_;
  uint32_t last_ = kNoEntry;
};

// What the placeholders of one document are made from.
struct PlaceholderContext {
  const EntityMap* entities = nullptr;  // the tree's own definitions
  const std::vector<int64_t>* step_order = nullptr;
  const EntityMap* merged_entities = nullptr;  // for block linking; `entities` when absent
  bool final_mode = false;                     // the final flush has begun
  const std::set<int64_t>* platform_skipped = nullptr;
  std::string resolved_app_type;
  std::string recovery_action;
  std::string on_step_pre_req_fail;
  int64_t env_run_id = 0;
  int64_t test_case_result_id = 0;  // the step group's result id for a step-group document
  const Env* env = nullptr;
  // Live documents only (ignored in final mode): placeholders keep their uuid and time.
  PlaceholderMemo* memo = nullptr;
  // Optional: rows to make the placeholders over (see RowPool); one render at a time uses it.
  RowPool* pool = nullptr;
  // Optional: the BlockMaps of `merged_entities` (for block linking), kept by the caller.
  const BlockMaps* block_maps = nullptr;
  // Optional: the OrderIndex of `step_order`, kept by the caller.
  const OrderIndex* order_index = nullptr;
};

// Main tree: placeholders inserted under their parents, then linked to block rows. `uuids`, when
// given, receives the index of the rows' uuids when one was made and no row moved after.
Rows AppendNotYetExecutedSteps(Rows rows, const PlaceholderContext& ctx, RowUuids* uuids = nullptr);
// A step-group document (always final rules, no platform rule, no block linking).
Rows AppendNotYetExecutedStepsForStepGroup(Rows rows, const PlaceholderContext& ctx);

// True when the rows hold a failure that stops the test case (not under "Run_Next_Step").
bool DetectTerminatingFailure(const Rows& rows, std::string_view recovery_action);

}  // namespace corvalt::agent::stepresult
