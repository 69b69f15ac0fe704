// The proxy's bounds on its connections: how many it serves at once, how long a request head may
// take, and that Stop leaves no connection or thread of the proxy behind. Raw sockets play the
// clients; an in-test server plays the mock backend.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <list>
#include <thread>
#include <vector>

#include "corvalt-mock-proxy/pkg/mockproxy/certs.h"
#include "corvalt-mock-proxy/pkg/mockproxy/proxy.h"
#include "fmt/format.h"
#include "foundation/net/server.h"
#include "foundation/os/file.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"

// A namespace of its own: the test sources of the program may be compiled as one.
namespace corvalt::mockproxy::limits_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLimitWarning =
    "Mock proxy connection limit reached, refusing new connections";
constexpr std::string_view kRefusalReport = "Mock proxy refused connections at its limit";

// A client socket whose reads give up after 10 s.
int Connect(int port) {
  int fd = corvalt::testing::DialLoopback(port, 10s);
  EXPECT_GE(fd, 0);
  return fd;
}

void Send(int fd, std::string_view data) {
  (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}

// What a client read until its connection ended (the end of the stream or a reset), and whether
// it ended at all rather than the client's patience ran out.
struct Ending {
  std::string got;
  bool ended = false;
};

Ending ReadToEnd(int fd) {
  Ending e;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      e.got.append(buf, static_cast<size_t>(n));
      continue;
    }
    e.ended = n == 0 || errno == ECONNRESET;
    ::close(fd);
    return e;
  }
}

std::string Body(const std::string& reply) {
  size_t p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

// Sends `head`, then one more byte of it every 50 ms until the proxy ends the connection (or 5 s
// pass without that), and returns what the proxy sent.
Ending Trickle(int port, std::string_view head) {
  int fd = Connect(port);
  Send(fd, head);
  for (auto give_up = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < give_up;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return ReadToEnd(fd);
    Send(fd, "a");
  }
  ::close(fd);
  return {};
}

// The threads of this process.
int CountThreads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// The mock backend: "/slow" answers when its client gives up (or after 20 s), anything else
// "hello <path>".
class ProxyLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::ServerOptions o;
    o.handler = net::MakeHandler([this](net::Request& req, net::ResponseWriter& w) {
      if (req.path == "/slow") {
        slow_calls_.fetch_add(1);
        req.ctx.SleepFor(20s);
        return;
      }
      (void)w.Write("hello " + req.path);
    });
    backend_ = std::make_unique<net::Server>(std::move(o));
    ASSERT_TRUE(backend_->Start());
  }
  void TearDown() override {
    for (auto& r : running_) {
      r.proxy->Stop();
      if (r.thread.joinable()) r.thread.join();
    }
  }

  struct Running {
    std::shared_ptr<MockProxy> proxy;
    std::thread thread;
    std::shared_future<void> returned;  // ready once Start has returned
  };

  // Starts a proxy whose requests go to the backend; `port_` receives its port. The tests count
  // the connections a proxy holds, so it listens on a reserved port below the ephemeral range: a
  // port the system hands out may be one another test's program was told a moment ago and still
  // dials, and each of its attempts would be one more connection here.
  Running& Start(Config c, Timings t = {}) {
    c.Port = corvalt::testing::UnusedFixedPort();
    EXPECT_NE(c.Port, 0);
    c.MockServerHeaders = {
        {"X-CV-Mock-Endpoint", fmt::format("http://127.0.0.1:{}", backend_->Port())}};
    if (c.MITMEnabled) {
      c.CACertFile = dir_.Join("ca.crt");
      c.CAKeyFile = dir_.Join("ca.key");
      EXPECT_TRUE(EnsureMITMCA(c.CACertFile, c.CAKeyFile, log::Logger()));
    }
    auto p = MockProxy::New(log_.logger, c, t);
    EXPECT_TRUE(p) << p.error().Message();
    std::promise<int> bound;
    auto returned = std::make_shared<std::promise<void>>();
    Running& r = running_.emplace_back();
    r.proxy = *p;
    r.returned = returned->get_future().share();
    r.thread = std::thread([proxy = *p, &bound, returned] {
      auto st = proxy->Start(Context::Background(), [&](int port) { bound.set_value(port); });
      if (!st) bound.set_value(-1);
      returned->set_value();
    });
    port_ = bound.get_future().get();
    return r;
  }

  // Waits until the proxy counts `n` open connections.
  static bool ActiveBecomes(const MockProxy& p, int64_t n) {
    return corvalt::testing::Eventually([&] { return p.GetStatus().ActiveConnections == n; });
  }

  // Stops the proxy from another thread; false when Stop did not return within 10 s.
  static bool StopsWithin10s(MockProxy& p) {
    auto stopped = std::async(std::launch::async, [&p] { p.Stop(); });
    return stopped.wait_for(10s) == std::future_status::ready;
  }

  corvalt::testing::TempDir dir_;
  corvalt::testing::CapturedLog log_;
  std::unique_ptr<net::Server> backend_;
  std::atomic<int> slow_calls_{0};
  std::list<Running> running_;
  int port_ = 0;
};

