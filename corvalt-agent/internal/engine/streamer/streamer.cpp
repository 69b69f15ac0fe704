/*
 * Turns the event stream of one test case run into step result rows and uploads them as JSON
 * pages, with screenshots and page sources beside them. A loop thread reads the events and records
 * them in the result book under mu_. Once batch_size_ changes are pending, a dispatch queues a
 * render on the upload pool, where rows and step definitions become a document that is cut into
 * pages and offered to the page writer. Accessibility captures run on their own pool. The calls
 * belong in the order Start, StopGraceful or Stop, Wait, FlushAll; the last one drains the live
 * uploads before it renders the final document.
 */
#include "corvalt-agent/internal/engine/streamer/streamer.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "corvalt-agent/internal/btrunner/client.h"
#include "corvalt-agent/internal/models/models.h"
#include "corvalt-agent/internal/stepresult/placeholder.h"
#include "corvalt-agent/internal/stepresult/record.h"
#include "corvalt-agent/internal/stepresult/render.h"

namespace corvalt::agent::streamer {
namespace {

using stepresult::EntityMap;
using stepresult::ParsedSteps;
using stepresult::StepEntityLite;

// Owns the runner's stream and forwards to it, so that the loop depends on the EventStream
// interface alone.
class RunnerEventStream final : public EventStream {
 public:
  explicit RunnerEventStream(std::unique_ptr<btrunner::EventStream> s) : s_(std::move(s)) {}
  Result<bool> Receive(btagent::ExecutionEvent& event) override { return s_->Receive(event); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<btrunner::EventStream> s_;
};

// Adapts the concrete runner client to the interface the streamer takes. Requests pass straight
// through; only the opened stream needs wrapping.
class RunnerClient final : public BTRunnerClient {
 public:
  explicit RunnerClient(const btrunner::Client& bt) : bt_(bt) {}
  Result<std::unique_ptr<EventStream>> StreamExecutionProgress(
      const Context& ctx, std::string_view session_id) const override {
    auto s = bt_.StreamExecutionProgress(ctx, session_id);
    // The two Result types hold different stream types, so the error is carried over by hand and a
    // success is wrapped in the adapter.
    if (!s) return Fail(s.error());
    return std::unique_ptr<EventStream>(std::make_unique<RunnerEventStream>(std::move(*s)));
  }
  Result<btagent::GetArtifactResponse> GetArtifact(
      const Context& ctx, const btagent::GetArtifactRequest& request) const override {
    return bt_.GetArtifact(ctx, request);
  }
  Result<btagent::GetDeviceCapabilitiesResponse> GetDeviceCapabilities(
      const Context& ctx, std::string_view session_id) const override {
    return bt_.GetDeviceCapabilities(ctx, session_id);
  }

 private:
  // Borrowed, not owned: the client given to NewBTRunnerClient has to outlive this adapter.
  const btrunner::Client& bt_;
};

// The page's records without the surrounding brackets, as one pre-encoded record, so that the
// result uploader's page encoding gives back exactly the page text.
class PageText final : public upload::RecordList {
 public:
  explicit PageText(std::string_view inner) : inner_(inner) {}
  // One record however many rows the page holds, because the rows are already joined by commas in
  // the text.
  size_t Size() const override { return 1; }
  Status AppendJSON(size_t, std::string& out) const override {
    out.append(inner_);
    return Ok();
  }

 private:
  // A view, not a copy: the page text must stay alive until the upload that reads it has returned.
  std::string_view inner_;
};

// Pages through the result uploader (URL cache, gzip, PUT).
class UploaderSink final : public PageSink {
 public:
  UploaderSink(std::shared_ptr<upload::ResultUploader> uploader, std::string token, int64_t run_id)
      : uploader_(std::move(uploader)), token_(std::move(token)), run_id_(run_id) {}
  Status Put(const Context& ctx, int64_t result_id, int page_num,
             const std::string& page_json) override {
    std::string_view inner(page_json);
    // Cuts the outer brackets: "[{a},{b}]" becomes "{a},{b}". This relies on the text having both
    // brackets, which is how UploadDocument builds every page.
    inner = inner.substr(1, inner.size() - 2);
    return uploader_->UploadPage(ctx, token_, run_id_, result_id, page_num, PageText(inner), 0, 1);
  }

 private:
  std::shared_ptr<upload::ResultUploader> uploader_;
  std::string token_;
  int64_t run_id_;
};

// Tells rows that enclose other steps from rows of steps proper. LastNonIgnoredFailure uses it to
// return the step that failed instead of the block or loop around it.
bool IsContainer(std::string_view type) {
  using T = stepresult::Type;
  return type == T::kBlock || type == T::kForLoop || type == T::kStepGroup ||
         type == T::kWhileLoop || type == T::kForLoopHeader || type == T::kWhileLoopHeader;
}

upload::A11yStep A11yStepOf(const StepEntityLite& e) {
  upload::A11yStep s;
  s.ID = e.id;
  s.Action = e.action;
  s.StepNumber = e.step_number;
  s.Index = e.index;
  s.AccessibilityEnabled = e.accessibility_enabled;
  if (!e.accessibility_testing_details_entity.empty()) {
    // Details that cannot be decoded leave AccessibilityDetails unset; the step's other fields are
    // still passed on.
    auto d = models::Decode<models::AccessibilityTestingDetailsEntity>(
        e.accessibility_testing_details_entity);
    if (d) s.AccessibilityDetails = std::move(*d);
  }
  return s;
}

}  // namespace

std::shared_ptr<BTRunnerClient> NewBTRunnerClient(const btrunner::Client& bt) {
  return std::make_shared<RunnerClient>(bt);
}

// Parses the steps before anything is built, so a definition that cannot be parsed yields an error
// and no streamer. The first problem alone is reported. Parent links that form a cycle are not
// fatal: the parser has cut them, and the count is logged.
Result<std::unique_ptr<Streamer>> NewStreamer(StreamerConfig config) {
  // Reads RawSteps before the config is moved into the streamer further down.
  ParsedSteps parsed = stepresult::ParseStepEntities(config.RawSteps);
  if (!parsed.problems.empty()) {
    return Fail(Error::New(fmt::format("parsing step entities: {}", parsed.problems.front())));
  }
  std::unique_ptr<Streamer> s(new Streamer(std::move(config)));
  if (parsed.parent_cycles_cut > 0) {
    s->logger_.Warn("Step definitions whose parents form a cycle: cycle cut",
                    log::Int("linksCut", static_cast<int64_t>(parsed.parent_cycles_cut)));
  }
  // Shared and const: RefreshStepEntities swaps the pointer, and a render that copied the former
  // one keeps working on one consistent set of definitions.
  s->parsed_ = std::make_shared<const ParsedSteps>(std::move(parsed));
  return s;
}

// Wires the book, the accessibility capture and the two pools together. The book and the capture
// receive callbacks that hold this, so both depend on the streamer staying at its address.
Streamer::Streamer(StreamerConfig config)
    : cfg_(std::move(config)), logger_(cfg_.Logger.Named("step-result-streamer")) {
  env_ = cfg_.Env;
  auto sys = stepresult::Env::System();
  // Each hook the caller left empty is filled from the system environment on its own, so a caller
  // can set the clock alone and still get system uuids.
  if (!env_.new_uuid) env_.new_uuid = sys.new_uuid;
  if (!env_.now) env_.now = sys.now;
  batch_size_ = cfg_.BatchSize;
  platform_skipped_ = cfg_.PlatformSkippedStepIDs;

  stepresult::BookConfig bc;
  bc.mapping.test_case_result_id = cfg_.TestCaseResultID;
  bc.mapping.env_run_id = cfg_.EnvRunID;
  bc.mapping.global_step_time_out_sec = cfg_.GlobalStepTimeOutSec;
  bc.mapping.enforce_time_out = cfg_.EnforceTimeOut;
  // The mapping gets the addresses of the members logger_ and env_, not copies.
  bc.mapping.logger = &logger_;
  bc.mapping.env = &env_;
  bc.screenshot_option = cfg_.ScreenshotOption;
  bc.case_eligible_for_highlight = cfg_.CaseEligibleForHighlight;
  // The book is only used under mu_, so the lookup runs with the lock held.
  bc.lookup = [this](int64_t id, const std::string& tree) { return LookupLocked(id, tree); };
  book_ = std::make_unique<stepresult::ResultBook>(std::move(bc));

  upload::AccessibilityConfig ac;
  ac.BTClient = cfg_.BTClient;
  ac.SessionID = cfg_.SessionID;
  ac.AccessibilityApiKey = cfg_.AccessibilityApiKey;
  ac.IsAccessibilityTestEnabled = cfg_.IsAccessibilityTestEnabled;
  ac.TestCaseName = cfg_.TestCaseName;
  ac.WebappClient = cfg_.WebappClient;
  ac.PageURLForStep = [this](int64_t id) {
    // Takes mu_ itself, unlike the book's lookup above, which counts on the caller holding it.
    // Code that holds mu_ must therefore not reach this callback. An unknown step gives an empty
    // URL.
    std::lock_guard lock(mu_);
    auto it = step_page_urls_.find(id);
    return it == step_page_urls_.end() ? std::string() : it->second;
  };
  a11y_ = std::make_unique<upload::AccessibilityCapture>(std::move(ac), logger_);

  a11y_pool_ = std::make_unique<TaskPool>(cfg_.A11yWorkers);
  upload_pool_ = std::make_unique<TaskPool>(cfg_.UploadWorkers);
}

// Cancels the stream, then joins the loop so that no further event can queue work, then waits for
// the pools. Their tasks use this, so the members must not go before the tasks have ended.
Streamer::~Streamer() {
  Stop();
  if (loop_.joinable()) loop_.join();
  WaitUploads();
}

// ---- Lifecycle ----

void Streamer::Start(const Context& ctx) {
  logger_.Info("Starting step result streamer", log::String("sessionId", cfg_.SessionID),
               log::Int("testCaseResultId", cfg_.TestCaseResultID),
               log::Int("batchSize", batch_size_),
               log::Int("stepEntities", static_cast<int64_t>(parsed_->entities.size())));
  // Uploads run under the caller's context, not under the stream's child context made below.
  // Stop() therefore ends the reading of events and leaves the queued uploads running.
  upload_ctx_ = ctx;
  std::shared_ptr<PageSink> sink = cfg_.PageSinkOverride;
  if (!sink) sink = std::make_shared<UploaderSink>(cfg_.ResultUploader, cfg_.AuthToken, cfg_.RunID);
  // Made before the loop thread starts, because Dispatch uploads nothing while pages_ is null.
  pages_ = std::make_unique<PageWriter>(std::move(sink), *upload_pool_, upload_ctx_, logger_,
                                        cfg_.PageOptions);
  auto [stream_ctx, cancel] = ctx.WithCancel();
  {
    // Set under mu_ since Stop() and StopGraceful() may read these from another thread.
    std::lock_guard lock(mu_);
    stream_cancel_ = cancel;
    stream_done_ = false;
  }
  // Captured by an init-capture: clang before 16 cannot capture a structured binding.
  loop_ = std::jthread([this, loop_ctx = stream_ctx] {
    // Loop returns after its last dispatch, so whoever sees stream_done_ set knows that the loop
    // will queue nothing more.
    Loop(loop_ctx);
    std::lock_guard lock(mu_);
    stream_done_ = true;
    stream_cv_.notify_all();
  });
}

// Only asks the stream to end; Wait() does the joining. The cancel function is copied under the
// lock and called outside it, so that whatever it wakes can take mu_. Before Start() the function
// is empty and nothing happens.
void Streamer::Stop() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = stream_cancel_;
  }
  if (cancel) cancel();
}

