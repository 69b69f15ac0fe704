#include "corvalt-client/internal/apisidecar/apisidecar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "foundation/net/client.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"
#include "testing/support/stepped_timer.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::apisidecar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ms = std::chrono::milliseconds;

std::string FakeSidecar() {
  return std::string(std::getenv("CORVALT_SOURCE_DIR")) + "/testing/fakes/sidecar/sidecar.mjs";
}

using testing::Eventually;

TEST(APISidecarModuleTest, EnabledInModesGoAndBothWithAnEntry) {
  struct Case {
    const char* mode;
    const char* entry;
    bool enabled;
  };
  const Case cases[] = {
      {"go", "/opt/x/main.mjs", true},        {"both", "/opt/x/main.mjs", true},
      {"java", "/opt/x/main.mjs", false},     {"go", "", false},
      {"nonsense", "/opt/x/main.mjs", false},
  };
  Module m(config::Config{}, log::Logger());
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.ExecutionMode = c.mode;
    cfg.APIStepSidecar = c.entry;
    EXPECT_EQ(m.Enabled(cfg, {}), c.enabled) << c.mode << " " << c.entry;
  }
  EXPECT_EQ(m.Name(), "api-step-sidecar");
  EXPECT_EQ(m.Address(), "");  // not started
  EXPECT_TRUE(m.Stop(Context::Background()));
}

TEST(APISidecarModuleTest, SupervisorSettings) {
  config::Config cfg;
  cfg.APIStepSidecar = "/opt/corvalt/go-agent/api-step-sidecar/main.mjs";
  auto s = SupervisorConfigFor(cfg);
  EXPECT_EQ(s.NodePath, "node");
  EXPECT_EQ(s.EntryPath, "/opt/corvalt/go-agent/api-step-sidecar/main.mjs");
  EXPECT_EQ(s.Host, "127.0.0.1");
  EXPECT_TRUE(s.Env.empty());
  EXPECT_TRUE(s.RuntimeEnv.empty());
  EXPECT_EQ(s.InitialBackoff, 500ms);
  EXPECT_EQ(s.MaxBackoff, 15s);
  EXPECT_EQ(s.HealthCheckInterval, 30s);
  EXPECT_EQ(s.StopGracePeriod, 5s);
  cfg.BTNodePath = "/opt/corvalt/node/node";
  EXPECT_EQ(SupervisorConfigFor(cfg).NodePath, "/opt/corvalt/node/node");
}

class SidecarModuleTest : public ::testing::Test {
 protected:
  ~SidecarModuleTest() override {
    if (module_) module_->Stop(Context::Background());
  }
  // The module that runs `entry` with `node` (empty: "node").
  void Make(const std::string& node, const std::string& entry) {
    config::Config cfg;
    cfg.ExecutionMode = "go";
    cfg.BTNodePath = node;
    cfg.APIStepSidecar = entry;
    module_.emplace(cfg, log_.logger, stepped_.timer);
  }
  void Start(const std::string& node, const std::string& entry) {
    Make(node, entry);
    ASSERT_TRUE(module_->Start(Context::Background()));
  }
  // A shell script run as the sidecar.
  void StartScript(const std::string& script) {
    std::ofstream(dir_ / "sidecar.sh") << script;
    Start("sh", (dir_ / "sidecar.sh").string());
  }
  bool Logged(const std::string& line) {
    for (const auto& e : log_.Entries("sidecar")) {
      if (e.value("line", "") == line) return true;
    }
    return false;
  }
  bool StopReturns() {
    auto stopped =
        std::async(std::launch::async, [this] { (void)module_->Stop(Context::Background()); });
    return stopped.wait_for(30s) == std::future_status::ready;
  }

  corvalt::testing::TempDir dir_{"corvalt-apisidecar"};
  testing::CapturedLog log_;
  // Back-offs wait for the test to move this clock.
  testing::SteppedTimer stepped_;
  std::optional<Module> module_;  // made by Make
};