TEST_F(ProxyLimitsTest, PastTheLimitConnectionsAreClosedUnread) {
  Config c;
  c.MaxConnections = 4;
  auto proxy = Start(c).proxy;
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(Connect(port_));
    Send(held.back(), fmt::format("GET /held{} HTTP/1.1\r\nHost: a.test\r\n", i));
  }
  ASSERT_TRUE(ActiveBecomes(*proxy, 4));

  // A burst past the limit: each one ends at once, without a byte of reply.
  for (int i = 0; i < 3; ++i) {
    int fd = Connect(port_);
    Send(fd, "GET /refused HTTP/1.1\r\nHost: a.test\r\n\r\n");
    Ending e = ReadToEnd(fd);
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.got, "");
  }
  EXPECT_EQ(proxy->GetStatus().ActiveConnections, 4);
  EXPECT_EQ(log_.Count(kLimitWarning), 1u) << "one warning for the burst";
  EXPECT_EQ(log_.Count(kRefusalReport), 0u) << "the burst is still on";

  // A held connection is still served once its request is complete.
  Send(held[0], "\r\n");
  Ending served = ReadToEnd(held[0]);
  EXPECT_EQ(served.got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served.got;
  EXPECT_EQ(Body(served.got), "hello /held0");

  // Once the held ones are gone, new connections are served again, and the burst is counted.
  for (size_t i = 1; i < held.size(); ++i) ::close(held[i]);
  ASSERT_TRUE(ActiveBecomes(*proxy, 0));
  int fd = Connect(port_);
  Send(fd, "GET /again HTTP/1.1\r\nHost: a.test\r\n\r\n");
  EXPECT_EQ(Body(ReadToEnd(fd).got), "hello /again");
  auto reports = log_.Entries(kRefusalReport);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].value("refused", 0), 3);
  EXPECT_EQ(reports[0].value("max_connections", 0), 4);
  EXPECT_EQ(log_.Count(kLimitWarning), 1u);
  EXPECT_EQ(proxy->GetStatus().TotalConnections, 5) << "the refused ones are not counted";
}

TEST_F(ProxyLimitsTest, TricklingClientsAreCutAtTheHeadDeadline) {
  // The idle limit of each read (a minute by default) never runs out on one byte every 50 ms.
  const Timings t{.request_head = 300ms};
  Start(Config{}, t);
  const int plain_port = port_;
  Start(Config{.MITMEnabled = true}, t);
  const int mitm_port = port_;
  const std::string bad_request = ErrorResponse(400, "Bad Request");
  struct Case {
    std::string name;
    int port;
    std::string head;
    std::vector<std::string> replies;  // what may arrive before the end
  } cases[] = {
      // The reply to an unfinished head races with the bytes still coming: a client may see its
      // connection reset before it reads it.
      {"request head",
       plain_port,
       "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-Pad: ",
       {bad_request, ""}},
      {"tunnel request",
       mitm_port,
       "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\nX-Pad: ",
       {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ending e = Trickle(c.port, c.head);
    EXPECT_TRUE(e.ended) << "still open after 5 s";
    EXPECT_NE(std::find(c.replies.begin(), c.replies.end(), e.got), c.replies.end()) << e.got;
  }
}

TEST_F(ProxyLimitsTest, StopEndsTheConnectionsAndTheirThreads) {
  const int before = CountThreads();
  Running& r = Start(Config{});
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(Connect(port_));
    // Two say nothing (their first read waits), two stop in the middle of their head.
    if (i % 2) Send(clients.back(), "GET /x HTTP/1.1\r\nHost: a.test\r\n");
  }
  ASSERT_TRUE(ActiveBecomes(*r.proxy, 4));
  EXPECT_GE(CountThreads(), before + 5) << "the accept loop and a thread per connection";

  ASSERT_TRUE(StopsWithin10s(*r.proxy));
  // Stop returns once the serving is over; Start's own return follows on its thread.
  EXPECT_EQ(r.returned.wait_for(10s), std::future_status::ready) << "Start has not returned";
  EXPECT_EQ(r.proxy->GetStatus().ActiveConnections, 0);
  r.thread.join();
  // A joined thread may still be listed for a moment while the kernel finishes its exit.
  EXPECT_TRUE(corvalt::testing::Eventually([&] { return CountThreads() == before; }, 10s))
      << "threads of the proxy outlive it: " << CountThreads() - before;
  for (int fd : clients) {
    Ending e = ReadToEnd(fd);
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.got, "");
  }
}

TEST_F(ProxyLimitsTest, StopCancelsTheCallToTheBackend) {
  // The backend would hold the call for 20 s, and the proxy's client waits 30 s for it.
  Running& r = Start(Config{});
  int fd = Connect(port_);
  Send(fd, "GET /slow HTTP/1.1\r\nHost: a.test\r\n\r\n");
  ASSERT_TRUE(corvalt::testing::Eventually([&] { return slow_calls_.load() > 0; }));
  ASSERT_EQ(slow_calls_.load(), 1);
  ASSERT_TRUE(StopsWithin10s(*r.proxy)) << "Stop waits for the backend";
  EXPECT_TRUE(ReadToEnd(fd).ended);
}

}  // namespace
}  // namespace corvalt::mockproxy::limits_test
