// The platform's stand-in for trying corvalt-client on one machine (scripts/run): the fake web
// application and push gateway register the client and push one sample run, which the client
// runs in corvalt-agent against the fake BT Runner. Prints where to read the run's result once
// it has ended; Ctrl+C (or SIGTERM) stops the client, then the stand-ins. Each start clears the
// client's folders of the one before.
//
//   corvalt-standin-platform <run folder>
// Reads CORVALT_SOURCE_DIR and CORVALT_BINARY_DIR (the trees); any CV_ variable of its own
// environment reaches the client and overrides the stand-in's choice.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "foundation/json/nlohmann.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/lock.h"
#include "foundation/os/process.h"
#include "foundation/os/signals.h"
#include "testing/fakes/pushgw/fake_pushgw.h"
#include "testing/standin/sample_run.h"
#include "testing/support/run_program.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace corvalt;

namespace {

// What the stand-in platform offers, and its install root holds, of every helper asset.
constexpr char kAssetVersion[] = "standin";

void Say(const std::string& text) { std::fprintf(stderr, "standin: %s\n", text.c_str()); }

int Fail(const std::string& text) {
  Say(text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: corvalt-standin-platform <run folder>");
  (void)os::IgnoreBrokenPipe();
  const fs::path run = fs::absolute(argv[1]);
  const fs::path data = run / "client-data";
  const fs::path root = run / "client-root";
  // Every start begins with a client that has never run: the fake web application is new and
  // knows no machine registered with an earlier one (the client would go on with an identity it
  // no longer accepts), and the keys an earlier start was given (kept in args.yml) must not
  // outlive it. Only while no client of an earlier start still runs there.
  if (fs::exists(data)) {
    auto held = os::LockedFile::TryLock(data / "agent-starter.pid", fs::perms(0644));
    if (!held) {
      return Fail(fmt::format("a corvalt-client of an earlier start still runs in {} ({}); stop "
                              "it first",
                              data.string(), held.error().Message()));
    }
  }
  std::error_code gone;
  fs::remove_all(data, gone);
  if (!gone) fs::remove_all(root, gone);
  if (gone) return Fail(fmt::format("clear the previous start's folders: {}", gone.message()));
  fs::create_directories(data / "certs");
  fs::create_directories(root);

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  auto signals = os::StopSignals::Subscribe([&](std::string_view) {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  });
  if (!signals) return Fail("signals: " + signals.error().Message());

  // The web-server certificate of the client's local listeners, for "localhost".
  if (!fs::exists(data / "certs/server.crt")) {
    auto certs = net::testing::GenerateTestCerts();
    if (!certs) return Fail("certificate: " + certs.error().Message());
    std::ofstream(data / "certs/server.crt") << certs->cert_pem;
    std::ofstream(data / "certs/server.key") << certs->key_pem;
    fs::permissions(data / "certs/server.key", fs::perms(0600));
    std::ofstream(run / "ca.pem") << certs->ca_cert_pem;
  }

  auto web = fakes::FakeWebApp::Start();
  if (!web) return Fail("fake web application: " + web.error().Message());
  auto gw = fakes::FakePushGateway::Start(
      {.descriptor_set = testing::BuildPath("proto-models/corvalt.binpb")});
  if (!gw) return Fail("fake push gateway: " + gw.error().Message());
  auto runner = standin::PrepareSampleRun(**web);
  if (!runner) return Fail("fake BT Runner: " + runner.error().Message());
  const json push =
      json::array({{{"push", standin::SampleEnvironment().dump()}}, {{"hold", true}}});
  if (auto st = (*gw)->Script(push.dump()); !st)
    return Fail("push script: " + st.error().Message());
  const json scenario = {{"autoRegisterKeys", {"standin-key"}},
                         {"settings", {{"dispatchMode", "push"}, {"heartbeatIntervalSeconds", 5}}},
                         {"streaming", {{"gatewayUrl", (*gw)->URL()}}}};
  if (auto st = (*web)->SetClientScenario(scenario.dump()); !st) {
    return Fail("scenario: " + st.error().Message());
  }
  // The helper assets the client checks at start: the platform offers the version the stand-in's
  // install root already holds, so nothing is fetched from the real platform's asset host and
  // the check ends quietly.
  for (const auto& [route, folder, extracted] :
       std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"recorder", "recorder", "build"},
           {"chrome_for_testing", "browsers/chrome_for_testing", ""},
           {"playwright_webkit", "browsers/playwright_webkit", ""},
           {"accessibility_test", "accessibility-testing", "build"}}) {
    const fs::path dir = root / folder;
    fs::create_directories(dir);
    if (*extracted != 0) fs::create_directories(dir / extracted);
    if (std::string_view(route) == "recorder") std::ofstream(dir / "build.crx");
    std::ofstream(dir / "version.properties") << "version=" << kAssetVersion << "\n";
    const json offer = {{"version", kAssetVersion}};
    if (auto st = (*web)->AddRoute({.method = "GET",
                                    .path = fmt::format("/api/agents/{}/download_url", route),
                                    .match = "prefix",
                                    .json = offer.dump()});
        !st) {
      return Fail("asset route: " + st.error().Message());
    }
  }
  Say("web application " + (*web)->URL() + ", push gateway " + (*gw)->URL());

