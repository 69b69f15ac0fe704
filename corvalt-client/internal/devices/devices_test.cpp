/*
 * Tests the device records, the registry, the reservations and browser detection, the last against
 * real files in a temporary folder. Detection tests place programs there, hand Detect a made-up
 * environment through its options and compare the list it returns. Where the real probe is not
 * under test a lambda stands in for it, often noting which programs were asked; Detect then runs
 * the probes one after another on the calling thread, so the noted order can be compared exactly.
 * Tests that leave the probe unset start small shell scripts for real.
 */
#include "corvalt-client/internal/devices/devices.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace corvalt::client::devices {
namespace {

namespace fs = std::filesystem;

std::string ToJson(const Device& d) {
  json::Writer w;
  d.WriteJson(w);
  return *w.Finish();
}

// The expected text fixes the order of the keys as well as their presence. The second half sets
// some optional fields but leaves ScreenHeight at 0, so screenWidth appears without its partner.
// The browser gets a path to show that it does not reach the output.
TEST(DeviceTest, JsonLeavesOutEmptyOptionalKeys) {
  Device d{.UniqueID = "emulator-5554",
           .Name = "",
           .OSName = "ANDROID",
           .OSVersion = "",
           .Error = "unauthorized"};
  EXPECT_EQ(ToJson(d),
            R"({"uniqueId":"emulator-5554","name":"","osName":"ANDROID","osVersion":"",)"
            R"("isEmulator":false,"isOnline":false,"isInitialised":false,"error":"unauthorized"})");
  d.APILevel = "34";
  d.ScreenWidth = 1080;
  d.BrowserList = {{"Chrome", "120.0.1", 64, 120, "/never/written"}};
  EXPECT_EQ(ToJson(d),
            R"({"uniqueId":"emulator-5554","name":"","osName":"ANDROID","osVersion":"",)"
            R"("apiLevel":"34","isEmulator":false,"isOnline":false,"isInitialised":false,)"
            R"("screenWidth":1080,"error":"unauthorized","browserList":[{"name":"Chrome",)"
            R"("version":"120.0.1","arch":64,"majorVersion":120}]})");
}

// The entries named Chrome have major versions 120 and 99, so the result tells which was taken.
// Firefox stands in front of them, so returning the front entry without comparing names would fail
// as well.
TEST(DeviceTest, FindBrowserIsCaseSensitiveAndTakesTheFirst) {
  Device d{.BrowserList = {{"Firefox", "115.0", 64, 115, ""},
                           {"Chrome", "120.0", 64, 120, ""},
                           {"Chrome", "99.0", 64, 99, ""}}};
  ASSERT_TRUE(d.FindBrowser("Chrome"));
  EXPECT_EQ(d.FindBrowser("Chrome")->MajorVersion, 120);
  EXPECT_FALSE(d.FindBrowser("chrome"));
  EXPECT_FALSE(Device{}.FindBrowser("Chrome"));
}

// All callbacks append to one list, so the final comparison checks the order across the kinds of
// callback too. The five calls add 3, 0, 1, 3 and 0 entries, seven in all. "left 0" shows that the
// record is gone from the registry before its removed hooks run.
TEST(DeviceRegistryTest, HooksRunInAttachmentOrderOnlyForNewAndRemovedDevices) {
  Registry reg;
  std::vector<std::string> events;
  reg.OnDeviceAdded([&](const Device& d) { events.push_back("notify+ " + d.UniqueID); });
  reg.OnDeviceAdded([&](const Device& d) { events.push_back("coordinator+ " + d.UniqueID); });
  reg.OnDeviceRemoved([&](const Device& d) { events.push_back("notify- " + d.UniqueID); });
  reg.OnDeviceRemoved([&](const Device& d) {
    // A hook may call back into the registry: it runs outside the lock.
    events.push_back("coordinator- " + d.UniqueID + " left " +
                     std::to_string(reg.Snapshot().size()));
  });
  reg.OnChange([&] { events.push_back("changed"); });

  Device a{.UniqueID = "A", .OSName = "ANDROID"};
  EXPECT_TRUE(reg.Upsert(a));
  EXPECT_FALSE(reg.Upsert(a));  // equal record: nothing runs
  // The registry holds its own copy, so this edit is unknown to it until the next Upsert, which
  // then finds a record that differs.
  a.IsOnline = true;
  EXPECT_TRUE(reg.Upsert(a));  // known device changed: watchers only
  EXPECT_TRUE(reg.Remove("A"));
  EXPECT_FALSE(reg.Remove("A"));
  EXPECT_EQ(events, (std::vector<std::string>{"notify+ A", "coordinator+ A", "changed", "changed",
                                              "notify- A", "coordinator- A left 0", "changed"}));
}

// Four threads each add and remove 100 devices. That makes 4 x 100 = 400 added hooks and, with one
// watcher call per add and one per remove, 800 changes. The hooks and the watcher run on those
// threads, hence the atomic counters. If callbacks ran under the registry's lock, their calls back
// into it would block and the test would not end.
TEST(DeviceRegistryTest, HooksCallingBackFromManyThreadsDoNotDeadlock) {
  Registry reg;
  std::atomic<int> added{0};
  std::atomic<int> changes{0};
  reg.OnDeviceAdded([&](const Device& d) {
    // The device is still there: ids start with the thread's number, such as "2-17", and the one
    // thread that uses this id removes it only after its Upsert has returned.
    if (reg.Get(d.UniqueID)) ++added;
    reg.Upsert(d);  // an equal record: fires nothing
  });
  reg.OnDeviceRemoved([&](const Device&) { (void)reg.Snapshot(); });
  reg.OnChange([&] {
    ++changes;
    (void)reg.Snapshot();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        reg.Upsert({.UniqueID = id, .OSName = "ANDROID"});
        reg.Remove(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(added.load(), 400);
  EXPECT_EQ(changes.load(), 800);
  EXPECT_TRUE(reg.Snapshot().empty());
}

// Reservations are not counted: run-1 reserves twice, yet its single release frees the device for
// session-1. The release by session-1 before that has no effect, which the Holder check right
// after it shows.
TEST(ReservationsTest, OneHolderPerDeviceAndOnlyTheHolderReleases) {
  Reservations res;
  ASSERT_TRUE(res.Reserve("A", "run-1"));
  ASSERT_TRUE(res.Reserve("A", "run-1"));
  auto busy = res.Reserve("A", "session-1");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(kErrDeviceBusy));
  res.Release("A", "session-1");
  EXPECT_EQ(res.Holder("A"), "run-1");
  res.Release("A", "run-1");
  EXPECT_EQ(res.Holder("A"), "");
  EXPECT_TRUE(res.Reserve("A", "session-1"));
}

// Each test runs on a fixture object of its own, so env_ and probed_ start empty. The options
// built here read the one and append to the other.
class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "bin"); }

