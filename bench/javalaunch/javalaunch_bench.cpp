// The client's share of a Java test engine run's launch: from the dispatcher's Dispatch to the
// stand-in engine's main, over runs one after another, against the same engine started directly
// (the JVM's own start). See run.sh.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/dispatch/javaexec/javaexec.h"
#include "corvalt-client/internal/executors/executors.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/json/nlohmann.h"
#include "foundation/os/process.h"

namespace {

using namespace corvalt;
using namespace corvalt::client;
namespace fs = std::filesystem;
using Json = nlohmann::json;

class Completions final : public executors::ExecutorSink {
 public:
  // Endpoints play no part in the figures, so there is nothing to keep.
  void Announce(const std::string&, int64_t, executors::EndpointMap) override {}
  void Clear(const std::string&) override {
    std::lock_guard lock(mu_);
    ++done_;
    cv_.notify_all();
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    // n is a running total, as done_ is never reset. A Clear that comes before the wait is
    // therefore not lost: the predicate is already true.
    cv_.wait(lock, [&] { return done_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
};

// Wall clock, because the result is compared with a stamp from another process; both must count
// nanoseconds from the same epoch.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Polls until the record exists. The 1 ms step does not blur the figures, since the time used is
// the one inside the record, not the time it was found.
Json RecordOf(const fs::path& dumps, int64_t id) {
  const fs::path p = dumps / fmt::format("{}.java.json", id);
  for (;;) {
    if (fs::exists(p)) {
      std::ifstream in(p);
      return Json::parse(in);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string JavaHome() {
  std::error_code ec;
  // Follows the symlinks to the real binary, then drops two levels: /opt/jdk/bin/java gives
  // /opt/jdk. If the path does not resolve, ec is set instead of an exception thrown, and the
  // result is empty.
  auto java = fs::canonical("/usr/bin/java", ec);
  return ec ? std::string() : java.parent_path().parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and is raised to 1, so the percentiles below have at least
  // one value.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const char* bin = std::getenv("CORVALT_BINARY_DIR");
  const fs::path dir = fs::temp_directory_path() / fmt::format("javalaunch-bench-{}", getpid());
  fs::create_directories(dir / "dumps");
  fs::create_directories(dir / "root/lib");
  fs::create_directories(dir / "data/pending_executions");
  ::setenv("FAKE_AGENT_DUMP_DIR", (dir / "dumps").c_str(), 1);
  const std::map<std::string, std::string> vars = {
      {"CV_EXECUTION_MODE", "both"},
      {"CV_DATA_DIR", (dir / "data").string()},
      {"CV_ROOT_DIR", (dir / "root").string()},
      {"CV_JAVA_EXECUTOR_JAR", std::string(bin ? bin : ".") + "/bin/fake-testengine.jar"},
      {"CV_JAVA_HOME", JavaHome()},
      {"HOME", dir.string()}};
  // Lookups are answered from the map alone, so a CV_ variable set in the caller's shell does not
  // reach the config through this function.
  auto cfg = config::LoadFrom({}, {.getenv = [&](const std::string& k) {
                                auto it = vars.find(k);
                                return it == vars.end() ? std::nullopt : std::optional(it->second);
                              }});
  if (!cfg) {
    fmt::print(stderr, "config: {}\n", cfg.error().Message());
    return 1;
  }
  auto sink = std::make_shared<Completions>();
  auto backend = dispatch::javaexec::NewBackend(nullptr, nullptr);
  // The slot for the goexec backend is null, which is why each environment below names the java
  // runtime.
  dispatch::Dispatcher d(devices::NewReservations(), nullptr, backend, sink, {.Config = *cfg});
  if (auto st = d.Start(Context::Background()); !st) {
    fmt::print(stderr, "start: {}\n", st.error().Message());
    return 1;
  }
  // The same engine started directly (no dispatcher, no backend): the JVM's own start.
  std::vector<int64_t> direct;
  for (int i = 0; i < runs; ++i) {
    const int64_t id = 500 + i;
    // Taken before the options are built, so JavaBin and Arguments count towards the direct
    // figure. Both come from the javaexec backend's own helpers, to keep the two passes
    // comparable.
    const int64_t t0 = NowNs();
    auto p = os::Process::Start({
        .program = dispatch::javaexec::JavaBin(*cfg),
        .args = dispatch::javaexec::Arguments(*cfg, std::nullopt),
        .env = {"CV_EXEC_UUID=" + std::to_string(id)},
        .dir = (dir / "root").string(),
        .stdin_mode = os::Stdio::kNull,
        .stdout_mode = os::Stdio::kNull,
        .stderr_mode = os::Stdio::kNull,
    });
    if (!p) {
      fmt::print(stderr, "start java: {}\n", p.error().Message());
      return 1;
    }
    direct.push_back(RecordOf(dir / "dumps", id)["mainNs"].get<int64_t>() - t0);
    (void)(*p)->Wait();
  }
  std::vector<int64_t> to_main;
  for (int i = 0; i < runs; ++i) {
    const int64_t id = 1000 + i;
    Json j = {{"environmentResultId", id}, {"executionRunId", 1}, {"runtime", "java"}};
    auto env = webapp::DecodeEnvironment(j.dump()).value();
    // The environment is already decoded here, so building and parsing its JSON stays out of the
    // figure.
    const int64_t t0 = NowNs();
    if (auto st = d.Dispatch(Context::Background(), env, {}); !st) {
      fmt::print(stderr, "dispatch: {}\n", st.error().Message());
      return 1;
    }
    to_main.push_back(RecordOf(dir / "dumps", id)["mainNs"].get<int64_t>() - t0);
    // The record appears while the engine may still be running; waiting for the total of i + 1
    // keeps its exit from overlapping the next launch.
    sink->WaitFor(i + 1);
  }
  // Takes the vector by value, so sorting leaves the caller's order alone. With 30 runs p50 reads
  // index 15 and p99 index 29 (29.7 cut down), the largest; the min keeps p = 1 in range. Dividing
  // by 1e6 turns ns into ms.
  auto pct = [](std::vector<int64_t> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * v.size()))] / 1e6;
  };
  fmt::print("{} runs: java started directly, exec to main p50 {:.1f} ms, p99 {:.1f} ms\n", runs,
             pct(direct, 0.5), pct(direct, 0.99));
  fmt::print("{} runs: Dispatch to main p50 {:.1f} ms, p99 {:.1f} ms\n", runs, pct(to_main, 0.5),
             pct(to_main, 0.99));
  // A difference of two medians, not a median of differences: run i of one pass has no partner in
  // the other.
  fmt::print("client's share (p50 difference): {:.1f} ms\n", pct(to_main, 0.5) - pct(direct, 0.5));
  (void)d.Stop(Context::Background());
  fs::remove_all(dir);
  return 0;
}
