#include "corvalt-client/internal/initcheck/initcheck.h"

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/net/http.h"
#include "foundation/net/server.h"
#include "testing/support/captured_log.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"

namespace corvalt::client::initcheck {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A port nothing listens on right now, which no other test of a parallel run takes meanwhile.
int FreePort() {
  const int port = corvalt::testing::UnusedFixedPort();
  EXPECT_NE(port, 0);
  return port;
}

std::vector<std::string> RunningNames(const corvalt::testing::CapturedLog& log) {
  std::vector<std::string> names;
  for (const auto& e : log.Entries("init-check running")) names.push_back(e.value("name", ""));
  return names;
}

TEST(StrictRunTest, AnUnwritableDataFolderStopsTheRunBeforeTheLogsCheck) {
  corvalt::testing::TempDir dir;
  corvalt::testing::CapturedLog log;
  // A path under a regular file cannot be written even by root.
  std::ofstream(dir.Join("file")) << "x";
  const std::string data_dir = dir.Join("file") + "/data";
  fs::create_directories(dir.Join("logs"));

  auto ports = std::make_shared<PortsInitCheck>();
  ports->Ports = {{"starter", FreePort()}};
  ports->Host = "127.0.0.1";
  auto data = std::make_shared<DirWritableCheck>();
  data->Label = "data-dir";
  data->Dir = data_dir;
  auto logs = std::make_shared<DirWritableCheck>();
  logs->Label = "logs";
  logs->Dir = dir.Join("logs");

  auto st = initcheck::Run(Context::Background(), log.logger, {ports, data, logs});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              StartsWith("init-check writable:data-dir failed: " + data_dir + " not writable: "));
  EXPECT_EQ(RunningNames(log), (std::vector<std::string>{"ports", "writable:data-dir"}));
  EXPECT_EQ(log.Count("init-check degraded"), 0u);
}

TEST(StrictRunTest, EveryCheckPassingLeavesNoProbeBehind) {
  corvalt::testing::TempDir dir;
  corvalt::testing::CapturedLog log;
  auto data = std::make_shared<DirWritableCheck>();
  data->Label = "data-dir";
  data->Dir = dir.path();
  ASSERT_TRUE(initcheck::Run(Context::Background(), log.logger, {data}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(BestEffortRunTest, FailuresWarnAndTheRunGoesOn) {
  corvalt::testing::TempDir dir;
  corvalt::testing::CapturedLog log;
  std::ofstream(dir.Join("file")) << "x";
  auto bad = std::make_shared<DirWritableCheck>();
  bad->Label = "a";
  bad->Dir = dir.Join("file");
  auto good = std::make_shared<DirWritableCheck>();
  good->Label = "b";
  good->Dir = dir.path();
  auto bad2 = std::make_shared<DirWritableCheck>();
  bad2->Label = "c";
  bad2->Dir = dir.Join("missing");

  RunBestEffort(Context::Background(), log.logger, {bad, good, bad2});
  auto warned = log.Entries("init-check degraded");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0]["name"], "writable:a");
  EXPECT_THAT(warned[0].value("error", ""), StartsWith(dir.Join("file") + " not writable: "));
  EXPECT_EQ(warned[1]["name"], "writable:c");
  EXPECT_EQ(log.Count("init-check running"), 0u);
}

TEST(PortsCheckTest, LeavesThePortFreeForTheControlServer) {
  const int port = FreePort();
  PortsInitCheck check;
  check.Ports = {{"starter", port}};
  check.Host = "127.0.0.1";
  ASSERT_TRUE(check.Run(Context::Background()));
  auto server = net::Listener::Listen("127.0.0.1", port);
  EXPECT_TRUE(server) << server.error().Message();
}

TEST(PortsCheckTest, ABusyPortNamesTheEntryAndTheBindError) {
  auto held = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(held);
  PortsInitCheck check;
  check.Ports = {{"starter", held->Port()}};
  check.Host = "127.0.0.1";
  auto st = check.Run(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              StartsWith("starter port " + std::to_string(held->Port()) + ": listen tcp "));
  EXPECT_THAT(st.error().Message(), HasSubstr("address already in use"));
}

// A web application that answers every request with one status and counts the requests.
class StatusServer {
 public:
  explicit StatusServer(int status) {
    server_ = std::make_unique<net::Server>(net::ServerOptions{
        .handler = net::MakeHandler([this, status](net::Request& req, net::ResponseWriter& w) {
          if (req.method == "HEAD") ++heads_;
          w.WriteHeader(status);
        })});
    EXPECT_TRUE(server_->Start());
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  int Heads() const { return heads_; }

 private:
  std::atomic<int> heads_{0};
  std::unique_ptr<net::Server> server_;
};

std::shared_ptr<const webapp::Client> Web(const std::string& base) {
  // The back-off between repeats is recorded, not slept.
  return webapp::New(base,
                     std::make_shared<httpclient::Client>(httpclient::Options{
                         .wait = [](const Context&, SteadyClock::duration) { return true; }}));
}

TEST(AppConnectionCheckTest, AnyReplyButALastingGatewayErrorPasses) {
  struct Case {
    int status;
    bool pass;
    int heads;
  };
  for (const Case& c : {Case{404, true, 1}, Case{500, true, 1}, Case{204, true, 1},
                        Case{503, false, 3}, Case{502, false, 3}}) {
    SCOPED_TRACE(c.status);
    StatusServer server(c.status);
    AppConnectionInitCheck check;
    check.Webapp = Web(server.URL());
    check.Path = "/";
    check.Timeout = std::chrono::seconds(30);
    auto st = check.Run(Context::Background());
    EXPECT_EQ(bool(st), c.pass) << (st ? "" : st.error().Message());
    // The cloud client's own error after its last attempt.
    if (!st) {
      EXPECT_EQ(st.error().Message(), "retryable status " + std::to_string(c.status));
    }
    EXPECT_EQ(server.Heads(), c.heads);
  }
}

TEST(AppConnectionCheckTest, AnUnknownHostFails) {
  AppConnectionInitCheck check;
  check.Webapp = Web("http://no-such-host.invalid");
  check.Path = "/";
  check.Timeout = std::chrono::seconds(20);
  EXPECT_FALSE(check.Run(Context::Background()));
}

TEST(AppConnectionCheckTest, TheTimeOutBoundsTheCall) {
  // Nothing answers on a listener that never accepts: the time-out ends the wait.
  auto silent = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  AppConnectionInitCheck check;
  check.Webapp = Web("http://127.0.0.1:" + std::to_string(silent->Port()));
  check.Path = "/";
  check.Timeout = std::chrono::milliseconds(200);
  auto st = check.Run(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrDeadlineExceeded)) << st.error().Message();
}

TEST(AppControlCheckTest, PassesWithoutAnEnforcedPolicy) {
  AppControlCheck check;
  check.Binaries = {"/proc/self/exe", "", "/opt/corvalt/node/node"};
  EXPECT_TRUE(check.Run(Context::Background()));
}

}  // namespace
}  // namespace corvalt::client::initcheck
