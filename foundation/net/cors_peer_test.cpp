/*
 * Tests the origin policy by itself, the CORS wrapper around a counting handler, and the loopback
 * check that guards a handler by peer address. The policy and address tests run through tables of
 * inputs with the expected verdict. The wrapper tests send requests through a fixture, which
 * records the response and counts how often the inner handler ran, so that a refusal can be told
 * from a handler that answered.
 */
#include <gtest/gtest.h>

#include "foundation/net/cors.h"
#include "foundation/net/peer.h"
#include "foundation/net/recorder.h"

namespace corvalt::net {
namespace {

TEST(OriginPolicy, AcceptsOnlyTheGivenOrigins) {
  OriginPolicy policy{
      .origins = {"https://app.example.com"},
      .domains = {"corvalt.test"},
      .local_hosts = {"localhost", "127.0.0.1"},
  };
  struct Case {
    const char* origin;
    bool ok;
  };
  // The refused entries each break one rule: a port or scheme that differs from the exact origin,
  // plain http on a domain, a lookalike name before or after the real one, or a shape that does
  // not parse. The accepted ones show that ports are free for domains and local hosts but not for
  // exact origins.
  const Case cases[] = {
      {"https://app.example.com", true},
      {"https://app.example.com:8443", false},  // exact origins include the port
      {"http://app.example.com", false},
      {"https://corvalt.test", true},
      {"https://eu.app.corvalt.test:9443", true},
      {"http://eu.app.corvalt.test", false},  // domain pages only over https
      {"https://evilcorvalt.test", false},
      {"https://corvalt.test.evil.com", false},
      {"http://localhost:3000", true},
      {"https://localhost", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost.evil.com", false},  // begins like localhost, goes on with more labels
      {"https://user@corvalt.test", false},
      {"https://corvalt.test/path", false},
      {"null", false},
      {"", false},
      {"https://", false},
      {"https://corvalt.test:x", false},
  };
  for (const Case& c : cases) {
    // The origin is streamed into the message because a failure in a loop would not otherwise show
    // which entry it came from.
    EXPECT_EQ(policy.Allows(c.origin), c.ok) << c.origin;
  }
}

// GoogleTest builds a new fixture for each test, so calls_ starts at 0 every time.
// refuse_foreign_origins keeps its default of true, on which the 403 test relies.
class CorsTest : public ::testing::Test {
 protected:
  CorsTest() {
    CorsOptions opts;
    opts.allowed.local_hosts = {"localhost"};
    opts.allowed.domains = {"corvalt.test"};
    opts.expose_headers = "Grpc-Status, Grpc-Message";
    // The inner handler captures this to count its calls, so it must not be served after the
    // fixture is gone; handler_ is a member and ends with it.
    handler_ = Wrap(MakeHandler([this](Request&, ResponseWriter& w) {
                      ++calls_;
                      (void)w.Write("inner");
                    }),
                    opts);
  }

  // Runs one request through the wrapper and returns what was recorded. An empty origin or
  // request_headers leaves the header out altogether instead of sending it with an empty value.
  ResponseRecorder Do(const std::string& method, const std::string& origin,
                      const std::string& request_headers = "") {
    Request req;
    req.method = method;
    req.path = req.raw_path = "/x";
    if (!origin.empty()) req.headers.Add("Origin", origin);
    if (!request_headers.empty())
      req.headers.Add("Access-Control-Request-Headers", request_headers);
    ResponseRecorder w;
    handler_->Serve(req, w);
    return w;
  }

  std::shared_ptr<Handler> handler_;
  int calls_ = 0;
};

TEST_F(CorsTest, PreflightIsAnsweredWithoutTheHandler) {
  // An accepted origin, a foreign one and none at all: the three get the same preflight answer and
  // differ only in Access-Control-Allow-Origin and Vary.
  for (const char* origin : {"https://app.corvalt.test", "https://evil.com", ""}) {
    SCOPED_TRACE(origin);
    ResponseRecorder w = Do("OPTIONS", origin, "content-type, connect-protocol-version");
    Headers h = w.WrittenHeader();
    EXPECT_EQ(w.StatusCode(), 204);
    EXPECT_EQ(w.Body(), "");
    EXPECT_EQ(h.GetOr("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
    EXPECT_EQ(h.GetOr("Access-Control-Allow-Headers"), "content-type, connect-protocol-version");
    EXPECT_EQ(h.GetOr("Access-Control-Max-Age"), "600");
    EXPECT_FALSE(h.Has("Access-Control-Allow-Credentials"));
    bool accepted = std::string(origin) == "https://app.corvalt.test";
    EXPECT_EQ(h.GetOr("Access-Control-Allow-Origin"), accepted ? origin : "");
    EXPECT_EQ(h.GetOr("Vary"), accepted ? "Origin" : "");
  }
  // Checked after the loop, so it covers all three preflights.
  EXPECT_EQ(calls_, 0);
}

TEST_F(CorsTest, AcceptedOriginReachesTheHandlerWithCorsHeaders) {
  ResponseRecorder w = Do("POST", "http://localhost:5173");
  EXPECT_EQ(w.Body(), "inner");
  EXPECT_EQ(w.WrittenHeader().GetOr("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(w.WrittenHeader().GetOr("Access-Control-Expose-Headers"), "Grpc-Status, Grpc-Message");
  EXPECT_EQ(w.WrittenHeader().GetOr("Vary"), "Origin");
}

TEST_F(CorsTest, ForeignOriginIsRefusedAndNoOriginPasses) {
  ResponseRecorder foreign = Do("POST", "https://evil.com");
  EXPECT_EQ(foreign.StatusCode(), 403);
  EXPECT_EQ(foreign.Body(), "origin not allowed\n");
  EXPECT_FALSE(foreign.WrittenHeader().Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(calls_, 0);

  // The same fixture goes on to a request without an Origin, so calls_ rises from 0 to 1 here and
  // proves that the refused request before it did not count.
  ResponseRecorder local_tool = Do("POST", "");
  EXPECT_EQ(local_tool.Body(), "inner");
  EXPECT_FALSE(local_tool.WrittenHeader().Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(calls_, 1);
}

TEST(Loopback, RecognisesLoopbackPeers) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true},
      {"127.255.1.2:1", true},
      {"[::1]:443", true},
      {"::1", true},
      {"127.0.0.1", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"[::ffff:10.0.0.1]:80", false},
      {"10.0.0.1:80", false},
      {"[::2]:80", false},
      {"192.168.1.5:1234", false},
      {"localhost:80", false},
      {"", false},
      {"[fe80::1%lo]:80", false},
      {"128.0.0.1:1", false},
      {"[::1:80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackAddr(c.addr), c.loopback) << c.addr;

  auto h = RequireLoopback(MakeHandler([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }));
  for (const Case& c : {Case{"127.0.0.1:9", true}, Case{"10.1.1.1:9", false}}) {
    Request req;
    req.remote_addr = c.addr;
    ResponseRecorder w;
    h->Serve(req, w);
    // The inner handler sets no status, so the 200 is the default that comes with a plain write.
    EXPECT_EQ(w.StatusCode(), c.loopback ? 200 : 403);
    EXPECT_EQ(w.Body(), c.loopback ? "ok" : "forbidden\n");
  }
}

}  // namespace
}  // namespace corvalt::net
