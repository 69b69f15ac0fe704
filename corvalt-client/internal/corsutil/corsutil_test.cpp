/*
 * Table-driven checks of which origins are accepted, which response headers follow and what counts
 * as a preflight. The first two tests pass their own domain, so their results do not hang on the
 * build setting; the last one uses the default argument.
 */
#include "corvalt-client/internal/corsutil/corsutil.h"

#include <gtest/gtest.h>

#include "foundation/net/recorder.h"

namespace corvalt::client::corsutil {
namespace {

TEST(CorsUtilTest, OnlyHttpsPagesOfTheDomainAreAllowed) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://app.example.test", true},
      {"https://app.example.test:8443", true},
      {"https://example.test", true},
      {"https://a.b.example.test", true},
      {"http://app.example.test", false},  // plain http may be an injected page
      {"https://badexample.test", false},  // the domain's letters without a dot in front
      {"https://APP.EXAMPLE.TEST", false},
      {"https://example.test.evil.test", false},
      {"null", false},
      {"", false},
      {"https://", false},
      {"https://app.example.test/path", false},
      {"https://user@app.example.test", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllowedOrigin(c.origin, "example.test"), c.allowed) << c.origin;
  }
  // Even an origin that matched above is refused once the domain is empty.
  EXPECT_FALSE(AllowedOrigin("https://example.test", ""));
}

TEST(CorsUtilTest, AllowSetsHeadersForAllowedOriginsAndReportsPreflights) {
  struct Case {
    const char* method;
    const char* origin;  // nullptr: no Origin header
    bool preflight;
    bool headers;
  };
  const Case cases[] = {
      {"GET", nullptr, false, false},
      {"GET", "https://app.example.test:8443", false, true},
      {"OPTIONS", "https://app.example.test", true, true},
      {"OPTIONS", "https://evil.test", true, false},
      {"OPTIONS", nullptr, true, false},
      {"POST", "http://app.example.test", false, false},
      {"options", "https://app.example.test", false, true},  // the method is exact
  };
  for (const auto& c : cases) {
    net::Request req;
    req.method = c.method;
    if (c.origin) req.headers.Set("Origin", c.origin);
    net::ResponseRecorder w;
    // A value set beforehand shows that Allow appends to Vary for an accepted origin and leaves it
    // alone for a refused one.
    w.Header().Add("Vary", "Accept-Encoding");
    EXPECT_EQ(Allow(w, req, "example.test"), c.preflight) << c.method << " " << c.origin;
    auto& h = w.Header();
    // Every case with a null origin expects no headers, so the continue keeps null away from the
    // comparison with c.origin below. A new case must keep to that.
    if (!c.headers) {
      EXPECT_FALSE(h.Has("Access-Control-Allow-Origin")) << c.origin;
      EXPECT_EQ(h.Values("Vary"), std::vector<std::string>{"Accept-Encoding"});
      continue;
    }
    EXPECT_EQ(h.GetOr("Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(h.GetOr("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(h.GetOr("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(h.GetOr("Access-Control-Expose-Headers"), "X-Page-Source-Hash");
    EXPECT_EQ(h.Values("Vary"), (std::vector<std::string>{"Accept-Encoding", "Origin"}));
    // Browsers take "*" in the methods, headers and exposed lists literally once credentials are
    // involved, so the wildcards above work only for requests without them.
    EXPECT_FALSE(h.Has("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(h.Has("Access-Control-Max-Age"));
  }
}

TEST(CorsUtilTest, TheDefaultDomainIsTheBuildSetting) {
  EXPECT_FALSE(kWebAppDomain.empty());
  // The domain is left out on purpose, so that the default parameter is what gets tested.
  EXPECT_TRUE(AllowedOrigin("https://app." + std::string(kWebAppDomain)));
}

}  // namespace
}  // namespace corvalt::client::corsutil
