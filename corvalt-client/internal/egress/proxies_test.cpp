// The egress strategies against real proxies: squid with basic authentication and tinyproxy,
// each started on a free port for the test, and the fake web application on this host's own
// non-loopback address (loopback addresses never take a proxy).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvalt-client/internal/egress/egress.h"
#include "corvalt-client/internal/egress/startup.h"
#include "corvalt-client/internal/egress/system.h"
#include "corvalt-client/internal/egress/test_util.h"
#include "foundation/log/log.h"
#include "foundation/net/server.h"
#include "foundation/os/file.h"
#include "foundation/os/process.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::egress {
namespace {

using testutil::Env;
using testutil::Logged;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The first IPv4 address of an interface that is up and not loopback.
std::string HostAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* a = list; a != nullptr && out.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) out = buf;
  }
  freeifaddrs(list);
  return out;
}

// The port a proxy is configured with: one no other test of a parallel run takes before the proxy
// binds it (readiness is any listener there).
int FreePort() { return corvalt::testing::UnusedFixedPort(); }

// Lines of a proxy's log that name an absolute URL (a proxied request) and hold `marker`.
std::string ProxiedLines(const std::string& text, std::string_view marker) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.find(marker) != std::string::npos && line.find("http://") != std::string::npos) {
      out += line + "\n";
    }
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

bool Installed(const std::string& path) { return fs::exists(path); }

// Waits until something accepts connections on the port (a proxy that has finished starting).
bool WaitListening(int port) {
  net::Client probe(net::ClientOptions{.timeout = std::chrono::seconds(2)});
  for (int i = 0; i < 300; ++i) {
    if (probe.Do(Context::Background(),
                 {.url = fmt::format("http://127.0.0.1:{}/", port), .proxy = ""})) {
      return true;
    }
    Context::Background().SleepFor(std::chrono::milliseconds(50));
  }
  return false;
}

// A proxy program run in the foreground in its own process group for one test.
class ProxyProcess {
 public:
  ~ProxyProcess() { Stop(); }
  bool Start(std::string program, std::vector<std::string> args, int port) {
    port_ = port;
    os::ProcessOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    o.stdout_mode = os::Stdio::kNull;
    o.stderr_mode = os::Stdio::kNull;
    auto p = os::Process::Start(o);
    if (!p) return false;
    process_ = std::move(*p);
    return WaitListening(port);
  }
  void Stop() {
    if (process_) (void)process_->KillGroup();
    process_.reset();
  }
  int Port() const { return port_; }

 private:
  std::unique_ptr<os::Process> process_;
  int port_ = 0;
};

constexpr char kUser[] = "tester";
constexpr char kPassword[] = "p@ss:w rd";
// The same password as an Apache MD5 hash (openssl passwd -apr1 -salt Xy12ab34).
constexpr char kPasswordHash[] = "$apr1$Xy12ab34$HU3rr50VfdZYulgjf7mvs0";

class Squid : public ProxyProcess {
 public:
  bool Start(const fs::path& dir) {
    const int port = FreePort();
    access_log_ = dir / "squid-access.log";
    std::ofstream(dir / "passwd") << kUser << ":" << kPasswordHash << "\n";
    std::ofstream conf(dir / "squid.conf");
    conf << fmt::format("http_port 127.0.0.1:{}\n", port)
         << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << (dir / "passwd").string()
         << "\nauth_param basic realm corvalt-test\n"
         << "acl authed proxy_auth REQUIRED\n"
         << "http_access allow authed\nhttp_access deny all\n"
         << "cache deny all\ncache_mem 8 MB\npinger_enable off\n"
         << "access_log stdio:" << access_log_.string() << "\n"
         << "cache_log " << (dir / "squid-cache.log").string() << "\n"
         << "pid_filename none\ncoredump_dir " << dir.string() << "\n"
         << "shutdown_lifetime 0 seconds\n";
    conf.close();
    // A service name of its own keeps the shared-memory segments of concurrent instances apart.
    service_ = fmt::format("cvtest{}", port);
    return ProxyProcess::Start("/usr/sbin/squid",
                               {"-N", "-n", service_, "-f", (dir / "squid.conf").string()}, port);
  }
  ~Squid() { Stop(); }
  void Stop() {
    ProxyProcess::Stop();
    // Killed squids leave their segments behind.
    if (service_.empty()) return;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
      if (e.path().filename().string().starts_with(service_ + "-")) fs::remove(e.path(), ec);
    }
  }
  // The requests it proxied (the start-up check's plain "GET /" left out).
  std::string AccessLog() const {
    return ProxiedLines(os::ReadFile(access_log_, 1 << 20).value_or(""), "");
  }

 private:
  fs::path access_log_;
  std::string service_;
};

