// The step-result pipeline of one test case. A Streamer subscribes to the runner session's event
// stream, keeps every row of the test case (a RUNNING row per started step, replaced in place by
// the completed row; retries under their first attempt) and, whenever a batch is due, uploads
// the whole rendered document page by page with the screenshots and page sources gathered since
// the previous batch. When the runner's execution call has returned, the test-case runner stops
// the streamer, waits for it and calls FlushAll for the final document.
//
// Threads: one event-loop task per streamer; upload and accessibility tasks on small pools of
// their own, so a slow or failing storage never holds up the event stream. The rows live in a
// ResultBook behind the streamer's lock; rendering and uploading work on copies outside it.
//
//   StreamerConfig cfg;  ... uploaders, BTClient, ids, RawSteps ...
//   auto s = NewStreamer(std::move(cfg)).value();
//   s->Start(ctx);
//   bt.ExecuteSession(...);               // the runner executes the test case
//   s->StopGraceful(std::chrono::milliseconds(500));
//   s->Wait();
//   s->FlushAll(ctx);
//   s->PagesCount(); s->HasNonIgnoredFailure(); s->CollectAutoHealMetadata(); ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "btagent/BTAgentEventService.pb.h"
#include "corvalt-agent/internal/engine/streamer/pages.h"
#include "corvalt-agent/internal/stepresult/book.h"
#include "corvalt-agent/internal/stepresult/entity.h"
#include "corvalt-agent/internal/stepresult/env.h"
#include "corvalt-agent/internal/stepresult/identity.h"
#include "corvalt-agent/internal/stepresult/placeholder.h"
#include "corvalt-agent/internal/stepresult/registry.h"
#include "corvalt-agent/internal/stepresult/render.h"
#include "corvalt-agent/internal/stepresult/stepgroups.h"
#include "corvalt-agent/internal/stepresult/tree.h"
#include "corvalt-agent/internal/upload/accessibility.h"
#include "corvalt-agent/internal/upload/upload.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/json/nlohmann.h"
#include "foundation/log/log.h"

namespace corvalt::agent::btrunner {
class Client;
}

namespace corvalt::agent::streamer {

using stepresult::Rows;
using stepresult::TestCaseStepResult;
// Row uuids, looked up by a row's own uuid without a copy of it.
using UuidSet = std::set<std::string, std::less<>>;

// The runner's event stream of one session: Receive gives true with the next event, false at
// the end of the stream, or the failure; Close ends the exchange.
class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual Result<bool> Receive(btagent::ExecutionEvent& event) = 0;
  virtual void Close() = 0;
};

// What the streamer needs of the BT Runner: the event stream, and the artifacts and device
// capabilities of the accessibility capture.
class BTRunnerClient : public upload::A11yRunnerClient {
 public:
  virtual Result<std::unique_ptr<EventStream>> StreamExecutionProgress(
      const Context& ctx, std::string_view session_id) const = 0;
};
// The BT Runner client; the runner process that owns it outlives the test case.
std::shared_ptr<BTRunnerClient> NewBTRunnerClient(const btrunner::Client& bt);

struct StreamerConfig {
  std::shared_ptr<upload::ResultUploader> ResultUploader;
  std::shared_ptr<const upload::ScreenshotUploader> ScreenshotUploader;
  std::shared_ptr<const upload::PageSourceUploader> PageSourceUploader;  // optional
  std::shared_ptr<const BTRunnerClient> BTClient;
  std::shared_ptr<const upload::WebappStepResultPersister> WebappPersister;  // optional
  // Called with the live rows (main tree, then step groups) on the event-loop task or a hook's
  // task, never under the streamer's lock; set for debug runs.
  std::function<void(const Rows&)> OnResultsChanged;
  std::string SessionID;
  int64_t TestCaseResultID = 0;
  std::string TestCaseName;
  int64_t EnvRunID = 0;
  int64_t RunID = 0;
  std::string AuthToken;  // the run's bearer token: never logged
  std::vector<std::string> RawSteps;
  int BatchSize = 1;
  log::Logger Logger;
  std::shared_ptr<stepresult::StepGroupInfoMap> StepGroupInfos;  // optional
  std::set<int64_t> PlatformSkippedStepIDs;
  std::string ResolvedAppType;
  std::optional<int64_t> GlobalStepTimeOutSec;
  std::optional<bool> EnforceTimeOut;
  std::string ScreenshotOption;
  std::string RecoveryAction;
  std::string OnStepPreReqFail;
  std::optional<bool> CaseEligibleForHighlight;
  std::string AccessibilityApiKey;  // secret: never logged
  std::optional<bool> IsAccessibilityTestEnabled;
  std::shared_ptr<const upload::WebappRawClient> WebappClient;  // optional

  // Plumbing with working defaults.
  stepresult::Env Env;    // uuids and clock of rows; the system's when unset
  int UploadWorkers = 4;  // page, screenshot and page-source PUTs at once
  int A11yWorkers = 2;    // accessibility captures at once
  // How long the final flush waits for the accessibility captures still queued or running, all
  // of them together; those not done by then are cancelled.
  std::chrono::milliseconds A11yFlushWait = upload::kA11yCaptureTimeout;
  PageWriter::Options PageOptions;
  // Where pages go; the result uploader when unset.
  std::shared_ptr<PageSink> PageSinkOverride;
};

