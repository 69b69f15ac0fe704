// Callers whose judgement waits for a reading of the machine's sockets (bound to a device, or
// gone) are judged off the accept loop: the callers found at once meanwhile are served at once,
// also while a flood of such callers would take every descriptor of the process. The readings
// are the test's, or the system's held back, so that a reading lasts as long as the test holds
// it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "corvalt-mock-proxy/pkg/mockproxy/proxy.h"
#include "fmt/format.h"
#include "fmt/ranges.h"
#include "foundation/net/callers.h"
#include "foundation/net/guard.h"
#include "foundation/net/internal/peer_lookup_testing.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/held_readings.h"
#include "testing/support/captured_log.h"
#include "testing/support/descriptor_limit.h"
#include "testing/support/loopback_client.h"
#include "testing/support/other_user.h"
#include "testing/support/ports.h"

namespace corvalt::mockproxy::judging_test {
namespace {

using namespace std::chrono_literals;
using corvalt::testing::kNobodyUid;

// A client whose socket is made before it asks; `Ask` sends a request for `path` to the proxy.
struct Client : corvalt::testing::LoopbackClient {
  void Ask(int proxy_port, const std::string& path) {
    Send(proxy_port, "GET " + path + " HTTP/1.1\r\nHost: a.test\r\n\r\n");
  }
};

// The machine's sockets as the test makes them up: every caller is found at once, as this
// program's user, but for those the test marks as bound to a device, which only the reading of
// the sockets bound to a device finds, with their owner. That reading waits until the test lets
// it go.
class HeldReading {
 public:
  void BoundCaller(uint16_t port, uint32_t owner) {
    std::lock_guard lock(mu_);
    bound_[port] = owner;
  }
  bool WaitUntilReading() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return reading_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  net::internal::PeerLookup::Options Options() {
    return {
        .find_socket = [this](const net::SocketEnd&, const net::SocketEnd& theirs,
                              uint32_t) -> Result<net::internal::SocketOwner> {
          std::lock_guard lock(mu_);
          if (bound_.contains(theirs.port)) return net::internal::SocketOwner::Absent();
          return net::internal::SocketOwner::Owned(::geteuid());
        },
        .read_bound = [this](uint16_t port) -> Result<std::vector<net::internal::SocketRow>> {
          std::unique_lock lock(mu_);
          reading_ = true;
          cv_.notify_all();
          cv_.wait_for(lock, 60s, [&] { return released_; });
          std::vector<net::internal::SocketRow> rows;
          for (const auto& [caller, owner] : bound_) {
            rows.push_back({*net::SocketEnd::Parse(fmt::format("127.0.0.1:{}", caller)),
                            *net::SocketEnd::Parse(fmt::format("127.0.0.1:{}", port)), owner});
          }
          return rows;
        },
        .probe = [](const net::internal::PeerLookup::Options&) -> Result<bool> { return true; },
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint16_t, uint32_t> bound_;
  bool reading_ = false;
  bool released_ = false;
};

std::string Body(const std::string& reply) {
  size_t p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

TEST(ProxyJudgingTest, ACallerFoundAtOnceIsServedWhileOthersWaitForAReading) {
  net::ServerOptions o;
  o.handler = net::MakeHandler(
      [](net::Request& req, net::ResponseWriter& w) { (void)w.Write("hello " + req.path); });
  net::Server backend(std::move(o));
  ASSERT_TRUE(backend.Start());

  HeldReading system;
  net::internal::PeerLookup lookup(system.Options());
  net::internal::ScopedPeerLookup judging(lookup);
  Config c;
  c.Port = corvalt::testing::UnusedFixedPort();
  c.MockServerHeaders = {
      {"X-CV-Mock-Endpoint", fmt::format("http://127.0.0.1:{}", backend.Port())}};
  corvalt::testing::CapturedLog log;
  auto proxy = MockProxy::New(log.logger, c, Timings{});
  ASSERT_TRUE(proxy) << proxy.error().Message();
  std::promise<int> bound;
  std::thread serving([&] {
    auto st = (*proxy)->Start(Context::Background(), [&](int port) { bound.set_value(port); });
    if (!st) bound.set_value(-1);
  });
  const int port = bound.get_future().get();
  ASSERT_GT(port, 0);

  // Two callers bound to a device, ours and another user's: their judgements wait for the
  // reading, which the test holds.
  Client ours_bound, theirs_bound;
  system.BoundCaller(ours_bound.port, ::geteuid());
  system.BoundCaller(theirs_bound.port, kNobodyUid);
  ours_bound.Ask(port, "/bound");
  ASSERT_TRUE(system.WaitUntilReading());
  theirs_bound.Ask(port, "/intruder");

  // Meanwhile callers found at once are served, one after the other.
  for (int i = 0; i < 3; ++i) {
    Client found;
    found.Ask(port, fmt::format("/found{}", i));
    EXPECT_EQ(Body(found.Reply()), fmt::format("hello /found{}", i)) << "while a reading is held";
  }

  // Once the reading comes, the callers that waited are judged by their owners.
  system.Release();
  EXPECT_EQ(Body(ours_bound.Reply()), "hello /bound");
  const std::string refused = theirs_bound.Reply();
  EXPECT_EQ(refused.rfind("HTTP/1.1 403 ", 0), 0u) << refused;

  (*proxy)->Stop();
  serving.join();
}

// A proxy run on a thread of its own until the object goes; a held reading is let go first, so
// that the proxy's stop does not wait for it.
struct Serving {
  std::shared_ptr<MockProxy> proxy;
  net::testing::HeldReadings* held = nullptr;
  std::thread thread;
  int port = 0;

  Serving(std::shared_ptr<MockProxy> p, net::testing::HeldReadings* h)
      : proxy(std::move(p)), held(h) {
    std::promise<int> bound;
    thread = std::thread([&] {
      auto st = proxy->Start(Context::Background(), [&](int at) { bound.set_value(at); });
      if (!st) bound.set_value(-1);
    });
    port = bound.get_future().get();
  }
  ~Serving() {
    if (held) held->Release();
    proxy->Stop();
    thread.join();
  }
};

// Another user's flood of callers bound to lo, whose judgements wait for a reading that does not
// come, is more than the process has descriptors for: the proxy keeps an eighth of what its
// connections leave of them waiting (256 less 2 x 16, by 8: 28), closes the rest unread and says
// so, and root's callers, found at once, still get their descriptors and are served all the
// while.
TEST(ProxyJudgingTest, AFloodWaitingForAReadingLeavesRoomForCallersFoundAtOnce) {
  if (auto why = corvalt::testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // Before the proxy is made: it sizes its queue by the limit in force.
  corvalt::testing::LowDescriptorLimit low(256);
  net::ServerOptions o;
  o.handler = net::MakeHandler(
      [](net::Request& req, net::ResponseWriter& w) { (void)w.Write("hello " + req.path); });
  net::Server backend(std::move(o));
  ASSERT_TRUE(backend.Start());

  net::testing::HeldReadings held;
  net::internal::PeerLookup lookup(held.Options());
  net::internal::ScopedPeerLookup judging(lookup);
  Config c;
  c.Port = corvalt::testing::UnusedFixedPort();
  c.MaxConnections = 16;
  c.MockServerHeaders = {
      {"X-CV-Mock-Endpoint", fmt::format("http://127.0.0.1:{}", backend.Port())}};
  corvalt::testing::CapturedLog log;
  auto proxy = MockProxy::New(log.logger, c, Timings{});
  ASSERT_TRUE(proxy) << proxy.error().Message();
  Serving serving(*proxy, &held);
  ASSERT_GT(serving.port, 0);
  // Root's callers: their sockets are made now, while the process has descriptors to spare.
  Client root[3];

  auto flood = corvalt::testing::HoldCallersAsUser(kNobodyUid, 600, {"--device", "lo"},
                                                   fmt::format("127.0.0.1:{}", serving.port));
  ASSERT_TRUE(flood) << flood.error().Message();
  ASSERT_TRUE(held.WaitUntilReading());

  // Each of root's requests on a connection made after the flood's.
  for (int i = 0; i < 3; ++i) {
    root[i].Ask(serving.port, fmt::format("http://api.test/root{}", i));
    ASSERT_EQ(Body(root[i].Reply()), fmt::format("hello /root{}", i))
        << "root's request " << i << " beside the flood";
  }

  // The flood's callers past the queue were closed for it, not for the connection limit.
  auto full = log.Entries("Mock proxy judging queue full, refusing new connections");
  ASSERT_EQ(full.size(), 1u) << fmt::format("{}", fmt::join(log.sink->Lines(), "\n"));
  EXPECT_EQ(full[0].value("judging_at_most", 0), 28);
  EXPECT_EQ(full[0].value("level", ""), "warn");
  EXPECT_EQ(log.Count("Mock proxy connection limit reached, refusing new connections"), 0u);
}

// What our end's state makes of a connection is decided in one place for every kind of listener:
// a server that judges its callers as it accepts them, one that judges them on the first request
// that asks (its guard deeper in the handler), and the mock proxy. The callers here are all found
// at once, as this program's user; the state the look-ups see is the test's. A connection open or
// closed by its caller alone is served; any other is closed with nothing read or written by the
// listeners that judge at the accept, and refused by the one that judges on a request already
// read. That one holds the connection's socket for its judgement: a judgement without it would
// see no state, and serve.
TEST(ListenerKindsTest, OurEndsStateDecidesForEveryKindOfListener) {
  std::atomic<net::internal::EndState> state{net::internal::EndState::kOpen};
  net::internal::PeerLookup::Options options{
      .find_socket = [](const net::SocketEnd&, const net::SocketEnd&,
                        uint32_t) -> Result<net::internal::SocketOwner> {
        return net::internal::SocketOwner::Owned(::geteuid());
      },
      .probe = [](const net::internal::PeerLookup::Options&) -> Result<bool> { return true; },
      .state = [&](std::intptr_t socket) {
        return socket >= 0 ? state.load() : net::internal::EndState::kOpen;
      },
  };
  net::internal::PeerLookup lookup(options);
  net::internal::ScopedPeerLookup judging(lookup);
  corvalt::testing::CapturedLog log;

  auto hello = [] {
    return net::MakeHandler(
        [](net::Request& req, net::ResponseWriter& w) { (void)w.Write("hello " + req.path); });
  };
  auto guarded = [&] {
    net::LocalGuardOptions guard;
    net::HoldToLocalUsers(guard, log.logger, {}, "test listener");
    return net::GuardLocal(hello(), std::move(guard));
  };
  net::ServerOptions at_accept;
  at_accept.handler = guarded();
  net::Server gated(std::move(at_accept));
  ASSERT_TRUE(gated.Start());
  net::ServerOptions on_request;
  // The guard is not the server's handler: the server has no gate, and the guard asks on the
  // first request.
  on_request.handler = net::MakeHandler(
      [inner = guarded()](net::Request& req, net::ResponseWriter& w) { inner->Serve(req, w); });
  net::Server lazy(std::move(on_request));
  ASSERT_TRUE(lazy.Start());

  net::ServerOptions o;
  o.handler = hello();
  net::Server backend(std::move(o));
  ASSERT_TRUE(backend.Start());
  Config c;
  c.Port = corvalt::testing::UnusedFixedPort();
  c.MockServerHeaders = {
      {"X-CV-Mock-Endpoint", fmt::format("http://127.0.0.1:{}", backend.Port())}};
  auto proxy = MockProxy::New(log.logger, c, Timings{});
  ASSERT_TRUE(proxy) << proxy.error().Message();
  Serving serving(*proxy, nullptr);
  ASSERT_GT(serving.port, 0);

  const struct {
    const char* name;
    int port;
    // What a connection that ended gets.
    bool refused_when_ended;
  } listeners[] = {
      {"server judging at the accept", gated.Port(), false},
      {"server judging on the first request", lazy.Port(), true},
      {"mock proxy", serving.port, false},
  };
  using net::internal::EndState;
  for (const auto& l : listeners) {
    for (EndState s : {EndState::kOpen, EndState::kCallerClosed, EndState::kEnded}) {
      state = s;
      const std::string name = fmt::format("{}, state {}", l.name, static_cast<int>(s));
      corvalt::testing::LoopbackClient client;
      client.Send(l.port, "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      const std::string reply = client.Reply();
      if (s != EndState::kEnded) {
        EXPECT_EQ(Body(reply), "hello /x") << name << ": " << reply;
      } else if (l.refused_when_ended) {
        EXPECT_EQ(reply.rfind("HTTP/1.1 403 ", 0), 0u) << name << ": " << reply;
      } else {
        EXPECT_EQ(reply, "") << name << ": closed unread";
      }
    }
  }
  gated.Close();
  lazy.Close();
}

}  // namespace
}  // namespace corvalt::mockproxy::judging_test
