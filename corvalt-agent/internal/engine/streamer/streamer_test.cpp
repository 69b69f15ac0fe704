// The streamer against the fake BT Runner and the fake web application: the golden fixtures of
// the step-result package replayed by the runner, the documents read back from presigned storage
// (pages gunzipped and joined), and the faults of storage and of the event stream.
#include "corvalt-agent/internal/engine/streamer/streamer.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvalt-agent/internal/btrunner/client.h"
#include "corvalt-agent/internal/btrunner/process.h"
#include "corvalt-agent/internal/btrunner/session_spec.h"
#include "corvalt-agent/internal/btrunner/test_util.h"
#include "corvalt-agent/internal/result/reporter.h"
#include "corvalt-agent/internal/stepresult/mapping.h"
#include "corvalt-agent/internal/stepresult/testing/golden.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/json/nlohmann.h"
#include "foundation/rpc/wire.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/fakes/webapp/fake_webapp_suite.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace golden = corvalt::agent::stepresult::golden;

namespace corvalt::agent::streamer {
namespace {

namespace fs = std::filesystem;
using fakes::FakeRoute;
using fakes::FakeWebApp;
using nlohmann::json;
using nlohmann::ordered_json;

fs::path GoldenDir() { return golden::Dir(); }

json LoadFixture(const std::string& name) { return golden::Load(name); }

// Rewrites v in place. The caller keeps the names map: handing the same map to several calls gives
// one numbering across several documents, as ExpectGoldenFinal does for the groups, while a fresh
// map starts over.
void Normalise(ordered_json& v, std::map<std::string, std::string>& names) {
  golden::NormaliseUuids(v, names, golden::GeneratedUuids());
}

json Normalised(const std::string& doc) {
  // ordered_json keeps the keys in the order they were written, so the uuids are met in document
  // order. The dump and second parse then give a plain json, the type the fixtures are loaded as,
  // in which key order no longer matters.
  auto v = ordered_json::parse(doc);
  std::map<std::string, std::string> names;
  Normalise(v, names);
  return json::parse(v.dump());
}

// Empty when equal; else the first record that differs.
std::string Diff(const json& got, const json& want) {
  if (got == want) return {};
  if (!got.is_array() || !want.is_array()) return "not arrays: " + got.dump();
  // Runs to the longer of the two lengths so that a missing or surplus record at the end is
  // noticed too. With 2 records against 3 and the first two equal, i = 2 gives "2 records,
  // expected 3"; a difference in record 1 would have been returned before that.
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    if (i >= got.size() || i >= want.size()) {
      return fmt::format("{} records, expected {}", got.size(), want.size());
    }
    if (got[i] != want[i]) {
      return fmt::format("record {}:\n  got  {}\n  want {}", i, got[i].dump(), want[i].dump());
    }
  }
  // Unequal arrays differ in length or in some record, so the loop has returned by now.
  return "?";
}

// The runner client as the streamer sees it, telling how many events the streamer's loop has
// finished with: it asks for the next event only once it is done with the one before.
class CountingClient final : public BTRunnerClient {
 public:
  explicit CountingClient(std::shared_ptr<BTRunnerClient> inner) : inner_(std::move(inner)) {}

  Result<std::unique_ptr<EventStream>> StreamExecutionProgress(
      const Context& ctx, std::string_view session_id) const override {
    auto stream = inner_->StreamExecutionProgress(ctx, session_id);
    if (!stream) return stream;
    // Hands the shared counter to the stream, so Handled() stays readable after the streamer has
    // dropped the stream. A second stream would write to the same counter and start it again from
    // 0.
    return std::unique_ptr<EventStream>(new Counted(std::move(*stream), handled_));
  }
  Result<btagent::GetArtifactResponse> GetArtifact(
      const Context& ctx, const btagent::GetArtifactRequest& request) const override {
    return inner_->GetArtifact(ctx, request);
  }
  Result<btagent::GetDeviceCapabilitiesResponse> GetDeviceCapabilities(
      const Context& ctx, std::string_view session_id) const override {
    return inner_->GetDeviceCapabilities(ctx, session_id);
  }

  // The events the loop is done with.
  int Handled() const { return handled_->load(); }

 private:
  class Counted final : public EventStream {
   public:
    Counted(std::unique_ptr<EventStream> inner, std::shared_ptr<std::atomic<int>> handled)
        : inner_(std::move(inner)), handled_(std::move(handled)) {}
    Result<bool> Receive(btagent::ExecutionEvent& event) override {
      // Stored before the inner call, on purpose: entering Receive again is what proves the
      // previous event was dealt with. After the third event is returned the counter still says 2,
      // and it becomes 3 when the fourth is asked for. Storing after the call would count events
      // the loop is still working on.
      handled_->store(received_);
      auto got = inner_->Receive(event);
      // An error and the end of the stream are no events, so neither raises the count.
      if (got && *got) ++received_;
      return got;
    }
    void Close() override { inner_->Close(); }

   private:
    std::unique_ptr<EventStream> inner_;
    // Atomic because Run polls it through Handled() while the streamer may be inside Receive;
    // received_ is touched by Receive alone and can stay a plain int.
    std::shared_ptr<std::atomic<int>> handled_;
    int received_ = 0;
  };

