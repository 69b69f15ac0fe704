#include "corvalt-client/internal/wda/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/ios/cli.h"
#include "foundation/net/client.h"
#include "testing/fakes/ios/fake_ios.h"
#include "testing/fakes/webapp/fake_webapp.h"
#include "testing/support/captured_log.h"

namespace corvalt::client::wda {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr char kUdid[] = "00008110-INSTALL";
constexpr char kRunner[] = "com.facebook.WebDriverAgentRunner.xctrunner";

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = fakes::FakeWebApp::Start();
    ASSERT_TRUE(w) << w.error().Message();
    web_ = std::move(*w);
    fake_.SetRules(testing::FakeIOS::DeviceRules());
    cli_ = *ios::NewCLI(fake_.Root());
  }

  // Puts an IPA build into the fake's storage; returns its presigned address.
  std::string Publish(const std::string& build) {
    net::Client c;
    auto r = c.DoBuffered(Context::Background(),
                          {.method = "PUT",
                           .url = web_->URL() + "/storage/wda/runner.ipa",
                           .body = net::RequestBody::Bytes(build)},
                          1 << 20);
    EXPECT_TRUE(r && r->status == 200);
    return web_->URL() + "/storage/wda/runner.ipa?X-Signature=1";
  }
  // The ETag storage now answers for the build.
  std::string StorageETag() {
    net::Client c;
    auto r = c.DoBuffered(Context::Background(), {.url = web_->URL() + "/storage/wda/runner.ipa"},
                          1 << 20);
    return r ? r->headers.GetOr("ETag") : "";
  }

  WdaInstallRequest Request(const std::string& url) {
    return {.CLI = cli_.get(),
            .HTTP = &http_,
            .Marks = marks_.get(),
            .Log = log_.logger,
            .DataDir = data_.path(),
            .UDID = kUdid,
            .PresignedURL = url};
  }
  Status Ensure(const std::string& url) {
    return EnsureWdaInstalled(Context::Background(), Request(url));
  }
  size_t Installs() const { return fake_.CallsOf("ios install").size(); }
  std::string Build() const {
    json apps = fake_.Device(kUdid).value("apps", json::object());
    return apps.value(kRunner, "");
  }
  void HasApp(const std::string& build) const {
    fake_.SetDevice(kUdid, {{"apps", {{kRunner, build}}}});
  }
  fs::path MarksFile() const { return fs::path(data_.path()) / "ios-wda-installs.json"; }
  void Reload() { marks_ = std::make_unique<WdaMarks>(data_.path()); }
  bool NoIpaLeft() const {
    std::error_code ec;
    fs::path dir = fs::path(data_.path()) / "temp" / "wda-install";
    return fs::is_directory(dir, ec) && fs::is_empty(dir, ec);
  }

  testing::FakeIOS fake_;
  testing::TempDir data_;
  testing::CapturedLog log_;
  std::unique_ptr<fakes::FakeWebApp> web_;
  std::shared_ptr<ios::CLI> cli_;
  httpclient::Client http_{httpclient::Options{}};
  std::unique_ptr<WdaMarks> marks_ = std::make_unique<WdaMarks>(data_.path());
};

// The device's build against the platform's offer, one check after the other.
TEST_F(InstallTest, TheOfferedBuildIsInstalledOnceAndAgainOnlyWhenItChanges) {
  const std::string url = Publish("build-1");
  const std::string etag1 = StorageETag();
  ASSERT_EQ(etag1.front(), '"');

  struct Step {
    std::string name;
    std::function<void()> before;
    size_t installs;  // in all, after the step
    std::string build;
  };
  std::vector<Step> steps = {
      {"a device without the app gets it", [] {}, 1, "build-1"},
      {"an equal ETag skips the install", [] {}, 1, "build-1"},
      {"a changed build is installed", [&] { Publish("build-2"); }, 2, "build-2"},
      {"a new client over the same marks skips it", [&] { Reload(); }, 2, "build-2"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    auto st = Ensure(url);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Installs(), s.installs);
    EXPECT_EQ(Build(), s.build);
    EXPECT_EQ(marks_->Recorded(kUdid), StorageETag());
    EXPECT_TRUE(NoIpaLeft());
  }
  // The IPA is asked for at every check, conditionally once a build is cached: the equal ETag
  // came back 304.
  auto reqs = web_->Requests().value();
  std::vector<int> conditional;
  for (const auto& r : reqs) {
    if (r.method == "GET" && r.path == "/storage/wda/runner.ipa" && r.query == "X-Signature=1") {
      conditional.push_back(r.headers.GetOr("If-None-Match").empty() ? 0 : 1);
    }
  }
  EXPECT_EQ(conditional, (std::vector<int>{0, 1, 1, 1}));
  // The mark file keeps the ETag as received, quotes escaped.
  EXPECT_EQ(ReadText(MarksFile()), fmt::format("{{\n  \"{}\": \"\\\"{}\\\"\"\n}}", kUdid,
                                               StorageETag().substr(1, StorageETag().size() - 2)));
  EXPECT_NE(etag1, StorageETag());
}

