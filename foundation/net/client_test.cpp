/*
 * Drives the HTTP client against small Node peers and checks both what the caller gets back and
 * what the peer says it received. The fixture starts one peer per mode on demand and shares a
 * single certificate between the TLS peer and the clients that trust it. Most tests send through
 * Echo, whose JSON reply describes the request as it arrived, so headers, framing and bodies are
 * judged from the far side. Other routes hold, drop, redirect or count requests to provoke
 * streaming, failures and reuse. The hold route keeps state in the peer: a test that opens it has
 * to call the release route too.
 */
#include "foundation/net/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "foundation/json/nlohmann.h"
#include "foundation/net/testdata/node_peer.h"

namespace corvalt::net {
namespace {

using nlohmann::json;
using testing::NodePeer;
using testing::TestCert;
using namespace std::chrono_literals;

// A body source that fails on its first read, so an upload breaks on the caller's side while the
// connection itself is healthy.
class FailingReader final : public BodyReader {
 public:
  Result<size_t> Read(char*, size_t) override { return Failf("disk gone"); }
};

// One peer of each kind, started on first use (gtest runs each test in a process of its own,
// and starting Node takes a moment).
class ClientTest : public ::testing::Test {
 protected:
  // The TLS peer serves this certificate and TrustingOptions names the same file as its CA, so
  // both must come from one instance; a second Make() would give clients a root that does not
  // match the peer.
  static TestCert& Cert() {
    static TestCert cert = TestCert::Make();  // its folder goes when the program ends
    return cert;
  }
  // The lock is held while a peer starts, so threads asking for the same mode at once get one
  // process rather than several. The map owns the peers through unique_ptr, which keeps the
  // returned pointers valid when later modes are added.
  static NodePeer* Peer(const std::string& mode) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<NodePeer>> peers;
    std::lock_guard lock(mu);
    auto& p = peers[mode];
    if (!p) {
      p = mode == "tls" ? NodePeer::Start(mode, {Cert().cert.string(), Cert().key.string()})
                        : NodePeer::Start(mode);
    }
    // A failed start leaves a null entry, so the next call for that mode tries again. This must
    // not happen first on a thread of a test's own: an exception leaving a thread function ends
    // the program.
    if (!p) throw std::runtime_error("test peer " + mode + " did not start");
    return p.get();
  }
  static NodePeer* H1() { return Peer("h1"); }
  static NodePeer* H2c() { return Peer("h2c"); }
  static NodePeer* Tls() { return Peer("tls"); }
  static NodePeer* Proxy() { return Peer("proxy"); }

  // Verification stays on here; it passes because the peer's certificate is itself the trusted
  // bundle.
  static ClientOptions TrustingOptions() {
    ClientOptions o;
    o.ca_file = Cert().cert.string();
    o.timeout = 30s;  // a generous bound so that a fault fails instead of hanging
    return o;
  }

  // Sends a request and decodes the echo peer's JSON description of what it received.
  static json Echo(Client& client, ClientRequest req) {
    // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function that
    // returns a value. A failed call yields an empty object, so the caller's field comparisons
    // fail instead of crashing.
    auto resp = client.DoBuffered(Context::Background(), std::move(req), 1 << 20);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    if (!resp) return json::object();
    EXPECT_EQ(resp->status, 200) << resp->body;
    return json::parse(resp->body, nullptr, false);
  }
};

TEST_F(ClientTest, NegotiatesTheProtocol) {
  struct Case {
    const char* name;
    NodePeer* peer;
    const char* scheme;
    HttpVersion version;
    const char* proto;
  };
  const Case cases[] = {
      {"plain", H1(), "http", HttpVersion::kAuto, "HTTP/1.1"},
      {"h2c prior knowledge", H2c(), "http", HttpVersion::kHttp2PriorKnowledge, "HTTP/2.0"},
      {"tls offers h2", Tls(), "https", HttpVersion::kAuto, "HTTP/2.0"},
      {"tls forced to 1.1", Tls(), "https", HttpVersion::kHttp1, "HTTP/1.1"},
  };
  Client client(TrustingOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp =
        client.DoBuffered(Context::Background(),
                          {.url = c.peer->Url(c.scheme, "/echo"), .version = c.version}, 1 << 20);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->proto, c.proto);
    auto got = json::parse(resp->body);
    // Compares the client's view of the protocol with the peer's: character 5 of "HTTP/2.0" is
    // "2", which the peer reports as "2.0"; "HTTP/1.1" gives "1" and so "1.1".
    EXPECT_EQ(got["httpVersion"], std::string(c.proto).substr(5, 1) == "2" ? "2.0" : "1.1");
    EXPECT_EQ(resp->headers.GetOr("Content-Type"), "application/json");
    // A repeated response header must keep both values instead of being overwritten or folded into
    // one.
    EXPECT_EQ(resp->headers.Values("X-Multi").size(), 2u);
  }
}

