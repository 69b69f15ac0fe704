#include "foundation/sidecar/sidecar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/support/captured_log.h"
#include "testing/support/stepped_timer.h"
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

// A supervisor's settings that run its lives and back-offs on a timer of a manual clock, without
// health checks, backing off from 500 ms up to `max_backoff`.
struct Stepped : testing::SteppedTimer {
  SupervisorConfig Config(std::string node, std::chrono::milliseconds max_backoff) {
    return {.NodePath = std::move(node),
            .EntryPath = "main.mjs",
            .InitialBackoff = std::chrono::milliseconds(500),
            .MaxBackoff = max_backoff,
            .HealthCheckInterval = std::chrono::milliseconds(0),
            .RunOn = timer};
  }
};

TEST(SidecarStartErrorTest, FailedStartGoesThroughTheWrapperBeforeItIsLoggedAndCounted) {
  testing::CapturedLog log;
  Stepped stepped;
  SupervisorConfig cfg = stepped.Config("corvalt-no-such-node", 2000ms);
  cfg.WrapStartError = [](const Error& err) { return Error::New("wrapped: " + err.Message()); };
  SidecarSupervisor sup(cfg, log.logger);
  sup.Start(Context::Background());
  ASSERT_TRUE(stepped.clock->AwaitWaits(1));
  sup.Stop();
  auto failed = log.Entries("failed to spawn sidecar");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["error"].get<std::string>().rfind("wrapped: ", 0), 0u) << failed[0];
  auto warned = log.Entries("sidecar runtime not installed; looking for it again later");
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned[0]["error"], failed[0]["error"]);
  EXPECT_GE(sup.RestartCount(), 1);
  EXPECT_EQ(sup.State().last_error, failed[0]["error"]);
}

// The supervision keeps no thread between lives: each back-off is a call of the timer, the waits
// double up to the limit, and the end of the supervision drops the waiting call.
TEST(SidecarScheduledTest, BackOffsAreTimerCallsThatAStopDrops) {
  struct Case {
    const char* name;
    bool by_stop;  // else by the end of the context given to Start
  };
  for (const Case c : {Case{"stop", true}, Case{"context", false}}) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    Stepped stepped;
    // "false" starts and ends at once with status 1: every life fails.
    SidecarSupervisor sup(stepped.Config("false", 2000ms), log.logger);
    auto [ctx, cancel] = Context::Background().WithCancel();
    stepped.clock->PassWaits(4);
    sup.Start(ctx);
    EXPECT_EQ(stepped.Waits(5),
              (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 2000ms, 2000ms}));
    EXPECT_EQ(sup.RestartCount(), 5);
    auto state = sup.State();
    EXPECT_EQ(state.name, "sidecar");
    EXPECT_EQ(state.phase, supervise::Phase::kBackingOff);
    EXPECT_EQ(state.pid, 0);
    EXPECT_EQ(state.last_error, "exit status 1");
    if (c.by_stop) {
      sup.Stop();
    } else {
      cancel();
      sup.Stop();
    }
    EXPECT_EQ(sup.State().phase, supervise::Phase::kStopped);
    // The dropped back-off never runs.
    stepped.clock->Advance(1h);
    EXPECT_EQ(log.Count("sidecar spawned"), 5u);
    EXPECT_EQ(stepped.clock->Waits().size(), 5u);
    sup.Stop();  // returns at once: the supervision has ended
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
  Stepped stepped;
  SupervisorConfig cfg = stepped.Config(node, 1000ms);
  cfg.MissingRecheck = 600000ms;
  SidecarSupervisor sup(cfg, log.logger);
  // The levels of the entries with this message, oldest first.
  auto levels = [&](std::string_view msg) {
    std::vector<std::string> out;
    for (const auto& e : log.Entries(msg)) out.push_back(e.value("level", ""));
    return out;
  };
  using Levels = std::vector<std::string>;
  using Waits = std::vector<std::chrono::milliseconds>;
  stepped.clock->PassWaits(2);
  sup.Start(Context::Background());
  EXPECT_EQ(stepped.Waits(3), (Waits{600000ms, 600000ms, 600000ms}));
  EXPECT_EQ(levels("failed to spawn sidecar"), Levels{"error"});
  EXPECT_EQ(levels("sidecar runtime not installed; looking for it again later"), Levels{"warn"});
  EXPECT_EQ(log.Entries("sidecar runtime not installed; looking for it again later")[0]["interval"],
            600.0);
  EXPECT_TRUE(log.Entries("sidecar exited unexpectedly; will restart").empty());
  EXPECT_EQ(log.Entries("failed to spawn sidecar")[0]["error"],
            "start " + node + ": No such file or directory");
  EXPECT_EQ(log.Entries("failed to spawn sidecar")[0]["entry"], "main.mjs");

  // Installed: a recheck drops the long wait and it starts (and ends at once, which is a
  // warning of its own).
  { std::ofstream(node) << "#!/bin/sh\nexit 3\n"; }
  std::filesystem::permissions(node, std::filesystem::perms::owner_all);
  sup.Recheck();
  EXPECT_EQ(stepped.Waits(4), (Waits{600000ms, 600000ms, 600000ms, 500ms}));
  EXPECT_EQ(log.Count("sidecar runtime found"), 1u);
  EXPECT_EQ(log.Count("sidecar spawned"), 1u);
  auto ends = log.Entries("sidecar exited unexpectedly; will restart");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["error"], "exit status 3");
  sup.Recheck();  // nothing is missing: the back-off stays
  EXPECT_EQ(log.Count("sidecar spawned"), 1u);

  // Gone again: said again, once.
  std::filesystem::remove(node);
  stepped.clock->PassWaits(1);
  stepped.clock->Advance(500ms);
  EXPECT_EQ(stepped.Waits(6), (Waits{600000ms, 600000ms, 600000ms, 500ms, 600000ms, 600000ms}));
  EXPECT_EQ(levels("failed to spawn sidecar"), (Levels{"error", "error"}));
  sup.Stop();
}

}  // namespace
}  // namespace corvalt::sidecar
