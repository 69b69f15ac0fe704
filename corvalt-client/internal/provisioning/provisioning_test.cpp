/*
 * Checks provisioning against real temporary folders, with the clock, the identity and the web
 * server replaced by fakes. The simpler tests call address rewriting, the update decision and the
 * asset table directly. The lock tests drive time through an injected Clock, so a five-minute wait
 * passes at once. The web tests publish small archives and a manifest, run Sync, SyncAll or a
 * whole Module over them, and then read the version files and contents left under the root.
 * Several fakes are called from worker threads, so they guard their counters with a mutex and
 * signal through condition variables.
 */
#include "corvalt-client/internal/provisioning/provisioning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>

#include "corvalt-client/internal/provisioning/testing.h"
#include "foundation/log/log.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::provisioning {
namespace {

using namespace testing;  // NOLINT
using ::testing::HasSubstr;

// Debug is the lowest level let through here, and the output stays in memory, so a test can search
// the sink's text for the message that shows which branch ran.
log::Logger LogTo(const std::shared_ptr<log::MemorySink>& sink) {
  return log::Logger(
      log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink,
                                                 log::AtomicLevel(log::Level::kDebug)}}});
}

// Inside this class the bare name TempDir means the fixture itself, which is why the member below
// spells out corvalt::testing::TempDir.
class TempDir : public ::testing::Test {
 protected:
  // The root must exist before a test puts a lock folder in it; the data folder that the
  // provisioners are given is not created here.
  void SetUp() override { fs::create_directories(dir_ / "root"); }
  corvalt::testing::TempDir dir_{"prov"};
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
};

TEST(ToProxiedURL, RewritesOnlyStaticAssetHostsWithAProxy) {
  struct Case {
    std::string raw, proxy, want;
  };
  // The first case covers several rules at once: the proxy's trailing slashes collapse, the host
  // gives way to /static_storage, the query stays and the fragment goes. The second keeps %20
  // undecoded. With an empty proxy, another host or text that is no address, the input comes back
  // unchanged.
  for (const auto& c : std::vector<Case>{
           {"https://static-assets.example.com/nuvo/manifest.json?x=1#frag",
            "https://proxy.example/ap//",
            "https://proxy.example/ap/static_storage/nuvo/manifest.json?x=1"},
           {"https://static-assets-eu.example.com/a%20b/c", "http://p",
            "http://p/static_storage/a%20b/c"},
           {"https://static-assets.example.com/m.json", "",
            "https://static-assets.example.com/m.json"},
           {"https://cdn.example.com/m.json", "http://p", "https://cdn.example.com/m.json"},
           {"not a url", "http://p", "not a url"},
       }) {
    EXPECT_EQ(ToProxiedURL(c.raw, c.proxy), c.want) << c.raw;
  }
}

// One folder is moved through successive states, and each expected reason is the first that still
// applies: missing target, then version, then packaging marker, then required files. The order of
// the steps matters, since each builds on the files left by the one before.
TEST_F(TempDir, UpdateReasons) {
  const auto t = dir_ / "root" / "tarnwick";
  const Asset a{.Name = "tarnwick",
                .TargetPath = t.string(),
                .VersionFile = (t / "version.properties").string(),
                .Packaging = "zip",
                .RequiredFiles = {"Tarnwick", "TwkHllapiHost32", "TwkHllapiHost64"}};
  EXPECT_EQ(UpdateReason(a, "1"), "target missing");
  fs::create_directories(t);
  for (const char* f : {"Tarnwick", "TwkHllapiHost32", "TwkHllapiHost64"}) WriteBytes(t / f, "x");
  WriteBytes(t / "version.properties", "version=0\npackaging=zip\n");
  EXPECT_EQ(UpdateReason(a, "1"), "version changed");
  // The spaces around the entry must be ignored: the version now reads as 1, so the decision gets
  // past the version check and stops at the absent packaging line.
  WriteBytes(t / "version.properties", "  version=1 \n");
  EXPECT_EQ(UpdateReason(a, "1"), "packaging marker zip missing");
  WriteBytes(t / "version.properties", "version=1\npackaging=zip\n");
  EXPECT_EQ(UpdateReason(a, "1"), "");
  fs::remove(t / "Tarnwick");
  fs::remove(t / "TwkHllapiHost64");
  // Version and packaging still match, so only the file check can answer. It names both absent
  // files, in the order of RequiredFiles, and leaves out the one still present.
  EXPECT_EQ(UpdateReason(a, "1"), "files missing: Tarnwick, TwkHllapiHost64");
  // Without a version file an asset that offers no version is current once it exists.
  const Asset bare{.Name = "winappdriver", .TargetPath = t.string(), .BareURL = true};
  EXPECT_EQ(UpdateReason(bare, ""), "");
}

