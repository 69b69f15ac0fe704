#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "agent/DebuggerEventService.pb.h"
#include "corvalt-agent/internal/debugger/cloud/control.h"
#include "corvalt-agent/internal/debugger/cloud/lease.h"
#include "corvalt-agent/internal/debugger/cloud/publisher.h"
#include "corvalt-agent/internal/debugger/cloud/transport.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/process.h"
#include "foundation/redis/testing/redis_server.h"
#include "models/DebuggerLaunchNotification.pb.h"
#include "models/ElementSearchNotificationDTO.pb.h"
#include "models/TestCaseResultNotificationDTO.pb.h"
#include "models/TestStepStatusNotificationDTO.pb.h"
#include "testing/support/eventually.h"

namespace corvalt::agent::debugger::cloud {
namespace {

using namespace std::chrono_literals;
using redis::testing::RedisServer;

constexpr char kPassword[] = "cloud-debug-pass";
constexpr char kSession[] = "tenant7#42";

Context Timeout(std::chrono::milliseconds d) { return Context::Background().WithTimeout(d).ctx; }

using testing::Eventually;

struct LogCapture {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{log::LoggerOptions{
      {{log::NewJsonEncoder({.caller = false}), sink, log::AtomicLevel(log::Level::kDebug)}}}};
  int Count(std::string_view msg) const {
    int n = 0;
    for (const auto& l : sink->Lines()) {
      if (l.find(fmt::format("\"msg\":\"{}\"", msg)) != std::string::npos) ++n;
    }
    return n;
  }
};

// A TLS redis-server with a password, a client for the component under test and one for looking.
class CloudDebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = net::testing::GenerateTestCerts();
    ASSERT_TRUE(certs);
    ca_pem_ = certs->ca_cert_pem;
    redis::testing::ServerOptions so;
    so.password = kPassword;
    so.tls = true;
    so.cert_pem = certs->cert_pem;
    so.key_pem = certs->key_pem;
    auto server = RedisServer::Start(so);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    settings_.Enabled = true;
    settings_.Host = "localhost";
    settings_.Port = server_->port();
    settings_.SSL = true;
    settings_.Password = kPassword;
    settings_.StreamMaxLen = 5000;
    rdb_ = NewClient(&settings_, logs_.logger, ca_pem_);
    ASSERT_TRUE(rdb_);
    look_ = NewClient(&settings_, log::Logger(), ca_pem_);
  }

  std::vector<redis::StreamEntry> Entries(std::string_view name) {
    auto r = look_->XRevRange(Timeout(5s), SessionKeyName(kSession, name), "+", "-", 1000);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    std::vector<redis::StreamEntry> out(r->rbegin(), r->rend());
    return out;
  }
  int64_t Ttl(const std::string& key) {
    auto r = look_->Do(Timeout(5s), {"TTL", key});
    return r ? r->integer : -100;
  }

  std::string ca_pem_;
  std::unique_ptr<RedisServer> server_;
  config::RedisConfig settings_;
  LogCapture logs_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<redis::Client> look_;
};

