/*
 * Checks the adb parsers, the device names, the Bridge and the Listener, mostly against a fake adb
 * program and once against a real one. FakeAdb owns a folder whose files set the fake program's
 * answers and failures, and reads back the calls it recorded. Pauses runs the listener's timer on
 * a manual clock: a test ends one pause and waits for the next, which shows that the poll between
 * them is done. The listener fixture joins both to a registry whose hooks are kept as event
 * strings. FAKE_ADB_DIR, PATH and the working folder belong to the whole process, so these tests
 * must not run side by side in one process.
 */
#include "corvalt-client/internal/android/android.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "foundation/json/json.h"
#include "foundation/os/process.h"
#include "testing/support/captured_log.h"
#include "testing/support/ports.h"
#include "testing/support/run_program.h"

namespace corvalt::client::android {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tests compare the whole text, so the order of the members and the absence of empty ones are
// checked too.
std::string ToJson(const devices::Device& d) {
  json::Writer w;
  d.WriteJson(w);
  return *w.Finish();
}

// ---- parsers ----

TEST(ParseDevicesTest, Table) {
  struct Case {
    std::string name;
    std::string out;
    std::vector<DeviceEntry> want;
  };
  // The header has several words itself: a parser that merely split lines at white space would
  // report a device "List" in state "of". Tabs and runs of spaces both separate fields, and those
  // after the second are dropped.
  std::vector<Case> cases = {
      {"header, blank line, one device",
       "List of devices attached\n\nemulator-5554\tdevice\n",
       {{"emulator-5554", "device"}}},
      {"carriage returns and extra fields",
       "List of devices attached\r\nR58M\tunauthorized usb:1-1 transport_id:3\r\n"
       "0123abc   offline\r\n\r\n",
       {{"R58M", "unauthorized"}, {"0123abc", "offline"}}},
      {"a line of one field is skipped", "lonely\nA device\n", {{"A", "device"}}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDevices(c.out), c.want) << c.name;
  }
}

TEST(ParseScreenSizeTest, Table) {
  struct Case {
    std::string out;
    // Without a value, parsing has to fail.
    std::optional<ScreenSize> want;
  };
  // A good override replaces the physical size, while an unreadable one leaves 1080x2400 standing.
  // Blanks around the numbers are accepted, but a size of 0x0 counts as no size.
  std::vector<Case> cases = {
      {"Physical size: 1080x2400\n", ScreenSize{1080, 2400}},
      {"Physical size: 1080x2400\nOverride size: 720x1600\n", ScreenSize{720, 1600}},
      {"Physical size: 1080x2400\r\nOverride size: bad\r\n", ScreenSize{1080, 2400}},
      {"Physical size:  1440 x 3120 \n", ScreenSize{1440, 3120}},
      {"nothing here\n", std::nullopt},
      {"Physical size: 0x0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseScreenSize(c.out);
    if (c.want) {
      ASSERT_TRUE(got) << c.out;
      EXPECT_EQ(*got, *c.want) << c.out;
    } else {
      ASSERT_FALSE(got) << c.out;
    }
  }
  // The message quotes the output with its line break escaped, so the error stays on one line.
  EXPECT_EQ(ParseScreenSize("no size\n").error().Message(),
            "could not parse screen size from \"no size\\n\"");
}

TEST(ParseVersionNameTest, FirstVersionNameLineWins) {
  EXPECT_EQ(ParseVersionName("Packages:\n  Package [com.android.chrome]\n"
                             "    versionCode=1\n    versionName=120.0.6099.43 \n"
                             "    versionName=99.0\n"),
            "120.0.6099.43");
  // A package that is not installed gives an empty version, not an error.
  EXPECT_EQ(ParseVersionName("Unable to find package: org.mozilla.fenix\n"), "");
}

TEST(NamesTest, PhysicalNames) {
  struct Case {
    std::string manufacturer, model, want;
  };
  // "ONEPLUS A6003" cleans to "oneplus_a6003", which begins with "oneplus", so the manufacturer is
  // left out. In "Ωmega Φ+1" the space and the plus each become "_", giving "ωmega_φ_1". A hyphen
  // inside a model is replaced as well, as "sm_g991b" shows, while the udid is appended as it
  // stands.
  std::vector<Case> cases = {
      {"Google", "Pixel 7", "google-pixel_7-R58M"},
      {"OnePlus", "ONEPLUS A6003", "oneplus_a6003-R58M"},
      {"", "", "R58M"},
      {"samsung", "", "samsung-R58M"},
      {"", "SM-G991B", "sm_g991b-R58M"},
      // Letters of any script are kept and lower-cased; other signs become "_".
      {"ÜBER", "Ωmega Φ+1", "über-ωmega_φ_1-R58M"},
      {"Xiaomi", "Redmi Note 8", "xiaomi-redmi_note_8-R58M"},
      // Decimal digits of any script are kept; vowel signs (combining marks) and
      // letter-numbers such as Roman numerals are neither letters nor decimal digits.
      {"Lava", "Agni \u0665\u0666", "lava-agni_\u0665\u0666-R58M"},
      {"\u0915\u093E\u0930", "X\u2163", "\u0915_\u0930-x_-R58M"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PhysicalName(c.manufacturer, c.model, "R58M"), c.want) << c.model;
  }
  // Bytes that are not UTF-8 are no letters.
  EXPECT_EQ(CleanNamePart("a\xff"
                          "b"),
            "a_b");
}

TEST(NamesTest, BrowserSummary) {
  // An empty list has a word of its own, so a log entry never shows a blank value for it.
  EXPECT_EQ(BrowserSummary({}), "none");
  EXPECT_EQ(BrowserSummary(
                {{.Name = "Chrome", .Version = "120.0"}, {.Name = "Firefox", .Version = "121.1"}}),
            "Chrome=120.0,Firefox=121.1");
}

// ---- bridge ----

TEST(NewBridgeTest, Resolution) {
  testing::TempDir tmp;
  std::string exe = tmp.Join("adb-exe");
  // The unnamed stream closes at the end of the statement, so the text is on disk before the file
  // is used.
  std::ofstream(exe) << "#!/bin/sh\n";
  fs::permissions(exe, fs::perms::owner_all);
  std::string plain = tmp.Join("adb-plain");
  // Exists but has no execute permission, which makes it one of the bad paths below.
  std::ofstream(plain) << "x";
  // The folder of the default path is there, but adb is not yet: the default fails first and works
  // once the copy is in place.
  fs::create_directories(tmp.Join("root/android/platform-tools"));

  auto ok = NewBridge(tmp.path(), exe);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Program(), exe);

  // A missing file, a file that is not executable and a folder all give the same error, with the
  // path that was tried in its message.
  for (const auto& bad : {tmp.Join("missing"), plain, tmp.Join("root")}) {
    auto got = NewBridge(tmp.path(), bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Is(kErrAdbNotFound));
    EXPECT_EQ(got.error().Message(), "adb binary not found at " + bad);
  }
  // The default is the install root's copy.
  auto def = NewBridge(tmp.Join("root"), "");
  ASSERT_FALSE(def);
  EXPECT_EQ(def.error().Message(),
            "adb binary not found at " + tmp.Join("root") + "/android/platform-tools/adb");
  // The copy takes over the permissions too, so it is executable without a further step.
  fs::copy_file(exe, tmp.Join("root/android/platform-tools/adb"));
  ASSERT_TRUE(NewBridge(tmp.Join("root"), ""));

  // A bare name is looked up on PATH and kept as the absolute path found.
  auto sh = NewBridge(tmp.path(), "sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ((*sh)->Program(), os::LookPath("sh"));
  EXPECT_EQ((*sh)->Program().front(), '/');
  EXPECT_FALSE(NewBridge(tmp.path(), "no-such-adb-program-here"));
}

// An "adb" left in the working folder is neither found through an empty or relative PATH
// folder nor run in place of the one an absolute folder holds.
TEST(NewBridgeTest, NeverTakesAdbFromTheWorkingFolder) {
  testing::TempDir tmp;
  // The working folder and PATH are process-wide; both are noted here and put back after the
  // cases.
  const fs::path cwd = fs::current_path();
  const fs::path planted_dir = tmp / "work";
  const fs::path bin = tmp / "bin";
  fs::create_directories(planted_dir);
  fs::create_directories(bin);
  // The planted adb creates this file when it runs, so its absence at the end shows that it was
  // never started.
  const fs::path ran = tmp / "planted-ran";
  std::ofstream(planted_dir / "adb") << "#!/bin/sh\ntouch " << ran.string() << "\n";
  fs::permissions(planted_dir / "adb", fs::perms::owner_all);
  std::ofstream(bin / "adb") << "#!/bin/sh\necho real-adb\n";
  fs::permissions(bin / "adb", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  fs::current_path(planted_dir);
  // A leading ":" is an empty entry, which by POSIX custom means the working folder. When the
  // absolute folder follows, the search has to pass over the entries before it and go on; with
  // relative entries alone it has to find nothing.
  struct Case {
    std::string path;
    bool found;
  } cases[] = {
      {".:" + bin.string(), true},
      {":" + bin.string(), true},
      {"work/..:work:" + bin.string(), true},
      {".", false},
      {"work", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ::setenv("PATH", c.path.c_str(), 1);
    auto bridge = NewBridge(tmp.path(), "adb");
    ASSERT_EQ(bridge.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ((*bridge)->Program(), (bin / "adb").string());
    // Runs while the planted folder is still the working folder, so the output shows which of the
    // two programs was really started.
    auto out = (*bridge)->Run(Context::Background(), std::chrono::seconds(30), {"version"});
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, "real-adb\n");
  }
  ::setenv("PATH", saved.c_str(), 1);
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(ran));
}

// A fixture folder for testing/fakes/adb/fake-adb.
class FakeAdb {
 public:
  // The fake program inherits this variable from the test process and finds its fixture folder
  // through it. The destructor clears it, so two FakeAdb objects must not overlap.
  FakeAdb() {
    ::setenv("FAKE_ADB_DIR", dir_.path().c_str(), 1);
    bridge_ = std::make_shared<Bridge>(testing::SourcePath("testing/fakes/adb/fake-adb"));
  }
  ~FakeAdb() { ::unsetenv("FAKE_ADB_DIR"); }

  // Creates missing folders and replaces an existing file, so a test can change an answer between
  // two polls.
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_.path()) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Removing a file that is not there is no error, so ClearCalls also works before the first call.
  void Delete(const std::string& rel) { fs::remove(fs::path(dir_.path()) / rel); }
  // An empty argument leaves only the header: a successful list without devices, unlike the
  // failure that "devices.fail" causes.
  void Devices(const std::string& lines) { Write("devices", "List of devices attached\n" + lines); }
  void Prop(const std::string& udid, const std::string& name, const std::string& value) {
    Write(udid + "/props/" + name, value + "\n");
  }
  // An online device with the usual properties.
  void Phone(const std::string& udid, const std::string& manufacturer, const std::string& model) {
    Prop(udid, "ro.build.version.release", "14");
    Prop(udid, "ro.build.version.sdk", "34");
    Prop(udid, "ro.product.model", model);
    Prop(udid, "ro.product.cpu.abi", "arm64-v8a");
    Prop(udid, "ro.product.manufacturer", manufacturer);
  }
  // One line for each run of the fake adb, in order, with its arguments joined by spaces. Without
  // a recorded call the file is missing and the list is empty.
  std::vector<std::string> Calls() {
    std::ifstream in(dir_.path() + "/calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int CallsStartingWith(std::string_view prefix) {
    int n = 0;
    // rfind with position 0 can match only at the start, so a prefix found later in the line does
    // not count.
    for (const auto& c : Calls()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  void ClearCalls() { Delete("calls"); }
  const std::shared_ptr<Bridge>& bridge() const { return bridge_; }

 private:
  testing::TempDir dir_;
  std::shared_ptr<Bridge> bridge_;
};

TEST(BridgeTest, CommandsAndTheirFailures) {
  FakeAdb adb;
  auto ctx = Context::Background();
  // Blanks on both sides and a carriage return, with the line break Prop adds; all of them have to
  // go.
  adb.Prop("R58M", "ro.product.model", "  Pixel 7 \r");
  auto model = adb.bridge()->GetProp(ctx, "R58M", "ro.product.model");
  ASSERT_TRUE(model);
  EXPECT_EQ(*model, "Pixel 7");

  auto missing = adb.bridge()->GetProp(ctx, "R58M", "ro.product.brand");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "adb -s R58M shell getprop ro.product.brand: exit status 1");

  // The file's presence makes the command fail; its content does not matter.
  adb.Write("devices.fail", "");
  auto devs = adb.bridge()->Devices(ctx);
  ASSERT_FALSE(devs);
  EXPECT_EQ(devs.error().Message(), "adb devices: exit status 1");

  // A program that cannot be started is reported under the same "adb <args>: " prefix. The rest is
  // the system's own wording, so only the prefix is compared.
  auto none = Bridge("/no/such/adb").Devices(ctx);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message(), HasSubstr("adb devices: "));

  // Failed commands are recorded too. The Bridge with the missing program leaves no line, since
  // nothing ran.
  EXPECT_THAT(adb.Calls(), ElementsAre("-s R58M shell getprop ro.product.model",
                                       "-s R58M shell getprop ro.product.brand", "devices"));
}

TEST(BridgeTest, AHangingAdbIsKilledAtItsLimit) {
  FakeAdb adb;
  adb.Devices("");
  // The fake adb would sleep for 30 s against a limit of 200 ms. The bound of 20 s below is wide
  // enough for a slow machine and still tells a kill from a sleep that ran its course.
  adb.Write("devices.sleep", "30");
  auto start = SteadyClock::now();
  auto got = adb.bridge()->Run(Context::Background(), 200ms, {"devices"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "adb devices: context deadline exceeded");
  EXPECT_LT(SteadyClock::now() - start, 20s);

  // The caller's end ends the command as well.
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // The limit is 30 s here, so the cancel after 100 ms is what ends the command, and the message
  // says "canceled" instead of "deadline exceeded".
  auto got2 = adb.bridge()->Run(ctx, 30s, {"devices"});
  canceller.join();
  ASSERT_FALSE(got2);
  EXPECT_EQ(got2.error().Message(), "adb devices: context canceled");
}

TEST(BridgeTest, OutputPastTheBoundFailsTheCommand) {
  struct Case {
    std::string name;
    std::string script;
    bool too_large;
  };
  // 8 << 20 is 8388608 bytes. Exactly that many pass; one more fails the command even though adb
  // exits with 0.
  const std::string bound = std::to_string(kMaxOutput);
  const std::vector<Case> cases = {
      {"at the bound", "head -c " + bound + " /dev/zero", false},
      {"one byte past, then a clean exit", "head -c " + bound + " /dev/zero; printf x", true},
      // An adb that never stops writing is stopped at the bound, long before its limit.
      {"endless", "exec yes", true},
  };
  testing::TempDir dir;
  const fs::path adb = fs::path(dir.path()) / "adb";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the same program file, which is why the permissions are set again on
    // every turn.
    std::ofstream(adb) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(adb, fs::perms(0755));
    // Ten minutes, so that the endless case is ended by the bound and not by the time limit.
    auto got = Bridge(adb.string()).Run(Context::Background(), 10min, {"devices"});
    if (c.too_large) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(os::kErrOutputTooLarge));
      EXPECT_EQ(got.error().Message(),
                "adb devices: output too large: more than " + bound + " bytes");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->size(), kMaxOutput);
    }
  }
}