  // The script prints nothing, which is enough where the probe is replaced or the file only has to
  // exist. The permissions matter: the search on PATH passes over a file without the owner's
  // execute bit.
  void Executable(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  // The lambdas reach the fixture through this, so env_ may still be changed after the options are
  // built. Because a probe is set and versions is not, Detect uses no cache at all, and a test
  // that wants one has to add it.
  DetectOptions Options() {
    DetectOptions o;
    o.getenv = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env_.find(k);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    o.probe = [this](const std::string& program) -> Result<std::string> {
      probed_.push_back(fs::path(program).filename().string());
      // The same line answers for each program, Firefox and Edge included, so tests that need a
      // version per browser put in another probe.
      return std::string("Chromium 120.0.6099.224 built on Debian 12\n");
    };
    return o;
  }

  corvalt::testing::TempDir root_{"corvalt-detect"};
  std::map<std::string, std::string> env_;
  std::vector<std::string> probed_;
};

// CHROME without CHROME_VERSION gives an empty version and major version 0, and EDGE is set but
// empty, which counts as absent. "115.3esr" is kept whole, since values from the environment do
// not go through the search for a dotted number; its major version is still 115, the part before
// the dot. No program is asked in this mode.
TEST_F(DetectTest, ContainerBrowsersComeFromTheEnvironmentThenChromeForTesting) {
  env_ = {{"CHROME", "yes"}, {"EDGE", ""}, {"FIREFOX", "1"}, {"FIREFOX_VERSION", "115.3esr"}};
  Executable(root_ / "browsers" / "chrome_for_testing" / "chrome");
  auto list = Detect(true, root_.string(), Options());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (Browser{"Chrome", "", 64, 0, ""}));
  EXPECT_EQ((*list)[1], (Browser{"Firefox", "115.3esr", 64, 115, ""}));
  EXPECT_EQ((*list)[2].Name, "ChromeForTesting");
  EXPECT_EQ((*list)[2].Version, "");
  EXPECT_TRUE(probed_.empty());
}