TEST(CloudTransportTest, ClientFromSettings) {
  struct Case {
    const char* name;
    bool enabled;
    std::string host;
    bool ssl;
    std::string password;
    bool want_client;
    bool want_clear_text_warning;
  };
  const Case cases[] = {
      {"disabled", false, "redis.internal", false, "", false, false},
      {"no host", true, "", false, "", false, false},
      {"loopback without tls", true, "127.0.0.1", false, "pw", true, false},
      {"localhost without tls", true, "localhost", false, "pw", true, false},
      {"localhost in capitals without tls", true, "LOCALHOST", false, "pw", true, false},
      {"ipv6 loopback without tls", true, "::1", false, "pw", true, false},
      {"bracketed ipv6 loopback without tls", true, "[::1]", false, "pw", true, false},
      // Names are looked up: one that starts like a loopback address may lead anywhere.
      {"name starting with 127. without tls", true, "127.evil.example", false, "pw", true, true},
      {"name starting with a loopback address without tls", true, "127.0.0.1.example", false, "pw",
       true, true},
      {"remote with tls", true, "redis.internal", true, "pw", true, false},
      {"remote without tls", true, "redis.internal", false, "pw", true, true},
      {"remote without password", true, "redis.internal", false, "", true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    config::RedisConfig s{tc.enabled, tc.host, 6379, tc.ssl, tc.password, 5000};
    auto c = NewClient(&s, logs.logger);
    EXPECT_EQ(c != nullptr, tc.want_client);
    EXPECT_EQ(logs.Count("cloud debug: redis disabled; no cloud transport"),
              tc.want_client ? 0 : 1);
    EXPECT_EQ(logs.Count("cloud debug: redis password is sent without TLS"),
              tc.want_clear_text_warning ? 1 : 0);
    if (!tc.password.empty()) {
      EXPECT_EQ(logs.sink->Text().find(tc.password + "\""), std::string::npos);
    }
  }
  LogCapture logs;
  EXPECT_FALSE(NewClient(nullptr, logs.logger));
  auto st = Ping(Context::Background(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "redis client not configured");
}

TEST_F(CloudDebugTest, PingFaults) {
  EXPECT_TRUE(Ping(Timeout(10s), rdb_.get()));

  config::RedisConfig wrong = settings_;
  wrong.Password = "not-the-password";
  auto st = Ping(Timeout(10s), NewClient(&wrong, log::Logger(), ca_pem_).get());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("redis ping: ")) << st.error().Message();
  EXPECT_NE(st.error().Message().find("WRONGPASS"), std::string::npos);
  EXPECT_EQ(st.error().Message().find("not-the-password"), std::string::npos);

  auto other = net::testing::GenerateTestCerts();
  st = Ping(Timeout(10s), NewClient(&settings_, log::Logger(), other->ca_cert_pem).get());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("certificate verify failed"), std::string::npos)
      << st.error().Message();
}

