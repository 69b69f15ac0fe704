// WebDriverAgent's start on an attached iOS device, in process: the supervisor's Start from the
// call to the URL, with the install check (the IPA asked for again, 304, the build kept), the
// tunnel wait, the port map and the launch (runner, forwards, readiness). The device tool is
// its scripted fake with a runner that is ready at once. The fake's own time (each of its
// bounded commands from its start to its end, and the runner-port forward from its start until
// it listens) and the readiness poll's idle time (from the forward listening until the URL,
// mostly the wait for the poll's next tick) are reported apart from the client's own work. Each
// session is stopped before the next start. See run.sh.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/ios/cli.h"
#include "corvalt-client/internal/wda/supervisor.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "testing/fakes/ios/fake_ios.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/run_program.h"

namespace {

using namespace corvalt;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kUdid[] = "00008110-BENCH";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int Fail(const std::string& what) {
  fmt::print(stderr, "wda_start_bench: {}\n", what);
  return 1;
}

std::vector<Json> ReadLines(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(j);
  }
  return out;
}

// When the runner-port forward began to listen (wall-clock seconds), 0 when it did not.
double ListeningAt(const std::string& state_dir) {
  std::map<int, bool> runner_forward;
  for (const auto& c : ReadLines(state_dir + "/calls.jsonl")) {
    auto args = c["args"];
    if (args.size() > 2 && args[0] == "forward" && args[2] == "8100") {
      runner_forward[c.value("pid", 0)] = true;
    }
  }
  for (const auto& e : ReadLines(state_dir + "/events.jsonl")) {
    if (e.value("event", "") == "listening" && runner_forward.count(e.value("pid", 0))) {
      return e.value("t", 0.0);
    }
  }
  return 0;
}

// The fake's own milliseconds: bounded commands start to exit, the 8100 forward start to
// listening. Calls and events are matched by pid.
double FakeMs(const std::string& state_dir) {
  std::map<int, Json> ends;
  for (const auto& e : ReadLines(state_dir + "/events.jsonl")) {
    const std::string kind = e.value("event", "");
    int pid = e.value("pid", 0);
    if (kind == "exit" || (kind == "listening" && !ends.count(pid))) ends[pid] = e;
  }
  double ms = 0;
  for (const auto& c : ReadLines(state_dir + "/calls.jsonl")) {
    auto args = c["args"];
    if (!args.empty() && args[0] == "runwda") continue;  // runs beside the client's work
    if (!args.empty() && args[0] == "forward" && args.size() > 2 && args[2] != "8100") continue;
    auto it = ends.find(c.value("pid", 0));
    if (it == ends.end()) continue;
    ms += (it->second.value("t", 0.0) - c.value("t", 0.0)) * 1000.0;
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::atoi(argv[1]) : 30;
  testing::TempDir data;
  testing::FakeIOS fake;
  fake.SetRules(testing::FakeIOS::DeviceRules());
  fake.SetDevice(kUdid, {{"tunnel", true}});

  auto web = fakes::FakeWebApp::Start();
  if (!web) return Fail(web.error().Message());
  net::Client put;
  auto stored = put.DoBuffered(Context::Background(),
                               {.method = "PUT",
                                .url = (*web)->URL() + "/storage/wda/runner.ipa",
                                .body = net::RequestBody::Bytes(std::string(4 << 20, 'w'))},
                               1 << 10);
  if (!stored || stored->status != 200) return Fail("storing the IPA failed");
  client::devices::IosWdaDetails details{
      .WdaPresignedURL = (*web)->URL() + "/storage/wda/runner.ipa?X-Signature=1"};

  auto cli = client::ios::NewCLI(fake.Root());
  if (!cli) return Fail(cli.error().Message());
  // Filled member by member: GCC 12 takes the default-built mount settings of a designated
  // temporary for uninitialised at -O2 (-Wmaybe-uninitialized on their destructor).
  client::wda::SupervisorOptions options;
  options.cli = *cli;
  options.ports = std::make_shared<client::wda::PortMgr>(data.path());
  options.http = std::make_shared<client::httpclient::Client>(client::httpclient::Options{});
  options.data_dir = data.path();
  options.marks = std::make_shared<client::wda::WdaMarks>(data.path());
  client::wda::WdaSupervisor sup(std::move(options));

  // The first start installs the build; it is not counted.
  if (auto url = sup.Start(Context::Background(), kUdid, details); !url) {
    return Fail(url.error().Message());
  }
  sup.Stop(kUdid);

  std::vector<double> total, fake_ms, idle, own;
  for (int i = 0; i < starts; ++i) {
    std::filesystem::remove(fake.StateDir() + "/calls.jsonl");
    std::filesystem::remove(fake.StateDir() + "/events.jsonl");
    auto t0 = Clock::now();
    auto url = sup.Start(Context::Background(), kUdid, details);
    auto t1 = Clock::now();
    const double wall_end =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (!url) return Fail(url.error().Message());
    sup.Stop(kUdid);
    total.push_back(Ms(t1 - t0));
    fake_ms.push_back(FakeMs(fake.StateDir()));
    // From the forward listening until the URL: mostly the readiness poll's next tick.
    const double listening = ListeningAt(fake.StateDir());
    idle.push_back(listening > 0 ? (wall_end - listening) * 1000.0 : 0);
    own.push_back(total.back() - fake_ms.back() - idle.back());
  }
  fmt::print("WebDriverAgent Start to URL, {} starts (install check with 304, tunnel, launch)\n",
             starts);
  fmt::print("{:<28}{:>10}{:>10}\n", "", "p50 ms", "p99 ms");
  fmt::print("{:<28}{:>10.1f}{:>10.1f}\n", "whole start", Pct(total, 0.5), Pct(total, 0.99));
  fmt::print("{:<28}{:>10.1f}{:>10.1f}\n", "the fake's own time", Pct(fake_ms, 0.5),
             Pct(fake_ms, 0.99));
  fmt::print("{:<28}{:>10.1f}{:>10.1f}\n", "readiness poll, idle", Pct(idle, 0.5), Pct(idle, 0.99));
  fmt::print("{:<28}{:>10.1f}{:>10.1f}\n", "the client's own work", Pct(own, 0.5), Pct(own, 0.99));
  return 0;
}
