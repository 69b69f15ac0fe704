// corvalt-client idle, as it spends most of its life: registered, with heartbeat, run polling
// and the push stream on. Its threads are counted against a budget, so that a module that
// starts a thread of its own for a sleeping loop shows up here, and none is left once its
// orderly stop is over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "foundation/json/nlohmann.h"
#include "testing/e2e/client_entry/client_harness.h"
#include "testing/fakes/pushgw/fake_pushgw.h"
#include "testing/fakes/webapp/fake_webapp.h"

// Present in a program that ThreadSanitizer instruments.
extern "C" [[gnu::weak]] void __tsan_init();

namespace corvalt::testing {
namespace {

// Threads of an idle client: main (which watches the stop signals once the start is done), the
// local listeners' shared loop (the control server and the agent web server's two listeners; its
// monitor runs only while handlers do), the push stream's connection loop and its HTTP/2 I/O
// thread, the shared timer and its workers: the heartbeat and the poll may overlap, and the
// API-step sidecar's supervision (here retrying a sidecar that cannot start) runs its attempts on
// them too. Lower this as threads are merged, never raise it to make room for a new one.
constexpr int kIdleThreadBudget = 8;
// The start runs many first steps at once; the timer's workers they needed end after two seconds
// without work, so the count starts after this many heartbeats (one a second).
constexpr size_t kStartHeartbeats = 4;
constexpr size_t kCountedHeartbeats = 4;

// ThreadSanitizer's runtime keeps a thread of its own in the client it instruments, which is
// built in the same tree as this program.
int SanitizerThreads() { return &__tsan_init != nullptr ? 1 : 0; }

int Threads(int pid) {
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// "name [where it waits]" with a count per kind, for the failure message.
std::string ThreadBreakdown(int pid) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm = ReadText(t.path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    ++kinds[comm + " [" + ReadText(t.path().string() + "/wchan") + "]"];
  }
  std::string out;
  for (const auto& [kind, n] : kinds) out += "\n  " + std::to_string(n) + " " + kind;
  return out;
}

TEST(ClientIdleTest, AnIdleClientStaysWithinItsThreadBudget) {
  Install inst;
  auto web = fakes::FakeWebApp::Start();
  ASSERT_TRUE(web) << web.error().Message();
  auto gw = fakes::FakePushGateway::Start({.descriptor_set = DescriptorSet()});
  ASSERT_TRUE(gw) << gw.error().Message();
  nlohmann::json scenario = {
      {"autoRegisterKeys", {"e2e-key"}},
      {"settings",
       {{"dispatchMode", "push"}, {"pollIntervalSeconds", 1}, {"heartbeatIntervalSeconds", 1}}},
      {"streaming", {{"gatewayUrl", (*gw)->URL()}}}};
  ASSERT_TRUE((*web)->SetClientScenario(scenario.dump()));

  Client client(
      inst.Options({"CV_APP_SERVER_URL=" + (*web)->URL(), "CV_AUTO_REGISTRATION_KEY=e2e-key"}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();

  // Every loop has run: the stream is open and several heartbeats came after it. The count is
  // read at each heartbeat, so a thread that lives only between ticks is seen too.
  auto heartbeats = [&] {
    auto s = (*web)->ClientState();
    auto state = nlohmann::json::parse(s.value_or("{}"), nullptr, false);
    return state.is_object() && state.contains("heartbeats") ? state["heartbeats"].size()
                                                             : size_t{0};
  };
  auto streams = [&] {
    auto log = (*gw)->Log();
    return log ? log->requests.size() : size_t{0};
  };
  int most = 0;
  size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  const size_t last = kStartHeartbeats + kCountedHeartbeats;
  while ((seen < last || streams() == 0) && std::chrono::steady_clock::now() < deadline) {
    size_t now = heartbeats();
    if (now != seen) {
      seen = now;
      if (seen > kStartHeartbeats) most = std::max(most, Threads(client.Pid()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // state of other processes
  }
  ASSERT_GE(seen, last) << client.Out();
  ASSERT_GE(streams(), 1u) << client.Out();
  most = std::max(most, Threads(client.Pid()));
  EXPECT_LE(most, kIdleThreadBudget)
      << "threads of the idle client:" << ThreadBreakdown(client.Pid());

  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
}

// The orderly stop with the shared timer busy (a heartbeat step waits for its reply on a timer
// worker, the poll's and the other loops' workers are kept): everything ends and is joined before
// main returns, so no thread is left to run while the process's statics are torn down.
TEST(ClientIdleTest, TheOrderlyStopLeavesOnlyTheMainThread) {
  Install inst;
  auto web = fakes::FakeWebApp::Start();
  ASSERT_TRUE(web) << web.error().Message();
  nlohmann::json scenario = {
      {"autoRegisterKeys", {"e2e-key"}},
      {"settings", {{"pollIntervalSeconds", 1}, {"heartbeatIntervalSeconds", 1}}}};
  ASSERT_TRUE((*web)->SetClientScenario(scenario.dump()));

  Client client(
      inst.Options({"CV_APP_SERVER_URL=" + (*web)->URL(), "CV_AUTO_REGISTRATION_KEY=e2e-key"}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  // The next heartbeat's reply starts and never ends: its step holds a worker of the timer.
  const std::string heartbeat_path = "/api/agents/agent-1";
  ASSERT_TRUE((*web)->AddStream({.method = "PUT", .path = heartbeat_path, .first = "{"}));
  auto held = [&] {
    auto requests = (*web)->Requests();
    size_t n = 0;
    if (!requests) return n;
    for (const auto& r : *requests) n += r.method == "PUT" && r.path == heartbeat_path ? 1 : 0;
    return n;
  };
  const size_t before = held();
  ASSERT_TRUE(Eventually([&] { return held() > before; })) << client.Out();

  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
  auto stopped = client.Fields("agent stopped");
  ASSERT_EQ(stopped.size(), 1u) << client.Out();
  EXPECT_EQ(stopped[0].value("threads", -1), 1 + SanitizerThreads()) << client.Out();
}

}  // namespace
}  // namespace corvalt::testing
