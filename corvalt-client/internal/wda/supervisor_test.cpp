#include "corvalt-client/internal/wda/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "corvalt-client/internal/agentweb/routes.h"
#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/ios/cli.h"
#include "foundation/net/client.h"
#include "foundation/net/recorder.h"
#include "foundation/os/process.h"
#include "testing/fakes/ios/fake_ios.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/captured_log.h"
#include "testing/support/eventually.h"

namespace corvalt::client::wda {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kDev[] = "00008110-WDA";
constexpr char kBundle[] = "com.facebook.WebDriverAgentRunner.xctrunner";

// Injected time. Each wait pauses shortly for real, which lets the fake's processes come up,
// and reports whether the context is still live. The clock stands still (`frozen`) unless a test
// lets it run: the fake's processes take real time, as long as a loaded machine makes them, so
// only a test of a time limit may let the limits pass; a running clock advances by what each
// wait asked for. `on_wait` runs first when set.
struct FakeTime {
  std::atomic<int64_t> ns{0};
  std::atomic<int> waits{0};
  bool frozen = true;
  int scale = 1;  // each wait moves the clock this many times what it asked for
  std::function<void(int n)> on_wait;
  std::mutex mu;
  std::set<int64_t> asked_ms;
  Clock Make() {
    return {
        .now = [this] { return SteadyTime(std::chrono::nanoseconds(ns.load())); },
        .wait =
            [this](const Context& ctx, SteadyClock::duration d) {
              int n = ++waits;
              {
                std::lock_guard lock(mu);
                asked_ms.insert(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
              }
              if (on_wait) on_wait(n);
              // A frozen clock thaws after many polls, so a broken test fails instead of hanging.
              if (!frozen || n > 1000) {
                ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() * scale;
              }
              ctx.SleepFor(20ms);
              return !ctx.Done();
            }};
  }
};

json Rule(const std::string& match, json seq) { return {{"match", match}, {"seq", seq}}; }

using testing::Eventually;

bool Gone(int pid) { return !os::ProcessExists(pid, std::nullopt); }

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = fakes::FakeWebApp::Start();
    ASSERT_TRUE(w) << w.error().Message();
    web_ = std::move(*w);
    net::Client c;
    auto put = c.DoBuffered(Context::Background(),
                            {.method = "PUT",
                             .url = web_->URL() + "/storage/wda/runner.ipa",
                             .body = net::RequestBody::Bytes("build-1")},
                            1 << 10);
    ASSERT_TRUE(put && put->status == 200);
    details_.WdaPresignedURL = web_->URL() + "/storage/wda/runner.ipa?X-Signature=9";
    // A device with a tunnel and no runner app yet.
    fake_.SetDevice(kDev, {{"tunnel", true}});
    Script({});
  }
  void TearDown() override { sup_.reset(); }

  // The test's rules in front of the device's.
  void Script(const json& rules) {
    json all = rules.is_array() ? rules : json::array();
    for (const auto& r : testing::FakeIOS::DeviceRules()) all.push_back(r);
    fake_.SetRules(all);
  }

  WdaSupervisor& Sup() {
    if (!sup_) {
      sup_ = std::make_unique<WdaSupervisor>(
          SupervisorOptions{.cli = *ios::NewCLI(fake_.Root()),
                            .ports = std::make_shared<PortMgr>(data_.path()),
                            .http = http_,
                            .data_dir = data_.path(),
                            .mount = mount_,
                            .marks = std::make_shared<WdaMarks>(data_.path()),
                            .log = log_.logger,
                            .clock = time_.Make()});
    }
    return *sup_;
  }

