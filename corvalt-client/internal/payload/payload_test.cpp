#include "corvalt-client/internal/payload/payload.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/os/file.h"
#include "foundation/os/write_file.h"
#include "testing/support/run_program.h"

namespace corvalt::client::payload {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<devices::Registry> Devices() {
  auto r = devices::NewRegistry();
  r->Upsert({.UniqueID = "ios-1", .OSName = "IOS"});
  r->Upsert({.UniqueID = "and-1", .OSName = "ANDROID"});
  r->Upsert({.UniqueID = "ios-lower", .OSName = "ios"});
  return r;
}

TEST(BuildTest, MembersFollowTheSources) {
  auto reg = Devices();
  struct Case {
    const char* name;
    std::string udid;
    Sources src;
    std::string want;
  };
  const Case cases[] = {
      {"web run with Appium up",
       "",
       {.Registry = reg, .AppiumURL = "http://127.0.0.1:4723"},
       R"({"appium_url":"http://127.0.0.1:4723","adb":{"host":"127.0.0.1","port":5037}})"},
      {"Appium without a port yet", "", {.Registry = reg}, "{}"},
      {"iOS device without WebDriverAgent",
       "ios-1",
       {.Registry = reg},
       R"({"device_udid":"ios-1","ios":{}})"},
      {"iOS device with everything",
       "ios-1",
       {.Registry = reg,
        .WdaURL = "http://127.0.0.1:8100",
        .MjpegPort = 9100,
        .IOSSupervisionP12Path = "/certs/s.p12",
        .IOSSupervisionP12Password = "pw"},
       R"({"device_udid":"ios-1","ios":{"wda_port":8100,"mjpeg_port":9100,)"
       R"("supervision_p12_path":"/certs/s.p12","supervision_p12_password":"pw"}})"},
      {"Android device never gets ios",
       "and-1",
       {.Registry = reg, .WdaURL = "http://127.0.0.1:8100", .IOSSupervisionP12Path = "/s.p12"},
       R"({"device_udid":"and-1"})"},
      {"OS name compared exactly",
       "ios-lower",
       {.Registry = reg},
       R"({"device_udid":"ios-lower"})"},
      {"unknown device", "nobody", {.Registry = reg}, R"({"device_udid":"nobody"})"},
      {"no registry", "ios-1", {}, R"({"device_udid":"ios-1"})"},
      {"WINDOWS_ADVANCED run",
       "",
       {.TarnwickHost = "127.0.0.1", .TarnwickPort = 4725},
       R"({"windows":{"tarnwick":{"host":"127.0.0.1","port":4725}}})"},
      {"WINDOWS run",
       "",
       {.WinAppDriverURL = "http://127.0.0.1:4724"},
       R"({"windows":{"winappdriver_url":"http://127.0.0.1:4724"}})"},
      {"all in table order",
       "ios-1",
       {.Registry = reg,
        .AppiumURL = "http://127.0.0.1:1",
        .AssetProxyURL = "http://assets",
        .APISidecarURL = "http://127.0.0.1:2",
        .WinAppDriverURL = "http://127.0.0.1:3",
        .TarnwickHost = "127.0.0.1",
        .TarnwickPort = 4,
        .NuvoURL = "http://nuvo"},
       R"({"appium_url":"http://127.0.0.1:1","adb":{"host":"127.0.0.1","port":5037},)"
       R"("device_udid":"ios-1","ios":{},"windows":{"winappdriver_url":"http://127.0.0.1:3",)"
       R"("tarnwick":{"host":"127.0.0.1","port":4}},"asset_proxy_url":"http://assets",)"
       R"("api_sidecar_url":"http://127.0.0.1:2","nuvo_url":"http://nuvo"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Build(c.udid, c.src).Json(), c.want);
  }
}

TEST(BuildTest, BrowserSitsBetweenIosAndWindows) {
  auto b = Build("ios-1", {.Registry = Devices(), .WinAppDriverURL = "http://w"});
  b.Browser = BrowserSpec{"Chrome", "/usr/bin/chromium", "120.0.1"};
  EXPECT_EQ(b.Json(), R"({"device_udid":"ios-1","ios":{},"browser":{"name":"Chrome",)"
                      R"("binary":"/usr/bin/chromium","version":"120.0.1"},)"
                      R"("windows":{"winappdriver_url":"http://w"}})");
}

TEST(WdaPortTest, PortOfTheUrlOrZero) {
  const std::pair<std::string, int64_t> cases[] = {
      {"http://127.0.0.1:8100", 8100},
      {"http://127.0.0.1:8100/status", 8100},
      {"http://user:pw@127.0.0.1:9000", 9000},
      {"http://[::1]:8101", 8101},
      {"http://[::1]", 0},
      {"http://127.0.0.1", 0},
      {"http://127.0.0.1:", 0},
      {"http://127.0.0.1:81x", 0},
      {"127.0.0.1:8100", 0},
      {"not a url", 0},
      {"", 0},
  };
  for (const auto& [url, port] : cases) EXPECT_EQ(WdaPort(url), port) << url;
}

TEST(InjectTest, TopLevelSortedNestedKeptCompact) {
  SharedResources empty;
  SharedResources appium{.AppiumURL = "http://127.0.0.1:4723", .ADB = ADBEndpoint{}};
  struct Case {
    const char* name;
    std::string raw;
    const SharedResources* block;
    std::string want;
  };
  const Case cases[] = {
      {"members b, a{y,x}", "{\"b\": 2, \"a\": {\"y\": 1, \"x\": [ true ]}}", &empty,
       R"({"a":{"y":1,"x":[true]},"b":2,"shared_resources":{}})"},
      {"number text kept", R"({"n":[1.0,1e3,9223372036854775807,-0.0,1E-7]})", &empty,
       R"({"n":[1.0,1e3,9223372036854775807,-0.0,1E-7],"shared_resources":{}})"},
      {"HTML characters and line separators escaped",
       "{\"s\":\"<a href='x'>&</a>\xE2\x80\xA8\xE2\x80\xA9\",\"t\":\"\\u2028\"}", &empty,
       R"({"s":"\u003ca href='x'\u003e\u0026\u003c/a\u003e\u2028\u2029",)"
       R"("shared_resources":{},"t":"\u2028"})"},
      {"byte order of keys", R"({"a":0,"_":1,"Z":2,"shared_resources_x":3,"sharedA":4})", &empty,
       R"({"Z":2,"_":1,"a":0,"sharedA":4,"shared_resources":{},"shared_resources_x":3})"},
      {"existing block replaced, not merged",
       R"({"z":0,"shared_resources":{"device_udid":"old","nuvo_url":"x"}})", &appium,
       R"({"shared_resources":{"appium_url":"http://127.0.0.1:4723",)"
       R"("adb":{"host":"127.0.0.1","port":5037}},"z":0})"},
      {"duplicate keys: the last wins", R"({"k":1,"k":2})", &empty,
       R"({"k":2,"shared_resources":{}})"},
      {"empty object", "{}", &empty, R"({"shared_resources":{}})"},
      {"array unchanged", "[1, {\"b\":1,\"a\":2}]", &appium, "[1, {\"b\":1,\"a\":2}]"},
      {"null unchanged", "null", &appium, "null"},
      {"not JSON unchanged", "{\"a\":", &appium, "{\"a\":"},
      {"string unchanged", "\"x\"", &appium, "\"x\""},
      {"empty unchanged", "", &appium, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InjectSharedResources(c.raw, *c.block), c.want);
  }
}

TEST(ApplyTest, SettingsEditsSortTheEditedObject) {
  struct Case {
    const char* name;
    std::string raw;
    Edits edits;
    std::string want;
  };
  const Case cases[] = {
      {"envSettings edited in place",
       R"({"envSettings":{"z":1,"browser":"GoogleChrome","browserVersion":"old"},"id":1})",
       {.EnvSettings = {{"browserVersion", "120.0"}}},
       R"({"envSettings":{"browser":"GoogleChrome","browserVersion":"120.0","z":1},"id":1})"},
      {"webDriverSettings created",
       R"({"id":1})",
       {.WebDriverSettings = {{"webDriverServerUrl", "http://127.0.0.1:4723"}}},
       R"({"id":1,"webDriverSettings":{"webDriverServerUrl":"http://127.0.0.1:4723"}})"},
      {"non-object member replaced",
       R"({"envSettings":"text","webDriverSettings":null})",
       {.EnvSettings = {{"b", "1"}, {"a", "<2>"}}, .WebDriverSettings = {{"u", "v"}}},
       R"({"envSettings":{"a":"\u003c2\u003e","b":"1"},"webDriverSettings":{"u":"v"}})"},
      {"nested values inside settings keep their text",
       R"({"envSettings":{"caps":{"y":1.50,"x":2},"a":"x"}})",
       {.EnvSettings = {{"b", "y"}}},
       R"({"envSettings":{"a":"x","b":"y","caps":{"y":1.50,"x":2}}})"},
      {"no edits only sorts", R"({"b":1,"a":2})", {}, R"({"a":2,"b":1})"},
      {"array untouched",
       R"([{"envSettings":{}}])",
       {.EnvSettings = {{"a", "b"}}},
       R"([{"envSettings":{}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Apply(c.raw, c.edits), c.want);
  }
}

TEST(WriteRawTest, WritesPrivatelyThroughATemporaryFile) {
  testing::TempDir dir;
  fs::path target = dir.Join("run.json");
  ASSERT_TRUE(WriteRaw(target, "old"));
  ASSERT_TRUE(WriteRaw(target, R"({"a":1})"));
  EXPECT_EQ(*os::ReadFile(target, 1024), R"({"a":1})");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir.Join("run.json.tmp")));
}

// A link left at the temporary file's name is replaced, never written through.
TEST(WriteRawTest, ALinkAtTheTemporaryNameIsNeverWrittenThrough) {
  testing::TempDir dir;
  const fs::path target = dir.Join("run.json");
  const fs::path victim = dir.Join("victim");
  ASSERT_TRUE(os::WriteFileAtomic(victim, "keep", fs::perms(0644)));
  fs::create_symlink(victim, dir.Join("run.json.tmp"));
  ASSERT_TRUE(WriteRaw(target, R"({"a":1})"));
  EXPECT_EQ(*os::ReadFile(victim, 1024), "keep");
  EXPECT_EQ(*os::ReadFile(target, 1024), R"({"a":1})");
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST(WriteRawTest, FailedRenameLeavesTheTemporaryFile) {
  testing::TempDir dir;
  fs::path target = dir.Join("busy");
  fs::create_directories(target / "child");  // a folder with contents cannot be replaced
  auto st = WriteRaw(target, "{}");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("rename"), std::string::npos) << st.error().Message();
  EXPECT_EQ(*os::ReadFile(dir.Join("busy.tmp"), 1024), "{}");
}

TEST(WriteRawTest, MissingFolderIsAnError) {
  testing::TempDir dir;
  EXPECT_FALSE(WriteRaw(dir.Join("no/such/folder/run.json"), "{}"));
  EXPECT_FALSE(fs::exists(dir.Join("no")));
}

}  // namespace
}  // namespace corvalt::client::payload