void Streamer::StopGraceful(std::chrono::milliseconds grace) {
  // The runner has sent every event of the case by the time its execution call returns, but on
  // a busy machine reading them all can take longer than the grace, and a case whose failing
  // step was cut off would pass. So the grace counts from the last event the loop took: a stream
  // still delivering is read to its end, one silent for the grace is cut, and none is waited for
  // past kLongestDrain.
  {
    std::unique_lock lock(mu_);
    const SteadyTime give_up = SteadyClock::now() + kLongestDrain;
    for (;;) {
      const uint64_t seen = events_taken_;
      const SteadyTime until = std::min(SteadyClock::now() + grace, give_up);
      // With a grace of 2 s and events taken 1.5 s and 3 s after the call, the deadline moves from
      // 2 s to 3.5 s and then to 5 s, where a silent stream is cut, provided kLongestDrain has not
      // passed earlier.
      stream_cv_.wait_until(lock, until, [&] { return stream_done_ || events_taken_ != seen; });
      if (stream_done_) return;
      // Reached with the stream still open. An unchanged counter means a whole grace of silence; a
      // changed one starts another round unless the overall limit has passed.
      if (events_taken_ == seen || SteadyClock::now() >= give_up) break;
    }
  }
  logger_.Debug("StopGraceful: grace period expired, force-canceling stream");
  Stop();
}

// Called twice per handled event, on receipt and after handling, so a slow handler does not use up
// the grace that the next event is given.
void Streamer::TookEvent() {
  {
    std::lock_guard lock(mu_);
    ++events_taken_;
  }
  stream_cv_.notify_all();
}

std::optional<Error> Streamer::Wait() {
  // The join comes first because stream_err_ is written by the loop thread without a lock; once
  // the thread has ended it can be read plainly. If Start() was never called there is nothing to
  // join.
  if (loop_.joinable()) loop_.join();
  return stream_err_;
}

// Runs on its own thread until the execution completes, the stream closes or reading fails, then
// sends what is still below the batch size. It leaves its outcome in stream_err_, which stays
// empty for a normal end or a stop.
void Streamer::Loop(Context stream_ctx) {
  auto opened = cfg_.BTClient
                    ? cfg_.BTClient->StreamExecutionProgress(stream_ctx, cfg_.SessionID)
                    : Result<std::unique_ptr<EventStream>>(Fail(Error::New("no BT Runner client")));
  // Without a stream there are no events to record, so the loop ends here. FlushAll can still
  // render a document from the step definitions alone.
  if (!opened) {
    stream_err_ = Error::Wrap(opened.error(), "opening event stream");
    logger_.Warn("Failed to open event stream", log::Err(opened.error()));
    return;
  }
  std::unique_ptr<EventStream> stream = std::move(*opened);
  logger_.Debug("Event stream connected", log::String("sessionId", cfg_.SessionID));
  btagent::ExecutionEvent ev;
  bool completed = false;
  for (;;) {
    // The same message object serves every event, so fields left from the one before must not
    // remain.
    ev.Clear();
    auto got = stream->Receive(ev);
    if (!got) {
      // A failed read after the stream's context was cancelled is the expected end and is not
      // stored as an error. Without that check every stopped run would report one.
      if (stream_ctx.Done()) {
        logger_.Debug("Event stream closed via Stop()");
      } else {
        stream_err_ = Error::Wrap(got.error(), "event stream error");
        logger_.Warn("Event stream ended with error", log::Err(got.error()));
      }
      break;
    }
    if (!*got) {
      logger_.Debug("Event stream closed normally");
      break;
    }
    TookEvent();
    // Zero encoded bytes means that no field is set, so there is nothing to dispatch on. The event
    // has still counted as progress.
    if (ev.ByteSizeLong() == 0) continue;
    switch (ev.type()) {
      case btagent::EVENT_TYPE_NODE_STARTED:
        OnNodeStarted(ev);
        break;
      case btagent::EVENT_TYPE_NODE_COMPLETED:
      // Both kinds share one handler: the book works out the outcome, and the handler reads it
      // back from the commit.
      case btagent::EVENT_TYPE_NODE_FAILED:
        OnNodeCompleted(ev, stream_ctx);
        break;
      case btagent::EVENT_TYPE_EXECUTION_COMPLETED:
        logger_.Debug("Received EXECUTION_COMPLETED event");
        completed = true;
        break;
      case btagent::EVENT_TYPE_DATASET_ITERATION_START:
        // A start without an index leaves the book's current iteration as it is.
        if (ev.has_data() && ev.data().has_dataset_index()) {
          {
            std::lock_guard lock(mu_);
            book_->StartDatasetIteration(ev.data().dataset_index(), ev.data().dataset_name());
          }
          logger_.Debug("Dataset iteration started",
                        log::Int("datasetIndex", ev.data().dataset_index()),
                        log::String("datasetName", ev.data().dataset_name()));
        }
        break;
      case btagent::EVENT_TYPE_DATASET_ITERATION_END: {
        std::string name;
        {
          std::lock_guard lock(mu_);
          name = ev.has_data() ? ev.data().dataset_name() : std::string();
          book_->EndDatasetIteration();
        }
        logger_.Debug("Dataset iteration ended", log::String("datasetName", name));
        break;
      }
      default:
        logger_.Debug("Received event (non-actionable)",
                      log::String("type", btagent::ExecutionEventType_Name(ev.type())),
                      log::String("nodeName", ev.has_data() ? ev.data().node_name() : ""));
    }
    // Handling an event (its uploads, auto-heal) is progress too.
    TookEvent();
    // Completion ends the reading without waiting for the runner to close the stream. The flag is
    // needed because a break inside the switch leaves only the switch.
    if (completed) break;
  }
  bool pending;
  {
    std::lock_guard lock(mu_);
    pending = book_->pending() > 0;
  }
  // Sends the rest that never filled a batch. With a batch size of 10 and 23 changes of one each,
  // two dispatches go out along the way and the last 3 changes go here.
  if (pending) Dispatch(std::nullopt);
  stream->Close();
}

