// The Tarnwick module with a fake driver (testing/fakes/windriver) that also serves the HTTPS
// shutdown endpoint with a certificate of a test CA for the agent's local host name.
#include "corvalt-client/internal/tarnwick/tarnwick.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/json/nlohmann.h"
#include "foundation/net/server.h"
#include "foundation/net/testing/test_certs.h"
#include "foundation/os/process.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"
#include "testing/support/stepped_timer.h"

namespace corvalt::client::tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kLocalHost[] = "corvalt-local.test";  // resolves nowhere: only the pin reaches it

using testing::Eventually;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TarnwickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = net::testing::GenerateTestCerts();
    ASSERT_TRUE(ca);
    auto leaf = net::testing::GenerateLeaf(*ca, kLocalHost, "127.0.0.1");
    ASSERT_TRUE(leaf);
    auto files = leaf->WriteFiles(state_.path());
    ASSERT_TRUE(files);
    std::ofstream(state_.path() + "/ca.pem") << ca->ca_cert_pem;
    port_ = testing::UnusedFixedPort();
    shutdown_port_ = testing::UnusedFixedPort();
    for (int i = 0; i < 10 && shutdown_port_ == port_; ++i) {
      shutdown_port_ = testing::UnusedFixedPort();
    }
    ASSERT_NE(port_, 0);
    ASSERT_NE(shutdown_port_, port_);
    setenv("FAKE_DRIVER_DIR", state_.path().c_str(), 1);
    setenv("FAKE_DRIVER_SHUTDOWN_PORT", std::to_string(shutdown_port_).c_str(), 1);
    setenv("FAKE_DRIVER_TLS_CERT", files->cert.c_str(), 1);
    setenv("FAKE_DRIVER_TLS_KEY", files->key.c_str(), 1);
    // The test CA as the machine's roots, as the client's other HTTPS calls take them.
    setenv("SSL_CERT_FILE", (state_.path() + "/ca.pem").c_str(), 1);
  }
  void TearDown() override {
    module_.reset();
    for (const char* v : {"FAKE_DRIVER_DIR", "FAKE_DRIVER_SHUTDOWN_PORT", "FAKE_DRIVER_TLS_CERT",
                          "FAKE_DRIVER_TLS_KEY", "SSL_CERT_FILE"}) {
      unsetenv(v);
    }
  }
  void Install() {
    const std::string bin = Module::Program(root_.path());
    fs::create_directories(fs::path(bin).parent_path());
    const std::string tmp = bin + ".tmp";
    std::ofstream(tmp) << "#!/bin/sh\nexec node '"
                       << testing::SourcePath("testing/fakes/windriver/fake-windriver.mjs")
                       << "' \"$@\"\n";
    ::chmod(tmp.c_str(), 0755);
    fs::rename(tmp, bin);
  }
  // The module, started. Residency waits move the clock by their length when `move_clock_`;
  // boot pauses wait on a timer with a manual clock until PassPause.
  void Make(bool graceful = true, bool start = true) {
    Options o;
    o.wait = [this](const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) {
      std::this_thread::sleep_for(2ms);
      std::lock_guard lock(mu_);
      if (kind == WaitKind::kEnsure && move_clock_) now_ += d;
      return !ctx.Done();
    };
    o.daemon.timer = stepped_.timer;
    o.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    o.shutdown_port = shutdown_port_;
    config::Config cfg;
    cfg.TarnwickPort = port_;
    cfg.RootDir = root_.path();
    cfg.StarterPort = 8585;
    cfg.AgentLocalHost = kLocalHost;
    cfg.TWKGracefulShutdown = graceful;
    module_ = std::make_unique<Module>(cfg, log_.logger, std::move(o));
    if (!start) return;
    ASSERT_TRUE(module_->Start(Context::Background()));
  }
  std::vector<nlohmann::json> Starts() const {
    std::istringstream in(ReadAll(state_.path() + "/starts.jsonl"));
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::string Events() const { return ReadAll(state_.path() + "/events.log"); }
  std::vector<std::chrono::milliseconds> BootPauses() { return stepped_.Waits(); }
  // The boot pause that waits, if any, passes.
  void PassPause() { stepped_.clock->Advance(kMaxBootPause); }
  std::string NotReachable(const std::string& cause) const {
    return "tarnwick not reachable at 127.0.0.1:" + std::to_string(port_) + ": " + cause;
  }

  testing::TempDir root_;
  testing::TempDir state_;
  testing::CapturedLog log_;
  int port_ = 0;
  int shutdown_port_ = 0;
  std::mutex mu_;
  bool move_clock_ = false;
  SteadyTime now_ = SteadyClock::now();
  testing::SteppedTimer stepped_;
  std::unique_ptr<Module> module_;
};

TEST_F(TarnwickTest, RefusesBeforeStartAndAfterStop) {
  Make(true, /*start=*/false);
  auto r = module_->StartForRun(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), NotReachable("tarnwick not initialized"));
  Make();
  ASSERT_TRUE(module_->Stop(Context::Background()));
  auto st = module_->Ensure(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "tarnwick stopped");
}

