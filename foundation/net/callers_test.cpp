// The listeners' user check as callers meet it: refused as soon as their connection is accepted,
// before anything of theirs is read, with a short 403 on plain listeners and after the
// handshake, within a bounded time and number, on TLS ones; and refusals logged once per user
// and interval, with their count, instead of once per connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "fmt/ranges.h"
#include "foundation/net/callers.h"
#include "foundation/net/guard.h"
#include "foundation/net/server.h"
#include "foundation/net/internal/peer_lookup_testing.h"
#include "foundation/net/testing/held_readings.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/supervise/timer.h"
#include "testing/support/captured_log.h"
#include "testing/support/descriptor_limit.h"
#include "testing/support/loopback_client.h"
#include "testing/support/other_user.h"
#include "testing/support/stepped_timer.h"

namespace corvalt::net {
namespace {
namespace callers_test {

using corvalt::testing::kNobodyUid;

constexpr std::string_view kRefusedMsg = "refused a local caller running as another user";
constexpr std::string_view kCountedMsg = "refused local callers running as another user";

PeerAnswer Local(std::optional<uint32_t> uid, std::string error = {}) {
  return PeerAnswer{.local = true, .uid = uid, .error = std::move(error)};
}

// A gate on a clock of the test's: the first refusal of each user is written at once, the rest
// counted until the interval ends; an interval without refusals ends quietly, and the next
// refusal is written at once again. Callers let in are never written.
TEST(CallerGate, LogsTheFirstRefusalAndCountsTheRest) {
  corvalt::testing::CapturedLog log;
  corvalt::testing::SteppedTimer stepped;
  auto gate = std::make_unique<CallerGate>(CallerGateOptions{
      .users = {.allowed = {1001}, .self = 1000},
      .listener = "test listener",
      .log = log.logger,
      .interval = std::chrono::seconds(10),
      .timer = stepped.timer,
  });
  auto advance = [&](std::chrono::seconds d) {
    stepped.clock->Advance(d);
    ASSERT_TRUE(stepped.timer->AwaitSettled());
  };

  EXPECT_TRUE(gate->Admit(Local(1000), "127.0.0.1:1"));
  EXPECT_TRUE(gate->Admit(Local(0), "127.0.0.1:2"));
  EXPECT_TRUE(gate->Admit(Local(1001), "127.0.0.1:3"));
  EXPECT_TRUE(gate->Admit(PeerAnswer{.local = false}, "192.0.2.7:4"));
  EXPECT_EQ(log.sink->Lines().size(), 0u);

  // A flood of one user, and one refusal of a caller whose user is unknown.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(gate->Admit(Local(kNobodyUid), fmt::format("127.0.0.1:{}", 10000 + i)));
  }
  EXPECT_FALSE(gate->Admit(Local(std::nullopt, "the caller's socket is gone"), "127.0.0.1:5"));
  auto first = log.Entries(kRefusedMsg);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].value("uid", 0u), kNobodyUid);
  EXPECT_EQ(first[0].value("remote", ""), "127.0.0.1:10000");
  EXPECT_EQ(first[0].value("listener", ""), "test listener");
  EXPECT_EQ(first[0].value("level", ""), "warn");
  EXPECT_EQ(first[1].value("uid", ""), "unknown");
  EXPECT_EQ(first[1].value("error", ""), "the caller's socket is gone");
  EXPECT_EQ(log.Count(kCountedMsg), 0u);

  // The interval ends: the 999 after the first are one line; the unknown one had no follower.
  advance(std::chrono::seconds(10));
  auto counted = log.Entries(kCountedMsg);
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].value("uid", ""), std::to_string(kNobodyUid));
  EXPECT_EQ(counted[0].value("count", 0u), 999u);
  EXPECT_EQ(counted[0].value("last_remote", ""), "127.0.0.1:10999");
  EXPECT_EQ(counted[0].value("listener", ""), "test listener");
  EXPECT_EQ(counted[0].value("level", ""), "warn");

  // The flood goes on: the next interval ends with its count, and no line in between.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(gate->Admit(Local(kNobodyUid), "127.0.0.1:20000"));
  EXPECT_EQ(log.Count(kRefusedMsg), 2u);
  advance(std::chrono::seconds(10));
  counted = log.Entries(kCountedMsg);
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_EQ(counted[1].value("count", 0u), 5u);

  // A quiet interval ends without a line; the next refusal is written at once again.
  advance(std::chrono::seconds(10));
  EXPECT_EQ(log.Count(kCountedMsg), 2u);
  EXPECT_FALSE(gate->Admit(Local(kNobodyUid), "127.0.0.1:30000"));
  EXPECT_EQ(log.Count(kRefusedMsg), 3u);

  // What is counted when the listener goes is not lost.
  EXPECT_FALSE(gate->Admit(Local(kNobodyUid), "127.0.0.1:30001"));
  EXPECT_FALSE(gate->Admit(Local(kNobodyUid), "127.0.0.1:30002"));
  gate.reset();
  counted = log.Entries(kCountedMsg);
  ASSERT_EQ(counted.size(), 3u);
  EXPECT_EQ(counted[2].value("count", 0u), 2u);
  EXPECT_EQ(counted[2].value("last_remote", ""), "127.0.0.1:30002");
  // And nothing comes of the interval that was still running.
  advance(std::chrono::seconds(30));
  EXPECT_EQ(log.sink->Lines().size(), 6u);
}