  std::shared_ptr<BTRunnerClient> inner_;
  std::shared_ptr<std::atomic<int>> handled_ = std::make_shared<std::atomic<int>>(0);
};

// A body that can't be decompressed comes back as text that is no JSON, so the json::parse calls
// that take this result throw and the test fails there instead of comparing an empty document.
std::string Gunzip(const std::string& gz) {
  auto text = rpc::GzipDecompress(gz, 64 << 20);
  return text ? *text : std::string("<not gzip>");
}

// What a test does to the run: the fixture, the runner's script, storage faults.
struct RunSpec {
  std::string fixture;
  int event_delay_ms = 0;          // between runner events
  // Compared with a count that starts at 0: -1 never matches and means no cut, 0 would cut before
  // the first event, and 2 lets two events through.
  int cut_after_events = -1;       // the event stream fails after this many events
  int storage_fail_times = 0;      // page PUTs answered 500 at the start
  bool fail_final_twice = false;   // page PUTs answered 500 twice, armed before FlushAll
  int storage_delay_ms = 0;        // every storage PUT takes this long (and still stores)
  json after_cut = json::array();  // runner events queued after the cut, never delivered
  json inline_fixture;             // instead of the named fixture
  json extra_artifacts = json::array();
  // Merged key by key at the top level: a key given here replaces the whole value StartRunner
  // built for it, so "artifacts" here would drop the screenshots.
  json scenario_extra = json::object();  // merged into the runner's scenario
  // Called on the finished configuration, just before the streamer is made from it, so it can
  // override whatever Config has set.
  std::function<void(StreamerConfig&)> tweak;
  // Called once the streamer exists but before its Start, for state that must be there before the
  // first event is read.
  std::function<void(Streamer&)> before_start;
};

struct RunOutcome {
  std::optional<Error> stream_err;
  int pages = 0;
  std::string final_doc;                // the stored pages, joined
  std::vector<std::string> page0_puts;  // gunzipped bodies of every page-0 PUT, in order
  // Counted as soon as FlushAll returns. puts_later is counted again after the streamer is
  // destroyed, so equal numbers mean that no page was sent after the flush.
  size_t puts_at_flush = 0;
  size_t puts_later = 0;
  Rows rows;
  // A copy of the request log taken when FlushAll has returned. A request that came later is
  // missing here, which lets a test prove that the flush waited for it.
  std::vector<fakes::RecordedRequest> requests_at_flush;
  // Step-group documents in storage: tree id -> upload result id -> joined pages.
  std::map<std::string, std::map<int64_t, std::string>> group_docs;
  std::vector<stepresult::StepGroupOutcome> outcomes;
};

// Run drives a whole execution: StartRunner must come first because Config takes its clients from
// process_, and the faults are armed before the session exists. The checks then work on the
// RunOutcome, which outlives the streamer.
class StreamerTest : public fakes::FakeWebAppSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(web_, nullptr);
    ASSERT_TRUE(web_->Reset());
    client_ = webapp::Client::New(web_->URL(), "1.0.0", "HYBRID", log_.logger,
                                  webapp::ClientOptions{.hostname = "pc"});
    reporter_ = result::Reporter::New(client_, "t", log_.logger);
  }
  void TearDown() override { process_.reset(); }

  // The fixture's step definitions, their storage URLs pointed at the fake's storage.
  std::vector<std::string> Steps(const json& fixture) {
    std::vector<std::string> out;
    for (const auto& s : fixture.value("steps", json::array())) {
      std::string text = s.dump();
      const std::string from = "https://storage.example.test/";
      // Works on the dumped text, so URLs at whatever depth of the step are rewritten. The search
      // starts from the beginning each time, so it ends only because the fake's own URL doesn't
      // contain the prefix being replaced.
      for (size_t p; (p = text.find(from)) != std::string::npos;) {
        text.replace(p, from.size(), web_->URL() + "/storage/");
      }
      out.push_back(text);
    }
    return out;
  }

  std::vector<json> Events(const json& fixture) {
    std::vector<json> out;
    for (const auto& e : fixture.value("events", json::array())) {
      // Entries with a "flush" key stand among the fixture's events but are no runner events, so
      // they are neither sent nor counted.
      if (!e.contains("flush")) out.push_back(e);
    }
    return out;
  }

  // Starts the fake runner with the fixture's events and a screenshot of every step.
  void StartRunner(const json& fixture, const RunSpec& spec) {
    json script_events = json::array();
    bool completes = false;
    int n = 0;
    json artifacts = json::array();
    // A set, as a step usually appears in both a start and a completion event and needs a single
    // screenshot.
    std::set<std::string> nodes;
    for (json e : Events(fixture)) {
      // Placed ahead of event n, so with cut_after_events = 2 events 0 and 1 are sent, then the
      // stream is cut, and the remaining fixture events stay queued behind the cut.
      if (n == spec.cut_after_events) script_events.push_back({{"cutStream", json::object()}});
      if (spec.event_delay_ms > 0) e["delayMs"] = spec.event_delay_ms;
      if (e.value("type", "") == "EVENT_TYPE_EXECUTION_COMPLETED") completes = true;
      if (e.contains("data") && e["data"].contains("nodeName")) {
        nodes.insert(e["data"]["nodeName"].get<std::string>());
      }
      script_events.push_back(e);
      ++n;
    }
    // A cut after the last event is never met inside the loop, since n reaches the total only
    // here. The after_cut events are appended in this case alone; with a cut further up they are
    // not used.
    if (n == spec.cut_after_events) {
      script_events.push_back({{"cutStream", json::object()}});
      for (const auto& e : spec.after_cut) script_events.push_back(e);
    }
    for (const auto& a : spec.extra_artifacts) artifacts.push_back(a);
    // The content names its node, so a test can tell that each picture landed at the URL of its
    // own step: step 11 must store "SHOT-Step_n11".
    for (const auto& node : nodes) {
      artifacts.push_back({{"stepId", node},
                           {"artifactType", 1},
                           {"base64Data", rpc::Base64Encode("SHOT-" + node)}});
    }
    json script = {{"events", script_events}};
    // A fixture without a completion event, or one with a cut, must not be completed by the runner
    // on its own, or the stream would end in a way the fixture doesn't describe.
    if (!completes || spec.cut_after_events >= 0) script["autoComplete"] = false;
    // Either the completion or the cut ends the stream; else only the streamer's stop does.
    stream_ends_ = completes || spec.cut_after_events >= 0;
    // Run waits for this number just when the stream has neither completion nor cut, and then it
    // covers the whole script.
    scripted_events_ = n;
    json scenario = {{"executions", {{"default", script}}}, {"artifacts", artifacts}};
    scenario.update(spec.scenario_extra);
    auto fake = fakes::FakeBTRunner::Prepare(scenario.dump());
    ASSERT_TRUE(fake) << fake.error().Message();
    runner_fake_ = std::move(*fake);
    auto proc = agent::btrunner::Spawn(Context::Background(), log::Logger(),
                                       agent::btrunner::testutil::FakeConfig(*runner_fake_));
    ASSERT_TRUE(proc) << proc.error().Message();
    process_ = std::move(*proc);
  }

  // Needs the process_ that StartRunner has spawned. Settings missing from the fixture fall back
  // to the defaults given here.
  StreamerConfig Config(const json& fixture, const std::string& session) {
    const json s = fixture.value("settings", json::object());
    StreamerConfig cfg;
    cfg.ResultUploader = std::make_shared<upload::ResultUploader>(reporter_, log_.logger);
    auto fetcher = upload::NewBTRunnerFetcher(process_->RunnerClient());
    cfg.ScreenshotUploader =
        std::make_shared<upload::ScreenshotUploader>(fetcher, reporter_, log_.logger);
    cfg.PageSourceUploader =
        std::make_shared<upload::PageSourceUploader>(fetcher, reporter_, log_.logger);
    // A new counting client for each run, so the count starts at 0; the member keeps it within
    // reach of Run once cfg has been moved into the streamer.
    events_seen_ = std::make_shared<CountingClient>(NewBTRunnerClient(process_->RunnerClient()));
    cfg.BTClient = events_seen_;
    cfg.WebappPersister = reporter_;
    cfg.SessionID = session;
    // Run reads the same setting with the same default of 1001 to build the storage paths; if the
    // two differed it would look for the pages under the wrong id.
    cfg.TestCaseResultID = s.value("testCaseResultId", int64_t{1001});
    cfg.EnvRunID = s.value("envRunId", int64_t{0});
    cfg.RunID = s.value("runId", int64_t{77});
    cfg.AuthToken = "run-token";
    cfg.RawSteps = Steps(fixture);
    cfg.Logger = log_.logger;
    // "platform" wins over "resolvedAppType", and a fixture with neither runs as WEB.
    cfg.ResolvedAppType = s.value("platform", s.value("resolvedAppType", std::string("WEB")));
    cfg.ScreenshotOption = s.value("screenshotOption", "");
    cfg.RecoveryAction = s.value("recoveryAction", "");
    // Comes after the recoveryAction line on purpose: a fixture with stopOnFailure set to false
    // gets Run_Next_Step whatever recoveryAction says.
    if (s.contains("stopOnFailure") && !s["stopOnFailure"].get<bool>()) {
      cfg.RecoveryAction = "Run_Next_Step";
    }
    cfg.OnStepPreReqFail = s.value("onStepPreReqFail", "");
    // The fixtures may use either spelling of the key; ids found under both end up in the one set.
    for (const char* key : {"platformSkippedStepIDs", "platformSkippedStepIds"}) {
      if (s.contains(key)) {
        for (const auto& id : s[key]) cfg.PlatformSkippedStepIDs.insert(id.get<int64_t>());
      }
    }
    if (s.contains("globalStepTimeOutSec")) cfg.GlobalStepTimeOutSec = s["globalStepTimeOutSec"];
    if (s.contains("enforceTimeOut")) cfg.EnforceTimeOut = s["enforceTimeOut"].get<bool>();
    if (s.contains("caseEligibleForHighlight")) {
      cfg.CaseEligibleForHighlight = s["caseEligibleForHighlight"].get<bool>();
    }
    // The clock stands still at the fixture's "now", so times taken from it are the same in every
    // run and can be compared with the golden document. A text that doesn't parse gives the epoch.
    auto now = stepresult::ParseISOToEpochMillis(s.value("now", "2026-01-02T03:00:00Z"));
    const auto clock = now ? now->Time() : std::chrono::system_clock::time_point{};
    // Behind a shared_ptr so that copies of the function go on with one numbering; a counter
    // captured by value would hand out the same uuid from each copy. The first uuid starts with
    // gen-00000001, and each run begins anew.
    auto counter = std::make_shared<std::atomic<int>>(0);
    cfg.Env.new_uuid = [counter] {
      return fmt::format("gen-{:08d}-0000-4000-8000-000000000000", ++*counter);
    };
    cfg.Env.now = [clock] { return clock; };
    // Short, so that the tests with failing storage don't spend their time between the attempts.
    cfg.PageOptions.retry_pause = std::chrono::milliseconds(20);
    const json groups = fixture.value("stepGroups", json::array());
    // Made only for fixtures with step groups; the others run with the field as StreamerConfig
    // leaves it.
    if (!groups.empty()) cfg.StepGroupInfos = stepresult::NewStepGroupInfoMap();
    for (const auto& g : groups) {
      auto info = std::make_shared<stepresult::StepGroupExecInfo>();
      info->tree_id = g.at("treeId").get<std::string>();
      info->step_group_test_case_id = g.value("stepGroupTestCaseId", int64_t{0});
      info->result_id = g.value("resultId", int64_t{0});
      info->step_group_step_result_uuid = g.value("stepGroupStepResultUuid", std::string());
      info->host_step_id = g.value("hostStepId", int64_t{0});
      // Taken from cfg, not from the group, so the group is tied to the same host result as the
      // main document; TestCaseResultID has to be set by now.
      info->host_test_case_result_id = cfg.TestCaseResultID;
      info->is_data_driven = g.value("isDataDriven", false);
      for (const auto& id : g.value("iterationResultIds", json::array())) {
        info->iteration_result_ids.push_back(id.get<int64_t>());
      }
      std::vector<std::string> raw;
      for (const auto& st : g.value("steps", json::array())) raw.push_back(st.dump());
      auto parsed = stepresult::ParseStepEntities(raw);
      info->step_entities = std::make_shared<const stepresult::EntityMap>(parsed.entities);
      info->step_order = std::make_shared<const std::vector<int64_t>>(parsed.order);
      // The tree id used as key here is also the key of group_docs and of the fixture's
      // expectedGroups.
      cfg.StepGroupInfos->Put(info->tree_id, info);
    }
    return cfg;
  }

  // Goes by method and path and doesn't look at the answer, so a repeated attempt counts like a
  // first one. A log that can't be read counts as 0.
  size_t PagePuts() {
    size_t n = 0;
    auto log = web_->Requests();
    if (!log) return 0;
    for (const auto& r : *log) {
      if (r.method == "PUT" && r.path.starts_with("/storage/step-results/")) ++n;
    }
    return n;
  }

  RunOutcome Run(const RunSpec& spec) {
    RunOutcome out;
    const json fixture =
        spec.inline_fixture.is_null() ? LoadFixture(spec.fixture) : spec.inline_fixture;
    StartRunner(fixture, spec);
    // Without a running process the lines below would dereference a null process_.
    if (HasFatalFailure()) return out;
    if (spec.storage_fail_times > 0) {
      EXPECT_TRUE(web_->AddRoute({.method = "PUT",
                                  .path = "/storage/step-results/",
                                  .match = "prefix",
                                  .status = 500,
                                  .times = spec.storage_fail_times}));
    }
    // The prefix covers everything in storage, screenshots as well as pages, while the failing
    // routes are limited to the step-result pages.
    if (spec.storage_delay_ms > 0) {
      EXPECT_TRUE(web_->AddRoute({.method = "PUT",
                                  .path = "/storage/",
                                  .match = "prefix",
                                  .delay_ms = spec.storage_delay_ms,
                                  .pass_through = true}));
    }
    const auto& bt = process_->RunnerClient();
    const Context bg = Context::Background();
    agent::btrunner::SessionSpec ss;
    ss.ProjectDir = project_.string();
    auto session = bt.CreateSession(bg, ss);
    EXPECT_TRUE(session) << session.error().Message();
    if (!session) return out;
    auto imported = bt.ImportTestCase(bg, session->session_id(), 501, R"({"testSteps":[]})", "",
                                      btagent::IMPORT_PAYLOAD_TYPE_TEST_CASE);
    EXPECT_TRUE(imported) << imported.error().Message();
    if (!imported) return out;

    StreamerConfig cfg = Config(fixture, session->session_id());
    if (spec.tweak) spec.tweak(cfg);
    auto made = NewStreamer(std::move(cfg));
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) return out;
    std::unique_ptr<Streamer> s = std::move(*made);
    if (spec.before_start) spec.before_start(*s);
    // Started before ExecuteSession, so the streamer is set up before the runner is told to
    // produce events.
    s->Start(bg);
    auto executed = bt.ExecuteSession(bg, session->session_id(), imported->file());
    EXPECT_TRUE(executed) << executed.error().Message();
    // The execution call may return before the stream has brought every event: the agent gives
    // the stream half a second then, which a loaded machine can use up before the loop has read
    // them. A stream that ends by itself is waited for; one that does not is stopped once the
    // loop is done with every event and asks for more.
    if (stream_ends_) {
      s->StopGraceful(corvalt::testing::kEventuallyLimit);
    } else {
      auto all_handled = [&] { return events_seen_->Handled() >= scripted_events_; };
      EXPECT_TRUE(corvalt::testing::Eventually(all_handled))
          << events_seen_->Handled() << " of " << scripted_events_ << " events";
      s->StopGraceful(std::chrono::milliseconds(500));
    }
    // Collected before the flush, so a stream error is known by then; FlushAll is still expected
    // to succeed after one, as in the case with the cut.
    out.stream_err = s->Wait();
    // Armed only now, so that the failures are not used up by the batches sent during the run but
    // are there for the page FlushAll sends.
    if (spec.fail_final_twice) {
      EXPECT_TRUE(web_->AddRoute({.method = "PUT",
                                  .path = "/storage/step-results/",
                                  .match = "prefix",
                                  .status = 500,
                                  .times = 2}));
    }
    EXPECT_TRUE(s->FlushAll(bg));
    out.puts_at_flush = PagePuts();
    out.requests_at_flush = web_->Requests().value_or(std::vector<fakes::RecordedRequest>{});
    out.pages = s->PagesCount();
    out.rows = s->AllResults();

    // Built from what storage holds, not from AllResults, so the golden comparison covers paging,
    // compression and upload too. A missing page is reported and skipped, and the rest is still
    // joined.
    json joined = json::array();
    // operator[] on a const json requires the key to exist, so an inline fixture must have
    // "settings" even if it is empty.
    const int64_t id = fixture["settings"].value("testCaseResultId", int64_t{1001});
    for (int p = 0; p < out.pages; ++p) {
      auto obj = web_->StoredObject(fmt::format("step-results/{}/page-{}.json.gz", id, p));
      EXPECT_TRUE(obj && *obj) << "page " << p << " missing";
      if (!obj || !*obj) continue;
      for (auto& r : json::parse(Gunzip(**obj))) joined.push_back(r);
    }
    out.final_doc = joined.dump();
    out.outcomes = s->StepGroupOutcomes();
    for (const auto& g : fixture.value("stepGroups", json::array())) {
      std::vector<int64_t> ids;
      if (g.value("isDataDriven", false)) {
        for (const auto& i : g.value("iterationResultIds", json::array())) ids.push_back(i);
      }
      // A data-driven group with iteration ids is read as one document per iteration: ids 7001 and
      // 7002 give the keys 7001 and 7002. Any other group is read under its resultId and filed
      // under key 0.
      const bool parts = !ids.empty();
      if (!parts) ids.push_back(g.value("resultId", int64_t{0}));
      for (int64_t rid : ids) {
        json doc = json::array();
        bool any = false;
        // There is no page count for groups, so pages are read until the first one that isn't
        // there.
        for (int p = 0;; ++p) {
          auto obj = web_->StoredObject(fmt::format("step-results/{}/page-{}.json.gz", rid, p));
          if (!obj || !*obj) break;
          any = true;
          for (auto& r : json::parse(Gunzip(**obj))) doc.push_back(r);
        }
        // No entry is made for a group without pages, which is how ExpectGoldenFinal finds out
        // that an expected document was never stored.
        if (any) out.group_docs[g.at("treeId").get<std::string>()][parts ? rid : 0] = doc.dump();
      }
    }
    // The log keeps each version of page 0, whereas storage shows just the last one; that history
    // is what the order checks need.
    auto log = web_->Requests();
    if (log) {
      for (const auto& r : *log) {
        if (r.method == "PUT" &&
            r.path == fmt::format("/storage/step-results/{}/page-0.json.gz", id)) {
          out.page0_puts.push_back(Gunzip(r.body));
        }
      }
    }
    // Nothing of this streamer may reach storage any more. Destroying it joins every task it
    // started, and each finished PUT has been answered (so logged) by storage before its task
    // ended: anything late shows in the log once the streamer is gone.
    s.reset();
    out.puts_later = PagePuts();
    return out;
  }

  void ExpectGoldenFinal(const RunOutcome& out, const std::string& fixture) {
    const json f = LoadFixture(fixture);
    // The main document is checked with a numbering of its own. The groups below need a shared
    // one, since they may refer to uuids that first appear in the main document.
    std::string diff = Diff(Normalised(out.final_doc), f.at("expected"));
    EXPECT_TRUE(diff.empty()) << fixture << " final document: " << diff;
    if (!f.contains("expectedGroups")) return;
    // One uuid numbering: main document first, then groups by tree id and result id.
    std::map<std::string, std::string> names;
    auto main = ordered_json::parse(out.final_doc);
    Normalise(main, names);
    // Both maps are sorted, by tree id and by result id as a number, so the numbering comes out
    // the same each time. Changing this order would change the numbers expected in the fixtures.
    for (const auto& [tree, docs] : out.group_docs) {
      for (const auto& [rid, text] : docs) {
        auto v = ordered_json::parse(text);
        Normalise(v, names);
        // A group the fixture doesn't expect yields null here, and Diff then reports "not arrays"
        // with the document that was found.
        const json& want = f["expectedGroups"].value(tree, json());
        // For a single document the expected value is the array itself; for iterations it is an
        // object keyed by the result id written as text.
        const json w = rid == 0 ? want : want.value(std::to_string(rid), json());
        std::string d = Diff(json::parse(v.dump()), w);
        EXPECT_TRUE(d.empty()) << fixture << " group " << tree << " " << rid << ": " << d;
      }
    }
    // The loop above walks the stored documents and can't notice one that is absent, so the
    // expected groups are walked as well.
    for (const auto& [tree, want] : f["expectedGroups"].items()) {
      EXPECT_TRUE(out.group_docs.count(tree)) << fixture << ": no document of group " << tree;
    }
  }

  // Declared first and so destroyed last, after the client, the reporter and the process that were
  // given its logger.
  agent::btrunner::testutil::TestLog log_;
  std::shared_ptr<webapp::Client> client_;
  std::shared_ptr<result::Reporter> reporter_;
  corvalt::testing::TempDir project_{"streamer-test"};
  std::unique_ptr<fakes::FakeBTRunner> runner_fake_;
  std::unique_ptr<agent::btrunner::Process> process_;
  std::shared_ptr<CountingClient> events_seen_;
  bool stream_ends_ = true;  // the runner's stream ends by itself (completion or cut)
  int scripted_events_ = 0;  // the events the runner sends before any cut
};