TEST_F(TarnwickTest, ConcurrentEnsuresBootItOnceAndTheStopShutsItDown) {
  Install();
  Make();
  std::vector<Result<control::WindowsDriver::Started>> results(3, Fail(kErrCanceled));
  std::vector<std::thread> callers;
  for (auto& r : results) {
    callers.emplace_back([&] { r = module_->StartForRun(Context::Background()); });
  }
  for (auto& t : callers) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->host, "127.0.0.1");
    EXPECT_EQ(r->port, port_);
    r->release();  // does nothing: the driver stays
  }
  EXPECT_EQ(log_.Count("tarnwick demand-start requested"), 1u);
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], nlohmann::json({"--port", std::to_string(port_)}));
  EXPECT_EQ(starts[0]["cwd"], fs::canonical(fs::path(root_.path()) / "tarnwick").string());
  EXPECT_EQ(starts[0]["env"]["CV_AGENT_GRPC_URL"], "https://corvalt-local.test:8585");
  const int pid = starts[0]["pid"];
  EXPECT_TRUE(os::ProcessExists(pid));

  ASSERT_TRUE(module_->Stop(Context::Background()));
  EXPECT_THAT(Events(), HasSubstr(std::to_string(pid) + " shutdown corvalt-local.test:" +
                                  std::to_string(shutdown_port_)));
  EXPECT_EQ(log_.Count("daemon exited on request"), 1u);
  EXPECT_THAT(Events(), ::testing::Not(HasSubstr("sigterm")));
  EXPECT_FALSE(os::ProcessExists(pid));
}

TEST_F(TarnwickTest, AProgramProvisionedLaterIsLaunchedByTheRunningBootLoop) {
  move_clock_ = true;
  Make();
  auto r = module_->StartForRun(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), NotReachable("context deadline exceeded"));
  ASSERT_GE(log_.Count("tarnwick exe not provisioned yet; retrying"), 1u);
  ASSERT_TRUE(Eventually([&] {
    PassPause();
    return BootPauses().size() >= 4;
  }));
  auto pauses = BootPauses();
  EXPECT_EQ(pauses[0], 5s);
  EXPECT_EQ(pauses[1], 10s);
  EXPECT_EQ(pauses[2], 20s);
  EXPECT_EQ(pauses[3], 30s);

  Install();
  ASSERT_TRUE(Eventually([&] {
    PassPause();
    return Starts().size() == 1;
  }));
  move_clock_ = false;
  ASSERT_TRUE(module_->Ensure(Context::Background()));
  EXPECT_EQ(log_.Count("tarnwick demand-start requested"), 1u);
}

TEST_F(TarnwickTest, APortHeldByAnotherListenerIsWaitedForNeverAdopted) {
  Install();
  auto held = net::Listener::Listen("127.0.0.1", port_);
  ASSERT_TRUE(held);
  move_clock_ = true;
  Make();
  auto st = module_->Ensure(Context::Background());
  ASSERT_FALSE(st);
  auto busy = log_.Entries("tarnwick port busy; retrying until it frees");
  ASSERT_GE(busy.size(), 1u);
  EXPECT_EQ(busy[0]["port"], port_);
  EXPECT_EQ(busy[0]["level"], "warn");
  EXPECT_TRUE(Starts().empty());

  *held = net::Listener();
  ASSERT_TRUE(Eventually([&] {
    PassPause();
    return Starts().size() == 1;
  }));
  move_clock_ = false;
  ASSERT_TRUE(module_->Ensure(Context::Background()));
}

TEST_F(TarnwickTest, WithoutGracefulShutdownTheStopSendsNoRequest) {
  Install();
  Make(/*graceful=*/false);
  ASSERT_TRUE(module_->Ensure(Context::Background()));
  const int pid = Starts().at(0)["pid"];
  ASSERT_TRUE(module_->Stop(Context::Background()));
  EXPECT_FALSE(os::ProcessExists(pid));
  EXPECT_THAT(Events(), ::testing::Not(HasSubstr("shutdown")));
  EXPECT_THAT(Events(), HasSubstr(std::to_string(pid) + " sigterm"));
}

TEST_F(TarnwickTest, ShutdownRequestChecksTheCertificateAndTheStatus) {
  Install();
  Make();
  ASSERT_TRUE(module_->Ensure(Context::Background()));
  auto ctx = Context::Background();
  // Refused: the status is the error.
  std::ofstream(state_.path() + "/shutdown-status") << "503";
  auto st = RequestShutdown(ctx, kLocalHost, shutdown_port_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "tarnwick shutdown: status 503");
  // A certificate that is not for the name asked: no request goes through.
  st = RequestShutdown(ctx, "other-name.test", shutdown_port_);
  ASSERT_FALSE(st);
  EXPECT_THAT(Events(), ::testing::Not(HasSubstr("shutdown other-name.test")));
  // Untrusted roots: refused as well.
  unsetenv("SSL_CERT_FILE");
  st = RequestShutdown(ctx, kLocalHost, shutdown_port_);
  EXPECT_FALSE(st);
}

}  // namespace
}  // namespace corvalt::client::tarnwick
