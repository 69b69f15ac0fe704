// The control-server fixture shared by the control tests: a server on an ephemeral loopback port
// with a throwaway certificate and an HTTPS client that trusts it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "corvalt-client/internal/control/control.h"
#include "foundation/net/client.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::control {

using namespace std::chrono_literals;

class FakeCounter final : public ActiveCounter {
 public:
  int ActiveCount() const override { return count.load(); }
  // Atomic because a test may change it while the serving thread reads it through deps_.
  std::atomic<int> count{0};
};

// One control server on an ephemeral loopback port with a throwaway certificate, serving on a
// thread of its own, and an HTTPS client that trusts that certificate.
class ControlServerTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here and GoogleTest skips the test body, yet TearDown still runs,
  // which is why it checks server_ and serving_ first.
  void SetUp() override {
    auto certs = net::testing::GenerateTestCerts();
    ASSERT_TRUE(certs) << certs.error().Message();
    certs_ = *certs;
    auto files = certs_.WriteFiles(dir_.string());
    ASSERT_TRUE(files);
    client_ = std::make_unique<net::Client>(net::ClientOptions{.ca_file = files->ca});

    deps_.Identity = identity::New();
    deps_.Executors = executors::NewExecutors();
    deps_.Progress = std::make_shared<lifecycle::Tracker>();
    deps_.Termination = lifecycle::NewTermination();
    deps_.ActiveCounter = counter_;
    deps_.Log = log::Logger(
        log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink_,
                                                   log::AtomicLevel(log::Level::kDebug)}}});
  }

  // SetUp leaves this call to the test, which can first change deps_, listen_host_ or
  // allowed_local_users_, all read here.
  void Start() {
    server_ = std::make_unique<Server>(deps_.Log,
                                       ServerOptions{.host = listen_host_,
                                                     .port = 0,
                                                     .tls = certs_.ServerConfig(),
                                                     .allowed_local_users = allowed_local_users_});
    Mount(*server_, deps_);
    // Binding happens before serving_ exists, so Call can ask for the port chosen for 0 as soon as
    // Start returns. A failure here returns from Start only, not from the calling test.
    ASSERT_TRUE(server_->Bind());
    serving_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }

  // Stop comes before the join because serving_ runs until Serve returns, and serve_result_ is
  // read after the join because that thread writes it. Destroying a joinable std::thread would
  // terminate the program, so the join does not depend on Stop succeeding.
  void TearDown() override {
    if (server_) {
      auto [ctx, cancel] = Context::Background().WithTimeout(5s);
      EXPECT_TRUE(server_->Stop(ctx));
      cancel();
    }
    if (serving_.joinable()) serving_.join();
    if (server_) {
      EXPECT_TRUE(serve_result_) << serve_result_.error().Message();
    }
  }

  // Needs a successful Start, since the port comes from server_. The path is appended as given, so
  // it must begin with a slash.
  net::Client::Buffered Call(std::string method, std::string path, net::Headers headers = {},
                             net::HttpVersion version = net::HttpVersion::kAuto,
                             std::optional<std::string> body = std::nullopt) {
    net::ClientRequest req{
        .method = std::move(method),
        .url = "https://" + call_host_ + ":" + std::to_string(server_->Port()) + path,
        .headers = std::move(headers)};
    req.version = version;
    // An empty string still sets a body, of zero bytes; only nullopt leaves it unset.
    if (body) req.body = net::RequestBody::Bytes(std::move(*body));
    auto resp = client_->DoBuffered(Context::Background(), std::move(req), 1 << 20);
    EXPECT_TRUE(resp) << resp.error().Message();
    // The failure is already recorded as non-fatal, so the test goes on with an empty result.
    return resp ? *resp : net::Client::Buffered{};
  }

  std::string listen_host_ = "127.0.0.1";
  std::vector<uint32_t> allowed_local_users_;
  std::string call_host_ = "127.0.0.1";  // the client verifies the certificate for this host
  net::testing::TestCerts certs_;
  corvalt::testing::TempDir dir_{"corvalt-control"};
  std::unique_ptr<net::Client> client_;
  // Shared with deps_, so a test can change the count after Start.
  std::shared_ptr<FakeCounter> counter_ = std::make_shared<FakeCounter>();
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  Deps deps_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  Status serve_result_;
};

}  // namespace corvalt::client::control