// Both chromium and google-chrome lie in bin; the second wins because its name comes earlier in
// Detect's list, and chromium is not even asked. The missing folder and the empty entry at the
// front of PATH do not end the search. ChromeForTesting reads its version from the properties
// file, so just one probe is noted.
TEST_F(DetectTest, DesktopBrowsersAreFoundOnPathWithTheirVersionOutput) {
  Executable(root_ / "bin" / "chromium");
  Executable(root_ / "bin" / "google-chrome");
  env_ = {{"PATH", (root_ / "nowhere").string() + "::" + (root_ / "bin").string()}};
  Executable(root_ / "browsers" / "chrome_for_testing" / "chrome");
  std::ofstream(root_ / "browsers" / "chrome_for_testing" / "version.properties")
      << "# provisioned\nversion = 121.0.6167.85\n";
  auto list = Detect(false, root_.string(), Options());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "Chrome");
  EXPECT_EQ((*list)[0].Version, "120.0.6099.224");
  EXPECT_EQ((*list)[0].MajorVersion, 120);
  EXPECT_EQ((*list)[0].Path, (root_ / "bin" / "google-chrome").string());
  EXPECT_EQ((*list)[1], (Browser{"ChromeForTesting", "121.0.6167.85", 64, 121,
                                 (root_ / "browsers" / "chrome_for_testing" / "chrome").string()}));
  EXPECT_EQ(probed_, std::vector<std::string>{"google-chrome"});
}

// A browser program left in the working folder is never found through an empty or relative
// PATH folder (it would be run at every detection and its relative path sent on), with or
// without the cache of folders; absolute folders after such entries still serve.
TEST_F(DetectTest, NoBrowserFromTheWorkingFolder) {
  Executable(root_ / "work" / "google-chrome-stable");
  Executable(root_ / "work" / "bin" / "firefox");
  Executable(root_ / "bin" / "chromium");
  const auto cwd = fs::current_path();
  // From here "." would lead to the planted google-chrome-stable and "bin" to the planted firefox,
  // so a search that followed relative entries would list them.
  fs::current_path(root_ / "work");
  struct Case {
    std::string path;
    std::vector<std::string> want;  // "<name> <path>"
  } cases[] = {
      {".", {}},
      {"::bin:./bin", {}},
      {".:bin:" + (root_ / "bin").string(), {"Chrome " + (root_ / "bin" / "chromium").string()}},
  };
  for (const bool cached : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (cached ? " cached" : ""));
      env_ = {{"PATH", c.path}};
      probed_.clear();
      DetectOptions o = Options();
      // A new cache for each case, so nothing remembered under another PATH plays a part.
      if (cached) o.versions = NewVersionCache();
      auto list = Detect(false, "", o);
      ASSERT_TRUE(list);
      std::vector<std::string> got;
      for (const auto& b : *list) got.push_back(b.Name + " " + b.Path);
      EXPECT_EQ(got, c.want);
      // The list alone would not show a planted program that was started and then dropped, so the
      // log is checked too. With an empty log the loop has nothing to check.
      for (const auto& p : probed_) EXPECT_EQ(p, "chromium");
    }
  }
  fs::current_path(cwd);
}

