#include "corvalt-agent/internal/server/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <latch>
#include <thread>

#include "foundation/net/client.h"
#include "testing/support/ports.h"

namespace corvalt::agent::server {
namespace {

using namespace std::chrono_literals;

TEST(ErrorChannelTest, BoundedAndCancellable) {
  ErrorChannel ch(2);
  EXPECT_TRUE(ch.Send(Error::New("first")));
  EXPECT_TRUE(ch.Send(Error::New("second")));
  EXPECT_FALSE(ch.Send(Error::New("dropped")));
  EXPECT_EQ(ch.Receive(Context::Background())->Message(), "first");
  EXPECT_EQ(ch.Receive(Context::Background())->Message(), "second");

  auto c = Context::Background().WithCancel();
  std::thread canceller([&] { c.cancel(); });
  EXPECT_FALSE(ch.Receive(c.ctx).has_value());
  canceller.join();
}

class HTTPServerTest : public ::testing::Test {
 protected:
  log::Logger logger_;
  std::shared_ptr<ErrorChannel> errors_ = std::make_shared<ErrorChannel>(2);
  net::Client client_;
};

TEST_F(HTTPServerTest, ServesOnAPreBoundListener) {
  // The port is dialled again once the server has stopped, so it is one that no other test's
  // listener gets meanwhile: one the system handed out would be free for the next port-0 listener.
  const int reserved = corvalt::testing::UnusedFixedPort();
  ASSERT_NE(reserved, 0);
  auto listener = net::Listener::Listen("127.0.0.1", reserved);
  ASSERT_TRUE(listener.has_value());
  int port = listener->Port();
  HTTPServer srv("127.0.0.1", 0, net::MakeHandler([](net::Request& req, net::ResponseWriter& w) {
                   (void)w.Write("hello " + req.path);
                 }),
                 std::move(*listener), logger_);
  srv.Start(errors_);
  EXPECT_EQ(srv.Port(), port);
  auto resp = client_.DoBuffered(
      Context::Background(), {.method = "GET", .url = fmt::format("http://127.0.0.1:{}/x", port)},
      1024);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hello /x");
  srv.Stop();
  auto after = client_.DoBuffered(
      Context::Background(), {.method = "GET", .url = fmt::format("http://127.0.0.1:{}/x", port)},
      1024);
  EXPECT_FALSE(after.has_value());
}

TEST_F(HTTPServerTest, BusyPortIsReportedOnTheChannel) {
  auto taken = net::Listener::Listen("", 0);
  ASSERT_TRUE(taken.has_value());
  HTTPServer srv("", taken->Port(), net::MakeHandler([](net::Request&, net::ResponseWriter&) {}),
                 std::nullopt, logger_);
  srv.Start(errors_);
  auto err = errors_->Receive(Context::Background().WithTimeout(30s).ctx);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message().rfind("HTTP server error: ", 0), 0u) << err->Message();
  EXPECT_NE(err->Message().find("address already in use"), std::string::npos) << err->Message();
  srv.Stop();
}

TEST_F(HTTPServerTest, GracefulStopLetsARunningRequestFinish) {
  auto listener = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value());
  int port = listener->Port();
  std::latch entered(1);
  std::latch release(1);
  HTTPServer srv("127.0.0.1", 0, net::MakeHandler([&](net::Request&, net::ResponseWriter& w) {
                   entered.count_down();
                   release.wait();
                   (void)w.Write("done");
                 }),
                 std::move(*listener), logger_);
  srv.Start(errors_);
  std::optional<Result<net::Client::Buffered>> got;
  std::thread caller([&] {
    got = client_.DoBuffered(Context::Background(),
                             {.method = "GET", .url = fmt::format("http://127.0.0.1:{}/", port)},
                             1024);
  });
  entered.wait();
  std::thread stopper([&] { srv.Stop(); });
  release.count_down();
  stopper.join();
  caller.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << got->error().Message();
  EXPECT_EQ((*got)->body, "done");
}

// The descriptor of the listening socket bound to `port` in this process, or -1.
int ListeningSocketOn(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.ss_family != AF_INET) continue;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) {
      continue;
    }
    if (ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == port) return fd;
  }
  return -1;
}

// A listening socket that stops listening under the server (here shut down behind its back)
// makes every accept fail: the service must report that rather than look healthy while nothing
// can reach it.
TEST_F(HTTPServerTest, ListenerThatStopsAcceptingIsReportedOnTheChannel) {
  auto listener = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value());
  int port = listener->Port();
  HTTPServer srv("", 0, net::MakeHandler([](net::Request&, net::ResponseWriter&) {}),
                 std::move(*listener), logger_);
  srv.Start(errors_);
  // Served once first, so that the server is waiting in accept when the socket goes.
  auto served =
      client_.DoBuffered(Context::Background(),
                         {.method = "GET", .url = fmt::format("http://127.0.0.1:{}/", port)}, 1024);
  ASSERT_TRUE(served.has_value()) << served.error().Message();
  int fd = ListeningSocketOn(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  auto wait = Context::Background().WithTimeout(30s);
  auto err = errors_->Receive(wait.ctx);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message().rfind("HTTP server error: accept: ", 0), 0u) << err->Message();
  srv.Stop();
  // Reported once, although the server goes on failing until it is stopped.
  auto brief = Context::Background().WithTimeout(50ms);
  EXPECT_FALSE(errors_->Receive(brief.ctx).has_value());
}

TEST_F(HTTPServerTest, ListensOnTheGivenHostOnly) {
  // A port no other test of a parallel run takes before the server binds it.
  const int port = corvalt::testing::UnusedFixedPort();
  ASSERT_NE(port, 0);
  HTTPServer srv("127.0.0.1", port, net::MakeHandler([](net::Request&, net::ResponseWriter& w) {
                   (void)w.Write("ok");
                 }),
                 std::nullopt, logger_);
  srv.Start(errors_);
  ASSERT_EQ(srv.Port(), port);
  auto local =
      client_.DoBuffered(Context::Background(),
                         {.method = "GET", .url = fmt::format("http://127.0.0.1:{}/", port)}, 1024);
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  EXPECT_EQ(local->body, "ok");
  // Another loopback address reaches only a server bound to every interface.
  auto other =
      client_.DoBuffered(Context::Background(),
                         {.method = "GET", .url = fmt::format("http://127.0.0.2:{}/", port)}, 1024);
  EXPECT_FALSE(other.has_value());
  srv.Stop();
}

}  // namespace
}  // namespace corvalt::agent::server
