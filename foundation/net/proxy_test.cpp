#include "foundation/net/proxy.h"

#include <gtest/gtest.h>

#include "foundation/json/nlohmann.h"
#include "foundation/net/recorder.h"
#include "foundation/net/server.h"
#include "foundation/net/testdata/node_peer.h"

namespace corvalt::net {
namespace {

using nlohmann::json;
using testing::NodePeer;
using namespace std::chrono_literals;

class ReverseProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { upstream_ = NodePeer::Start("h1").release(); }
  static void TearDownTestSuite() { delete upstream_; }
  void SetUp() override { ASSERT_NE(upstream_, nullptr); }

  // A client whose time-out turns a proxy that holds data back into a failure, not a hang.
  static std::shared_ptr<Client> BoundedClient() {
    return std::make_shared<Client>(ClientOptions{.timeout = 20s, .follow_redirects = false});
  }

  static NodePeer* upstream_;
};

NodePeer* ReverseProxyTest::upstream_ = nullptr;

TEST_F(ReverseProxyTest, PassesEachPieceOnAtOnceAndDropsUpstreamCorsFields) {
  auto proxy = NewReverseProxy(upstream_->Url("http", ""), {.client = BoundedClient()});
  ASSERT_TRUE(proxy) << proxy.error().Message();
  Client side;
  Request req;
  req.method = "GET";
  req.path = req.raw_path = "/hold";
  req.host = "127.0.0.1:1";
  req.remote_addr = "127.0.0.1:5000";
  req.content_length = 0;
  ResponseRecorder w;
  // The upstream sends its second part only after being released, and the release comes only
  // once the first part has reached the client.
  bool released = false;
  w.OnFlush([&](const std::string& body) {
    if (!released && body == "first;") {
      released = true;
      auto r =
          side.DoBuffered(Context::Background(), {.url = upstream_->Url("http", "/release")}, 100);
      EXPECT_TRUE(r) << r.error().Message();
    }
  });
  (*proxy)->Serve(req, w);

  EXPECT_TRUE(released);
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.Body(), "first;second");
  Headers h = w.WrittenHeader();
  EXPECT_EQ(h.GetOr("X-Upstream"), "yes");
  EXPECT_FALSE(h.Has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(h.Has("Access-Control-Max-Age"));
  EXPECT_FALSE(h.Has("Connection"));
  EXPECT_FALSE(h.Has("Transfer-Encoding"));
}

TEST_F(ReverseProxyTest, UnreachableUpstreamIsBadGateway) {
  auto proxy = NewReverseProxy("http://127.0.0.1:1");
  ASSERT_TRUE(proxy);
  Request req;
  req.method = "GET";
  req.path = req.raw_path = "/x";
  ResponseRecorder w;
  (*proxy)->Serve(req, w);
  EXPECT_EQ(w.StatusCode(), 502);
  EXPECT_EQ(w.Body(), "upstream error: dial tcp 127.0.0.1:1: connect: connection refused\n");
  EXPECT_EQ(w.WrittenHeader().GetOr("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ReverseProxyTest, RefusesTargetsThatAreNotHttpUrls) {
  for (const char* bad : {"", "127.0.0.1:80", "ftp://host/", "http://", "http://user@host/"}) {
    EXPECT_FALSE(NewReverseProxy(bad)) << bad;
  }
}

// Through a real listener: what the upstream receives.
TEST_F(ReverseProxyTest, ForwardsRequestsThroughAServer) {
  auto proxy =
      NewReverseProxy(upstream_->Url("http", "/echo/base?a=1"), {.client = BoundedClient()});
  ASSERT_TRUE(proxy);
  Server server(ServerOptions{.handler = *proxy});
  ASSERT_TRUE(server.Start());

  auto client = std::make_unique<Client>(ClientOptions{.timeout = 20s});
  for (HttpVersion v : {HttpVersion::kHttp1, HttpVersion::kHttp2PriorKnowledge}) {
    SCOPED_TRACE(v == HttpVersion::kHttp1 ? "h1" : "h2c");
    ClientRequest req{.method = "POST",
                      .url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/x/y?b=2",
                      .body = RequestBody::Bytes("payload"),
                      .version = v};
    req.headers.Add("X-Forwarded-For", "10.0.0.9");
    req.headers.Add("X-Keep", "1");
    if (v == HttpVersion::kHttp1) {
      req.headers.Add("Connection", "X-Hop");
      req.headers.Add("X-Hop", "secret");
      req.headers.Add("Proxy-Authorization", "Basic abc");
    }
    auto resp = client->DoBuffered(Context::Background(), std::move(req), 1 << 20);
    ASSERT_TRUE(resp) << resp.error().Message();
    ASSERT_EQ(resp->status, 200) << resp->body;
    json got = json::parse(resp->body);
    EXPECT_EQ(got["method"], "POST");
    EXPECT_EQ(got["url"], "/echo/base/x/y?a=1&b=2");
    EXPECT_EQ(got["body"], "payload");
    EXPECT_EQ(got["httpVersion"], "1.1");
    json h = got["headers"];
    EXPECT_EQ(h["x-forwarded-for"], "10.0.0.9, 127.0.0.1");
    EXPECT_EQ(h["x-keep"], "1");
    EXPECT_EQ(h["host"], "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_FALSE(h.contains("x-hop"));
    EXPECT_FALSE(h.contains("proxy-authorization"));
  }
  client.reset();  // its kept-alive connections close with it
  auto st = server.Shutdown(10s);
  EXPECT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace corvalt::net