// Auto-heal data of one row, for the upload of healing results after the test case.
struct AutoHealEntry {
  nlohmann::json AutoHealMetadata;
  TestCaseStepResult StepResult;
};

struct FailedStepLocatorContext {
  std::string UUID;
  int64_t RunID = 0;
  int64_t TestCaseResultID = 0;
  bool Found = false;
};

class Streamer {
 public:
  ~Streamer();  // stops the stream and waits for every task
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // ---- Lifecycle ----
  // Starts the event loop on a task of its own; `ctx` is also the context of every upload.
  void Start(const Context& ctx);
  // Lets the event loop end by itself, then cancels the stream once it has taken no event for
  // `grace` (or kLongestDrain after the call, whatever it takes).
  void StopGraceful(std::chrono::milliseconds grace);
  static constexpr std::chrono::seconds kLongestDrain{30};
  void Stop();
  // Waits for the event loop; the stream's failure when it ended abnormally.
  std::optional<Error> Wait();
  // The final pass: waits for every upload, drops rows without a result, fails RUNNING rows,
  // restructures the stored rows once and uploads the final document. Always ok.
  Status FlushAll(const Context& ctx);

  // ---- Queries ----
  std::vector<int64_t> StepOrder() const;
  bool HasNonIgnoredFailure() const;
  std::optional<TestCaseStepResult> LastNonIgnoredFailure() const;
  int PagesCount() const;
  Rows AllResults() const;
  std::shared_ptr<const stepresult::StepEntityLite> LookupStepEntity(
      int64_t step_id, const std::string& tree_id) const;
  stepresult::EntityMap MergedStepEntities() const;

  // ---- Debugger hooks ----
  void DropResultsByStepIDs(const std::vector<int64_t>& step_ids);
  Status RefreshStepEntities(const std::vector<std::string>& raw_steps,
                             std::set<int64_t> platform_skipped);
  // The live rows: main tree (restructured before the final flush) followed by step groups.
  Rows RestructuredLiveResults() const;

  // ---- Runner-callback hooks ----
  std::vector<std::string> GetCompletedStepActions(int count) const;
  void PushAutoHealPending(int64_t step_id, int64_t element_id, std::string_view locator_type,
                           std::string_view locator_value);
  void MarkFailedStepLocatorFired(int64_t step_id);
  bool WasFailedStepLocatorFired(int64_t step_id) const;
  FailedStepLocatorContext ResolveFailedStepLocatorContext(int64_t step_id) const;
  void SetReusedElementFieldDefs(int64_t step_id, stepresult::RawMap defs);

  // ---- After the run ----
  std::vector<AutoHealEntry> CollectAutoHealMetadata() const;
  // The step-group outcomes of the final flush (empty before it, or without step groups).
  std::vector<stepresult::StepGroupOutcome> StepGroupOutcomes() const;

  // Upload figures of the page writer (benchmarks, diagnostics).
  PageWriter::Stats UploadStats() const { return pages_->stats(); }

 private:
  friend Result<std::unique_ptr<Streamer>> NewStreamer(StreamerConfig config);
  struct LiveView {
    Rows main;
    Rows step_group;
  };
  explicit Streamer(StreamerConfig config);

  void Loop(Context stream_ctx);
  // The loop took an event (received it, or handled it): StopGraceful counts its grace anew.
  void TookEvent();
  void OnNodeStarted(const btagent::ExecutionEvent& event);
  void OnNodeCompleted(const btagent::ExecutionEvent& event, const Context& stream_ctx);
  // Publishes the live view when the hook is set; dispatches when `due`.
  void AfterChange(bool due);

  // Requires mu_.
  std::shared_ptr<const stepresult::StepEntityLite> LookupLocked(int64_t step_id,
                                                                 const std::string& tree) const;
  // The definitions a render reads: the test case's with the step groups' merged in, and what is
  // made of them alone (the FOR-loop plan, the block maps, the step order's index). Kept while
  // neither changes: a live document is rendered again and again, and for a large case making
  // these costs as much as the rest of a render. Taken with or without mu_ (it reads the
  // registry, then definitions_mu_).
  struct Definitions {
    std::shared_ptr<const stepresult::ParsedSteps> parsed;
    // The step groups' definitions in the order they were merged; held, so that a map that
    // replaces one is never taken for it.
    std::vector<std::shared_ptr<const stepresult::EntityMap>> groups;
    stepresult::EntityMap merged;
    std::shared_ptr<const stepresult::ForLoopPlan> for_loop_plan;
    std::shared_ptr<const stepresult::BlockMaps> block_maps;
    std::shared_ptr<const stepresult::OrderIndex> order_index;  // of parsed->order
  };
  std::shared_ptr<const Definitions> DefinitionsOf(
      const std::shared_ptr<const stepresult::ParsedSteps>& parsed) const;
  int64_t OverrideResultIDLocked(const std::string& tree_id) const;
  bool CountsAsCaseFailureLocked(const TestCaseStepResult& row,
                                 const std::set<std::string>& ignored_trees,
                                 const UuidSet& superseded) const;
  std::set<std::string> IgnoredTreesLocked() const;
  // Uuids of the attempts a retry replaced: only a step's last attempt counts toward the case.
  UuidSet SupersededAttemptsLocked() const;