TEST_F(ClientTest, SendsMethodsHeadersAndBodies) {
  auto file = Cert().dir / "upload.bin";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before RequestBody::File takes its size.
  std::ofstream(file, std::ios::binary) << std::string(100000, 'f');

  struct Case {
    const char* name;
    std::string method;
    // A factory instead of a ready body, since the table runs once per peer and a stream cannot
    // start over; a shared one would arrive empty the second time.
    std::function<RequestBody()> body;
    std::string want_body;
    const char* want_length;  // Content-Length the peer saw, "" for none
    bool chunked_on_h1;
  };
  // An empty POST announces length 0 while a DELETE without a body announces nothing. A stream has
  // a length only if the caller passes one, as the PATCH case does with 5.
  const Case cases[] = {
      {"post bytes", "POST", [] { return RequestBody::Bytes("hello"); }, "hello", "5", false},
      {"empty post", "POST", [] { return RequestBody(); }, "", "0", false},
      {"delete", "DELETE", [] { return RequestBody(); }, "", "", false},
      {"put stream of unknown length", "PUT",
       [] { return RequestBody::Stream(std::make_shared<StringBodyReader>("streamed")); },
       "streamed", "", true},
      {"post stream of unknown length", "POST",
       [] { return RequestBody::Stream(std::make_shared<StringBodyReader>("posted")); }, "posted",
       "", true},
      {"patch stream of known length", "PATCH",
       [] { return RequestBody::Stream(std::make_shared<StringBodyReader>("12345"), 5); }, "12345",
       "5", false},
      {"put file", "PUT", [&] { return *RequestBody::File(file); }, std::string(100000, 'f'),
       "100000", false},
  };
  Client client;
  for (NodePeer* peer : {H1(), H2c()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (peer == H1() ? " over h1" : " over h2c"));
      ClientRequest req{
          .method = c.method,
          .url = peer->Url("http", "/echo?q=1"),
          .body = c.body(),
          .version = peer == H1() ? HttpVersion::kAuto : HttpVersion::kHttp2PriorKnowledge};
      req.headers.Add("X-Custom", "v1");
      req.headers.Add("X-Empty", "");
      json got = Echo(client, std::move(req));
      EXPECT_EQ(got["method"], c.method);
      EXPECT_EQ(got["url"], "/echo?q=1");
      EXPECT_EQ(got["body"], c.want_body);
      json h = got["headers"];
      EXPECT_EQ(h["x-custom"], "v1");
      EXPECT_EQ(h["x-empty"], "");
      // Headers that the caller did not set must not be added on the way out.
      EXPECT_FALSE(h.contains("expect"));
      EXPECT_FALSE(h.contains("accept"));
      // value() falls back to "" for an absent header, so "" in the table means that no
      // Content-Length was sent.
      EXPECT_EQ(h.value("content-length", ""), c.want_length);
      // Chunked framing exists only in HTTP/1.1; HTTP/2 marks the end of a body in its own frames,
      // so there is nothing to compare there.
      if (peer == H1()) {
        EXPECT_EQ(h.value("transfer-encoding", ""), c.chunked_on_h1 ? "chunked" : "");
      }
    }
  }
}

TEST_F(ClientTest, RefusesBadRequestsBeforeSending) {
  Client client;
  ClientRequest injected{.url = H1()->Url("http", "/echo")};
  // On the wire the line break would end this field and start a second one. The error names the
  // field but does not repeat its value.
  injected.headers.Add("X-Bad", "a\r\nX-Injected: 1");
  auto r1 = client.Do(Context::Background(), std::move(injected));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().Message(), "invalid header field value for X-Bad");

  auto r2 = client.Do(Context::Background(), {.url = "ftp://127.0.0.1/x"});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "unsupported protocol scheme \"ftp\"");

  // A space would split the method in the HTTP/1.1 request line. Only the failure is checked here,
  // not its wording.
  auto r3 = client.Do(Context::Background(), {.method = "GE T", .url = H1()->Url("http", "/")});
  EXPECT_FALSE(r3);
}