// With no probe set, Detect runs the script itself. The version ends after the last complete group
// of digits, so "115.3.0esr" gives "115.3.0".
TEST_F(DetectTest, TheVersionComesFromTheProgramsOwnOutput) {
  fs::path firefox = root_ / "bin" / "firefox";
  std::ofstream(firefox) << "#!/bin/sh\necho \"Mozilla Firefox 115.3.0esr\"\n";
  fs::permissions(firefox, fs::perms::owner_all);
  DetectOptions o;
  o.getenv = [this](const std::string& k) -> std::optional<std::string> {
    if (k == "PATH") return (root_ / "bin").string();
    return std::nullopt;
  };
  auto list = Detect(false, "", o);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], (Browser{"Firefox", "115.3.0", 64, 115, firefox.string()}));
}

TEST_F(DetectTest, FirstProgramPerBrowserAndOnlyWithADottedVersion) {
  struct Case {
    const char* name;
    std::vector<std::string> programs;
    std::map<std::string, std::string> output;  // per program; absent: the probe fails
    std::vector<std::string> want;              // "<name> <version> <program>"
  };
  // In the last case 2 and 7 are passed over because no dot and digit follow them, then 3.14.15 is
  // taken up to the dash and 4.0 is not reached. "Google Chrome 120" has no dotted number either;
  // as google-chrome was already chosen for its browser, the chromium beside it is not tried,
  // although its 1.2 would do.
  const Case cases[] = {
      {"stable channel first",
       {"chromium", "google-chrome", "google-chrome-stable"},
       {{"google-chrome-stable", "Google Chrome 120.0.6099.109 "}},
       {"Chrome 120.0.6099.109 google-chrome-stable"}},
      {"Debian's names",
       {"chromium", "firefox-esr"},
       {{"chromium", "Chromium 120.0.6099.224 built on Debian GNU/Linux 12 (bookworm)\n"},
        {"firefox-esr", "Mozilla Firefox 115.6.0esr\n"}},
       {"Chrome 120.0.6099.224 chromium", "Firefox 115.6.0 firefox-esr"}},
      {"Edge names in order",
       {"microsoft-edge", "microsoft-edge-stable", "chromium-browser"},
       {{"microsoft-edge-stable", "Microsoft Edge 120.0.2210.91"},
        {"chromium-browser", "Chromium 119.0 snap"}},
       {"Chrome 119.0 chromium-browser", "Edge 120.0.2210.91 microsoft-edge-stable"}},
      {"no dotted number, no entry; no fall-back to the next program",
       {"google-chrome", "chromium", "firefox"},
       {{"google-chrome", "Google Chrome 120"},
        {"chromium", "Chromium 1.2"},
        {"firefox", "Mozilla Firefox, version unknown"}},
       {}},
      {"a failing probe gives no entry", {"firefox"}, {}, {}},
      {"first dotted number wins",
       {"firefox"},
       {{"firefox", "v2 build 7 of 3.14.15-rc, 4.0"}},
       {"Firefox 3.14.15 firefox"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Programs of the case before must go, or an earlier name among them could win. No cache is in
    // use here, so old answers cannot come back either.
    fs::remove_all(root_ / "bin");
    for (const auto& p : c.programs) Executable(root_ / "bin" / p);
    env_ = {{"PATH", (root_ / "bin").string()}};
    DetectOptions o = Options();
    o.probe = [&](const std::string& program) -> Result<std::string> {
      auto it = c.output.find(fs::path(program).filename().string());
      // A failed probe costs the browser its entry but does not make Detect fail, so the list is
      // still checked below.
      if (it == c.output.end()) return Failf("exit status 1");
      return it->second;
    };
    auto list = Detect(false, "", o);
    ASSERT_TRUE(list);
    std::vector<std::string> got;
    for (const auto& b : *list) {
      got.push_back(b.Name + " " + b.Version + " " + fs::path(b.Path).filename().string());
    }
    EXPECT_EQ(got, c.want);
  }
}

// Both detections at the start share one cache, so the program is asked once. Moving its time 10 s
// ahead forces a second question although path and content are the same: the cache compares the
// times for equality, so a change in either direction counts.
TEST_F(DetectTest, VersionIsKeptPerPathAndModificationTime) {
  fs::path chrome = root_ / "bin" / "chromium";
  Executable(chrome);
  env_ = {{"PATH", (root_ / "bin").string()}};
  DetectOptions o = Options();
  o.versions = NewVersionCache();
  ASSERT_EQ(Detect(false, "", o)->size(), 1u);
  ASSERT_EQ(Detect(false, "", o)->size(), 1u);
  EXPECT_EQ(probed_, std::vector<std::string>{"chromium"});
  fs::last_write_time(chrome, fs::last_write_time(chrome) + std::chrono::seconds(10));
  ASSERT_EQ(Detect(false, "", o)->size(), 1u);
  EXPECT_EQ(probed_, (std::vector<std::string>{"chromium", "chromium"}));
}

TEST_F(DetectTest, RepeatedDetectionsSeeBrowsersComeAndGo) {
  // What a PATH directory lacked is remembered while the directory stays unchanged; whatever
  // happens to a browser must still show at the next detection.
  const fs::path bin = root_ / "bin";
  const fs::path chrome = bin / "chromium";
  const fs::path target = root_ / "opt" / "chrome";
  struct Case {
    const char* name;
    std::function<void()> before;  // then the folder is left unchanged for an hour
    std::function<void()> change;
    std::vector<std::string> first, then;  // the paths found
  };
  // Installing and removing change the folder's own time, which discards what was remembered about
  // it. The other cases leave that time alone and rely on the entry being there throughout: a file
  // without the execute bit or a link without a target still exists by symlink_status, so it is
  // not noted as absent and is looked at again each time.
  const Case cases[] = {
      {"installed", [] {}, [&] { Executable(chrome); }, {}, {chrome.string()}},
      {"removed", [&] { Executable(chrome); }, [&] { fs::remove(chrome); }, {chrome.string()}, {}},
      {"no longer executable",
       [&] { Executable(chrome); },
       [&] { fs::permissions(chrome, fs::perms::owner_read | fs::perms::owner_write); },
       {chrome.string()},
       {}},
      {"made executable",
       [&] {
         Executable(chrome);
         fs::permissions(chrome, fs::perms::owner_read);
       },
       [&] { fs::permissions(chrome, fs::perms::owner_all); },
       {},
       {chrome.string()}},
      {"a link whose target arrives",
       [&] { fs::create_symlink(target, chrome); },
       [&] { Executable(target); },
       {},
       {chrome.string()}},
      {"a link whose target goes",
       [&] {
         Executable(target);
         fs::create_symlink(target, chrome);
       },
       [&] { fs::remove(target); },
       {chrome.string()},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin);
    fs::remove_all(target.parent_path());
    fs::create_directories(bin);
    c.before();
    // What a folder lacks is remembered only once the folder has been unchanged for 2 s, so a
    // fresh one would not exercise the memory. This has to follow before(), whose own changes
    // would set the time to the present again.
    fs::last_write_time(bin, fs::file_time_type::clock::now() - std::chrono::hours(1));
    env_ = {{"PATH", (root_ / "nowhere").string() + ":" + bin.string()}};
    DetectOptions o = Options();
    o.versions = NewVersionCache();
    auto paths = [&] {
      auto list = Detect(false, "", o);
      std::vector<std::string> got;
      if (list) {
        for (const auto& b : *list) got.push_back(b.Path);
      }
      return got;
    };
    EXPECT_EQ(paths(), c.first);
    // The first detection notes which names the folder lacks, and this one is the first to make
    // use of the notes. The answer must be the same.
    EXPECT_EQ(paths(), c.first);
    c.change();
    EXPECT_EQ(paths(), c.then);
  }
}

// A program that could not be asked is asked again at the next detection; one that answered,
// with a version or without, and one that gave no answer in time are not asked again until it
// changes.
TEST_F(DetectTest, AFailedProbeIsTriedAgainAndAnAnswerOrItsTimeOutIsKept) {
  fs::path chrome = root_ / "bin" / "chromium";
  fs::path firefox = root_ / "bin" / "firefox";
  fs::path edge = root_ / "bin" / "microsoft-edge";
  Executable(chrome);
  Executable(firefox);
  Executable(edge);
  env_ = {{"PATH", (root_ / "bin").string()}};
  DetectOptions o = Options();
  o.versions = NewVersionCache();
  // The probe captures this by reference, so clearing it later changes how the probe already
  // stored in the options behaves.
  bool chrome_fails = true;
  o.probe = [&](const std::string& program) -> Result<std::string> {
    std::string name = fs::path(program).filename().string();
    probed_.push_back(name);
    // Text without a dotted number is still an answer: the cache keeps it as an empty version,
    // which means no entry and no further question.
    if (name == "firefox") return std::string("Mozilla Firefox, version unknown\n");
    if (name == "microsoft-edge") {
      // Wrapped the way ProbeVersion does it, because Detect recognises the time-out by its
      // identity through Is and not by its text.
      return Fail(Error::Wrap(kErrVersionNoAnswer, program + " --version: 5 s"));
    }
    if (chrome_fails) return Failf("start {}: Permission denied", program);
    return std::string("Chromium 120.0.6099.224\n");
  };
  EXPECT_TRUE(Detect(false, "", o)->empty());
  chrome_fails = false;
  auto list = Detect(false, "", o);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Version, "120.0.6099.224");
  ASSERT_EQ(Detect(false, "", o)->size(), 1u);
  // The first detection asks all three in the order Chrome, Edge, Firefox. The second asks
  // chromium alone, whose failure was not kept, and the third asks nobody: 3 + 1 + 0 = 4 entries.
  EXPECT_EQ(probed_,
            (std::vector<std::string>{"chromium", "microsoft-edge", "firefox", "chromium"}));
  // An update of the silent program asks it again.
  fs::last_write_time(edge, fs::last_write_time(edge) + std::chrono::seconds(10));
  probed_.clear();
  ASSERT_EQ(Detect(false, "", o)->size(), 1u);
  EXPECT_EQ(probed_, std::vector<std::string>{"microsoft-edge"});
}

// The real probe gives a program that neither answers nor ends its time and then names it as
// one that gave no answer.
TEST_F(DetectTest, RealProbeOfAProgramThatHangsEndsInTheNoAnswerError) {
  fs::path hang = root_ / "bin" / "firefox";
  // With exec, sleep takes the place of the shell, so there is one process to end and no child
  // left that could hold the output open.
  std::ofstream(hang) << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(hang, fs::perms::owner_all);
  DetectOptions o;
  o.getenv = [this](const std::string& k) -> std::optional<std::string> {
    if (k == "PATH") return (root_ / "bin").string();
    return std::nullopt;
  };
  o.versions = NewVersionCache();
  int probes = 0;
  // Counts the calls and passes the real probe's result on unchanged. The second detection must
  // find the kept empty version, so the test waits the 5 s once and not twice.
  o.probe = [&](const std::string& program) -> Result<std::string> {
    ++probes;
    auto got = ProbeVersion(program);
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_TRUE(got.error().Is(kErrVersionNoAnswer)) << got.error().Message();
    }
    return got;
  };
  EXPECT_TRUE(Detect(false, "", o)->empty());
  EXPECT_TRUE(Detect(false, "", o)->empty());
  EXPECT_EQ(probes, 1);
}

