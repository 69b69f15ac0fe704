// The engine against real clients (curl, openssl s_client, raw sockets), an in-test mock backend
// and real-API stand-ins, with one throwaway authority for the suite.
#include "corvalt-mock-proxy/pkg/mockproxy/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "corvalt-mock-proxy/pkg/mockproxy/certs.h"
#include "corvalt-mock-proxy/pkg/mockproxy/forward.h"
#include "foundation/json/nlohmann.h"
#include "foundation/net/dial.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/file.h"
#include "foundation/os/process.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"

namespace corvalt::mockproxy {
namespace {

using namespace std::chrono_literals;
using corvalt::testing::RunProgram;

// A raw client: sends `data`, then reads until the proxy closes (bounded).
std::string Exchange(int port, const std::string& data, bool half_close = false) {
  int fd = corvalt::testing::DialLoopback(port, 20s);
  if (fd < 0) return "connect failed";
  if (!data.empty()) (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string Body(const std::string& reply) {
  size_t p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

// The payload of a chunked body; "<bad framing>" when the framing does not hold.
std::string Dechunk(std::string_view b) {
  std::string out;
  for (;;) {
    size_t eol = b.find("\r\n");
    if (eol == std::string_view::npos) return "<bad framing>";
    size_t n = std::stoul(std::string(b.substr(0, eol)), nullptr, 16);
    b.remove_prefix(eol + 2);
    if (n == 0) return b == "\r\n" ? out : "<bad framing>";
    if (b.size() < n + 2 || b.substr(n, 2) != "\r\n") return "<bad framing>";
    out.append(b.substr(0, n));
    b.remove_prefix(n + 2);
  }
}

// The mock backend: echoes what it received as JSON; "/missing..." is 404, "/redirect" 302,
// "/slow" answers only when its client gives up.
std::atomic<int> backend_calls{0};
void Backend(net::Request& req, net::ResponseWriter& w) {
  backend_calls.fetch_add(1);
  std::string body = req.body->ReadAll(1 << 20).value_or("<read failed>");
  if (req.path.rfind("/missing", 0) == 0 || req.path.find("/missing") != std::string::npos) {
    w.WriteHeader(404);
    (void)w.Write("mock does not know this");
    return;
  }
  if (req.path == "/redirect") {
    w.Header().Set("Location", "/elsewhere");
    w.WriteHeader(302);
    return;
  }
  if (req.path == "/stream") {  // no length known in advance
    (void)w.Write("part1");
    (void)w.Flush();
    (void)w.Write("part2");
    return;
  }
  if (req.path == "/slow") {
    req.ctx.SleepFor(20s);  // ends as soon as the proxy's client hangs up
    return;
  }
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& f : req.headers) {
    std::string name = f.name;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[name] = f.value;
  }
  nlohmann::json j = {{"method", req.method},
                      {"target", req.target},
                      {"host", req.host},
                      {"headers", headers},
                      {"body", body}};
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(j.dump());
}

// The real API: a reply of its own with what reached it.
void RealAPI(net::Request& req, net::ResponseWriter& w) {
  std::string body = req.body->ReadAll(1 << 20).value_or("<read failed>");
  w.Header().Set("X-Real", "yes");
  w.WriteHeader(201);
  (void)w.Write(fmt::format(
      "real {} {} host={} body={} auth={} xoh={} proto={} token={}", req.method, req.target,
      req.host, body, req.headers.GetOr("Authorization"), req.headers.Has("X-Original-Host"),
      req.headers.Has("X-Forwarded-Proto"), req.headers.Has("X-CV-Mock-Token")));
}

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new corvalt::testing::TempDir();
    ASSERT_TRUE(EnsureMITMCA(CACert(), dir_->Join("certs/mitm-ca.key"), log::Logger()));
    auto certs = net::testing::GenerateTestCerts();
    ASSERT_TRUE(certs);
    real_certs_ = new net::testing::TestCerts(*certs);
    std::ofstream(dir_->Join("real-ca.pem")) << certs->ca_cert_pem;
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete real_certs_;
  }
  static std::string CACert() { return dir_->Join("certs/mitm-ca.crt"); }

  void SetUp() override {
    backend_ = StartServer(net::MakeHandler(Backend), false);
    real_ = StartServer(net::MakeHandler(RealAPI), false);
    real_tls_ = StartServer(net::MakeHandler(RealAPI), true);
  }
  void TearDown() override {
    for (auto& p : proxies_) p.proxy->Stop();
    for (auto& p : proxies_) p.thread.join();
    // A stopped proxy has ended its connections (a browser's spare tunnels that are still being
    // sniffed or handshaken here among them) before the servers they forward to go.
    for (auto& p : proxies_) {
      EXPECT_EQ(p.proxy->GetStatus().ActiveConnections, 0) << "connections still open at the end";
    }
  }

  std::unique_ptr<net::Server> StartServer(std::shared_ptr<net::Handler> h, bool tls) {
    net::ServerOptions o;
    o.handler = std::move(h);
    if (tls) o.tls = real_certs_->ServerConfig();
    auto s = std::make_unique<net::Server>(std::move(o));
    EXPECT_TRUE(s->Start());
    return s;
  }
  std::string BackendURL() const { return fmt::format("http://127.0.0.1:{}", backend_->Port()); }

  struct Running {
    std::shared_ptr<MockProxy> proxy;
    std::thread thread;
    int port = 0;
  };

  // Starts a proxy with the suite's authority and `env_` for its environment, and returns its
  // port. The tests count the proxy's connections and errors, so it listens on a reserved port
  // below the ephemeral range: a port the system hands out may be one another test's program
  // was told a moment ago and still dials, and each of its attempts would count here.
  std::shared_ptr<MockProxy> Start(Config c, int* port, Timings t = {}) {
    if (c.Port == 0) {
      c.Port = corvalt::testing::UnusedFixedPort();
      EXPECT_NE(c.Port, 0);
    }
    c.CACertFile = CACert();
    c.CAKeyFile = dir_->Join("certs/mitm-ca.key");
    auto p = MockProxy::New(log_.logger, c, t, [env = env_](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return nullptr;
    std::promise<int> bound;
    Running r;
    r.proxy = *p;
    r.thread = std::thread([proxy = *p, &bound] {
      auto st = proxy->Start(Context::Background(), [&](int port) { bound.set_value(port); });
      if (!st) bound.set_value(-1);
    });
    *port = bound.get_future().get();
    proxies_.push_back(std::move(r));
    return *p;
  }

  std::shared_ptr<MockProxy> StartDefault(int* port, bool fallback = false, bool mitm = true,
                                          Timings t = {}) {
    Config c;
    c.MockServerHeaders = {{"X-CV-Mock-Endpoint", BackendURL() + "//"},
                           {"X-CV-Mock-Token", "dtok"},
                           {"X-Extra", "d"},
                           {"X-Keep", "default"},
                           {"X-Bad", "a\r\nInjected: 1"}};
    c.MockTimeout = 1s;
    c.FallbackEnabled = fallback;
    c.MITMEnabled = mitm;
    return Start(c, port, t);
  }

  corvalt::testing::ProgramOutput Curl(std::vector<std::string> args) {
    std::vector<std::string> all = {"-sS", "--max-time", "30", "-i"};
    all.insert(all.end(), args.begin(), args.end());
    auto out = RunProgram({.program = "curl",
                           .args = all,
                           .stdout_mode = os::Stdio::kPipe,
                           .stderr_mode = os::Stdio::kPipe});
    EXPECT_TRUE(out);
    return out.value_or(corvalt::testing::ProgramOutput{});
  }

  // openssl s_client straight to the proxy; `input` is sent once the handshake is done.
  corvalt::testing::ProgramOutput SClient(int port, std::vector<std::string> extra,
                                          const std::string& input) {
    std::string in_file = scratch_.Join("in.txt");
    std::ofstream(in_file, std::ios::binary) << input;
    std::string cmd = fmt::format("openssl s_client -connect 127.0.0.1:{} -quiet -ign_eof", port);
    for (const auto& e : extra) cmd += " " + e;
    cmd += " < " + in_file;
    auto out = RunProgram({.program = "sh",
                           .args = {"-c", cmd},
                           .stdout_mode = os::Stdio::kPipe,
                           .stderr_mode = os::Stdio::kPipe});
    EXPECT_TRUE(out);
    return out.value_or(corvalt::testing::ProgramOutput{});
  }

  // The error count is raised after the client has already seen its connection end.
  int64_t ErrorsAfter(const std::shared_ptr<MockProxy>& p, int64_t want) {
    corvalt::testing::Eventually([&] { return p->GetStatus().ErrorCount >= want; });
    return p->GetStatus().ErrorCount;
  }

  static corvalt::testing::TempDir* dir_;
  static net::testing::TestCerts* real_certs_;
  corvalt::testing::TempDir scratch_;
  corvalt::testing::CapturedLog log_;
  std::unique_ptr<net::Server> backend_, real_, real_tls_;
  std::vector<Running> proxies_;
  // The environment the proxies started next read: the process's own is never changed while
  // threads run.
  std::map<std::string, std::string> env_;
};
corvalt::testing::TempDir* ProxyTest::dir_ = nullptr;
net::testing::TestCerts* ProxyTest::real_certs_ = nullptr;

TEST_F(ProxyTest, CurlPlainAbsoluteForm) {
  int port = 0;
  StartDefault(&port);
  auto out =
      Curl({"-x", fmt::format("http://127.0.0.1:{}", port), "http://api.example.test/api/users?a=1",
            "-H", "X-Keep: mine", "-H", "X-Upstream-Proxy: http://127.0.0.1:1", "-H",
            "Proxy-Authorization: Basic eA==", "-H", "Authorization: Basic own"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out.out;
  auto j = nlohmann::json::parse(Body(out.out));
  EXPECT_EQ(j["target"], "/api/users?a=1");
  EXPECT_EQ(j["host"], "api.example.test");
  auto h = j["headers"];
  EXPECT_EQ(h["authorization"], "Bearer dtok");
  EXPECT_EQ(h["x-original-host"], "api.example.test");
  EXPECT_EQ(h["x-forwarded-proto"], "http");
  EXPECT_EQ(h["x-extra"], "d");
  EXPECT_EQ(h["x-keep"], "mine");
  for (const char* gone : {"x-cv-mock-endpoint", "x-cv-mock-token", "x-upstream-proxy",
                           "proxy-authorization", "proxy-connection", "x-bad", "injected"}) {
    EXPECT_FALSE(h.contains(gone)) << gone;
  }
  // The debug dump masks credentials.
  auto dumps = log_.Entries("Forwarding to mock backend");
  ASSERT_EQ(dumps.size(), 1u);
  std::string dump = dumps[0].value("raw_request", "");
  EXPECT_EQ(dump.rfind("GET /api/users?a=1 HTTP/1.1\r\nHost: api.example.test\r\n", 0), 0u);
  EXPECT_NE(dump.find("Authorization: [REDACTED]\r\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("dtok"), std::string::npos) << dump;
  EXPECT_EQ(dumps[0].value("target_url", ""), BackendURL() + "/api/users?a=1");

  // An endpoint with a path of its own: the dump shows the request the backend gets.
  out = Curl({"-x", fmt::format("http://127.0.0.1:{}", port),
              "http://api.example.test/api/users?a=1", "-H",
              "X-CV-Mock-Endpoint: " + BackendURL() + "/mock/base/"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(nlohmann::json::parse(Body(out.out))["target"], "/mock/base/api/users?a=1");
  dumps = log_.Entries("Forwarding to mock backend");
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_EQ(dumps[1].value("raw_request", "").rfind("GET /mock/base/api/users?a=1 HTTP/1.1\r\n", 0),
            0u)
      << dumps[1].value("raw_request", "");
  EXPECT_EQ(dumps[1].value("target_url", ""), BackendURL() + "/mock/base/api/users?a=1");
}

TEST_F(ProxyTest, CurlConnectIsIntercepted) {
  int port = 0;
  auto proxy = StartDefault(&port);
  auto out =
      Curl({"-x", fmt::format("http://127.0.0.1:{}", port), "--cacert", CACert(), "--http1.1",
            "https://api.example.test:8443/v1/items?x=%2F", "-H", "X-CV-Mock-Token: own"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  // curl prints the tunnel's reply first, then the intercepted one.
  EXPECT_EQ(out.out.rfind("HTTP/1.1 200 Connection Established\r\n\r\n", 0), 0u) << out.out;
  auto j = nlohmann::json::parse(Body(out.out.substr(39)));
  EXPECT_EQ(j["target"], "/v1/items?x=%2F");
  EXPECT_EQ(j["headers"]["x-forwarded-proto"], "https");
  EXPECT_EQ(j["headers"]["x-original-host"], "api.example.test:8443");
  EXPECT_EQ(j["headers"]["authorization"], "Bearer own");
  // Chromium also opens spare tunnels that it closes unused when it exits; those count as
  // failed interceptions and say nothing about the page.
}

// A client whose TLS ClientHello follows its CONNECT request in the same write: those bytes
// belong to the handshake and must not be lost.
TEST_F(ProxyTest, HandshakeBytesRightBehindTheConnect) {
  int port = 0;
  StartDefault(&port);
  int fd = corvalt::testing::DialLoopback(port, 20s);
  ASSERT_GE(fd, 0);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, CACert().c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_tlsext_host_name(ssl, "early.test");
  SSL_set1_host(ssl, "early.test");
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  auto pending = [&] {
    std::string bytes;
    char buf[16384];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    return bytes;
  };
  auto receive = [&](std::string& into) {
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  ASSERT_EQ(SSL_connect(ssl), -1);  // wants the server's answer
  std::string first = "CONNECT early.test:443 HTTP/1.1\r\nHost: early.test:443\r\n\r\n" + pending();
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(first.size()));
  std::string got;
  while (got.size() < 39 && receive(got)) {
  }
  ASSERT_EQ(got.substr(0, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  got.erase(0, 39);
  int rc = -1;
  for (int i = 0; i < 50; ++i) {
    if (!got.empty()) BIO_write(in, got.data(), static_cast<int>(got.size()));
    got.clear();
    rc = SSL_connect(ssl);
    std::string flight = pending();
    if (!flight.empty()) (void)!::send(fd, flight.data(), flight.size(), MSG_NOSIGNAL);
    if (rc == 1) break;
    if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ || !receive(got)) break;
  }
  ASSERT_EQ(rc, 1) << "handshake did not complete";
  // The leaf comes with its authority behind it.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  ASSERT_NE(chain, nullptr);
  ASSERT_EQ(sk_X509_num(chain), 2);
  EXPECT_EQ(X509_check_issued(sk_X509_value(chain, 1), sk_X509_value(chain, 0)), X509_V_OK);
  std::string request = "GET /early HTTP/1.1\r\nHost: early.test\r\n\r\n";
  SSL_write(ssl, request.data(), static_cast<int>(request.size()));
  std::string flight = pending();
  (void)!::send(fd, flight.data(), flight.size(), MSG_NOSIGNAL);
  std::string reply;
  for (;;) {
    char buf[16384];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      reply.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ || !receive(got)) break;
    BIO_write(in, got.data(), static_cast<int>(got.size()));
    got.clear();
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"("target":"/early")"), std::string::npos) << reply;
}

TEST_F(ProxyTest, SClientStraightToTheProxy) {
  int port = 0;
  StartDefault(&port);
  auto out = SClient(port,
                     {"-servername", "direct.example.test", "-CAfile", CACert(),
                      "-verify_return_error", "-alpn", "h2,http/1.1"},
                     "GET /raw%2Fpath HTTP/1.1\r\nHost: direct.example.test\r\n\r\n");
  EXPECT_EQ(out.status.code, 0) << out.err;
  ASSERT_EQ(out.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out.out << out.err;
  auto j = nlohmann::json::parse(Body(out.out));
  EXPECT_EQ(j["target"], "/raw%2Fpath");
  EXPECT_EQ(j["headers"]["x-forwarded-proto"], "https");
}

// A page whose site made its own name resolve to 127.0.0.1 (DNS rebinding) talks to the proxy
// as to a web server: its requests must neither reach the mock backend, which would get the mock
// token, nor read the backend's reply. Proxy clients with the same headers are served as ever.
TEST_F(ProxyTest, PagesOfReboundSitesNeverReachTheBackend) {
  int port = 0;
  StartDefault(&port);
  const std::string own = fmt::format("evil.example:{}", port);
  const std::string refused = ErrorResponse(403, "Forbidden: not a proxy request");
  struct Case {
    std::string name;
    std::string request;  // plain HTTP sent to the proxy, or TLS sent straight when `tls`
    bool tls;
    bool served;
  };
  const Case cases[] = {
      {"page with Origin",
       "GET /api/users HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + own +
           "\r\nSec-Fetch-Mode: cors\r\n\r\n",
       false, false},
      {"page navigation",
       "GET /api/users HTTP/1.1\r\nHost: evil.example\r\nSec-Fetch-Dest: "
       "document\r\n\r\n",
       false, false},
      {"page's Host names the proxy's port", "GET /api/users HTTP/1.1\r\nHost: " + own + "\r\n\r\n",
       false, false},
      {"page over TLS sent straight", "GET /api/users HTTP/1.1\r\nHost: " + own + "\r\n\r\n", true,
       false},
      // Proxy clients:
      {"absolute form from a browser using the proxy",
       "GET http://api.example.test/api/users HTTP/1.1\r\nHost: api.example.test\r\nOrigin: "
       "https://app.example.test\r\nSec-Fetch-Mode: cors\r\n\r\n",
       false, true},
      {"origin form redirected to the proxy",
       "GET /api/users HTTP/1.1\r\nHost: api.example.test\r\n\r\n", false, true},
      {"TLS sent straight by a redirected browser",
       "GET /api/users HTTP/1.1\r\nHost: api.example.test\r\nOrigin: https://app.example.test\r\n"
       "Sec-Fetch-Mode: cors\r\n\r\n",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = backend_calls.load();
    std::string reply;
    if (c.tls) {
      auto out = SClient(port, {"-servername", "evil.example", "-CAfile", CACert()}, c.request);
      reply = out.out;
    } else {
      reply = Exchange(port, c.request, true);
    }
    if (c.served) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
      EXPECT_NE(reply.find(R"("authorization":"Bearer dtok")"), std::string::npos) << reply;
      EXPECT_EQ(backend_calls.load(), before + 1);
    } else {
      EXPECT_EQ(reply, refused);
      EXPECT_EQ(backend_calls.load(), before);
    }
  }
  EXPECT_EQ(log_.Count("Refused a web page's request to the proxy"), 4u);

  // A browser that uses the proxy sends its page's headers inside the tunnel.
  int before = backend_calls.load();
  auto out = Curl({"-x", fmt::format("http://127.0.0.1:{}", port), "--cacert", CACert(),
                   "--http1.1", "https://api.example.test:8443/api/users", "-H",
                   "Origin: https://app.example.test", "-H", "Sec-Fetch-Mode: cors"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_NE(out.out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out.out;
  EXPECT_EQ(backend_calls.load(), before + 1);
}

TEST(PageRequestReason, Table) {
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    Arrival arrival;
    bool page;
  };
  const Case cases[] = {
      {"Origin in origin form",
       "/x",
       {{"Host", "a.test"}, {"origin", "http://a.test"}},
       Arrival::kPlain,
       true},
      {"Sec-Fetch-Site in origin form",
       "/x",
       {{"Host", "a.test"}, {"sec-fetch-site", "none"}},
       Arrival::kPlain,
       true},
      {"Host with the proxy's port", "/x", {{"Host", "a.test:8999"}}, Arrival::kPlain, true},
      {"bracketed Host with the proxy's port",
       "/x",
       {{"Host", "[::1]:8999"}},
       Arrival::kTlsStraight,
       true},
      {"Host with another port", "/x", {{"Host", "a.test:8443"}}, Arrival::kPlain, false},
      {"Host without a port", "/x", {{"Host", "a.test"}}, Arrival::kTlsStraight, false},
      {"bare IPv6 Host", "/x", {{"Host", "::1:8999"}}, Arrival::kPlain, false},
      {"absolute form with Origin",
       "http://a.test:8999/x",
       {{"Host", "a.test:8999"}, {"Origin", "http://b.test"}},
       Arrival::kPlain,
       false},
      {"Origin inside a tunnel",
       "/x",
       {{"Host", "a.test:8999"}, {"Origin", "https://b.test"}},
       Arrival::kTunnel,
       false},
      {"Origin in TLS sent straight",
       "/x",
       {{"Host", "a.test"}, {"Origin", "https://b.test"}},
       Arrival::kTlsStraight,
       false},
  };
  for (const auto& c : cases) {
    net::RawRequest req;
    req.method = "GET";
    req.target = c.target;
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    EXPECT_EQ(PageRequestReason(req, c.arrival, 8999).has_value(), c.page) << c.name;
  }
}

TEST_F(ProxyTest, HandshakesThatFail) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"tls 1.1",
       {"-servername", "a.test", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
       "TLS handshake failed: TLS handshake failed: "},
      {"no sni",
       {"-noservername"},
       "failed to extract hostname: failed to extract SNI: SNI extension not found in TLS "
       "ClientHello"},
  };
  int64_t errors = 0;
  int port = 0;
  auto proxy = StartDefault(&port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = SClient(port, c.args, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(out.out.find("HTTP/1.1"), std::string::npos);
    EXPECT_EQ(ErrorsAfter(proxy, ++errors), errors);
    auto logged = log_.Entries("HTTPS MITM failed");
    ASSERT_EQ(logged.size(), static_cast<size_t>(errors));
    std::string msg = logged.back().value("error", "");
    EXPECT_EQ(msg.substr(0, c.error.size()), c.error) << msg;
  }
}

TEST_F(ProxyTest, ExactErrorReplies) {
  int bare_port = 0, port = 0;
  Config bare;
  bare.MockTimeout = 300ms;
  Start(bare, &bare_port, Timings{.idle = 300ms});
  StartDefault(&port);
  auto reply = [](int status, std::string_view reason, std::string_view message) {
    std::string body = fmt::format(R"({{"error":"{}","status":{}}})", message, status);
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        status, reason, body.size(), body);
  };
  std::string ep = "X-CV-Mock-Endpoint: " + BackendURL() + "\r\n";
  struct Case {
    std::string name;
    int port;
    std::string send;
    std::string want;
  } cases[] = {
      {"https without interception", bare_port, "CONNECT api.test:443 HTTP/1.1\r\n\r\n",
       reply(502, "Bad Gateway", "HTTPS interception requires MITM to be enabled")},
      {"socks5", port, std::string("\x05\x01\x00", 3), reply(400, "Bad Request", "Bad Request")},
      {"no endpoint", bare_port, "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n",
       reply(400, "Bad Request",
             "Missing X-CV-Mock-Endpoint header and no default endpoint configured")},
      {"slow backend", bare_port, "GET /slow HTTP/1.1\r\nHost: a.test\r\n" + ep + "\r\n",
       reply(504, "Gateway Timeout", "Gateway Timeout")},
      {"unreachable backend", bare_port,
       "GET /x HTTP/1.1\r\nHost: a.test\r\nX-CV-Mock-Endpoint: http://127.0.0.1:1\r\n\r\n",
       reply(502, "Bad Gateway", "Bad Gateway")},
      {"not a URL", bare_port,
       "GET /x HTTP/1.1\r\nHost: a.test\r\nX-CV-Mock-Endpoint: ftp:nothing\r\n\r\n",
       reply(502, "Bad Gateway", "Bad Gateway")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(c.port, c.send, true), c.want);
  }
  // A client that stops in the middle of its request header is answered once the idle limit
  // has passed, without closing its side first.
  EXPECT_EQ(Exchange(bare_port, "GET /x HTTP/1.1\r\nHost: a.test\r\n"),
            reply(400, "Bad Request", "Bad Request"));
}

// A request that a front end would frame otherwise than the proxy does carries a second request
// in what it sends as its body. Refused, it is answered alone, never forwarded, and the
// connection closes; a chunked body goes on to the backend as before, the second request's bytes
// being body.
TEST_F(ProxyTest, TransferCodingsThatHideTheBodysEndAreRefused) {
  int port = 0;
  StartDefault(&port);
  auto reply = [](int status, std::string_view reason) {
    std::string body = fmt::format(R"({{"error":"{}","status":{}}})", reason, status);
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        status, reason, body.size(), body);
  };
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a.test\r\n\r\n";
  const std::string as_chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
  auto post = [](std::string_view version, std::string_view fields, std::string_view body) {
    return fmt::format("POST /front HTTP/{}\r\nHost: a.test\r\n{}\r\n{}", version, fields, body);
  };
  const std::string refused_400 = reply(400, "Bad Request");
  const std::string refused_501 = reply(501, "Not Implemented");
  struct Case {
    const char* name;
    std::string request;
    std::string want;  // the whole reply of a refused request; empty: forwarded
  };
  const Case cases[] = {
      {"gzip", post("1.1", "Transfer-Encoding: gzip\r\n", smuggled), refused_400},
      {"xchunked", post("1.1", "Transfer-Encoding: xchunked\r\n", smuggled), refused_400},
      {"chunked, gzip", post("1.1", "Transfer-Encoding: chunked, gzip\r\n", smuggled), refused_400},
      {"gzip, chunked", post("1.1", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + smuggled),
       refused_501},
      {"chunked, chunked", post("1.1", "Transfer-Encoding: chunked, chunked\r\n", smuggled),
       refused_400},
      {"gzip then chunked on two lines",
       post("1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
            "0\r\n\r\n" + smuggled),
       refused_501},
      {"gzip then Content-Length",
       post("1.1", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello" + smuggled),
       refused_400},
      {"HTTP/1.0 with chunked",
       post("1.0", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled), refused_400},
      {"empty value", post("1.1", "Transfer-Encoding: \r\n", smuggled), refused_400},
      {"Chunked", post("1.1", "Transfer-Encoding: Chunked\r\n", as_chunk), ""},
      {"chunked", post("1.1", "Transfer-Encoding: chunked\r\n", as_chunk), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = backend_calls.load();
    std::string got = Exchange(port, c.request);
    if (!c.want.empty()) {
      // Exact: nothing follows the refusal.
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(backend_calls.load(), calls) << "forwarded to the backend";
      continue;
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << got;
    auto j = nlohmann::json::parse(Body(got), nullptr, false);
    ASSERT_TRUE(j.is_object()) << got;
    EXPECT_EQ(j.value("target", ""), "/front") << got;
    EXPECT_EQ(j.value("body", ""), smuggled) << got;
    EXPECT_EQ(backend_calls.load(), calls + 1);
  }
}

TEST_F(ProxyTest, RelaysAsTheBackendAnswered) {
  int port = 0;
  StartDefault(&port);
  std::string req = "GET /redirect HTTP/1.1\r\nHost: a.test\r\n\r\n";
  std::string got = Exchange(port, req);
  EXPECT_EQ(got.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("Location: /elsewhere\r\n"), std::string::npos) << got;
  got = Exchange(port, "GET /missing HTTP/1.1\r\nHost: a.test\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << got;
  EXPECT_EQ(Body(got), "mock does not know this");
  // A reply of unknown length is framed anew: chunks for HTTP/1.1, the connection's end for 1.0.
  got = Exchange(port, "GET /stream HTTP/1.1\r\nHost: a.test\r\n\r\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  EXPECT_EQ(Dechunk(Body(got)), "part1part2");
  got = Exchange(port, "GET /stream HTTP/1.0\r\nHost: a.test\r\n\r\n");
  EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos) << got;
  EXPECT_EQ(Body(got), "part1part2");
  // Two requests in one write: only the first is answered, then the connection closes.
  got = Exchange(port,
                 "GET /one HTTP/1.1\r\nHost: a.test\r\n\r\nGET /two HTTP/1.1\r\nHost: "
                 "a.test\r\n\r\n");
  EXPECT_NE(got.find("/one"), std::string::npos);
  EXPECT_EQ(got.find("/two"), std::string::npos);
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos);
  // A request's own endpoint and token win over the defaults; its own Authorization stays when
  // no token is anywhere.
  got = Exchange(port,
                 "POST /p HTTP/1.1\r\nHost: a.test\r\nContent-Length: 4\r\n"
                 "x-cv-mock-endpoint: " +
                     BackendURL() +
                     "/base/\r\nX-CV-Mock-Token: "
                     "mine\r\n\r\nabcd");
  auto j = nlohmann::json::parse(Body(got));
  EXPECT_EQ(j["target"], "/base/p");
  EXPECT_EQ(j["body"], "abcd");
  EXPECT_EQ(j["headers"]["authorization"], "Bearer mine");
  int bare_port = 0;
  Start(Config{}, &bare_port);
  got = Exchange(bare_port,
                 "GET /q HTTP/1.1\r\nHost: a.test\r\nAuthorization: Basic keep\r\n"
                 "X-CV-Mock-Endpoint: " +
                     BackendURL() + "\r\n\r\n");
  EXPECT_EQ(nlohmann::json::parse(Body(got))["headers"]["authorization"], "Basic keep");
}

TEST_F(ProxyTest, SilentClientIsClosedWithoutReply) {
  int port = 0;
  Start(Config{}, &port, Timings{.sniff = 200ms});
  EXPECT_EQ(Exchange(port, ""), "");
  EXPECT_EQ(log_.Count("Failed to read for protocol detection"), 1u);
}

TEST_F(ProxyTest, FallbackToTheRealAPI) {
  int port = 0;
  env_["SSL_CERT_FILE"] = dir_->Join("real-ca.pem");
  StartDefault(&port, true);
  env_.clear();
  // Plain: the real API answers instead of the mock backend, with the client's own fields only.
  auto out = Curl({"-x", fmt::format("http://127.0.0.1:{}", port), "-H", "Authorization: Basic u",
                   "--data-binary", "payload",
                   fmt::format("http://127.0.0.1:{}/missing/thing?q=1", real_->Port())});
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << out.out;
  EXPECT_NE(out.out.find("X-Real: yes\r\n"), std::string::npos);
  EXPECT_EQ(Body(out.out),
            fmt::format("real POST /missing/thing?q=1 host=127.0.0.1:{} body=payload auth=Basic u "
                        "xoh=false proto=false token=false",
                        real_->Port()));

  // Intercepted: repeated as HTTPS, the real API's certificate checked against the proxy's
  // SSL_CERT_FILE.
  out = Curl({"-x", fmt::format("http://127.0.0.1:{}", port), "--cacert", CACert(), "-X", "PUT",
              "--data-binary", "same bytes",
              fmt::format("https://127.0.0.1:{}/missing/secure", real_tls_->Port())});
  ASSERT_EQ(out.status.code, 0) << out.err;
  std::string reply = out.out.substr(out.out.find("\r\n\r\n") + 4);
  EXPECT_EQ(reply.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << out.out;
  EXPECT_EQ(Body(reply), fmt::format("real PUT /missing/secure host=127.0.0.1:{} body=same bytes "
                                     "auth= xoh=false proto=false token=false",
                                     real_tls_->Port()));

  // An upstream proxy that is no URL.
  std::string got = Exchange(port,
                             "GET /missing HTTP/1.1\r\nHost: a.test\r\n"
                             "X-Upstream-Proxy: ::nope\r\n\r\n");
  std::string body = R"({"error":"Bad Gateway: invalid upstream proxy URL","status":502})";
  EXPECT_EQ(got, fmt::format("HTTP/1.1 502 Bad Gateway\r\nContent-Type: application/json\r\n"
                             "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                             body.size(), body));

  // A body over the buffering limit is refused before anything is sent.
  int small_port = 0;
  StartDefault(&small_port, true, true, Timings{.max_buffered_body = 8});
  got = Exchange(small_port,
                 "POST /missing HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: "
                 "chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
  EXPECT_EQ(log_.Count("Failed to buffer request body"), 1u);
}

// Debian's squid as the upstream proxy of the direct call.
TEST_F(ProxyTest, UpstreamProxyIsSquid) {
  if (::access("/usr/sbin/squid", X_OK) != 0) GTEST_SKIP() << "squid is not installed";
  int squid_port = corvalt::testing::UnusedFixedPort();
  ASSERT_GT(squid_port, 0);
  std::string dir = scratch_.Join("squid");
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/squid.conf") << fmt::format(
      "http_port 127.0.0.1:{}\nhttp_access allow all\ncache deny all\n"
      "access_log stdio:{}/access.log\ncache_log {}/cache.log\npid_filename {}/squid.pid\n"
      "coredump_dir {}\npinger_enable off\nshutdown_lifetime 0 seconds\n"
      "{}",
      squid_port, dir, dir, dir, dir, ::geteuid() == 0 ? "cache_effective_user proxy\n" : "");
  // Started as root, squid drops to its own user, which must write the logs.
  if (::geteuid() == 0) {
    ASSERT_EQ(
        RunProgram({.program = "chown", .args = {"-R", "proxy", scratch_.path()}})->status.code, 0);
  }
  auto squid = os::Process::Start({.program = "/usr/sbin/squid",
                                   .args = {"-N", "-f", dir + "/squid.conf"},
                                   .stdout_mode = os::Stdio::kInherit});
  ASSERT_TRUE(squid);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = net::DialTCP(Context::Background(), fmt::format("127.0.0.1:{}", squid_port), 1s)
             .has_value();
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << os::ReadFile(dir + "/cache.log", 1 << 20).value_or("");
  std::string squid_url = fmt::format("http://127.0.0.1:{}", squid_port);

  // The environment's proxy is for the mock backend's client only (loopback goes direct).
  env_["HTTP_PROXY"] = squid_url;
  int port = 0;
  StartDefault(&port, true);
  env_.clear();
  auto via =
      Curl({"-x", fmt::format("http://127.0.0.1:{}", port), "-H", "X-Upstream-Proxy: " + squid_url,
            fmt::format("http://127.0.0.1:{}/missing/via-squid", real_->Port())});
  EXPECT_EQ(via.out.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << via.out << via.err;
  auto direct = Curl({"-x", fmt::format("http://127.0.0.1:{}", port),
                      fmt::format("http://127.0.0.1:{}/missing/direct", real_->Port())});
  EXPECT_EQ(direct.out.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << direct.out;

  std::string access;
  for (int i = 0; i < 100 && access.find("/missing/via-squid") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    access = os::ReadFile(dir + "/access.log", 1 << 20).value_or("");
  }
  EXPECT_NE(access.find(fmt::format("GET http://127.0.0.1:{}/missing/via-squid", real_->Port())),
            std::string::npos)
      << access;
  EXPECT_EQ(access.find("/missing/direct"), std::string::npos) << access;
  (void)(*squid)->TerminateGroup(5s);
}

// A real browser through the proxy: the authority in its NSS database, the page from the mock
// backend.
TEST_F(ProxyTest, HeadlessChromium) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  int port = 0;
  StartDefault(&port);
  std::string home = scratch_.Join("home");
  std::string db = home + "/.pki/nssdb";
  std::filesystem::create_directories(db);
  ASSERT_EQ(
      RunProgram({.program = "certutil", .args = {"-N", "-d", "sql:" + db, "--empty-password"}})
          ->status.code,
      0);
  ASSERT_EQ(
      RunProgram({.program = "certutil",
                  .args = {"-A", "-d", "sql:" + db, "-n", "mitm", "-t", "C,,", "-i", CACert()}})
          ->status.code,
      0);
  auto out = RunProgram({.program = "chromium",
                         .args = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                  "--user-data-dir=" + home + "/profile",
                                  fmt::format("--proxy-server=http://127.0.0.1:{}", port),
                                  "--dump-dom", "https://browser.example.test/page"},
                         .env = {"HOME=" + home},
                         .stdout_mode = os::Stdio::kPipe,
                         .stderr_mode = os::Stdio::kPipe},
                        std::chrono::seconds(90));
  ASSERT_TRUE(out);
  EXPECT_NE(out->out.find(R"("target":"/page")"), std::string::npos) << out->out << out->err;
  EXPECT_NE(out->out.find(R"("x-forwarded-proto":"https")"), std::string::npos);
  // Chromium also opens spare tunnels that it closes unused when it exits; those count as
  // failed interceptions and say nothing about the page.
}

TEST_F(ProxyTest, StatusMasksTheTokenAndCounts) {
  int port = 0;
  auto proxy = StartDefault(&port);
  auto s = proxy->GetStatus();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Port, port);
  EXPECT_EQ(s.MockServerHeaders["X-CV-Mock-Token"], kTokenMask);
  EXPECT_EQ(s.MockServerHeaders["X-Extra"], "d");
  EXPECT_TRUE(s.MITMEnabled);
  Exchange(port, "GET /a HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(proxy->GetStatus().TotalConnections, 1);
  proxy->Stop();
  for (int i = 0; i < 200 && proxy->GetStatus().Running; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(proxy->GetStatus().Running);
  EXPECT_EQ(proxy->GetStatus().Port, port);
}

TEST(ConfigTest, DefaultsAndValidation) {
  Config c;
  c.SetDefaults();
  EXPECT_EQ(c.Address, "127.0.0.1");
  EXPECT_EQ(c.MockTimeout, 30s);
  EXPECT_EQ(c.FallbackOnStatus, 404);
  EXPECT_EQ(c.FallbackTimeout, 120s);
  EXPECT_EQ(c.CertCacheSize, 1000);
  EXPECT_EQ(c.CertValidityDays, 365);
  EXPECT_EQ(c.TLSHandshakeTimeout, 10s);
  struct Case {
    Config c;
    std::string error;
  } cases[] = {
      {{.Port = 70000}, "invalid config: port must be between 0 and 65535, got 70000"},
      {{.Port = -1}, "invalid config: port must be between 0 and 65535, got -1"},
      {{.MITMEnabled = true}, "invalid config: ca_cert_file is required when MITM is enabled"},
      {{.MITMEnabled = true, .CACertFile = "c"},
       "invalid config: ca_key_file is required when MITM is enabled"},
      {{.MITMEnabled = true, .CACertFile = "c", .CAKeyFile = "k", .CertCacheSize = -1},
       "invalid config: cert_cache_size must be >= 1, got -1"},
      {{.MITMEnabled = true, .CACertFile = "c", .CAKeyFile = "k", .CertValidityDays = -2},
       "invalid config: cert_validity_days must be >= 1, got -2"},
  };
  for (const auto& k : cases) {
    auto p = MockProxy::New(log::Logger(), k.c);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), k.error);
  }
}

TEST(InterceptionParsing, TargetsAndClientHellos) {
  EXPECT_EQ(DetectProtocol("CONNECT"), "HTTPS");
  EXPECT_EQ(DetectProtocol("CONNEC"), "HTTP");
  EXPECT_EQ(DetectProtocol("\x16\x03"), "HTTPS");
  EXPECT_EQ(DetectProtocol("\x05"), "SOCKS5");
  EXPECT_EQ(DetectProtocol(""), "HTTP");
  EXPECT_EQ(*ExtractTargetHostnameWithPort("CONNECT  h.test:8443   HTTP/1.1\r\n\r\n"),
            "h.test:8443");
  EXPECT_EQ(ExtractTargetHostnameWithPort("CONNECT\r\n").error().Message(),
            "malformed CONNECT request");
  EXPECT_EQ(ExtractTargetHostnameWithPort("GET /").error().Message(),
            "unable to extract hostname from request");
  EXPECT_EQ(HostOfTarget("[::1]:443"), "::1");
  EXPECT_EQ(HostOfTarget("h:1"), "h");
  EXPECT_EQ(HostOfTarget("h"), "h");

  // A hand-made ClientHello: session id of 2, two cipher suites, one compression method, then
  // a padding extension and the server name "sni.test".
  std::string hello = std::string("\x16\x03\x01\x00\x00\x01", 6) + std::string(37, '\0');
  hello += std::string(
      "\x02"
      "ab",
      3);
  hello += std::string("\x00\x04\x13\x01\x13\x02", 6);
  hello += std::string("\x01\x00", 2);
  std::string ext = std::string("\x00\x15\x00\x01\x00", 5);
  std::string name = "sni.test";
  ext += std::string("\x00\x00", 2) + char(0) + char(name.size() + 5) + char(0) +
         char(name.size() + 3) + char(0) + char(0) + char(name.size()) + name;
  hello += char(0) + std::string(1, char(ext.size())) + ext;
  EXPECT_EQ(*ExtractSNIFromClientHello(hello), "sni.test");
  EXPECT_EQ(*ExtractTargetHostnameWithPort(hello), "sni.test:443");
  struct Case {
    size_t keep;
    std::string error;
  } cases[] = {
      {42, "TLS ClientHello too short: 42 bytes"},
      {43, "truncated at session ID"},
      {47, "truncated at cipher suites"},
      {50, "truncated at compression methods"},
      {54, "no extensions present"},
      {hello.size() - 2, "SNI extension not found in TLS ClientHello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    EXPECT_EQ(ExtractSNIFromClientHello(hello.substr(0, c.keep)).error().Message(), c.error);
  }
  std::string not_hello = hello;
  not_hello[5] = 2;
  EXPECT_EQ(ExtractSNIFromClientHello(not_hello).error().Message(), "not a TLS ClientHello");
}

}  // namespace
}  // namespace corvalt::mockproxy