TEST_F(CloudDebugTest, PublisherWritesEachChannelInOrder) {
  RedisPublisher pub(Context::Background(), rdb_, kSession, 5000, logs_.logger);
  proto::DebuggerLaunchNotification launch;
  launch.set_from("agent");
  launch.set_iscloudflag(true);
  pub.PublishLaunch(launch);
  std::vector<std::string> want_steps;
  for (int i = 1; i <= 20; ++i) {
    proto::TestStepStatusNotificationDTO step;
    step.set_testcaseid(i);
    want_steps.push_back(step.SerializeAsString());
    pub.PublishStep(step);
  }
  proto::TestCaseResultNotificationDTO c;
  c.set_from("case-9");
  pub.PublishCase(c);
  proto::ElementSearchNotificationDTO e;
  pub.PublishElement(e);
  pub.PublishCase(static_cast<const proto::TestCaseResultNotificationDTO*>(nullptr));
  pub.Close();  // drains what is still queued

  auto launches = Entries(kLaunch);
  ASSERT_EQ(launches.size(), 1u);
  ASSERT_EQ(launches[0].fields.size(), 1u);
  EXPECT_EQ(launches[0].fields[0].first, "data");
  proto::DebuggerLaunchNotification got;
  ASSERT_TRUE(got.ParseFromString(launches[0].fields[0].second));
  EXPECT_EQ(got.from(), "agent");
  EXPECT_TRUE(got.iscloudflag());
  auto steps = Entries(kSteps);
  ASSERT_EQ(steps.size(), want_steps.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(*steps[i].Field("data"), want_steps[i]);
  EXPECT_EQ(Entries(kCases).size(), 1u);
  EXPECT_EQ(Entries(kElements).size(), 1u);  // an empty message is still a notification
  EXPECT_EQ(logs_.Count("XADD failed"), 0);
}

// The shape of the debugger's publisher interface.
class FourOps {
 public:
  virtual ~FourOps() = default;
  virtual void PublishCase(const proto::TestCaseResultNotificationDTO& n) = 0;
  virtual void PublishElement(const proto::ElementSearchNotificationDTO& n) = 0;
  virtual void PublishLaunch(const proto::DebuggerLaunchNotification& n) = 0;
  virtual void PublishStep(const proto::TestStepStatusNotificationDTO& n) = 0;
};

TEST_F(CloudDebugTest, PublisherBehindTheDebuggerInterface) {
  std::shared_ptr<RedisPublisher> pub =
      NewRedisPublisher(Context::Background(), rdb_, kSession, 5000, logs_.logger);
  std::shared_ptr<FourOps> ops = std::make_shared<PublisherAs<FourOps>>(pub);
  ops->PublishLaunch(proto::DebuggerLaunchNotification());
  ops->PublishStep(proto::TestStepStatusNotificationDTO());
  ops->PublishCase(proto::TestCaseResultNotificationDTO());
  ops->PublishElement(proto::ElementSearchNotificationDTO());
  pub->Close();
  for (auto name : {kLaunch, kSteps, kCases, kElements}) EXPECT_EQ(Entries(name).size(), 1u);
}

TEST_F(CloudDebugTest, PublisherWithoutClientDoesNothing) {
  RedisPublisher pub(Context::Background(), nullptr, kSession, 5000, logs_.logger);
  pub.PublishStep(proto::TestStepStatusNotificationDTO());
  pub.Close();
  pub.Close();
  EXPECT_TRUE(logs_.sink->Text().empty());
}

TEST_F(CloudDebugTest, PublisherRetriesOnlyTheNewestFailedCase) {
  PublisherOptions o;
  o.retry_interval = 200ms;
  RedisPublisher pub(Context::Background(), rdb_, kSession, 5000, logs_.logger, o);
  ASSERT_TRUE(server_->Stop());
  proto::TestCaseResultNotificationDTO older, newer;
  older.set_from("older");
  newer.set_from("newer");
  pub.PublishCase(older);
  ASSERT_TRUE(Eventually([&] { return logs_.Count("XADD failed") >= 1; }));
  pub.PublishCase(newer);
  pub.PublishStep(proto::TestStepStatusNotificationDTO());  // lost: steps are not retried
  ASSERT_TRUE(Eventually([&] { return logs_.Count("XADD failed") >= 3; }));
  ASSERT_TRUE(server_->Restart());
  ASSERT_TRUE(Eventually([&] { return Entries(kCases).size() == 1; }));
  std::this_thread::sleep_for(600ms);  // further ticks must not write anything again
  auto cases = Entries(kCases);
  ASSERT_EQ(cases.size(), 1u);
  EXPECT_EQ(*cases[0].Field("data"), newer.SerializeAsString());
  EXPECT_TRUE(Entries(kSteps).empty());
  pub.Close();
}

TEST_F(CloudDebugTest, PublisherDropsWhenQueueIsFull) {
  PublisherOptions o;
  o.queue_slots = 2;
  ASSERT_TRUE(server_->Stop());
  RedisPublisher pub(Context::Background(), rdb_, kSession, 5000, logs_.logger, o);
  for (int i = 0; i < 200; ++i) pub.PublishStep(proto::TestStepStatusNotificationDTO());
  pub.Close();
  EXPECT_GE(logs_.Count("cloud debug publish buffer full, dropping event"), 1);
}

TEST_F(CloudDebugTest, PublisherCancelledByRunLosesQueue) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  RedisPublisher pub(ctx, rdb_, kSession, 5000, logs_.logger);
  cancel();
  for (int i = 0; i < 5; ++i) pub.PublishStep(proto::TestStepStatusNotificationDTO());
  pub.Close();  // bounded: the writer has ended already
  EXPECT_TRUE(Entries(kSteps).empty());
}