// A guarded listener and what reached its handler.
struct Listener {
  corvalt::testing::CapturedLog log;
  std::atomic<int> served{0};
  std::unique_ptr<Server> server;

  explicit Listener(std::optional<TlsConfig> tls = std::nullopt, bool h2c = true) {
    LocalGuardOptions guard;
    HoldToLocalUsers(guard, log.logger, {}, "test listener");
    ServerOptions o;
    o.handler = GuardLocal(MakeHandler([this](Request&, ResponseWriter& w) {
                             served++;
                             (void)w.Write("served");
                           }),
                           std::move(guard));
    o.tls = std::move(tls);
    o.h2c = h2c;
    server = std::make_unique<Server>(std::move(o));
    EXPECT_TRUE(server->Start());
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", server->Port()); }
};

constexpr std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Length: 39\r\n"
    "Connection: close\r\n\r\n"
    "forbidden: caller runs as another user\n";

// On a plain listener another user's connection gets the short 403 at once, whether it sent
// nothing, a request or a stream of bytes, and is closed; nothing of it reaches the handler. It
// is logged by its uid, with no path: no request of it was read.
TEST(ListenerCallers, PlainListenerAnswersAnotherUserAtOnce) {
  if (auto why = corvalt::testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  for (bool h2c : {true, false}) {
    Listener l(std::nullopt, h2c);
    struct Case {
      const char* name;
      std::string send;
    };
    const Case cases[] = {
        {"idle", ""},
        {"a request", "GET /x HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n"},
        {"an HTTP/2 preface", "PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n"},
        {"a head without its end", "POST /x HTTP/1.1\\r\\nHost: localhost\\r\\nContent-Length: 9"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} (h2c {})", c.name, h2c));
      std::vector<std::string> args = {"--then", "read", l.Addr()};
      if (!c.send.empty()) args.insert(args.begin(), {"--send", c.send});
      auto got = corvalt::testing::CallerAsUser(kNobodyUid, args);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->status.Success()) << got->status.String() << ": " << got->err;
      EXPECT_EQ(got->out, kForbidden);
    }
    // curl sees the answer as it would any other.
    auto reply = corvalt::testing::CurlAsUser(kNobodyUid, {"http://" + l.Addr() + "/x"});
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->status, 403);
    EXPECT_EQ(reply->body, "forbidden: caller runs as another user\n");
    EXPECT_EQ(l.served.load(), 0);
    auto refused = l.log.Entries(kRefusedMsg);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].value("uid", 0u), kNobodyUid);
    EXPECT_FALSE(refused[0].contains("path")) << refused[0].dump();
    // This program's own user (root here) is served.
    auto own = corvalt::testing::RunProgram(
        {.program = "/usr/bin/curl", .args = {"-sS", "http://" + l.Addr() + "/x"}});
    ASSERT_TRUE(own) << own.error().Message();
    EXPECT_EQ(own->out, "served");
  }
}

// Callers that send and leave at once (a reset, or a close from one of the machine's own
// addresses) cannot be looked up, and so are never taken for another machine's: none of them
// is served.
TEST(ListenerCallers, CallersThatLeaveAtOnceReachNothing) {
  if (auto why = corvalt::testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Listener l;
  const std::string request = "GET /x HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n";
  std::vector<std::vector<std::string>> runs = {
      {"--send", request, "--then", "reset", "--count", "200", l.Addr()},
      {"--send", request, "--then", "close", "--count", "200", l.Addr()},
  };
  if (auto own = corvalt::testing::OwnAddressBeyondLoopback()) {
    runs.push_back(
        {"--bind", *own, "--send", request, "--then", "close", "--count", "200", l.Addr()});
    runs.push_back(
        {"--bind", *own, "--send", request, "--then", "reset", "--count", "200", l.Addr()});
  }
  for (const auto& args : runs) {
    auto got = corvalt::testing::CallerAsUser(kNobodyUid, args);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->out, "done 200\n") << got->err;
  }
  // Once the last of them has been judged (a request of ours is answered after them), none was
  // served.
  auto own = corvalt::testing::RunProgram(
      {.program = "/usr/bin/curl", .args = {"-sS", "http://" + l.Addr() + "/x"}});
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->out, "served");
  EXPECT_EQ(l.served.load(), 1);
}