TEST_F(SidecarModuleTest, NodeSidecarsAddressReachesThePayloadWhileItLives) {
  Make("", FakeSidecar());
  session::SharedResources resources;
  auto module = std::shared_ptr<Module>(&*module_, [](Module*) {});
  resources.SetSidecar(module);
  EXPECT_EQ(resources.HostSources().APISidecarURL, "");

  ASSERT_TRUE(module_->Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return !module_->Address().empty(); }));
  const std::string addr = module_->Address();
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  EXPECT_EQ(resources.HostSources().APISidecarURL, "http://" + addr);

  net::Client http;
  auto health = http.DoBuffered(Context::Background(),
                                {.method = "GET", .url = "http://" + addr + "/health"}, 4096);
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->status, 200);

  ASSERT_TRUE(StopReturns());
  EXPECT_EQ(module_->Address(), "");
  EXPECT_EQ(resources.HostSources().APISidecarURL, "");
  EXPECT_EQ(log_.Count("sidecar exited unexpectedly; will restart"), 0u);
}

TEST_F(SidecarModuleTest, OnlyAListeningFirstLineInRangeGivesAnAddress) {
  struct Case {
    const char* first;
    std::string address;
  };
  const Case cases[] = {
      {R"({"Event":"listening","PORT":41234})", "127.0.0.1:41234"},
      {R"(starting up)", ""},
      {R"({"event":"listening","port":0})", ""},
      {R"({"event":"listening","port":70000})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    config::Config cfg;
    cfg.BTNodePath = "sh";
    cfg.APIStepSidecar = (dir_ / "first.sh").string();
    Module module(cfg, log_.logger, stepped_.timer);
    // A later listening line is never taken.
    std::ofstream(dir_ / "first.sh") << "printf '%s\\n' '" << c.first << "'\n"
                                     << "echo '{\"event\":\"listening\",\"port\":5555}'\n"
                                     << "echo done-" << &c << "\nexec sleep 1000\n";
    ASSERT_TRUE(module.Start(Context::Background()));
    std::string marker = "done-" + fmt::format("{}", static_cast<const void*>(&c));
    ASSERT_TRUE(Eventually([&] { return Logged(marker); }));
    EXPECT_EQ(module.Address(), c.address);
    ASSERT_TRUE(module.Stop(Context::Background()));
    EXPECT_EQ(module.Address(), "");
  }
}

TEST_F(SidecarModuleTest, EndedSidecarIsStartedAgainAfterDoublingWaits) {
  StartScript("echo '{\"event\":\"listening\",\"port\":4000}'\nexit 1\n");
  stepped_.clock->PassWaits(3);
  EXPECT_EQ(stepped_.Waits(4), (std::vector<ms>{500ms, 1000ms, 2000ms, 4000ms}));
  ASSERT_TRUE(StopReturns());
  EXPECT_GE(module_->Supervisor()->RestartCount(), 4);
  EXPECT_EQ(module_->Address(), "");  // between lives and after the stop
  auto warns = log_.Entries("sidecar exited unexpectedly; will restart");
  ASSERT_FALSE(warns.empty());
  EXPECT_EQ(warns[0]["error"], "exit status 1");
  EXPECT_EQ(warns[0]["logger"], "sidecar-supervisor");
}

TEST_F(SidecarModuleTest, HugeLineAndAGrandchildHoldingTheOutputBlockNothing) {
  // 2 MiB without a line end, then a mark the sidecar leaves only once the write went through.
  StartScript(
      "head -c 2097152 /dev/zero | tr '\\0' a\n"
      "echo\n"
      "echo '{\"event\":\"listening\",\"port\":4000}'\n"
      "touch \"$0.written\"\n"
      "sleep 1000 &\n"
      "exec sleep 1000\n");
  const fs::path mark = dir_ / "sidecar.sh.written";
  ASSERT_TRUE(Eventually([&] { return fs::exists(mark); }));
  EXPECT_EQ(log_.Count("sidecar stdout scanner closed"), 1u);
  EXPECT_EQ(module_->Address(), "");
  ASSERT_TRUE(StopReturns());
}

}  // namespace
}  // namespace corvalt::client::apisidecar