TEST_F(CloudDebugTest, LeaseHoldsKeysWithExpiry) {
  LeaseOptions o;
  o.renew_interval = 100ms;
  // A stream that exists before the start gets its expiry at once; one made later at the next
  // renewal.
  ASSERT_TRUE(look_->XAdd(Timeout(5s), SessionKeyName(kSession, kSteps), 0, {{"data", "x"}}));
  Lease lease(rdb_, kSession, "pod-a", logs_.logger, o);
  lease.Start(Context::Background());
  std::string owner = SessionKeyName(kSession, kOwner);
  auto v = look_->Do(Timeout(5s), {"GET", owner});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->str, "pod-a");  // set before Start returned
  EXPECT_GT(Ttl(owner), 0);
  EXPECT_LE(Ttl(owner), 30);
  EXPECT_GT(Ttl(SessionKeyName(kSession, kSteps)), 0);
  ASSERT_TRUE(look_->XAdd(Timeout(5s), SessionKeyName(kSession, kCases), 0, {{"data", "x"}}));
  EXPECT_TRUE(Eventually([&] { return Ttl(SessionKeyName(kSession, kCases)) > 0; }));
  lease.Stop();
  lease.Stop();
}

TEST_F(CloudDebugTest, LeaseReleaseDeletesOnlyOwnSession) {
  struct Case {
    const char* name;
    std::string owner_at_stop;  // empty: the owner key is gone
    bool want_deleted;
  };
  const Case cases[] = {
      {"own session", "pod-a", true},
      {"owner expired", "", true},
      {"taken over by another pod", "pod-b", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Lease lease(rdb_, kSession, "pod-a", logs_.logger);
    lease.Start(Context::Background());
    for (auto name : {kLaunch, kSteps, kCases, kElements, kControl}) {
      ASSERT_TRUE(look_->XAdd(Timeout(5s), SessionKeyName(kSession, name), 0, {{"data", "x"}}));
    }
    std::string owner = SessionKeyName(kSession, kOwner);
    if (tc.owner_at_stop.empty()) {
      ASSERT_TRUE(look_->Do(Timeout(5s), {"DEL", owner}));
    } else {
      ASSERT_TRUE(look_->SetEx(Timeout(5s), owner, tc.owner_at_stop, 30s));
    }
    lease.Stop();
    auto n = look_->Do(Timeout(5s), {"KEYS", "debug:sess:*"});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->elements.size(), tc.want_deleted ? 0u : 6u);
    EXPECT_EQ(logs_.Count("session key cleanup failed"), 0);
    look_->Do(Timeout(5s), {"FLUSHALL"});
  }
}

TEST_F(CloudDebugTest, LeaseReportsCleanupFailure) {
  Lease lease(rdb_, kSession, "pod-a", logs_.logger);
  lease.Start(Context::Background());
  ASSERT_TRUE(server_->Stop());
  lease.Stop();
  EXPECT_EQ(logs_.Count("session key cleanup failed"), 1);
}

TEST(CloudControlNumberTest, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"0", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-99999999999999999999", kMin},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"1_000", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(ParseNumberField(text), want) << text;
  }
}