TEST(HostAssets, LinuxTable) {
  config::Config cfg;
  cfg.RootDir = "/opt/cv";
  cfg.NuvoManifestURL = "https://static-assets.x/m.json";
  cfg.NuvoBrowserBaseURL = "http://127.0.0.1:1";
  cfg.AssetProxyURL = "https://ap";
  auto assets = HostAssets(cfg);
  std::vector<std::string> names;
  for (const auto& a : assets) names.push_back(a.Name);
  // The order is part of what is checked: the lines below pick assets by index, and the web tests
  // take the nuvo asset as element 4.
  EXPECT_EQ(names, (std::vector<std::string>{"recorder", "chrome-for-testing", "playwright-webkit",
                                             "accessibility-testing", "nuvo-browser-agent"}));
  EXPECT_EQ(assets[1].VersionPath, "/api/agents/chrome_for_testing/download_url?osName=linux64");
  EXPECT_EQ(assets[1].TargetPath, "/opt/cv/browsers/chrome_for_testing");
  EXPECT_EQ(assets[0].ExtractTo, "/opt/cv/recorder/build");
  EXPECT_EQ(assets[3].CrxToUnpack, "accessibility-testing.crx");
  EXPECT_EQ(assets[4].TargetPath, "/opt/cv/nuvo-browser-agent/nuvo-browser-agent");
  EXPECT_EQ(assets[4].AssetProxyURL, "https://ap");
  EXPECT_THAT(ArtifactPlatform(), ::testing::AnyOf("linux-amd64", "linux-arm64"));
  // The manifest address is still set, so an empty browser base URL is enough by itself to drop
  // the fifth asset.
  cfg.NuvoBrowserBaseURL.clear();
  EXPECT_EQ(HostAssets(cfg).size(), 4u);
}

// A clock whose waits pass at once and move the time on.
struct FakeClock {
  std::mutex mu;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  int polls = 0;
  // The returned functions capture this, so the FakeClock must outlive every lock and provisioner
  // that uses the Clock.
  Clock Make() {
    return Clock{
        .now =
            [this] {
              std::lock_guard l(mu);
              return now;
            },
        .wait =
            [this](const Context& ctx, std::chrono::steady_clock::duration d) {
              // The refresher's wait is told from a poll by its length, one minute against three
              // seconds. It sleeps for real until its context ends; if it returned at once, the
              // refresher would spin, push the time forward and inflate the poll count.
              if (d == kLockRefresh) return ctx.SleepFor(std::chrono::hours(24));
              std::lock_guard l(mu);
              now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
              ++polls;
              // Keeps the Clock contract: true means the whole time passed, false that the context
              // ended.
              return !ctx.Done();
            },
    };
  }
};

// Backdates the modification time, by which the age of a lock is judged. The time comes from the
// fake clock, so from_sys has to convert it to the file clock.
void SetAge(const fs::path& p, std::chrono::system_clock::time_point now,
            std::chrono::minutes age) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(now - age));
}

TEST_F(TempDir, StaleLockIsReclaimedFreshOneIsPolledThenSkipped) {
  FakeClock clock;
  const auto lock = dir_ / "root" / kLockName;
  fs::create_directory(lock);
  // 31 minutes is just past the 30-minute kLockStale, so the lock is taken over without waiting.
  SetAge(lock, clock.now, std::chrono::minutes(31));
  auto l =
      AcquireRootLock(Context::Background(), (dir_ / "root").string(), LogTo(sink_), clock.Make());
  ASSERT_TRUE(l);
  EXPECT_TRUE((*l)->Granted());
  EXPECT_THAT(sink_->Text(), HasSubstr("reclaiming stale provision lock"));
  // The folder made by the test took its mode from the umask; the owner-only mode is set by the
  // acquisition.
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms(0700));
  (*l)->Release();
  EXPECT_FALSE(fs::exists(lock));

  fs::create_directory(lock);
  // Ten minutes old plus five minutes of polling makes 15, still below the 30-minute limit, so
  // this lock cannot turn stale during the wait.
  SetAge(lock, clock.now, std::chrono::minutes(10));
  Provisioner p(nullptr, nullptr, std::make_shared<FakeIdentity>(), (dir_ / "data").string(),
                (dir_ / "root").string(), LogTo(sink_), clock.Make());
  // An empty asset list is enough, because the lock is sought before any asset is looked at. It
  // also means the null web and http clients are not needed.
  p.SyncAll(Context::Background(), {});
  // 300 seconds divided by 3 gives 100. The counter is not reset between the two halves, so the
  // total also shows that reclaiming the stale lock took no poll.
  EXPECT_EQ(clock.polls, 100) << "every 3 s for 5 min";
  EXPECT_THAT(sink_->Text(), HasSubstr("another instance is provisioning the shared install root; "
                                       "skipping this cycle"));
  EXPECT_TRUE(fs::exists(lock)) << "another instance's lock is left alone";
}