class Tinyproxy : public ProxyProcess {
 public:
  bool Start(const fs::path& dir) {
    const int port = FreePort();
    log_ = dir / "tinyproxy.log";
    std::ofstream conf(dir / "tinyproxy.conf");
    conf << fmt::format("Port {}\nListen 127.0.0.1\n", port) << "Timeout 30\n"
         << "LogFile \"" << log_.string() << "\"\nLogLevel Connect\n"
         << "MaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
    // Started as root, it runs as an unprivileged user.
    if (geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
    conf.close();
    return ProxyProcess::Start("/usr/bin/tinyproxy",
                               {"-d", "-c", (dir / "tinyproxy.conf").string()}, port);
  }
  // The requests it forwarded ("Request (file descriptor N): GET http://... HTTP/1.1").
  std::string Requests() const {
    return ProxiedLines(os::ReadFile(log_, 1 << 20).value_or(""), "Request (");
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", Port()); }

 private:
  fs::path log_;
};

class ProxiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Installed("/usr/sbin/squid") || !Installed("/usr/lib/squid/basic_ncsa_auth")) {
      GTEST_SKIP() << "squid is not installed (scripts/install-deps installs it)";
    }
    if (!Installed("/usr/bin/tinyproxy"))
      GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps installs it)";
    host_ = HostAddress();
    if (host_.empty()) GTEST_SKIP() << "this host has no non-loopback IPv4 address";
    auto fake = fakes::FakeWebApp::Start({.host = host_});
    ASSERT_TRUE(fake) << fake.error().Message();
    app_ = std::move(*fake);
    ASSERT_TRUE(app_->AddRoute({.method = "GET", .path = "/api/ok", .json = R"({"ok":true})"}));
    // The proxies drop their privileges when started as root; they still write their logs here.
    fs::permissions(dir_, fs::perms::all);
    ASSERT_TRUE(squid_.Start(dir_.fs_path())) << "squid did not start";
    ASSERT_TRUE(tinyproxy_.Start(dir_.fs_path())) << "tinyproxy did not start";
  }

  Flags SquidFlags(std::string non_proxy_hosts = "") const {
    return Flags{.non_proxy_hosts = std::move(non_proxy_hosts),
                 .http_proxy_host = "127.0.0.1",
                 .http_proxy_port = std::to_string(squid_.Port()),
                 .username = kUser,
                 .password = kPassword};
  }
  // The machine's proxy is tinyproxy, through the process's "http_proxy".
  Platform TinyproxyPlatform() const {
    auto env = Env({{"http_proxy", tinyproxy_.URL()}});
    return Platform{env, NewSystemResolver(SystemResolverOptions{.env = env, .gsettings = ""})};
  }
  HTTPStack Stack(Flags flags, bool self_correct = true) const {
    return NewHTTPClient(
        HTTPSetup{.proxy = std::move(flags),
                  .self_correct = self_correct,
                  .hostname = "test-host",
                  .platform = TinyproxyPlatform(),
                  .wait = [](const Context& ctx, SteadyClock::duration) { return !ctx.Done(); }});
  }
  Status CallOK(const HTTPStack& stack) const {
    return stack.client->GetJSON(Context::Background(), app_->URL() + "/api/ok", "", {});
  }

  corvalt::testing::TempDir dir_{"egress-proxies"};
  std::string host_;
  std::unique_ptr<fakes::FakeWebApp> app_;
  Squid squid_;
  Tinyproxy tinyproxy_;
};

TEST_F(ProxiesTest, ExplicitProxyWithUserAndPassword) {
  auto stack = Stack(SquidFlags());
  ASSERT_TRUE(CallOK(stack));
  EXPECT_TRUE(ReachVia(Context::Background(), stack.selector->Active(), app_->URL(), std::nullopt));
  const std::string log = squid_.AccessLog();
  EXPECT_THAT(log, HasSubstr(fmt::format("GET {}/api/ok {}", app_->URL(), kUser)));
  EXPECT_THAT(log, Not(HasSubstr("TCP_DENIED")));
  EXPECT_THAT(tinyproxy_.Requests(), Not(HasSubstr("/api/ok")));

  // A wrong password is refused by the proxy: the call fails with the proxy's status.
  Flags wrong = SquidFlags();
  wrong.password = "nope";
  auto denied = Stack(wrong, false);
  auto st = CallOK(denied);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("nope")));
}