// Records the commands it receives; ready once Ready() is called.
class FakeBridge : public ControlHandler {
 public:
  struct Call {
    std::string op;
    std::string detail;
  };
  void Ready() {
    std::lock_guard lock(mu_);
    ready_ = true;
    cv_.notify_all();
  }
  bool WaitReady(const Context& ctx) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    while (!ready_ && !ctx.Done()) cv_.wait_for(lock, 5ms);
    --waiting_;
    return ready_;
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  Response Record(std::string op, std::string detail = {}) {
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(op), std::move(detail)});
    proto::DebuggerEventResponse r;
    if (calls_.back().op == "pause") {
      r.set_result(proto::FAILURE);
      r.set_message("no active debug session");
    }
    if (calls_.back().op == "rerun") return Fail(Error::New("debug control: boom"));
    return r;
  }
  Response HandleDetachAction(const Context&, const proto::DetachEventRequest&) override {
    return Record("detach");
  }
  Response HandleElementSearchAction(const Context&,
                                     const proto::ElementSearchRequest& r) override {
    return Record("element-search", r.locatortype() + "|" + r.definition());
  }
  Response HandleInsertDebugPointAction(const Context&,
                                        const proto::InsertDebugPointRequest& r) override {
    return Record("insert", std::to_string(r.newdebugpoint()));
  }
  Response HandleOnDemandPauseAction(const Context&) override { return Record("pause"); }
  Response HandleRerunAction(const Context&) override { return Record("rerun"); }
  Response HandleRestartSession(const Context&) override { return Record("restart"); }
  Response HandleResumeAction(const Context&, const proto::ResumeEventRequest&) override {
    return Record("resume");
  }
  Response HandleResumeRemoveDebugPointAction(const Context&) override {
    return Record("resume-clear");
  }
  Response HandleRunFromHereAction(const Context&, const proto::RunFromHereRequest& r) override {
    return Record("run-from-here", std::to_string(r.target_step_id()) + "/" +
                                       std::to_string(r.forward_step_count()));
  }
  Response HandleRunThisStepAction(const Context&) override { return Record("run-this-step"); }
  Response HandleRunTillDebugPointAction(const Context&,
                                         const proto::RunTillDebugPointRequest& r) override {
    return Record("run-till", std::to_string(r.newdebugpoint()));
  }
  Response HandleSkipOverAction(const Context&, const proto::SkipOverRequest&) override {
    return Record("skip-over");
  }
  Response HandleStepOverAction(const Context&, const proto::StepOverRequest&) override {
    return Record("step-over");
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  int waiting_ = 0;
  std::vector<Call> calls_;
};

// A bridge with plain replies, as the debugger's own is: reached through BridgeControl.
struct PlainBridge {
  using R = proto::DebuggerEventResponse;
  std::atomic<int> resumes{0};
  R HandleDetachAction(const Context&, const proto::DetachEventRequest&) { return {}; }
  R HandleElementSearchAction(const Context&, const proto::ElementSearchRequest&) { return {}; }
  R HandleInsertDebugPointAction(const Context&, const proto::InsertDebugPointRequest&) {
    return {};
  }
  R HandleOnDemandPauseAction(const Context&) { return {}; }
  R HandleRerunAction(const Context&) { return {}; }
  R HandleRestartSession(const Context&) { return {}; }
  R HandleResumeAction(const Context&, const proto::ResumeEventRequest&) {
    ++resumes;
    return {};
  }
  R HandleResumeRemoveDebugPointAction(const Context&) { return {}; }
  R HandleRunFromHereAction(const Context&, const proto::RunFromHereRequest&) { return {}; }
  R HandleRunThisStepAction(const Context&) { return {}; }
  R HandleRunTillDebugPointAction(const Context&, const proto::RunTillDebugPointRequest&) {
    return {};
  }
  R HandleSkipOverAction(const Context&, const proto::SkipOverRequest&) { return {}; }
  R HandleStepOverAction(const Context&, const proto::StepOverRequest&) { return {}; }
  bool WaitReady(const Context&) { return true; }
};

class CloudControlTest : public CloudDebugTest {
 protected:
  void Send(std::vector<std::pair<std::string, std::string>> fields) {
    ASSERT_TRUE(look_->XAdd(Timeout(5s), SessionKeyName(kSession, kControl), 0, fields));
  }
  ControlOptions Fast() {
    ControlOptions o;
    o.block = 100ms;
    o.error_pause = 50ms;
    return o;
  }
  FakeBridge bridge_;
};