TEST_F(ClientTest, StreamsTheBodyBeforeTheResponseIsComplete) {
  Client client(TrustingOptions());
  for (NodePeer* peer : {H1(), H2c()}) {
    SCOPED_TRACE(peer == H1() ? "h1" : "h2c");
    HttpVersion v = peer == H1() ? HttpVersion::kAuto : HttpVersion::kHttp2PriorKnowledge;
    auto resp = client.Do(Context::Background(), {.url = peer->Url("http", "/hold"), .version = v});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    char buf[64];
    std::string got;
    // A read may return fewer bytes than were sent, so it loops until the 6 bytes of "first;" are
    // in. Anything beyond them would show up in the comparison below.
    while (got.size() < 6) {
      auto n = resp->Body().Read(buf, sizeof buf);
      ASSERT_TRUE(n && *n > 0);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "first;");
    // The peer finishes only when told to, so the first part arrived on its own.
    auto rel = client.DoBuffered(Context::Background(),
                                 {.url = peer->Url("http", "/release"), .version = v}, 100);
    ASSERT_TRUE(rel) << rel.error().Message();
    auto rest = resp->ReadBody(100);
    ASSERT_TRUE(rest) << rest.error().Message();
    EXPECT_EQ(*rest, "second");
  }
}

TEST_F(ClientTest, LimitsBufferedBodies) {
  Client client;
  constexpr size_t kSize = 3 << 20;
  auto url = H1()->Url("http", "/big?n=" + std::to_string(kSize));
  // A limit equal to the body's size is enough; one byte less, further down, is an error and not a
  // shortened body.
  auto ok = client.DoBuffered(Context::Background(), {.url = url}, kSize);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->body.size(), kSize);
  EXPECT_EQ(ok->body.substr(0, 3), "abc");
  // Checks bytes past the first 64 KiB. An alphabet running on without a break would have 'p' at
  // offset 65561 (65561 mod 26 = 15), so the expected 'z' means that the peer's pattern starts
  // again at 65536.
  EXPECT_EQ(ok->body[65536 + 25], 'z');

  auto big = client.DoBuffered(Context::Background(), {.url = url}, kSize - 1);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(kErrBodyTooLarge));
  EXPECT_NE(big.error().Message().find("response body larger than"), std::string::npos);
}

TEST_F(ClientTest, TimeoutsAndCancellation) {
  Client client;
  auto hang = H1()->Url("http", "/hang");

  // The client has no time-out of its own here, so the 200 ms come from the request alone.
  auto timed = client.Do(Context::Background(), {.url = hang, .timeout = 200ms});
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(ErrClientTimeout()));
  EXPECT_TRUE(timed.error().Is(kErrDeadlineExceeded));

  // Here the limit belongs to the context, and the error carries the context's own message.
  auto [dctx, dcancel] = Context::Background().WithTimeout(200ms);
  auto deadline = client.Do(dctx, {.url = hang});
  ASSERT_FALSE(deadline);
  EXPECT_EQ(deadline.error().Message(), "context deadline exceeded");

  // Cancelling while a body read waits for data ends the read.
  auto [cctx, cancel] = Context::Background().WithCancel();
  auto resp = client.Do(cctx, {.url = H1()->Url("http", "/hold")});
  ASSERT_TRUE(resp) << resp.error().Message();
  // The cancel may land before ReadBody starts or while it waits, and both must end in
  // kErrCanceled. Nobody has released the held response, so the read would not finish by itself.
  std::jthread canceller([&cancel] { cancel(); });
  auto rest = resp->ReadBody(1 << 20);
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().Is(kErrCanceled)) << rest.error().Message();

  // A context cancelled beforehand must make Do fail, even though the route would answer at once.
  auto [done_ctx, done_cancel] = Context::Background().WithCancel();
  done_cancel();
  auto pre = client.Do(done_ctx, {.url = H1()->Url("http", "/echo")});
  ASSERT_FALSE(pre);
  EXPECT_TRUE(pre.error().Is(kErrCanceled));
  // Leave the hold route ready for other tests.
  ASSERT_TRUE(client.DoBuffered(Context::Background(), {.url = H1()->Url("http", "/release")}, 64));
}

