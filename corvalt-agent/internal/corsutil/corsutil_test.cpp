/*
 * Checks which origins are accepted, what the CORS wrapper answers and how paths are rewritten,
 * without opening a socket. Requests are built by hand, served straight into a ResponseRecorder
 * and judged by its status and headers. WrapTest also counts the calls that reach the inner
 * handler, which separates an answer given by the wrapper from one given by the server behind it.
 */
#include "corvalt-agent/internal/corsutil/corsutil.h"

#include <gtest/gtest.h>

#include "foundation/net/recorder.h"

namespace corvalt::agent::corsutil {
namespace {

// Called without extra origins, so just the web application's domain can pass. The near misses
// matter most: a foreign host that ends in the same letters, the domain used as a prefix, an empty
// subdomain label, upper case and plain http.
TEST(AllowedOriginTest, Table) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"", false},
      {"null", false},
      {"localhost", false},
      // Any program on this machine can serve a page on loopback.
      {"http://localhost", false},
      {"https://localhost:3000", false},
      {"http://localhost:1234", false},
      {"chrome-extension://localhost:9", false},
      {"http://127.0.0.1:8080", false},
      {"http://localhost.evil.com", false},
      {"http://localhostx", false},
      {"http://LOCALHOST", false},
      {"https://corvalt.com", true},
      {"https://app.corvalt.com", true},
      {"https://a.b.corvalt.com:8443", true},
      {"https://evilcorvalt.com", false},
      {"https://corvalt.com.evil.net", false},
      {"https://.corvalt.com", false},
      {"https://APP.CORVALT.COM", false},
      {"http://app.corvalt.com", false},
      {"http://localhost:abc", false},
      {"http://[::1]:80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllowedOrigin(c.origin), c.allowed) << c.origin;
  }
}

// An extra origin matches by scheme, host and port together, so changing any one of them is
// refused. The list adds to the built-in domain and does not replace it.
TEST(AllowedOriginTest, ExtraOriginsAreExact) {
  const std::vector<std::string> extra = {"http://localhost:5173"};
  EXPECT_TRUE(AllowedOrigin("http://localhost:5173", extra));
  EXPECT_TRUE(AllowedOrigin("https://app.corvalt.com", extra));
  EXPECT_FALSE(AllowedOrigin("http://localhost:1234", extra));
  EXPECT_FALSE(AllowedOrigin("https://localhost:5173", extra));
  EXPECT_FALSE(AllowedOrigin("http://localhost", extra));
}

class WrapTest : public ::testing::Test {
 protected:
  // Builds a new wrapper for each request, while calls_ keeps adding up over all requests of one
  // test. An empty origin means that the header is not sent at all.
  net::ResponseRecorder Send(const std::string& method, const std::string& origin,
                             const std::string& request_headers = "") {
    auto h = Wrap(net::MakeHandler([this](net::Request&, net::ResponseWriter& w) {
                    ++calls_;
                    w.WriteHeader(200);
                  }),
                  {WithExposeHeaders("Grpc-Status, Grpc-Message"),
                   WithExtraOrigins({"http://localhost:5173"})});
    net::Request req;
    req.method = method;
    req.path = "/x";
    if (!origin.empty()) req.headers.Set("Origin", origin);
    if (!request_headers.empty())
      req.headers.Set("Access-Control-Request-Headers", request_headers);
    // The request holds just a pointer to the body, so the body has to live until Serve returns.
    net::StringBodyReader body("");
    req.body = &body;
    net::ResponseRecorder rec;
    h->Serve(req, rec);
    return rec;
  }
  int calls_ = 0;
};

