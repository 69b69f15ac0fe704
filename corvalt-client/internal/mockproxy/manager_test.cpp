#include "corvalt-client/internal/mockproxy/manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "corvalt-client/internal/control/test_fixture.h"
#include "foundation/json/nlohmann.h"
#include "testing/support/captured_log.h"
#include "testing/support/other_user.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"

namespace corvalt::client::mockproxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvalt::testing::RunProgram;

// What certutil lists in an NSS database.
std::string NSSList(const std::string& db) {
  auto out = RunProgram({.program = "certutil",
                         .args = {"-L", "-d", "sql:" + db},
                         .stdout_mode = os::Stdio::kPipe,
                         .stderr_mode = os::Stdio::kPipe});
  return out ? out->out + out->err : std::string();
}

control::MockProxyStartOptions Options(bool mitm) {
  control::MockProxyStartOptions o;
  o.MockServerHeaders = {{"X-CV-Mock-Endpoint", "http://127.0.0.1:1"},
                         {"X-CV-Mock-Token", "secret"}};
  o.MITMEnabled = mitm;
  return o;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.Configure(log_.logger, dir_.Join("data"), 0, false, {});
    m_.SetInstallOptions({.nss_db = dir_.Join("nssdb"), .system_anchors = false});
  }
  corvalt::testing::TempDir dir_;
  corvalt::testing::CapturedLog log_;
  Manager m_;
};

TEST_F(ManagerTest, PortsAndTable) {
  auto a = m_.StartProxy(Context::Background(), Options(false));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_GT(*a, 0);
  // Interception off leaves the authority alone.
  EXPECT_FALSE(fs::exists(dir_.Join("data/certs")));

  int preferred = corvalt::testing::UnusedFixedPort();
  ASSERT_GT(preferred, 0);
  m_.Configure(log_.logger, dir_.Join("data"), preferred, false, {});
  auto b = m_.StartProxy(Context::Background(), Options(false));
  auto c = m_.StartProxy(Context::Background(), Options(false));
  ASSERT_TRUE(b && c);
  EXPECT_EQ(*b, preferred);
  EXPECT_NE(*c, preferred);

  auto s = m_.StatusOf(*b);
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Port, *b);
  EXPECT_EQ(s.MockServerHeaders["X-CV-Mock-Token"], "********");
  EXPECT_EQ(m_.StatusAll().size(), 3u);

  auto none = m_.StatusOf(1);
  EXPECT_FALSE(none.Running);
  EXPECT_EQ(none.Port, 0);
  EXPECT_TRUE(none.MockServerHeaders.empty());

  EXPECT_TRUE(m_.StopProxy(*b));
  auto again = m_.StopProxy(*b);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(control::kErrProxyNotRunning));
  // The released preferred port goes to the next proxy.
  auto d = m_.StartProxy(Context::Background(), Options(false));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, preferred);

  m_.StopAll();
  EXPECT_TRUE(m_.StatusAll().empty());
  EXPECT_EQ(log_.Count("stopping mock proxy during shutdown"), 3u);
  m_.StopAll();
}

TEST_F(ManagerTest, InterceptionCreatesAndInstallsTheAuthority) {
  auto missing = m_.InstallCA();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("certutil addstore: ", 0), 0u)
      << missing.error().Message();

  // Auto-install runs at every intercepting start; a failure only warns.
  m_.Configure(log_.logger, dir_.Join("data"), 0, true, {});
  m_.SetInstallOptions({.nss_db = dir_.Join("file/nssdb"), .system_anchors = false});
  std::ofstream(dir_.Join("file")) << "in the way";
  ASSERT_TRUE(m_.StartProxy(Context::Background(), Options(true)));
  ASSERT_TRUE(m_.StartProxy(Context::Background(), Options(true)));
  EXPECT_EQ(log_.Count("auto-install MITM CA failed"), 2u);
  EXPECT_TRUE(fs::exists(dir_.Join("data/certs/mitm-ca.crt")));
  EXPECT_EQ(fs::status(dir_.Join("data/certs/mitm-ca.key")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  m_.SetInstallOptions({.nss_db = dir_.Join("nssdb"), .system_anchors = false});
  auto path = m_.InstallCA();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir_.Join("data/certs/mitm-ca.crt"));
  EXPECT_EQ(log_.Count("MITM CA cert installed into OS trust store"), 1u);
  EXPECT_NE(NSSList(dir_.Join("nssdb")).find("Corvalt Agent: mitm-ca"), std::string::npos);
}