  std::vector<std::vector<std::string>> Calls(const std::string& prefix) const {
    return fake_.CallsOf(prefix);
  }
  // The pids of the runners and forwards the fake saw started.
  std::vector<int> Pids(const std::string& prefix) const {
    std::vector<int> out;
    for (const auto& c : fake_.Calls()) {
      std::string line = "ios";
      for (const auto& a : c["args"]) line += " " + a.get<std::string>();
      if (line.rfind(prefix, 0) == 0) out.push_back(c["pid"].get<int>());
    }
    return out;
  }
  // Whether a child of the session printed a line holding `text` on the stream named so.
  bool ChildSaid(const std::string& stream, const std::string& text) const {
    for (const auto& e : log_.Entries("wda child output")) {
      if (e.value("stream", "") == stream && e.value("line", "").find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  int RememberedPort() const {
    std::ifstream in(fs::path(data_.path()) / "ios-wda-ports.json");
    return json::parse(in).value(kDev, 0);
  }

  testing::FakeIOS fake_;
  testing::TempDir data_;
  testing::CapturedLog log_;
  FakeTime time_;
  std::unique_ptr<fakes::FakeWebApp> web_;
  std::shared_ptr<httpclient::Client> http_ =
      std::make_shared<httpclient::Client>(httpclient::Options{});
  devices::IosWdaDetails details_;
  // A configured image host's label, which the mount's log lines name.
  ios::MountSettings mount_ = [] {
    ios::MountSettings s;
    s.dev_image_label = "imagehost";
    return s;
  }();
  std::unique_ptr<WdaSupervisor> sup_;
};

TEST_F(SupervisorTest, StartInstallsLaunchesForwardsAndStopEndsIt) {
  auto url = Sup().Start(Context::Background(), kDev, details_);
  ASSERT_TRUE(url) << url.error().Message() << log_.sink->Text();
  const int port = RememberedPort();
  EXPECT_EQ(*url, fmt::format("http://127.0.0.1:{}", port));
  EXPECT_EQ(Sup().URL(kDev), *url);
  const int mjpeg = Sup().MjpegPortFor(kDev);
  EXPECT_GT(mjpeg, 0);
  EXPECT_NE(mjpeg, port);
  EXPECT_EQ(fake_.Device(kDev)["apps"].value(kBundle, ""), "build-1");

  EXPECT_THAT(Calls("ios runwda"), ElementsAre(std::vector<std::string>{
                                       "runwda", "--bundleid", kBundle, "--testrunnerbundleid",
                                       kBundle, "--xctestconfig", "WebDriverAgentRunner.xctest",
                                       "--env", "USE_PORT=8100", "--udid", kDev}));
  EXPECT_TRUE(Eventually([&] { return Calls("ios forward").size() == 2; }));
  EXPECT_THAT(
      Calls("ios forward"),
      ::testing::UnorderedElementsAre(
          std::vector<std::string>{"forward", std::to_string(port), "8100", "--udid", kDev},
          std::vector<std::string>{"forward", std::to_string(mjpeg), "9100", "--udid", kDev}));
  // The runner's own log: its closed-connection noise stays at debug.
  EXPECT_TRUE(Eventually([&] { return log_.Count("wda child output") >= 2; }));
  EXPECT_EQ(log_.Count("wda runner error"), 0u);
  // The session's task logs its start after the forwards are launched, which may be after the
  // runner already answered through the first one.
  EXPECT_TRUE(Eventually([&] { return log_.Count("wda session started") == 1; }));
  // The screen broadcast answers through its forward, once that forward listens: readiness is
  // the runner's, the broadcast's forward comes up on its own time.
  ASSERT_TRUE(Eventually([&] { return ChildSaid("mjpeg-forward", "forwarding"); }))
      << log_.sink->Text();
  net::Client c;
  auto shot = c.DoBuffered(Context::Background(),
                           {.url = fmt::format("http://127.0.0.1:{}/", mjpeg)}, 1 << 10);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->body, "mjpeg");

  // A second start finds the session: no install check, no tunnel, no new runner.
  const size_t downloads = web_->Requests()->size();
  EXPECT_EQ(Sup().Start(Context::Background(), kDev, details_).value_or(""), *url);
  EXPECT_EQ(Sup().StartInstalled(Context::Background(), kDev).value_or(""), *url);
  EXPECT_EQ(web_->Requests()->size(), downloads);
  EXPECT_EQ(Calls("ios runwda").size(), 1u);
  EXPECT_EQ(Calls("ios tunnel ls").size(), 1u);

  Sup().Stop(kDev);
  EXPECT_EQ(Sup().URL(kDev), "");
  EXPECT_EQ(Sup().MjpegPortFor(kDev), 0);
  for (int pid : Pids("ios runwda")) EXPECT_TRUE(Gone(pid));
  for (int pid : Pids("ios forward")) EXPECT_TRUE(Gone(pid));
  EXPECT_EQ(log_.Count("wda session ended"), 1u);
  Sup().Stop(kDev);  // nothing left: nothing happens

  // The next start launches anew on the remembered port.
  auto again = Sup().Start(Context::Background(), kDev, details_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *url);
  EXPECT_EQ(Calls("ios runwda").size(), 2u);
}

TEST_F(SupervisorTest, ARunnerThatExitsBeforeReadyIsRecoveredAndRetriedOnTheSameHostPort) {
  Script(json::array({Rule("ios runwda *", {{{"act", "runwda"}, {"exit", 1}}, {{"act", "runwda"}}}),
                      Rule("ios --udid * image list", {{{"out", {{"stdout", "[]\n"}}}}}),
                      Rule("ios --udid * image auto *",
                           {{{"out", {{"stdout", "DeveloperImage mounted successfully\n"}}}}})}));
  auto url = Sup().Start(Context::Background(), kDev, details_);
  ASSERT_TRUE(url) << url.error().Message() << log_.sink->Text();
  const int port = RememberedPort();
  EXPECT_EQ(*url, fmt::format("http://127.0.0.1:{}", port));

  auto warned = log_.Entries("wda: launch failed, reinstalling and retrying");
  ASSERT_EQ(warned.size(), 1u) << log_.sink->Text();
  EXPECT_EQ(warned[0]["error"], "wda runner exited before becoming ready");
  // Recovery: the hard reset's kill, the re-mount when no image shows, the reinstall.
  EXPECT_EQ(Calls("ios kill").size(), 1u);
  EXPECT_EQ(Calls("ios --udid 00008110-WDA image auto").size(), 1u);
  EXPECT_EQ(log_.Count("wda: developer image not mounted; re-mounting before reinstall"), 1u);
  // The re-mount names the image host the configuration gave.
  auto mounted = log_.Entries("ios: developer image mounted");
  ASSERT_EQ(mounted.size(), 1u) << log_.sink->Text();
  EXPECT_EQ(mounted[0]["source"], "imagehost");
  EXPECT_EQ(Calls("ios uninstall").size(), 1u);
  EXPECT_EQ(Calls("ios install").size(), 2u);
  // Both launches forwarded the same host port; the screen broadcast got a new one. (The first
  // session may have ended before its forwards showed themselves to the fake: its log says.)
  EXPECT_EQ(Calls("ios runwda").size(), 2u);
  std::vector<int> host_ports, mjpeg_ports;
  for (const auto& e : log_.Entries("wda session started")) host_ports.push_back(e["port"]);
  for (const auto& e : log_.Entries("wda: screen broadcast forwarding set up")) {
    mjpeg_ports.push_back(e["host_port"]);
  }
  EXPECT_THAT(host_ports, ElementsAre(port, port));
  ASSERT_EQ(mjpeg_ports.size(), 2u);
  EXPECT_NE(mjpeg_ports[0], mjpeg_ports[1]);
  EXPECT_EQ(Sup().MjpegPortFor(kDev), mjpeg_ports[1]);
}

TEST_F(SupervisorTest, LaunchFailures) {
  struct Case {
    std::string name;
    json rules;
    std::function<void(FakeTime&, std::function<void()> cancel)> setup;
    std::string want_error;
    size_t launches;
    size_t kills;  // hard resets (recoveries)
  };
  const std::vector<Case> cases = {
      {"status never 200",
       json::array({Rule("ios runwda *", {{{"act", "runwda"}, {"ready", false}}})}),
       [](FakeTime& t, auto) { t.frozen = false; }, "wda /status not 200 within 1m30s", 2, 1},
      {"the caller gives up: no recovery, no retry",
       json::array({Rule("ios runwda *", {{{"act", "runwda"}, {"ready", false}}})}),
       [](FakeTime& t, std::function<void()> cancel) {
         t.on_wait = [cancel](int n) {
           if (n == 3) cancel();
         };
       },
       "context canceled", 1, 0},
      {"the forward cannot listen", json::array({Rule("ios forward * 8100 *", {{{"exit", 1}}})}),
       [](FakeTime&, auto) {}, "wda runner exited before becoming ready", 2, 1},
      {"no tunnel", json::array({Rule("ios tunnel ls", {{{"out", {{"stdout", "[]\n"}}}}})}),
       [](FakeTime& t, auto) {
         t.frozen = false;
         t.scale = 10;
       },
       "wait tunnel: tunnel for 00008110-WDA not ready within 30s", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fake_.StateDir() + "/calls.jsonl");
    sup_.reset();
    log_ = testing::CapturedLog{};
    time_.ns = 0;
    time_.waits = 0;
    time_.on_wait = nullptr;
    time_.frozen = true;
    time_.scale = 1;
    time_.asked_ms.clear();
    Script(c.rules);
    auto [ctx, cancel] = Context::Background().WithCancel();
    c.setup(time_, cancel);
    auto url = Sup().Start(ctx, kDev, details_);
    cancel();
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().Message(), c.want_error);
    EXPECT_EQ(log_.Count("wda: waiting for WebDriverAgent to become ready"), c.launches);
    EXPECT_EQ(Calls("ios kill").size(), c.kills);
    EXPECT_EQ(Sup().URL(kDev), "");
    EXPECT_EQ(Sup().MjpegPortFor(kDev), 0);
    for (int pid : Pids("ios runwda")) EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
    for (int pid : Pids("ios forward")) EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
  }
  // The tunnel listing every 500 ms (each wait here counts ten times) for 30 s.
  EXPECT_EQ(time_.waits.load(), 6);
  EXPECT_EQ(Calls("ios tunnel ls").size(), 6u);
  EXPECT_EQ(time_.asked_ms, std::set<int64_t>{500});
}

TEST_F(SupervisorTest, ASecondStartDuringReadinessGetsTheSameURLWithoutInstall) {
  Script(json::array({Rule("ios runwda *", {{{"act", "runwda"}, {"ready", false}}})}));
  std::string second;
  size_t installs_before = 0, installs_after = 0;
  time_.on_wait = [&](int n) {
    if (n == 2) {
      installs_before = Calls("ios apps").size();
      second = Sup().Start(Context::Background(), kDev, details_).value_or("error");
      installs_after = Calls("ios apps").size();
    }
    // Then the runner comes up.
    json dev = fake_.Device(kDev);
    if (n >= 2 && dev.contains("runner") && !dev["runner"].value("ready", false)) {
      dev["runner"]["ready"] = true;
      fake_.SetDevice(kDev, dev);
    }
  };
  auto url = Sup().Start(Context::Background(), kDev, details_);
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(second, *url);
  EXPECT_EQ(installs_after, installs_before);
  EXPECT_EQ(Calls("ios runwda").size(), 1u);
}

TEST_F(SupervisorTest, ARunnerThatExitsLaterEndsTheSession) {
  ASSERT_TRUE(Sup().Start(Context::Background(), kDev, details_));
  ASSERT_GT(Sup().MjpegPortFor(kDev), 0);
  const int runner = fake_.Device(kDev)["runner"]["pid"];
  ASSERT_EQ(::kill(runner, SIGTERM), 0);
  ASSERT_TRUE(Eventually([&] { return Sup().URL(kDev).empty(); }));
  EXPECT_EQ(Sup().MjpegPortFor(kDev), 0);
  for (int pid : Pids("ios forward")) EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
  EXPECT_EQ(log_.Count("wda session ended"), 1u);
  // The next start launches anew.
  auto url = Sup().Start(Context::Background(), kDev, details_);
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(Calls("ios runwda").size(), 2u);
}

TEST_F(SupervisorTest, AScreenBroadcastForwardThatFailsKeepsItsPortRecorded) {
  Script(json::array({Rule("ios forward * 9100 *", {{{"exit", 1}}})}));
  auto url = Sup().Start(Context::Background(), kDev, details_);
  ASSERT_TRUE(url) << url.error().Message();
  const int mjpeg = Sup().MjpegPortFor(kDev);
  EXPECT_GT(mjpeg, 0);
  ASSERT_TRUE(Eventually([&] { return Calls("ios forward").size() == 2; }));
  std::this_thread::sleep_for(200ms);  // the failed forward has ended; the session runs on
  EXPECT_EQ(Sup().URL(kDev), *url);
  EXPECT_EQ(Sup().MjpegPortFor(kDev), mjpeg);
}

TEST_F(SupervisorTest, WhatStartAndStartInstalledRefuse) {
  EXPECT_EQ(Sup().StartWith(Context::Background(), kDev, nullptr).error().Message(),
            "wda details missing in payload");
  EXPECT_EQ(Sup().Start(Context::Background(), kDev, {}).error().Message(),
            "missing wda presigned url");
  EXPECT_EQ(log_.Count("wda: could not ensure WebDriverAgent is installed"), 1u);
  EXPECT_EQ(Sup().StartInstalled(Context::Background(), kDev).error().Message(),
            "wda not installed on 00008110-WDA (run an execution once to install it)");
  EXPECT_TRUE(Calls("ios runwda").empty());
}

TEST_F(SupervisorTest, AHardResetWhoseKillFailsReportsTheRunnersPresence) {
  Script(json::array({Rule("ios kill *", {{{"out", {{"stderr", "no such app\n"}}}, {"exit", 3}}}),
                      Rule("ios ps *", {{{"out", {{"stdout", std::string(kBundle) + "\n"}}}}})}));
  Sup().HardReset(Context::Background(), kDev);
  auto w = log_.Entries("wda hard reset: on-device kill failed");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["udid"], kDev);
  EXPECT_EQ(w[0]["error"], "exit status 3");
  EXPECT_EQ(w[0]["out"], "no such app\n");
  EXPECT_EQ(w[0]["runner_presence"], "running");
}

