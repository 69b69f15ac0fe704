#include "corvalt-client/internal/ios/tunneld.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "foundation/net/server.h"
#include "testing/fakes/ios/fake_ios.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/stepped_timer.h"

namespace corvalt::client::ios {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using testing::Eventually;

json Lines(const std::string& text, double sleep = 0, bool hold = false) {
  return {{"out", json::array({json::array({"stdout", text})})}, {"sleep", sleep}, {"hold", hold}};
}

class TunneldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.DataDir = data_.path();
    options_.agent_port = testing::UnusedFixedPort();
    options_.sudo_uid = [] { return std::optional<std::string>(); };
    options_.timer = stepped_.timer;
  }
  void TearDown() override {
    if (tunnel_) (void)tunnel_->Stop(Context::Background());
  }
  void StartTunnel() {
    tunnel_ = std::make_shared<Tunneld>(*NewCLI(fake_.Root()), cfg_, log_.logger, options_);
    ASSERT_TRUE(tunnel_->Start(Context::Background()).has_value());
  }
  testing::FakeIOS fake_;
  testing::TempDir data_;
  testing::CapturedLog log_;
  config::Config cfg_;
  Tunneld::Options options_;
  testing::SteppedTimer stepped_;
  std::shared_ptr<Tunneld> tunnel_;
};

TEST_F(TunneldTest, CommandLineFollowsSudo) {
  const std::string records = data_.path() + "/ios-pair-records";
  EXPECT_EQ(Tunneld::TunnelArgs(false, records),
            (std::vector<std::string>{"tunnel", "start", "--userspace", "--pair-record-path",
                                      records, "-v"}));
  options_.sudo_uid = [] { return std::optional<std::string>("0"); };
  fake_.SetRules({{{"match", "ios tunnel start *"}, {"seq", {Lines("", 0, true)}}}});
  StartTunnel();
  ASSERT_TRUE(Eventually([&] { return fake_.CallsOf("ios tunnel start").size() == 1; }));
  EXPECT_EQ(fake_.CallsOf("ios tunnel start")[0],
            (std::vector<std::string>{"tunnel", "start", "--pair-record-path", records, "-v"}));
  EXPECT_TRUE(std::filesystem::is_directory(records));
  auto starting = log_.Entries("ios tunnel starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0]["sudo"], true);
}

TEST_F(TunneldTest, RunningAgentIsStoppedAndWaitedForThenStartedAnyway) {
  auto agent = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(agent.has_value());
  options_.agent_port = agent->Port();
  std::atomic<int> pauses = 0;  // counted on the tunnel's thread
  options_.pause = [&](const Context& ctx, SteadyClock::duration d) {
    EXPECT_EQ(d, kAgentCheckPause);
    ++pauses;
    return !ctx.Done();
  };
  fake_.SetRules({{{"match", "ios tunnel stopagent"}, {"seq", {Lines("no agent here\n", 0)}}},
                  {{"match", "ios tunnel start *"}, {"seq", {Lines("", 0, true)}}}});
  StartTunnel();
  ASSERT_TRUE(Eventually([&] { return fake_.CallsOf("ios tunnel start").size() == 1; }));
  EXPECT_EQ(pauses.load(), kAgentChecks);
  EXPECT_EQ(fake_.CallsOf("ios tunnel stopagent").size(), 1u);
  auto running = log_.Entries("a go-ios tunnel agent is already running; stopping it");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["port"], agent->Port());
  EXPECT_EQ(log_.Count("go-ios tunnel agent is still running; starting anyway"), 1u);
  EXPECT_EQ(log_.Count("ios tunnel starting"), 1u);
}

TEST_F(TunneldTest, ShortLivesBackOffLongerAndAHealthyLifeResetsTheBackOff) {
  // Only the fourth process lives past the healthy mark; the others end at once.
  const json short_life = Lines("{\"level\":\"fatal\",\"msg\":\"no usbmux\"}\n");
  const json long_life = Lines("{\"level\":\"warning\"}\nplain text\n", 0, true);
  fake_.SetRules({{{"match", "ios tunnel start *"},
                   {"seq", {short_life, short_life, short_life, long_life, short_life}}}});
  stepped_.clock->PassWaits(3);
  StartTunnel();
  ASSERT_TRUE(Eventually([&] { return log_.Count("ios tunnel output") == 2; }))
      << log_.sink->Text();
  EXPECT_FALSE(tunnel_->Healthy());
  stepped_.clock->Advance(kTunnelHealthyAfter - 1ms);
  EXPECT_FALSE(tunnel_->Healthy());
  stepped_.clock->Advance(1ms);
  EXPECT_TRUE(tunnel_->Healthy());
  // Its end is followed by the shortest wait, which passes; the fifth ends at once again.
  stepped_.clock->PassWaits(1);
  ASSERT_EQ(::kill(fake_.Calls().back()["pid"].get<int>(), SIGTERM), 0);
  EXPECT_EQ(stepped_.Waits(5), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 2s, 4s}));
  EXPECT_FALSE(tunnel_->Healthy());
  EXPECT_EQ(log_.Count("ios tunnel exited; restarting"), 5u);
  EXPECT_EQ(log_.Count("ios tunnel"), 4u);  // the fatal lines
  std::vector<std::string> debug;
  for (const auto& e : log_.Entries("ios tunnel output")) {
    EXPECT_EQ(e["level"], "debug");
    debug.push_back(e["line"]);
  }
  EXPECT_EQ(debug, (std::vector<std::string>{"{\"level\":\"warning\"}", "plain text"}));
}

TEST_F(TunneldTest, StopInTheFirstSecondKillsWithoutARestart) {
  fake_.SetRules({{{"match", "ios tunnel start *"}, {"seq", {Lines("up\n", 0, true)}}}});
  StartTunnel();
  ASSERT_TRUE(Eventually([&] { return log_.Count("ios tunnel output") == 1; }));
  const int pid = fake_.Calls().back()["pid"].get<int>();
  auto start = SteadyClock::now();
  ASSERT_TRUE(tunnel_->Stop(Context::Background()).has_value());
  tunnel_.reset();
  EXPECT_LT(SteadyClock::now() - start, 5s);
  EXPECT_FALSE(os::ProcessExists(pid));
  EXPECT_EQ(log_.Count("ios tunnel exited; restarting"), 0u);
  EXPECT_TRUE(stepped_.clock->Waits().empty());
}

}  // namespace
}  // namespace corvalt::client::ios