// Parallel first intercepting starts make one authority, and every proxy's leaves verify against
// the certificate on disk (the one a user installs).
TEST_F(ManagerTest, ParallelFirstStartsShareOneAuthority) {
  constexpr int kStarts = 3;
  std::vector<std::future<Result<int>>> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(std::async(std::launch::async, [this] {
      return m_.StartProxy(Context::Background(), Options(true));
    }));
  }
  std::vector<int> ports;
  for (auto& f : starts) {
    auto port = f.get();
    ASSERT_TRUE(port) << port.error().Message();
    ports.push_back(*port);
  }
  EXPECT_EQ(log_.Count("MITM CA certificate not found, generating..."), 1u);
  for (int port : ports) {
    SCOPED_TRACE(port);
    // curl checks the intercepted host's leaf against the authority file; exit 60 is a leaf
    // it cannot verify. What the mock backend answers does not matter here.
    auto out = RunProgram({.program = "curl",
                           .args = {"-sS", "-o", "/dev/null", "-w", "%{ssl_verify_result}",
                                    "--max-time", "30", "--proxy",
                                    "http://127.0.0.1:" + std::to_string(port), "--cacert",
                                    dir_.Join("data/certs/mitm-ca.crt"), "https://api.test/ping"},
                           .stdout_mode = os::Stdio::kPipe,
                           .stderr_mode = os::Stdio::kPipe});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code, 0) << out->err;
    EXPECT_EQ(out->out, "0") << out->err;
  }
}

