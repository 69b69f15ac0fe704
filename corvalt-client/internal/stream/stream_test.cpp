// The push stream against the fake web application (streaming tokens) and the fake push gateway
// (h2c and TLS), with the back-off's and the health check's waits injected.
#include "corvalt-client/internal/stream/stream.h"
#include "corvalt-client/internal/identity/testing.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "foundation/json/nlohmann.h"
#include "foundation/log/log.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/file.h"
#include "foundation/os/process.h"
#include "foundation/supervise/timer.h"
#include "testing/fakes/pushgw/fake_pushgw.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::stream {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kEnv1[] = R"({"environmentResultId": 11, "dedupId": "d-11", "name": "first"})";
constexpr char kEnv2[] = R"({"environmentResultId":12,"name":"second", "x": [1, 2]})";

std::string Quote(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

using testing::Eventually;

// A port nothing listens on, which no other test of a parallel run takes meanwhile: a proxy is
// told it before it binds it, and a closed gateway must stay closed.
int FreePort() { return corvalt::testing::UnusedFixedPort(); }

std::string HostAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* a = list; a != nullptr && out.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) out = buf;
  }
  freeifaddrs(list);
  return out;
}

std::string DescriptorSet() {
  const char* dir = std::getenv("CORVALT_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/proto-models/corvalt.binpb";
}

struct Dispatched {
  webapp::Environment env;
  webapp::TraceHeaders trace;
};

class RecordingDispatcher final : public dispatch::Sink {
 public:
  int ActiveCount() const override { return 0; }
  Status Dispatch(const Context& ctx, const webapp::Environment& env,
                  const webapp::TraceHeaders& trace) override {
    std::function<void(const Context&)> hook;
    {
      std::lock_guard lock(mu_);
      got_.push_back({env, trace});
      hook = hook_;
    }
    if (hook) hook(ctx);
    return Ok();
  }
  std::vector<Dispatched> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  void SetHook(std::function<void(const Context&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex mu_;
  std::vector<Dispatched> got_;
  std::function<void(const Context&)> hook_;
};

// Waits that are recorded, not slept; once `limit` waits are recorded, later ones block until
// their context ends (so a failing loop does not spin).
class Waits {
 public:
  explicit Waits(size_t limit = 100) : limit_(limit) {}
  bool Sleep(const Context& ctx, Duration d) {
    {
      std::lock_guard lock(mu_);
      if (waits_.size() < limit_) {
        waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        return true;
      }
    }
    while (!ctx.Done()) ctx.SleepFor(50ms);
    return false;
  }
  std::vector<std::chrono::milliseconds> Get() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return waits_.size();
  }

 private:
  std::mutex mu_;
  size_t limit_;
  std::vector<std::chrono::milliseconds> waits_;
};

using Ms = std::chrono::milliseconds;

size_t StreamTextOccurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class StreamTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto web = fakes::FakeWebApp::Start();
    ASSERT_TRUE(web) << web.error().Message();
    web_fake_ = std::move(*web);
    ASSERT_TRUE(
        web_fake_->SetClientScenario(R"({"agents": [{"uuid": "agent-1", "token": "tok-1"}]})"));
    httpclient::Options o;
    o.wait = [](const Context&, SteadyClock::duration) { return true; };
    web_ = webapp::New(web_fake_->URL(), std::make_shared<httpclient::Client>(std::move(o)));
    auto certs = net::testing::GenerateTestCerts();
    ASSERT_TRUE(certs);
    certs_ = *certs;
    fs::permissions(dir_, fs::perms::all);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "log:\n" << LogText();
    sub_.reset();
  }

  bool Tls() const { return GetParam(); }

  void StartGateway(std::string host = "127.0.0.1", std::string url_host = "") {
    fakes::FakePushGatewayOptions o{.descriptor_set = DescriptorSet(), .host = host};
    if (Tls()) {
      auto cert = certs_;
      if (host != "127.0.0.1") {
        auto leaf = net::testing::GenerateLeaf(certs_, "gateway.test", host);
        ASSERT_TRUE(leaf);
        cert = *leaf;
      }
      auto files = cert.WriteFiles(dir_.string());
      ASSERT_TRUE(files);
      o.cert_file = files->cert;
      o.key_file = files->key;
      o.url_host = url_host.empty() ? (host == "127.0.0.1" ? "localhost" : host) : url_host;
    }
    auto gw = fakes::FakePushGateway::Start(o);
    ASSERT_TRUE(gw) << gw.error().Message();
    gw_ = std::move(*gw);
    SetGatewayURL(gw_->URL());
  }

  void SetGatewayURL(const std::string& url) {
    ASSERT_TRUE(web_fake_->SetClientScenario(
        fmt::format(R"({{"streaming": {{"gatewayUrl": {}}}}})", Quote(url))));
  }

  void StartSubscriber(Options o = {}) {
    o.sleep = [this](const Context& c, Duration d) { return waits_.Sleep(c, d); };
    if (!o.env) o.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    o.http.ca_pem = certs_.ca_cert_pem;
    log::Output out{log::NewJsonEncoder(), sink_, log::AtomicLevel(log::Level::kDebug)};
    StreamDeps deps{.log = log::Logger(log::LoggerOptions{.outputs = {out}}),
                    .web = web_,
                    .identity = identity_,
                    .app_server_url = app_server_url_.empty() ? web_fake_->URL() : app_server_url_};
    sub_ = std::make_unique<Subscriber>(dispatcher_, std::move(deps), std::move(o));
    ASSERT_TRUE(sub_->Start(Context::Background()));
  }

  size_t Requests() {
    auto log = gw_->Log();
    return log ? log->requests.size() : 0;
  }
  fakes::PushLog Log() { return gw_->Log().value(); }
  std::string LogText() { return sink_->Text(); }

  void StopSubscriber() {
    auto [ctx, cancel] = Context::Background().WithTimeout(20s);
    EXPECT_TRUE(sub_->Stop(ctx));
    EXPECT_FALSE(ctx.Done()) << "Stop did not finish";
  }

  std::unique_ptr<fakes::FakeWebApp> web_fake_;
  std::shared_ptr<webapp::Client> web_;
  std::unique_ptr<fakes::FakePushGateway> gw_;
  net::testing::TestCerts certs_;
  corvalt::testing::TempDir dir_{"stream-test"};
  std::shared_ptr<RecordingDispatcher> dispatcher_ = std::make_shared<RecordingDispatcher>();
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  Waits waits_;
  std::shared_ptr<identity::FakeIdentity> identity_ =
      std::make_shared<identity::FakeIdentity>("agent-1", "tok-1");
  std::string app_server_url_;
  std::unique_ptr<Subscriber> sub_;
};