void Streamer::OnNodeStarted(const btagent::ExecutionEvent& ev) {
  bool due = false;
  std::string uuid;
  int64_t step_id = 0;
  {
    std::lock_guard lock(mu_);
    auto p = book_->PrepareStarted(ev);
    // An event the book cannot prepare concerns no row: nothing is recorded, published or
    // dispatched.
    if (!p) return;
    // The uuid and step id are copied for the log line, because the prepared row is moved into the
    // book next.
    uuid = p->row.uuid;
    step_id = *p->step_id;
    book_->CommitStarted(std::move(*p));
    // Whether a batch is due is decided under the same lock as the commit. The dispatch itself has
    // to wait until the lock is released, since Dispatch takes mu_.
    due = book_->pending() >= batch_size_;
  }
  logger_.Debug("Step started (RUNNING)", log::String("uuid", uuid),
                log::String("nodeName", ev.data().node_name()), log::Int("stepID", step_id));
  AfterChange(due);
}

// Records the finished step and queues its screenshot and page source references in one locked
// section, so that a dispatch never finds the row without its references. Publishing, the capture
// and the dispatch follow with the lock released.
void Streamer::OnNodeCompleted(const btagent::ExecutionEvent& ev, const Context& stream_ctx) {
  bool due = false;
  stepresult::CommitOutcome out;
  std::shared_ptr<const StepEntityLite> entity;
  std::string result;
  {
    std::lock_guard lock(mu_);
    auto p = book_->PrepareCompleted(ev);
    if (!p) return;
    // Kept before the prepared row is moved away; the page source path and the accessibility step
    // are both read from it later.
    entity = p->entity;
    if (p->step_id && !entity && !ev.data().source_tree_id().empty()) {
      logger_.Debug("Entity not found during live event handling (will retry at flush)",
                    log::Int("stepId", *p->step_id),
                    log::String("sourceTreeId", ev.data().source_tree_id()),
                    log::String("nodeName", ev.data().node_name()));
    }
    out = book_->CommitCompleted(std::move(*p));
    // The reference into the rows holds only while mu_ is held, since later commits can move them.
    // The result is copied out for use after the lock.
    const TestCaseStepResult& row = book_->rows()[out.index];
    result = row.result;
    if (out.asset_eligible) {
      const int64_t id = *out.step_id;
      // Resolved now rather than at upload time, because for a data-driven step group the id
      // depends on the dataset iteration that is current at this moment.
      const int64_t override_id = OverrideResultIDLocked(out.source_tree_id);
      if (out.wants_screenshot) {
        upload::ScreenshotRef r;
        r.StepID = stepresult::StepNodeName(id);
        r.StepUUID = out.uuid;
        r.Position = out.failed ? "on_error" : "after";
        r.DatasetIndex = out.dataset_index;
        r.ExecutionIndex = out.execution_index;
        r.UploadURL = out.screenshot_url;
        r.SourceTreeID = out.source_tree_id;
        r.OverrideTestCaseResultID = override_id;
        screenshot_refs_.push_back(std::move(r));
      }
      // Independent of the screenshot branch: a failed step can add both references, or a page
      // source alone.
      if (out.failed) {
        upload::PageSourceRef r;
        r.StepID = stepresult::StepNodeName(id);
        r.StepIDNum = id;
        r.StepUUID = out.uuid;
        r.DatasetIndex = out.dataset_index;
        r.ExecutionIndex = out.execution_index;
        // Without a definition the upload URL stays empty; the reference is queued all the same.
        r.UploadURL = entity ? entity->page_source_path : std::string();
        r.SourceTreeID = out.source_tree_id;
        r.OverrideTestCaseResultID = override_id;
        page_source_refs_.push_back(std::move(r));
      }
    }
    // The last URL seen for a step wins. It is stored before the capture is posted, because the
    // capture asks for it through PageURLForStep.
    if (out.step_id && !out.page_url.empty()) step_page_urls_[*out.step_id] = out.page_url;
    due = book_->pending() >= batch_size_;
  }
  if (out.step_id && !out.page_url.empty()) {
    logger_.Debug("a11y: stored pageUrl from NODE_COMPLETED event",
                  log::Int("stepId", *out.step_id), log::String("pageUrl", out.page_url));
  }
  // Published first, then the capture starts, then the batch goes out (with the published
  // view when there is one).
  std::optional<Rows> view_main;
  if (cfg_.OnResultsChanged) {
    LiveView view = BuildLiveView();
    NotifyResultsChanged(view);
    view_main = std::move(view.main);
  }
  if (out.step_id) {
    std::optional<upload::A11yStep> step;
    if (entity) step = A11yStepOf(*entity);
    if (a11y_->ShouldRun(step ? &*step : nullptr, *out.step_id, result)) {
      const int64_t id = *out.step_id;
      const auto exec_index = out.execution_index;
      // The task owns its copy of the step and of the context, so it does not depend on the event
      // or on definitions that a refresh may replace meanwhile.
      a11y_pool_->Post([this, step = std::move(*step), id, exec_index, stream_ctx] {
        // The stream's request values without its cancellation, limited per capture, and
        // cancelled with the rest when the final flush stops waiting.
        auto [ctx, cancel] =
            a11y_root_.ctx.WithValues(stream_ctx.Values()).WithTimeout(upload::kA11yCaptureTimeout);
        a11y_->Submit(ctx, step, id, exec_index);
        cancel();
      });
    }
  }
  if (due) Dispatch(std::move(view_main));
}

// The live view is the dispatched document's source only when the hook needs one anyway:
// without the hook, rendering the same copies later on an upload task gives the same document
// and keeps the copying off the event loop.
void Streamer::AfterChange(bool due) {
  if (cfg_.OnResultsChanged) {
    LiveView view = BuildLiveView();
    NotifyResultsChanged(view);
    if (due) Dispatch(std::move(view.main));
    return;
  }
  if (due) Dispatch(std::nullopt);
}

// ---- Lookups ----

std::shared_ptr<const StepEntityLite> Streamer::LookupLocked(int64_t step_id,
                                                             const std::string& tree) const {
  // The case's own definitions come first, then the step group registry, and null means that
  // neither knows the step. The caller must hold mu_, as RefreshStepEntities can swap parsed_.
  auto it = parsed_->entities.find(step_id);
  if (it != parsed_->entities.end()) return it->second;
  if (cfg_.StepGroupInfos) return cfg_.StepGroupInfos->LookupEntity(step_id, tree);
  return nullptr;
}

namespace {

// The step groups' definitions, in the order they are merged.
std::vector<std::shared_ptr<const EntityMap>> GroupDefinitions(
    const stepresult::StepGroupInfoMap* infos) {
  // Groups that are null or have no definitions are skipped. The result holds shared pointers, so
  // comparing two such lists compares the identity of the maps, which DefinitionsOf uses as its
  // cache key.
  std::vector<std::shared_ptr<const EntityMap>> out;
  if (!infos) return out;
  for (const auto& info : infos->All()) {
    if (info && info->step_entities) out.push_back(info->step_entities);
  }
  return out;
}

// Starts from the case's definitions and lets each group overwrite them. If id 7 exists in the
// case and in two groups, the later group's entry stays. LookupLocked, by contrast, prefers the
// case's own entry.
EntityMap Merge(const ParsedSteps& parsed,
                const std::vector<std::shared_ptr<const EntityMap>>& groups) {
  EntityMap merged = parsed.entities;
  for (const auto& g : groups) {
    for (const auto& [id, e] : *g) merged[id] = e;
  }
  return merged;
}

}  // namespace

