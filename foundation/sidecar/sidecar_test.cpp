#include "foundation/sidecar/sidecar.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "testing/support/captured_log.h"
#include "testing/support/temp_dir.h"

namespace corvalt::sidecar {
namespace {

using namespace std::chrono_literals;

TEST(ListeningLineTest, Table) {
  struct Case {
    const char* line;
    std::optional<int> port;
  };
  const Case cases[] = {
      {R"({"event":"listening","port":8123})", 8123},
      {R"({"port":8123,"event":"listening","pid":7,"extra":{"a":1}})", 8123},
      {R"({"event":"listening","port":65535})", 65535},
      {R"({"EVENT":"listening","Port":41234})", 41234},
      {R"({"event":"listening","port":1,"PORT":2})", 2},
      {R"({"event":"LISTENING","port":8123})", std::nullopt},
      {R"({"event":"listening","port":0})", std::nullopt},
      {R"({"event":"listening","port":65536})", std::nullopt},
      {R"({"event":"listening","port":70000})", std::nullopt},
      {R"({"event":"listening","port":-1})", std::nullopt},
      {R"({"event":"ready","port":8123})", std::nullopt},
      {R"({"event":"listening","port":"8123"})", std::nullopt},
      {R"({"event":"listening","port":81.5})", std::nullopt},
      {R"({"event":"listening"})", std::nullopt},
      {R"({"event":7,"port":8123})", std::nullopt},
      {"Sidecar starting...", std::nullopt},
      {"[1,2]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseListeningLine(c.line), c.port) << c.line;
}

TEST(SidecarStartErrorTest, FailedStartGoesThroughTheWrapperBeforeItIsLoggedAndCounted) {
  testing::CapturedLog log;
  std::mutex mu;
  std::condition_variable cv;
  int waits = 0;
  SidecarSupervisor sup(
      {.NodePath = "corvalt-no-such-node",
       .EntryPath = "main.mjs",
       .HealthCheckInterval = 0ms,
       .WrapStartError = [](const Error& err) { return Error::New("wrapped: " + err.Message()); }},
      log.logger, [&](const Context& ctx, std::chrono::nanoseconds) {
        std::lock_guard lock(mu);
        ++waits;
        cv.notify_all();
        return !ctx.Done();
      });
  sup.Start(Context::Background());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return waits >= 1; }));
  }
  sup.Stop();
  auto failed = log.Entries("failed to spawn sidecar");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["error"].get<std::string>().rfind("wrapped: ", 0), 0u) << failed[0];
  auto warned = log.Entries("sidecar runtime not installed; looking for it again later");
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned[0]["error"], failed[0]["error"]);
  EXPECT_GE(sup.RestartCount(), 1);
}

// Calls scheduled by the supervisor, run one at a time by the test.
class ManualScheduler {
 public:
  SupervisorConfig::Scheduler Func() {
    return [this](std::chrono::milliseconds d, std::function<void()> fn) {
      std::lock_guard lock(mu_);
      const size_t id = calls_.size();
      calls_.push_back({d, std::move(fn)});
      return std::function<bool()>([this, id] {
        std::lock_guard lock(mu_);
        if (!calls_[id].fn) return false;
        calls_[id].fn = nullptr;
        ++dropped_;
        return true;
      });
    };
  }
  // A supervisor's settings that run its lives and back-offs on this scheduler, without health
  // checks, backing off from 500 ms up to `max_backoff`.
  SupervisorConfig Config(std::string node, std::chrono::milliseconds max_backoff) {
    return {.NodePath = std::move(node),
            .EntryPath = "main.mjs",
            .InitialBackoff = std::chrono::milliseconds(500),
            .MaxBackoff = max_backoff,
            .HealthCheckInterval = std::chrono::milliseconds(0),
            .Schedule = Func()};
  }
  // Runs the latest call on this thread; false when none is waiting.
  bool RunNext() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (calls_.empty() || !calls_.back().fn) return false;
      fn = std::move(calls_.back().fn);
      calls_.back().fn = nullptr;
    }
    fn();
    return true;
  }
  std::vector<std::chrono::milliseconds> Delays() {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& c : calls_) out.push_back(c.d);
    return out;
  }
  int Dropped() {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  struct Call {
    std::chrono::milliseconds d;
    std::function<void()> fn;
  };
  std::mutex mu_;
  std::vector<Call> calls_;
  int dropped_ = 0;
};

