// A run of N steps replayed into the streamer as fast as the events come (batch size 1, every
// start and completion a batch), with the pages going to a local storage server (the fake web
// application). Reported per N: the event loop's CPU time per event (p50, p99, from the thread's
// CPU clock between two reads of the stream), the process CPU per event, the PUTs, the page bytes
// sent (JSON and gzip), and what re-uploading every batch whole would have sent.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corvalt-agent/internal/engine/result/reporter.h"
#include "corvalt-agent/internal/engine/streamer/streamer.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace corvalt::agent::streamer {
namespace {

int64_t ThreadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Hands out prepared events and measures the event loop's CPU time spent on each one (from the
// return of one Receive to the next call).
class ReplayStream final : public EventStream {
 public:
  ReplayStream(const std::vector<btagent::ExecutionEvent>* events, std::vector<int64_t>* costs,
               std::chrono::microseconds pace)
      : events_(events), costs_(costs), pace_(pace) {}
  Result<bool> Receive(btagent::ExecutionEvent& event) override {
    const int64_t now = ThreadCpuNanos();
    if (next_ > 0) costs_->push_back(now - handed_at_);
    if (next_ >= events_->size()) return false;
    if (pace_.count() > 0) std::this_thread::sleep_for(pace_);
    event = (*events_)[next_++];
    handed_at_ = ThreadCpuNanos();
    return true;
  }
  void Close() override {}

 private:
  const std::vector<btagent::ExecutionEvent>* events_;
  std::vector<int64_t>* costs_;
  std::chrono::microseconds pace_;
  size_t next_ = 0;
  int64_t handed_at_ = 0;
};

class ReplayClient final : public BTRunnerClient {
 public:
  ReplayClient(const std::vector<btagent::ExecutionEvent>* events, std::vector<int64_t>* costs,
               std::chrono::microseconds pace)
      : events_(events), costs_(costs), pace_(pace) {}
  Result<std::unique_ptr<EventStream>> StreamExecutionProgress(const Context&,
                                                               std::string_view) const override {
    return std::unique_ptr<EventStream>(std::make_unique<ReplayStream>(events_, costs_, pace_));
  }
  Result<btagent::GetArtifactResponse> GetArtifact(
      const Context&, const btagent::GetArtifactRequest&) const override {
    return btagent::GetArtifactResponse();
  }
  Result<btagent::GetDeviceCapabilitiesResponse> GetDeviceCapabilities(
      const Context&, std::string_view) const override {
    return btagent::GetDeviceCapabilitiesResponse();
  }

 private:
  const std::vector<btagent::ExecutionEvent>* events_;
  std::vector<int64_t>* costs_;
  std::chrono::microseconds pace_;
};

std::vector<std::string> Steps(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back(fmt::format(
        R"({{"id":{},"testCaseId":501,"action":"Enter user{} in the Username field","type":"NLP_TEXT","priority":"MAJOR","stepOrder":{},"testDataMap":{{"testData":"@user"}}}})",
        i, i, i));
  }
  return out;
}

std::vector<btagent::ExecutionEvent> Events(int n) {
  std::vector<btagent::ExecutionEvent> out;
  const int64_t t0 = 1767322800;
  for (int i = 1; i <= n; ++i) {
    for (auto type : {btagent::EVENT_TYPE_NODE_STARTED, btagent::EVENT_TYPE_NODE_COMPLETED}) {
      btagent::ExecutionEvent ev;
      ev.set_type(type);
      ev.mutable_timestamp()->set_seconds(t0 + i);
      auto* d = ev.mutable_data();
      d->set_node_name(fmt::format("Step_n{}", i));
      d->set_node_type("Step");
      d->set_status(type == btagent::EVENT_TYPE_NODE_STARTED ? "RUNNING" : "SUCCESS");
      out.push_back(std::move(ev));
    }
  }
  btagent::ExecutionEvent done;
  done.set_type(btagent::EVENT_TYPE_EXECUTION_COMPLETED);
  out.push_back(done);
  return out;
}

fakes::FakeWebApp* Storage() {
  static fakes::FakeWebApp* fake = [] {
    auto f = fakes::FakeWebApp::Start();
    if (!f) {
      fmt::print(stderr, "fake web application: {}\n", f.error().Message());
      std::abort();
    }
    return f->release();
  }();
  return fake;
}