// Results of the three rows of plain_three_steps in document order ("" = pending placeholder),
// one state per runner event: every start and every completion is a batch.
const std::vector<std::vector<std::string>> kThreeStepStates = {
    {"RUNNING", "", ""},
    {"SUCCESS", "", ""},
    {"SUCCESS", "RUNNING", ""},
    {"SUCCESS", "SUCCESS", ""},
    {"SUCCESS", "SUCCESS", "RUNNING"},
    {"SUCCESS", "SUCCESS", "SUCCESS"},
};

// The state index of each uploaded page-0 version; -1 for a document that is none of them.
std::vector<int> StatesOf(const std::vector<std::string>& docs) {
  std::vector<int> out;
  for (const auto& d : docs) {
    std::vector<std::string> results;
    // A record without a result reads as "", the same as a pending placeholder. Results of
    // SUCCESS, RUNNING and none give state 2.
    for (const auto& r : json::parse(d)) results.push_back(r.value("result", ""));
    int found = -1;
    for (size_t i = 0; i < kThreeStepStates.size(); ++i) {
      // The six states differ from one another, so at most one can match.
      if (kThreeStepStates[i] == results) found = static_cast<int>(i);
    }
    out.push_back(found);
  }
  return out;
}

TEST_F(StreamerTest, ThreeStepRunUploadsEachBatchInOrderAndTheGoldenFinalDocument) {
  // The runner paces its events, so every batch reaches storage before the next one is due.
  // Every version of the page goes out as it comes (the page pace is tested on its own).
  auto out =
      Run({.fixture = "plain_three_steps", .event_delay_ms = 250, .tweak = [](StreamerConfig& c) {
             c.PageOptions.resend_interval = std::chrono::milliseconds(0);
           }});
  ASSERT_FALSE(HasFatalFailure());
  // gtest evaluates the streamed text only when the check fails, so the empty optional is not
  // dereferenced on success.
  EXPECT_FALSE(out.stream_err) << out.stream_err->Message();
  const json fixture = LoadFixture("plain_three_steps");

  auto states = StatesOf(out.page0_puts);
  // Fatal, because front() and back() on an empty vector are undefined.
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), 0);
  std::string diff = Diff(Normalised(out.page0_puts.front()), fixture["expectedBatches"][0]);
  EXPECT_TRUE(diff.empty()) << "first batch: " << diff;
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_GE(states[i], 0) << "upload " << i << " is no batch: " << out.page0_puts[i];
    if (i > 0) {
      EXPECT_GE(states[i], states[i - 1]) << "upload " << i << " went backwards";
    }
  }
  // Each batch went out at most once and the last one did (the final document equals it and is
  // not sent again). With the runner's pacing every batch goes out; a loaded machine may let a
  // newer batch overtake one, which then is never sent.
  for (size_t i = 1; i < states.size(); ++i) EXPECT_GT(states[i], states[i - 1]);
  // Index 5 is the last of the six states, with three times SUCCESS.
  EXPECT_EQ(states.back(), 5);

  // A step's RUNNING row is replaced in place: the uuid of step 11 never changes.
  std::set<std::string> uuids;
  // Row 0 belongs to step 11. A completion that added a new row or made a new uuid would put a
  // second entry into the set.
  for (const auto& d : out.page0_puts) uuids.insert(json::parse(d)[0]["uuid"].get<std::string>());
  EXPECT_EQ(uuids.size(), 1u);

  ExpectGoldenFinal(out, "plain_three_steps");
  EXPECT_EQ(out.pages, 1);
  EXPECT_EQ(out.puts_later, out.puts_at_flush);

  // Screenshots reach the presigned URLs the steps carry.
  for (int id : {11, 12, 13}) {
    auto obj = web_->StoredObject(fmt::format("executions/1001/s{}.jpg", id));
    ASSERT_TRUE(obj && *obj) << "screenshot of step " << id;
    EXPECT_EQ(**obj, fmt::format("SHOT-Step_n{}", id));
  }
}