TEST_F(ClientTest, TransportErrorsReadLikeGo) {
  Client client;
  // Relies on nothing listening on port 1 of the loopback address.
  auto refused = client.Do(Context::Background(), {.url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrConnectionRefused));
  EXPECT_EQ(refused.error().Message(), "dial tcp 127.0.0.1:1: connect: connection refused");

  // This client uses the system's roots, which do not include the test certificate. Only the start
  // of the message is compared (rfind at position 0), leaving the reason after it free.
  auto untrusted = client.Do(Context::Background(), {.url = Tls()->Url("https", "/echo")});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Message().rfind("tls: failed to verify certificate", 0), 0u)
      << untrusted.error().Message();

  Client insecure(ClientOptions{.insecure_skip_verify = true});
  auto ok =
      insecure.DoBuffered(Context::Background(), {.url = Tls()->Url("https", "/echo")}, 1 << 20);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);

  // The header arrives before the connection breaks, so Do succeeds and the failure appears only
  // when the body is read.
  auto dropped = client.Do(Context::Background(), {.url = H1()->Url("http", "/drop")});
  ASSERT_TRUE(dropped) << dropped.error().Message();
  auto body = dropped->ReadBody(1000);
  ASSERT_FALSE(body);
  // The message must not begin with this phrase: callers add their own context in front of the
  // error.
  EXPECT_EQ(body.error().Message().rfind("read response body", 0), std::string::npos);
  EXPECT_NE(body.error().Message().find("unexpected EOF"), std::string::npos)
      << body.error().Message();

  // Length 10 is promised but no byte is delivered; the reader's own error must come back, not one
  // about the connection.
  auto failing_body = std::make_shared<FailingReader>();
  auto upload = client.Do(Context::Background(), {.method = "PUT",
                                                  .url = H1()->Url("http", "/echo"),
                                                  .body = RequestBody::Stream(failing_body, 10)});
  ASSERT_FALSE(upload);
  EXPECT_EQ(upload.error().Message(), "read request body: disk gone");
}

TEST_F(ClientTest, StatusesAreResponsesAndRedirectsAreFollowed) {
  Client client;
  auto status =
      client.DoBuffered(Context::Background(), {.url = H1()->Url("http", "/status?code=503")}, 100);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 503);
  EXPECT_EQ(status->body, "status 503");

  // 302 turns a POST into a GET without body; 307 keeps both.
  json see_other = Echo(client, {.method = "POST",
                                 .url = H1()->Url("http", "/redirect?code=302&to=/echo%3Fr%3D1"),
                                 .body = RequestBody::Bytes("payload")});
  EXPECT_EQ(see_other["method"], "GET");
  EXPECT_EQ(see_other["url"], "/echo?r=1");
  EXPECT_EQ(see_other["body"], "");
  json temporary = Echo(client, {.method = "POST",
                                 .url = H1()->Url("http", "/redirect?code=307&to=/echo"),
                                 .body = RequestBody::Bytes("payload")});
  EXPECT_EQ(temporary["method"], "POST");
  EXPECT_EQ(temporary["body"], "payload");

  // With following turned off, the 302 itself is the response and /x is not requested.
  auto not_followed = client.DoBuffered(
      Context::Background(),
      {.url = H1()->Url("http", "/redirect?code=302&to=/x"), .follow_redirects = false}, 100);
  ASSERT_TRUE(not_followed);
  EXPECT_EQ(not_followed->status, 302);
  EXPECT_EQ(not_followed->headers.GetOr("Location"), "/x");
}

TEST_F(ClientTest, UsesOnlyTheProxyItIsGiven) {
  // Proxy variables in the environment must not steer the client.
  ::setenv("http_proxy", Proxy()->Url("http", "").c_str(), 1);
  ::setenv("HTTP_PROXY", Proxy()->Url("http", "").c_str(), 1);
  // Created after the variables are set, so reading them either at construction or per request
  // would be noticed. The proxy answers with plain text, not the echo JSON, so a detour would fail
  // the check below.
  Client direct;
  json got = Echo(direct, {.url = H1()->Url("http", "/echo")});
  EXPECT_EQ(got["url"], "/echo");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");

  std::string proxy_url = Proxy()->Url("http", "");
  // The lambda refers to proxy_url, which therefore has to outlive the client. Returning "" means
  // a direct connection.
  Client proxied(ClientOptions{.proxy = [&](std::string_view url) {
    return url.find("example.invalid") != std::string_view::npos ? proxy_url : std::string();
  }});
  // Names under .invalid are reserved and do not resolve, so an answer can only have come through
  // the proxy.
  auto via =
      proxied.DoBuffered(Context::Background(), {.url = "http://example.invalid/x?y=1"}, 100);
  ASSERT_TRUE(via) << via.error().Message();
  EXPECT_EQ(via->body, "proxied GET http://example.invalid/x?y=1");
  // The chooser sends other hosts direct, and a request can force a direct connection.
  EXPECT_EQ(Echo(proxied, {.url = H1()->Url("http", "/echo")})["url"], "/echo");
  // An empty proxy differs from an unset one: it overrules the chooser, and the direct attempt
  // then fails on the unresolvable name.
  auto forced = proxied.Do(Context::Background(), {.url = "http://example.invalid/x", .proxy = ""});
  EXPECT_FALSE(forced);
}

