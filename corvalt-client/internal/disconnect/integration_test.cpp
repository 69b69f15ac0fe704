// The disconnect coordinator on the device registry's hooks, in front of the real dispatcher
// (corvalt-agent launch with the stand-in agent program) and the real session host: a device that
// blinks keeps its run and session; one that stays gone has its session closed and its run
// stopped, whose back-stop carries the disconnect reason.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "corvalt-client/internal/disconnect/disconnect.h"
#include "corvalt-client/internal/dispatch/dispatch.h"
#include "corvalt-client/internal/dispatch/goexec/goexec.h"
#include "corvalt-client/internal/executors/executors.h"
#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/session/session.h"
#include "corvalt-client/internal/session/spawn/spawn.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/json/nlohmann.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/captured_log.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::disconnect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Timers that the test fires; each firing runs the teardown on the test's thread.
class Timers {
 public:
  struct State {
    std::function<void()> fn;
    bool canceled = false;
    bool fired = false;
  };
  TimerFactory Factory() {
    return [this](std::chrono::milliseconds, std::function<void()> fn) {
      auto s = std::make_shared<State>();
      s->fn = std::move(fn);
      started.push_back(s);
      class T final : public Timer {
       public:
        explicit T(std::shared_ptr<State> s) : s_(std::move(s)) {}
        void Cancel() override { s_->canceled = true; }
        bool Finished() const override { return s_->canceled || s_->fired; }

       private:
        std::shared_ptr<State> s_;
      };
      return std::make_unique<T>(s);
    };
  }
  void FireLast() {
    auto s = started.back();
    if (s->canceled) return;
    s->fired = true;
    s->fn();
  }
  std::vector<std::shared_ptr<State>> started;
};

class Stopper final : public disconnect::Stopper {
 public:
  explicit Stopper(dispatch::Dispatcher* d) : d_(d) {}
  std::string StopByDevice(const std::string& udid, const std::string& reason) override {
    return d_->StopByDevice(udid, reason);
  }

 private:
  dispatch::Dispatcher* d_;
};

class Closer final : public disconnect::Closer {
 public:
  explicit Closer(session::Host* h) : h_(h) {}
  std::string CloseByDevice(const std::string& udid) override { return h_->CloseByDevice(udid); }

 private:
  session::Host* h_;
};

class DisconnectIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = fakes::FakeWebApp::Start();
    ASSERT_TRUE(f) << f.error().Message();
    web_fake_ = std::move(*f);
    ASSERT_TRUE(
        web_fake_->SetClientScenario(R"({"agents": [{"uuid": "agent-1", "token": "token-1"}]})"));
    ASSERT_TRUE(web_fake_->AddRoute({.method = "POST",
                                     .path = "/api/agents/webdriver-settings",
                                     .json = R"({"webDriverCapabilities":[]})"}));
    fs::create_directories(dir_ / "data/config");
    ::setenv("FAKE_AGENT_DUMP_DIR", dir_.c_str(), 1);
    cfg_.DataDir = (dir_ / "data").string();
    cfg_.RootDir = (dir_ / "root").string();
    cfg_.ExecutionMode = "go";
    cfg_.AppServerURL = web_fake_->URL();
    cfg_.GoAgentBinaryPath =
        std::string(std::getenv("CORVALT_BINARY_DIR")) + "/bin/fake-corvalt-agent";

    auto http = std::make_shared<httpclient::Client>(
        httpclient::Options{.wait = [](const Context&, SteadyClock::duration) { return true; }});
    dispatch::Services deps;
    deps.Config = cfg_;
    deps.Log = cap_.logger;
    deps.HTTP = http;
    deps.Webapp = webapp::New(web_fake_->URL(), http, {});
    deps.Identity = identity::New(log::Logger(), deps.Webapp, cfg_);
    ASSERT_TRUE(deps.Identity->Register("agent-1", "token-1"));

    auto shared = session::NewResources(devices_, cfg_, (dir_ / "data/temp").string());
    shared->SetDebuggerCert("CERT", "KEY");
    backend_ = std::make_shared<dispatch::goexec::Backend>(
        nullptr, nullptr, dispatch::goexec::Options{.stop_grace = 5s});
    dispatcher_ =
        std::make_shared<dispatch::Dispatcher>(reservations_, backend_, nullptr, executors_, deps);
    ASSERT_TRUE(dispatcher_->Start(Context::Background()));
    host_ = std::make_shared<session::Host>(
        reservations_,
        session::HostDeps{
            .cfg = deps.Config, .log = deps.Log, .web = deps.Webapp, .identity = deps.Identity});
    host_->SetSharedResources(shared);
    spawner_ = std::make_shared<session::spawn::GoSpawner>(cap_.logger, shared, cfg_);
    host_->SetSpawners(spawner_, nullptr);
    ASSERT_TRUE(host_->Start(Context::Background()));

    coordinator_ = std::make_shared<Coordinator>(std::make_shared<Stopper>(dispatcher_.get()),
                                                 std::make_shared<Closer>(host_.get()), cap_.logger,
                                                 kGrace, timers_.Factory());
    devices_->OnDeviceAdded([c = coordinator_](const devices::Device& d) { c->OnAdded(d); });
    devices_->OnDeviceRemoved([c = coordinator_](const devices::Device& d) { c->OnRemoved(d); });
  }
  void TearDown() override {
    coordinator_->CancelAll();
    ASSERT_TRUE(host_->Stop(Context::Background()));
    ASSERT_TRUE(dispatcher_->Stop(Context::Background()));
    ::unsetenv("FAKE_AGENT_DUMP_DIR");
  }

  void Attach(const std::string& udid) {
    devices_->Upsert({.UniqueID = udid, .OSName = "ANDROID", .IsEmulator = true});
  }
  // A run on the device whose agent waits for its interrupt.
  void DispatchRun(int64_t id, const std::string& udid) {
    json payload = {{"environmentResultId", id},
                    {"executionRunId", 77},
                    {"name", "Chrome"},
                    {"agentDeviceUuid", udid},
                    {"fakeAgent", {{"waitForInterrupt", true}, {"onInterrupt", "exit0"}}}};
    auto env = webapp::DecodeEnvironment(payload.dump());
    ASSERT_TRUE(env) << env.error().Message();
    ASSERT_TRUE(dispatcher_->Dispatch(Context::Background(), *env, {}));
    // Its record is written once the agent takes interrupts.
    for (int i = 0; i < 3000; ++i) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir_, ec)) {
        if (e.path().filename().string().starts_with(std::to_string(id) + ".")) return;
      }
      std::this_thread::sleep_for(10ms);  // another process's file
    }
    FAIL() << "the run's agent did not start";
  }
  std::vector<json> Stops() {
    auto s = web_fake_->ClientState();
    return json::parse(s.value_or("{}")).value("stops", json::array()).get<std::vector<json>>();
  }

  std::unique_ptr<fakes::FakeWebApp> web_fake_;
  corvalt::testing::TempDir dir_{"disconnect-it"};
  config::Config cfg_;
  corvalt::testing::CapturedLog cap_;
  Timers timers_;
  std::shared_ptr<devices::Registry> devices_ = devices::NewRegistry();
  std::shared_ptr<devices::Reservations> reservations_ = devices::NewReservations();
  std::shared_ptr<executors::Executors> executors_ = executors::NewExecutors();
  std::shared_ptr<dispatch::goexec::Backend> backend_;
  std::shared_ptr<dispatch::Dispatcher> dispatcher_;
  std::shared_ptr<session::spawn::GoSpawner> spawner_;
  std::shared_ptr<session::Host> host_;
  std::shared_ptr<Coordinator> coordinator_;
};