// The agent web server's hard-reset route with the real supervisor.
class HardResetRouteTest : public SupervisorTest {
 protected:
  net::ResponseRecorder Post(const std::string& body) {
    if (!handler_) {
      devices_->Upsert({.UniqueID = kDev, .OSName = "IOS"});
      agentweb::RouteDeps d;
      d.log = log_.logger;
      d.devices = devices_;
      d.wda = std::shared_ptr<WebDriverAgent>(&Sup(), [](WebDriverAgent*) {});
      d.dashboard = agentweb::Dashboard().value();
      d.hostname = [] { return std::string("box"); };
      d.local_address = [] { return std::string(); };
      handler_ = agentweb::NewRoutes(d).value();
    }
    const std::string path = "/agent/api/sessions/hard_reset_suite_session/s-1";
    net::Request req;
    req.method = "POST";
    req.path = req.raw_path = req.target = path;
    req.host = "127.0.0.1";
    req.remote_addr = "127.0.0.1:5555";
    req.headers.Set("Content-Type", "application/json");
    req.content_length = static_cast<int64_t>(body.size());
    net::StringBodyReader reader(body);
    req.body = &reader;
    net::ResponseRecorder rec;
    handler_->Serve(req, rec);
    return rec;
  }
  std::shared_ptr<devices::Registry> devices_ = devices::NewRegistry();
  std::shared_ptr<net::Handler> handler_;
};