INSTANTIATE_TEST_SUITE_P(Transports, StreamTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "H2c"; });

TEST_P(StreamTest, FollowsTheLatestWishAndRestartsAfterAStop) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  StartSubscriber();
  EXPECT_FALSE(sub_->Streaming());
  for (int i = 0; i < 3; ++i) sub_->SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return Requests() == 1; }));
  EXPECT_TRUE(sub_->Streaming());
  auto first = Log().requests[0];
  EXPECT_EQ(first.headers.GetOr("authorization"), "Bearer stream-1");
  EXPECT_FALSE(first.headers.Get("last-event-id"));
  EXPECT_EQ(first.headers.GetOr("content-type"), "application/connect+proto");

  // Off: the loop is cancelled and the supervisor waits for it.
  sub_->SetEnabled(false);
  ASSERT_TRUE(Eventually([&] { return !sub_->Streaming(); }));
  ASSERT_TRUE(Eventually([&] { return Log().ended.size() == 1; }));

  // On again, then off while a slow dispatch is in flight, then on: the dispatch holds no loop
  // (its preparation may take a minute), so the new loop starts at once; the old one's dispatch
  // saw its context end.
  std::promise<void> stop_seen;
  std::promise<void> let_go;
  auto let_go_f = let_go.get_future().share();
  std::atomic<bool> seen{false};
  dispatcher_->SetHook([&](const Context& ctx) {
    while (!ctx.Done()) ctx.SleepFor(5ms);
    if (!seen.exchange(true)) stop_seen.set_value();
    let_go_f.wait();
  });
  ASSERT_TRUE(gw_->Script(fmt::format(R"([{{"push": {}}}])", Quote(kEnv1))));
  sub_->SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return dispatcher_->Got().size() == 1; }));
  sub_->SetEnabled(false);
  stop_seen.get_future().wait();
  sub_->SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return Requests() == 3; }));
  EXPECT_TRUE(sub_->Streaming());
  let_go.set_value();
  StopSubscriber();
  EXPECT_FALSE(sub_->Streaming());
  EXPECT_TRUE(waits_.Get().empty());
}

