// Builds one diagnostics bundle from a data folder's logs and prints its size, the files taken
// and left out, and the wall time of planning and building.
//
//   corvalt_logupload_bench_bundle <data dir> [cap bytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/logupload/logupload.h"

using namespace corvalt::client;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <data dir> [cap bytes]\n", argv[0]);
    return 2;
  }
  config::Config cfg;
  cfg.ExecutionMode = "go";
  cfg.AgentVersion = "bench";
  cfg.DataDir = argv[1];
  const int64_t cap = argc > 2 ? std::atoll(argv[2]) : logupload::kFullCap;
  const auto layout = datadir::Resolve(cfg.DataDir);

  const auto start = std::chrono::steady_clock::now();
  const auto now = std::chrono::system_clock::now();
  auto plan = logupload::Plan(layout.LogsDir, now);
  logupload::Collector collector(cfg, {}, layout);
  auto built = collector.BuildAt(logupload::BundleRequest{
      .now_unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(),
      .cap = cap,
      .planned = plan.planned,
      .skipped = plan.skipped});
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().Message().c_str());
    return 1;
  }
  std::printf("planned=%zu plan_skipped=%zu bundle_bytes=%lld truncated=%d seconds=%.3f\n",
              plan.planned.size(), plan.skipped.size(), static_cast<long long>(built->bytes),
              built->truncated ? 1 : 0, secs);
  std::filesystem::remove(built->path);
  return 0;
}