TEST_F(DetectTest, RealProbeRunsTheProgramWithoutAShell) {
  // The default probe starts the program itself and reads what it prints.
  fs::path odd = root_ / "bin" / "firefox";
  // $0 prints the script's path after the version. Since the first dotted number wins, digits in
  // the name of the temporary folder cannot be taken for it.
  std::ofstream(odd) << "#!/bin/sh\necho \"Mozilla Firefox 128.5.1esr ($0)\"\n";
  fs::permissions(odd, fs::perms::owner_all);
  DetectOptions o;
  o.getenv = [this](const std::string& k) -> std::optional<std::string> {
    if (k == "PATH") return (root_ / "bin").string();
    return std::nullopt;
  };
  auto list = Detect(false, "", o);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Version, "128.5.1");
}

TEST_F(DetectTest, AVersionAnswerPastTheBoundIsNoAnswer) {
  struct Case {
    std::string name;
    std::string script;
    std::string version;  // "": not listed
  };
  // The bound is 4096 bytes. In the last case the 5000 zero bytes alone exceed it, even though the
  // program ends by itself; "yes" would print for ever. Both print a good version first, which
  // must not be picked out of an answer that was cut off.
  const std::vector<Case> cases = {
      {"short answer", "echo 'Mozilla Firefox 128.5.1'", "128.5.1"},
      // The version comes first, then more than a version line ever holds.
      {"endless answer", "echo 'Mozilla Firefox 128.5.1'; exec yes", ""},
      {"long answer that ends", "echo 'Mozilla Firefox 128.5.1'; head -c 5000 /dev/zero", ""},
  };
  fs::path firefox = root_ / "bin" / "firefox";
  DetectOptions o;
  o.getenv = [this](const std::string& k) -> std::optional<std::string> {
    if (k == "PATH") return (root_ / "bin").string();
    return std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is rewritten under the same path while the process-wide cache is in use, so it is
    // the new modification time that makes Detect ask again and not reuse the version of the first
    // case.
    std::ofstream(firefox) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(firefox, fs::perms::owner_all);
    auto list = Detect(false, "", o);
    ASSERT_TRUE(list);
    if (c.version.empty()) {
      EXPECT_TRUE(list->empty());
    } else {
      ASSERT_EQ(list->size(), 1u);
      EXPECT_EQ((*list)[0].Version, c.version);
    }
  }
}

