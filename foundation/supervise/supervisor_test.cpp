#include "foundation/supervise/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/os/process.h"
#include "testing/support/eventually.h"

namespace corvalt::supervise {
namespace {

using ::testing::ElementsAre;
using testing::Eventually;

// A program that has ended is never ready: an owner that hears of the end (and forgets the
// child's pid there) is asked "running?" and "ready?" from other threads, and must never answer
// "not running" beside "ready". Each hook that tells of the end asks the supervisor itself.
TEST(ProgramSupervisorTest, AnEndedLifeIsNotReadyWhenItsEndIsTold) {
  enum class End { kSupervisionEnds, kChildExits };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"the supervision's context ends", End::kSupervisionEnds},
      {"the child ends by itself", End::kChildExits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      std::string hook;
      bool ready;
      Phase phase;
    };
    std::mutex mu;
    std::vector<Seen> seen;
    std::atomic<int> pid{0};
    std::unique_ptr<Supervisor> sup;
    auto record = [&](const char* hook) {
      Seen s{hook, sup->Ready(), sup->State().phase};
      std::lock_guard lock(mu);
      seen.push_back(s);
    };

    Program p;
    p.name = "sleeper";
    p.launch = [&](const Context&) -> Result<std::unique_ptr<os::Process>> {
      auto proc = os::Process::Start({.program = "sleep", .args = {"600"}});
      if (proc) pid.store((*proc)->Pid());
      return proc;
    };
    p.await_ready = [](const Context&, os::Process&) { return Ok(); };
    p.on_down = [&] { record("down"); };
    p.on_ended = [&](const os::Process&) { record("ended"); };
    p.again = [] { return false; };
    sup = std::make_unique<Supervisor>(std::move(p), log::Logger());

    auto [ctx, cancel] = Context::Background().WithCancel();
    sup->Start(ctx);
    ASSERT_TRUE(Eventually([&] { return sup->Ready(); }));
    EXPECT_EQ(sup->State().phase, Phase::kReady);
    if (c.end == End::kSupervisionEnds) {
      cancel();
    } else {
      ASSERT_EQ(::kill(pid.load(), SIGKILL), 0);
    }
    ASSERT_TRUE(Eventually([&] { return sup->Done().Done(); }));

    std::lock_guard lock(mu);
    std::vector<std::string> hooks;
    for (const auto& s : seen) {
      hooks.push_back(s.hook);
      EXPECT_FALSE(s.ready) << s.hook;
      EXPECT_NE(s.phase, Phase::kReady) << s.hook;
    }
    EXPECT_THAT(hooks, ElementsAre("down", "down", "ended"));
    EXPECT_FALSE(sup->Ready());
  }
}

}  // namespace
}  // namespace corvalt::supervise