TEST_F(DisconnectIntegration, ABlinkKeepsTheWorkAndAnAbsenceEndsIt) {
  Attach("dev-run");
  Attach("dev-session");
  DispatchRun(41, "dev-run");
  session::StartSpec spec;
  spec.DeviceUUID = "dev-session";
  spec.Kind = "recorder";
  spec.Platform = "ANDROID";
  auto opened = host_->Open(Context::Background(), spec);
  ASSERT_TRUE(opened) << opened.error().Message();

  // Back within the grace: nothing happens but one debug line per device.
  for (const char* udid : {"dev-run", "dev-session"}) {
    devices_->Remove(udid);
    Attach(udid);
  }
  EXPECT_EQ(cap_.Count("device reconnected within grace; teardown canceled"), 2u);
  EXPECT_EQ(dispatcher_->ActiveCount(), 1);
  EXPECT_EQ(host_->List().size(), 1u);

  // Gone past the grace: the session is closed, the run stopped with the reason.
  devices_->Remove("dev-session");
  timers_.FireLast();
  EXPECT_TRUE(host_->List().empty());
  EXPECT_EQ(reservations_->Holder("dev-session"), "");
  devices_->Remove("dev-run");
  timers_.FireLast();
  // The run's child ends on its interrupt; its stop report, its end and the release of its device
  // follow one another on the run's own thread, so the test waits for all three.
  for (int i = 0; i < 3000 && (dispatcher_->ActiveCount() != 0 || Stops().empty() ||
                               !reservations_->Holder("dev-run").empty());
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto stops = Stops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["id"], 41);
  EXPECT_EQ(stops[0]["result"], "FAILURE");
  EXPECT_EQ(stops[0]["message"], "Device disconnected during execution.");
  EXPECT_EQ(reservations_->Holder("dev-run"), "");
  auto lines = cap_.Entries("device disconnected teardown");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["udid"], "dev-session");
  EXPECT_EQ(lines[0]["closed_session"], opened->ID);
  EXPECT_EQ(lines[0]["stopped_exec"], "");
  EXPECT_EQ(lines[1]["udid"], "dev-run");
  EXPECT_EQ(lines[1]["closed_session"], "");
  EXPECT_EQ(lines[1]["stopped_exec"], "41");
}

}  // namespace
}  // namespace corvalt::client::disconnect
