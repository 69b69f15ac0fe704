/*
 * Checks the guard at three levels: its predicates alone, the whole handler fed with hand-built
 * requests, and the handler behind a running server. LocalGuard::Serve tests the caller, the Host,
 * the Origin and then the body's type, and stops at the first refusal, so a request with two
 * faults gets the status of the earlier one. The hand-built requests set no peer, and Serve judges
 * the caller only when there is one; the requests sent through the server do carry it.
 */
#include "foundation/net/guard.h"

#include <gtest/gtest.h>

#include "foundation/net/client.h"
#include "foundation/net/recorder.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/net/tls.h"

namespace corvalt::net {
namespace {

TEST(GuardHost, Table) {
  LocalGuardOptions opts;
  opts.local_hosts = {"Build-Box", "0.0.0.0", "", "[::]", "10.1.2.3"};
  struct Case {
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"", true},  // HTTP/1.0 without Host: not a browser
      {"127.0.0.1", true},
      {"127.0.0.1:8686", true},
      {"127.9.8.7:1", true},
      {"localhost", true},
      {"LOCALHOST:3000", true},
      {"[::1]", true},
      {"[::1]:443", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"build-box:8585", true},  // configured name, any case
      {"10.1.2.3:80", true},     // configured address
      {"evil.example", false},
      {"evil.example:8686", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"0.0.0.0:8686", false},  // a wildcard listen address names no host
      {"[::]:8686", false},
      {"10.1.2.4", false},
      {"::1", false},  // an IPv6 Host goes in brackets
      {"localhost:http", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[fe80::1%25eth0]", false},
      // Loopback only as a bare address: no zone, no port inside the brackets.
      {"[::1%1]", false},
      {"[127.0.0.1:80]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HostAllowed(c.host, opts), c.ok) << c.host;

  // A listener opened to the network is also reached by any of the machine's addresses.
  LocalGuardOptions open;
  // With local_hosts left empty, any_address alone decides these. It admits only what parses as an
  // address, so a name still fails, and so does the unspecified 0.0.0.0.
  open.any_address = true;
  EXPECT_TRUE(HostAllowed("192.168.4.20:8686", open));
  EXPECT_TRUE(HostAllowed("[2001:db8::5]:8686", open));
  EXPECT_FALSE(HostAllowed("evil.example:8686", open));
  EXPECT_FALSE(HostAllowed("0.0.0.0:8686", open));
}

TEST(GuardContentType, Table) {
  EXPECT_TRUE(IsJSONContentType("application/json"));
  EXPECT_TRUE(IsJSONContentType("Application/JSON; charset=utf-8"));
  // Only the text before the first ";" is trimmed, lowered and compared, and it is compared whole,
  // so "application/jsonx" below is no match.
  EXPECT_TRUE(IsJSONContentType(" application/json ;charset=UTF-8"));
  for (const char* bad : {"", "text/plain", "text/plain;charset=UTF-8",
                          "application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                          "application/jsonx", "text/json", "application/json-seq"}) {
    EXPECT_FALSE(IsJSONContentType(bad)) << bad;
  }
}

TEST(GuardJSONRoutes, MatchesLikeTheRouter) {
  // The three patterns differ in reach: the first matches its exact path, the trailing "/" of the
  // second takes in "run/42", and "{id}" stands for one segment, so "mailbox/7/message/1" falls
  // outside. "PUT" also shuts out a GET of the same path.
  auto json =
      JSONRoutes({"/agent/load-subtree", "/agent/api/v1/agent/run/", "PUT /agent/mailbox/{id}"});
  // Must be an ASSERT: the loop dereferences the result, which holds no predicate after a failure.
  ASSERT_TRUE(json) << json.error().Message();
  struct Case {
    const char* method;
    const char* path;
    bool json;
  };
  const Case cases[] = {
      {"POST", "/agent/load-subtree", true},
      {"POST", "/agent/load-subtree/x", false},
      {"POST", "/agent/api/v1/agent/run/42", true},
      {"PUT", "/agent/mailbox/7", true},
      {"GET", "/agent/mailbox/7", false},
      {"PUT", "/agent/mailbox/7/message/1", false},
      {"POST", "/agent/health", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = req.raw_path = req.target = c.path;
    EXPECT_EQ((*json)(req), c.json) << c.method << " " << c.path;
  }
  // The router refuses the pattern, and JSONRoutes hands on the first such error instead of a
  // predicate.
  EXPECT_FALSE(JSONRoutes({"no-slash"}));
}

// Hostile requests a web page can make, and the ordinary ones that must still be served.
TEST(GuardLocal, HostileAndNormalRequests) {
  int served = 0;
  LocalGuardOptions opts;
  opts.allowed_origin = [](std::string_view o) { return o == "https://app.corvalt.test"; };
  opts.json_route = [](const Request& r) { return r.path == "/json"; };
  auto h = GuardLocal(MakeHandler([&](Request&, ResponseWriter& w) {
                        ++served;
                        w.WriteHeader(200);
                      }),
                      opts);
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* host;
    const char* origin;        // "" = none
    const char* content_type;  // "" = none
    int64_t content_length;
    int status;
  };
  // The second row has an allowed origin and a JSON body yet expects 421, because the Host is
  // tested before either. A content_length of -1 is not 0, so it counts as a body and needs the
  // JSON type; a length of 0 skips that test, which is why the empty request is served without a
  // type.
  const Case cases[] = {
      {"rebound name", "GET", "/x", "attacker.example:8686", "", "", 0, 421},
      {"rebound name with allowed origin", "POST", "/json", "attacker.example",
       "https://app.corvalt.test", "application/json", 2, 421},
      {"foreign page", "POST", "/x", "127.0.0.1:8686", "https://evil.example", "", 0, 403},
      {"local page", "POST", "/x", "localhost:8686", "http://localhost:1234", "", 0, 403},
      {"sandboxed page", "POST", "/x", "localhost", "null", "", 0, 403},
      {"plain-http web app", "POST", "/x", "localhost", "http://app.corvalt.test", "", 0, 403},
      {"text/plain to a JSON route", "POST", "/json", "127.0.0.1", "", "text/plain", 2, 415},
      {"form to a JSON route", "POST", "/json", "127.0.0.1", "",
       "application/x-www-form-urlencoded", 3, 415},
      {"multipart to a JSON route", "POST", "/json", "127.0.0.1", "",
       "multipart/form-data; boundary=b", 10, 415},
      {"typeless body to a JSON route", "POST", "/json", "127.0.0.1", "", "", -1, 415},
      // Served:
      {"program without Origin", "POST", "/json", "127.0.0.1:8686", "", "application/json", 2, 200},
      {"allowed page", "POST", "/json", "localhost:8686", "https://app.corvalt.test",
       "application/json; charset=utf-8", 2, 200},
      {"empty JSON-route request", "POST", "/json", "[::1]:1", "", "", 0, 200},
      {"text body elsewhere", "POST", "/x", "localhost", "", "text/plain", 5, 200},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = req.raw_path = req.target = c.path;
    req.host = c.host;
    if (*c.origin) req.headers.Set("Origin", c.origin);
    if (*c.content_type) req.headers.Set("Content-Type", c.content_type);
    req.content_length = c.content_length;
    // The request holds only a pointer to this reader, so it must outlive the Serve call: Refuse
    // reads from it when the length is not 0.
    StringBodyReader body("");
    req.body = &body;
    int before = served;
    ResponseRecorder rec;
    h->Serve(req, rec);
    EXPECT_EQ(rec.StatusCode(), c.status) << c.name;
    // The status alone would not show that a refused request stayed away from the inner handler;
    // the counter does.
    EXPECT_EQ(served - before, c.status == 200 ? 1 : 0) << c.name;
  }
}

// A TLS listener is reached under the names of its certificate (the agent's local host name).
TEST(GuardHost, CertificateNames) {
  auto certs = testing::GenerateTestCerts();
  ASSERT_TRUE(certs) << certs.error().Message();
  auto leaf = testing::GenerateLeaf(*certs, "agent.corvalt.test", "127.0.0.1");
  ASSERT_TRUE(leaf) << leaf.error().Message();
  // The address given to GenerateLeaf is not among the DNS names; only the host name is returned.
  EXPECT_EQ(CertificateDNSNames(leaf->cert_pem), std::vector<std::string>{"agent.corvalt.test"});
  EXPECT_EQ(CertificateDNSNames(certs->cert_pem), std::vector<std::string>{"localhost"});
  EXPECT_TRUE(CertificateDNSNames("not a certificate").empty());
  LocalGuardOptions opts;
  // The certificate's names become configured names, and since HostPart cuts off ":8585", they
  // hold for whatever port the listener uses.
  opts.local_hosts = CertificateDNSNames(leaf->cert_pem);
  EXPECT_TRUE(HostAllowed("agent.corvalt.test:8585", opts));
  EXPECT_FALSE(HostAllowed("other.corvalt.test:8585", opts));
}

// Over a real listener: HTTP/1.1 takes the Host header, HTTP/2 the ":authority".
TEST(GuardLocal, HostOfBothProtocols) {
  auto h = GuardLocal(MakeHandler([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }), {});
  Server server(ServerOptions{.handler = h});
  ASSERT_TRUE(server.Start());
  Client client;
  for (auto version : {HttpVersion::kHttp1, HttpVersion::kHttp2PriorKnowledge}) {
    for (auto [host, status] :
         {std::pair{"", 200}, std::pair{"evil.example", 421}, std::pair{"localhost", 200}}) {
      // Built anew for each round, because Do takes the request by move.
      ClientRequest req;
      req.method = "GET";
      req.version = version;
      req.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
      if (*host) req.headers.Set("Host", host);
      auto resp = client.Do(Context::Background(), std::move(req));
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->status, status) << host << " " << static_cast<int>(version);
    }
  }
  server.Close();
}

}  // namespace
}  // namespace corvalt::net
