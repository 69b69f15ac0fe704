// The WinAppDriver module with a fake driver (testing/fakes/windriver) installed where the
// provisioning puts WinAppDriver.
#include "corvalt-client/internal/winappdriver/winappdriver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/json/nlohmann.h"
#include "foundation/net/server.h"
#include "foundation/os/process.h"
#include "testing/support/captured_log.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"

namespace corvalt::client::winappdriver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class WinAppDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = Module::Program(root_.path());
    fs::create_directories(fs::path(bin).parent_path());
    std::ofstream(bin) << "#!/bin/sh\nexec node '"
                       << testing::SourcePath("testing/fakes/windriver/fake-windriver.mjs")
                       << "' \"$@\"\n";
    ::chmod(bin.c_str(), 0755);
    setenv("FAKE_DRIVER_DIR", state_.path().c_str(), 1);
    port_ = testing::UnusedFixedPort();
    ASSERT_NE(port_, 0);
  }
  // A module whose health deadline runs on a clock that each health wait moves by its length.
  std::unique_ptr<Module> Make(bool started = true) {
    Options o;
    o.wait = [this](const Context& ctx, std::chrono::nanoseconds d) {
      std::this_thread::sleep_for(2ms);
      if (move_clock_) {
        std::lock_guard lock(mu_);
        now_ += d;
      }
      return !ctx.Done();
    };
    o.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    config::Config cfg;
    cfg.WinAppDriverPort = port_;
    cfg.RootDir = root_.path();
    auto m = std::make_unique<Module>(cfg, log_.logger, std::move(o));
    if (started) {
      EXPECT_TRUE(m->Start(Context::Background()));
    }
    return m;
  }
  std::vector<nlohmann::json> Starts() const {
    std::ifstream in(state_.path() + "/starts.jsonl");
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  testing::TempDir root_;
  testing::TempDir state_;
  testing::CapturedLog log_;
  int port_ = 0;
  bool move_clock_ = false;
  std::mutex mu_;
  SteadyTime now_ = SteadyClock::now();
};

TEST_F(WinAppDriverTest, NotStartedRefuses) {
  auto m = Make(/*started=*/false);
  auto r = m->StartForRun(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "winappdriver not initialized");
}

TEST_F(WinAppDriverTest, AFreeConfiguredPortIsUsedAndStoppingTwiceIsHarmless) {
  auto m = Make();
  auto r = m->StartForRun(Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->URL(), "http://127.0.0.1:" + std::to_string(port_));
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], nlohmann::json({"127.0.0.1", std::to_string(port_)}));
  EXPECT_EQ(log_.Count("winappdriver preferred port busy; using fallback"), 0u);
  EXPECT_EQ(log_.Count("winappdriver reachable"), 1u);
  const int pid = starts[0]["pid"];
  r->release();
  r->release();
  EXPECT_FALSE(os::ProcessExists(pid));
}

TEST_F(WinAppDriverTest, ABusyConfiguredPortGivesAFallback) {
  auto held = net::Listener::Listen("127.0.0.1", port_);
  ASSERT_TRUE(held);
  auto m = Make();
  auto r = m->StartForRun(Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  auto busy = log_.Entries("winappdriver preferred port busy; using fallback");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0]["preferred"], port_);
  const int port = busy[0]["port"];
  EXPECT_NE(port, port_);
  EXPECT_EQ(r->URL(), "http://127.0.0.1:" + std::to_string(port));
  r->release();
}

TEST_F(WinAppDriverTest, ADriverThatNeverListensIsReportedAndLeavesNoProcess) {
  std::ofstream(state_.path() + "/mode") << "silent";
  move_clock_ = true;
  auto m = Make();
  auto r = m->StartForRun(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "winappdriver not reachable at 127.0.0.1:" +
                                     std::to_string(port_) + ": context deadline exceeded");
  for (const auto& s : Starts()) EXPECT_FALSE(os::ProcessExists(s["pid"])) << s.dump();
}

TEST_F(WinAppDriverTest, TheCallersCancellationEndsTheWait) {
  std::ofstream(state_.path() + "/mode") << "silent";
  auto m = Make();
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 3000 && Starts().empty(); ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto r = m->StartForRun(ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "winappdriver not reachable at 127.0.0.1:" +
                                     std::to_string(port_) + ": context canceled");
  for (const auto& s : Starts()) EXPECT_FALSE(os::ProcessExists(s["pid"])) << s.dump();
}

}  // namespace
}  // namespace corvalt::client::winappdriver