// The real probe asks the browsers side by side: each of these two answers only once the other
// has been started, which one asked after the other never sees.
TEST_F(DetectTest, RealProbesAskTheBrowsersSideBySide) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  // Each script leaves a marker file under its own name, then waits for the other's marker before
  // it prints. Asked in turn, the first would wait until its 5 s were over and be missing from the
  // list.
  auto browser = [&](const std::string& name, const std::string& other, const std::string& says) {
    fs::path p = bin / name;
    std::ofstream(p) << "#!/bin/sh\n"
                     << "touch '" << (root_ / (name + ".started")).string() << "'\n"
                     << "while [ ! -e '" << (root_ / (other + ".started")).string()
                     << "' ]; do sleep 0.01; done\n"
                     << "echo '" << says << "'\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  browser("chromium", "firefox", "Chromium 120.0.6099.224");
  browser("firefox", "chromium", "Mozilla Firefox 115.6.0esr");
  // The probe has to stay unset: with one given, Detect defers the calls and runs them one after
  // another, and the scripts would no longer meet.
  DetectOptions o;
  o.getenv = [&](const std::string& k) -> std::optional<std::string> {
    if (k == "PATH") return bin.string();
    return std::nullopt;
  };
  o.versions = NewVersionCache();
  auto list = Detect(false, "", o);
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (const auto& b : *list) got.push_back(b.Name + " " + b.Version);
  EXPECT_EQ(got, (std::vector<std::string>{"Chrome 120.0.6099.224", "Firefox 115.6.0"}));
}