// Keeps one merged set and hands it out again as long as the parsed steps and the group maps are
// the same objects. A refresh makes a new ParsedSteps, so the next call rebuilds. Contents are not
// compared, so changing a map in place would go unnoticed.
std::shared_ptr<const Streamer::Definitions> Streamer::DefinitionsOf(
    const std::shared_ptr<const ParsedSteps>& parsed) const {
  auto groups = GroupDefinitions(cfg_.StepGroupInfos.get());
  {
    std::lock_guard lock(definitions_mu_);
    if (definitions_ && definitions_->parsed == parsed && definitions_->groups == groups) {
      return definitions_;
    }
  }
  // Built without the lock, so that a long merge blocks nobody. Two threads may build at once;
  // each returns its own result and the last one stays cached.
  auto made = std::make_shared<Definitions>();
  made->parsed = parsed;
  made->merged = Merge(*parsed, groups);
  // Moved only after Merge has read it, and kept as the key for the next comparison.
  made->groups = std::move(groups);
  made->for_loop_plan = stepresult::MakeForLoopPlan(made->merged);
  made->block_maps =
      std::make_shared<const stepresult::BlockMaps>(stepresult::MakeBlockMaps(made->merged));
  // Unlike the loop plan and block maps, which cover the groups too, the order index covers the
  // case's own steps.
  made->order_index = stepresult::MakeOrderIndex(parsed->order, &parsed->entities);
  std::lock_guard lock(definitions_mu_);
  // Renders still holding the former set keep it alive through their shared pointer.
  definitions_ = made;
  return made;
}

// Returns the result id a step group's rows belong under, or 0 for "no override". For a
// data-driven group with iteration ids {501, 502}, dataset index 1 gives 502, while index 2 or no
// current iteration gives 0.
int64_t Streamer::OverrideResultIDLocked(const std::string& tree_id) const {
  if (tree_id.empty() || !cfg_.StepGroupInfos) return 0;
  auto info = cfg_.StepGroupInfos->Get(tree_id);
  if (!info) return 0;
  if (!info->is_data_driven) return info->result_id;
  auto ds = book_->dataset_index();
  if (!ds || *ds < 0 || static_cast<size_t>(*ds) >= info->iteration_result_ids.size()) return 0;
  return info->iteration_result_ids[static_cast<size_t>(*ds)];
}

// Collects the trees of step groups whose host step is set to ignore its result, so that failures
// inside them do not count against the case.
std::set<std::string> Streamer::IgnoredTreesLocked() const {
  std::set<std::string> out;
  if (!cfg_.StepGroupInfos || cfg_.StepGroupInfos->Len() == 0) return out;
  for (const auto& info : cfg_.StepGroupInfos->All()) {
    if (!info) continue;
    auto host = LookupLocked(info->host_step_id, "");
    // A host that cannot be found counts as not ignored, so its group's failures keep counting.
    if (host && host->ignore_step_result.value_or(false)) out.insert(info->tree_id);
  }
  return out;
}

// A retried step's rows: its first attempt carries the retry count once a retry completed, and
// each retry of the same step hangs under it, in the order they ran.
UuidSet Streamer::SupersededAttemptsLocked() const {
  // Example: row A has retry count 2, and B and C hang under A with the same step. B becomes A's
  // latest retry, then C replaces it and B goes into the set; at the end A goes in too. The result
  // is {A, B}, so only C's outcome counts.
  UuidSet out;
  const auto& rows = book_->rows();
  // Views of the rows' uuids: the rows stay in place under the lock.
  std::map<std::string_view, int64_t> retried;  // first attempt's uuid -> its step
  for (const auto& r : rows) {
    if (r.retry_count.value_or(0) > 0 && !r.uuid.empty()) retried[r.uuid] = r.GetStepID();
  }
  if (retried.empty()) return out;
  std::map<std::string_view, std::string_view> last_retry;  // first attempt -> its latest retry
  for (const auto& r : rows) {
    auto it = retried.find(r.parent_result_uuid);
    // A row under the first attempt that belongs to another step is its child, not a retry of it.
    if (it == retried.end() || r.GetStepID() != it->second) continue;
    auto [at, fresh] = last_retry.try_emplace(it->first, r.uuid);
    if (!fresh) {
      out.emplace(at->second);
      at->second = r.uuid;
    }
  }
  // Only first attempts with a retry row in the book are added. One whose retries left no row
  // stays out of the set, so its own failure still counts.
  for (const auto& [first, _] : last_retry) out.emplace(first);
  return out;
}

// A failure counts unless the row itself ignores it, its step group is ignored, or a later attempt
// replaced it. The two sets cost a pass over the registry and the rows, so callers build them once
// and pass them in for every row.
bool Streamer::CountsAsCaseFailureLocked(const TestCaseStepResult& row,
                                         const std::set<std::string>& ignored,
                                         const UuidSet& superseded) const {
  return row.result == "FAILURE" && !row.IsFailureIgnored() &&
         (row.source_tree_id.empty() || !ignored.count(row.source_tree_id)) &&
         !superseded.count(row.uuid.view());
}

// ---- Queries ----

std::vector<int64_t> Streamer::StepOrder() const {
  std::lock_guard lock(mu_);
  return parsed_->order;
}

// Containers count here, while LastNonIgnoredFailure skips them. A true result therefore does not
// promise that the other method finds a row.
bool Streamer::HasNonIgnoredFailure() const {
  std::lock_guard lock(mu_);
  auto ignored = IgnoredTreesLocked();
  auto superseded = SupersededAttemptsLocked();
  for (const auto& r : book_->rows()) {
    if (CountsAsCaseFailureLocked(r, ignored, superseded)) return true;
  }
  return false;
}

std::optional<TestCaseStepResult> Streamer::LastNonIgnoredFailure() const {
  std::lock_guard lock(mu_);
  auto ignored = IgnoredTreesLocked();
  auto superseded = SupersededAttemptsLocked();
  const auto& rows = book_->rows();
  // Walks from the newest row back, so the first match is the latest failure.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (CountsAsCaseFailureLocked(*it, ignored, superseded) && !IsContainer(it->result_type)) {
      return *it;
    }
  }
  return std::nullopt;
}

int Streamer::PagesCount() const {
  std::lock_guard lock(mu_);
  return pages_uploaded_;
}

// Returns a copy of the rows as the book holds them: in recorded form during the run, restructured
// once FlushAll has replaced them.
Rows Streamer::AllResults() const {
  std::lock_guard lock(mu_);
  return book_->rows();
}

std::shared_ptr<const StepEntityLite> Streamer::LookupStepEntity(int64_t step_id,
                                                                 const std::string& tree) const {
  std::lock_guard lock(mu_);
  return LookupLocked(step_id, tree);
}

EntityMap Streamer::MergedStepEntities() const {
  std::shared_ptr<const ParsedSteps> parsed;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is copied under mu_; the merge itself runs after the lock is released.
    parsed = parsed_;
  }
  return DefinitionsOf(parsed)->merged;
}

// ---- Live view and debugger hooks ----

stepresult::RenderContext Streamer::RenderCtx(const ParsedSteps& parsed,
                                              const Definitions& definitions,
                                              const std::set<int64_t>& skipped,
                                              bool final_mode) const {
  // The context holds plain pointers to the parsed steps, the merged definitions and the skipped
  // set, so a caller must keep all three alive until its render has ended.
  stepresult::RenderContext ctx;
  ctx.entities = &parsed.entities;
  ctx.merged_entities = &definitions.merged;
  ctx.for_loop_plan = definitions.for_loop_plan;
  ctx.block_maps = definitions.block_maps;
  ctx.order_index = definitions.order_index;
  ctx.step_order = &parsed.order;
  ctx.final_mode = final_mode;
  ctx.platform_skipped = &skipped;
  ctx.resolved_app_type = cfg_.ResolvedAppType;
  ctx.recovery_action = cfg_.RecoveryAction;
  ctx.on_step_pre_req_fail = cfg_.OnStepPreReqFail;
  ctx.env_run_id = cfg_.EnvRunID;
  ctx.test_case_result_id = cfg_.TestCaseResultID;
  ctx.env = &env_;
  // The memo and the row identities belong to the streamer and are shared by its renders, not made
  // anew for each context.
  ctx.placeholder_memo = &placeholder_memo_;
  ctx.identities = &row_identities_;
  return ctx;
}