TEST_F(ManagerTest, BrokenAuthorityFailsTheStart) {
  fs::create_directories(dir_.Join("data/certs"));
  std::ofstream(dir_.Join("data/certs/mitm-ca.crt")) << "junk";
  std::ofstream(dir_.Join("data/certs/mitm-ca.key")) << "junk";
  auto r = m_.StartProxy(Context::Background(), Options(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "create proxy: failed to init cert manager: failed to load CA: failed to decode CA "
            "cert PEM");
  EXPECT_TRUE(m_.StatusAll().empty());
}

// The proxies a manager starts let in the users of the allowed-local-users setting, whichever
// way the manager was configured, and no other user. A caller let in reaches the mock endpoint,
// which is down here: 502.
TEST_F(ManagerTest, ProxiesHoldToTheAllowedLocalUsers) {
  if (auto why = corvalt::testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  config::Config cfg;
  cfg.DataDir = dir_.Join("module");
  cfg.AllowedLocalUsers = {corvalt::testing::kNobodyUid};
  Manager from_config(cfg, log_.logger);
  Manager configured;
  configured.Configure(log_.logger, dir_.Join("configured"), 0, false,
                       {corvalt::testing::kNobodyUid});
  struct Case {
    const char* name;
    Manager& manager;
    bool let_in;
  };
  const Case cases[] = {
      {"setting empty", m_, false},
      {"module built from the config", from_config, true},
      {"configured with the users", configured, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = c.manager.StartProxy(Context::Background(), Options(false));
    ASSERT_TRUE(port) << port.error().Message();
    auto reply = corvalt::testing::CurlAsUser(
        corvalt::testing::kNobodyUid,
        {"--noproxy", "", "-x", fmt::format("http://127.0.0.1:{}", *port), "http://api.test/x"});
    ASSERT_TRUE(reply) << reply.error().Message();
    if (c.let_in) {
      EXPECT_EQ(reply->status, 502) << reply->body;
    } else {
      EXPECT_NE(reply->status, 502) << reply->body;
    }
    c.manager.StopAll();
  }
  EXPECT_EQ(log_.Count("refused a local caller running as another user"), 1u);
}

// A client socket that has sent `data`; its reads give up after 10 s.
int Dial(int port, std::string_view data) {
  int fd = corvalt::testing::DialLoopback(port, 10s);
  EXPECT_GE(fd, 0);
  (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  return fd;
}

// What arrived before the connection ended; "<still open>" when it did not end within 10 s.
std::string ReadToEnd(int fd) {
  std::string got;
  char buf[1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    bool ended = n == 0 || errno == ECONNRESET;
    ::close(fd);
    return ended ? got : "<still open>";
  }
}

// The configured limit reaches the proxies, and a stop with a connection still open ends it.
TEST_F(ManagerTest, ConnectionLimitAndStopWithConnectionsOpen) {
  m_.Configure(log_.logger, dir_.Join("data"), 0, false, {}, 1);
  auto port = m_.StartProxy(Context::Background(), Options(false));
  ASSERT_TRUE(port) << port.error().Message();
  int held = Dial(*port, "GET /a HTTP/1.1\r\nHost: a.test\r\n");
  for (int i = 0; i < 1000 && m_.StatusOf(*port).ActiveConnections != 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(m_.StatusOf(*port).ActiveConnections, 1);
  EXPECT_EQ(ReadToEnd(Dial(*port, "GET /b HTTP/1.1\r\nHost: a.test\r\n\r\n")), "")
      << "the second connection is closed unread";

  auto stopped = std::async(std::launch::async, [this] { m_.StopAll(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ReadToEnd(held), "");
}

TEST(ManagerModule, NameAndModes) {
  Manager m;
  EXPECT_EQ(m.Name(), "mock-proxy");
  config::Config cfg;
  for (auto [mode, on] : std::vector<std::pair<std::string, bool>>{
           {"go", true}, {"both", true}, {"java", false}, {"other", false}}) {
    cfg.ExecutionMode = mode;
    EXPECT_EQ(m.Enabled(cfg, {}), on) << mode;
  }
}

// The control routes against the real manager.
class ManagerRoutesTest : public control::ControlServerTest {};

TEST_F(ManagerRoutesTest, StartStatusStopInstall) {
  auto manager = std::make_shared<Manager>();
  corvalt::testing::TempDir data;
  manager->Configure(deps_.Log, data.path(), 0, false, {});
  manager->SetInstallOptions({.nss_db = data.Join("nssdb"), .system_anchors = false});
  deps_.MockProxy = manager;
  deps_.Cfg.ExecutionMode = "go";
  Start();
  net::Headers json;
  json.Set("Content-Type", "application/json");
  auto started = Call("POST", "/mock-proxy/start", json, net::HttpVersion::kAuto,
                      R"({"mock_server_headers":{"X-CV-Mock-Endpoint":"http://127.0.0.1:1",)"
                      R"("X-CV-Mock-Token":"tok"},"mitm_enabled":true})");
  ASSERT_EQ(started.status, 200) << started.body;
  int port = nlohmann::json::parse(started.body)["port"];
  auto status = Call("GET", "/mock-proxy/status?port=" + std::to_string(port));
  EXPECT_EQ(status.body,
            fmt::format(R"({{"running":true,"port":{},"mock_server_headers":{{)"
                        R"("X-CV-Mock-Endpoint":"http://127.0.0.1:1","X-CV-Mock-Token":)"
                        R"("********"}},"mitm_enabled":true,"active_connections":0,)"
                        R"("total_connections":0,"error_count":0}})"
                        "\n",
                        port));
  std::string stop = fmt::format(R"({{"port":{}}})", port);
  EXPECT_EQ(Call("POST", "/mock-proxy/stop", json, net::HttpVersion::kAuto, stop).status, 200);
  auto second = Call("POST", "/mock-proxy/stop", json, net::HttpVersion::kAuto, stop);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, "{\"error\":\"no proxy running on that port\"}\n");
  auto install = Call("POST", "/mock-proxy/install-ca-cert");
  EXPECT_EQ(install.status, 200) << install.body;
  EXPECT_NE(NSSList(data.Join("nssdb")).find("Corvalt Agent: mitm-ca"), std::string::npos);
}

}  // namespace
}  // namespace corvalt::client::mockproxy
