// Step notifications through one live stream of the local debugger server to a connect-node
// client (stream-client.mjs beside this file): notifications per second the client receives,
// and the latency from PublishStepResults (a step event of the streamer) to the client's
// arrival, p50 and p99. Two modes: "flood" publishes as fast as the bridge takes them (queue
// drops count as lost), "paced" publishes at --rate per second (latency without backlog).
//
//   corvalt_debugger_notify_bench --source=<repo> --schema=<corvalt.binpb> [--mode=flood|paced]
//       [--seconds=5] [--rate=1000] [--rows=20] [--transport=connect|grpcweb]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "corvalt-agent/internal/debugger/server.h"
#include "foundation/log/log.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/process.h"

using namespace corvalt;
using namespace std::chrono_literals;

namespace {

// Measures one publisher against one receiver: server and bridge run in this process, the client
// is a node child reached over loopback TLS and read through a stdout pipe. main seeds the bridge,
// waits for the child's "ready" line, publishes until the deadline, lets the step queue empty,
// closes the bridge and only then reads the child's result line. Each timed publish sends the same
// rows and differs only in its stamp, taken from the wall clock because its epoch also holds in
// another process. Drops are counted from log text, so the sink is set up before the bridge that
// logs to it.
int64_t EpochMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> a = {{"mode", "flood"},
                                          {"seconds", "5"},
                                          {"rate", "1000"},
                                          {"rows", "20"},
                                          {"transport", "connect"}};
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto eq = s.find('=');
    // For "--rate=500" eq is 6, so the key is substr(2, 4), "rate", and the value "500". Arguments
    // without "--" or "=" are passed over.
    if (s.rfind("--", 0) == 0 && eq != std::string::npos) a[s.substr(2, eq - 2)] = s.substr(eq + 1);
  }
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger(
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink,
                                                 log::AtomicLevel(log::Level::kWarn)}}});

  auto certs = net::testing::GenerateTestCerts();
  auto dir = std::filesystem::temp_directory_path() /
             ("corvalt-notify-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto files = certs->WriteFiles(dir.string());
  auto bridge = agent::debugger::NewBridge(logger, {});
  auto srv = agent::debugger::Start(
      {.CertPath = files->cert,
       .KeyPath = files->key,
       .NotificationHandler = agent::debugger::NewNotificationService(bridge),
       .Logger = logger});
  if (!srv) {
    std::fprintf(stderr, "start: %s\n", srv.error().Message().c_str());
    return 1;
  }
  std::vector<int64_t> order;
  std::vector<agent::stepresult::TestCaseStepResult> rows(std::stoi(a["rows"]));
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].step_id = int64_t(1000 + i);
    rows[i].uuid = "uuid-" + std::to_string(i);
    rows[i].result = "SUCCESS";
    rows[i].message = "Step passed";
    order.push_back(rows[i].step_id);
  }
  bridge->SetStepOrder(order);
  // Its event is popped again at once, before the client exists, so it does not wait in the queue
  // among the timed ones.
  bridge->PublishStepResults(0, rows);  // the snapshot the client skips
  (void)bridge->StepQueue().Pop(Context::Background());

  os::ProcessOptions po;
  po.program = "node";
  po.args = {a["source"] + "/bench/debugger/stream-client.mjs",
             "--url=https://localhost:" + std::to_string((*srv)->Port()), "--ca=" + files->ca,
             "--schema=" + a["schema"], "--transport=" + a["transport"]};
  // stdout carries the protocol (the "ready" line, then the result), so it is piped; the client's
  // own errors go straight to our stderr.
  po.stdout_mode = os::Stdio::kPipe;
  po.stderr_mode = os::Stdio::kInherit;
  auto node = os::Process::Start(po);
  if (!node) {
    std::fprintf(stderr, "node: %s\n", node.error().Message().c_str());
    return 1;
  }
  os::LineReader lines(*(*node)->Stdout(), 1 << 16);
  auto first = lines.Next();
  // Three cases end here: the read failed, the child closed stdout without a line, or the line was
  // something else.
  if (!first || !*first || **first != "ready") {
    std::fprintf(stderr, "client did not open its stream\n");
    return 1;
  }
  const bool paced = a["mode"] == "paced";
  // Whole nanoseconds: 1000 per second gives 1,000,000 ns, or 1 ms. The lower bound of 1 keeps a
  // rate of 0 from dividing by zero.
  const auto interval =
      std::chrono::nanoseconds(1'000'000'000LL / std::max(1, std::stoi(a["rate"])));
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(a["seconds"]));
  int64_t published = 0;
  auto next = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    bridge->PublishStepResults(EpochMicros(), rows);
    ++published;
    if (paced) {
      // The schedule advances from the planned time, not from now, so a late publish does not
      // delay those after it; after a stall the loop publishes without sleeping until it has
      // caught up.
      next += interval;
      std::this_thread::sleep_until(next);
    }
  }
  auto drain_until = std::chrono::steady_clock::now() + 30s;
  while (bridge->StepQueue().Size() > 0 && std::chrono::steady_clock::now() < drain_until) {
    std::this_thread::sleep_for(10ms);
  }
  // An empty queue only shows that the last event was taken out, not that it has arrived, hence
  // this extra time before the close.
  std::this_thread::sleep_for(200ms);
  bridge->Close();
  auto result = lines.Next();
  size_t drops = 0;
  // Matches the wording of the log message: if that text changes, the count stays 0 without an
  // error.
  for (const auto& l : sink->Lines()) drops += l.find("dropping step event") != std::string::npos;
  // The client's line goes in unquoted, so it must be JSON itself; without a line the field is
  // null.
  std::printf(
      "{\"mode\":\"%s\",\"transport\":\"%s\",\"rows\":%zu,\"published\":%lld,\"dropped\":%zu,"
      "\"client\":%s}\n",
      a["mode"].c_str(), a["transport"].c_str(), rows.size(), (long long)published, drops,
      result && *result ? (**result).c_str() : "null");
  (void)(*node)->WaitFor(10s);
  (*srv)->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