// A pushed execution whose preparation takes long (a desktop driver coming up) does not keep
// the next one waiting.
TEST_P(StreamTest, ASlowDispatchHoldsUpNoOtherPushedRun) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  std::promise<void> let_go;
  auto let_go_f = let_go.get_future().share();
  dispatcher_->SetHook([&](const Context&) {
    if (dispatcher_->Got().size() == 1) let_go_f.wait();  // the first to arrive
  });
  ASSERT_TRUE(
      gw_->Script(fmt::format(R"([{{"push": {}}}, {{"push": {}}}])", Quote(kEnv1), Quote(kEnv2))));
  StartSubscriber();
  sub_->SetEnabled(true);
  EXPECT_TRUE(Eventually([&] { return dispatcher_->Got().size() == 2; }));
  let_go.set_value();
  StopSubscriber();
}

TEST_P(StreamTest, CleanEndReconnectsAtOnceWithTheResumeIdAndAFreshToken) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_TRUE(gw_->Script(
      fmt::format(R"([{{"push": {}}}, {{"end": {{"eventId": "42"}}}}])", Quote(kEnv1))));
  // An empty trailer leaves the resume id as it was.
  ASSERT_TRUE(gw_->Script(R"([{"end": {"eventId": ""}}])"));
  StartSubscriber();
  sub_->SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return Requests() == 3; }));
  auto log = Log();
  EXPECT_FALSE(log.requests[0].headers.Get("last-event-id"));
  EXPECT_EQ(log.requests[1].headers.GetOr("last-event-id"), "42");
  EXPECT_EQ(log.requests[2].headers.GetOr("last-event-id"), "42");
  EXPECT_EQ(log.requests[0].headers.GetOr("authorization"), "Bearer stream-1");
  EXPECT_EQ(log.requests[1].headers.GetOr("authorization"), "Bearer stream-2");
  EXPECT_EQ(log.requests[2].headers.GetOr("authorization"), "Bearer stream-3");
  // One connection carries them all, and nothing waited.
  EXPECT_EQ(log.connections, 1);
  EXPECT_TRUE(waits_.Get().empty());

  ASSERT_TRUE(Eventually([&] { return dispatcher_->Got().size() == 1; }));
  auto got = dispatcher_->Got();
  EXPECT_EQ(got[0].env.Raw, kEnv1);
  EXPECT_EQ(got[0].env.EnvironmentResultID, 11);
  EXPECT_EQ(got[0].trace.RequestID, "");
  EXPECT_EQ(got[0].trace.TenantSchema, "");
  EXPECT_EQ(got[0].trace.OriginRequestID, "");
  EXPECT_THAT(LogText(), HasSubstr("execution received over stream"));
  StopSubscriber();
}