TEST_F(DetectTest, ProvisionedBrowsersAndTheirVersionFile) {
  EXPECT_FALSE(ChromeForTestingBinary(""));
  EXPECT_FALSE(ChromeForTestingBinary(root_.string()));
  fs::create_directories(root_ / "browsers" / "chrome_for_testing" / "chrome");  // a folder
  EXPECT_FALSE(ChromeForTestingBinary(root_.string()));
  fs::remove_all(root_ / "browsers");
  Executable(root_ / "browsers" / "chrome_for_testing" / "chrome");
  auto cft = ChromeForTestingBinary(root_.string());
  ASSERT_TRUE(cft);
  EXPECT_EQ(cft->Path, (root_ / "browsers" / "chrome_for_testing" / "chrome").string());
  EXPECT_EQ(cft->Version, "");

  // In the second text the comment, the empty line and the name line are skipped, blanks around
  // key and value are trimmed, and reading stops at 17.4 before the later 18. "versions" is a
  // different key, a line without "=" is passed over, and a last line without a line break still
  // counts.
  const std::pair<std::string, std::string> properties[] = {
      {"version=1.2.3\n", "1.2.3"},
      {"  # version=0\n\nname = webkit\n  version =  17.4 \nversion=18\n", "17.4"},
      {"#version=1\nversions=2\n", ""},
      {"version\n version=3", "3"},
      {"", ""},
  };
  Executable(root_ / "browsers" / "playwright_webkit" / "Playwright");
  for (const auto& [text, want] : properties) {
    // Opening the stream empties the file, so each round holds its own text alone. The properties
    // are read anew at each call, with no cache between.
    std::ofstream(root_ / "browsers" / "playwright_webkit" / "version.properties") << text;
    auto webkit = WebKitBinary(root_.string());
    ASSERT_TRUE(webkit);
    EXPECT_EQ(webkit->Version, want) << text;
  }
}

