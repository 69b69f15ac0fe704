/*
 * Keeps the assets below the install root at the version offered by the web application or a
 * manifest. Module::Start builds a Provisioner and puts SyncAll on a timer loop; SyncAll takes a
 * lock folder in the root and runs one Sync per asset on a limited number of threads. Sync
 * resolves what is offered, compares it with the files on disk and then installs, defers or does
 * nothing. The version file next to or inside an asset is the record these decisions rest on.
 * Guards and the busy reporter are read by the sync threads, so they are reached under a mutex.
 */
#include "corvalt-client/internal/provisioning/provisioning.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "corvalt-client/internal/datadir/datadir.h"
#include "corvalt-client/internal/httpclient/httpclient.h"
#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/mode/mode.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::client::provisioning {

namespace fs = std::filesystem;

namespace {

// Follows the path operator: if b is absolute, the result is b alone and a is dropped.
std::string Join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

// Carriage returns count as whitespace, so lines that end in CRLF read the same as others. Text of
// whitespace only gives an empty string.
std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Continues behind the inserted text, so a replacement that contains the pattern is not replaced
// again. The pattern must not be empty, as that would match at every position.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// A part that is absent and a failed call both give an empty string. libcurl allocates the text,
// so it is copied and released with curl_free.
std::string CurlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

// Time is passed in as two functions so that a caller can supply its own. Users of wait in this
// code take false as the signal to give up.
Clock SystemClock() {
  return Clock{
      .now = [] { return std::chrono::system_clock::now(); },
      .wait = [](const Context& ctx,
                 std::chrono::steady_clock::duration d) { return ctx.SleepFor(d); },
  };
}

// Asks the running kernel, not the build. "aarch64" and "arm64" give "linux-arm64"; any other
// machine, and a failed uname, gives "linux-amd64". The result is used as a key into the
// manifest's artifacts.
std::string ArtifactPlatform() {
  struct utsname u {};
  std::string machine = uname(&u) == 0 ? u.machine : "";
  return machine == "aarch64" || machine == "arm64" ? "linux-arm64" : "linux-amd64";
}

std::string ExecutableName(std::string_view base) { return std::string(base); }

// Both settings are required, although the list of assets needs only the manifest address: without
// the other one the program is not installed at all.
bool NuvoEnabled(const config::Config& cfg) {
  return !cfg.NuvoManifestURL.empty() && !cfg.NuvoBrowserBaseURL.empty();
}

std::string NuvoDir(const std::string& root) { return Join(root, "nuvo-browser-agent"); }
std::string NuvoBinaryPath(const std::string& root) {
  return Join(NuvoDir(root), ExecutableName("nuvo-browser-agent"));
}
std::string NuvoVersionFile(const std::string& root) {
  return Join(NuvoDir(root), "version.properties");
}

// Paths are derived from the root alone. For assets that are folders the version file lies inside,
// so deleting the folder also deletes the record and the asset is fetched again.
std::vector<Asset> HostAssets(const config::Config& cfg) {
  const std::string& root = cfg.RootDir;
  std::vector<Asset> out;
  const std::string recorder = Join(root, "recorder");
  // The target is the package file itself, and "build" is its unpacked copy. The copy can
  // therefore be restored from the package without a download.
  out.push_back(Asset{.Name = "recorder",
                      .VersionPath = "/api/agents/recorder/download_url",
                      .TargetPath = Join(recorder, "build.crx"),
                      .VersionFile = Join(recorder, "version.properties"),
                      .ExtractTo = Join(recorder, "build")});
  const std::string cft = Join(Join(root, "browsers"), "chrome_for_testing");
  out.push_back(Asset{
      .Name = "chrome-for-testing",
      .VersionPath = std::string("/api/agents/chrome_for_testing/download_url?osName=") + kOSName,
      .TargetPath = cft,
      .VersionFile = Join(cft, "version.properties"),
      .Extract = true});
  const std::string pw = Join(Join(root, "browsers"), "playwright_webkit");
  out.push_back(Asset{
      .Name = "playwright-webkit",
      .VersionPath = std::string("/api/agents/playwright_webkit/download_url?osName=") + kOSName,
      .TargetPath = pw,
      .VersionFile = Join(pw, "version.properties"),
      .Extract = true});
  const std::string a11y = Join(root, "accessibility-testing");
  out.push_back(Asset{.Name = "accessibility-testing",
                      .VersionPath = "/api/agents/accessibility_test/download_url",
                      .TargetPath = a11y,
                      .VersionFile = Join(a11y, "version.properties"),
                      .Extract = true,
                      .CrxToUnpack = "accessibility-testing.crx"});
  if (NuvoEnabled(cfg)) {
    // The only entry with a manifest, which makes Resolve ignore the version path. The proxy
    // applies to the manifest address and to the artifact address found in it.
    out.push_back(Asset{.Name = nuvo::kAssetName,
                        .ManifestURL = cfg.NuvoManifestURL,
                        .AssetProxyURL = cfg.AssetProxyURL,
                        .TargetPath = NuvoBinaryPath(root),
                        .VersionFile = NuvoVersionFile(root)});
  }
  // WinAppDriver and the Tarnwick driver are Windows programs: this platform has nothing to
  // install for them.
  return out;
}

// The first matching line wins. Lines are trimmed before the comparison, but the key must be
// followed directly by "=": "version=1.0" matches and "version = 1.0" does not. An unreadable file
// and a missing key both return an empty string.
std::string ReadProperty(const std::string& path, std::string_view key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::string prefix = std::string(key) + "=";
  size_t start = 0;
  // The "<=" allows start to equal the size. For "version=1.0\n", 12 bytes long, a search for
  // another key moves start to 12, sees one empty line and ends because no newline follows.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = Trim(std::string_view(text).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start));
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return {};
}

std::string ReadVersion(const std::string& path) { return ReadProperty(path, "version"); }

// Only hosts that begin with "static-assets" are redirected. With path "/a/b.zip" and query "v=2"
// the result is the proxy followed by "/static_storage/a/b.zip?v=2". With no proxy, another host
// or an address that libcurl cannot parse, the input comes back unchanged.
std::string ToProxiedURL(const std::string& raw, const std::string& proxy) {
  if (proxy.empty()) return raw;
  CURLU* u = curl_url();
  if (u == nullptr) return raw;
  std::string out = raw;
  // The URL handle is released at the single exit below, so this block must not return early.
  if (curl_url_set(u, CURLUPART_URL, raw.c_str(), 0) == CURLUE_OK) {
    std::string host = CurlPart(u, CURLUPART_HOST);
    if (host.rfind("static-assets", 0) == 0) {
      std::string base = proxy;
      while (!base.empty() && base.back() == '/') base.pop_back();
      // The path from libcurl begins with a slash, and trailing slashes were cut from the proxy,
      // so exactly one separates the parts.
      out = base + "/static_storage" + CurlPart(u, CURLUPART_PATH);
      std::string query = CurlPart(u, CURLUPART_QUERY);
      if (!query.empty()) out += "?" + query;
    }
  }
  curl_url_cleanup(u);
  return out;
}

// An empty result means up to date; otherwise the text goes to the log. The checks use the error
// code overload, so a path that cannot be examined counts as missing. An asset resolved without a
// version matches a record without one, so it is fetched again only for the other reasons.
std::string UpdateReason(const Asset& asset, const std::string& offered) {
  std::error_code ec;
  if (!fs::exists(asset.TargetPath, ec)) return "target missing";
  if (ReadVersion(asset.VersionFile) != offered) return "version changed";
  // The right version in another packaging still counts as outdated, for example when "zip" is
  // expected and the record has no packaging line.
  if (!asset.Packaging.empty() && ReadProperty(asset.VersionFile, "packaging") != asset.Packaging) {
    return "packaging marker " + asset.Packaging + " missing";
  }
  // Collects every missing name instead of stopping at the first, so that one log line shows the
  // whole damage.
  std::string missing;
  for (const auto& name : asset.RequiredFiles) {
    if (fs::exists(fs::path(asset.TargetPath) / name, ec)) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty()) return "files missing: " + missing;
  return {};
}

// --- install-root lock ---

RootLock::~RootLock() { Release(); }

// The refresher is stopped and joined before the folder goes; otherwise it could renew the time of
// a folder that another instance has created meanwhile. What was released is cleared, so the
// destructor can call this again after SyncAll did. The path is set only by the instance that made
// the folder, so a lock granted without one deletes nothing.
void RootLock::Release() {
  if (stop_refresh_) {
    stop_refresh_();
    stop_refresh_ = nullptr;
  }
  if (refresher_.joinable()) refresher_.join();
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }
}