TEST(BridgeTest, BrowsersInTableOrderWithFirefoxFallback) {
  FakeAdb adb;
  auto ctx = Context::Background();
  // With no package present each query fails, and the result is an empty list rather than an
  // error.
  EXPECT_TRUE(adb.bridge()->Browsers(ctx, "R58M").empty());

  // Firefox is written first on purpose: the list must still begin with Chrome.
  adb.Write("R58M/packages/org.mozilla.firefox", "  versionName=121.1.0\n");
  adb.Write("R58M/packages/com.android.chrome", "Packages:\n    versionName=120.0.6099.43\n");
  auto list = adb.bridge()->Browsers(ctx, "R58M");
  ASSERT_EQ(list.size(), 2u);
  // MajorVersion is the number before the first dot, 120 for "120.0.6099.43". Arch is 64 although
  // this device has no abi property.
  EXPECT_EQ(list[0],
            (devices::Browser{
                .Name = "Chrome", .Version = "120.0.6099.43", .Arch = 64, .MajorVersion = 120}));
  EXPECT_EQ(
      list[1],
      (devices::Browser{.Name = "Firefox", .Version = "121.1.0", .Arch = 64, .MajorVersion = 121}));

  // Fenix wins when it is there: the fallback package is not asked.
  adb.Write("R58M/packages/org.mozilla.fenix", "versionName=nightly\n");
  // Cleared so that the count below covers only the second Browsers call.
  adb.ClearCalls();
  list = adb.bridge()->Browsers(ctx, "R58M");
  ASSERT_EQ(list.size(), 2u);
  // A version without a leading number keeps its text, gets the major version 0 and still counts
  // as found, so the fallback package is not queried.
  EXPECT_EQ(list[1].Version, "nightly");
  EXPECT_EQ(list[1].MajorVersion, 0);
  EXPECT_EQ(adb.CallsStartingWith("-s R58M shell dumpsys package org.mozilla.firefox"), 0);
}