void BM_ReplayRun(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::chrono::microseconds pace(state.range(1));
  auto* storage = Storage();
  const auto events = Events(n);
  std::vector<int64_t> costs;
  costs.reserve(events.size());
  double cpu = 0, wall = 0, flush = 0;
  PageWriter::Stats stats;
  int64_t gzip_bytes = 0, final_json = 0;
  for (auto _ : state) {
    (void)storage->Reset();
    costs.clear();
    auto client = webapp::Client::New(storage->URL(), "1.0.0", "HYBRID", log::Logger(),
                                      webapp::ClientOptions{.hostname = "bench"});
    auto reporter = result::Reporter::New(client, "t", log::Logger());
    StreamerConfig cfg;
    cfg.ResultUploader = std::make_shared<upload::ResultUploader>(reporter, log::Logger());
    cfg.BTClient = std::make_shared<ReplayClient>(&events, &costs, pace);
    cfg.SessionID = "bench";
    cfg.TestCaseResultID = 1001;
    cfg.RunID = 77;
    cfg.AuthToken = "token";
    cfg.RawSteps = Steps(n);
    cfg.ScreenshotOption = "NONE";
    auto s = NewStreamer(std::move(cfg)).value();
    const double cpu0 = ProcessCpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    s->Start(Context::Background());
    s->StopGraceful(std::chrono::seconds(60));
    s->Wait();
    const auto f0 = std::chrono::steady_clock::now();
    (void)s->FlushAll(Context::Background());
    flush = std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpu = ProcessCpuSeconds() - cpu0;
    stats = s->UploadStats();
    auto log = storage->Requests();
    if (log) {
      for (const auto& r : *log) {
        if (r.method == "PUT") gzip_bytes += r.body_size;
      }
    }
    for (const auto& row : s->AllResults()) final_json += stepresult::MarshalRecord(row)->size();
  }
  std::vector<int64_t> sorted = costs;
  std::sort(sorted.begin(), sorted.end());
  auto pct = [&](double p) {
    return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(p * (sorted.size() - 1))] / 1e3;
  };
  state.counters["events"] = static_cast<double>(costs.size());
  state.counters["loop_cpu_p50_us"] = pct(0.50);
  state.counters["loop_cpu_p99_us"] = pct(0.99);
  state.counters["loop_cpu_max_us"] = pct(1.0);
  state.counters["proc_cpu_per_event_us"] = cpu * 1e6 / static_cast<double>(events.size());
  state.counters["wall_s"] = wall;
  state.counters["final_flush_ms"] = flush * 1e3;
  state.counters["final_doc_bytes"] = static_cast<double>(final_json);
  state.counters["sent_over_final"] =
      final_json ? static_cast<double>(stats.bytes) / static_cast<double>(final_json) : 0.0;
  state.counters["puts"] = static_cast<double>(stats.puts);
  state.counters["json_bytes"] = static_cast<double>(stats.bytes);
  state.counters["gzip_bytes"] = static_cast<double>(gzip_bytes);
  state.counters["skipped_same"] = static_cast<double>(stats.skipped_same);
  state.counters["superseded"] = static_cast<double>(stats.superseded);
  // Every batch uploaded whole: 2N documents of up to the final size.
  state.counters["whole_doc_bytes_bound"] = 2.0 * n * static_cast<double>(final_json);
}
}  // namespace
}  // namespace corvalt::agent::streamer

// streamer_bench [--steps=N[,N...]] [--pace_us=P] [benchmark flags]: the runs to make, each N
// steps with P microseconds between events. Without --steps: 100, 1,000 and 5,000 steps as fast
// as they come, and 1,000 paced 2 ms apart (uploads then keep up and most batches are sent).
int main(int argc, char** argv) {
  std::vector<int64_t> steps;
  int64_t pace_us = 0;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.starts_with("--steps=")) {
      std::string list(a.substr(8));
      for (size_t p = 0; p < list.size();) {
        size_t q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        steps.push_back(std::stoll(list.substr(p, q - p)));
        p = q + 1;
      }
    } else if (a.starts_with("--pace_us=")) {
      pace_us = std::stoll(std::string(a.substr(10)));
    } else {
      rest.push_back(argv[i]);
    }
  }
  auto* b = benchmark::RegisterBenchmark("BM_ReplayRun", corvalt::agent::streamer::BM_ReplayRun);
  if (steps.empty()) {
    b->Args({100, 0})->Args({1000, 0})->Args({5000, 0})->Args({1000, 2000});
  } else {
    for (int64_t n : steps) b->Args({n, pace_us});
  }
  b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