// On a TLS listener another user's caller gets the handshake and the 403, over HTTP/1.1 and
// HTTP/2; idle ones are held for a short time and only a few at once, the rest closed at once.
TEST(ListenerCallers, TlsListenerAnswersAnotherUserAfterTheHandshake) {
  if (auto why = corvalt::testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto certs = testing::GenerateTestCerts();
  ASSERT_TRUE(certs) << certs.error().Message();
  Listener l(certs->ServerConfig());
  const std::string url = "https://" + l.Addr() + "/x";
  // Whatever it sends: a header block far past what a refused caller's is read for gets the 403
  // too, not a complaint about its size.
  const std::string huge = "X-Filler: " + std::string(60 * 1024, 'a');
  for (const char* version : {"--http1.1", "--http2"}) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"-H", huge}}) {
      std::vector<std::string> args = {"-k", version};
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back(url);
      auto reply = corvalt::testing::CurlAsUser(kNobodyUid, args);
      ASSERT_TRUE(reply) << reply.error().Message();
      EXPECT_EQ(reply->status, 403) << version << " " << extra.size();
      EXPECT_EQ(reply->body, "forbidden: caller runs as another user\n") << version;
    }
  }
  EXPECT_EQ(l.served.load(), 0);

  // 40 idle callers: past the few a listener holds, each is closed at once...
  constexpr int kIdle = 40;
  auto early = corvalt::testing::CallerAsUser(
      kNobodyUid,
      {"--then", "hold", "--count", std::to_string(kIdle), "--hold-ms", "1500", l.Addr()});
  ASSERT_TRUE(early) << early.error().Message();
  int closed = -1;
  ASSERT_EQ(std::sscanf(early->out.c_str(), "open %*d\nclosed %d", &closed), 1) << early->out;
  EXPECT_GE(closed, kIdle - kMaxRefusedConnections) << early->out;
  // ...and none is held past the refusal's time.
  auto all = corvalt::testing::CallerAsUser(
      kNobodyUid,
      {"--then", "hold", "--count", std::to_string(kIdle), "--hold-ms", "15000", l.Addr()});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->out.substr(0, all->out.find("\nbytes")),
            fmt::format("open {}\nclosed {}", kIdle, kIdle));
  // The listener still serves its own user.
  auto own = corvalt::testing::RunProgram({.program = "/usr/bin/curl", .args = {"-sS", "-k", url}});
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->out, "served");
}

// Another user's flood of callers bound to lo, whose judgements wait for a reading that does not
// come, is more than the process has descriptors for: the server keeps an eighth of them waiting
// (256 by 8: 32), closes the rest unread and says so once, and root's callers, found at once,
// still get their descriptors and are served all the while.
TEST(ListenerCallers, AFloodWaitingForAReadingLeavesRoomForCallersFoundAtOnce) {
  if (auto why = corvalt::testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // Before the server is made: it sizes its queue by the limit in force.
  corvalt::testing::LowDescriptorLimit low(256);
  testing::HeldReadings held;
  internal::PeerLookup lookup(held.Options());
  internal::ScopedPeerLookup judging(lookup);
  corvalt::testing::CapturedLog log;
  std::mutex mu;
  std::vector<std::string> reported;
  LocalGuardOptions guard;
  HoldToLocalUsers(guard, log.logger, {}, "test listener");
  ServerOptions o;
  o.handler = GuardLocal(MakeHandler([](Request&, ResponseWriter& w) { (void)w.Write("served"); }),
                         std::move(guard));
  o.error_log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    reported.emplace_back(line);
  };
  Server server(std::move(o));
  ASSERT_TRUE(server.Start());
  // The server's stop would wait for the judgement that waits for the reading.
  struct Release {
    testing::HeldReadings& held;
    ~Release() { held.Release(); }
  } release{held};
  // Root's callers: their sockets are made now, while the process has descriptors to spare.
  corvalt::testing::LoopbackClient root[3];

  auto flood = corvalt::testing::HoldCallersAsUser(kNobodyUid, 600, {"--device", "lo"},
                                                   fmt::format("127.0.0.1:{}", server.Port()));
  ASSERT_TRUE(flood) << flood.error().Message();
  ASSERT_TRUE(held.WaitUntilReading());

  // Each of root's requests on a connection made after the flood's.
  for (auto& caller : root) {
    caller.Send(server.Port(), "GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const std::string reply = caller.Reply();
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 ") && reply.ends_with("\r\n\r\nserved"))
        << "root's request beside the flood: " << reply;
  }

  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(reported.begin(), reported.end(),
                       "http: judging queue full (32 callers wait for a reading of the system's "
                       "sockets); closing new callers unread"),
            1)
      << fmt::format("{}", fmt::join(reported, "\n"));
}

}  // namespace callers_test
}  // namespace
}  // namespace corvalt::net
