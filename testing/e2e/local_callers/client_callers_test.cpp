// corvalt-client as another user of the machine meets it: callers that send the machine's
// registration and leave at once (closing or resetting, from one of the machine's own addresses
// or from loopback), before the server has placed them, never register it, neither on the agent
// web server's plain listener nor through the client's mock proxy, whose requests leave from the
// client's own socket; callers that stay read the 403 on every listener; root from the same
// address is served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/e2e/client_entry/client_harness.h"
#include "testing/e2e/local_callers/callers.h"
#include "testing/support/other_user.h"

namespace corvalt::local_callers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Where a registration goes in: the agent web server's plain listener itself, or the client's
// mock proxy, as a proxy request that names that listener as its mock endpoint.
enum class Entry { kDirect, kMockProxy };

std::string Registration(Entry entry, int http_port, const std::string& uuid) {
  const std::string host = "127.0.0.1:" + std::to_string(http_port);
  const std::string route = "/agent/api/v1/" + uuid + "/register?jwtApiKey=" + uuid + "-key";
  // The web application's page is the one Origin the callback takes from beyond loopback.
  std::vector<std::string> fields = {"Host: " + host, "Origin: https://app.corvalt.com"};
  if (entry == Entry::kDirect) return RequestText("PUT " + route + " HTTP/1.1", fields);
  fields.push_back("X-CV-Mock-Endpoint: http://" + host);
  return RequestText("PUT http://" + host + route + " HTTP/1.1", fields);
}

// Starts a mock proxy through the client's control server; its port, or 0.
int StartMockProxy(const testing::Install& inst) {
  auto started = testing::Tool(
      {"curl", "-sS", "--cacert", inst.CA(), "-X", "POST", "-H", "Content-Type: application/json",
       "-d", R"({"mock_server_headers":{"X-CV-Mock-Endpoint":"http://127.0.0.1:9"}})",
       inst.URL("/mock-proxy/start")});
  auto doc = nlohmann::json::parse(started.out, nullptr, false);
  EXPECT_TRUE(doc.is_object() && doc.contains("port")) << started.out << started.err;
  return doc.is_object() ? doc.value("port", 0) : 0;
}

// Whether `listener` logged a refusal of user 65534 on the client's console.
bool RefusedNobodyOn(testing::Client& client, const std::string& listener) {
  for (const auto& f : client.Fields(kRefusedMsg)) {
    if (f.value("listener", "") == listener && f.contains("uid") && f["uid"].is_number() &&
        f["uid"].get<uint32_t>() == testing::kNobodyUid) {
      return true;
    }
  }
  return false;
}