TEST_F(CloudControlTest, SkipsOldCommandsAndMapsFields) {
  Send({{"action", "resume"}});  // before the start: not for this agent
  bridge_.Ready();
  ControlConsumer consumer(rdb_, kSession, &bridge_, logs_.logger, Fast());
  consumer.Start(Context::Background());
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string op;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{{"action", "run-from-here"}, {"target_step_id", "42"}}, "run-from-here", "42/0"},
      {{{"action", "run-from-here"}, {"target_step_id", "7"}, {"forward_step_count", "4294967299"}},
       "run-from-here",
       "7/3"},  // cut to 32 bits
      {{{"action", "element-search"}, {"locator_type", "xpath"}, {"definition", "//a"}},
       "element-search",
       "xpath|//a"},
      {{{"action", "element-search"}}, "element-search", "|"},
      {{{"action", "insert-debug-point"}, {"debug_point", "15"}}, "insert", "15"},
      {{{"action", "run-till-debug-point"}, {"debug_point", "-3"}}, "run-till", "-3"},
      {{{"action", "skip-over"}}, "skip-over", ""},
      {{{"action", "step-over"}}, "step-over", ""},
      {{{"action", "resume-clear-breakpoint"}}, "resume-clear", ""},
      {{{"action", "run-this-step"}}, "run-this-step", ""},
      {{{"action", "restart"}}, "restart", ""},
      {{{"action", "detach"}}, "detach", ""},
  };
  // One at a time: several running commands may finish in any order.
  for (size_t i = 0; i < cases.size(); ++i) {
    Send(cases[i].fields);
    ASSERT_TRUE(Eventually([&] { return bridge_.Calls().size() == i + 1; })) << i;
    EXPECT_EQ(bridge_.Calls()[i].op, cases[i].op);
    EXPECT_EQ(bridge_.Calls()[i].detail, cases[i].detail);
  }
  consumer.Stop();
}

TEST_F(CloudControlTest, RefusedIgnoredFailedAndRejectedCommands) {
  bridge_.Ready();
  ControlConsumer consumer(rdb_, kSession, &bridge_, logs_.logger, Fast());
  consumer.Start(Context::Background());
  Send({{"action", "insert-debug-point"}, {"debug_point", "abc"}});
  Send({{"action", "run-till-debug-point"}});
  Send({{"action", "jump"}});
  Send({{"other", "x"}});
  Send({{"action", "pause"}});
  Send({{"action", "rerun"}});
  ASSERT_TRUE(Eventually([&] {
    return logs_.Count("control rejected") == 1 && logs_.Count("control handler failed") == 1 &&
           logs_.Count("ignoring control action") == 2 &&
           logs_.Count("control refused; debug_point is not a number") == 2;
  }));
  consumer.Stop();
  auto calls = bridge_.Calls();
  ASSERT_EQ(calls.size(), 2u);  // pause and rerun; the refused ones never reach the bridge
}