  os::ProcessOptions opts;
  opts.program = testing::BuildPath("bin/corvalt-client");
  // The stand-in's choices first; the caller's own CV_ variables override them.
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"CV_EXECUTION_MODE", "go"},
      {"CV_DATA_DIR", data.string()},
      {"CV_ROOT_DIR", root.string()},
      {"CV_APP_SERVER_URL", (*web)->URL()},
      {"CV_AUTO_REGISTRATION_KEY", "standin-key"},
      {"CV_GO_AGENT_BINARY_PATH", testing::BuildPath("bin/corvalt-agent")},
      {"CV_BT_NODE_PATH", "node"},
      {"CV_BT_AGENT_PATH", (*runner)->EntryPath()},
      {"CV_STARTER_CA_FILE", (run / "ca.pem").string()},
      // The API-step sidecar the client supervises: the fake from the source tree.
      {"CV_API_STEP_SIDECAR_ENTRY", testing::SourcePath("testing/fakes/sidecar/sidecar.mjs")},
      // The sample run is a web run: no Appium to keep running, nor devices to look for.
      {"CV_IS_MOBILE_DISABLED", "true"},
      // Nothing to fetch from outside: no manifest address for the nuvo browser agent (the
      // built-in one names the production asset host).
      {"CV_NUVO_MANIFEST_URL", ""},
  };
  for (const auto& [k, v] : defaults) {
    if (std::getenv(k.c_str()) == nullptr) opts.env.push_back(k + "=" + v);
  }
  opts.stdin_mode = os::Stdio::kNull;
  auto client = os::Process::Start(opts);
  if (!client) return Fail("corvalt-client: " + client.error().Message());

  const std::string id = std::to_string(standin::kSampleEnvResultID);
  const std::string log_key = "execution-logs/" + id + ".log";
  bool told = false;
  int code = 0;
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return stop; })) break;
    }
    if (auto ended = (*client)->WaitFor(std::chrono::milliseconds(0)); ended && *ended) {
      Say("corvalt-client ended: " + (*ended)->String());
      code = 1;
      break;
    }
    if (told) continue;
    auto log = (*web)->StoredObject(log_key);
    json result = standin::SampleResult(**web);
    if (!log || !*log || !result.is_object()) continue;
    told = true;
    Say(fmt::format(
        "sample run {} ended: {} ({}). Read it: step results: curl -s {}/__admin/storage/"
        "step-results/{}/page-0.json.gz | gunzip; execution log: curl -s {}/__admin/storage/{} "
        "(also {}/logs/execution-logs/t/run-77/test-device-result-{}.log). Ctrl+C stops all.",
        id, result.value("result", "?"), result.value("message", ""), (*web)->URL(),
        standin::kSampleCaseResultID, (*web)->URL(), log_key, data.string(), id));
  }
  if (code == 0) {
    (void)(*client)->Interrupt();
    auto ended = (*client)->WaitFor(std::chrono::seconds(40));
    if (!ended || !*ended) {
      (void)(*client)->KillGroup();
      code = 1;
    } else if (!(*ended)->Success()) {
      code = 1;
    }
  }
  Say("stopped");
  return code;
}
