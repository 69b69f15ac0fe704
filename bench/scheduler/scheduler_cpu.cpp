// CPU time of the heartbeat and the run poller, estimated per hour at the default intervals
// (heartbeat 30 s, poll 15 s) from runs at 1 s intervals that the fake web application pushes in
// its heartbeat replies. Each module runs alone for the given seconds; the process's CPU time
// (user and system, including the browser-version probes the heartbeat starts) is divided by the
// ticks the fake counted and multiplied by the ticks of an hour.
//
//   build-bench/bench/corvalt_client_scheduler_cpu [seconds per module, default 60] [browsers]
//
// With "browsers", two stand-in browsers (shell scripts printing a version) are put first on
// PATH, so every heartbeat also pays for starting their "--version" probes; a real browser's
// probe costs more than a script's.
#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/scheduler/scheduler.h"
#include "foundation/json/nlohmann.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace {

using namespace corvalt;
using namespace corvalt::client;
using namespace std::chrono_literals;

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

class IdleDispatcher final : public dispatch::Sink {
 public:
  int ActiveCount() const override { return 0; }
  Status Dispatch(const Context&, const webapp::Environment&,
                  const webapp::TraceHeaders&) override {
    return Ok();
  }
};

class NoStream final : public scheduler::DispatchToggle {
 public:
  void SetEnabled(bool) override {}
};

int Count(fakes::FakeWebApp& fake, const char* what) {
  auto s = fake.ClientState();
  if (!s) return 0;
  auto j = nlohmann::json::parse(*s);
  return j[what].is_array() ? int(j[what].size()) : j[what].get<int>();
}

struct Measured {
  double cpu = 0;
  int ticks = 0;
};

Measured Run(fakes::FakeWebApp& fake, module::Module& m, const char* counter, int seconds) {
  int before = Count(fake, counter);
  double cpu0 = CPUSeconds();
  if (!m.Start(Context::Background())) std::exit(1);
  Context::Background().SleepFor(std::chrono::seconds(seconds));
  m.Stop(Context::Background());
  Measured r{CPUSeconds() - cpu0, Count(fake, counter) - before};
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  bool browsers = argc > 2 && std::string(argv[2]) == "browsers";
  auto started = fakes::FakeWebApp::Start();
  if (!started) {
    std::fprintf(stderr, "fake web application: %s\n", started.error().Message().c_str());
    return 1;
  }
  auto& fake = **started;
  if (!fake.SetClientScenario(R"({"agents": [{"uuid": "agent-1", "token": "token-1"}],
      "settings": {"pollIntervalSeconds": 1, "heartbeatIntervalSeconds": 1, "logLevel": "info"}})")) {
    return 1;
  }

  auto tmp = std::filesystem::temp_directory_path() / "scheduler-cpu-bench";
  std::filesystem::create_directories(tmp / "data" / "config");
  if (browsers) {
    auto bin = tmp / "bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"google-chrome", "firefox"}) {
      auto file = bin / name;
      if (FILE* f = std::fopen(file.c_str(), "w")) {
        std::fputs("#!/bin/sh\necho \"Browser 120.0.6099.224\"\n", f);
        std::fclose(f);
      }
      std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
  }
  httpclient::Options ho;
  ho.headers.user_agent = "CorvaltAgent";
  auto web = webapp::New(fake.URL(), std::make_shared<httpclient::Client>(std::move(ho)));
  config::Config cfg;
  cfg.ExecutionMode = "go";
  cfg.StarterPort = 8585;
  cfg.RootDir = (tmp / "root").string();
  cfg.DataDir = (tmp / "data").string();
  auto id = identity::New(log::Logger(), web, cfg);
  if (!id->Register("agent-1", "token-1")) return 1;

  auto runs = std::make_shared<scheduler::RunScheduler>(
      std::make_shared<IdleDispatcher>(),
      scheduler::RunDeps{log::Logger(), web, id, lifecycle::NewTermination()});
  runs->SetPollInterval(1s);
  scheduler::HeartbeatScheduler heartbeat(
      runs, std::make_shared<NoStream>(),
      scheduler::HeartbeatDeps{.cfg = cfg,
                               .log = log::Logger(),
                               .log_level = log::AtomicLevel(),
                               .web = web,
                               .identity = id,
                               .progress = std::make_shared<lifecycle::Tracker>(),
                               .devices = devices::NewRegistry(),
                               .skiff = lifecycle::NewSkiffRelease(),
                               .trigger = lifecycle::NewTrigger(),
                               .log_upload = lifecycle::NewTrigger()});

  auto hb = Run(fake, heartbeat, "heartbeats", seconds);
  auto poll = Run(fake, *runs, "polls", seconds);
  std::filesystem::remove_all(tmp);

  constexpr double kHeartbeatsPerHour = 3600.0 / 30;
  constexpr double kPollsPerHour = 3600.0 / 15;
  double hb_tick = hb.ticks ? hb.cpu / hb.ticks : 0;
  double poll_tick = poll.ticks ? poll.cpu / poll.ticks : 0;
  std::printf("heartbeat: %d ticks in %d s, %.3f ms CPU per tick -> %.3f CPU-s per hour at 30 s\n",
              hb.ticks, seconds, hb_tick * 1e3, hb_tick * kHeartbeatsPerHour);
  std::printf("poll:      %d ticks in %d s, %.3f ms CPU per tick -> %.3f CPU-s per hour at 15 s\n",
              poll.ticks, seconds, poll_tick * 1e3, poll_tick * kPollsPerHour);
  std::printf("together:  %.3f CPU-s per hour (goal under 1)\n",
              hb_tick * kHeartbeatsPerHour + poll_tick * kPollsPerHour);
  return 0;
}
