// A test fixture for runner callbacks through the agent's real HTTP surface: the fake web
// application (one per test program), a registered running test case pointing at it, the
// agent's request handler with the callbacks under test on a loopback server, and a client that
// calls it the way the BT Runner does. Test programs that include it link the handler, the fake
// web application and the testing support libraries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvalt-agent/internal/callback/callback.h"
#include "corvalt-agent/internal/handler/handler.h"
#include "corvalt-agent/internal/subtree/subtree.h"
#include "corvalt-agent/internal/webapp/client.h"
#include "foundation/net/client.h"
#include "foundation/net/server.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/fakes/webapp/fake_webapp_suite.h"
#include "testing/support/captured_log.h"
#include "testing/support/ports.h"

namespace corvalt::agent::callback::testing {

inline constexpr std::string_view kWorktree = "/tmp/worktrees/session 1";
// kWorktree as a query.
inline const std::string kQuery = "?worktreePath=%2Ftmp%2Fworktrees%2Fsession+1";

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

class CallbackSurfaceTest : public fakes::FakeWebAppSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(web_, nullptr);
    ASSERT_TRUE(web_->Reset());
    run_ = std::make_shared<subtree::Context>();
    run_->AuthToken = "run-token";
    run_->WebappClient = webapp::Client::New(web_->URL(), "1.0.0", "HYBRID", log_.logger,
                                             webapp::ClientOptions{.hostname = "pc"});
    run_->WebappBaseURL = web_->URL();
    run_->TestCaseResultID = 1001;
    run_->EnvRunID = 3003;
    run_->ExecutionRunID = 77;
    run_->TenantID = "tenant-1";
    run_->ApplicationType = "WebApplication";
    run_->ApplicationVersionID = 9;
    registry_->Register(std::string(kWorktree), run_);
  }

  void TearDown() override {
    if (server_) server_->Close();
  }

  // Registers a changed copy of the running case, the way the runner registers cases.
  void Edit(const std::function<void(subtree::Context&)>& change) {
    auto next = std::make_shared<subtree::Context>(*run_);
    change(*next);
    run_ = next;
    registry_->Register(std::string(kWorktree), run_);
  }

  // Serves the callbacks behind the agent's request interceptor on a loopback port.
  void Start(BTRunnerCallbacks callbacks) {
    auto h = handler::Handler::New(log_.logger, nullptr, nullptr, std::move(callbacks));
    h->SetMode("executor");
    auto routes = h->Routes();
    ASSERT_TRUE(routes) << routes.error().Message();
    server_ = std::make_unique<net::Server>(net::ServerOptions{.handler = *routes});
    ASSERT_TRUE(server_->Start());
    base_ = fmt::format("http://127.0.0.1:{}", server_->Port());
  }

  Reply Send(const std::string& method, const std::string& target,
             const std::string& content_type = "", net::RequestBody body = {}) {
    net::ClientRequest r;
    r.method = method;
    r.url = base_ + target;
    if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
    r.body = std::move(body);
    // Bounded, so that a proxy that hangs fails the test rather than stopping it.
    r.timeout = std::chrono::seconds(20);
    auto resp = client_.DoBuffered(Context::Background(), std::move(r), 64 << 20);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    if (!resp) return {};
    return {resp->status, resp->headers.GetOr("Content-Type"), resp->body};
  }
  Reply PostJSON(const std::string& target, const std::string& body) {
    return Send("POST", target, "application/json", net::RequestBody::Bytes(body));
  }

  // The web application's log; `path` filters when not empty.
  std::vector<fakes::RecordedRequest> Calls(const std::string& path = "") {
    std::vector<fakes::RecordedRequest> out;
    auto log = web_->Requests();
    EXPECT_TRUE(log);
    if (!log) return out;
    for (auto& r : *log) {
      if (path.empty() || r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  // A base address where nobody listens: a port reserved for this test process below the
  // ephemeral range. A port that a closed server had from the system may be handed to another
  // test's listener at once, which would then answer in place of the dead web application.
  static std::string DeadURL() {
    const int port = corvalt::testing::UnusedFixedPort();
    EXPECT_NE(port, 0);
    return fmt::format("http://127.0.0.1:{}", port);
  }

  corvalt::testing::CapturedLog log_;
  std::shared_ptr<subtree::Registry> registry_ = std::make_shared<subtree::Registry>();
  std::shared_ptr<subtree::Context> run_;
  std::unique_ptr<net::Server> server_;
  net::Client client_;
  std::string base_;
};

}  // namespace corvalt::agent::callback::testing
