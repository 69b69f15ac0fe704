/*
 * Checks archive extraction, checksum sidecars, the running-program check and whole installs, on
 * real files below a temporary folder. The first fixture only writes archives to disk; the second
 * derives from it and adds a fake web application, an identity, a log kept in memory and a
 * Provisioner that installs below the same folder. An install test uploads bodies, offers them in
 * a version response, a manifest or a Resolved of its own, runs Sync or Install, then compares
 * both the error text and what is left on disk. Errors are matched by their wording, so rewording
 * a message in the provisioner breaks tests here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "corvalt-client/internal/provisioning/provisioning.h"
#include "corvalt-client/internal/provisioning/testing.h"
#include "foundation/log/log.h"
#include "testing/support/temp_dir.h"

namespace corvalt::client::provisioning {
namespace {

using namespace testing;  // NOLINT
using ::testing::HasSubstr;

// Bytes that do not compress.
std::string Noise(size_t n) {
  // The fixed seed yields the same bytes on every run, so archive sizes and the limits tested
  // against them do not vary.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// GoogleTest builds a new fixture object for each test, so archives and targets of one test are
// not seen by the next.
class ExtractTest : public ::testing::Test {
 protected:
  // Returns the path, not the bytes, because ExtractZip reads from disk. Calls that leave out the
  // name share "a.zip", so give a name where two archives must exist side by side.
  std::string Zip(const std::vector<ZipEntry>& entries, const std::string& name = "a.zip") {
    WriteBytes(dir_ / name, MakeZipBytes(entries));
    return (dir_ / name).string();
  }
  corvalt::testing::TempDir dir_{"prov-extract"};
};

// The first archive holds nothing but "top/", so that level is dropped and "top/sub/b.txt" lands
// at "sub/b.txt". The second has two top entries, "x" and "y.txt", so dropping a level would lose
// a name and "x/1.txt" keeps its folder.
TEST_F(ExtractTest, OneTopFolderIsFlattenedTwoTopEntriesStayAsTheyAre) {
  // The parent "out" does not exist yet, so extraction has to create the missing folders above the
  // target too.
  const auto target = (dir_ / "out" / "tool").string();
  ASSERT_TRUE(ExtractZip(
      Zip({{"top/", "", AE_IFDIR, 0755}, {"top/a.txt", "A"}, {"top/sub/b.txt", "B"}}), target));
  EXPECT_EQ(ReadBytes(fs::path(target) / "a.txt"), "A");
  EXPECT_EQ(ReadBytes(fs::path(target) / "sub" / "b.txt"), "B");
  // Staging happens in a sibling of the target with this suffix; a successful run must not leave
  // it behind.
  EXPECT_FALSE(fs::exists(target + ".tmp-extract"));

  // Extracts over the result of the first archive, which shows whether the two contents are merged
  // or swapped.
  ASSERT_TRUE(ExtractZip(Zip({{"x/1.txt", "1"}, {"y.txt", "2"}}, "b.zip"), target));
  EXPECT_EQ(ReadBytes(fs::path(target) / "x" / "1.txt"), "1");
  EXPECT_EQ(ReadBytes(fs::path(target) / "y.txt"), "2");
  EXPECT_FALSE(fs::exists(fs::path(target) / "a.txt")) << "the old folder is replaced whole";
}

// Hostile archives, each refused with its own error before the target is touched: nothing
// lands outside the staging folder, no link that leads out is installed, the old content stays.
TEST_F(ExtractTest, HostileArchivesAreRefusedBeforeTheTargetIsTouched) {
  // A zip archive stores a symbolic link as an entry whose content is the link's target, so the
  // second field of ZipEntry carries the target here.
  const auto link = [](std::string name, std::string target) {
    return ZipEntry{std::move(name), std::move(target), AE_IFLNK, 0777};
  };
  // Callers pass the name with its trailing slash, the zip convention for a folder.
  const auto folder = [](std::string name) {
    return ZipEntry{std::move(name), "", AE_IFDIR, 0755};
  };
  // The error is matched as a part of the message, so a case can give just the stable beginning
  // when the rest may vary, as with names containing backslashes.
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  // Entry order is part of each case, since a link may be harmless until a later entry exists. For
  // "d/up" to ".." and "l2" to "d/up/..", the text of the second reduces to "d", which is inside;
  // on disk "d/up" is already the staging root, so one more ".." is the folder above it.
  const std::vector<Case> cases = {
      {"dot-dot",
       {{"ok.txt", "x"}, {"../evil.txt", "x"}},
       "zip entry escapes target: \"../evil.txt\""},
      {"dot-dot that stays inside",
       {{"a/../b.txt", "x"}},
       "zip entry escapes target: \"a/../b.txt\""},
      {"dot-dot deeper",
       {{"a/../../evil.txt", "x"}},
       "zip entry escapes target: \"a/../../evil.txt\""},
      // The zip reader may show such names with slashes: refused either way.
      {"dot-dot between backslashes",
       {{"a\\..\\..\\evil.txt", "x"}},
       "zip entry escapes target: \""},
      {"rooted with a backslash", {{"\\evil.txt", "x"}}, "zip entry escapes target: \""},
      {"absolute path",
       {{"/tmp/evil-abs.txt", "x"}},
       "zip entry escapes target: \"/tmp/evil-abs.txt\""},
      {"absolute link",
       {link("l", "/etc/passwd")},
       "zip symlink \"l\" has absolute target \"/etc/passwd\""},
      {"link out", {link("d/l", "../../outside")}, "zip symlink \"d/l\" escapes target"},
      // Each link stays inside as written; followed on disk, the second leads out.
      {"link through an earlier link",
       {link("d/up", ".."), link("l2", "d/up/..")},
       "zip symlink \"l2\" escapes target"},
      // Made while "l2" did not exist yet, "l1" passes every check of its own; once "l2" leads to
      // the root, "l1" is the root's parent, and a file below "l1" would land outside.
      {"dangling link chain, then a file through it",
       {link("l1", "l2/.."), link("l2", "."), {"l1/victim", "owned"}},
       "zip entry \"l1/victim\" passes through a symbolic link"},
      {"dangling link chain alone",
       {link("l1", "l2/.."), link("l2", ".")},
       "zip symlink \"l1\" escapes target: \"l2/..\""},
      {"a link then a file through it (even one that stays inside)",
       {folder("sub/"), link("in", "sub"), {"in/x", "x"}},
       "zip entry \"in/x\" passes through a symbolic link"},
      {"a link then a folder through it",
       {link("in", "."), folder("in/d/")},
       "zip entry \"in/d/\" passes through a symbolic link"},
      {"a link then a link through it",
       {link("in", "."), link("in/l", "x")},
       "zip entry \"in/l\" passes through a symbolic link"},
      // Inside the staging folder, but the one top folder becomes the target: ".." is its parent.
      {"link out of the single top folder",
       {folder("top/"), {"top/a.txt", "A"}, link("top/up", "..")},
       "zip symlink \"top/up\" escapes target: \"..\""},
      // Either link may be found first.
      {"link loop", {link("a", "b"), link("b", "a")}, "\" escapes target: \""},
      {"zip bomb",
       {{"zeros", std::string(16 << 20, '\0')}},
       "zip entry \"zeros\" expands the archive past its limit of "},
  };
  // Staging for this target is "tool.tmp-extract" in the same folder, so a path that climbs one
  // level out of staging ends up in the test's own folder, where the checks below look.
  const auto target = dir_ / "tool";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilding the target with exactly one file gives each case the same start, so damage done
    // by one case cannot hide in or spill into the next.
    fs::remove_all(target);
    WriteBytes(target / "old.txt", "old");
    // This is where "l1/victim" would land if "l1" were followed to the parent of the staging
    // folder; its content would then read "owned".
    WriteBytes(dir_ / "victim", "untouched");
    auto st = ExtractZip(Zip(c.entries), target.string());
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the trace above
    // tells which case it was.
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(target.string() + ".tmp-extract"));
    EXPECT_EQ(ReadBytes(target / "old.txt"), "old");
    // Counts the top entries of the target. One means that just "old.txt" is there, so nothing
    // from the refused archive was merged in.
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
    EXPECT_EQ(ReadBytes(dir_ / "victim"), "untouched");
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
    // The absolute name points outside the test's folder, so it needs a check of its own. A file
    // of this name left in /tmp by anything else makes every case fail.
    EXPECT_FALSE(fs::exists("/tmp/evil-abs.txt"));
  }
}

// Two bounds are tried apart from each other: a fixed number of bytes and a multiple of the
// archive's size. A ratio of 0 switches the second one off.
TEST_F(ExtractTest, ExpandedBytesAreBounded) {
  // Random bytes do not compress: only the absolute bound applies.
  const std::string noise = Noise(4000);
  const auto target = (dir_ / "tool").string();
  const auto zip = Zip({{"a", noise}, {"b", noise}});
  // Entry "a" brings the total to 4000, which is within 6000; "b" would bring it to 8000, so the
  // error names "b". The bound covers the sum of all entries, not each one alone.
  auto st = ExtractZip(zip, target, {.max_bytes = 6000, .ratio = 0});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              HasSubstr("zip entry \"b\" expands the archive past its limit of 6000 bytes"));
  // The target did not exist before, so a refused archive must not even leave an empty folder
  // there.
  EXPECT_FALSE(fs::exists(target));
  // The total is exactly 8000 bytes, which shows that reaching the limit is allowed and only
  // passing it is refused.
  EXPECT_TRUE(ExtractZip(zip, target, {.max_bytes = 8000, .ratio = 0}));
  // 4 MiB of zeros in a few KiB: past 200 times the archive, well below the 8 GiB.
  st = ExtractZip(Zip({{"zeros", std::string(4 << 20, '\0')}}, "z.zip"), target);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("expands the archive past its limit"));
  // The same 4,194,304 bytes pass once the ratio is off, which proves that the refusal above came
  // from the ratio and not from the fixed bound.
  EXPECT_TRUE(
      ExtractZip(Zip({{"zeros", std::string(4 << 20, '\0')}}, "z.zip"), target, {.ratio = 0}));
}

// Mode 06755 carries the setuid and setgid bits and 01644 the sticky bit; extraction must drop
// these and keep 0755 and 0644. The fixed umask keeps the expected modes independent of the shell
// that starts the tests, and it stays set for the rest of the process.
TEST_F(ExtractTest, OnlyPermissionBitsAreKeptAndInsideLinksAreMade) {
  ::umask(022);
  const auto target = dir_ / "tool";
  // Links inside, also ones made before what they lead to and ones through other links.
  ASSERT_TRUE(ExtractZip(Zip({{"top/bin/later", "../readme", AE_IFLNK, 0777},
                              {"top/bin/run", "#!/bin/sh\n", AE_IFREG, 06755},
                              {"top/bin/sticky", "s", AE_IFREG, 01644},
                              {"top/bin/alias", "run", AE_IFLNK, 0777},
                              {"top/lib", "bin", AE_IFLNK, 0777},
                              {"top/via", "lib/../readme", AE_IFLNK, 0777},
                              {"top/readme", "r"}}),
                         target.string()));
  // The link was made before "readme" was extracted. Once "top" is dropped, "../readme" seen from
  // "bin" is the "readme" directly in the target.
  EXPECT_EQ(ReadBytes(target / "bin" / "later"), "r");
  // Read through "lib", which leads to "bin", so this covers a link to a folder. "via" goes
  // through the same link: "lib/.." is the parent of "bin", thus the target itself.
  EXPECT_EQ(ReadBytes(target / "lib" / "run"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat((target / "bin" / "run").c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits; with 0777 a bit wrongly kept would
  // go unnoticed.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((target / "bin" / "sticky").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Reads the link itself rather than what it leads to, so a copy of "run" in its place would
  // fail.
  EXPECT_EQ(fs::read_symlink(target / "bin" / "alias"), "run");
}

// An extension package is a zip archive with a header in front, so the reader has to find the
// archive behind bytes that are not part of it.
TEST_F(ExtractTest, BrowserExtensionWithItsHeaderExtracts) {
  const std::string zip = MakeZipBytes({{"manifest.json", "{}"}, {"js/app.js", "x"}});
  WriteBytes(dir_ / "build.crx", MakeCrx3(zip));
  ASSERT_TRUE(ExtractZip((dir_ / "build.crx").string(), (dir_ / "build").string()));
  EXPECT_EQ(ReadBytes(dir_ / "build" / "manifest.json"), "{}");
  EXPECT_EQ(ReadBytes(dir_ / "build" / "js" / "app.js"), "x");

  // Begins with the magic of an extension package but holds no archive, so a matching start alone
  // must not count as success.
  WriteBytes(dir_ / "junk.crx", "Cr24 not an archive at all");
  auto st = ExtractZip((dir_ / "junk.crx").string(), (dir_ / "junk").string());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("open zip: "));
}

// Only bytes are hashed here, so "a.zip" need not be a real archive.
TEST_F(ExtractTest, SidecarChecks) {
  const std::string body = "archive bytes";
  WriteBytes(dir_ / "a.zip", body);
  std::string upper = Digest(body, EVP_sha256());
  // Upper-case digits show that the comparison ignores case. The file name after the digest, as
  // sha256sum writes it, shows that only the first word is taken.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  WriteBytes(dir_ / "a.zip.sha256", upper + "  a.zip\n");
  EXPECT_TRUE(VerifySidecarSHA256((dir_ / "a.zip").string(), (dir_ / "a.zip.sha256").string()));

  // Whitespace alone counts as an empty sidecar and gets its own error instead of a mismatch
  // against nothing.
  WriteBytes(dir_ / "a.zip.sha256", " \n\t");
  auto st = VerifySidecarSHA256((dir_ / "a.zip").string(), (dir_ / "a.zip.sha256").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "empty sha256 sidecar " + (dir_ / "a.zip.sha256").string());

  // Has the right length for a SHA-256, 64 hex digits, so it reaches the comparison and fails
  // there.
  WriteBytes(dir_ / "a.zip.sha256", std::string(64, '0'));
  st = VerifySidecarSHA256((dir_ / "a.zip").string(), (dir_ / "a.zip.sha256").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            fmt::format("sha256 mismatch for {}: want {}, got {}", (dir_ / "a.zip").string(),
                        std::string(64, '0'), Digest(body, EVP_sha256())));
}

// Linux refuses to open a program for writing while it runs, with ETXTBSY. The test needs a real
// process for that, so it runs a copy of sleep as the asset.
TEST_F(ExtractTest, RunningExecutableBlocksTheUpdate) {
  const auto target = dir_ / "tarnwick";
  fs::create_directories(target);
  // The copy is started under another name, so /bin/sleep must be a program of its own and not a
  // multi-call binary that picks its command from argv[0].
  fs::copy_file("/bin/sleep", target / "Tarnwick");
  WriteBytes(target / "other", "x");
  Asset asset{.TargetPath = target.string(), .RequiredFiles = {"Tarnwick", "other", "absent"}};
  // Passes although "absent" does not exist: a required file that is missing cannot be in use and
  // must not block an update.
  EXPECT_TRUE(AssertTargetWritable(asset));

  pid_t pid = 0;
  std::string exe = (target / "Tarnwick").string();
  // The argument makes the child end by itself after 30 seconds, should the test process die
  // before it can kill it.
  char* argv[] = {exe.data(), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  auto st = AssertTargetWritable(asset);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Checked only after the child is killed and reaped, because a failed ASSERT returns at once and
  // would leave it running.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            exe + " is in use; the update retries on the next sync: " + std::strerror(ETXTBSY));
}

// The install roads against the fake web application.
class ProvisioningInstallTest : public ExtractTest {
 protected:
  // The data folder, which holds the download cache, and the install root are kept apart, so a
  // test can list the root and find only what an install put there.
  void SetUp() override {
    ExtractTest::SetUp();
    identity_ = std::make_shared<FakeIdentity>();
    p_ = std::make_unique<Provisioner>(web_.web, web_.http, identity_, (dir_ / "data").string(),
                                       (dir_ / "root").string(), Log());
  }
  // Keeps entries down to debug level in memory, so that a test can look for outcomes that are
  // logged but not returned as errors.
  log::Logger Log() {
    return log::Logger(
        log::LoggerOptions{.outputs = {log::Output{log::NewJsonEncoder({.caller = false}), sink_,
                                                   log::AtomicLevel(log::Level::kDebug)}}});
  }
  // The version file lies inside the target folder, which an install replaces whole, so it has to
  // be written after the swap. The sidecar makes a SHA-256 part of the offer.
  Asset Bundle() {
    const auto t = dir_ / "root" / "tarnwick";
    return Asset{.Name = "tarnwick",
                 .VersionPath = "/api/agents/tarnwick/download_url",
                 .TargetPath = t.string(),
                 .VersionFile = (t / "version.properties").string(),
                 .Extract = true,
                 .CompanionPath = (t / "ie-recorder.bundle.js").string(),
                 .SidecarSHA256 = true,
                 .Packaging = "zip",
                 .RequiredFiles = {"Tarnwick", "TwkHllapiHost32", "TwkHllapiHost64"}};
  }
  // The target is a single file, not a folder. Setting ManifestURL sends Resolve to the manifest,
  // so there is no VersionPath.
  Asset Binary() {
    const auto d = dir_ / "root" / "nuvo-browser-agent";
    return Asset{.Name = "nuvo-browser-agent",
                 .ManifestURL = web_.fake->URL() + "/manifest.json",
                 .TargetPath = (d / "nuvo-browser-agent").string(),
                 .VersionFile = (d / "version.properties").string()};
  }
  // Bodies stored with Put outlive the clearing of the routes: callers upload first, and the
  // download still works. The Windows artifact must be passed over in favour of the one for this
  // platform. Returns void because ASSERT_TRUE needs it; a failure there leaves only this helper.
  void OfferManifest(const std::string& version, const std::string& url, const std::string& sha) {
    ASSERT_TRUE(web_.fake->ClearRoutes());
    web_.Json("/manifest.json",
              nlohmann::json{{"version", version},
                             {"artifacts",
                              {{ArtifactPlatform(), {{"url", url}, {"sha512", sha}}},
                               {"windows-amd64", {{"url", "http://elsewhere/x.exe"}}}}}}
                  .dump());
  }
  Web web_;
  std::shared_ptr<FakeIdentity> identity_;
  // Created with the fixture, before SetUp runs, because Log() hands it to the logger there.
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::unique_ptr<Provisioner> p_;
};

TEST_F(ProvisioningInstallTest, SidecarRoadInstallsVerifiedBundleAndKeepsOldOneOnFailure) {
  const std::string zip = MakeZipBytes({{"pkg/Tarnwick", "t", AE_IFREG, 0755},
                                        {"pkg/TwkHllapiHost32", "3"},
                                        {"pkg/TwkHllapiHost64", "6"}});
  // Uploaded once and offered under several versions, so between the rounds only the checksum and
  // the version number change.
  const auto zip_url = web_.Put("t.zip", zip);
  const auto good = web_.Put("t.zip.sha256", Digest(zip, EVP_sha256()) + " t.zip\n");
  const auto empty = web_.Put("empty.sha256", "");
  const auto bad = web_.Put("bad.sha256", std::string(64, 'a'));
  // Clearing the routes first makes sure that the answer of an earlier round cannot be served
  // again.
  auto offer = [&](const std::string& sha_url, const std::string& version) {
    ASSERT_TRUE(web_.fake->ClearRoutes());
    web_.Json("/api/agents/tarnwick/download_url",
              nlohmann::json{{"zipUrl", zip_url}, {"zipSha256Url", sha_url}, {"version", version}}
                  .dump());
  };
  const Asset a = Bundle();
  offer(good, "1.0");
  ASSERT_TRUE(p_->Sync(Context::Background(), a));
  EXPECT_EQ(ReadBytes(fs::path(a.TargetPath) / "Tarnwick"), "t");
  // Both lines matter to UpdateReason: a wrong version or a missing packaging marker would bring
  // the bundle down again on the next sync.
  EXPECT_EQ(ReadBytes(a.VersionFile), "version=1.0\npackaging=zip\n");
  EXPECT_EQ(fs::status(a.VersionFile).permissions() & fs::perms::all, fs::perms(0600));
  // The companion cannot be fetched here. Sync has still returned success, so the log is the only
  // trace of it.
  EXPECT_THAT(sink_->Text(), HasSubstr("optional companion download failed"));
  // After a good install the archive stays in the cache, while its sidecar is removed.
  const std::string archive = p_->CacheDir() + "/tarnwick.zip";
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(archive + ".sha256"));

  struct Case {
    std::string sha_url;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {empty, "download: empty sha256 sidecar " + archive + ".sha256"},
           {bad, "download: sha256 mismatch for " + archive + ": want " + std::string(64, 'a')},
           {"", "download: tarnwick: no bundle zip/sha256 url in the version response"}}) {
    // Version 2.0 differs from the installed 1.0, so each round gets past UpdateReason and into
    // the download.
    offer(c.sha_url, "2.0");
    auto st = p_->Sync(Context::Background(), a);
    ASSERT_FALSE(st) << c.error;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(archive)) << "a bundle that failed its check is removed";
    EXPECT_FALSE(fs::exists(archive + ".sha256"));
    // With 1.0 still on record the next sync again finds "version changed" and tries anew; writing
    // 2.0 here would hide the failure.
    EXPECT_EQ(ReadBytes(a.VersionFile), "version=1.0\npackaging=zip\n");
    EXPECT_EQ(ReadBytes(fs::path(a.TargetPath) / "Tarnwick"), "t");
  }
}

// A bundle whose checksum matches is still only an archive from the network: one that would
// write outside its folder or install a link that leads out is refused with its reason, the
// installed version stays, and nothing appears in the install root around it.
TEST_F(ProvisioningInstallTest, HostileBundleWithMatchingChecksumChangesNothing) {
  const Asset a = Bundle();
  // The digest is taken from the very archive that is offered, so the checksum check passes and a
  // refusal can only come from extraction.
  auto offer = [&](const std::string& key, const std::string& zip, const std::string& version) {
    return Resolved{.url = web_.Put(key, zip),
                    .version = version,
                    .sha256URL = web_.Put(key + ".sha256", Digest(zip, EVP_sha256()))};
  };
  const auto ctx = Context::Background();
  // Install is called directly, without the registration check, the version request or
  // UpdateReason. It succeeds although two of the required files are not in this bundle.
  ASSERT_TRUE(p_->Install(ctx, a, offer("good.zip", MakeZipBytes({{"pkg/Tarnwick", "t"}}), "1.0")));
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      // "l2" is the staging folder, so "l1" is its parent: the install root.
      {"link chain to the install root",
       {{"l1", "l2/..", AE_IFLNK, 0777},
        {"l2", ".", AE_IFLNK, 0777},
        {"l1/upgrade/publisher.pem", "planted"}},
       "download: zip entry \"l1/upgrade/publisher.pem\" passes through a symbolic link"},
      {"link out of the single top folder",
       {{"pkg/", "", AE_IFDIR, 0755}, {"pkg/Tarnwick", "t2"}, {"pkg/up", "..", AE_IFLNK, 0777}},
       "download: zip symlink \"pkg/up\" escapes target: \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = p_->Install(ctx, a, offer("evil.zip", MakeZipBytes(c.entries), "2.0"));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(ReadBytes(fs::path(a.TargetPath) / "Tarnwick"), "t");
    EXPECT_EQ(ReadBytes(a.VersionFile), "version=1.0\npackaging=zip\n");
    // The staging folder is a sibling of the target, so its parent is "root". Followed on disk,
    // "l1/upgrade/publisher.pem" would create this folder.
    EXPECT_FALSE(fs::exists(dir_ / "root" / "upgrade"));
    std::vector<std::string> in_root;
    // Listing the whole root also catches leftovers whose names the test does not know, such as a
    // staging folder.
    for (const auto& e : fs::directory_iterator(dir_ / "root")) {
      in_root.push_back(e.path().filename().string());
    }
    EXPECT_EQ(in_root, std::vector<std::string>{"tarnwick"});
  }
}

TEST_F(ProvisioningInstallTest, DownloadPastTheBoundIsRefused) {
  const Asset a = Bundle();
  // Random content keeps the archive above the limit of 1000 bytes; text that compresses well
  // could shrink below it and be accepted.
  const std::string zip = MakeZipBytes({{"pkg/Tarnwick", Noise(5000)}});
  // The limit applies to the download as well as to the expanded bytes, and has to be set before
  // Install.
  p_->SetLimits({.max_bytes = 1000});
  auto st =
      p_->Install(Context::Background(), a,
                  Resolved{.url = web_.Put("big.zip", zip),
                           .version = "1.0",
                           .sha256URL = web_.Put("big.zip.sha256", Digest(zip, EVP_sha256()))});
  ASSERT_FALSE(st);
  // The expected number is the size of the archive, not the 5000 bytes packed in it, since it is
  // the transfer that is refused.
  EXPECT_THAT(
      st.error().Message(),
      HasSubstr(fmt::format("announced size {} bytes passes the limit of 1000 bytes", zip.size())));
  EXPECT_FALSE(fs::exists(a.TargetPath));
  EXPECT_FALSE(fs::exists(p_->CacheDir() + "/tarnwick.zip"));
}

TEST_F(ProvisioningInstallTest, ExecutableRoadVerifiesSha512AndAlwaysRestartsTheGuard) {
  auto guard = std::make_shared<RecordingGuard>();
  // Guards are looked up by asset name, so this must equal the Name in Binary(). The test keeps
  // its own pointer to read the calls afterwards.
  p_->SetGuard("nuvo-browser-agent", guard);
  const Asset a = Binary();
  const std::string v1 = "#!/bin/sh\necho one\n";
  OfferManifest("1.0", web_.Put("nuvo1", v1), Digest(v1, EVP_sha512()));
  ASSERT_TRUE(p_->Sync(Context::Background(), a));
  EXPECT_EQ(ReadBytes(a.TargetPath), v1);
  // The download is plain bytes without a mode, so the install itself has to make the file
  // executable.
  EXPECT_TRUE((fs::status(a.TargetPath).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(ReadBytes(a.VersionFile), "version=1.0\n");
  // The guard is called even on a first install, when no older program was there to stop.
  EXPECT_EQ(guard->Calls(), (std::vector<std::string>{"stop", "restart"}));

  const std::string v2 = "#!/bin/sh\necho two\n";
  const auto v2_url = web_.Put("nuvo2", v2);
  struct Case {
    std::string sha;
    std::string error;
  };
  // The first digest has the full length of a SHA-512, 128 hex digits, so it fails by value and
  // not by form.
  for (const auto& c : std::vector<Case>{
           {std::string(128, 'b'), "sha512 mismatch for " + a.TargetPath + ".download: want " +
                                       std::string(128, 'b') + ", got " + Digest(v2, EVP_sha512())},
           {"", "publishes no sha512"}}) {
    OfferManifest("2.0", v2_url, c.sha);
    auto st = p_->Sync(Context::Background(), a);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(ReadBytes(a.TargetPath), v1);
    EXPECT_EQ(ReadBytes(a.VersionFile), "version=1.0\n");
    // The download is staged next to the target under this suffix; a rejected one must not stay
    // there.
    EXPECT_FALSE(fs::exists(a.TargetPath + ".download"));
  }
  EXPECT_EQ(guard->Calls().size(), 2u) << "nothing is stopped for a download that failed its check";

  // A swap that fails still restarts what it stopped.
  fs::remove(a.TargetPath);
  // A file cannot be renamed over a folder, so the download passes its check and the swap then
  // fails. The path still exists and the record still says 1.0, so Sync takes the normal update
  // road.
  fs::create_directories(fs::path(a.TargetPath) / "busy");
  OfferManifest("2.0", v2_url, Digest(v2, EVP_sha512()));
  auto st = p_->Sync(Context::Background(), a);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("install " + a.TargetPath + ": "));
  // The guard's record covers the whole test: two calls from the first install and two from this
  // one.
  EXPECT_EQ(guard->Calls(), (std::vector<std::string>{"stop", "restart", "stop", "restart"}));
  EXPECT_FALSE(fs::exists(a.TargetPath + ".download"));
  EXPECT_EQ(ReadBytes(a.VersionFile), "version=1.0\n");
}

// The package is the target and "build" is unpacked from it. Deleting only "build" leaves target
// and version as they were, so Sync finds no reason to update and goes to EnsureExtracted, which
// unpacks the package already on disk.
TEST_F(ProvisioningInstallTest, DeletedBuildFolderIsRestoredWithoutDownload) {
  const auto rec = dir_ / "root" / "recorder";
  const Asset a{.Name = "recorder",
                .VersionPath = "/api/agents/recorder/download_url",
                .TargetPath = (rec / "build.crx").string(),
                .VersionFile = (rec / "version.properties").string(),
                .ExtractTo = (rec / "build").string()};
  const std::string crx = MakeCrx3(MakeZipBytes({{"manifest.json", "{\"v\":1}"}}));
  web_.Json("/api/agents/recorder/download_url",
            nlohmann::json{{"extensionUrl", web_.Put("build.crx", crx)}, {"version", "7"}}.dump());
  ASSERT_TRUE(p_->Sync(Context::Background(), a));
  EXPECT_EQ(ReadBytes(rec / "build" / "manifest.json"), "{\"v\":1}");
  EXPECT_EQ(web_.Downloads(), 1);

  fs::remove_all(rec / "build");
  // Resets the count, so that the check below covers only the second sync. That sync still asks
  // for the version; the request does not count as a download.
  ASSERT_TRUE(web_.fake->ClearRequests());
  ASSERT_TRUE(p_->Sync(Context::Background(), a));
  EXPECT_EQ(ReadBytes(rec / "build" / "manifest.json"), "{\"v\":1}");
  EXPECT_EQ(web_.Downloads(), 0);
}

}  // namespace
}  // namespace corvalt::client::provisioning