// Creating a folder either succeeds or reports that it exists, so of several processes only one
// gets it. Running out of time is not an error: the lock comes back ungranted, so callers must ask
// Granted().
Result<std::unique_ptr<RootLock>> AcquireRootLock(const Context& ctx, const std::string& root,
                                                  const log::Logger& log, const Clock& clock) {
  auto lock = std::make_unique<RootLock>();
  // Without a root there is no folder to share, so the lock is granted without touching the disk.
  if (root.empty()) {
    lock->granted_ = true;
    return lock;
  }
  const std::string path = Join(root, kLockName);
  const auto start = clock.now();
  while (true) {
    if (::mkdir(path.c_str(), 0700) == 0) {
      lock->granted_ = true;
      lock->path_ = path;
      // A cycle can outlast the stale limit; keep the folder's time current so that no other
      // instance takes the lock over mid-install.
      auto [rctx, cancel] = Context::Background().WithCancel();
      // The context is independent of the caller's, because running installs may still be
      // finishing after a cancel and the folder must stay fresh until Release.
      lock->stop_refresh_ = cancel;
      // The thread gets its own copies of the context, path and clock and does not refer to the
      // lock object.
      lock->refresher_ = std::jthread([rctx = rctx, path, clock] {
        while (clock.wait(rctx, kLockRefresh)) {
          std::error_code ec;
          fs::last_write_time(path, fs::file_time_type::clock::from_sys(clock.now()), ec);
        }
      });
      return lock;
    }
    // Saved at once, as later calls may overwrite errno.
    int err = errno;
    // Any other failure, such as a root that does not exist yet, lets provisioning go on without
    // mutual exclusion. The path stays empty, so Release will not remove anything.
    if (err != EEXIST) {
      log.Debug("provision lock unavailable; proceeding unlocked",
                log::String("error", std::string(std::strerror(err))));
      lock->granted_ = true;
      return lock;
    }
    std::error_code ec;
    auto mtime = fs::last_write_time(path, ec);
    // The holder may have removed the folder since the mkdir above. Reading its time then fails,
    // and the loop waits and tries again.
    if (!ec) {
      // File times use a clock of their own; the conversion to system time is needed before they
      // can be subtracted from the current time.
      auto age = clock.now() - fs::file_time_type::clock::to_sys(mtime);
      // A live holder renews the time every kLockRefresh, so that interval has to stay well below
      // kLockStale, or a lock in use would look abandoned.
      if (age > kLockStale) {
        log.Warn("reclaiming stale provision lock", log::String("lock", path));
        fs::remove_all(path, ec);
        continue;
      }
    }
    if (ctx.Done() || clock.now() - start >= kLockLimit) return lock;
    if (!clock.wait(ctx, kLockPoll)) return lock;
    // Strictly greater, unlike the test before the wait: waking exactly at the limit still allows
    // one last attempt, and waking later does not.
    if (clock.now() - start > kLockLimit) return lock;
  }
}