TEST_F(CloudControlTest, CommandsWaitForReadinessFourAtATime) {
  ControlOptions o = Fast();
  ControlConsumer consumer(rdb_, kSession, &bridge_, logs_.logger, o);
  consumer.Start(Context::Background());
  for (int i = 0; i < 5; ++i) Send({{"action", "resume"}});
  ASSERT_TRUE(Eventually([&] { return bridge_.Waiting() == 4; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bridge_.Waiting(), 4);  // the fifth waits for a slot
  bridge_.Ready();
  EXPECT_TRUE(Eventually([&] { return bridge_.Calls().size() == 5; }));
  consumer.Stop();
}

TEST_F(CloudControlTest, DroppedWhenNeverReady) {
  ControlOptions o = Fast();
  o.ready_wait = 100ms;
  ControlConsumer consumer(rdb_, kSession, &bridge_, logs_.logger, o);
  consumer.Start(Context::Background());
  Send({{"action", "resume"}});
  ASSERT_TRUE(Eventually(
      [&] { return logs_.Count("control dropped; debug session never became ready") == 1; }));
  consumer.Stop();
  EXPECT_TRUE(bridge_.Calls().empty());
}

TEST_F(CloudControlTest, StopEndsWaitingCommandsPromptly) {
  ControlConsumer consumer(rdb_, kSession, &bridge_, logs_.logger, Fast());
  consumer.Start(Context::Background());
  for (int i = 0; i < 6; ++i) Send({{"action", "resume"}});
  ASSERT_TRUE(Eventually([&] { return bridge_.Waiting() == 4; }));
  consumer.Stop();  // the 45 s readiness waits end with the consumer's context
  EXPECT_TRUE(bridge_.Calls().empty());
}

TEST_F(CloudControlTest, SeedFailureIsWarnedAndReadingGoesOn) {
  Send({{"action", "skip-over"}});
  bridge_.Ready();
  config::RedisConfig wrong = settings_;
  wrong.Password = "wrong";
  ControlConsumer consumer(NewClient(&wrong, log::Logger(), ca_pem_), kSession, &bridge_,
                           logs_.logger, Fast());
  consumer.Start(Context::Background());
  EXPECT_EQ(logs_.Count("control stream seed failed; replaying from the start"), 1);
  ASSERT_TRUE(Eventually([&] { return logs_.Count("control XREAD failed") >= 1; }));
  consumer.Stop();
}

// The whole transport against a server that restarts in the middle of the session.
TEST_F(CloudControlTest, PublisherAndConsumerRecoverFromServerRestart) {
  bridge_.Ready();
  RedisPublisher pub(Context::Background(), rdb_, kSession, 5000, logs_.logger);
  LeaseOptions lo;
  lo.renew_interval = 100ms;
  Lease lease(rdb_, kSession, "pod-a", logs_.logger, lo);
  lease.Start(Context::Background());
  ControlConsumer consumer(rdb_, kSession, &bridge_, logs_.logger, Fast());
  consumer.Start(Context::Background());
  Send({{"action", "step-over"}});
  ASSERT_TRUE(Eventually([&] { return bridge_.Calls().size() == 1; }));

  ASSERT_TRUE(server_->Restart());
  // The lease puts the owner back; the consumer reads on after its pause.
  ASSERT_TRUE(Eventually([&] {
    auto v = look_->Do(Timeout(2s), {"GET", SessionKeyName(kSession, kOwner)});
    return v && v->str == "pod-a";
  }));
  pub.PublishStep(proto::TestStepStatusNotificationDTO());
  ASSERT_TRUE(Eventually([&] { return Entries(kSteps).size() == 1; }));
  Send({{"action", "resume"}});
  ASSERT_TRUE(Eventually([&] { return bridge_.Calls().size() == 2; }));
  EXPECT_EQ(bridge_.Calls()[1].op, "resume");

  consumer.Stop();
  pub.Close();
  lease.Stop();
  auto n = look_->Do(Timeout(5s), {"KEYS", "debug:sess:*"});
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->elements.empty());
}

TEST_F(CloudControlTest, ForwardsToABridgeWithPlainReplies) {
  auto bridge = std::make_shared<PlainBridge>();
  BridgeControl<PlainBridge> forwarder(bridge);
  ControlConsumer consumer(rdb_, kSession, &forwarder, logs_.logger, Fast());
  consumer.Start(Context::Background());
  Send({{"action", "resume"}});
  EXPECT_TRUE(Eventually([&] { return bridge->resumes.load() == 1; }));
  consumer.Stop();
}

// A server that accepts connections (through the listen backlog) and never answers: every wait
// of the transport must still end, through its own limits or the teardown's cancellation.
TEST(CloudTeardownTest, SilentServerNeverHoldsUpTeardown) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(
      io, {boost::asio::ip::make_address("127.0.0.1"), 0});  // listening, never accepting
  config::RedisConfig s{true, "127.0.0.1", silent.local_endpoint().port(), false, "", 5000};
  LogCapture logs;
  auto rdb = NewClient(&s, logs.logger);
  ASSERT_TRUE(rdb);

  PublisherOptions po;
  po.close_wait = 200ms;  // the 5 s write in flight is cancelled after this
  RedisPublisher pub(Context::Background(), rdb, kSession, 5000, logs.logger, po);
  for (int i = 0; i < 3; ++i) pub.PublishStep(proto::TestStepStatusNotificationDTO());

  LeaseOptions lo;
  lo.renew_timeout = 200ms;
  lo.cleanup_timeout = 200ms;
  Lease lease(rdb, kSession, "pod-a", logs.logger, lo);
  lease.Start(Context::Background());  // the first renewal ends at its limit
  EXPECT_EQ(logs.Count("lease renew failed"), 1);

  FakeBridge bridge;
  ControlOptions co;
  co.seed_timeout = 200ms;
  ControlConsumer consumer(rdb, kSession, &bridge, logs.logger, co);
  consumer.Start(Context::Background());
  EXPECT_EQ(logs.Count("control stream seed failed; replaying from the start"), 1);

  consumer.Stop();  // cancels the XREAD that waits on the silent server
  pub.Close();
  lease.Stop();
  EXPECT_EQ(logs.Count("session key cleanup failed"), 1);
  rdb->Close();
}