TEST_F(TempDir, HeldLockIsKeptFreshAndUnwritableRootProceedsUnlocked) {
  std::mutex mu;
  std::condition_variable cv;
  int refreshes = 0;
  // The clock runs two hours ahead of real time, so a modification time written by the refresher
  // cannot be mistaken for the one the folder got when it was created.
  auto now = std::chrono::system_clock::now() + std::chrono::hours(2);
  Clock clock{.now = [&] { return now; },
              .wait =
                  [&](const Context& ctx, std::chrono::steady_clock::duration) {
                    std::unique_lock l(mu);
                    if (refreshes++ == 0) return true;  // the first minute passes
                    // Reaching the second wait proves that the refresh after the first one is
                    // finished, so this is the moment to wake the test.
                    cv.notify_all();
                    // The mutex must be free before the long sleep; otherwise the test thread
                    // could not return from its own wait, and Release would not be reached.
                    l.unlock();
                    return ctx.SleepFor(std::chrono::hours(24));
                  }};
  auto l = AcquireRootLock(Context::Background(), (dir_ / "root").string(), LogTo(sink_), clock);
  ASSERT_TRUE(l && (*l)->Granted());
  {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return refreshes >= 2; });
  }
  auto mtime = fs::file_time_type::clock::to_sys(fs::last_write_time(dir_ / "root" / kLockName));
  EXPECT_LT(std::chrono::abs(mtime - now), std::chrono::seconds(1));
  (*l)->Release();

  const auto ro = dir_ / "ro";
  fs::create_directories(ro);
  fs::permissions(ro, fs::perms(0500));
  // Root ignores permission bits and could create the lock even in a 0500 folder, so this part
  // runs for ordinary users only.
  if (::geteuid() != 0) {
    auto u = AcquireRootLock(Context::Background(), ro.string(), LogTo(sink_), SystemClock());
    // Granted is true although no lock folder could be made: an unwritable root does not stop
    // provisioning.
    ASSERT_TRUE(u && (*u)->Granted());
    EXPECT_THAT(sink_->Text(), HasSubstr("provision lock unavailable; proceeding unlocked"));
  }
  fs::permissions(ro, fs::perms(0700));
}

// Counts how many assets are being synced at once; each waits for the test's go.
class GateIdentity final : public identity::View {
 public:
  // Holds the calling sync until the test hands out a permit, and so keeps its slot occupied.
  // Taking the permit and leaving the active count happen under one lock. The answer false then
  // ends the asset's sync before the null web client is needed.
  bool IsRegistered() const override {
    std::unique_lock l(mu);
    ++active;
    ++started;
    max_active = std::max(max_active, active);
    cv.notify_all();
    cv.wait(l, [&] { return permits > 0; });
    --permits;
    --active;
    cv.notify_all();
    return false;
  }
  std::string UUID() const override { return ""; }
  std::string JWT() const override { return ""; }
  // IsRegistered is const in the interface, so whatever it changes has to be mutable.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable int active = 0, started = 0, max_active = 0, permits = 0;
};

