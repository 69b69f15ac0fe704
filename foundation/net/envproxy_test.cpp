/*
 * Checks how a proxy is chosen for a URL, using a fixed map of variables in place of the real
 * process environment. Env turns the map into the lookup that ProxyFromEnvironment reads; the
 * function it returns is then called with one URL at a time, and an empty result means a direct
 * connection. The last test hands a list straight to NoProxyMatcher and expects the same entry
 * rules. The tests share no state, so they can run in any order.
 */
#include "foundation/net/envproxy.h"

#include <map>

#include <gtest/gtest.h>

namespace corvalt::net {
namespace {

// The map is moved into the lambda, so the lookup stays valid after this function returns. An
// absent name gives nullopt ("not set"), while a name mapped to "" would come back as set but
// empty.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map's default comparison takes only std::string keys, hence the copy of the view.
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyFromEnvironment, ChoosesPerSchemeAndHonoursExceptions) {
  // Only the lower-case https_proxy is present, which exercises the fallback, while http_proxy
  // must lose to HTTP_PROXY. The uneven spaces around the list entries must not count.
  auto proxy = ProxyFromEnvironment(Env({
      {"HTTP_PROXY", "proxy.corp:3128"},
      {"http_proxy", "http://ignored:1"},
      {"https_proxy", "http://secure.corp:8080"},
      {"no_proxy",
       " internal.example, .svc.local ,10.1.0.0/16, 192.168.5.5, build.corp:8443,"
       "*.wild.test, fd00::/8"},
  }));
  struct Case {
    std::string url;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"http://api.example.com/x", "http://proxy.corp:3128"},
           {"https://api.example.com/x", "http://secure.corp:8080"},
           {"HTTPS://API.example.com", "http://secure.corp:8080"},
           {"ftp://api.example.com/x", ""},
           {"not a url", ""},
           // Loopback is always direct.
           {"http://localhost:8080/x", ""},
           {"http://127.0.0.1:9/x", ""},
           {"http://127.8.0.1/x", ""},
           {"http://[::1]:9/x", ""},
           {"HTTP://LOCALHOST:8080/x", ""},
           {"http://[::ffff:127.0.0.1]:9/x", ""},  // IPv4-mapped: the same loopback
           {"http://[::1%25lo]:9/x", ""},          // a zone leaves the address what it is
           {"http://localhost.evil.example/x", "http://proxy.corp:3128"},
           {"http://127.0.0.1.nip.io/x", "http://proxy.corp:3128"},
           {"http://[::ffff:10.0.0.1]/x", "http://proxy.corp:3128"},
           // A domain covers itself and its subdomains; a leading dot only the subdomains.
           {"https://internal.example/x", ""},
           {"https://a.internal.example/x", ""},
           {"https://notinternal.example/x", "http://secure.corp:8080"},
           {"https://svc.local/x", "http://secure.corp:8080"},
           {"https://db.svc.local/x", ""},
           {"https://wild.test/x", "http://secure.corp:8080"},
           {"https://a.wild.test/x", ""},
           // Addresses and ranges.
           {"http://10.1.200.3/x", ""},
           {"http://10.2.0.1/x", "http://proxy.corp:3128"},
           {"http://192.168.5.5:8000/x", ""},
           {"http://[fd12::1]/x", ""},
           {"http://[2001:db8::1]/x", "http://proxy.corp:3128"},
           // A port in the rule must match the URL's (explicit or default) port.
           {"https://build.corp:8443/x", ""},
           {"https://build.corp/x", "http://secure.corp:8080"},
           {"http://user:pw@api.example.com/x", "http://proxy.corp:3128"},
       }) {
    EXPECT_EQ(proxy(c.url), c.want) << c.url;
  }
}

TEST(ProxyFromEnvironment, StarCgiAndUnset) {
  EXPECT_EQ(ProxyFromEnvironment(Env({}))("http://a.example/"), "");
  auto star = ProxyFromEnvironment(Env({{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}));
  EXPECT_EQ(star("http://a.example/"), "");
  // HTTPS URLs never fall back to the HTTP proxy.
  auto http_only = ProxyFromEnvironment(Env({{"HTTP_PROXY", "http://p:1"}}));
  EXPECT_EQ(http_only("https://a.example/"), "");
  // Both proxies are set to show that REQUEST_METHOD drops only the plain HTTP one.
  auto cgi = ProxyFromEnvironment(Env(
      {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://s:2"}, {"REQUEST_METHOD", "GET"}}));
  EXPECT_EQ(cgi("http://a.example/"), "");
  EXPECT_EQ(cgi("https://a.example/"), "http://s:2");
}

TEST(NoProxyMatcher, SameRulesWithoutTheEnvironment) {
  auto bypass = NoProxyMatcher("Internal.Example, .svc.local, 10.1.0.0/16, build.corp:8443");
  EXPECT_TRUE(bypass("http://a.internal.example/"));
  EXPECT_FALSE(bypass("http://svc.local/"));
  EXPECT_TRUE(bypass("http://db.svc.local/"));
  EXPECT_TRUE(bypass("http://10.1.2.3/"));
  EXPECT_TRUE(bypass("https://build.corp:8443/"));
  // Without a port the URL stands for 443, which is not the rule's 8443.
  EXPECT_FALSE(bypass("https://build.corp/"));
  EXPECT_FALSE(bypass("not a url"));
  // Loopback is direct even with an empty list.
  auto empty = NoProxyMatcher("");
  EXPECT_TRUE(empty("http://localhost:1/"));
  EXPECT_TRUE(empty("http://[::1]:1/"));
  EXPECT_TRUE(empty("http://[::ffff:127.0.0.1]:1/"));
  EXPECT_FALSE(empty("http://a.example/"));
  // The same URL is refused by the empty list above, so the star alone makes it match.
  EXPECT_TRUE(NoProxyMatcher("*")("http://a.example/"));
}

}  // namespace
}  // namespace corvalt::net
