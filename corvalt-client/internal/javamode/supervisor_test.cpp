/*
 * Runs the real supervision loop on a thread of its own, with short shell scripts in the agent's
 * place and a stepped timer under the back-off waits. The tests send commands through the
 * controller and its one-slot channel, then judge by the log, the recorded waits and the process
 * ids. Start comes first in a test, because it sets the cancel function and the future that
 * EndSupervision uses.
 */
#include "corvalt-client/internal/javamode/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/run_program.h"
#include "testing/support/stepped_timer.h"

namespace corvalt::client::javamode {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

using testing::Eventually;

class JavaSupervisorTest : public ::testing::Test {
 protected:
  void Start(const std::string& script) {
    opts_.process.program = "sh";
    opts_.process.args = {"-c", script};
    opts_.timer = stepped_.timer;
    opts_.stop_grace = 5s;
    auto run = Context::Background().WithCancel();
    cancel_ = run.cancel;
    ctx_ = run.ctx;
    done_ = std::async(std::launch::async, [this] { Supervise(ctx_, opts_, *ctrl_, log_.logger); });
  }
  bool EndSupervision() {
    cancel_();
    // wait_for leaves the future valid, so the destructor can call this again after a test already
    // did.
    return done_.wait_for(30s) == std::future_status::ready;
  }
  ~JavaSupervisorTest() override {
    if (cancel_) EndSupervision();
  }

  testing::CapturedLog log_;
  testing::TempDir dir_;
  testing::SteppedTimer stepped_;
  SupervisorOptions opts_;
  std::shared_ptr<CommandChannel> ctrl_ = std::make_shared<CommandChannel>();
  JVMController jvm_{ctrl_, log_.logger};
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  // Declared last and so destroyed first: the future of a std::async task waits for it, and the
  // task uses the members above.
  std::future<void> done_;
};

TEST_F(JavaSupervisorTest, QuickExitsWaitLongerEachTimeUntilAStartCommand) {
  stepped_.clock->PassWaits(5);
  Start("exit 3");
  // The wait doubles from 1 s; after 16 s it would be 32 s, which max_backoff cuts to 30 s.
  EXPECT_EQ(stepped_.Waits(6), (std::vector<ms>{1s, 2s, 4s, 8s, 16s, 30s}));
  // A start command drops the pending wait, starts at once and sets the wait back to 1 s.
  const size_t starts = log_.Count("Java agent started");
  jvm_.StartJava();
  auto waits = stepped_.Waits(7);
  ASSERT_EQ(waits.size(), 7u);
  EXPECT_EQ(waits.at(6), 1000ms);
  EXPECT_EQ(log_.Count("Java agent started"), starts + 1);
  auto warn = log_.Entries("Java agent exited; restarting").at(0);
  EXPECT_EQ(warn["error"], "exit status 3");
  EXPECT_EQ(warn["backoff"], 1.0);
  ASSERT_TRUE(EndSupervision());
}

TEST_F(JavaSupervisorTest, StopAnswersAfterTheAgentEndedAndStartBringsItBack) {
  const std::string pids = dir_.Join("pids");
  // The shell waits in the wait builtin, which a trapped signal interrupts at once; with sleep in
  // the foreground the trap would run only after it ended. Each life appends one pid.
  Start("echo $$ >> '" + pids + "'; trap 'exit 0' TERM; sleep 1000 & wait");
  auto read_pids = [&] {
    std::vector<int> out;
    std::ifstream in(pids);
    for (int p; in >> p;) out.push_back(p);
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return read_pids().size() == 1; }));
  const int first = read_pids()[0];
  jvm_.StopJava();
  // Ended and reaped by the time the command is answered.
  EXPECT_NE(::kill(first, 0), 0);
  EXPECT_EQ(log_.Count("Java agent exited; restarting"), 0u);
  EXPECT_EQ(log_.Count("Java agent started"), 1u);

  jvm_.StartJava();
  ASSERT_TRUE(Eventually([&] { return read_pids().size() == 2; }));
  const int second = read_pids()[1];
  ASSERT_TRUE(EndSupervision());
  EXPECT_NE(::kill(second, 0), 0);
  EXPECT_TRUE(stepped_.clock->Waits().empty());

  // Commands after supervision ended are answered at once.
  auto late = std::async(std::launch::async, [&] {
    // With the channel closed, Put calls the stop's callback itself, so StopJava finds its flag
    // already set.
    jvm_.StopJava();
    jvm_.StartJava();
    jvm_.StartJava();
  });
  EXPECT_EQ(late.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace corvalt::client::javamode
