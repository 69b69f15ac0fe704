// Push-to-Dispatch latency: see run.sh.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/identity/testing.h"
#include "corvalt-client/internal/stream/stream.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/testing/test_certs.h"
#include "testing/fakes/pushgw/fake_pushgw.h"
#include "testing/fakes/webapp/fake_webapp.h"

namespace {

using namespace corvalt;
using namespace corvalt::client;

// Sink that turns each dispatched push into one latency sample. Dispatch may run on another thread
// than Wait, so mu_ guards lat_ and cv_ signals when want_ samples are in.
class Timing final : public dispatch::Sink {
 public:
  int ActiveCount() const override { return 0; }
  // Reserving up front keeps the first want samples from reallocating the vector inside Dispatch.
  explicit Timing(size_t want) : want_(want) { lat_.reserve(want); }
  Status Dispatch(const Context&, const webapp::Environment& env,
                  const webapp::TraceHeaders&) override {
    // Taken before parsing and locking, so neither counts as latency. The wall clock is used
    // because the stamp in the push must be comparable: microseconds since the same epoch.
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    auto pos = env.Raw.find("\"sentAtUs\":");
    // The key with its quotes and colon is 11 characters, so atoll starts at the value and stops
    // at the first non-digit. A push without the key counts as a sample of 0 us.
    int64_t sent = pos == std::string::npos ? now : std::atoll(env.Raw.c_str() + pos + 11);
    std::lock_guard lock(mu_);
    lat_.push_back(now - sent);
    if (lat_.size() >= want_) cv_.notify_all();
    return Ok();
  }
  // Blocks until want_ samples exist, then returns a copy made under the lock, which a later
  // Dispatch cannot change.
  std::vector<int64_t> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return lat_.size() >= want_; });
    return lat_;
  }

 private:
  size_t want_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> lat_;
};

}  // namespace

int main(int argc, char** argv) {
  // Any first argument other than "tls", or none, selects the h2c run.
  const bool tls = argc > 1 && std::string(argv[1]) == "tls";
  const size_t n = argc > 2 ? std::stoul(argv[2]) : 10000;
  const char* bin = std::getenv("CORVALT_BINARY_DIR");
  auto certs = net::testing::GenerateTestCerts().value();
  // The process id keeps runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("stream-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  fakes::FakePushGatewayOptions go{.descriptor_set = std::string(bin ? bin : ".") +
                                                     "/proto-models/corvalt.binpb"};
  if (tls) {
    auto files = certs.WriteFiles(dir.string()).value();
    go.cert_file = files.cert;
    go.key_file = files.key;
    go.url_host = "localhost";
  }
  auto gw = fakes::FakePushGateway::Start(go).value();
  auto web_fake = fakes::FakeWebApp::Start().value();
  (void)web_fake->SetClientScenario(fmt::format(
      R"({{"agents": [{{"uuid": "a", "token": "t"}}], "streaming": {{"gatewayUrl": {}}}}})",
      nlohmann::json(gw->URL()).dump()));
  (void)gw->Script(fmt::format(R"([{{"burst": {{"count": {}, "everyMs": 1}}}}])", n));

  auto web =
      webapp::New(web_fake->URL(), std::make_shared<httpclient::Client>(httpclient::Options{}));
  auto timing = std::make_shared<Timing>(n);
  stream::Options o;
  o.http.ca_pem = certs.ca_cert_pem;
  stream::Subscriber sub(
      timing,
      stream::StreamDeps{.web = web,
                         .identity = std::make_shared<identity::FakeIdentity>("a", "t"),
                         .app_server_url = web_fake->URL()},
      o);
  (void)sub.Start(Context::Background());
  sub.SetEnabled(true);
  auto lat = timing->Wait();
  (void)sub.Stop(Context::Background());
  std::sort(lat.begin(), lat.end());
  // Nearest-rank pick from the sorted samples: with 10000 of them, 0.50 reads index 5000 and 0.99
  // index 9900. The min keeps the index within the vector.
  auto pct = [&](double p) { return lat[std::min(lat.size() - 1, size_t(p * lat.size()))]; };
  fmt::print("{}: {} pushes, push-to-Dispatch latency p50 {} us, p99 {} us, max {} us\n",
             tls ? "tls" : "h2c", lat.size(), pct(0.50), pct(0.99), lat.back());
  std::filesystem::remove_all(dir);
  return 0;
}