TEST_F(ProxiesTest, ExplicitProxyDownCalibratesToSystem) {
  squid_.Stop();
  auto stack = Stack(SquidFlags());
  Logged logged;
  CalibrateProxy(Context::Background(), stack, ReachOf(app_->URL(), std::nullopt), logged.logger);
  EXPECT_EQ(stack.selector->Active().name, "system");
  auto lines = logged.sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"egress proxy calibrated","strategy":"system")"));
  ASSERT_TRUE(CallOK(stack));
  EXPECT_THAT(tinyproxy_.Requests(), HasSubstr(fmt::format("GET {}/api/ok", app_->URL())));
}

TEST_F(ProxiesTest, LibproxyFollowsTheProxyVariable) {
  // libproxy reads the process's own environment, at every lookup.
  ASSERT_EQ(setenv("http_proxy", tinyproxy_.URL().c_str(), 1), 0);
  struct Unset {
    ~Unset() { unsetenv("http_proxy"); }
  } unset;
  auto resolver = NewSystemResolver(SystemResolverOptions{.follow_env = false, .gsettings = ""});
  auto answer = resolver->ProxyForURL(app_->URL() + "/api/ok");
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, tinyproxy_.URL());

  Strategy system = SystemStrategy("", Platform{Env({}), resolver});
  EXPECT_TRUE(ReachVia(Context::Background(), system, app_->URL() + "/api/ok", std::nullopt));
  EXPECT_THAT(tinyproxy_.Requests(), HasSubstr(fmt::format("GET {}/api/ok", app_->URL())));
}

TEST_F(ProxiesTest, NonProxyHostsNeverReachAProxy) {
  auto stack = Stack(SquidFlags(fmt::format("other.test|{}", host_)));
  ASSERT_TRUE(CallOK(stack));
  Strategy system = SystemStrategy(host_, TinyproxyPlatform());
  EXPECT_TRUE(ReachVia(Context::Background(), system, app_->URL() + "/api/ok", std::nullopt));
  EXPECT_EQ(squid_.AccessLog(), "");
  EXPECT_EQ(tinyproxy_.Requests(), "");
  EXPECT_EQ(app_->Requests().value().size(), 2u);
}

TEST_F(ProxiesTest, FailuresRecalibrateAtMostOnceEveryThirtySeconds) {
  // A server on loopback (always direct) whose 503 ends a call without a transport failure.
  auto busy = fakes::FakeWebApp::Start();
  ASSERT_TRUE(busy);
  ASSERT_TRUE((*busy)->AddRoute({.path = "/busy", .status = 503}));

  auto stack = Stack(SquidFlags());
  ASSERT_TRUE(CallOK(stack));
  SteadyTime now{};
  Logged logged;
  ProxyRecalLoop loop(stack.selector, ReachOf(app_->URL(), std::nullopt), logged.logger,
                      [&now] { return now; });
  auto fail = [&] { EXPECT_FALSE(CallOK(stack)); };
  bool calibrated = false;

  squid_.Stop();
  fail();
  fail();
  EXPECT_FALSE(stack.client->GetJSON(Context::Background(), (*busy)->URL() + "/busy", "", {}));
  EXPECT_EQ(stack.selector->Failures(), 0);
  fail();
  fail();
  EXPECT_EQ(stack.selector->Failures(), 2);
  fail();
  ASSERT_TRUE(loop.Step(Context::Background(), &calibrated));
  EXPECT_TRUE(calibrated);
  EXPECT_EQ(stack.selector->Active().name, "system");
  ASSERT_TRUE(CallOK(stack));

  // A second burst 10 s later is dropped.
  tinyproxy_.Stop();
  now += std::chrono::seconds(10);
  fail();
  fail();
  fail();
  ASSERT_TRUE(loop.Step(Context::Background(), &calibrated));
  EXPECT_FALSE(calibrated);
  EXPECT_EQ(stack.selector->Active().name, "system");

  // One 40 s after the first recalibrates again: only the direct path is left.
  now += std::chrono::seconds(30);
  fail();
  fail();
  fail();
  ASSERT_TRUE(loop.Step(Context::Background(), &calibrated));
  EXPECT_TRUE(calibrated);
  EXPECT_EQ(stack.selector->Active().name, "direct");
  ASSERT_TRUE(CallOK(stack));

  auto lines = logged.sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"("from":"explicit","to":"system")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("from":"system","to":"direct")"));
  // The proxy password never shows in a log line.
  for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr("w rd")));
}

}  // namespace
}  // namespace corvalt::client::egress
