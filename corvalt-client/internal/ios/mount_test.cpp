#include "corvalt-client/internal/ios/mount.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "foundation/net/server.h"
#include "testing/fakes/ios/fake_ios.h"
#include "testing/support/captured_log.h"

namespace corvalt::client::ios {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

json Out(const std::string& text, int code = 0) {
  return {{"out", json::array({json::array({"stdout", text})})}, {"exit", code}};
}

json Rule(const std::string& match, const json& outcome) {
  return {{"match", match}, {"seq", json::array({outcome})}};
}

struct ZipEntry {
  std::string name;
  std::string content;  // the link's target for a link
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
};

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.content.c_str());
    archive_entry_set_size(ae, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(a, ae);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

const char* kFallbackLines[] = {"ios: attempting developer image mount via libimobiledevice",
                                "ios: attempting developer image mount via Xcode CoreDevice",
                                "ios: libimobiledevice mount attempt failed",
                                "ios: CoreDevice mount attempt failed"};

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No xcrun on the way unless a test puts the fake there; the tests after these get their
    // PATH back.
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    ::setenv("PATH", "/usr/bin:/bin", 1);
    settings_.data_dir = data_.path();
  }
  void TearDown() override {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  CLI Cli() const { return **NewCLI(fake_.Root()); }
  Status Mount(const std::string& udid = "U") {
    return MountIfNeeded(Context::Background(), Cli(), log_.logger, settings_, udid);
  }
  std::string Base() const { return DevImageBaseDir(data_.path()); }

  testing::FakeIOS fake_;
  testing::TempDir data_;
  testing::CapturedLog log_;
  MountSettings settings_;
  std::optional<std::string> saved_path_;
};

TEST_F(MountTest, AutomaticMountIsClassifiedByItsPhrasesFirst) {
  struct Case {
    std::string output;
    int code;
    std::string want_error;  // "" for success
    std::string want_line;
  };
  const std::vector<Case> cases = {
      {"DeveloperImage already mounted\n", 1, "", "ios: developer image already mounted"},
      {"there is already a developer image mounted", 0, "", "ios: developer image already mounted"},
      {"PairingDialogResponsePending\nsuccess mounting image\n", 0,
       "mount developer image: device trust pending",
       "ios: developer image mount needs device trust (accept the pairing dialog)"},
      {"{\"err\":\"DeviceLocked\"}", 1, "mount developer image: device locked",
       "ios: developer image mount blocked, device is locked"},
      {"DeveloperImage mounted successfully", 3, "", "ios: developer image mounted"},
      {R"({"level":"error","err":"image not found for 17.4","msg":"x"})", 0,
       "mount developer image: image not found for 17.4", "ios: developer image mount failed"},
      {"all quiet\n", 0, "mount developer image: developer image not mounted",
       "ios: developer image mount failed"},
      // A failed download without an asset proxy is classified as it stands.
      {"downloading image\nfailed downloading image\n", 1, "mount developer image: exit status 1",
       "ios: developer image mount failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    testing::CapturedLog log;
    fake_.SetRules({Rule("ios --udid U image auto --basedir " + Base(), Out(c.output, c.code))});
    auto st = MountIfNeeded(Context::Background(), Cli(), log.logger, settings_, "U");
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want_error);
    }
    EXPECT_EQ(log.Count(c.want_line), 1u) << log.sink->Text();
    // No image mounter and no xcrun: the fallbacks log nothing.
    for (const char* line : kFallbackLines) EXPECT_EQ(log.Count(line), 0u) << line;
    EXPECT_EQ(log.Count("ios: github download blocked, fetching developer image via asset proxy"),
              0u);
  }
  testing::CapturedLog log;
  fake_.SetRules({Rule("ios *", Out("DeveloperImage mounted successfully"))});
  settings_.dev_image_label = "imagehost";
  ASSERT_TRUE(MountIfNeeded(Context::Background(), Cli(), log.logger, settings_, "U"));
  EXPECT_EQ(log.Entries("ios: developer image mounted")[0]["source"], "imagehost");
}