// ---- listener ----

// The listener's pauses, ended one at a time by the test through the clock of its timer.
class Pauses {
 public:
  // Counts pauses since the clock was made, not further ones: after two polls the number to wait
  // for is 2.
  bool AwaitPauses(size_t n) { return clock_->AwaitWaits(n); }
  // Ends the current pause and returns once the next poll is done.
  bool Step() {
    // The pauses are read before the clock moves. With one pause of 3 s asked for, the clock goes
    // 3 s ahead and the wait is for a count of 2. Read afterwards, the list might already hold the
    // new pause, and the wait would be for one too many.
    const auto asked = Asked();
    clock_->Advance(asked.empty() ? std::chrono::nanoseconds(0) : asked.back());
    return AwaitPauses(asked.size() + 1);
  }
  std::vector<std::chrono::nanoseconds> Asked() { return clock_->Waits(); }
  ListenerOptions Options() { return {.timer = timer_}; }

 private:
  // Has to be declared before timer_, whose initialiser uses it.
  std::shared_ptr<lifecycle::ManualClock> clock_ = std::make_shared<lifecycle::ManualClock>();
  std::shared_ptr<lifecycle::Timer> timer_ = std::make_shared<lifecycle::Timer>(clock_);
};

class AndroidListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = devices::NewRegistry();
    // The hooks are in place before the listener exists, so no event is missed. They take the lock
    // because polls run on a task of their own while the test reads the list.
    registry_->OnDeviceAdded([this](const devices::Device& d) {
      std::lock_guard lock(mu_);
      events_.push_back("added " + d.UniqueID);
    });
    registry_->OnDeviceRemoved([this](const devices::Device& d) {
      std::lock_guard lock(mu_);
      events_.push_back("removed " + d.UniqueID);
    });
    registry_->OnChange([this] {
      std::lock_guard lock(mu_);
      events_.push_back("changed");
    });
    listener_ = std::make_shared<Listener>(adb_.bridge(), registry_, log_.logger, progress_,
                                           pauses_.Options());
  }
  // The hooks use mu_ and events_, which are destroyed before listener_, so the listener has to be
  // stopped before the fixture goes away.
  void TearDown() override { Stop(); }

  void Start() {
    ASSERT_TRUE(listener_->Start(Context::Background()));
    // Set before the wait, so that TearDown stops the listener even when the first poll never
    // ends.
    started_ = true;
    // The first pause is asked for after the first poll, so a test can look at its results as soon
    // as Start returns.
    ASSERT_TRUE(pauses_.AwaitPauses(1));
  }
  void Stop() {
    // Lets a test stop the listener itself without TearDown stopping it a second time.
    if (!started_) return;
    started_ = false;
    auto [ctx, cancel] = Context::Background().WithTimeout(10s);
    EXPECT_TRUE(listener_->Stop(ctx));
    cancel();
  }
  std::vector<std::string> TakeEvents() {
    std::lock_guard lock(mu_);
    // Empties the list as it reads it, so each check sees only the events since the one before.
    return std::exchange(events_, {});
  }
  std::string ScanState() {
    for (const auto& t : progress_->Snapshot().tasks) {
      if (t.name == lifecycle::kAndroidDeviceScan) return t.state;
    }
    // A task the tracker does not list shows up as a failed comparison.
    return "?";
  }

  FakeAdb adb_;
  testing::CapturedLog log_;
  std::shared_ptr<lifecycle::Tracker> progress_ = std::make_shared<lifecycle::Tracker>();
  Pauses pauses_;
  std::shared_ptr<devices::Registry> registry_;
  std::shared_ptr<Listener> listener_;
  bool started_ = false;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(AndroidListenerTest, DescribesEachKindOfDevice) {
  adb_.Devices(
      "emulator-5554\tdevice\nemulator-5556\tdevice\nemulator-5558\tdevice\n"
      "R58M\tdevice\nP7\tdevice\nBARE\tdevice\n");
  // An emulator with its avd name, one with the older property, one without either.
  adb_.Phone("emulator-5554", "Google", "sdk_gphone64_x86_64");
  adb_.Prop("emulator-5554", "ro.boot.qemu.avd_name", "Pixel_7_API_34");
  adb_.Write("emulator-5554/wm-size", "Physical size: 1080x2400\nOverride size: 720x1600\n");
  adb_.Write("emulator-5554/packages/com.android.chrome", "    versionName=113.0.5672.136\n");
  adb_.Write("emulator-5554/packages/org.mozilla.firefox", "    versionName=125.2.0\n");
  adb_.Prop("emulator-5556", "ro.kernel.qemu.avd_name", "Old_AVD");
  // Empty here and without the older property, so the name falls back to the bare udid.
  adb_.Prop("emulator-5558", "ro.boot.qemu.avd_name", "");
  adb_.Phone("R58M", "OnePlus", "ONEPLUS A6003");
  adb_.Phone("P7", "Google", "Pixel 7");
  Start();
  EXPECT_EQ(ScanState(), "completed");

  auto emu = registry_->Get("emulator-5554");
  ASSERT_TRUE(emu);
  // The name joins the avd name and the udid. The override size 720x1600 is reported, not the
  // physical 1080x2400, and the Firefox entry comes from the fallback package.
  EXPECT_EQ(ToJson(*emu),
            R"({"uniqueId":"emulator-5554","name":"Pixel_7_API_34 [emulator-5554]",)"
            R"("osName":"ANDROID","osVersion":"14","apiLevel":"34",)"
            R"("productModel":"sdk_gphone64_x86_64","abi":"arm64-v8a","isEmulator":true,)"
            R"("isOnline":true,"isInitialised":true,"screenWidth":720,"screenHeight":1600,)"
            R"("browserList":[{"name":"Chrome","version":"113.0.5672.136","arch":64,)"
            R"("majorVersion":113},{"name":"Firefox","version":"125.2.0","arch":64,)"
            R"("majorVersion":125}]})");
  EXPECT_EQ(registry_->Get("emulator-5556")->Name, "Old_AVD [emulator-5556]");
  EXPECT_EQ(registry_->Get("emulator-5558")->Name, "emulator-5558");
  EXPECT_EQ(registry_->Get("R58M")->Name, "oneplus_a6003-R58M");
  EXPECT_EQ(registry_->Get("P7")->Name, "google-pixel_7-P7");
  // Every property failed: the device is still registered, with what could be read.
  auto bare = registry_->Get("BARE");
  ASSERT_TRUE(bare);
  // Properties that could not be read leave their members out, except "osVersion", which stays as
  // an empty string.
  EXPECT_EQ(ToJson(*bare), R"({"uniqueId":"BARE","name":"BARE","osName":"ANDROID","osVersion":"",)"
                           R"("isEmulator":false,"isOnline":true,"isInitialised":true})");

  auto upserted = log_.Entries("android device upserted");
  ASSERT_EQ(upserted.size(), 6u);
  // The entries are searched rather than taken by position; this flag keeps the loop from passing
  // when none matches.
  bool seen = false;
  for (const auto& e : upserted) {
    if (e["udid"] != "emulator-5554") continue;
    seen = true;
    EXPECT_EQ(e["state"], "device");
    EXPECT_EQ(e["model"], "sdk_gphone64_x86_64");
    EXPECT_EQ(e["browsers"], "Chrome=113.0.5672.136,Firefox=125.2.0");
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(adb_.CallsStartingWith("start-server"), 1);
  // The listener asks for its real interval of 3 s; only the manual clock makes it short.
  EXPECT_EQ(pauses_.Asked()[0], kPollInterval);
}

TEST_F(AndroidListenerTest, StateChangesRemovalsAndFailedPolls) {
  adb_.Devices("R58M\tunauthorized\n");
  adb_.Phone("R58M", "Google", "Pixel 7");
  Start();
  auto d = registry_->Get("R58M");
  ASSERT_TRUE(d);
  // A device that is not online is registered with its state word as the error. Nothing is asked
  // of it, as the absence of "-s" calls confirms.
  EXPECT_EQ(ToJson(*d),
            R"({"uniqueId":"R58M","name":"","osName":"ANDROID","osVersion":"",)"
            R"("isEmulator":false,"isOnline":false,"isInitialised":false,"error":"unauthorized"})");
  EXPECT_EQ(adb_.CallsStartingWith("-s"), 0);
  EXPECT_THAT(TakeEvents(), ElementsAre("added R58M", "changed"));

  // Authorised: described now, a change of a known device (no added hooks).
  adb_.Devices("R58M\tdevice\n");
  ASSERT_TRUE(pauses_.Step());
  EXPECT_EQ(registry_->Get("R58M")->Name, "google-pixel_7-R58M");
  EXPECT_TRUE(registry_->Get("R58M")->IsOnline);
  EXPECT_THAT(TakeEvents(), ElementsAre("changed"));

  // Unchanged polls describe nothing again.
  adb_.ClearCalls();
  ASSERT_TRUE(pauses_.Step());
  ASSERT_TRUE(pauses_.Step());
  // A poll that finds no change costs a single adb command.
  EXPECT_THAT(adb_.Calls(), ElementsAre("devices", "devices"));
  EXPECT_TRUE(TakeEvents().empty());

  // A failed poll keeps the registry as it is.
  adb_.Write("devices.fail", "");
  adb_.Devices("");
  ASSERT_TRUE(pauses_.Step());
  EXPECT_TRUE(registry_->Get("R58M"));
  EXPECT_EQ(log_.Count("adb devices failed"), 1u);
  EXPECT_EQ(log_.Entries("adb devices failed")[0]["error"], "adb devices: exit status 1");

  // The next successful poll without it removes it.
  adb_.Delete("devices.fail");
  // Now the same empty list is read successfully, and only that removes the device.
  ASSERT_TRUE(pauses_.Step());
  EXPECT_FALSE(registry_->Get("R58M"));
  EXPECT_THAT(TakeEvents(), ElementsAre("removed R58M", "changed"));
  EXPECT_EQ(log_.Count("android device removed"), 1u);

  // Back again: added anew and described.
  adb_.Devices("R58M\tdevice\n");
  ASSERT_TRUE(pauses_.Step());
  EXPECT_EQ(registry_->Get("R58M")->Name, "google-pixel_7-R58M");
  // After a removal the device counts as new, so the added hook runs again, unlike the change of
  // state above.
  EXPECT_THAT(TakeEvents(), ElementsAre("added R58M", "changed"));
}

TEST_F(AndroidListenerTest, ADeviceRemovedBehindTheListenersBackIsDescribedAgain) {
  adb_.Devices("R58M\tdevice\n");
  adb_.Phone("R58M", "Google", "Pixel 7");
  Start();
  // adb's list stays the same, so comparing it with the previous poll would show nothing to do.
  // The device comes back only because the listener also notices that the registry lacks it.
  registry_->Remove("R58M");
  ASSERT_TRUE(pauses_.Step());
  EXPECT_TRUE(registry_->Get("R58M"));
}

TEST_F(AndroidListenerTest, FailingPollsLeaveTheScanInProgressAndStopEndsTheLoop) {
  adb_.Write("start-server.fail", "");
  adb_.Write("devices.fail", "");
  Start();
  ASSERT_TRUE(pauses_.Step());
  // The scan is not complete until a list has been read. Two failed polls leave it open, and the
  // third, with an empty but readable list, closes it.
  EXPECT_EQ(ScanState(), "in-progress");
  // Two polls have run: the failed server start is logged once, the failed list once for each
  // poll.
  EXPECT_EQ(log_.Count("adb start-server failed; device polls may be slow until it recovers"), 1u);
  EXPECT_EQ(log_.Count("adb devices failed"), 2u);

  adb_.Delete("devices.fail");
  adb_.Devices("");
  ASSERT_TRUE(pauses_.Step());
  EXPECT_EQ(ScanState(), "completed");
  Stop();
  EXPECT_TRUE(registry_->Snapshot().empty());
}

TEST_F(AndroidListenerTest, StoppingTheModuleRemovesNothing) {
  adb_.Devices("R58M\tdevice\n");
  Start();
  Stop();
  // Only a poll that no longer lists a device removes it; ending the module says nothing about the
  // device.
  EXPECT_TRUE(registry_->Get("R58M"));
}

// Debian's adb with a server of the test's own (never the user's default port): the server
// starts, lists nothing, the scan completes and nothing is registered. The server is ended
// afterwards.
TEST(RealAdbTest, StartServerAndAnEmptyList) {
  // The name "adb" is looked up on PATH, so the install root is not used and need not exist.
  auto bridge = NewBridge("/nonexistent", "adb");
  if (!bridge) GTEST_SKIP() << "no adb on PATH";
  int port = testing::UnusedFixedPort();
  ASSERT_NE(port, 0);
  ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(port).c_str(), 1);
  // A destructor ends the server even when an ASSERT leaves the test early. Declared before the
  // listener, it runs after the listener is gone. The variable is cleared last, because
  // kill-server without it would go to the default port and end the user's own server.
  struct KillServer {
    ~KillServer() {
      (void)testing::RunProgram({.program = "adb", .args = {"kill-server"}}, 30s);
      ::unsetenv("ANDROID_ADB_SERVER_PORT");
    }
  } kill_server;

  auto registry = devices::NewRegistry();
  auto progress = std::make_shared<lifecycle::Tracker>();
  testing::CapturedLog log;
  Pauses pauses;
  Listener listener(*bridge, registry, log.logger, progress, pauses.Options());
  ASSERT_TRUE(listener.Start(Context::Background()));
  // The first pause means that the server start and one poll are over, so stopping now cuts
  // neither short.
  ASSERT_TRUE(pauses.AwaitPauses(1));
  auto [ctx, cancel] = Context::Background().WithTimeout(10s);
  ASSERT_TRUE(listener.Stop(ctx));
  cancel();

  EXPECT_EQ(log.Count("adb start-server failed; device polls may be slow until it recovers"), 0u);
  EXPECT_EQ(log.Count("adb devices failed"), 0u);
  std::string scan;
  for (const auto& t : progress->Snapshot().tasks) {
    if (t.name == lifecycle::kAndroidDeviceScan) scan = t.state;
  }
  EXPECT_EQ(scan, "completed");
  // An empty registry together with a completed scan shows that the list was read and held
  // nothing.
  EXPECT_TRUE(registry->Snapshot().empty());
}

}  // namespace
}  // namespace corvalt::client::android