// --- provisioner ---

Provisioner::Provisioner(std::shared_ptr<webapp::Client> web,
                         std::shared_ptr<httpclient::Client> http,
                         std::shared_ptr<identity::View> identity, std::string data_dir,
                         std::string root, log::Logger log, Clock clock)
    : web_(std::move(web)),
      http_(std::move(http)),
      identity_(std::move(identity)),
      root_(std::move(root)),
      cache_dir_(Join(datadir::Resolve(data_dir).CacheDir, "downloads")),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

// A second guard for the same asset replaces the first. The mutex is needed because sync threads
// look guards up at the same time.
void Provisioner::SetGuard(const std::string& asset, std::shared_ptr<Guard> guard) {
  std::lock_guard lock(mu_);
  guards_[asset] = std::move(guard);
}

void Provisioner::SetBusy(std::shared_ptr<module::BusyReporter> busy) {
  std::lock_guard lock(mu_);
  busy_ = std::move(busy);
}

// Returns a shared pointer, so the guard stays alive for the caller after the mutex is released,
// even if it is replaced meanwhile.
std::shared_ptr<Guard> Provisioner::GuardOf(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = guards_.find(name);
  return it == guards_.end() ? nullptr : it->second;
}

// Returns once every started task has ended. A failing asset is logged and does not hold up the
// others.
void Provisioner::SyncAll(const Context& ctx, const std::vector<Asset>& assets) {
  auto lock = AcquireRootLock(ctx, root_, log_, clock_);
  if (!lock || !(*lock)->Granted()) {
    log_.Info("another instance is provisioning the shared install root; skipping this cycle");
    return;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  int free_slots = kSlots;
  std::vector<std::jthread> tasks;
  // Registered outside the slot lock: a context that is already cancelled runs it at once.
  std::stop_callback wake(ctx.StopToken(), [&] {
    // Taking the mutex first keeps the wake-up from falling between the loop's check of the
    // context and its wait, where it would be lost.
    std::lock_guard g(mu);
    cv.notify_all();
  });
  for (const auto& asset : assets) {
    {
      std::unique_lock l(mu);
      while (free_slots == 0 && !ctx.Done()) {
        // A context with a deadline is also waited on by time, so the loop looks again at the
        // deadline even if no slot comes free.
        if (auto rem = ctx.Remaining()) {
          cv.wait_for(l, *rem);
        } else {
          cv.wait(l);
        }
      }
      // After a cancel no further task is started; those already running are joined below.
      if (ctx.Done()) break;
      --free_slots;
    }
    // The tasks hold references to the context, the asset list and the locals above. That works
    // only because they are all joined before this function returns.
    tasks.emplace_back([this, &ctx, &asset, &mu, &cv, &free_slots] {
      if (auto st = Sync(ctx, asset); !st) {
        log_.Warn("asset provisioning failed", log::String("asset", asset.Name),
                  log::Err(st.error()));
      }
      // Reached after a failed sync too, so an error does not cost a slot for the rest of the
      // cycle.
      std::lock_guard g(mu);
      ++free_slots;
      cv.notify_all();
    });
  }
  // The joins come before the release of the lock, or another instance could start in the root
  // while files are still being written.
  for (auto& t : tasks) t.join();
  (*lock)->Release();
}

// An unregistered client, an asset that is up to date and a deferred update all end in success;
// the errors come from the version check, the unpacking and the install.
Status Provisioner::Sync(const Context& ctx, const Asset& asset) {
  if (!identity_ || !identity_->IsRegistered()) return Ok();
  auto r = Resolve(ctx, asset);
  if (!r) return Fail(Error::Wrap(r.error(), "version check"));
  std::string reason = UpdateReason(asset, r->version);
  if (reason.empty()) {
    log_.Debug("asset up to date", log::String("asset", asset.Name),
               log::String("version", r->version));
    // The version may be right while the unpacked folder is gone, so that is looked at even when
    // there is nothing to download.
    return EnsureExtracted(asset);
  }
  // Nothing is remembered about a deferral: the next sync finds the same difference and decides
  // again.
  if (DeferUpdate(asset)) {
    log_.Info("deferring asset update while work is in flight", log::String("asset", asset.Name),
              log::String("version", r->version));
    return Ok();
  }
  log_.Info("asset update required", log::String("asset", asset.Name),
            log::String("reason", reason), log::String("version", r->version));
  if (auto st = Install(ctx, asset, *r); !st) return st;
  log_.Info("asset provisioned", log::String("asset", asset.Name),
            log::String("version", r->version));
  return Ok();
}

// Only an asset with a guard can be put off. If its target does not exist the install goes ahead
// even while work is running, since there is nothing to replace.
bool Provisioner::DeferUpdate(const Asset& asset) const {
  std::shared_ptr<module::BusyReporter> busy;
  {
    // The reporter is copied out and asked after the mutex is released, so a slow answer does not
    // hold up other threads that need a guard.
    std::lock_guard lock(mu_);
    if (!guards_.contains(asset.Name)) return false;
    busy = busy_;
  }
  if (!busy || !busy->Busy()) return false;
  std::error_code ec;
  return fs::exists(asset.TargetPath, ec);
}

// Takes one of three roads: the manifest if one is set, a bare address, or the full version
// response. It relies on Sync having checked that an identity is present.
Result<Resolved> Provisioner::Resolve(const Context& ctx, const Asset& asset) const {
  if (!asset.ManifestURL.empty()) return ResolveFromManifest(ctx, asset);
  std::string path = asset.VersionPath;
  // A path such as "/x/{uuid}/y" becomes "/x/42/y" for a client whose identifier is 42; a path
  // without the marker is left alone.
  ReplaceAll(path, "{uuid}", identity_->UUID());
  const std::string token = identity_->JWT();
  Resolved r;
  // This road yields an address only; version and checksums stay empty.
  if (asset.BareURL) {
    auto url = web_->FetchPresignedURL(ctx, path, token);
    if (!url) return Fail(url.error());
    r.url = *url;
    return r;
  }
  auto v = web_->FetchAssetVersion(ctx, path, token);
  if (!v) return Fail(v.error());
  r.url = v->DownloadURL();
  r.version = v->Version;
  r.sha256URL = v->ZipSha256URL;
  r.companionURL = v->IeRecorderContentScriptURL;
  return r;
}

Result<Resolved> Provisioner::ResolveFromManifest(const Context& ctx, const Asset& asset) const {
  // The proxied address is the one requested and the one named in errors, so a message shows where
  // the request really went.
  const std::string address = ToProxiedURL(asset.ManifestURL, asset.AssetProxyURL);
  nlohmann::json doc;
  if (auto st = http_->GetJSON(ctx, address, "", httpclient::IntoJSON(doc)); !st) {
    return Fail(Error::Wrap(st.error(), fmt::format("fetch manifest {}", address)));
  }
  auto r = ResolveManifest(doc, asset, address);
  if (!r) return r;
  log_.Debug("resolved asset from manifest", log::String("asset", asset.Name),
             log::String("version", r->version), log::String("url", r->url));
  return r;
}

// Works on a parsed document and does no network access. Version and address are required; a
// missing sha512 is left empty here, and the install refuses such an artifact later.
Result<Resolved> ResolveManifest(const nlohmann::json& doc, const Asset& asset,
                                 const std::string& address) {
  // A value of the wrong type counts as absent: a version written as the number 7 instead of text
  // gives "carries no version".
  auto text = [](const nlohmann::json& j, const char* key) -> std::string {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Resolved r;
  r.version = text(doc, "version");
  if (r.version.empty()) return Failf("manifest {} carries no version", address);
  const std::string platform = ArtifactPlatform();
  nlohmann::json artifact;
  // Each level is checked before it is indexed, because the subscript on a const JSON object has
  // undefined behaviour for an absent key. If a check fails, the artifact stays null and the
  // address below comes out empty.
  if (doc.is_object() && doc.contains("artifacts") && doc["artifacts"].is_object() &&
      doc["artifacts"].contains(platform)) {
    artifact = doc["artifacts"][platform];
  }
  std::string url = text(artifact, "url");
  if (url.empty()) return Failf("manifest {} has no artifact for platform {}", address, platform);
  r.url = ToProxiedURL(url, asset.AssetProxyURL);
  r.sha512 = text(artifact, "sha512");
  return r;
}

// --- module ---

Module::Module(ModuleDeps deps, Clock clock) : deps_(std::move(deps)), clock_(std::move(clock)) {}

Module::~Module() = default;  // the loop cancels and waits

// An execution mode that cannot be parsed disables the module.
bool Module::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon();
}

// Start copies the guards into its Provisioner once, so one set later has no effect on a loop that
// is already running.
void Module::SetGuard(const std::string& asset, std::shared_ptr<Guard> guard) {
  std::lock_guard lock(mu_);
  guards_[asset] = std::move(guard);
}

// Has to be set before Start, which takes its own copy; a later call changes only what the next
// Start will use.
void Module::OnCycleEnd(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_cycle_end_ = std::move(fn);
}

std::shared_ptr<Guard> Module::GuardOf(const std::string& asset) const {
  std::lock_guard lock(mu_);
  auto it = guards_.find(asset);
  return it == guards_.end() ? nullptr : it->second;
}

Status Module::Start(const Context& ctx) {
  std::shared_ptr<httpclient::Client> http = deps_.web ? deps_.web->HTTP() : nullptr;
  auto p = std::make_shared<Provisioner>(deps_.web, http, deps_.identity, deps_.cfg.DataDir,
                                         deps_.cfg.RootDir, deps_.log, clock_);
  p->SetBusy(deps_.busy);
  // Zero or a negative setting keeps the Provisioner's own limits. The test must come before the
  // cast, which would turn a negative number into a huge one.
  if (deps_.cfg.AssetMaxExpandedBytes > 0) {
    p->SetLimits({.max_bytes = static_cast<uint64_t>(deps_.cfg.AssetMaxExpandedBytes)});
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, guard] : guards_) p->SetGuard(name, guard);
  }
  // Built once from the configuration and then copied into the loop, so every cycle works on the
  // same list.
  auto assets = HostAssets(deps_.cfg);
  std::function<void()> cycle_end;
  {
    std::lock_guard lock(mu_);
    cycle_end = on_cycle_end_;
  }
  // One sync at start, then one per cycle, or at once when the trigger fires; on the shared
  // timer, so that no thread sleeps through the cycle. Ticks missed during a long cycle give one
  // cycle, not a burst.
  auto next = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  // The function owns shared pointers to the Provisioner and to the next due time. The time is
  // kept behind a pointer because it must last from one call to the next and a lambda that is not
  // mutable cannot change its captures.
  loop_.Start(
      ctx,
      [p, assets, next,
       cycle_end](const Context& lctx) -> std::optional<lifecycle::TimerLoop::Duration> {
        auto now = std::chrono::steady_clock::now();
        // With an interval of 10 and a due time of 20, a run that lasts until 35 returns a wait of
        // zero; the next call moves the due time to 40, so one cycle makes up for the missed ones.
        // A trigger at 14 leaves 20 in place, so the regular rhythm holds.
        if (*next && now >= **next) {
          while (**next <= now) **next += kCycleInterval;
        }
        p->SyncAll(lctx, assets);
        // Runs even if some assets failed or another instance held the lock, but not once the loop
        // is being cancelled.
        if (cycle_end && !lctx.Done()) cycle_end();
        now = std::chrono::steady_clock::now();
        // The first due time counts from the end of the first sync, which may take long on an
        // empty host.
        if (!*next) *next = now + kCycleInterval;
        // The difference is negative when a cycle ran past its due time; zero then asks for
        // another run at once.
        return std::max<lifecycle::TimerLoop::Duration>(**next - now,
                                                        lifecycle::TimerLoop::Duration::zero());
      },
      lifecycle::TimerLoop::Duration::zero(), deps_.trigger);
  return Ok();
}

Status Module::Stop(const Context& ctx) {
  loop_.Stop(ctx);
  return Ok();
}
// Leaves the clock to the constructor's default.
std::shared_ptr<Module> NewModule(ModuleDeps deps) {
  return std::make_shared<Module>(std::move(deps));
}

}  // namespace corvalt::client::provisioning