// Copies the rows under the lock, split into the main tree and the step groups, and arranges the
// main tree afterwards, so the event loop is held up by the copying alone. Step group rows keep
// their recorded order.
Streamer::LiveView Streamer::BuildLiveView() const {
  LiveView view;
  bool final_flush;
  std::shared_ptr<const ParsedSteps> parsed;
  std::set<int64_t> skipped;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : book_->rows()) {
      (r.source_tree_id.empty() ? view.main : view.step_group)
          .push_back(stepresult::LiveSnapshot(r));
    }
    // Read under the same lock as the rows, so that the flag and the rows agree. After the final
    // flush the book's rows are already restructured and must not go through that step again.
    final_flush = is_final_flush_;
    if (!final_flush) {
      parsed = parsed_;
      skipped = platform_skipped_;
    }
  }
  if (!final_flush) {
    const auto definitions = DefinitionsOf(parsed);
    auto ctx = RenderCtx(*parsed, *definitions, skipped, false);
    view.main = stepresult::RestructureMainTree(std::move(view.main), ctx);
  }
  return view;
}

// Passes the main rows followed by the step group rows. It works on a copy because callers
// afterwards move view.main into Dispatch.
void Streamer::NotifyResultsChanged(const LiveView& view) const {
  if (!cfg_.OnResultsChanged) return;
  Rows all = view.main;
  all.insert(all.end(), view.step_group.begin(), view.step_group.end());
  cfg_.OnResultsChanged(all);
}

Rows Streamer::RestructuredLiveResults() const {
  LiveView view = BuildLiveView();
  Rows all = std::move(view.main);
  all.insert(all.end(), std::make_move_iterator(view.step_group.begin()),
             std::make_move_iterator(view.step_group.end()));
  return all;
}

// Removes the given steps' rows and, for a step that hosts a step group, the group's rows too.
// Dropping step 12, which hosts a group with steps 30 and 31, extends the ids to 12, 30 and 31 and
// adds the group's tree id.
void Streamer::DropResultsByStepIDs(const std::vector<int64_t>& step_ids) {
  if (step_ids.empty()) return;
  std::set<int64_t> ids(step_ids.begin(), step_ids.end());
  std::set<std::string> trees;
  // The registry is read before the streamer's lock is taken.
  if (cfg_.StepGroupInfos) {
    for (const auto& info : cfg_.StepGroupInfos->All()) {
      if (!info || !ids.count(info->host_step_id)) continue;
      trees.insert(info->tree_id);
      if (info->step_order) ids.insert(info->step_order->begin(), info->step_order->end());
    }
  }
  std::lock_guard lock(mu_);
  Rows& rows = book_->mutable_rows();
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [&](const TestCaseStepResult& r) {
                              return ids.count(r.step_id) || trees.count(r.source_tree_id);
                            }),
             rows.end());
  // The book's own state for these steps goes under the same lock as their rows, so no event can
  // be recorded between the two.
  book_->ForgetSteps(ids);
}

// Parses and checks before it takes the lock, so a failure leaves the current definitions in
// force. The definitions and the skipped steps are replaced together, and no render sees the new
// one with the old other.
Status Streamer::RefreshStepEntities(const std::vector<std::string>& raw_steps,
                                     std::set<int64_t> platform_skipped) {
  ParsedSteps parsed = stepresult::ParseStepEntities(raw_steps);
  if (!parsed.problems.empty()) {
    return Fail(Error::New(fmt::format("parsing step entities: {}", parsed.problems.front())));
  }
  if (parsed.parent_cycles_cut > 0) {
    logger_.Warn("Step definitions whose parents form a cycle: cycle cut",
                 log::Int("linksCut", static_cast<int64_t>(parsed.parent_cycles_cut)));
  }
  auto fresh = std::make_shared<const ParsedSteps>(std::move(parsed));
  std::lock_guard lock(mu_);
  parsed_ = std::move(fresh);
  platform_skipped_ = std::move(platform_skipped);
  return Ok();
}

// ---- Runner-callback hooks ----