TEST_P(StreamTest, ResourceExhaustedRedialsOtherErrorsKeepTheConnection) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_TRUE(gw_->Script(R"([{"error": {"code": "unavailable"}}])"));
  ASSERT_TRUE(gw_->Script(R"([{"error": {"code": "resource_exhausted"}}])"));
  StartSubscriber();
  sub_->SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return Requests() == 3; }));
  auto log = Log();
  EXPECT_EQ(log.requests[0].conn, log.requests[1].conn);
  EXPECT_NE(log.requests[1].conn, log.requests[2].conn);
  EXPECT_EQ(log.connections, 2);
  EXPECT_THAT(waits_.Get(), ElementsAre(Ms(1000), Ms(2000)));
  EXPECT_THAT(LogText(), HasSubstr("execution stream error; reconnecting"));
  EXPECT_THAT(LogText(),
              HasSubstr("execution stream rejected: gateway at capacity; re-dialing on a fresh "
                        "connection"));
  StopSubscriber();
}

TEST_P(StreamTest, CutStreamIsAnErrorAndMalformedPushesAreDropped) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_TRUE(gw_->Script(fmt::format(R"([{{"push": "not json"}}, {{"push": "[1]"}},
                                          {{"push": {}}}, {{"push": {}}}, {{"cut": true}}])",
                                      Quote(kEnv1), Quote(kEnv2))));
  StartSubscriber();
  sub_->SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return Requests() == 2; }));
  // Each pushed execution is dispatched on a task of its own: in either order.
  ASSERT_TRUE(Eventually([&] { return dispatcher_->Got().size() == 2; }));
  auto got = dispatcher_->Got();
  if (got[0].env.Raw != kEnv1) std::swap(got[0], got[1]);
  EXPECT_EQ(got[0].env.Raw, kEnv1);
  EXPECT_EQ(got[1].env.Raw, kEnv2);
  EXPECT_EQ(got[1].env.Name, "second");
  EXPECT_THAT(waits_.Get(), ElementsAre(Ms(1000)));
  std::string text = LogText();
  EXPECT_THAT(text, HasSubstr("dropping malformed pushed execution"));
  EXPECT_THAT(text, HasSubstr("execution stream error; reconnecting"));
  EXPECT_NE(Log().requests[0].conn, Log().requests[1].conn);
  StopSubscriber();
}

// A hostile gateway announcing a huge message cannot make the client gather it: a message past
// the limit ends the stream with an error and a back-off, one within it passes.
TEST_P(StreamTest, MessagePastTheLimitEndsTheStream) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  // The environment field and its tag and length add a few bytes to the text.
  const std::string within(kMaxMessageBytes - 16, 'x');
  const std::string past(kMaxMessageBytes, 'x');
  ASSERT_TRUE(gw_->Script(fmt::format(
      R"([{{"push": {}}}, {{"push": "{}"}}, {{"push": {}}}, {{"push": "{}"}}, {{"push": {}}}])",
      Quote(kEnv1), within, Quote(kEnv2), past, Quote(kEnv1))));
  StartSubscriber();
  sub_->SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return Requests() == 2; }));
  ASSERT_TRUE(Eventually([&] { return dispatcher_->Got().size() == 2; }));
  auto got = dispatcher_->Got();
  if (got[0].env.Raw != kEnv1) std::swap(got[0], got[1]);
  EXPECT_EQ(got[0].env.Raw, kEnv1);
  EXPECT_EQ(got[1].env.Raw, kEnv2);
  EXPECT_THAT(waits_.Get(), ElementsAre(Ms(1000)));
  std::string text = LogText();
  EXPECT_THAT(text, HasSubstr("dropping malformed pushed execution"));  // the one within
  EXPECT_THAT(text, HasSubstr("execution stream error; reconnecting"));
  EXPECT_THAT(text, HasSubstr("pushed message larger than 16777216 bytes"));
  EXPECT_THAT(text, Not(HasSubstr("gateway at capacity")));
  StopSubscriber();
}

