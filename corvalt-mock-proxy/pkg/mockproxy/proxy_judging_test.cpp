// Callers whose judgement waits for a reading of the machine's sockets (bound to a device, or
// gone) are judged off the accept loop: the callers found at once meanwhile are served at once.
// The look-ups are the test's, so that a reading lasts as long as the test holds it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "foundation/net/server.h"
#include "testing/support/captured_log.h"
#include "testing/support/other_user.h"
#include "testing/support/ports.h"

namespace corvalt::mockproxy::judging_test {
namespace {

using namespace std::chrono_literals;
using corvalt::testing::kNobodyUid;

// A client socket bound to a port of its own before it connects, so that the test knows the
// caller's end the proxy will ask about; its reads give up after 30 s.
struct Client {
  int fd = -1;
  uint16_t port = 0;

  Client() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }

  // Connects to the proxy and sends a request for `path`.
  void Ask(int proxy_port, const std::string& path) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(proxy_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: a.test\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }

  // What the proxy sent until it closed the connection (or the reads gave up).
  std::string Reply() {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
    return got;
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
  Config c;
  c.Port = corvalt::testing::UnusedFixedPort();
  c.MockServerHeaders = {
      {"X-CV-Mock-Endpoint", fmt::format("http://127.0.0.1:{}", backend.Port())}};
  corvalt::testing::CapturedLog log;
  auto proxy = MockProxy::New(log.logger, c, Timings{.peer_lookup = &lookup});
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

}  // namespace
}  // namespace corvalt::mockproxy::judging_test