TEST(MountAddressTest, ImageAddressesAndTheirProxyForm) {
  const std::string host = "images.example";
  EXPECT_EQ(ExtractDevImageURL(R"(x {"url":"https://images.example/a/b/img.zip"} y)", host),
            "https://images.example/a/b/img.zip");
  EXPECT_EQ(ExtractDevImageURL("downloading 'https://images.example/c/img.zip' now", host),
            "https://images.example/c/img.zip");
  EXPECT_EQ(ExtractDevImageURL(R"({"url":"https://other.example/a/img.zip"})", host), "");
  EXPECT_EQ(ExtractDevImageURL(R"({"url":"https://imagesXexample/a/img.zip"})", host), "");
  for (const std::string proxy :
       {"https://proxy.example", "https://proxy.example/", "https://proxy.example///"}) {
    EXPECT_EQ(ProxyImageURL("https://images.example/a/b/image.zip", host, proxy),
              "https://proxy.example/ios_dev_image/a/b/image.zip")
        << proxy;
  }
}

TEST(UnzipTest, ContainedEntriesAndTheUnpackedRoot) {
  testing::TempDir dir;
  const std::string zip = dir.Join("img.zip");
  const std::string target = dir.Join("img");
  WriteZip(zip, {{"Top/", "", AE_IFDIR, 0755},
                 {"Top/Restore/BuildManifest.plist", "<plist/>"},
                 {"Top/Restore/tool", "#!/bin/sh\n", AE_IFREG, 0750}});
  WriteFile(fs::path(target) / "stale", "old");
  auto root = Unzip(zip, target);
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  EXPECT_TRUE(fs::exists(fs::path(*root) / "Restore" / "BuildManifest.plist"));
  EXPECT_FALSE(fs::exists(fs::path(target) / "stale"));
  EXPECT_EQ(fs::status(fs::path(*root) / "Restore" / "tool").permissions() & fs::perms::all,
            fs::perms(0750));

  const std::vector<std::vector<ZipEntry>> hostile = {
      {{"../x", "x"}},
      {{"..\\x", "x"}},
      {{"/tmp/corvalt-ios-abs", "x"}},
      {{"Restore/ok", "x"}, {"Restore/out", "../../..", AE_IFLNK, 0777}},
  };
  for (const auto& entries : hostile) {
    SCOPED_TRACE(entries.back().name);
    WriteZip(zip, entries);
    auto r = Unzip(zip, target);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr("escapes target: \""));
    EXPECT_FALSE(fs::exists(dir.Join("x")));
    EXPECT_FALSE(fs::exists("/tmp/corvalt-ios-abs"));
  }
}

// Serves the asset proxy's image route and counts requests.
class AssetProxy {
 public:
  explicit AssetProxy(std::string zip_path) : zip_(std::move(zip_path)) {
    net::ServerOptions o;
    o.handler = net::MakeHandler([this](net::Request& req, net::ResponseWriter& w) {
      {
        std::lock_guard lock(mu_);
        paths_.push_back(req.target);
      }
      std::ifstream in(zip_, std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(in)), {});
      w.WriteHeader(200);
      (void)w.Write(body);
    });
    server_ = std::make_unique<net::Server>(std::move(o));
    EXPECT_TRUE(server_->Start());
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", server_->Port()); }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::string zip_;
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::unique_ptr<net::Server> server_;
};

TEST_F(MountTest, BlockedDownloadGoesThroughTheAssetProxy) {
  testing::TempDir served;
  WriteZip(served.Join("DevImg.zip"), {{"DevImg/Restore/BuildManifest.plist", "<plist/>"}});
  AssetProxy proxy(served.Join("DevImg.zip"));
  httpclient::Client http({});
  settings_.http = &http;
  settings_.asset_proxy_url = proxy.URL() + "//";
  const std::string failed =
      R"({"msg":"downloading image","url":"https://github.com/x/y/DevImg.zip"})"
      "\nfailed downloading image\n";
  fake_.SetRules({Rule("ios --udid * image auto *", Out(failed, 1)),
                  Rule("ios --udid * image mount --path " + Base() + "/DevImg/Restore",
                       Out("success mounting image"))});
  ASSERT_TRUE(Mount("U1").has_value());
  ASSERT_TRUE(Mount("U2").has_value());
  // The second device used what the first unpacked.
  EXPECT_EQ(proxy.Paths(), (std::vector<std::string>{"/ios_dev_image/x/y/DevImg.zip"}));
  EXPECT_EQ(fake_.CallsOf("ios --udid U2 image mount").size(), 1u);
  EXPECT_EQ(log_.Count("ios: github download blocked, fetching developer image via asset proxy"),
            2u);
  EXPECT_EQ(log_.Entries("ios: developer image mounted")[0]["source"], "asset-proxy");
  EXPECT_EQ(log_.Entries("ios: developer image downloaded")[0]["url"],
            "https://github.com/x/y/DevImg.zip");

  // An address that names no image, or one whose unpacked folder would be the images' folder
  // itself or its parent (replaced whole by the unpacking), and a download that fails.
  for (const auto& [url, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://github.com/x/..", "mount developer image: invalid image name \"..\""},
           {"https://github.com/x/..zip", "mount developer image: invalid image name \"..zip\""},
           {"https://github.com/x/...zip",
            "mount developer image: invalid image name \"...zip\""},
           {"https://github.com/x/", "mount developer image: invalid image name \"\""}}) {
    fake_.SetRules({Rule("ios --udid * image auto *",
                         Out(R"({"url":")" + url + "\"}\nfailed downloading image\n", 1))});
    auto st = Mount("U3");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), want);
  }
  EXPECT_EQ(proxy.Paths().size(), 1u);
  fake_.SetRules({Rule("ios --udid * image auto *", Out("failed downloading image\n", 1))});
  EXPECT_EQ(Mount("U4").error().Message(),
            "mount developer image: cannot parse download url from go-ios output");
}

// What this process unpacked is used again only while it is there and whole, and not after the
// tool failed to mount from it.
TEST_F(MountTest, AnUnpackedImageIsUsedAgainOnlyWhileWholeAndMountable) {
  testing::TempDir served;
  WriteZip(served.Join("DevImg.zip"), {{"DevImg/Restore/BuildManifest.plist", "<plist/>"},
                                       {"DevImg/Restore/Image.dmg", "image bytes"}});
  AssetProxy proxy(served.Join("DevImg.zip"));
  httpclient::Client http({});
  settings_.http = &http;
  settings_.asset_proxy_url = proxy.URL();
  const std::string failed =
      R"({"msg":"downloading image","url":"https://github.com/x/y/DevImg.zip"})"
      "\nfailed downloading image\n";
  const std::string mount_cmd = "ios --udid * image mount --path " + Base() + "/DevImg/Restore";
  const json mounted = Out("success mounting image");
  fake_.SetRules({Rule("ios --udid * image auto *", Out(failed, 1)), Rule(mount_cmd, mounted)});
  const fs::path image = fs::path(Base()) / "DevImg" / "Restore" / "Image.dmg";

  struct Step {
    const char* name;
    std::function<void()> before;
    json mount_reply;
    bool ok;
    size_t fetches_after;
  };
  const std::vector<Step> steps = {
      {"first device fetches", [] {}, mounted, true, 1},
      {"second device reuses", [] {}, mounted, true, 1},
      {"folder removed", [&] { fs::remove_all(fs::path(Base()) / "DevImg"); }, mounted, true, 2},
      {"file cut short", [&] { std::ofstream(image) << "image"; }, mounted, true, 3},
      {"file removed", [&] { fs::remove(image); }, mounted, true, 4},
      {"whole again", [] {}, mounted, true, 4},
      {"tool answers an error", [] {}, Out(R"({"err":"image corrupt"})"), false, 4},
      {"after a failed mount", [] {}, mounted, true, 5},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    step.before();
    fake_.SetRules({Rule("ios --udid * image auto *", Out(failed, 1)),
                    Rule(mount_cmd, step.mount_reply)});
    auto st = Mount("U" + std::to_string(i));
    EXPECT_EQ(st.has_value(), step.ok) << (st ? "" : st.error().Message());
    EXPECT_EQ(proxy.Paths().size(), step.fetches_after);
    EXPECT_TRUE(fs::exists(image));
  }
  EXPECT_EQ(Mount("U-last").has_value(), true);
  EXPECT_EQ(log_.Count("ios: unpacked developer image missing or incomplete; fetching it again"),
            3u);
}

TEST_F(MountTest, ImageMounterGetsTheFirstPersonalizedImageByName) {
  for (const char* name : {"B-image", "A-image"}) {
    WriteFile(fs::path(Base()) / name / "Restore" / "BuildManifest.plist", "<plist/>");
  }
  fs::create_directories(fs::path(Base()) / "0-no-manifest" / "Restore");
  const std::string mounter = fake_.InstallMounter();
  fake_.SetRules({Rule("ios --udid U image auto *", Out("no image for this version", 1)),
                  Rule("ideviceimagemounter *", Out("mounted")),
                  Rule("ios --udid U image list", Out(R"({"signature":"abc"})"))});
  ASSERT_TRUE(Mount().has_value());
  auto calls = fake_.Calls();
  ASSERT_EQ(fake_.CallsOf("ideviceimagemounter").size(), 1u);
  EXPECT_EQ(
      fake_.CallsOf("ideviceimagemounter")[0],
      (std::vector<std::string>{"-u", "U", "-t", "Personalized", Base() + "/A-image/Restore"}));
  for (const auto& c : calls) {
    if (c["program"] == "ideviceimagemounter") {
      EXPECT_EQ(c["path"], fs::path(mounter).parent_path().string() + ":/usr/bin:/bin");
    }
  }
  EXPECT_EQ(log_.Entries("ios: developer image mounted")[0]["source"], "libimobiledevice");
}

TEST_F(MountTest, XcodeDeviceToolIsTheLastWay) {
  fake_.InstallXcrun();
  fake_.UsePathWithXcrun();
  fake_.SetRules({Rule("ios --udid U image auto *", Out("nothing useful", 1)),
                  Rule("xcrun --find devicectl", Out("/x/devicectl")),
                  Rule("xcrun devicectl device info details --device U", Out("ok")),
                  Rule("ios --udid U image list", Out(R"({"signature":"abc"})"))});
  ASSERT_TRUE(Mount().has_value());
  EXPECT_EQ(log_.Entries("ios: developer image mounted")[0]["source"], "coredevice");

  // It ran, but nothing is mounted: the first way's error.
  fake_.SetRules({Rule("ios --udid U image auto *", Out("nothing useful", 1)),
                  Rule("xcrun *", Out("ok")), Rule("ios --udid U image list", Out("[]"))});
  auto st = Mount();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "mount developer image: exit status 1");
  EXPECT_EQ(log_.Count("ios: CoreDevice ran but developer image still not mounted"), 1u);
}

TEST_F(MountTest, DebiansImageMounterWithoutADeviceFailsCleanly) {
  const fs::path system_mounter = "/usr/bin/ideviceimagemounter";
  if (!fs::exists(system_mounter)) GTEST_SKIP() << "libimobiledevice-utils is not installed";
  const auto at = fs::path(fake_.Root()) / "ios" / "libimobiledevice" / "ideviceimagemounter";
  fs::create_directories(at.parent_path());
  fs::create_symlink(system_mounter, at);
  WriteFile(fs::path(Base()) / "Img" / "Restore" / "BuildManifest.plist", "<plist/>");
  fake_.SetRules({Rule("ios --udid 00008030-0000 image auto *", Out("no image", 1)),
                  Rule("ios --udid 00008030-0000 image list", Out("[]"))});
  auto st = Mount("00008030-0000");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "mount developer image: exit status 1");
  auto failed = log_.Entries("ios: libimobiledevice mount attempt failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].contains("error"));
}

}  // namespace
}  // namespace corvalt::client::ios