TEST_F(HardResetRouteTest, AnIOSDeviceIsRestartedAndAnswersItsAddresses) {
  ASSERT_TRUE(Sup().Start(Context::Background(), kDev, details_));
  const int first_runner = fake_.Device(kDev)["runner"]["pid"];
  json body = {{"agentDeviceUuid", kDev},
               {"iosWdaDetails", {{"wdaPresignedUrl", details_.WdaPresignedURL}}}};
  auto rec = Post(body.dump());
  ASSERT_EQ(rec.StatusCode(), 202) << rec.Body();
  const int port = RememberedPort();
  const int mjpeg = Sup().MjpegPortFor(kDev);
  EXPECT_EQ(rec.Body(), fmt::format(R"({{"agentDeviceUuid":"{}","wdaUrl":"http://127.0.0.1:{}",)"
                                    R"("mjpegPort":{},"reset":true}})"
                                    "\n",
                                    kDev, port, mjpeg));
  EXPECT_TRUE(Gone(first_runner));
  EXPECT_EQ(Calls("ios kill").size(), 1u);
  EXPECT_EQ(Calls("ios runwda").size(), 2u);
  EXPECT_EQ(log_.Count("wda: restart requested"), 1u);
  // The new session outlived the request.
  EXPECT_EQ(Sup().URL(kDev), fmt::format("http://127.0.0.1:{}", port));
}

TEST_F(HardResetRouteTest, WithoutAnAddressOrTheAppTheRestartFails) {
  auto rec = Post(json{{"agentDeviceUuid", kDev}}.dump());
  EXPECT_EQ(rec.StatusCode(), 500);
  EXPECT_EQ(rec.Body(), "wda restart failed\n");
  auto failed = log_.Entries("hard reset: WebDriverAgent restart failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"],
            "wda not installed on 00008110-WDA (run an execution once to install it)");
  EXPECT_TRUE(Calls("ios runwda").empty());
}

}  // namespace
}  // namespace corvalt::client::wda