TEST_F(StreamerTest, RetriedStepHangsUnderItsFirstAttempt) {
  auto out = Run({.fixture = "retried_step"});
  ASSERT_FALSE(HasFatalFailure());
  ExpectGoldenFinal(out, "retried_step");
  // The pointers refer to rows inside out, which must stay unchanged while they are used.
  std::vector<const TestCaseStepResult*> attempts;
  for (const auto& r : out.rows) {
    if (r.step_id == 22) attempts.push_back(&r);
  }
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0]->result, "FAILURE");
  EXPECT_EQ(attempts[1]->result, "SUCCESS");
  // The retry is a row of its own that points to the first attempt, and the first attempt counts
  // it: one retry gives retry_count 1.
  EXPECT_EQ(attempts[1]->parent_result_uuid, attempts[0]->uuid);
  EXPECT_EQ(attempts[0]->retry_count, 1);
}

TEST_F(StreamerTest, EveryGoldenFixtureReplayedByTheRunnerEndsInItsFinalDocument) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(GoldenDir())) {
    if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
  }
  // directory_iterator promises no order; sorting makes the fixtures run in the same sequence
  // everywhere.
  std::sort(names.begin(), names.end());
  // With an empty directory the loop below would check nothing and the test would pass.
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // Pages and request log of the fixture before must go: two fixtures may share a result id,
    // such as the default 1001, and stale pages or PUTs would then be taken for this run's.
    ASSERT_TRUE(web_->Reset());
    auto out = Run({.fixture = name});
    ASSERT_FALSE(HasFatalFailure());
    ExpectGoldenFinal(out, name);
    EXPECT_EQ(out.puts_later, out.puts_at_flush);
  }
}