// Covers an accepted, a foreign and a missing origin: each gets the same 204, with the requested
// header names echoed back.
TEST_F(WrapTest, PreflightFromAnyOriginIsAnsweredWithoutTheHandler) {
  for (const char* origin : {"https://app.corvalt.com", "https://elsewhere.example", ""}) {
    SCOPED_TRACE(origin);
    auto rec = Send("OPTIONS", origin, "content-type, x-grpc-web");
    auto h = rec.WrittenHeader();
    EXPECT_EQ(rec.StatusCode(), 204);
    EXPECT_EQ(rec.Body(), "");
    EXPECT_EQ(h.GetOr("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
    EXPECT_EQ(h.GetOr("Access-Control-Allow-Headers"), "content-type, x-grpc-web");
    EXPECT_EQ(h.GetOr("Access-Control-Max-Age"), "600");
    EXPECT_FALSE(h.Has("Access-Control-Allow-Credentials"));
  }
  EXPECT_EQ(calls_, 0);
  // Only an accepted origin gets the origin echoed.
  EXPECT_EQ(Send("OPTIONS", "https://app.corvalt.com")
                .WrittenHeader()
                .GetOr("Access-Control-Allow-Origin"),
            "https://app.corvalt.com");
  // The preflight of a foreign origin is answered too, but without this header the browser will
  // not let the page go on.
  EXPECT_FALSE(Send("OPTIONS", "https://elsewhere.example")
                   .WrittenHeader()
                   .Has("Access-Control-Allow-Origin"));
}

TEST_F(WrapTest, AcceptedOriginGetsHeaders) {
  auto rec = Send("POST", "http://localhost:5173");
  auto h = rec.WrittenHeader();
  EXPECT_EQ(rec.StatusCode(), 200);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(h.GetOr("Access-Control-Allow-Origin"), "http://localhost:5173");
  // The answer depends on the Origin header, so caches must be told; exactly one Vary value is
  // expected.
  EXPECT_EQ(h.Values("Vary"), std::vector<std::string>{"Origin"});
  EXPECT_EQ(h.GetOr("Access-Control-Expose-Headers"), "Grpc-Status, Grpc-Message");
}

TEST_F(WrapTest, RequestWithoutOriginPassesWithoutHeaders) {
  auto rec = Send("GET", "");
  EXPECT_EQ(rec.StatusCode(), 200);
  EXPECT_EQ(calls_, 1);
  EXPECT_FALSE(rec.WrittenHeader().Has("Access-Control-Allow-Origin"));
}

TEST_F(WrapTest, ForeignOriginIsRefused) {
  for (const char* origin : {"https://evil.example", "http://localhost:1234"}) {
    auto rec = Send("POST", origin);
    EXPECT_EQ(rec.StatusCode(), 403) << origin;
    EXPECT_FALSE(rec.WrittenHeader().Has("Access-Control-Allow-Origin")) << origin;
  }
  // The refusals came from the wrapper: a 403 sent after the handler had run would be too late to
  // prevent its effects.
  EXPECT_EQ(calls_, 0);
}

// Just the prefix "/api/v" is rewritten. A path that already has "/agent" in front stays as it is,
// so running through the handler twice does no harm.
TEST(NormalizeBaseTest, Paths) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/api/v2/session_actions/x", "/agent/api/v2/session_actions/x"},
      {"/api/v1/device_sessions/", "/agent/api/v1/device_sessions/"},
      {"/agent/api/v1/x", "/agent/api/v1/x"},
      {"/apiv1", "/apiv1"},
      {"/api/x", "/api/x"},
  };
  for (const auto& c : cases) {
    // Filled in by the inner handler, so it shows the path as the next handler sees it.
    std::string seen;
    auto h = NormalizeBase(
        net::MakeHandler([&](net::Request& req, net::ResponseWriter&) { seen = req.path; }));
    net::Request req;
    req.method = "GET";
    req.path = req.raw_path = req.target = c.in;
    net::ResponseRecorder rec;
    h->Serve(req, rec);
    EXPECT_EQ(seen, c.out) << c.in;
  }
}

}  // namespace
}  // namespace corvalt::agent::corsutil
