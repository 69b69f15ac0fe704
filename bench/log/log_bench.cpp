// Log throughput. Run: build/bench/corvalt_log_bench [--benchmark_filter=File]
// "items_per_second" is entries per second (for the threaded runs, summed over the threads).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "foundation/log/log.h"
#include "foundation/log/rotating_file.h"

namespace corvalt::log {

namespace fs = std::filesystem;

class NullSink final : public Sink {
 public:
  Status Write(std::string_view) override { return Ok(); }
  Status Sync() override { return Ok(); }
};

const fs::path& BenchDir() {
  static const fs::path dir =
      fs::temp_directory_path() / fmt::format("corvalt-log-bench-{}", getpid());
  return dir;
}

// The execution agent's file output: JSON lines with RFC 3339 times and the caller, into
// "agent.log" rotating at 10 MB with 10 backups, in a fresh folder per process.
const Logger& FileLogger() {
  static const Logger logger = [] {
    const fs::path& dir = BenchDir();
    fs::remove_all(dir);
    auto file = std::make_shared<RotatingFile>(RotatingFileOptions{
        .path = (dir / "agent.log").string(), .max_size = 10 * 1024 * 1024, .max_backups = 10});
    return Logger(LoggerOptions{.outputs = {{NewJsonEncoder({.time_layout = TimeLayout::kRfc3339}),
                                             file, AtomicLevel(Level::kDebug)}}});
  }();
  return logger;
}

void LogTypicalEntry(const Logger& logger, int64_t i) {
  logger.Info("Step result uploaded", String("exec_uuid", "0f8c2a7e-3b1d-4c55-9e0a-2d7f4b6c1a93"),
              Int("index", i), Duration("elapsed", std::chrono::microseconds(1530)),
              Bool("retry", false));
}

void BM_JsonToFile(benchmark::State& state) {
  const Logger& logger = FileLogger();
  int64_t i = 0;
  for (auto _ : state) LogTypicalEntry(logger, i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonToFile)->Threads(1)->Threads(4)->UseRealTime();

void BM_EncodeOnly(benchmark::State& state) {
  const bool json = state.range(0) == 1;
  Logger logger(
      LoggerOptions{.outputs = {{json ? NewJsonEncoder() : NewConsoleEncoder(),
                                 std::make_shared<NullSink>(), AtomicLevel(Level::kDebug)}}});
  int64_t i = 0;
  for (auto _ : state) LogTypicalEntry(logger, i++);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(json ? "json" : "console");
}
BENCHMARK(BM_EncodeOnly)->Arg(0)->Arg(1);

void BM_DisabledLevel(benchmark::State& state) {
  Logger logger(LoggerOptions{
      .outputs = {{NewJsonEncoder(), std::make_shared<NullSink>(), AtomicLevel(Level::kInfo)}}});
  int64_t i = 0;
  for (auto _ : state) logger.Debug("not written", Int("index", i++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledLevel);

}  // namespace corvalt::log

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(corvalt::log::BenchDir(), ec);
  return 0;
}