TEST_F(TempDir, AtMostFourAssetsAtOnce) {
  auto id = std::make_shared<GateIdentity>();
  Provisioner p(nullptr, nullptr, id, (dir_ / "data").string(), (dir_ / "root").string(),
                LogTo(sink_));
  std::vector<Asset> assets(7);
  for (int i = 0; i < 7; ++i) assets[i].Name = fmt::format("a{}", i);
  // SyncAll returns only after all assets are through, so it runs on its own thread while the test
  // hands out permits.
  std::jthread cycle([&] { p.SyncAll(Context::Background(), assets); });
  {
    std::unique_lock l(id->mu);
    id->cv.wait(l, [&] { return id->active == 4; });
    // Nobody holds a permit yet, so four blocked assets fill the slots. A fifth that slipped in
    // later would still show in max_active at the end.
    EXPECT_EQ(id->started, 4) << "the fifth asset waits for a free slot";
    for (int done = 0; done < 7; ++done) {
      ++id->permits;
      id->cv.notify_all();
      int left = 7 - done - 1;
      // Waits until the permit is used and the freed slot is filled again. After the third release
      // four assets are left and active returns to 4; after the fourth, three are left and it
      // settles at 3, as none is waiting.
      id->cv.wait(l, [&] { return id->permits == 0 && id->active == std::min(4, left); });
    }
  }
  cycle.join();
  EXPECT_EQ(id->max_active, 4);
  EXPECT_EQ(id->started, 7);
  EXPECT_FALSE(fs::exists(dir_ / "root" / kLockName));
}

class ProvisionWeb : public TempDir {
 protected:
  void Offer(const std::string& path, const std::string& name, const std::string& version,
             const std::string& zip) {
    web_.Json(path, nlohmann::json{{"zipUrl", web_.Put(name, zip)}, {"version", version}}.dump());
  }
  void OfferAll(const std::string& version) {
    // Earlier answers are dropped first, so OfferAll("2") after OfferAll("1") leaves no answer
    // with the old version.
    ASSERT_TRUE(web_.fake->ClearRoutes());
    // The extension carries a header ahead of its zip data, so installing the recorder also
    // exercises skipping that header.
    const std::string crx = MakeCrx3(MakeZipBytes({{"manifest.json", "{}"}}));
    web_.Json(
        "/api/agents/recorder/download_url",
        nlohmann::json{{"extensionUrl", web_.Put("rec.crx", crx)}, {"version", version}}.dump());
    // The single top folder chrome-linux64 is taken as the content, so the executable ends up
    // directly in the target as chrome.
    Offer("/api/agents/chrome_for_testing/download_url", "cft.zip", version,
          MakeZipBytes({{"chrome-linux64/chrome", "c", AE_IFREG, 0755}}));
    Offer("/api/agents/playwright_webkit/download_url", "pw.zip", version,
          MakeZipBytes({{"pw", "p", AE_IFREG, 0755}}));
    // A package inside a package: the zip yields the .crx, which is then unpacked into the asset's
    // build folder, where axe.js is expected.
    Offer("/api/agents/accessibility_test/download_url", "a11y.zip", version,
          MakeZipBytes({{"accessibility-testing.crx", MakeCrx3(MakeZipBytes({{"axe.js", "a"}}))}}));
    // The version is part of the script, so the bytes and their SHA-512 differ between versions
    // and a replaced executable can be told from the old one.
    const std::string nuvo = "#!/bin/sh\n# " + version + "\n";
    web_.Json("/manifest.json",
              nlohmann::json{
                  {"version", version},
                  {"artifacts",
                   {{ArtifactPlatform(),
                     {{"url", web_.Put("nuvo", nuvo)}, {"sha512", Digest(nuvo, EVP_sha512())}}}}}}
                  .dump());
  }
  config::Config Cfg() {
    config::Config cfg;
    cfg.RootDir = (dir_ / "root").string();
    cfg.DataDir = (dir_ / "data").string();
    cfg.ExecutionMode = "go";
    cfg.NuvoManifestURL = web_.fake->URL() + "/manifest.json";
    // The value must not be empty, or the table would lack the nuvo asset and HostAssets(Cfg())[4]
    // would be out of range.
    cfg.NuvoBrowserBaseURL = "http://127.0.0.1:1";
    return cfg;
  }
  // Can be polled while a cycle is running: an absent or unreadable version file reads as "",
  // which simply counts as not installed yet. It looks at version files, not at the installed
  // contents.
  bool AllInstalled(const std::string& version) {
    const auto r = dir_ / "root";
    return ReadVersion((r / "recorder/version.properties").string()) == version &&
           ReadVersion((r / "browsers/chrome_for_testing/version.properties").string()) ==
               version &&
           ReadVersion((r / "browsers/playwright_webkit/version.properties").string()) == version &&
           ReadVersion((r / "accessibility-testing/version.properties").string()) == version &&
           ReadVersion(NuvoVersionFile(r.string())) == version;
  }
  Web web_;
};