std::vector<std::string> Streamer::GetCompletedStepActions(int count) const {
  // Returns up to count of the latest actions, oldest first. Rows without an action use up none of
  // the count: for a, b, none, c and a count of 2, the walk collects c and b, and the reversal
  // gives b, c. A count of zero or less gives an empty list.
  std::vector<std::string> out;
  if (count <= 0) return out;
  std::lock_guard lock(mu_);
  const auto& rows = book_->rows();
  for (auto it = rows.rbegin(); it != rows.rend() && static_cast<int>(out.size()) < count; ++it) {
    if (it->metadata && it->metadata->test_step && !it->metadata->test_step->action.empty()) {
      out.push_back(it->metadata->test_step->action);
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Marks the step's running row with unresolved heal data and sends it at once instead of waiting
// for a full batch. Without a running row it does nothing.
void Streamer::PushAutoHealPending(int64_t step_id, int64_t element_id,
                                   std::string_view locator_type, std::string_view locator_value) {
  {
    std::lock_guard lock(mu_);
    if (!book_->RunningUUID(step_id)) {
      logger_.Debug("No running step result to attach pending autoheal metadata",
                    log::Int("stepId", step_id));
      return;
    }
    TestCaseStepResult* row = book_->RunningRowOf(step_id);
    // Metadata already on the row is kept, so a second call cannot overwrite an earlier or
    // finished heal.
    if (!row || row->auto_heal_metadata) return;
    nlohmann::ordered_json el = {{"elementId", element_id},
                                 {"testCaseResultId", cfg_.TestCaseResultID},
                                 {"isLearned", false}};
    if (!locator_type.empty()) el["originalLocatorType"] = std::string(locator_type);
    if (!locator_value.empty()) el["originalLocatorValue"] = std::string(locator_value);
    nlohmann::ordered_json meta = {{"stepResultUuid", row->uuid},
                                   {"healedElements", {{"ui-identifier", el}}}};
    // Writing and parsing the text turns the ordered JSON into the plain JSON type stored on the
    // row.
    row->auto_heal_metadata = nlohmann::json::parse(meta.dump());
  }
  logger_.Debug("Pushing step result with pending autoheal metadata", log::Int("stepId", step_id),
                log::Int("elementId", element_id));
  // The view is needed for the upload as well, so it is built even when no hook is set.
  LiveView view = BuildLiveView();
  NotifyResultsChanged(view);
  Dispatch(std::move(view.main));
}

// Remembers the step so that UploadPageSources leaves out its page source. Step id 0 stands for no
// step and is neither stored nor found.
void Streamer::MarkFailedStepLocatorFired(int64_t step_id) {
  if (step_id == 0) return;
  std::lock_guard lock(mu_);
  path_a_fired_.insert(step_id);
}

bool Streamer::WasFailedStepLocatorFired(int64_t step_id) const {
  if (step_id == 0) return false;
  std::lock_guard lock(mu_);
  return path_a_fired_.count(step_id) > 0;
}

// Finds which result a failed step belongs to while the step is still running. The row's own
// result id is taken if it is set and not 0, then its step group's override, and otherwise the
// test case's id. Without a running step the default context is returned.
FailedStepLocatorContext Streamer::ResolveFailedStepLocatorContext(int64_t step_id) const {
  std::lock_guard lock(mu_);
  auto running = book_->RunningUUID(step_id);
  if (!running) return {};
  FailedStepLocatorContext out{*running, cfg_.RunID, cfg_.TestCaseResultID, true};
  if (const TestCaseStepResult* r = book_->RunningRowOf(step_id)) {
    if (r->test_case_result_id && *r->test_case_result_id != 0) {
      out.TestCaseResultID = *r->test_case_result_id;
    } else if (int64_t o = OverrideResultIDLocked(r->source_tree_id); o != 0) {
      out.TestCaseResultID = o;
    }
  }
  return out;
}

void Streamer::SetReusedElementFieldDefs(int64_t step_id, stepresult::RawMap defs) {
  if (defs.empty()) return;
  bool patched;
  {
    std::lock_guard lock(mu_);
    // The result tells whether an existing row changed. Only then is there something new to
    // upload, and it goes out without waiting for a batch.
    patched = book_->SetReusedFieldDefs(step_id, std::move(defs));
  }
  logger_.Debug("Recorded reused element fieldDefinitionDetails for step result",
                log::Int("stepId", step_id), log::Bool("patchedExisting", patched));
  if (patched) Dispatch(std::nullopt);
}

std::vector<AutoHealEntry> Streamer::CollectAutoHealMetadata() const {
  std::vector<AutoHealEntry> out;
  std::lock_guard lock(mu_);
  for (const auto& r : book_->rows()) {
    if (!r.auto_heal_metadata) continue;
    // PushAutoHealPending puts unresolved entries on rows; those that were never resolved are left
    // out of the collection.
    if (stepresult::AutoHealMetaResolved(*r.auto_heal_metadata)) {
      out.push_back(AutoHealEntry{*r.auto_heal_metadata, r});
    } else {
      logger_.Debug("Skipping unresolved in-progress autoheal metadata at collect",
                    log::String("uuid", r.uuid.view()));
    }
  }
  return out;
}

// ---- Dispatch ----

// Takes the references and marks the document due. The document itself is rendered on an
// upload task from the newest rows when that task starts: a batch that a newer one overtakes
// before it was rendered costs nothing.
void Streamer::Dispatch(std::optional<Rows> view_main) {
  std::vector<upload::ScreenshotRef> shots;
  std::vector<upload::PageSourceRef> sources;
  bool post_doc = false;
  size_t total = 0;
  {
    std::lock_guard lock(mu_);
    // Definitions alone are enough to go on, since a document can consist of placeholders for
    // steps that have not run.
    if (book_->rows().empty() && parsed_->entities.empty()) return;
    total = book_->rows().size();
    // Swapping empties the member lists under the lock, so each reference is handed to one
    // dispatch and a later batch cannot upload it again.
    shots.swap(screenshot_refs_);
    sources.swap(page_source_refs_);
    book_->ResetPending();
    // Overwritten even with no view: an older view still waiting must not be rendered in place of
    // newer rows.
    doc_view_ = std::move(view_main);
    // One render at a time: a dispatch while one runs only asks it to go again with the newest
    // rows, so versions overtaken in between are never copied nor rendered.
    if (render_running_) {
      render_again_ = true;
    } else {
      post_doc = render_running_ = true;
    }
  }
  if (!pages_) return;  // never started: nothing to upload with
  logger_.Debug("Dispatching batch upload", log::Int("totalResults", total),
                log::Int("screenshots", shots.size()), log::Int("pageSources", sources.size()));
  if (post_doc) upload_pool_->Post([this] { RenderAndUpload(); });
  // The references go as tasks of their own. Unlike documents, which newer ones may overtake,
  // every batch of them has to be uploaded.
  if (!shots.empty() && cfg_.ScreenshotUploader) {
    upload_pool_->Post(
        [this, shots = std::move(shots)]() mutable { UploadScreenshots(std::move(shots)); });
  }
  if (!sources.empty() && cfg_.PageSourceUploader) {
    upload_pool_->Post(
        [this, sources = std::move(sources)]() mutable { UploadPageSources(std::move(sources)); });
  }
}

// Checks for another request and clears render_running_ under one lock. A dispatch therefore
// either still sees the render running and gets another round, or sees it ended and posts a new
// task, and no request is lost between.
void Streamer::RenderAndUpload() {
  for (;;) {
    RenderAndUploadOnce();
    std::lock_guard lock(mu_);
    if (!render_again_) {
      render_running_ = false;
      return;
    }
  }
}

// Takes the newest rows and settings in one locked section, renders and uploads outside the lock,
// and hands its buffers back at the end so that the next live render reuses their memory.
void Streamer::RenderAndUploadOnce() {
  Rows rows;
  bool from_view = false;
  bool final_mode;
  uint64_t seq;
  size_t pad_to;
  std::shared_ptr<const ParsedSteps> parsed;
  std::set<int64_t> skipped;
  std::shared_ptr<const Definitions> definitions;
  Rows spare;
  stepresult::RowPool pool;
  size_t copied = 0;
  {
    std::lock_guard lock(mu_);
    // Cleared before the rows are taken: a dispatch arriving after this lock may bring newer rows
    // and must cause another round.
    render_again_ = false;
    // The flush has begun but its rows are not ready yet. A live document from this moment would
    // only be replaced, so the waiting view is dropped.
    if (final_flush_started_ && !is_final_flush_) {
      doc_view_.reset();
      return;
    }
    // Assigned in the same locked section that takes the rows or the view, so documents can be
    // ordered by number whatever order their uploads finish in.
    seq = ++doc_seq_;
    if (doc_view_) {
      rows = std::move(*doc_view_);
      doc_view_.reset();
      from_view = true;
    } else {
      // Over the previous render's rows, with room for a placeholder per step, so that they go
      // in without moving the rows.
      rows = std::move(render_buffer_);
      copied = stepresult::CopyMainTreeRowsOver(book_->rows(), rows, parsed_->order.size() + 8);
      spare = std::move(render_spare_);
      pool = std::move(render_pool_);
    }
    final_mode = is_final_flush_;
    parsed = parsed_;
    skipped = platform_skipped_;
    // The highest page count the main document has reached goes to the page writer with the new
    // pages. A document that shrinks from 3 pages to 2 is still offered with 3 here.
    pad_to = static_cast<size_t>(main_pages_uploaded_);
  }
  // The previous render's rows that were not copied over serve a live render's rows (see
  // RowPool); the final one drops them. Both outside the lock.
  if (!from_view) {
    if (final_mode) {
      // If the buffer held 50 rows and 30 were copied in, the last 20 are left over from an
      // earlier render and must not appear in the document.
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(copied), rows.end());
    } else {
      pool.Keep(rows, copied);
    }
  }
  // The registry has a lock of its own: the merged definitions are made outside the streamer's.
  definitions = DefinitionsOf(parsed);
  auto ctx = RenderCtx(*parsed, *definitions, skipped, final_mode);
  // A live view's rows are its own: there is no previous render's memory for them.
  if (!final_mode && !from_view) {
    ctx.spare = &spare;
    ctx.pool = &pool;
  }
  if (from_view) {
    // A live view is restructured already: placeholders, order and numbers only.
    rows = stepresult::CompleteMainDocument(std::move(rows), ctx);
  } else {
    rows = stepresult::RenderMainDocument(std::move(rows), ctx);
  }
  if (rows.empty()) return;
  if (!final_mode) {
    // A live version that the final flush overtook while it was rendered is not sent.
    std::lock_guard lock(mu_);
    if (final_flush_started_) return;
  }
  UploadDocument(cfg_.TestCaseResultID, rows, seq, pad_to, final_mode);
  if (final_mode) return;
  // The rows and their memory are kept for the next render, which copies the rows over these
  // (the final flush's included, which lets them go at the end); what is not kept is freed
  // outside the lock.
  std::lock_guard lock(mu_);
  // The buffer was moved out above unless a view was used, so it is normally empty and gets its
  // memory back here. After a view, the larger of the two allocations is kept.
  if (rows.capacity() > render_buffer_.capacity()) std::swap(render_buffer_, rows);
  if (spare.capacity() > render_spare_.capacity()) std::swap(render_spare_, spare);
  // A render from a view never took the pool, and storing its empty one would throw away the rows
  // kept there.
  if (!from_view) render_pool_ = std::move(pool);
}

// One document under `result_id`: API-step fields persisted under the same result id, then its
// pages offered.
void Streamer::UploadDocument(int64_t result_id, Rows& rows, uint64_t seq, size_t pad_to,
                              bool final_mode) {
  if (rows.empty()) return;
  // Comes before the records are written because it fills in API step result ids on these rows.
  PersistStepResults(rows, result_id);

  const size_t per_page = upload::kRecordsPerPage;
  // Rounds up: if a page held 50 records, 101 rows would give (101 + 49) / 50 = 3 pages.
  const size_t page_count = (rows.size() + per_page - 1) / per_page;
  std::vector<std::string> pages(page_count);
  std::vector<PageResults> results(page_count);
  for (size_t p = 0; p < page_count; ++p) {
    std::string& text = pages[p];
    text = "[";
    const size_t first = p * per_page, last = std::min(rows.size(), first + per_page);
    results[p].reserve(last - first);
    for (size_t i = first; i < last; ++i) {
      stepresult::PrefetchAhead(rows, i);
      // Kept in step with the page text: entry i of a page's results belongs to record i of that
      // page.
      results[p].emplace_back(rows[i].uuid, rows[i].result);
      if (i > first) text += ',';
      // Marked after the comma, so that cutting back a half-written record keeps the separator for
      // its replacement.
      const size_t mark = text.size();
      if (auto st = stepresult::AppendRecord(text, rows[i]); !st) {
        // One row whose raw details cannot be written costs only those details: the row keeps
        // its place, number and result.
        text.resize(mark);
        TestCaseStepResult plain = stepresult::WithoutRawDetails(rows[i]);
        if (auto again = stepresult::AppendRecord(text, plain); !again) {
          logger_.Warn(
              "Step result upload failed", log::Int("testCaseResultId", result_id),
              log::Err(Error::Wrap(st.error(), fmt::format("marshaling step results page {}", p))));
          // Gives up the whole document, since no page has been offered yet. The logged error is
          // the first one, not that of the second attempt.
          return;
        }
        logger_.Debug("Step result written without its raw details",
                      log::Int("testCaseResultId", result_id),
                      log::String("uuid", rows[i].uuid.view()), log::Err(st.error()));
      }
    }
    text += ']';
  }
  logger_.Debug("Uploading step results", log::Int("testCaseResultId", result_id),
                log::Int("totalResults", rows.size()), log::Int("totalPages", page_count));
  {
    // The highest page count of any document of the case, its step groups' included.
    std::lock_guard lock(mu_);
    pages_uploaded_ = std::max(pages_uploaded_, static_cast<int>(page_count));
    // Counted apart from the overall maximum because only the main document's count is used as
    // pad_to.
    if (result_id == cfg_.TestCaseResultID) {
      main_pages_uploaded_ = std::max(main_pages_uploaded_, static_cast<int>(page_count));
    }
  }
  pages_->Offer(result_id, seq, std::move(pages), pad_to, final_mode, std::move(results));
}

// Sends the rows that carry API step data to the web application and copies the ids it returns
// onto them. A failure is logged and the ids stay as they were; the document is uploaded either
// way.
void Streamer::PersistStepResults(Rows& rows, int64_t result_id) const {
  if (!cfg_.WebappPersister) return;
  std::vector<upload::RelatedFieldsRequestEntity> entities;
  for (const auto& r : rows) {
    // Without a uuid the reply could not be matched to its row, and without an API result or
    // output data there is nothing to store.
    if (r.uuid.empty() || (r.api_step_result.empty() && r.output_data.empty())) continue;
    upload::RelatedFieldsRequestEntity e;
    e.UUID = r.uuid;
    e.TestCaseResultID = result_id;
    e.TestCaseStepID = r.GetStepID();
    e.EnvRunID = r.env_run_id.value_or(0);
    e.Result = r.result;
    e.Message = r.message;
    e.APIStepResult = r.api_step_result;
    e.OutputData = r.output_data;
    entities.push_back(std::move(e));
  }
  if (entities.empty()) return;
  auto reply = cfg_.WebappPersister->PersistStepResults(upload_ctx_, cfg_.AuthToken, entities);
  if (!reply) {
    logger_.Warn("Failed to persist step results to webapp",
                 log::Int("testCaseResultId", result_id), log::Int("entityCount", entities.size()),
                 log::Err(reply.error()));
    return;
  }
  std::unordered_map<std::string_view, int64_t> ids;  // views of the reply's uuids
  for (const auto& e : *reply) {
    // Replies without an id are left out, so they do not touch an id the row already has.
    if (e.APIStepResultID) ids[e.UUID] = *e.APIStepResultID;
  }
  for (auto& r : rows) {
    auto it = ids.find(r.uuid.view());
    if (it != ids.end()) r.api_step_result_id = it->second;
  }
}

// Runs on the upload pool. Without a result id the references go under the test case's own id; the
// final partitioned batch passes a step group's id here.
void Streamer::UploadScreenshots(std::vector<upload::ScreenshotRef> refs,
                                 std::optional<int64_t> result_id) {
  auto out = cfg_.ScreenshotUploader->Upload(upload_ctx_, cfg_.AuthToken, cfg_.SessionID,
                                             result_id.value_or(cfg_.TestCaseResultID), refs);
  if (!out.status) logger_.Warn("Screenshot upload failed", log::Err(out.status.error()));
  // Looked at whatever the status, since some screenshots can be missing even when the upload as a
  // whole succeeded.
  if (out.missing_step_uuids.empty()) return;
  const std::set<std::string, std::less<>> missing(out.missing_step_uuids.begin(),
                                                   out.missing_step_uuids.end());
  std::vector<std::pair<std::string, int64_t>> cleared;
  {
    std::lock_guard lock(mu_);
    for (auto& r : book_->mutable_rows()) {
      if (!missing.count(r.uuid.view())) continue;
      // The name is cleared on the book's row so that documents rendered from then on do not point
      // to a screenshot that does not exist.
      r.screenshot_name.clear();
      cleared.emplace_back(r.uuid, r.step_id);
    }
  }
  for (const auto& [uuid, step] : cleared) {
    logger_.Debug("Cleared ScreenshotName (no screenshot available)", log::String("uuid", uuid),
                  log::Int("stepID", step));
  }
}

void Streamer::UploadPageSources(std::vector<upload::PageSourceRef> refs,
                                 std::optional<int64_t> result_id) {
  std::vector<upload::PageSourceRef> keep;
  size_t skipped = 0;
  for (auto& r : refs) {
    // Asked when the upload runs, not when the reference was queued, so a mark set in between
    // still counts. A step id of 0 cannot be marked and is always kept.
    if (r.StepIDNum != 0 && WasFailedStepLocatorFired(r.StepIDNum)) {
      ++skipped;
    } else {
      keep.push_back(std::move(r));
    }
  }
  if (skipped > 0) {
    logger_.Debug("Skipped Path-B page-source upload — Path A already fired",
                  log::Int("skipped", skipped), log::Int("uploaded", keep.size()));
  }
  if (keep.empty()) return;
  auto st = cfg_.PageSourceUploader->Upload(upload_ctx_, cfg_.AuthToken, cfg_.SessionID, cfg_.RunID,
                                            result_id.value_or(cfg_.TestCaseResultID), keep);
  if (!st) logger_.Warn("Page source upload failed", log::Err(st.error()));
}

void Streamer::WaitUploads() {
  // Captures first: they never start uploads of the pool; then every upload task.
  a11y_pool_->Wait();
  upload_pool_->Wait();
}

// Waits for all captures with one shared limit. A watchdog thread cancels their root context when
// the limit passes. The pool wait has no limit of its own and ends once the cancelled captures
// return.
void Streamer::WaitCaptures(std::chrono::milliseconds wait) {
  auto [watch, stop_watch] = Context::Background().WithCancel();
  std::jthread watchdog([this, watch = watch, wait] {
    // True means that the full wait has passed. If the captures finish early, stop_watch() ends
    // the sleep and nothing is cancelled.
    if (watch.SleepFor(wait)) {
      logger_.Warn("Accessibility captures still running at the end of the wait: cancelled",
                   log::Int("waitMs", wait.count()));
      a11y_root_.cancel();
    }
  });
  a11y_pool_->Wait();
  // Needed before the function returns, because the jthread's destructor joins the watchdog, which
  // would otherwise sleep out the rest of the wait.
  stop_watch();
}

// Ends the captures, drains the live uploads, turns the book's rows into their final form and
// uploads that. The event loop should have ended first, since events still arriving would change
// the rows in the middle of this.
Status Streamer::FlushAll(const Context& ctx) {
  logger_.Debug("FlushAll: starting final flush");
  // Every capture, queued or running, within one shared wait; then the uploads.
  WaitCaptures(cfg_.A11yFlushWait);
  {
    std::lock_guard lock(mu_);
    // From here on live renders drop their work, so the wait that follows drains the queue and
    // sends no outdated versions on the way.
    final_flush_started_ = true;
  }
  WaitUploads();
  // A stopped run has cancelled the context the uploads ran under; the final document still has
  // to reach storage, under the caller's fresh bounded context. No upload is in flight here.
  if (upload_ctx_.Done() && !ctx.Done()) {
    upload_ctx_ = ctx;
    if (pages_) pages_->UseContext(ctx);
  }
  size_t removed;
  {
    std::lock_guard lock(mu_);
    // Done after the drain, so no upload task is still working on the book's rows when some are
    // removed.
    removed = stepresult::CleanupIncompleteResults(book_->mutable_rows());
  }
  if (removed > 0) logger_.Debug("Removed incomplete results", log::Int("removed", removed));
  {
    std::lock_guard lock(mu_);
    const auto definitions = DefinitionsOf(parsed_);
    auto ctx = RenderCtx(*parsed_, *definitions, platform_skipped_, true);
    // The live renders' memory serves the final document's rows (the final render below takes
    // render_buffer_ for its copy), then goes.
    ctx.spare = &render_spare_;
    Rows& rows = book_->mutable_rows();
    rows = stepresult::RestructureMainTree(std::move(rows), ctx);
    render_spare_ = Rows();
    // Set in the same locked section that restructures the rows, so BuildLiveView cannot arrange
    // them a second time. It also puts the next render into final mode.
    is_final_flush_ = true;
  }
  // With step groups the rows are split into one document per result id; otherwise a normal
  // dispatch covers everything, now in final mode.
  if (cfg_.StepGroupInfos && cfg_.StepGroupInfos->Len() > 0) {
    DispatchPartitionedBatch();
  } else {
    Dispatch(std::nullopt);
  }
  WaitUploads();
  // A live version still held back for its page's pace, on a page the final document did not
  // write, goes now: the last version of every page reaches storage.
  if (pages_) {
    pages_->SendHeld();
    // Sending the held pages can queue further upload tasks, which have to finish too.
    WaitUploads();
  }
  int pages;
  size_t total, groups;
  Rows last_render;  // no render comes after the final one: its rows go, outside the lock
  {
    std::lock_guard lock(mu_);
    last_render.swap(render_buffer_);
    pages = pages_uploaded_;
    total = book_->rows().size();
    groups = step_group_outcomes_.size();
  }
  logger_.Info("FlushAll completed", log::Int("totalResults", total),
               log::Int("pagesUploaded", pages), log::Int("stepGroupCount", groups));
  return Ok();
}

// The final document split by tree: the main document under the test case's result id, each
// step group's under its own result id (per iteration for a data-driven group), each with the
// screenshots and page sources of its own rows. Renders on copies outside the lock.
void Streamer::DispatchPartitionedBatch() {
  Rows rows;
  std::vector<upload::ScreenshotRef> shots;
  std::vector<upload::PageSourceRef> sources;
  std::shared_ptr<const ParsedSteps> parsed;
  std::set<int64_t> skipped;
  uint64_t seq;
  size_t pad_to;
  {
    std::lock_guard lock(mu_);
    if (book_->rows().empty() && parsed_->entities.empty()) return;
    rows.reserve(book_->rows().size());
    for (const auto& r : book_->rows()) rows.push_back(stepresult::LiveSnapshot(r));
    shots.swap(screenshot_refs_);
    sources.swap(page_source_refs_);
    book_->ResetPending();
    parsed = parsed_;
    skipped = platform_skipped_;
    // One number serves all documents of this batch; they go out under separate result ids.
    seq = ++doc_seq_;
    pad_to = static_cast<size_t>(main_pages_uploaded_);
  }
  if (!pages_) return;  // never started: nothing to upload with
  stepresult::StepGroupSettings sg;
  sg.registry = cfg_.StepGroupInfos.get();
  sg.screenshot_option = cfg_.ScreenshotOption;
  sg.global_step_time_out_sec = cfg_.GlobalStepTimeOutSec;
  sg.enforce_time_out = cfg_.EnforceTimeOut;
  sg.logger = &logger_;
  // The registry has a lock of its own: the merged definitions are made outside the streamer's.
  const auto definitions = DefinitionsOf(parsed);
  auto ctx = RenderCtx(*parsed, *definitions, skipped, true);
  auto docs = stepresult::RenderPartitioned(std::move(rows), ctx, sg);

  std::vector<upload::ScreenshotRef> main_shots;
  std::unordered_map<std::string, std::vector<upload::ScreenshotRef>> group_shots;
  stepresult::PartitionByTree(
      std::move(shots),
      [](const upload::ScreenshotRef& r) -> const std::string& { return r.SourceTreeID; },
      main_shots, group_shots);
  std::vector<upload::PageSourceRef> main_sources;
  std::unordered_map<std::string, std::vector<upload::PageSourceRef>> group_sources;
  stepresult::PartitionByTree(
      std::move(sources),
      [](const upload::PageSourceRef& r) -> const std::string& { return r.SourceTreeID; },
      main_sources, group_sources);
  {
    std::lock_guard lock(mu_);
    // Stored before the documents are posted, so StepGroupOutcomes() answers without waiting for
    // the uploads.
    step_group_outcomes_ = docs.outcomes;
  }

  // The counts are read first because the lists are moved away just below and are wanted for the
  // log line.
  const size_t main_rows = docs.main.size();
  const size_t group_docs = docs.groups.size();
  const size_t shot_count = main_shots.size();
  PostDocument(cfg_.TestCaseResultID, std::move(docs.main), seq, pad_to, std::move(main_shots),
               std::move(main_sources));
  for (auto& g : docs.groups) {
    std::vector<upload::ScreenshotRef> gs;
    std::vector<upload::PageSourceRef> gp;
    // A group document without this mark gets its rows uploaded but no screenshots or page
    // sources.
    if (g.with_references) {
      auto take = [&](auto& from, auto& to) {
        auto it = from.find(g.tree_id);
        if (it == from.end()) return;
        for (auto& r : it->second) {
          // A data-driven group has one document per iteration under one tree id. A reference with
          // dataset index 1 goes to the document of iteration 1, and one without an index counts
          // as 0. References are copied, because the next iteration's document searches the same
          // list.
          if (!g.dataset_index || r.DatasetIndex.value_or(0) == *g.dataset_index) {
            to.push_back(r);
          }
        }
      };
      take(group_shots, gs);
      take(group_sources, gp);
    }
    // Live renders upload the main document only, so a group has no earlier pages to account for
    // and pad_to is 0.
    PostDocument(g.result_id, std::move(g.rows), seq, 0, std::move(gs), std::move(gp));
  }
  logger_.Debug("Dispatched partitioned step results", log::Int("mainResults", main_rows),
                log::Int("stepGroupDocuments", group_docs), log::Int("screenshots", shot_count));
}

void Streamer::PostDocument(int64_t result_id, Rows rows, uint64_t seq, size_t pad_to,
                            std::vector<upload::ScreenshotRef> shots,
                            std::vector<upload::PageSourceRef> sources) {
  if (rows.empty()) return;  // an empty list uploads nothing, its references included
  // The task owns the rows and is mutable because UploadDocument writes the API step result ids
  // into them. The document and its references are separate tasks, so a failed screenshot upload
  // does not hold back the results.
  upload_pool_->Post([this, result_id, rows = std::move(rows), seq, pad_to]() mutable {
    UploadDocument(result_id, rows, seq, pad_to, true);
  });
  if (!shots.empty() && cfg_.ScreenshotUploader) {
    upload_pool_->Post([this, shots = std::move(shots), result_id]() mutable {
      UploadScreenshots(std::move(shots), result_id);
    });
  }
  if (!sources.empty() && cfg_.PageSourceUploader) {
    upload_pool_->Post([this, sources = std::move(sources), result_id]() mutable {
      UploadPageSources(std::move(sources), result_id);
    });
  }
}

// Empty until DispatchPartitionedBatch has rendered the final documents.
std::vector<stepresult::StepGroupOutcome> Streamer::StepGroupOutcomes() const {
  std::lock_guard lock(mu_);
  return step_group_outcomes_;
}

}  // namespace corvalt::agent::streamer
