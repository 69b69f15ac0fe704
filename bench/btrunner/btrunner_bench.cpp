// Spawn-to-ready of the BT Runner against the fake runner, and the fake's own start-up measured
// alone (node starting, loading the schema and listening), so the difference is what our side
// adds: port choice, the child's start, and the readiness polling (first check after one 500 ms
// interval). Run with --benchmark_repetitions=20 for the median of 20 (the default here).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "corvalt-agent/internal/btrunner/process.h"
#include "corvalt-agent/pkg/util/util.h"
#include "foundation/os/process.h"
#include "testing/fakes/btrunner/fake_btrunner.h"

namespace {

using corvalt::Context;
using corvalt::agent::btrunner::ProcessConfig;
using corvalt::agent::btrunner::Spawn;

std::unique_ptr<corvalt::fakes::FakeBTRunner> PrepareFake(benchmark::State& state) {
  auto fake = corvalt::fakes::FakeBTRunner::Prepare("{}");
  if (!fake) state.SkipWithError(fake.error().Message().c_str());
  return fake ? std::move(*fake) : nullptr;
}

void BM_SpawnToReady(benchmark::State& state) {
  auto fake = PrepareFake(state);
  if (!fake) return;
  ProcessConfig cfg;
  cfg.NodePath = "node";
  cfg.BTAgentPath = fake->EntryPath();
  for (auto _ : state) {
    auto p = Spawn(Context::Background(), corvalt::log::Logger(), cfg);
    state.PauseTiming();
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      break;
    }
    (void)(*p)->Stop();
    state.ResumeTiming();
  }
}

// The fake started by hand with the runner's environment, timed until it announces that it
// listens.
void BM_FakeStartAlone(benchmark::State& state) {
  auto fake = PrepareFake(state);
  if (!fake) return;
  for (auto _ : state) {
    state.PauseTiming();
    auto grpc = corvalt::agent::util::FindFreePort();
    auto http = corvalt::agent::util::FindFreePort();
    if (!grpc || !http) {
      state.SkipWithError("no free port");
      break;
    }
    corvalt::os::ProcessOptions opts;
    opts.program = "node";
    opts.args = {fake->EntryPath()};
    opts.env = {"PORT=" + std::to_string(*http),
                "GRPC_PORT=" + std::to_string(*grpc),
                "HOST=127.0.0.1",
                "NODE_ENV=production",
                "NODE_OPTIONS=--openssl-legacy-provider",
                "LOG_LEVEL=info"};
    opts.stdout_mode = corvalt::os::Stdio::kPipe;
    opts.stderr_mode = corvalt::os::Stdio::kNull;
    state.ResumeTiming();
    auto p = corvalt::os::Process::Start(opts);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      break;
    }
    corvalt::os::LineReader lines(*(*p)->Stdout(), 1 << 16);
    bool listening = false;
    for (;;) {
      auto line = lines.Next();
      if (!line || !*line) break;
      if ((*line)->starts_with("fake BT Runner listening")) {
        listening = true;
        break;
      }
    }
    state.PauseTiming();
    (void)(*p)->KillGroup();
    if (!listening) {
      state.SkipWithError("fake runner did not start");
      break;
    }
    state.ResumeTiming();
  }
}

BENCHMARK(BM_SpawnToReady)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FakeStartAlone)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
