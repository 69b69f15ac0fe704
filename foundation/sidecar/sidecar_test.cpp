#include "foundation/sidecar/sidecar.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "testing/support/captured_log.h"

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
      log.logger, [&](const Context& ctx, std::chrono::milliseconds) {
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
  auto warned = log.Entries("sidecar exited unexpectedly; will restart");
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned[0]["error"], failed[0]["error"]);
  EXPECT_GE(sup.RestartCount(), 1);
}

}  // namespace
}  // namespace corvalt::sidecar