// The other side as the platform's tools see it: redis-cli over TLS with the password.
TEST_F(CloudControlTest, RedisCliSeesNoticesAndReachesTheConsumer) {
  std::string ca_file = server_->dir() + "/ca.pem";
  {
    std::ofstream f(ca_file);
    f << ca_pem_;
  }
  auto cli = [&](std::vector<std::string> args) -> std::string {
    os::ProcessOptions po;
    po.program = "redis-cli";
    po.args = {
        "--tls", "--cacert", ca_file, "-h", "localhost", "-p", std::to_string(server_->port())};
    po.args.insert(po.args.end(), args.begin(), args.end());
    po.env = {std::string("REDISCLI_AUTH=") + kPassword};  // not on the command line
    po.stdout_mode = os::Stdio::kPipe;
    po.stderr_mode = os::Stdio::kNull;
    auto p = os::Process::Start(po);
    EXPECT_TRUE(p);
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = (*p)->Stdout()->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    auto st = (*p)->WaitFor(10s);
    EXPECT_TRUE(st && *st && (*st)->Success());
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  };
  bridge_.Ready();
  RedisPublisher pub(Context::Background(), rdb_, kSession, 5000, logs_.logger);
  Lease lease(rdb_, kSession, "pod-a", logs_.logger);
  lease.Start(Context::Background());
  ControlConsumer consumer(rdb_, kSession, &bridge_, logs_.logger, Fast());
  consumer.Start(Context::Background());

  proto::DebuggerLaunchNotification launch;
  launch.set_from("agent");
  pub.PublishLaunch(launch);
  ASSERT_TRUE(Eventually([&] { return cli({"XLEN", SessionKeyName(kSession, kLaunch)}) == "1"; }));
  auto ttl = std::stoll(cli({"TTL", SessionKeyName(kSession, kOwner)}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 30);

  cli({"XADD", SessionKeyName(kSession, kControl), "*", "action", "run-from-here", "target_step_id",
       "42"});
  ASSERT_TRUE(Eventually([&] { return bridge_.Calls().size() == 1; }));
  EXPECT_EQ(bridge_.Calls()[0].op, "run-from-here");
  EXPECT_EQ(bridge_.Calls()[0].detail, "42/0");

  consumer.Stop();
  pub.Close();
  lease.Stop();
  EXPECT_EQ(cli({"EXISTS", SessionKeyName(kSession, kLaunch), SessionKeyName(kSession, kOwner)}),
            "0");
}

}  // namespace
}  // namespace corvalt::agent::debugger::cloud