TEST_F(ClientTest, ReusesConnectionsAcrossCallsAndThreads) {
  Client client(TrustingOptions());
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    NodePeer* peer = std::string(scheme) == "http" ? H1() : Tls();
    json a = Echo(client, {.url = peer->Url(scheme, "/echo")});
    json b = Echo(client, {.url = peer->Url(scheme, "/echo")});
    // The peer reports the client's port; the same port twice means that the second call used the
    // first one's TCP connection.
    EXPECT_EQ(a["remotePort"], b["remotePort"]);
  }

  std::atomic<int> ok{0};
  {
    // The enclosing block joins the threads before ok is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          // Neighbouring threads start on different peers and switch on every call, so both
          // protocols share the client at the same time.
          NodePeer* peer = (t + i) % 2 ? H1() : H2c();
          HttpVersion v = peer == H1() ? HttpVersion::kAuto : HttpVersion::kHttp2PriorKnowledge;
          auto r = client.DoBuffered(Context::Background(),
                                     {.method = "POST",
                                      .url = peer->Url("http", "/echo"),
                                      .body = RequestBody::Bytes(std::to_string(t * 100 + i)),
                                      .version = v},
                                     1 << 16);
          // Each body is unique because i stays below 100 (t = 3, i = 7 sends "307"), so a reply
          // handed to the wrong thread is not counted.
          if (r && r->status == 200 &&
              json::parse(r->body)["body"] == std::to_string(t * 100 + i)) {
            ++ok;
          }
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 8 * 25);
}

// A write that a reused connection loses without any reply is not sent again on a fresh
// connection: it may have reached the server, and only the caller knows whether to try again.
TEST_F(ClientTest, AWriteLostOnAReusedConnectionIsNotResent) {
  Client client;
  Echo(client, {.method = "PUT",
                .url = H1()->Url("http", "/echo"),
                .body = RequestBody::Bytes("first")});  // leaves an idle connection to reuse
  // The peer takes the request and closes without a reply, so the client cannot tell whether the
  // write took effect.
  auto lost = client.Do(Context::Background(), {.method = "PUT",
                                                .url = H1()->Url("http", "/drop-silently"),
                                                .body = RequestBody::Bytes("second")});
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().Message().find("request not resent"), std::string::npos)
      << lost.error().Message();
  // Asks the peer how often the path was requested; 2 would mean that the client had silently sent
  // the write again.
  auto count = client.DoBuffered(Context::Background(),
                                 {.url = H1()->Url("http", "/count?path=/drop-silently")}, 100);
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(count->body, "1");
  // Redirects still send the body again where they must.
  json temporary = Echo(client, {.method = "PUT",
                                 .url = H1()->Url("http", "/redirect?code=307&to=/echo"),
                                 .body = RequestBody::Bytes("payload")});
  EXPECT_EQ(temporary["method"], "PUT");
  EXPECT_EQ(temporary["body"], "payload");
}

TEST_F(ClientTest, ReadsTrailers) {
  Client client;
  for (NodePeer* peer : {H1(), H2c()}) {
    SCOPED_TRACE(peer == H1() ? "h1" : "h2c");
    HttpVersion v = peer == H1() ? HttpVersion::kAuto : HttpVersion::kHttp2PriorKnowledge;
    auto resp =
        client.Do(Context::Background(), {.url = peer->Url("http", "/trailers"), .version = v});
    ASSERT_TRUE(resp) << resp.error().Message();
    // The body has to be read to its end first, as trailers follow it.
    EXPECT_EQ(*resp->ReadBody(100), "body");
    EXPECT_EQ(resp->Trailers().GetOr("X-Checksum"), "abc");
  }
}

TEST(RedactURL, KeepsSchemeHostAndPathOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The port is kept while user info, query and fragment go. An empty path becomes "/", and text
  // that is no URL is still cut at the "?", so a token in it does not reach the logs.
  const Case cases[] = {
      {"https://bucket.s3.amazonaws.com/a/b.png?X-Amz-Signature=secret&X-Amz-Credential=c",
       "https://bucket.s3.amazonaws.com/a/b.png"},
      {"https://user:pw@host.example:8443/p#frag", "https://host.example:8443/p"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"not a url?token=1", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvalt::net
