// Who the proxy serves, and what it hands on for them: callers running as another user of this
// machine reach nothing through any of its roads, and the configured mock token goes only to the
// configured endpoint.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvalt-mock-proxy/pkg/mockproxy/certs.h"
#include "corvalt-mock-proxy/pkg/mockproxy/proxy.h"
#include "fmt/format.h"
#include "foundation/net/server.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/other_user.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"
#include "testing/support/temp_dir.h"

namespace corvalt::mockproxy {
namespace {

using corvalt::testing::kNobodyUid;

// A mock backend that notes every path it is asked for and answers with what authorized it.
class RecordingBackend {
 public:
  RecordingBackend() {
    net::ServerOptions o;
    o.handler = net::MakeHandler([this](net::Request& req, net::ResponseWriter& w) {
      {
        std::lock_guard lock(mu_);
        reached_.insert(req.path);
      }
      (void)w.Write("backend auth=" + req.headers.GetOr("Authorization"));
    });
    server_ = std::make_unique<net::Server>(std::move(o));
    EXPECT_TRUE(server_->Start());
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", server_->Port()); }
  bool Reached(const std::string& path) const {
    std::lock_guard lock(mu_);
    return reached_.contains(path);
  }

 private:
  std::unique_ptr<net::Server> server_;
  mutable std::mutex mu_;
  std::set<std::string> reached_;
};

class ProxyCallersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& r : running_) r.proxy->Stop();
    for (auto& r : running_) r.thread.join();
    // Connections run to their end after the stop; none may stay open.
    for (auto& r : running_) {
      EXPECT_TRUE(corvalt::testing::Eventually([&] {
        return r.proxy->GetStatus().ActiveConnections == 0;
      })) << "connections still open at the end";
    }
  }

  // A proxy in front of `endpoint` (with `token` when not empty) that lets `allowed` in besides
  // this program's user and root, intercepting HTTPS when `mitm`; its port.
  // The tests count every connection a proxy takes, so it listens on a reserved port below the
  // ephemeral range: a port the system hands out may be one another test's program was told a
  // moment ago and still dials (a runner's readiness polls), which then counts here as callers.
  std::shared_ptr<MockProxy> Start(const std::string& endpoint, const std::string& token,
                                   std::vector<uint32_t> allowed, bool mitm, int* port) {
    Config c;
    c.Port = corvalt::testing::UnusedFixedPort();
    EXPECT_NE(c.Port, 0);
    c.MockServerHeaders = {{"X-CV-Mock-Endpoint", endpoint}};
    if (!token.empty()) c.MockServerHeaders["X-CV-Mock-Token"] = token;
    if (mitm) {
      c.MITMEnabled = true;
      c.CACertFile = dir_.Join("ca.crt");
      c.CAKeyFile = dir_.Join("ca.key");
      EXPECT_TRUE(EnsureMITMCA(c.CACertFile, c.CAKeyFile, log::Logger()));
    }
    c.AllowedLocalUsers = std::move(allowed);
    auto p = MockProxy::New(log_.logger, c);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return nullptr;
    std::promise<int> bound;
    Running r{*p, std::thread([proxy = *p, &bound] {
                auto st = proxy->Start(Context::Background(), [&](int at) { bound.set_value(at); });
                if (!st) bound.set_value(-1);
              })};
    *port = bound.get_future().get();
    running_.push_back(std::move(r));
    return *p;
  }

  struct Running {
    std::shared_ptr<MockProxy> proxy;
    std::thread thread;
  };
  corvalt::testing::TempDir dir_;
  corvalt::testing::CapturedLog log_;
  RecordingBackend backend_;
  std::vector<Running> running_;
};

// The three ways the proxy carries a request: plain HTTP in proxy form, a CONNECT tunnel it
// intercepts, and TLS sent straight to its port. curl's arguments for `path` on api.test.
struct Road {
  const char* name;
  std::vector<std::string> (*args)(int port, const std::string& path);
};
const Road kRoads[] = {
    {"plain",
     [](int port, const std::string& path) -> std::vector<std::string> {
       // The callers' environment says no_proxy=*, which would bypass -x.
       return {"--noproxy", "", "-x", fmt::format("http://127.0.0.1:{}", port),
               "http://api.test" + path};
     }},
    {"connect",
     [](int port, const std::string& path) -> std::vector<std::string> {
       return {"-k",
               "--noproxy",
               "",
               "-x",
               fmt::format("http://127.0.0.1:{}", port),
               "https://api.test" + path};
     }},
    {"tls straight",
     [](int port, const std::string& path) -> std::vector<std::string> {
       return {"-k", "--connect-to", fmt::format("api.test:443:127.0.0.1:{}", port),
               "https://api.test" + path};
     }},
};