TEST_F(StreamerTest, FaultsStillEndInTheGoldenFinalDocument) {
  // Queued behind the cut. The golden document of running_at_end has to come out as if this event
  // didn't exist, so a streamer that still took it in would show up in the comparison.
  const json completion93 = {{"type", "EVENT_TYPE_NODE_COMPLETED"},
                             {"timestamp", "2026-01-02T03:04:07.000Z"},
                             {"data",
                              {{"nodeId", "node-93"},
                               {"nodeName", "Step_n93"},
                               {"nodeType", "Step"},
                               {"status", "SUCCESS"}}}};
  struct Case {
    const char* name;
    RunSpec spec;
    bool stream_error = false;
  } cases[] = {
      {"storage answers 500 twice, then 200",
       {.fixture = "plain_three_steps", .storage_fail_times = 2}},
      {"the final document's page fails twice",
       {.fixture = "running_at_end", .fail_final_twice = true}},
      {"slow storage while events arrive fast",
       {.fixture = "plain_three_steps", .storage_delay_ms = 400}},
      {"event stream cut mid-run",
       {.fixture = "running_at_end",
        .cut_after_events = 5,
        .after_cut = json::array({completion93})},
       true},
      {"execution returns while uploads are in flight",
       {.fixture = "plain_three_steps", .storage_delay_ms = 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(web_->Reset());
    auto out = Run(c.spec);
    ASSERT_FALSE(HasFatalFailure());
    ExpectGoldenFinal(out, c.spec.fixture);
    EXPECT_EQ(out.puts_later, out.puts_at_flush) << "a page was uploaded after FlushAll";
    if (c.stream_error) {
      ASSERT_TRUE(out.stream_err);
      EXPECT_NE(out.stream_err->Message().find("event stream error"), std::string::npos)
          << out.stream_err->Message();
    } else {
      EXPECT_FALSE(out.stream_err) << out.stream_err->Message();
    }
    if (c.spec.fixture == "plain_three_steps") {
      auto states = StatesOf(out.page0_puts);
      for (size_t i = 1; i < states.size(); ++i) {
        // Equal neighbours are allowed here, unlike in the paced test: a PUT answered 500 is sent
        // again and may carry the same state twice.
        EXPECT_GE(states[i], states[i - 1]) << "page 0 went backwards at upload " << i;
      }
    }
    // The cases with a delay both use plain_three_steps, so the six states are the right measure:
    // five uploads or fewer means at least one batch was skipped.
    if (c.spec.storage_delay_ms > 0) {
      // Batches overtaken while a PUT was in flight were never sent.
      EXPECT_LT(out.page0_puts.size(), kThreeStepStates.size());
    }
  }
}

TEST_F(StreamerTest, PageSourceOfAFailedStepIsSkippedWhenItsLocatorTreeWasSent) {
  const json source = {{"stepId", "Step_n62"},
                       {"artifactType", 2},
                       {"position", 3},
                       {"text", "<html>failed</html>"},
                       {"mimeType", "text/html"}};
  // The same runner, artifact and routes both times; just the mark on step 62 differs, so a change
  // in the counts comes from the mark.
  for (bool fired : {false, true}) {
    SCOPED_TRACE(fired ? "locator tree already sent" : "not sent");
    ASSERT_TRUE(web_->Reset());
    ASSERT_TRUE(web_->AddRoute({.method = "POST",
                                .path = "/api/agents/locator_tree/failed_step_locator_tree",
                                .json = "{}"}));
    auto out = Run({.fixture = "failure_stops_case",
                    .extra_artifacts = json::array({source}),
                    .before_start = [&](Streamer& s) {
                      // Set before Start, so the mark is there before the failure of step 62 can
                      // be handled.
                      if (fired) s.MarkFailedStepLocatorFired(62);
                    }});
    ASSERT_FALSE(HasFatalFailure());
    // The same golden document is expected in both passes: the mark decides about uploads and must
    // not change the step results.
    ExpectGoldenFinal(out, "failure_stops_case");
    size_t html_puts = 0, trees = 0;
    for (const auto& r : out.requests_at_flush) {
      if (r.method == "PUT" && r.path.ends_with(".html")) {
        ++html_puts;
        // Page sources are stored as plain text, not gzipped like the result pages, so the body is
        // compared directly.
        EXPECT_EQ(r.body, "<html>failed</html>");
      }
      if (r.path.ends_with("/failed_step_locator_tree")) ++trees;
    }
    EXPECT_EQ(html_puts, fired ? 0u : 1u);
    EXPECT_EQ(trees, fired ? 0u : 1u);
  }
}

TEST_F(StreamerTest, AccessibilityCaptureOfACompletedStepEndsBeforeTheFlushReturns) {
  ASSERT_TRUE(web_->AddRoute(
      {.method = "POST", .path = "/api/accessibility/enqueue", .status = 202, .json = "{}"}));
  // The query strings take the place of a signature. The object is read back further down by its
  // path alone, as a11y/dom.html.
  const std::string storage = web_->URL() + "/storage/a11y/";
  json details = {{"resultPresignedUrl", "https://results.example/r1"},
                  {"screenshotPresignedUploadUrl", storage + "shot.jpg?sig=1"},
                  {"pageSourcePreSignedUploadUrl", storage + "dom.html?sig=2"},
                  {"screenshotPresignedDownloadUrl", "https://dl.example/shot"},
                  {"pageSourcePreSignedDownloadUrl", "https://dl.example/dom"},
                  {"accessibilitySubmissionBaseUrl", web_->URL()},
                  {"callbackInfo", {{"callbackUrl", "https://app.example/cb"}}}};
  // There is no completion event, so this stream doesn't end by itself: Run waits until the loop
  // is done with the three events, which shows when it asks for a fourth, and then stops it. Only
  // step 1 has accessibility enabled, so step 2 must cause no submission.
  json fixture = {
      {"settings", {{"testCaseResultId", 1001}}},
      {"steps",
       {{{"id", 1},
         {"action", "Open the cart"},
         {"type", "NLP_TEXT"},
         {"priority", "MAJOR"},
         {"stepOrder", 1},
         {"accessibilityEnabled", true},
         {"accessibilityTestingDetailsEntity", details}},
        {{"id", 2},
         {"action", "Pay"},
         {"type", "NLP_TEXT"},
         {"priority", "MAJOR"},
         {"stepOrder", 2}}}},
      {"events",
       {{{"type", "EVENT_TYPE_NODE_STARTED"},
         {"data", {{"nodeName", "Step_n1"}, {"nodeType", "Step"}}}},
        {{"type", "EVENT_TYPE_NODE_COMPLETED"},
         {"data",
          {{"nodeName", "Step_n1"},
           {"nodeType", "Step"},
           {"status", "SUCCESS"},
           {"pageUrl", "https://shop.example/cart"}}}},
        {{"type", "EVENT_TYPE_NODE_COMPLETED"},
         {"data", {{"nodeName", "Step_n2"}, {"nodeType", "Step"}, {"status", "SUCCESS"}}}}}}};
  json dom = {{"stepId", "Step_n1"}, {"artifactType", 6}, {"position", 2}, {"text", "<dom/>"}};
  auto out = Run({.inline_fixture = fixture,
                  .extra_artifacts = json::array({dom}),
                  // A web session: the runner reports no device.
                  .scenario_extra = {{"deviceCapabilities", json::object()}},
                  .tweak = [&](StreamerConfig& cfg) {
                    cfg.IsAccessibilityTestEnabled = true;
                    cfg.AccessibilityApiKey = "a11y-secret-key";
                    cfg.WebappClient = upload::NewWebappRawClient(client_);
                    cfg.TestCaseName = "Checkout";
                  }});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<json> submissions;
  // Searches the log as it was when FlushAll returned; a capture still under way at that moment
  // would be missing and the count below would be 0.
  for (const auto& r : out.requests_at_flush) {
    if (r.method == "POST" && r.path == "/api/accessibility/enqueue") {
      submissions.push_back(json::parse(r.body));
    }
  }
  ASSERT_EQ(submissions.size(), 1u) << "one capture, for step 1 only, waited for by the flush";
  const json& meta = submissions[0]["callbackInfo"]["metadata"];
  EXPECT_EQ(meta["testStepId"], "1");
  EXPECT_EQ(meta["pageUrl"], "https://shop.example/cart");
  EXPECT_EQ(meta["testCaseName"], "Checkout");
  // A failed read and an absent object both turn into an empty text, so either one fails the
  // comparison without a dereference.
  EXPECT_EQ(web_->StoredObject("a11y/dom.html").value_or(std::nullopt).value_or(""), "<dom/>");
  // The key goes into the configuration above and must not turn up anywhere in the log text.
  EXPECT_EQ(log_.sink->Text().find("a11y-secret-key"), std::string::npos);
}

}  // namespace
}  // namespace corvalt::agent::streamer