TEST_F(InstallTest, WhatTheDeviceAndTheMarksHoldDecidesWithoutOrAgainstTheDownload) {
  const std::string ok_url = Publish("build-new");
  // No validator: the route answers the bytes without ETag or Last-Modified.
  ASSERT_TRUE(
      web_->AddRoute({.method = "GET", .path = "/plain/runner.ipa", .body = "build-plain"}));
  const std::string plain_url = web_->URL() + "/plain/runner.ipa";
  ASSERT_TRUE(web_->AddRoute({.method = "GET", .path = "/down/runner.ipa", .status = 503}));
  const std::string down_url = web_->URL() + "/down/runner.ipa";

  struct Case {
    std::string name;
    std::string url;
    bool app;                         // the runner app is on the device
    std::optional<std::string> mark;  // the device's mark before
    std::string want_error;           // "" for success
    std::string want_build;           // on the device afterwards ("" none)
    std::optional<std::string> want_mark;
    std::string want_warning;
  };
  const std::vector<Case> cases = {
      {"an empty validator keeps an installed app", plain_url, true, std::nullopt, "", "old",
       std::nullopt, ""},
      {"an empty validator installs on a device without the app", plain_url, false, std::nullopt,
       "", "build-plain", "", ""},
      {"a device with some app but no mark gets the offered build", ok_url, true, std::nullopt, "",
       "build-new", "etag", ""},
      {"offline with a mark and the app continues", down_url, true, "\"old-etag\"", "", "old",
       "\"old-etag\"", "wda: artifact fetch failed, continuing with the installed build"},
      {"offline with an empty mark and the app continues", down_url, true, "", "", "old", "",
       "wda: artifact fetch failed, continuing with the installed build"},
      {"offline without a mark fails", down_url, true, std::nullopt,
       "download wda: download wda ipa: httpclient: download", "old", std::nullopt, ""},
      {"offline with a mark but without the app fails", down_url, false, "\"old-etag\"",
       "download wda: download wda ipa: ", "", "\"old-etag\"", ""},
      {"plain http to another host is refused", "http://198.51.100.7/runner.ipa", true,
       "\"old-etag\"", "", "old", "\"old-etag\"",
       "wda: artifact fetch failed, continuing with the installed build"},
      {"no address", "", true, std::nullopt, "missing wda presigned url", "old", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(MarksFile());
    Reload();
    if (c.mark) {
      ASSERT_TRUE(marks_->Record(kUdid, *c.mark));
    }
    fake_.SetDevice(kUdid, c.app ? json{{"apps", {{kRunner, "old"}}}} : json::object());
    log_ = testing::CapturedLog{};
    auto st = Ensure(c.url);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr(c.want_error));
      EXPECT_EQ(st.error().Message().rfind(c.want_error, 0), 0u) << st.error().Message();
    }
    EXPECT_EQ(Build(), c.want_build);
    auto want_mark = c.want_mark;
    if (want_mark == "etag") want_mark = StorageETag();
    EXPECT_EQ(marks_->Recorded(kUdid), want_mark);
    if (!c.want_warning.empty()) {
      EXPECT_EQ(log_.Count(c.want_warning), 1u) << log_.sink->Text();
    }
    if (!c.url.empty()) {
      EXPECT_TRUE(NoIpaLeft());
    }
  }
}