// With a scheduler the supervision keeps no thread: each life and each back-off is a scheduled
// call, the waits double up to the limit, and the end of the loop drops the waiting call.
TEST(SidecarScheduledTest, LivesAndBackOffsAreScheduledCallsThatAStopDrops) {
  struct Case {
    const char* name;
    bool by_stop;  // else by the end of the context given to Start
  };
  for (const Case c : {Case{"stop", true}, Case{"context", false}}) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    ManualScheduler sched;
    // "false" starts and ends at once with status 1: every life fails.
    SidecarSupervisor sup(sched.Config("false", 2000ms), log.logger);
    auto [ctx, cancel] = Context::Background().WithCancel();
    sup.Start(ctx);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sched.RunNext());
    EXPECT_EQ(sched.Delays(),
              (std::vector<std::chrono::milliseconds>{0ms, 500ms, 1000ms, 2000ms, 2000ms, 2000ms}));
    EXPECT_EQ(sup.RestartCount(), 5);
    if (c.by_stop) {
      sup.Stop();
    } else {
      cancel();
    }
    EXPECT_EQ(sched.Dropped(), 1);
    EXPECT_FALSE(sched.RunNext());
    sup.Stop();  // returns at once: the loop has ended
    cancel();
  }
}

// A runtime that is not installed is said once and looked for again at the long interval, with
// nothing logged while it stays missing; Recheck looks at once. Once installed it starts, and
// when it goes again it is said again.
TEST(SidecarScheduledTest, MissingRuntimeIsSaidOnceAndLookedForAtALongIntervalOrOnRecheck) {
  testing::TempDir dir("corvalt-sidecar-missing");
  const std::string node = (dir / "node").string();
  testing::CapturedLog log;
  ManualScheduler sched;
  SupervisorConfig cfg = sched.Config(node, 1000ms);
  cfg.MissingRecheck = 600000ms;
  SidecarSupervisor sup(cfg, log.logger);
  // The levels of the entries with this message, oldest first.
  auto levels = [&](std::string_view msg) {
    std::vector<std::string> out;
    for (const auto& e : log.Entries(msg)) out.push_back(e.value("level", ""));
    return out;
  };
  using Levels = std::vector<std::string>;
  using Delays = std::vector<std::chrono::milliseconds>;
  sup.Start(Context::Background());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sched.RunNext());
  EXPECT_EQ(levels("failed to spawn sidecar"), Levels{"error"});
  EXPECT_EQ(levels("sidecar runtime not installed; looking for it again later"), Levels{"warn"});
  EXPECT_EQ(log.Entries("sidecar runtime not installed; looking for it again later")[0]["interval"],
            600.0);
  EXPECT_TRUE(log.Entries("sidecar exited unexpectedly; will restart").empty());
  EXPECT_EQ(log.Entries("failed to spawn sidecar")[0]["error"],
            "start " + node + ": No such file or directory");
  EXPECT_EQ(log.Entries("failed to spawn sidecar")[0]["entry"], "main.mjs");
  EXPECT_EQ(sched.Delays(), (Delays{0ms, 600000ms, 600000ms, 600000ms}));

  // Installed: a recheck drops the long wait and it starts (and ends at once, which is a
  // warning of its own).
  { std::ofstream(node) << "#!/bin/sh\nexit 3\n"; }
  std::filesystem::permissions(node, std::filesystem::perms::owner_all);
  sup.Recheck();
  EXPECT_EQ(sched.Dropped(), 1);
  ASSERT_TRUE(sched.RunNext());
  EXPECT_EQ(log.Count("sidecar runtime found"), 1u);
  EXPECT_EQ(log.Count("sidecar spawned"), 1u);
  auto ends = log.Entries("sidecar exited unexpectedly; will restart");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["error"], "exit status 3");
  sup.Recheck();  // nothing is missing: the back-off stays
  EXPECT_EQ(sched.Dropped(), 1);

  // Gone again: said again, once.
  std::filesystem::remove(node);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(sched.RunNext());
  EXPECT_EQ(levels("failed to spawn sidecar"), (Levels{"error", "error"}));
  EXPECT_EQ(sched.Delays(), (Delays{0ms, 600000ms, 600000ms, 600000ms, 0ms, 500ms, 600000ms,
                                    600000ms}));
  sup.Stop();
}

}  // namespace
}  // namespace corvalt::sidecar