TEST_P(StreamTest, FrozenConnectionIsDroppedAfterAnUnansweredPing) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  SetGatewayURL(gw_->RelayURL());
  ASSERT_TRUE(gw_->Script(fmt::format(R"([{{"push": {}}}])", Quote(kEnv1))));
  // The health check runs on a timer whose clock the test moves.
  auto clock = std::make_shared<supervise::ManualClock>();
  Options o;
  o.http.timer = std::make_shared<supervise::Timer>(clock);
  StartSubscriber(o);
  sub_->SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return dispatcher_->Got().size() == 1; }));
  ASSERT_TRUE(gw_->Freeze(true));
  // Quiet for 30 s: a PING; unanswered for 10 s more: the connection is dropped.
  ASSERT_TRUE(clock->AwaitWaits(1));
  clock->Advance(30s);
  ASSERT_TRUE(clock->AwaitWaits(2));
  clock->Advance(10s);
  ASSERT_TRUE(Eventually([&] { return waits_.Size() == 1; }));
  {
    // The connection that follows may start a wait of its own.
    auto w = clock->Waits();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[0], Ms(30000));
    EXPECT_EQ(w[1], Ms(10000));
  }
  EXPECT_THAT(waits_.Get(), ElementsAre(Ms(1000)));
  EXPECT_THAT(LogText(), HasSubstr("no answer to ping"));
  ASSERT_TRUE(gw_->Freeze(false));
  StopSubscriber();
}

TEST_P(StreamTest, StreamThatLivedFiveMinutesWaitsOneSecond) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_TRUE(gw_->Script(R"([{"error": {"code": "internal"}}])"));
  ASSERT_TRUE(gw_->Script(R"([{"hold": true}, {"error": {"code": "unavailable"}}])"));
  std::atomic<int64_t> offset_s{0};
  Options o;
  o.now = [&] { return SteadyTime(std::chrono::seconds(offset_s.load())); };
  StartSubscriber(o);
  sub_->SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return Requests() == 2; }));
  offset_s = 6 * 60;
  ASSERT_TRUE(gw_->Release());
  ASSERT_TRUE(Eventually([&] { return Requests() == 3; }));
  EXPECT_THAT(waits_.Get(), ElementsAre(Ms(1000), Ms(1000)));
  EXPECT_THAT(LogText(), HasSubstr("execution stream idle; reconnecting"));
  StopSubscriber();
}

// A TLS gateway on another address is reached through the proxy named by HTTPS_PROXY (a real
// tinyproxy), never directly; NO_PROXY naming it sends it direct again.
TEST_P(StreamTest, TlsGatewayElsewhereGoesThroughTheEnvironmentsProxy) {
  if (!Tls()) GTEST_SKIP() << "proxies carry TLS gateways only";
  if (!fs::exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  const std::string host = HostAddress();
  if (host.empty()) GTEST_SKIP() << "no non-loopback address";
  ASSERT_NO_FATAL_FAILURE(StartGateway(host));
  const int port = FreePort();
  const fs::path log_file = dir_ / "tinyproxy.log";
  {
    std::ofstream conf(dir_ / "tinyproxy.conf");
    conf << fmt::format("Port {}\nListen 127.0.0.1\nTimeout 600\n", port) << "LogFile \""
         << log_file.string() << "\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n";
    auto gw_port = gw_->URL().substr(gw_->URL().rfind(':') + 1);
    conf << "ConnectPort " << gw_port << "\n";
    if (geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
  }
  os::ProcessOptions po;
  po.program = "/usr/bin/tinyproxy";
  po.args = {"-d", "-c", (dir_ / "tinyproxy.conf").string()};
  po.stdout_mode = os::Stdio::kNull;
  po.stderr_mode = os::Stdio::kNull;
  auto proxy = os::Process::Start(po);
  ASSERT_TRUE(proxy);
  struct Kill {
    os::Process& p;
    ~Kill() { (void)p.KillGroup(); }
  } kill{**proxy};

  ASSERT_TRUE(gw_->Script(fmt::format(R"([{{"push": {}}}])", Quote(kEnv1))));
  Options o;
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", port);
  o.env = [proxy_url](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTPS_PROXY") return proxy_url;
    return std::nullopt;
  };
  StartSubscriber(o);
  sub_->SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return dispatcher_->Got().size() == 1; }));
  EXPECT_EQ(dispatcher_->Got()[0].env.Raw, kEnv1);
  std::string proxy_log = os::ReadFile(log_file, 1 << 20).value_or("");
  EXPECT_THAT(proxy_log, HasSubstr("CONNECT " + host + ":"));
  StopSubscriber();
}