TEST(LocalCallersClientTest, AnotherUserThatLeavesAtOnceNeverRegistersTheMachine) {
  if (auto why = testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::optional<std::string> own = testing::OwnAddressBeyondLoopback();
  testing::Install inst;
  testing::Client client(inst.Options({"CV_IS_HEADLESS=true"}));
  ASSERT_TRUE(client.WaitOut("Corvalt agent started successfully")) << client.Err();
  for (const char* server : {"agent-web-http", "agent-web-https"}) {
    ASSERT_TRUE(client.WaitEntry("agent web listening", "server", server)) << client.Out();
  }
  const int proxy_port = StartMockProxy(inst);
  ASSERT_NE(proxy_port, 0);
  const int http_port = inst.HTTPPort();
  const std::string plain = "127.0.0.1:" + std::to_string(http_port);
  const std::string proxy = "127.0.0.1:" + std::to_string(proxy_port);
  const std::string secure = "https://127.0.0.1:" + std::to_string(inst.HTTPSPort());
  const std::string status = "/agent/api/v1/agent/status";
  const struct {
    const char* name;
    Entry entry;
  } targets[] = {
      {"agent web server", Entry::kDirect},
      {"mock proxy", Entry::kMockProxy},
  };

  // Bursts of registrations, each of its own machine id, that leave at once.
  struct Burst {
    std::string name;
    std::string uuid;
  };
  std::vector<Burst> bursts;
  for (const auto& t : targets) {
    for (const auto& way : kWays) {
      Burst b{fmt::format("{}, {}", t.name, way.name), fmt::format("intruder-{}", bursts.size())};
      SCOPED_TRACE(b.name);
      if (way.own_address && !own) continue;
      // A mock proxy of its own for each burst: one that the burst before still keeps busy up
      // to its connection limit would close this one's connections unread.
      const std::string address =
          t.entry == Entry::kDirect ? plain : "127.0.0.1:" + std::to_string(StartMockProxy(inst));
      auto args = BurstArgs(way, own, Registration(t.entry, http_port, b.uuid), address);
      ASSERT_TRUE(args);
      auto got = testing::CallerAsUser(testing::kNobodyUid, *args);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->out, fmt::format("done {}\n", kBurst)) << got->err;
      bursts.push_back(std::move(b));
    }
  }

  // Callers that stay, from the own address when there is one: each reads the 403, also where
  // the route answers anyone who may call (the registration state).
  const std::string from = own.value_or("");
  struct Stay {
    const char* name;
    std::string text;
    std::string target;
  };
  const Stay stays[] = {
      {"registration state, plain listener",
       RequestText("GET " + status + " HTTP/1.1", {"Host: " + plain}), plain},
      {"registration, plain listener", Registration(Entry::kDirect, http_port, "intruder-stays"),
       plain},
      {"registration through the mock proxy",
       Registration(Entry::kMockProxy, http_port, "intruder-stays"), proxy},
  };
  for (const auto& s : stays) {
    std::string reply = Exchange(testing::kNobodyUid, from, s.text, s.target);
    EXPECT_TRUE(IsRefusal(reply)) << s.name << ":\n" << reply;
  }
  std::vector<std::string> interface;
  if (own) interface = {"--interface", *own};
  const std::vector<std::string> secure_calls[] = {
      {secure + status},
      {"-X", "PUT", "-H", "Origin: https://app.corvalt.com",
       secure + "/agent/api/v1/intruder-stays/register?jwtApiKey=k"},
  };
  for (const auto& call : secure_calls) {
    std::vector<std::string> args = {"-k"};
    args.insert(args.end(), interface.begin(), interface.end());
    args.insert(args.end(), call.begin(), call.end());
    auto reply = testing::CurlAsUser(testing::kNobodyUid, args);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->status, 403) << call.back() << ": " << reply->body;
    EXPECT_EQ(reply->body, kRefusedBody) << call.back();
  }

  // The listener answers this request after it took every connection above: none registered.
  EXPECT_EQ(testing::Tool({"curl", "-sS", "http://" + plain + status}).out, "false\n");
  EXPECT_THAT(testing::ReadText(inst.Data() + "/config/agent.properties"),
              Not(HasSubstr("agent.registered=true")));

  // Root from the same address is served on each way in.
  EXPECT_THAT(
      Exchange(kRootUid, from, Registration(Entry::kDirect, http_port, "owner-direct"), plain),
      StartsWith("HTTP/1.1 202 "));
  EXPECT_TRUE(client.WaitEntry("agent registered via dashboard", "uuid", "owner-direct"));
  EXPECT_THAT(
      Exchange(kRootUid, from, Registration(Entry::kMockProxy, http_port, "owner-proxy"), proxy),
      StartsWith("HTTP/1.1 202 "));
  ASSERT_TRUE(client.WaitEntry("agent registered via dashboard", "uuid", "owner-proxy"))
      << client.Out();
  std::vector<std::string> root_secure = {"-k"};
  root_secure.insert(root_secure.end(), interface.begin(), interface.end());
  root_secure.push_back(secure + status);
  auto served = testing::CurlAsUser(kRootUid, root_secure);
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "true\n");
  EXPECT_THAT(testing::ReadText(inst.Data() + "/config/agent.properties"),
              HasSubstr("agent.UUID=owner-proxy\n"));
  // Entries are written in order: every registration before root's last one is on the console.
  for (const auto& b : bursts) {
    EXPECT_EQ(client.Entries("agent registered via dashboard", "uuid", b.uuid), 0u)
        << b.name << ": registered by user " << testing::kNobodyUid << " in " << kBurst
        << " connections";
  }
  EXPECT_EQ(client.Entries("agent registered via dashboard", "uuid", "intruder-stays"), 0u);

  // Each listener logged the other user's refusal by its uid.
  for (const char* listener : {"agent-web-http", "agent-web-https", "mock proxy"}) {
    EXPECT_TRUE(testing::Eventually([&] { return RefusedNobodyOn(client, listener); }))
        << listener << ":\n"
        << client.Out();
  }
  auto exit = client.Signal(SIGTERM);
  EXPECT_TRUE(exit.Success()) << exit.String() << client.Err();
  // Past a user's first refusal on a listener the others were counted, and the client's stop
  // wrote the counts.
  for (const char* listener : {"agent-web-http", "mock proxy"}) {
    size_t counted = 0;
    for (const auto& f : client.Fields(kCountedMsg)) {
      if (f.value("listener", "") == listener) counted += f.value("count", 0u);
    }
    EXPECT_GT(counted, 0u) << listener << ":\n" << client.Out();
  }
  if (!own) GTEST_SKIP() << kNoOwnAddress;
}

}  // namespace
}  // namespace corvalt::local_callers
