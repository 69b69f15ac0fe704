// An interactive session's start through corvalt-client, run as programs: from the page's
// "/session/start" to the recording front's announcement, which "/agent/ports" then lists. The
// client's share (the request until its answer: driver settings, reservation, payload, spawn) is
// reported apart from the child's (corvalt-agent in recorder mode starting the fake BT Runner and
// its front until the announcement). Each session is stopped, and gone, before the next. See
// run.sh.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "foundation/json/nlohmann.h"
#include "foundation/net/client.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/process.h"
#include "testing/fakes/btrunner/fake_btrunner.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"

namespace {

using namespace corvalt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank percentile on a sorted copy, so the caller's samples keep their order. The index is
// p times the count, cut to a whole number: 30 samples give index 15 for p50 and 29, the largest,
// for p99. The clamp matters for p = 1, whose index would be one past the end. Needs at least one
// sample.
double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Returns 1 so that main can report a setup or session failure and exit in one statement.
int Fail(const std::string& what) {
  fmt::print(stderr, "session_latency: {}\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 30;
  testing::TempDir dir;
  const std::string root = dir.Join("root");
  const std::string data = dir.Join("data");
  std::filesystem::create_directories(data + "/certs");
  std::filesystem::create_directories(root + "/go-agent");
  auto certs = net::testing::GenerateTestCerts();
  if (!certs) return Fail(certs.error().Message());
  // Each stream is a temporary, closed at the end of its statement, so the certificate, key and CA
  // are fully written before the client starts.
  std::ofstream(data + "/certs/server.crt") << certs->cert_pem;
  std::ofstream(data + "/certs/server.key") << certs->key_pem;
  std::ofstream(dir.Join("ca.pem")) << certs->ca_cert_pem;

  auto web = fakes::FakeWebApp::Start();
  if (!web) return Fail(web.error().Message());
  // Scripted before the client is launched: the key accepted here is the one passed below as
  // CV_AUTO_REGISTRATION_KEY.
  if (!(*web)->SetClientScenario(R"({"autoRegisterKeys": ["bench-key"]})") ||
      !(*web)->AddRoute({.method = "POST",
                         .path = "/api/agents/webdriver-settings",
                         .json = R"({"webDriverCapabilities":[]})"})) {
    return Fail("fake web application not scripted");
  }
  auto runner = fakes::FakeBTRunner::Prepare();
  if (!runner) return Fail(runner.error().Message());

  const int port = testing::UnusedFixedPort("127.0.0.1");
  os::ProcessOptions o;
  o.program = testing::BuildPath("bin/corvalt-client");
  // The client sees just the variables listed here, whatever the shell running the benchmark has
  // set. PATH is handed on because CV_BT_NODE_PATH is the bare name "node".
  o.clear_env = true;
  const char* path = std::getenv("PATH");
  o.env = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
           "HOME=" + dir.path(),
           "CV_ROOT_DIR=" + root,
           "CV_DATA_DIR=" + data,
           "CV_EXECUTION_MODE=go",
           "CV_STARTER_PORT=" + std::to_string(port),
           "CV_APP_SERVER_URL=" + (*web)->URL(),
           "CV_AUTO_REGISTRATION_KEY=bench-key",
           "CV_GO_AGENT_BINARY_PATH=" + testing::BuildPath("bin/corvalt-agent"),
           "CV_BT_NODE_PATH=node",
           "CV_BT_AGENT_PATH=" + (*runner)->EntryPath(),
           "CV_STARTER_CA_FILE=" + dir.Join("ca.pem"),
           "CV_APPIUM_URL=http://127.0.0.1:4723/wd/hub"};
  // Discarded output can neither fill a pipe that nobody reads nor mix with the figures printed at
  // the end.
  o.stdout_mode = os::Stdio::kNull;
  o.stderr_mode = os::Stdio::kNull;
  auto client = os::Process::Start(o);
  if (!client) return Fail(client.error().Message());

  net::ClientOptions co;
  co.ca_file = dir.Join("ca.pem");
  co.timeout = 60s;
  net::Client http(co);
  const std::string base = "https://localhost:" + std::to_string(port);
  auto call = [&](const std::string& method, const std::string& path,
                  const std::string& body) -> Result<net::Client::Buffered> {
    net::ClientRequest req;
    req.method = method;
    req.url = base + path;
    req.headers.Set("Origin", "https://app.corvalt.com");
    if (!body.empty()) {
      req.headers.Set("Content-Type", "application/json");
      req.body = net::RequestBody::Bytes(body);
    }
    return http.DoBuffered(Context::Background(), std::move(req), 1 << 20);
  };
  // Number of sessions listed. A failed request, a body that is not JSON (parsed without
  // exceptions) and a missing "sessions" all count as 0, so the wait for an announcement just
  // polls again.
  auto listed = [&] {
    auto got = call("GET", "/agent/ports", "");
    if (!got) return 0;
    auto j = Json::parse(got->body, nullptr, false);
    return j.is_object() ? static_cast<int>(j.value("sessions", Json::array()).size()) : 0;
  };
  // A refused connection only means "not up yet". Health is asked before the deadline is checked,
  // so there is at least one try.
  for (auto until = Clock::now() + 60s;;) {
    if (auto h = call("GET", "/health", ""); h && h->status == 200) break;
    if (Clock::now() > until) return Fail("the client did not come up");
    std::this_thread::sleep_for(20ms);
  }

  std::vector<double> client_share, child_share, total;
  const std::string body =
      R"({"deviceUuid":"emulator-5554","kind":"recorder","platform":"ANDROID",)"
      R"("applicationType":"ANDROID_NATIVE"})";
  for (int i = 0; i < sessions; ++i) {
    const auto t0 = Clock::now();
    auto started = call("POST", "/session/start", body);
    const auto t1 = Clock::now();
    // Without an answer the error text is reported; with a status other than 200, the answer's
    // body.
    if (!started || started->status != 200) {
      return Fail("start: " + (started ? started->body : started.error().Message()));
    }
    const std::string id = Json::parse(started->body).value("id", "");
    // Any listed session counts as this one, which holds because the previous one has left the
    // list before the next start. The 60 s run from the request, not from its answer. Polling adds
    // up to about 1 ms plus one request to the child's share.
    while (listed() == 0) {
      if (Clock::now() - t0 > 60s) return Fail("no announcement for " + id);
      std::this_thread::sleep_for(1ms);
    }
    const auto t2 = Clock::now();
    // Within a session the two shares add up to the total, but their percentiles need not: each
    // list is sorted by itself.
    client_share.push_back(Ms(t1 - t0));
    child_share.push_back(Ms(t2 - t1));
    total.push_back(Ms(t2 - t0));
    // Sent after t2, so stopping and the wait for an empty list are in none of the samples.
    if (auto st = call("POST", "/session/stop", R"({"id":")" + id + R"("})"); !st) {
      return Fail(st.error().Message());
    }
    while (listed() != 0) std::this_thread::sleep_for(5ms);
  }
  (void)(*client)->Terminate();
  (void)(*client)->WaitFor(30s);

  // With the default 30 sessions p99 and max are the same sample; with 200, p99 is index 198, the
  // second largest.
  auto line = [&](const char* what, const std::vector<double>& v) {
    fmt::print("{:<44} p50 {:8.2f} ms  p99 {:8.2f} ms  max {:8.2f} ms\n", what, Pct(v, 0.5),
               Pct(v, 0.99), *std::max_element(v.begin(), v.end()));
  };
  fmt::print("{} sessions, one after another\n", sessions);
  line("/session/start answered (client's share)", client_share);
  line("answer to announcement (recorder child)", child_share);
  line("/session/start to \"recorder-http\" announced", total);
  return 0;
}