// Quick failures of every kind wait 1, 2, 4, 8, 16 and then 30 s.
TEST(StreamBackoffTest, QuickFailuresDoubleUpToThirtySeconds) {
  struct Creds {
    std::string uuid;
    std::string token;
  };
  struct Case {
    std::string name;
    std::string gateway;  // "" = a closed port
    Creds creds;
    std::string app_server_url;
    std::string want_log;
  };
  const std::string closed = fmt::format("http://127.0.0.1:{}", FreePort());
  std::vector<Case> cases = {
      {"gateway down", closed, {"agent-1", "tok-1"}, "", "open stream: "},
      // Nothing to ask a token for: the stream waits without a call.
      {"identity cleared",
       closed,
       {"", ""},
       "",
       "execution stream paused: this machine is not "
       "registered with the web application"},
      {"cleartext gateway elsewhere",
       "http://192.0.2.1:9",
       {"agent-1", "tok-1"},
       "https://app.example",
       "refusing cleartext push gateway http://192.0.2.1:9"},
      // Not an address but a name, looked up like any other: it may lead anywhere.
      {"cleartext gateway at a name that starts like a loopback address",
       "http://127.0.0.1.5:9",
       {"agent-1", "tok-1"},
       "https://app.example",
       "refusing cleartext push gateway http://127.0.0.1.5:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto web_fake = fakes::FakeWebApp::Start().value();
    ASSERT_TRUE(web_fake->SetClientScenario(
        fmt::format(R"({{"agents": [{{"uuid": "agent-1", "token": "tok-1"}}],
                        "streaming": {{"gatewayUrl": {}}}}})",
                    Quote(c.gateway))));
    httpclient::Options ho;
    ho.wait = [](const Context&, SteadyClock::duration) { return true; };
    auto web = webapp::New(web_fake->URL(), std::make_shared<httpclient::Client>(std::move(ho)));
    Waits waits(7);
    Options o;
    o.sleep = [&](const Context& ctx, Duration d) { return waits.Sleep(ctx, d); };
    auto sink = std::make_shared<log::MemorySink>();
    StreamDeps deps{
        .log = log::Logger(log::LoggerOptions{
            .outputs = {{log::NewJsonEncoder(), sink, log::AtomicLevel(log::Level::kDebug)}}}),
        .web = web,
        .identity = std::make_shared<identity::FakeIdentity>(c.creds.uuid, c.creds.token),
        .app_server_url = c.app_server_url.empty() ? web_fake->URL() : c.app_server_url};
    auto sub =
        std::make_unique<Subscriber>(std::make_shared<RecordingDispatcher>(), std::move(deps), o);
    ASSERT_TRUE(sub->Start(Context::Background()));
    sub->SetEnabled(true);
    ASSERT_TRUE(Eventually([&] { return waits.Size() == 7; }));
    EXPECT_THAT(waits.Get(), ElementsAre(Ms(1000), Ms(2000), Ms(4000), Ms(8000), Ms(16000),
                                         Ms(30000), Ms(30000)));
    EXPECT_THAT(sink->Text(), HasSubstr(c.want_log));
    if (c.creds.uuid.empty()) {
      // Said once, and no call went out with an empty id.
      EXPECT_EQ(StreamTextOccurrences(sink->Text(), "execution stream paused"), 1u);
      EXPECT_THAT(sink->Text(), Not(HasSubstr("streaming token")));
      auto requests = web_fake->Requests();
      ASSERT_TRUE(requests);
      for (const auto& r : *requests) EXPECT_THAT(r.path, Not(HasSubstr("streaming-token")));
    }
    auto [ctx, cancel] = Context::Background().WithTimeout(20s);
    EXPECT_TRUE(sub->Stop(ctx));
    EXPECT_FALSE(ctx.Done());
  }
}

}  // namespace
}  // namespace corvalt::client::stream
