// The Android listener's steady state: with 32 online devices that adb keeps listing unchanged,
// each poll should cost one "devices" command and nothing else (devices are described only when
// they are new or change state). Reports adb commands and CPU time (ours and adb's) per poll.
// adb is the fake adb (a shell script), so the CPU per command is the script's, not real adb's.
//
//   build/bench/corvalt_client_android_listener
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvalt-client/internal/android/android.h"
#include "testing/support/run_program.h"

namespace {

using namespace corvalt;
using namespace corvalt::client;
namespace fs = std::filesystem;

constexpr int kDevices = 32;

double CPUSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total +=
        u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  }
  return total;
}

size_t Lines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void BM_SteadyPoll(benchmark::State& state) {
  testing::TempDir dir;
  ::setenv("FAKE_ADB_DIR", dir.path().c_str(), 1);
  std::string list = "List of devices attached\n";
  for (int i = 0; i < kDevices; ++i) {
    std::string udid = "R58M" + std::to_string(1000 + i);
    list += udid + "\tdevice\n";
    fs::create_directories(dir.Join(udid + "/props"));
    std::ofstream(dir.Join(udid + "/props/ro.product.model")) << "Pixel 7\n";
    std::ofstream(dir.Join(udid + "/props/ro.product.manufacturer")) << "Google\n";
    std::ofstream(dir.Join(udid + "/wm-size")) << "Physical size: 1080x2400\n";
  }
  std::ofstream(dir.Join("devices")) << list;

  auto bridge = std::make_shared<android::Bridge>(CORVALT_FAKE_ADB);
  auto registry = devices::NewRegistry();
  android::Listener listener(bridge, registry, log::Logger(), nullptr);
  auto ctx = Context::Background();
  // The first poll describes every device; the steady state starts after it.
  listener.Poll(ctx);
  if (registry->Snapshot().size() != kDevices) state.SkipWithError("devices not registered");

  const std::string calls = dir.Join("calls");
  const size_t calls_before = Lines(calls);
  const double cpu_before = CPUSeconds();
  for (auto _ : state) {
    if (!listener.Poll(ctx)) state.SkipWithError("poll failed");
  }
  const double polls = static_cast<double>(state.iterations());
  state.counters["adb_commands_per_poll"] =
      static_cast<double>(Lines(calls) - calls_before) / polls;
  state.counters["cpu_ms_per_poll"] = (CPUSeconds() - cpu_before) * 1000 / polls;
  ::unsetenv("FAKE_ADB_DIR");
}
BENCHMARK(BM_SteadyPoll)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
