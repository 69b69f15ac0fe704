// The client's share of a run's launch: from the dispatcher's Dispatch to the exec of the child
// (the stand-in agent program stamps the time it starts), with a payload of 100 KiB, over runs
// one after another; then BURST runs dispatched in sequence (each once the one before has
// started) and the same number at once, each on a task of its own as the run poller and the push
// stream hand them over: the time until all have started, side by side, and their ratio; and the
// client's threads and descriptors once every run has been reaped. Then the same child, with the
// same payload, started without the client (posix_spawn alone, from threads made beforehand),
// in sequence and at once: what this machine allows a burst of process starts, printed beside
// the client's figures. Exits 1 when the runs at once start slower than in sequence, or the
// threads or descriptors are not back to their idle values. See run.sh.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/devices/devices.h"
#include "corvalt-client/internal/dispatch/goexec/goexec.h"
#include "corvalt-client/internal/executors/executors.h"
#include "corvalt-client/internal/lifecycle/tasks.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/json/nlohmann.h"

namespace {

using namespace corvalt;
using namespace corvalt::client;
namespace fs = std::filesystem;
using Json = nlohmann::json;

class Completions final : public executors::ExecutorSink {
 public:
  void Announce(const std::string&, int64_t, executors::EndpointMap) override {}
  void Clear(const std::string&) override {
    std::lock_guard lock(mu_);
    ++done_;
    cv_.notify_all();
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

size_t Entries(const char* dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// The child's start stamp from its record.
int64_t StartOf(const fs::path& dumps, int64_t id) {
  for (;;) {
    for (const auto& e : fs::directory_iterator(dumps)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(std::to_string(id) + ".", 0) == 0 && e.path().extension() == ".json") {
        std::ifstream in(e.path());
        return Json::parse(in)["startNs"].get<int64_t>();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// One start of the child without the client: everything made beforehand, so that starting it is
// posix_spawn alone.
struct BareStart {
  int64_t id = 0;
  std::string program;
  std::vector<std::string> env;
  std::vector<char*> envp;
  pid_t pid = -1;

  BareStart(int64_t run_id, std::string prog, const std::string& payload)
      : id(run_id), program(std::move(prog)) {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("CV_PAYLOAD_PATH=" + payload);
    env.push_back("CV_EXEC_UUID=" + std::to_string(id));
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  void Spawn() {
    char* argv[] = {program.data(), nullptr};
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid = -1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int burst = argc > 2 ? std::atoi(argv[2]) : 50;
  const char* bin = std::getenv("CORVALT_BINARY_DIR");
  const fs::path dir = fs::temp_directory_path() / fmt::format("launch-bench-{}", getpid());
  fs::create_directories(dir / "dumps");
  ::setenv("FAKE_AGENT_DUMP_DIR", (dir / "dumps").c_str(), 1);
  const std::map<std::string, std::string> vars = {
      {"CV_EXECUTION_MODE", "go"},
      {"CV_DATA_DIR", (dir / "data").string()},
      {"CV_ROOT_DIR", (dir / "root").string()},
      {"CV_GO_AGENT_BINARY_PATH", std::string(bin ? bin : ".") + "/bin/fake-corvalt-agent"},
      {"HOME", dir.string()}};
  auto cfg = config::LoadFrom({}, {.getenv = [&](const std::string& k) {
                                auto it = vars.find(k);
                                return it == vars.end() ? std::nullopt : std::optional(it->second);
                              }});
  if (!cfg) {
    fmt::print(stderr, "config: {}\n", cfg.error().Message());
    return 1;
  }
  auto sink = std::make_shared<Completions>();
  auto backend = std::make_shared<dispatch::goexec::Backend>(nullptr, nullptr);
  dispatch::Dispatcher d(devices::NewReservations(), backend, nullptr, sink, {.Config = *cfg});
  if (auto st = d.Start(Context::Background()); !st) {
    fmt::print(stderr, "start: {}\n", st.error().Message());
    return 1;
  }
  const size_t threads_before = Entries("/proc/self/task");
  const std::string pad(100 * 1024, 'x');
  auto env_of = [&](int64_t id) {
    Json j = {{"environmentResultId", id}, {"executionRunId", 1}, {"pad", pad}};
    return webapp::DecodeEnvironment(j.dump()).value();
  };

  std::vector<int64_t> lat;
  std::vector<int64_t> call;  // Dispatch itself: returns once the child is started
  int done = 0;
  for (int i = 0; i < runs; ++i) {
    auto env = env_of(1000 + i);
    const int64_t t0 = NowNs();
    if (auto st = d.Dispatch(Context::Background(), env, {}); !st) {
      fmt::print(stderr, "dispatch: {}\n", st.error().Message());
      return 1;
    }
    call.push_back(NowNs() - t0);
    lat.push_back(StartOf(dir / "dumps", 1000 + i) - t0);
    sink->WaitFor(++done);
  }
  std::sort(lat.begin(), lat.end());
  std::sort(call.begin(), call.end());
  auto pct_of = [](const std::vector<int64_t>& v, double p) {
    return v[std::min(v.size() - 1, size_t(p * v.size()))] / 1e6;
  };
  auto pct = [&](double p) { return pct_of(lat, p); };
  fmt::print(
      "{} runs, 100 KiB payload: Dispatch call (payload, log, spawn) p50 {:.2f} ms, p99 {:.2f} "
      "ms\n",
      call.size(), pct_of(call, 0.50), pct_of(call, 0.99));
  fmt::print(
      "{} runs, 100 KiB payload: Dispatch-to-exec p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n",
      lat.size(), pct(0.50), pct(0.99), lat.back() / 1e6);

  if (burst <= 0) {
    (void)d.Stop(Context::Background());
    fs::remove_all(dir);
    return 0;
  }
  // The client at rest once the runs above are reaped: no run, no reaper, no output reader. Its
  // descriptors count what the first start opens for good (the watcher of our children).
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       Entries("/proc/self/task") > threads_before && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const size_t threads0 = Entries("/proc/self/task");
  const size_t fds0 = Entries("/proc/self/fd");
  int next_id = 5000;
  auto batch = [&] {
    std::vector<webapp::Environment> envs;
    for (int i = 0; i < burst; ++i) envs.push_back(env_of(next_id++));
    return envs;
  };
  auto all_started = [&](const std::vector<webapp::Environment>& envs, int64_t t0) {
    int64_t last = 0;
    for (const auto& env : envs) {
      last = std::max(last, StartOf(dir / "dumps", env.EnvironmentResultID));
    }
    return last - t0;
  };

  // The same number of runs in sequence: each Dispatch once the one before has returned (its
  // child started), without waiting for the runs to end.
  auto seq = batch();
  int64_t seq_calls = 0;
  const int64_t seq0 = NowNs();
  for (auto& env : seq) {
    const int64_t c0 = NowNs();
    if (auto st = d.Dispatch(Context::Background(), env, {}); !st) {
      fmt::print(stderr, "dispatch: {}\n", st.error().Message());
      return 1;
    }
    seq_calls += NowNs() - c0;
  }
  const int64_t seq_started = all_started(seq, seq0);
  sink->WaitFor(done += burst);

  // The burst: every run handed to the dispatcher on a task of its own, as the run poller and
  // the push stream do.
  auto envs = batch();
  int64_t dispatched = 0;
  int64_t t0 = 0;
  {
    lifecycle::TaskGroup tasks;
    std::atomic<int> failed{0};
    t0 = NowNs();
    for (auto& env : envs) {
      tasks.Go([&d, &env, &failed] {
        if (!d.Dispatch(Context::Background(), env, {})) ++failed;
      });
    }
    tasks.Wait(Context::Background());
    dispatched = NowNs() - t0;
    if (failed > 0) {
      fmt::print(stderr, "{} dispatches of the burst failed\n", failed.load());
      return 1;
    }
  }
  const int64_t burst_started = all_started(envs, t0);
  sink->WaitFor(done += burst);
  // The reapers count themselves out just after the completion, and their threads end after
  // that: wait (within a bound) for the client to come back to rest.
  size_t threads1 = 0;
  size_t fds1 = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    threads1 = Entries("/proc/self/task");
    fds1 = Entries("/proc/self/fd");
    if ((threads1 <= threads0 && fds1 <= fds0) || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The floor: the same children started without the client, first in sequence, then at once
  // from threads that already wait for the word, so that neither the client nor the making of
  // threads is in the figure.
  const std::string program = vars.at("CV_GO_AGENT_BINARY_PATH");
  fs::create_directories(dir / "bare");
  auto bare_batch = [&] {
    std::vector<BareStart> out;
    out.reserve(burst);
    for (int i = 0; i < burst; ++i, ++next_id) {
      const std::string path = (dir / "bare" / fmt::format("{}.json", next_id)).string();
      std::ofstream(path) << env_of(next_id).Raw;
      out.emplace_back(next_id, program, path);
    }
    return out;
  };
  // Until every child of the batch has started, from `t0`; the children are reaped after.
  auto bare_started = [&](std::vector<BareStart>& starts, int64_t t0) {
    int64_t last = 0;
    for (const auto& s : starts) {
      if (s.pid <= 0) {
        fmt::print(stderr, "posix_spawn {} failed\n", program);
        std::exit(1);
      }
      last = std::max(last, StartOf(dir / "dumps", s.id));
    }
    for (const auto& s : starts) ::waitpid(s.pid, nullptr, 0);
    return last - t0;
  };
  auto bare_seq = bare_batch();
  const int64_t bare_seq0 = NowNs();
  for (auto& s : bare_seq) s.Spawn();
  const int64_t bare_seq_started = bare_started(bare_seq, bare_seq0);

  auto bare_burst = bare_batch();
  int64_t bare_t0 = 0;
  {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    int ready = 0;
    std::vector<std::thread> starters;
    for (auto& s : bare_burst) {
      starters.emplace_back([&] {
        std::unique_lock lock(mu);
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
        lock.unlock();
        s.Spawn();
      });
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ready == burst; });
      bare_t0 = NowNs();
      go = true;
    }
    cv.notify_all();
    for (auto& t : starters) t.join();
  }
  const int64_t bare_burst_started = bare_started(bare_burst, bare_t0);

  const double ratio = double(burst_started) / double(seq_started);
  fmt::print(
      "{} in sequence: all started after {:.1f} ms (Dispatch calls {:.1f} ms)\n"
      "{} at once, one task each: all dispatched after {:.1f} ms, all started after {:.1f} ms\n"
      "at once / in sequence: {:.2f} (goal: at most 1)\n"
      "after the reaps: threads {} -> {}, descriptors {} -> {}\n"
      "the same child without the client (posix_spawn alone): {} in sequence all started after "
      "{:.1f} ms, {} at once after {:.1f} ms, at once / in sequence {:.2f} (this machine's "
      "floor)\n",
      burst, seq_started / 1e6, seq_calls / 1e6, burst, dispatched / 1e6, burst_started / 1e6,
      ratio, threads0, threads1, fds0, fds1, burst, bare_seq_started / 1e6, burst,
      bare_burst_started / 1e6, double(bare_burst_started) / double(bare_seq_started));
  std::fflush(stdout);  // the figures before the verdict, when both go to one pipe
  (void)d.Stop(Context::Background());
  fs::remove_all(dir);
  if (ratio > 1.0) {
    fmt::print(stderr, "missed: the burst started slower than the same runs in sequence\n");
    return 1;
  }
  if (threads1 != threads0 || fds1 != fds0) {
    fmt::print(stderr, "missed: threads or descriptors not back to their idle values\n");
    return 1;
  }
  return 0;
}