// The first three entries have no "binary" key because browsers named by the environment carry no
// path. ChromeForTesting is found as a file under the root, so its path is written.
TEST_F(DetectTest, LocalListMapsEnginesAndDropsInternetExplorer) {
  env_ = {{"CHROME", "1"}, {"CHROME_VERSION", "120.0"}, {"FIREFOX", "1"}, {"EDGE", "1"}};
  Executable(root_ / "browsers" / "chrome_for_testing" / "chrome");
  auto list = LocalList(true, root_.string(), Options());
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (const auto& l : *list) {
    json::Writer w;
    l.WriteJson(w);
    got.push_back(*w.Finish());
  }
  const std::string cft = (root_ / "browsers" / "chrome_for_testing" / "chrome").string();
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"name":"Chrome","version":"120.0","engine":"chromium"})",
                     R"({"name":"Firefox","version":"","engine":"firefox"})",
                     R"({"name":"Edge","version":"","engine":"chromium"})",
                     R"({"name":"ChromeForTesting","version":"","engine":"chromium","binary":")" +
                         cft + R"("})"}));
  // With no variables and an empty root there is nothing to find, and that is a success with an
  // empty list, not an error.
  env_.clear();
  auto none = LocalList(true, "", Options());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The whole part before the dot must be a number, so "115esr" gives 0 and not 115. Blanks around
// that part are trimmed first, which makes " 121 .0" give 121, and a text without a dot is taken
// as a whole.
TEST(MajorVersionTest, NumberBeforeTheFirstDot) {
  EXPECT_EQ(MajorVersion("120.0.1"), 120);
  EXPECT_EQ(MajorVersion("115esr"), 0);
  EXPECT_EQ(MajorVersion(""), 0);
  EXPECT_EQ(MajorVersion("7"), 7);
  EXPECT_EQ(MajorVersion("121"), 121);
  EXPECT_EQ(MajorVersion(" 121 .0"), 121);
  EXPECT_EQ(MajorVersion("x.1"), 0);
}

}  // namespace
}  // namespace corvalt::client::devices
