// A run of N steps replayed into the streamer (batch size 1, every start and completion a batch),
// as fast as the events come or paced, with the pages going to storage in the process that
// measures its own CPU. Reported per scenario and N: the event loop's CPU time per event (p50,
// p99, from the thread's CPU clock between two reads of the stream), the streamer's CPU per event
// (the process's, less the storage's), the wall time, the final flush, the PUTs and the page
// bytes sent against the final document that storage holds at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/stepresult/scenarios.h"
#include "corvalt-agent/internal/engine/streamer/streamer.h"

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

// Storage in the process: counts the PUTs and bytes, keeps the newest text of each page (what
// storage holds at the end), and measures its own CPU time so that it can be taken out of the
// streamer's.
class CountingSink final : public PageSink {
 public:
  Status Put(const Context&, int64_t result_id, int page, const std::string& json) override {
    const int64_t t0 = ThreadCpuNanos();
    {
      std::lock_guard lock(mu_);
      ++puts_;
      bytes_ += static_cast<int64_t>(json.size());
      stored_[{result_id, page}] = json;
    }
    cpu_ns_ += ThreadCpuNanos() - t0;
    return Ok();
  }
  int64_t StoredBytes() {
    std::lock_guard lock(mu_);
    int64_t n = 0;
    for (const auto& [key, text] : stored_) {
      if (text != "[]") n += static_cast<int64_t>(text.size());
    }
    return n;
  }
  double CpuSeconds() const { return static_cast<double>(cpu_ns_.load()) / 1e9; }

 private:
  std::mutex mu_;
  int64_t puts_ = 0, bytes_ = 0;
  std::map<std::pair<int64_t, int>, std::string> stored_;
  std::atomic<int64_t> cpu_ns_{0};
};

void BM_ReplayRun(benchmark::State& state, std::string_view scenario, int64_t n,
                  std::chrono::microseconds pace) {
  const bench::Scenario sc = bench::MakeScenario(scenario, n);
  const auto& events = sc.events;
  std::vector<int64_t> costs;
  costs.reserve(events.size());
  double cpu = 0, sink_cpu = 0, wall = 0, flush = 0;
  PageWriter::Stats stats;
  int64_t final_bytes = 0;
  for (auto _ : state) {
    costs.clear();
    auto sink = std::make_shared<CountingSink>();
    StreamerConfig cfg;
    cfg.PageSinkOverride = sink;
    cfg.BTClient = std::make_shared<ReplayClient>(&events, &costs, pace);
    cfg.SessionID = "bench";
    cfg.TestCaseResultID = 1001;
    cfg.RunID = 77;
    cfg.AuthToken = "token";
    cfg.RawSteps = sc.raw_steps;
    cfg.ScreenshotOption = "NONE";
    auto s = NewStreamer(std::move(cfg)).value();
    const double cpu0 = ProcessCpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    s->Start(Context::Background());
    s->StopGraceful(std::chrono::seconds(600));
    s->Wait();
    const auto f0 = std::chrono::steady_clock::now();
    (void)s->FlushAll(Context::Background());
    flush = std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpu = ProcessCpuSeconds() - cpu0;
    sink_cpu = sink->CpuSeconds();
    stats = s->UploadStats();
    final_bytes = sink->StoredBytes();
  }
  std::vector<int64_t> sorted = costs;
  std::sort(sorted.begin(), sorted.end());
  auto pct = [&](double p) {
    return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(p * (sorted.size() - 1))] / 1e3;
  };
  state.counters["steps"] = static_cast<double>(n);
  state.counters["pace_us"] = static_cast<double>(pace.count());
  state.counters["events"] = static_cast<double>(costs.size());
  state.counters["loop_cpu_p50_us"] = pct(0.50);
  state.counters["loop_cpu_p99_us"] = pct(0.99);
  state.counters["loop_cpu_max_us"] = pct(1.0);
  state.counters["streamer_cpu_s"] = cpu - sink_cpu;
  state.counters["storage_cpu_s"] = sink_cpu;
  state.counters["streamer_cpu_per_event_us"] =
      (cpu - sink_cpu) * 1e6 / static_cast<double>(events.size());
  state.counters["wall_s"] = wall;
  state.counters["final_flush_ms"] = flush * 1e3;
  state.counters["final_doc_bytes"] = static_cast<double>(final_bytes);
  state.counters["sent_over_final"] =
      final_bytes ? static_cast<double>(stats.bytes) / static_cast<double>(final_bytes) : 0.0;
  state.counters["puts"] = static_cast<double>(stats.puts);
  state.counters["json_bytes"] = static_cast<double>(stats.bytes);
  state.counters["held"] = static_cast<double>(stats.held);
  state.counters["skipped_same"] = static_cast<double>(stats.skipped_same);
  state.counters["superseded"] = static_cast<double>(stats.superseded);
}
}  // namespace
}  // namespace corvalt::agent::streamer

// streamer_bench [--steps=N[,N...]] [--scenarios=a,b] [--pace_us=P] [benchmark flags]: the runs
// to make, each N steps of each scenario (bench/stepresult/scenarios.h) with P microseconds
// between events. Defaults: 1,000, 10,000 and 50,000 steps of every scenario, as fast as they
// come.
int main(int argc, char** argv) {
  std::vector<int64_t> steps;
  std::vector<std::string> scenarios;
  int64_t pace_us = 0;
  std::vector<char*> rest;
  auto split = [](std::string list) {
    std::vector<std::string> out;
    for (size_t p = 0; p < list.size();) {
      size_t q = list.find(',', p);
      if (q == std::string::npos) q = list.size();
      out.push_back(list.substr(p, q - p));
      p = q + 1;
    }
    return out;
  };
  for (int i = 0; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.starts_with("--steps=")) {
      for (const auto& v : split(std::string(a.substr(8)))) steps.push_back(std::stoll(v));
    } else if (a.starts_with("--scenarios=")) {
      scenarios = split(std::string(a.substr(12)));
    } else if (a.starts_with("--pace_us=")) {
      pace_us = std::stoll(std::string(a.substr(10)));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (steps.empty()) steps = {1000, 10000, 50000};
  if (scenarios.empty()) {
    for (auto name : corvalt::bench::ScenarioNames()) scenarios.emplace_back(name);
  }
  for (const auto& name : scenarios) {
    for (int64_t n : steps) {
      const std::chrono::microseconds pace(pace_us);
      benchmark::RegisterBenchmark(
          fmt::format("BM_ReplayRun/{}/{}/pace_us:{}", name, n, pace_us).c_str(),
          [name, n, pace](benchmark::State& st) {
            corvalt::agent::streamer::BM_ReplayRun(st, name, n, pace);
          })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
