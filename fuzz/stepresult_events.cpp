// The step-result streamer fed a hostile sequence of BT Runner events. The input's first byte
// sets the batch size and the settings, its first line holds the test case's step definitions
// (a JSON array) and every further line one runner event in the protobuf JSON form
// ({"type":"EVENT_TYPE_NODE_COMPLETED","data":{"nodeName":"Step_n81",...}}). The streamer reads
// them from its event stream, renders live documents as batches fall due, and the final flush
// renders and "uploads" the final document; every page must be a valid JSON array.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "corvalt-agent/internal/engine/streamer/streamer.h"
#include "foundation/json/json.h"
#include "fuzz/input.h"

namespace {

using namespace corvalt;
using namespace corvalt::agent;

using corvalt::fuzz::Check;

class Events final : public streamer::EventStream {
 public:
  explicit Events(std::deque<btagent::ExecutionEvent> events) : events_(std::move(events)) {}
  Result<bool> Receive(btagent::ExecutionEvent& event) override {
    if (events_.empty()) return false;
    event = std::move(events_.front());
    events_.pop_front();
    return true;
  }
  void Close() override {}

 private:
  std::deque<btagent::ExecutionEvent> events_;
};

class Runner final : public streamer::BTRunnerClient {
 public:
  explicit Runner(std::deque<btagent::ExecutionEvent> events) : events_(std::move(events)) {}
  Result<std::unique_ptr<streamer::EventStream>> StreamExecutionProgress(
      const Context&, std::string_view) const override {
    std::lock_guard lock(mu_);
    return std::unique_ptr<streamer::EventStream>(std::make_unique<Events>(std::move(events_)));
  }
  Result<btagent::GetArtifactResponse> GetArtifact(
      const Context&, const btagent::GetArtifactRequest&) const override {
    return Failf("no artifacts");
  }
  Result<btagent::GetDeviceCapabilitiesResponse> GetDeviceCapabilities(
      const Context&, std::string_view) const override {
    return Failf("no device");
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<btagent::ExecutionEvent> events_;
};

class Pages final : public streamer::PageSink {
 public:
  Status Put(const Context&, int64_t, int page_num, const std::string& page_json) override {
    Check(page_num >= 0);
    Check(json::Valid(page_json));
    return Ok();
  }
};

constexpr const char* kRecovery[] = {"", "Run_Next_Step", "End_Current_Test_Case",
                                     "Run_Next_Testcase"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  corvalt::fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  std::string_view steps_text = in.Field();
  std::vector<std::string> raw_steps;
  if (auto steps = json::SplitArray(steps_text)) raw_steps = std::move(*steps);
  std::deque<btagent::ExecutionEvent> events;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  while (!in.empty() && events.size() < 256) {
    std::string_view line = in.Field();
    btagent::ExecutionEvent ev;
    if (google::protobuf::util::JsonStringToMessage(std::string(line), &ev, options).ok()) {
      events.push_back(std::move(ev));
    }
  }

  streamer::StreamerConfig cfg;
  cfg.BTClient = std::make_shared<Runner>(std::move(events));
  cfg.PageSinkOverride = std::make_shared<Pages>();
  cfg.SessionID = "sess-1";
  cfg.TestCaseResultID = 1001;
  cfg.TestCaseName = "fuzz";
  cfg.EnvRunID = 77;
  cfg.RunID = 88;
  cfg.RawSteps = std::move(raw_steps);
  cfg.BatchSize = 1 + (mode & 3);
  cfg.RecoveryAction = kRecovery[(mode >> 2) & 3];
  if (mode & 16) cfg.PlatformSkippedStepIDs = {82, 84};
  if (mode & 32) cfg.GlobalStepTimeOutSec = 30;
  cfg.UploadWorkers = 1;
  cfg.A11yWorkers = 1;
  cfg.PageOptions.retry_pause = std::chrono::milliseconds(0);
  // Asked for by the event loop and the render workers alike.
  std::atomic<int> uuid{0};
  cfg.Env.new_uuid = [&uuid] { return "gen-" + std::to_string(++uuid); };
  cfg.Env.now = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1767322800));
  };
  size_t live = 0;
  cfg.OnResultsChanged = [&live](const stepresult::Rows&) { ++live; };

  auto made = streamer::NewStreamer(std::move(cfg));
  if (!made) return 0;
  auto& s = **made;
  const Context bg = Context::Background();
  s.Start(bg);
  (void)s.Wait();
  (void)s.RestructuredLiveResults();
  Check(s.FlushAll(bg).has_value());
  (void)s.HasNonIgnoredFailure();
  (void)s.StepGroupOutcomes();
  (void)s.CollectAutoHealMetadata();
  return 0;
}