// Another user's connection is refused before the proxy reads it: nothing reaches the backend,
// whichever road it takes, and the refusal is logged as the other listeners log theirs (the
// first at once, the others of the same user counted). Root (this program's user here) and a
// user the setting names go through on every road.
TEST_F(ProxyCallersTest, AnotherUserReachesNothing) {
  if (auto why = corvalt::testing::OtherUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  int strict_port = 0, lenient_port = 0;
  auto strict = Start(backend_.URL(), "", {}, true, &strict_port);
  auto lenient = Start(backend_.URL(), "", {kNobodyUid}, true, &lenient_port);
  ASSERT_TRUE(strict && lenient);
  // A caller whose socket is bound to a device (curl's --interface) is looked for among the
  // machine's bound sockets, which the proxy reads for the connections waiting with it.
  const std::vector<std::string> bound = {"--interface", "if!lo"};
  struct Caller {
    const char* name;
    uint32_t uid;
    int port;
    bool served;
    std::vector<std::string> args;
  };
  const Caller callers[] = {
      {"another user", kNobodyUid, strict_port, false, {}},
      {"another user bound to loopback", kNobodyUid, strict_port, false, bound},
      {"root, the program's user", 0, strict_port, true, {}},
      {"root bound to loopback", 0, strict_port, true, bound},
      {"a user the setting names", kNobodyUid, lenient_port, true, {}},
  };
  int n = 0;
  for (const auto& c : callers) {
    for (const auto& road : kRoads) {
      SCOPED_TRACE(fmt::format("{} via {}", c.name, road.name));
      std::string path = fmt::format("/call/{}", n++);
      auto args = c.args;
      for (auto& a : road.args(c.port, path)) args.push_back(std::move(a));
      auto reply = corvalt::testing::CurlAsUser(c.uid, args);
      ASSERT_TRUE(reply) << reply.error().Message();
      if (c.served) {
        EXPECT_EQ(reply->status, 200) << reply->body;
        EXPECT_EQ(reply->body, "backend auth=");
        EXPECT_TRUE(backend_.Reached(path));
      } else {
        EXPECT_NE(reply->status, 200) << reply->body;
        EXPECT_FALSE(backend_.Reached(path));
      }
    }
  }
  auto refused = log_.Entries("refused a local caller running as another user");
  ASSERT_EQ(refused.size(), 1u);
  for (const auto& entry : refused) {
    EXPECT_EQ(entry.value("level", ""), "warn");
    EXPECT_EQ(entry.value("uid", 0u), kNobodyUid);
    EXPECT_EQ(entry.value("listener", ""), "mock proxy");
    EXPECT_EQ(entry.value("remote", "").rfind("127.0.0.1:", 0), 0u) << entry.dump();
    EXPECT_FALSE(entry.contains("path")) << "a request was read: " << entry.dump();
  }
  // Every connection is counted, and none was a failure of the proxy.
  EXPECT_EQ(strict->GetStatus().TotalConnections, 4 * std::ssize(kRoads));
  EXPECT_EQ(lenient->GetStatus().TotalConnections, std::ssize(kRoads));
  EXPECT_EQ(strict->GetStatus().ErrorCount, 0);
  EXPECT_EQ(lenient->GetStatus().ErrorCount, 0);
}

// The configured token belongs to the configured endpoint: a request that names an endpoint of
// its own carries only the token it names, and its own Authorization when it names none.
TEST_F(ProxyCallersTest, TheDefaultTokenGoesOnlyToTheDefaultEndpoint) {
  const std::string own_endpoint = backend_.URL() + "/caller";
  const std::string default_endpoint = backend_.URL() + "/default";
  int with_token = 0, without_token = 0;
  ASSERT_TRUE(Start(default_endpoint, "dtok", {}, false, &with_token));
  ASSERT_TRUE(Start(default_endpoint, "", {}, false, &without_token));
  struct Case {
    const char* name;
    int port;
    std::string endpoint;       // X-CV-Mock-Endpoint of the request; empty: none
    std::string token;          // X-CV-Mock-Token of the request; empty: none
    std::string authorization;  // the request's own Authorization; empty: none
    std::string reached;        // the endpoint the request must reach
    std::string backend_sees;   // the Authorization the backend gets
  };
  const Case cases[] = {
      {"defaults", with_token, "", "", "", default_endpoint, "Bearer dtok"},
      {"own token to the default endpoint", with_token, "", "mine", "", default_endpoint,
       "Bearer mine"},
      {"own endpoint, no token", with_token, own_endpoint, "", "", own_endpoint, ""},
      {"own endpoint and token", with_token, own_endpoint, "mine", "", own_endpoint, "Bearer mine"},
      {"own endpoint and Authorization", with_token, own_endpoint, "", "Basic keep", own_endpoint,
       "Basic keep"},
      {"no default token", without_token, "", "", "", default_endpoint, ""},
      {"own endpoint, no token anywhere", without_token, own_endpoint, "", "", own_endpoint, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = fmt::format("/token/{}", n++);
    std::vector<std::string> args = {"-sS",
                                     "--max-time",
                                     "30",
                                     "--noproxy",
                                     "",
                                     "-x",
                                     fmt::format("http://127.0.0.1:{}", c.port),
                                     "http://api.test" + path};
    if (!c.endpoint.empty()) args.insert(args.end(), {"-H", "X-CV-Mock-Endpoint: " + c.endpoint});
    if (!c.token.empty()) args.insert(args.end(), {"-H", "X-CV-Mock-Token: " + c.token});
    if (!c.authorization.empty()) {
      args.insert(args.end(), {"-H", "Authorization: " + c.authorization});
    }
    auto out = corvalt::testing::RunProgram({.program = "curl",
                                             .args = args,
                                             .stdout_mode = os::Stdio::kPipe,
                                             .stderr_mode = os::Stdio::kPipe});
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_EQ(out->status.code, 0) << out->err;
    EXPECT_EQ(out->out, "backend auth=" + c.backend_sees);
    EXPECT_TRUE(backend_.Reached(c.reached.substr(backend_.URL().size()) + path));
  }
  // The token stays out of the log, debug entries included.
  for (const auto& line : log_.sink->Lines()) {
    EXPECT_EQ(line.find("dtok"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace corvalt::mockproxy