  LiveView BuildLiveView() const;
  void NotifyResultsChanged(const LiveView& view) const;
  // Drains the references and schedules the document; `view_main` is a live view's main rows.
  void Dispatch(std::optional<Rows> view_main);
  void RenderAndUpload();
  void RenderAndUploadOnce();
  void UploadDocument(int64_t result_id, Rows& rows, uint64_t seq, size_t pad_to, bool final_mode);
  void DispatchPartitionedBatch();
  void PostDocument(int64_t result_id, Rows rows, uint64_t seq, size_t pad_to,
                    std::vector<upload::ScreenshotRef> shots,
                    std::vector<upload::PageSourceRef> sources);
  void PersistStepResults(Rows& rows, int64_t result_id) const;
  void UploadScreenshots(std::vector<upload::ScreenshotRef> refs,
                         std::optional<int64_t> result_id = std::nullopt);
  void UploadPageSources(std::vector<upload::PageSourceRef> refs,
                         std::optional<int64_t> result_id = std::nullopt);
  void WaitUploads();
  // Waits for the accessibility captures for at most `wait` in all, then cancels the rest.
  void WaitCaptures(std::chrono::milliseconds wait);
  stepresult::RenderContext RenderCtx(const stepresult::ParsedSteps& parsed,
                                      const Definitions& definitions,
                                      const std::set<int64_t>& skipped, bool final_mode) const;

  StreamerConfig cfg_;
  log::Logger logger_;
  stepresult::Env env_;
  int batch_size_ = 1;

  mutable std::mutex mu_;  // guards everything below up to the tasks
  std::shared_ptr<const stepresult::ParsedSteps> parsed_;
  std::set<int64_t> platform_skipped_;
  std::unique_ptr<stepresult::ResultBook> book_;
  std::vector<upload::ScreenshotRef> screenshot_refs_;
  std::vector<upload::PageSourceRef> page_source_refs_;
  int pages_uploaded_ = 0;       // highest page count of any document of the case
  int main_pages_uploaded_ = 0;  // of the case's own document: its pages to blank when it shrinks
  std::set<int64_t> path_a_fired_;
  bool is_final_flush_ = false;
  // The final flush waits for the uploads: a live version not yet rendered is overtaken by the
  // final document and is dropped.
  bool final_flush_started_ = false;
  std::unordered_map<int64_t, std::string> step_page_urls_;
  std::optional<Rows> doc_view_;  // the newest dispatched view, not yet rendered
  bool render_running_ = false;   // a render task is posted or running
  bool render_again_ = false;     // rows changed since that render took its copy
  // The previous live render's rows, for the next one to copy the rows over: a fresh buffer the
  // size of a large document costs a page fault every few rows, and a fresh copy of each row an
  // allocation per long string.
  Rows render_buffer_;
  Rows render_spare_;  // and the memory the loop rebuild gave up, for the next one's list
  // The rows the previous live render made, for the next one to make its own over.
  stepresult::RowPool render_pool_;
  uint64_t doc_seq_ = 0;
  bool stream_done_ = true;
  uint64_t events_taken_ = 0;  // by the event loop, received or handled: its progress
  std::vector<stepresult::StepGroupOutcome> step_group_outcomes_;
  mutable std::mutex definitions_mu_;  // after mu_ and the registry's lock, never before
  mutable std::shared_ptr<const Definitions> definitions_;  // the last DefinitionsOf
  // Live placeholders keep their uuid and time from render to render (locks itself).
  mutable stepresult::PlaceholderMemo placeholder_memo_;
  // Block and loop headers, iterations and their placeholders keep their uuids from render to
  // render, the final document's included (locks itself).
  mutable stepresult::RowIdentities row_identities_;
  std::condition_variable stream_cv_;

  // Written by Start before the event-loop task starts.
  Context upload_ctx_ = Context::Background();
  std::function<void()> stream_cancel_;
  std::optional<Error> stream_err_;  // written by the event loop, read after it ended
  std::unique_ptr<upload::AccessibilityCapture> a11y_;
  // Parent of every capture's context: cancelled when the final flush stops waiting for them.
  Context::WithCancelResult a11y_root_ = Context::Background().WithCancel();

  // Declared last: destroyed (and drained) first.
  std::unique_ptr<TaskPool> a11y_pool_;
  std::unique_ptr<TaskPool> upload_pool_;
  std::unique_ptr<PageWriter> pages_;
  std::jthread loop_;
};

// Parses the step definitions ("parsing step entities: %w").
Result<std::unique_ptr<Streamer>> NewStreamer(StreamerConfig config);

}  // namespace corvalt::agent::streamer