TEST_F(InstallTest, ARejectedSignatureFailsAndKeepsTheOldMark) {
  const std::string url = Publish("unsigned build");
  HasApp("old");
  ASSERT_TRUE(marks_->Record(kUdid, "\"old-etag\""));
  auto st = Ensure(url);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "install wda: ApplicationVerificationFailed (provisioning profile mismatch)");
  EXPECT_EQ(marks_->Recorded(kUdid), "\"old-etag\"");
  EXPECT_EQ(Build(), "old");
  EXPECT_TRUE(NoIpaLeft());
}

TEST_F(InstallTest, AFailedInstallCarriesTheToolsOutput) {
  const std::string url = Publish("build-1");
  fake_.SetRules(json::array(
      {{{"match", "ios install *"},
        {"seq",
         {{{"out", json::array({json::array({"stderr", "device locked\n"})})}, {"exit", 1}}}}}}));
  auto st = Ensure(url);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "install wda: exit status 1 (output: device locked\n)");
  EXPECT_EQ(marks_->Recorded(kUdid), std::nullopt);
  EXPECT_TRUE(NoIpaLeft());
}

TEST_F(InstallTest, AReinstallReplacesTheAppEvenWhenTheUninstallFailed) {
  const std::string url = Publish("build-1");
  // The uninstall fails, so the app stays; its mark is gone, so the build is installed again.
  auto rules = testing::FakeIOS::DeviceRules();
  json failing_uninstall = {{"match", "ios uninstall *"}, {"seq", {{{"exit", 1}}}}};
  rules.insert(rules.begin(), failing_uninstall);
  fake_.SetRules(rules);
  auto first = Ensure(url);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(Installs(), 1u);
  auto st = ReinstallWda(Context::Background(), Request(url));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Installs(), 2u);
  EXPECT_EQ(log_.Count("wda: uninstall before reinstall failed"), 1u);
  EXPECT_EQ(fake_.CallsOf("ios uninstall").at(0),
            (std::vector<std::string>{"uninstall", kRunner, "--udid", kUdid}));
  EXPECT_EQ(marks_->Recorded(kUdid), StorageETag());

  // With the real uninstall the app goes, and comes back from the offer.
  fake_.SetRules(testing::FakeIOS::DeviceRules());
  st = ReinstallWda(Context::Background(), Request(url));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Installs(), 3u);
  EXPECT_EQ(Build(), "build-1");
}

TEST_F(InstallTest, MarksFileRules) {
  // Invalid JSON counts as empty and is replaced by the next record.
  std::ofstream(MarksFile()) << "{broken";
  Reload();
  EXPECT_EQ(marks_->Recorded("a"), std::nullopt);
  ASSERT_TRUE(marks_->Record("b", "W/\"2\""));
  ASSERT_TRUE(marks_->Record("a", ""));
  EXPECT_EQ(ReadText(MarksFile()), "{\n  \"a\": \"\",\n  \"b\": \"W/\\\"2\\\"\"\n}");
  EXPECT_TRUE(marks_->Matches("b", "W/\"2\""));
  EXPECT_FALSE(marks_->Matches("a", ""));
  EXPECT_FALSE(marks_->Matches("c", "x"));
  // Forgetting a device without a mark does not touch the file.
  fs::remove(MarksFile());
  ASSERT_TRUE(marks_->Forget("absent"));
  EXPECT_FALSE(fs::exists(MarksFile()));
  ASSERT_TRUE(marks_->Forget("a"));
  EXPECT_EQ(ReadText(MarksFile()), "{\n  \"b\": \"W/\\\"2\\\"\"\n}");
}

TEST(CheckIpaURLTest, HttpsOrLoopback) {
  for (const char* ok : {"https://s3.example.com/wda.ipa?sig=1", "HTTPS://x/y",
                         "http://127.0.0.1:9/a.ipa", "http://localhost/a", "http://[::1]:8/a"}) {
    EXPECT_TRUE(CheckIpaURL(ok)) << ok;
  }
  for (const char* bad : {"http://example.com/a.ipa", "ftp://127.0.0.1/a", "file:///tmp/a.ipa",
                          "http://127.0.0.1.example.com/a", "wda.ipa"}) {
    EXPECT_FALSE(CheckIpaURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvalt::client::wda