TEST_F(ProvisionWeb, UnregisteredDownloadsNothingThenTriggerInstallsEverything) {
  auto id = std::make_shared<FakeIdentity>();
  id->registered = false;
  OfferAll("1");
  auto guard = std::make_shared<RecordingGuard>();
  auto trigger = lifecycle::NewTrigger();
  auto m = std::make_shared<Module>(ModuleDeps{
      .cfg = Cfg(), .log = LogTo(sink_), .web = web_.web, .identity = id, .trigger = trigger});
  m->SetGuard(nuvo::kAssetName, guard);
  // Helpers that were missing look again once a cycle has ended with the assets in place.
  std::mutex hook_mu;
  std::vector<bool> hook_saw_installed;
  m->OnCycleEnd([&] {
    // Looked up at the moment of the call, because the test asks whether the files were in place
    // when the cycle ended, not some time later.
    const bool installed = AllInstalled("1");
    std::lock_guard lock(hook_mu);
    hook_saw_installed.push_back(installed);
  });
  EXPECT_TRUE(m->Enabled(Cfg(), {}));
  auto [ctx, cancel] = Context::Background().WithCancel();
  ASSERT_TRUE(m->Start(ctx));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Whether or not the first, unregistered cycle has ended, the trigger gives one more cycle.
  id->registered = true;
  // The registration is switched on before the trigger fires, so the cycle it starts is sure to
  // see it.
  trigger->Fire();
  while (!AllInstalled("1") && std::chrono::steady_clock::now() < deadline) {
    Context::Background().SleepFor(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(AllInstalled("1")) << sink_->Text();
  auto hooked_after_install = [&] {
    std::lock_guard lock(hook_mu);
    // Only the latest entry counts, since the unregistered first cycle may have recorded false
    // before it.
    return !hook_saw_installed.empty() && hook_saw_installed.back();
  };
  // The version files can appear shortly before the cycle ends, so the call gets its own wait,
  // within the same 30-second deadline.
  while (!hooked_after_install() && std::chrono::steady_clock::now() < deadline) {
    Context::Background().SleepFor(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(hooked_after_install()) << "no cycle-end call after the install";
  EXPECT_TRUE(m->Stop(Context::Background()));
  cancel();
  const auto r = dir_ / "root";
  EXPECT_EQ(ReadBytes(r / "browsers/chrome_for_testing/chrome"), "c");
  EXPECT_EQ(ReadBytes(r / "recorder/build/manifest.json"), "{}");
  EXPECT_EQ(ReadBytes(r / "accessibility-testing/build/axe.js"), "a");
  // One stop and one restart, around the single nuvo install; the unregistered cycle and the other
  // assets leave this guard alone.
  EXPECT_EQ(guard->Calls(), (std::vector<std::string>{"stop", "restart"}));
  EXPECT_FALSE(fs::exists(r / kLockName));

  // Up to date: only the version questions are asked.
  ASSERT_TRUE(web_.fake->ClearRequests());
  // A new provisioner holds no memory of the installs, so finding nothing to download must come
  // from the version files on disk.
  Provisioner p(web_.web, web_.http, id, Cfg().DataDir, Cfg().RootDir, LogTo(sink_));
  p.SyncAll(Context::Background(), HostAssets(Cfg()));
  EXPECT_EQ(web_.Downloads(), 0);
  EXPECT_FALSE(web_.fake->Requests()->empty()) << "the offered versions are still asked for";
}

// Records whether the install-root lock is held while each asset is looked at.
class LockSeeingIdentity final : public identity::View {
 public:
  explicit LockSeeingIdentity(fs::path lock) : lock_(std::move(lock)) {}
  bool IsRegistered() const override {
    // Up to four assets ask at the same time, so the list needs the mutex.
    std::lock_guard l(mu);
    seen.push_back(fs::exists(lock_));
    return false;
  }
  std::string UUID() const override { return ""; }
  std::string JWT() const override { return ""; }
  mutable std::mutex mu;
  mutable std::vector<bool> seen;

 private:
  fs::path lock_;
};

TEST_F(ProvisionWeb, UnregisteredCycleTakesAndReleasesTheLockOnly) {
  auto id = std::make_shared<LockSeeingIdentity>(dir_ / "root" / kLockName);
  OfferAll("1");
  ASSERT_TRUE(web_.fake->ClearRequests());
  Provisioner p(web_.web, web_.http, id, Cfg().DataDir, Cfg().RootDir, LogTo(sink_));
  p.SyncAll(Context::Background(), HostAssets(Cfg()));
  // One true for each of the five assets: every one was asked about registration exactly once,
  // with the lock folder present.
  EXPECT_EQ(id->seen, std::vector<bool>(5, true));
  EXPECT_TRUE(web_.fake->Requests()->empty());
  EXPECT_FALSE(fs::exists(dir_ / "root" / kLockName));
  EXPECT_FALSE(fs::exists(dir_ / "root" / "recorder"));
}

TEST_F(ProvisionWeb, NuvoIsDeferredWhileBusyButInstalledWhenMissing) {
  auto id = std::make_shared<FakeIdentity>();
  auto busy = std::make_shared<FixedBusy>();
  busy->busy = true;
  auto guard = std::make_shared<RecordingGuard>();
  Provisioner p(web_.web, web_.http, id, Cfg().DataDir, Cfg().RootDir, LogTo(sink_));
  p.SetBusy(busy);
  p.SetGuard(nuvo::kAssetName, guard);
  const Asset nuvo = HostAssets(Cfg())[4];
  OfferAll("1");
  // Busy does not hold back a first install, since there is no older executable to keep.
  ASSERT_TRUE(p.Sync(Context::Background(), nuvo));
  EXPECT_EQ(ReadVersion(nuvo.VersionFile), "1");
  OfferAll("2");
  // A deferred update still reports success; only the unchanged version file and the log line show
  // it.
  ASSERT_TRUE(p.Sync(Context::Background(), nuvo));
  EXPECT_EQ(ReadVersion(nuvo.VersionFile), "1");
  EXPECT_THAT(sink_->Text(), HasSubstr("deferring asset update while work is in flight"));
  busy->busy = false;
  ASSERT_TRUE(p.Sync(Context::Background(), nuvo));
  EXPECT_EQ(ReadVersion(nuvo.VersionFile), "2");
  // Two installs with a stop and a restart each make four calls, so the deferred update did not
  // touch the guard.
  EXPECT_EQ(guard->Calls().size(), 4u);
}

TEST_F(ProvisionWeb, ManifestFaultsKeepTheInstalledExecutable) {
  auto id = std::make_shared<FakeIdentity>();
  Provisioner p(web_.web, web_.http, id, Cfg().DataDir, Cfg().RootDir, LogTo(sink_));
  const Asset nuvo = HostAssets(Cfg())[4];
  OfferAll("1");
  ASSERT_TRUE(p.Sync(Context::Background(), nuvo));
  const std::string installed = ReadBytes(nuvo.TargetPath);
  const std::string addr = nuvo.ManifestURL;
  struct Case {
    nlohmann::json manifest;
    int status;
    std::string error;
  };
  const std::string plat = ArtifactPlatform();
  // The cases are a manifest without a version, one for another platform only, one whose address
  // for this platform is empty, which counts as no artifact, and a server error. The last text
  // stops after the colon because the cause follows it.
  for (const auto& c : std::vector<Case>{
           {{{"artifacts", {{plat, {{"url", "http://x/y"}}}}}},
            200,
            "version check: manifest " + addr + " carries no version"},
           {{{"version", "2"}, {"artifacts", {{"windows-amd64", {{"url", "http://x/y"}}}}}},
            200,
            "version check: manifest " + addr + " has no artifact for platform " + plat},
           {{{"version", "2"}, {"artifacts", {{plat, {{"url", ""}}}}}},
            200,
            "version check: manifest " + addr + " has no artifact for platform " + plat},
           {{{"version", "2"}}, 500, "version check: fetch manifest " + addr + ": "},
       }) {
    ASSERT_TRUE(web_.fake->ClearRoutes());
    web_.Json("/manifest.json", c.manifest.dump(), c.status);
    auto st = p.Sync(Context::Background(), nuvo);
    ASSERT_FALSE(st) << c.error;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    // The bytes are compared as well as the version file, since a failed check must leave both as
    // the first install wrote them.
    EXPECT_EQ(ReadBytes(nuvo.TargetPath), installed);
    EXPECT_EQ(ReadVersion(nuvo.VersionFile), "1");
  }
}

}  // namespace
}  // namespace corvalt::client::provisioning
