// corvalt-agent's standalone service as another user of the machine meets it: run requests sent
// by callers that leave at once (closing or resetting, from one of the machine's own addresses or
// from loopback), before the server has placed them, are never accepted nor started; callers that
// stay read the 403; root from the same address starts its run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/e2e/agent_standalone/standalone_agent.h"
#include "testing/e2e/local_callers/callers.h"
#include "testing/support/eventually.h"
#include "testing/support/other_user.h"
#include "testing/support/ports.h"

namespace corvalt::local_callers {
namespace {

constexpr const char* kRunPayload = R"({"name":"Chrome","envSettings":{"tenantSchema":"t"}})";

std::string RunRequest(int port, const std::string& run_id) {
  return RequestText("POST /agent/api/v1/agent/run/" + run_id + " HTTP/1.1",
                     {"Host: 127.0.0.1:" + std::to_string(port), "Content-Type: application/json"},
                     kRunPayload);
}

// The agent's log entries with the message `msg` whose field `key` is the text `value`.
size_t AgentEntries(const standalone_e2e::Agent& agent, const std::string& msg,
                    const std::string& key, const std::string& value) {
  size_t n = 0;
  for (const auto& e : agent.FileLog()) {
    if (e.value("msg", "") == msg && e.contains(key) && e[key] == value) ++n;
  }
  return n;
}

TEST(LocalCallersAgentTest, AnotherUserThatLeavesAtOnceNeverStartsARun) {
  if (auto why = testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::optional<std::string> own = testing::OwnAddressBeyondLoopback();
  const int port = testing::UnusedFixedPort("127.0.0.1");
  standalone_e2e::Agent agent(port);
  ASSERT_TRUE(testing::Eventually([&] {
    auto r = agent.Call("GET", "/agent/health");
    return r.has_value() && r->status == 200;
  })) << agent.Console();
  const std::string target = "127.0.0.1:" + std::to_string(port);

  // Bursts of run requests, each with a run id of its own, that leave at once.
  struct Burst {
    const char* name;
    std::string run_id;
  };
  std::vector<Burst> bursts;
  for (const auto& way : kWays) {
    Burst b{way.name, std::to_string(9000 + bursts.size())};
    SCOPED_TRACE(b.name);
    auto args = BurstArgs(way, own, RunRequest(port, b.run_id), target);
    if (!args) continue;
    auto got = testing::CallerAsUser(testing::kNobodyUid, *args);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->out, fmt::format("done {}\n", kBurst)) << got->err;
    bursts.push_back(std::move(b));
  }

  // Callers that stay, from the own address when there is one, read the 403.
  const std::string from = own.value_or("");
  const struct {
    const char* name;
    std::string text;
  } stays[] = {
      {"run request", RunRequest(port, "8999")},
      {"health", RequestText("GET /agent/health HTTP/1.1", {"Host: " + target})},
  };
  for (const auto& s : stays) {
    std::string reply = Exchange(testing::kNobodyUid, from, s.text, target);
    EXPECT_TRUE(IsRefusal(reply)) << s.name << ":\n" << reply;
  }

  // The service answers this after it took every connection above: no run is in flight...
  auto can_stop = agent.Call("GET", "/agent/can-stop");
  ASSERT_TRUE(can_stop) << can_stop.error().Message();
  EXPECT_EQ(can_stop->body, R"({"canStop":true})");

  // ...while root's run from the same address is accepted and starts.
  EXPECT_THAT(Exchange(kRootUid, from, RunRequest(port, "4711"), target),
              ::testing::StartsWith("HTTP/1.1 202 "));
  ASSERT_TRUE(testing::Eventually([&] {
    return AgentEntries(agent, "Execution starting", "environmentResultId", "4711") == 1;
  })) << agent.Console();
  // The log is written in order: whatever was accepted before root's run is in it.
  for (const auto& b : bursts) {
    for (const char* msg : {"Execution accepted", "Execution starting"}) {
      EXPECT_EQ(AgentEntries(agent, msg, "environmentResultId", b.run_id), 0u)
          << b.name << ": \"" << msg << "\" for user " << testing::kNobodyUid << " in " << kBurst
          << " connections";
    }
  }
  EXPECT_EQ(AgentEntries(agent, "Execution accepted", "environmentResultId", "8999"), 0u);

  // The refusals are logged by the other user's uid.
  EXPECT_TRUE(testing::Eventually([&] {
    for (const auto& e : agent.FileLog()) {
      if (e.value("msg", "") == kRefusedMsg && e.value("listener", "") == "http" &&
          e.contains("uid") && e["uid"] == testing::kNobodyUid) {
        return true;
      }
    }
    return false;
  }));

  ASSERT_TRUE(agent.Proc().Interrupt());
  auto exit = agent.Proc().WaitFor(std::chrono::seconds(60));
  ASSERT_TRUE(exit.has_value() && exit->has_value()) << agent.Console();
  EXPECT_EQ((*exit)->code, 0) << agent.Console();
  // Past the user's first refusal the others were counted, and the agent's stop wrote the count.
  size_t counted = 0;
  for (const auto& e : agent.FileLog()) {
    if (e.value("msg", "") == kCountedMsg && e.value("listener", "") == "http") {
      counted += e.value("count", 0u);
    }
  }
  EXPECT_GT(counted, 0u);
  if (!own) GTEST_SKIP() << kNoOwnAddress;
}

}  // namespace
}  // namespace corvalt::local_callers
