// Keeps the downloadable tools of the install root current: the asset table, one cycle at start,
// hourly and on the provision trigger, the install-root lock that serialises client agents
// sharing one root, the resolution of offered versions and download addresses, the decision to
// install and the verified install itself (download, checksum, extraction, swap).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/lifecycle/timer.h"
#include "corvalt-client/internal/module/module.h"
#include "corvalt-client/internal/nuvo/guard.h"
#include "foundation/base/backoff.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::client::httpclient {
class Client;
}
namespace corvalt::client::webapp {
class Client;
}
namespace corvalt::client::identity {
class View;
}

namespace corvalt::client::provisioning {

inline constexpr char kModuleName[] = "provisioning";
inline constexpr char kLockName[] = ".provision.lock";
inline constexpr auto kCycleInterval = std::chrono::hours(1);
inline constexpr auto kLockLimit = std::chrono::minutes(5);
inline constexpr auto kLockPoll = std::chrono::seconds(3);
inline constexpr auto kLockStale = std::chrono::minutes(30);
inline constexpr auto kLockRefresh = std::chrono::minutes(1);
inline constexpr int kSlots = 4;
// An archive expands to at most this many bytes, and at most kMaxExpansionRatio times its own
// size; a download is refused past the first bound too.
inline constexpr uint64_t kDefaultMaxExpandedBytes = uint64_t{8} << 30;
inline constexpr uint64_t kMaxExpansionRatio = 200;

struct ExtractLimits {
  uint64_t max_bytes = kDefaultMaxExpandedBytes;
  uint64_t ratio = kMaxExpansionRatio;  // 0: only max_bytes
};

struct Asset {
  std::string Name;
  std::string VersionPath;
  std::string ManifestURL;
  std::string AssetProxyURL;
  std::string TargetPath;
  std::string VersionFile;
  bool Extract = false;
  std::string ExtractTo;
  bool BareURL = false;
  std::string CompanionPath;
  std::string CrxToUnpack;
  bool SidecarSHA256 = false;
  std::string Packaging;
  std::vector<std::string> RequiredFiles;
};

// What one resolution offers; an empty member means nothing of that kind is offered.
struct Resolved {
  std::string url;
  std::string version;
  std::string sha512;
  std::string sha256URL;
  std::string companionURL;
};

using Guard = nuvo::Guard;

// Time and waiting, injectable so that the lock's half-hour and five-minute rules are testable.
struct Clock {
  std::function<std::chrono::system_clock::time_point()> now;
  // Waits `d` or until `ctx` ends; true when the whole time passed.
  Wait wait;
};
Clock SystemClock();

// Host-specific values of the table.
inline constexpr char kOSName[] = "linux64";
std::string ArtifactPlatform();                     // "linux-amd64" or "linux-arm64"
std::string ExecutableName(std::string_view base);  // no extension on this platform

std::vector<Asset> HostAssets(const config::Config& cfg);
bool NuvoEnabled(const config::Config& cfg);
std::string NuvoDir(const std::string& root);
std::string NuvoBinaryPath(const std::string& root);
std::string NuvoVersionFile(const std::string& root);
// The "version" of a version file, or "" when absent or unreadable.
std::string ReadVersion(const std::string& path);
std::string ReadProperty(const std::string& path, std::string_view key);

// The version and this platform's artifact (address through the asset proxy, SHA-512) of a
// release manifest fetched from `address`.
Result<Resolved> ResolveManifest(const nlohmann::json& doc, const Asset& asset,
                                 const std::string& address);
// The raw address through the asset proxy when it lies on the static-asset host.
std::string ToProxiedURL(const std::string& raw, const std::string& proxy);

// The first reason to install the asset for the offered version, or "" when it is current.
std::string UpdateReason(const Asset& asset, const std::string& offered);

// The install-root lock. Granted() false: another instance held it through the whole limit.
class RootLock {
 public:
  ~RootLock();
  bool Granted() const { return granted_; }
  void Release();

 private:
  friend Result<std::unique_ptr<RootLock>> AcquireRootLock(const Context&, const std::string&,
                                                           const log::Logger&, const Clock&);
  bool granted_ = false;
  std::string path_;  // empty: granted without a folder
  std::function<void()> stop_refresh_;
  std::jthread refresher_;
};
Result<std::unique_ptr<RootLock>> AcquireRootLock(const Context& ctx, const std::string& root,
                                                  const log::Logger& log, const Clock& clock);

class Provisioner {
 public:
  Provisioner(std::shared_ptr<webapp::Client> web, std::shared_ptr<httpclient::Client> http,
              std::shared_ptr<identity::View> identity, std::string data_dir, std::string root,
              log::Logger log, Clock clock = SystemClock());

  void SetGuard(const std::string& asset, std::shared_ptr<Guard> guard);
  void SetBusy(std::shared_ptr<module::BusyReporter> busy);
  // Bounds of every extraction and download; set before the first cycle.
  void SetLimits(const ExtractLimits& limits) { limits_ = limits; }

  // One cycle over the assets, under the install-root lock.
  void SyncAll(const Context& ctx, const std::vector<Asset>& assets);
  // Resolves, decides and installs one asset.
  Status Sync(const Context& ctx, const Asset& asset);

  Result<Resolved> Resolve(const Context& ctx, const Asset& asset) const;
  bool DeferUpdate(const Asset& asset) const;
  Status Install(const Context& ctx, const Asset& asset, const Resolved& r);
  Status EnsureExtracted(const Asset& asset) const;

  const std::string& CacheDir() const { return cache_dir_; }

 private:
  Result<Resolved> ResolveFromManifest(const Context& ctx, const Asset& asset) const;
  Status Fetch(const Context& ctx, const Asset& asset, const Resolved& r);
  Status DownloadArchive(const Context& ctx, const Asset& asset, const Resolved& r,
                         const std::string& archive);
  Status InstallBinary(const Context& ctx, const Asset& asset, const Resolved& r);
  void FetchCompanion(const Context& ctx, const Asset& asset, const Resolved& r);
  void DropCachedBody(const std::string& url) const;
  std::shared_ptr<Guard> GuardOf(const std::string& name) const;

  std::shared_ptr<webapp::Client> web_;
  std::shared_ptr<httpclient::Client> http_;
  std::shared_ptr<identity::View> identity_;
  std::string root_;
  std::string cache_dir_;
  log::Logger log_;
  Clock clock_;
  ExtractLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Guard>> guards_;
  std::shared_ptr<module::BusyReporter> busy_;
};

// Reusable install steps.
// Extracts the zip `archive` (a browser extension's header ahead of it is passed over) into the
// folder `target`, replacing it whole: into a staging folder first, then, when nothing was
// refused, swapped in; on any error the target is left as it was. Refused: entries that are
// absolute, hold "..", meet a link on their way, or are neither file, folder nor link; links that
// lead outside the installed folder (as followed on disk, with the single top folder taken as
// the content); more bytes than `limits` allow.
Status ExtractZip(const std::string& archive, const std::string& target,
                  const ExtractLimits& limits = {});
Status VerifySHA512(const std::string& path, const std::string& want);
Status VerifySidecarSHA256(const std::string& archive, const std::string& sidecar);
Result<std::string> FileSHA256(const std::string& path);
Status WriteVersion(const std::string& path, const std::string& version,
                    const std::string& packaging);
// Opens every required file present in the target for appending: a running executable refuses.
Status AssertTargetWritable(const Asset& asset);

// What the module reads; any component may be absent.
struct ModuleDeps {
  config::Config cfg;
  log::Logger log;
  std::shared_ptr<webapp::Client> web;
  std::shared_ptr<identity::View> identity;
  std::shared_ptr<module::BusyReporter> busy;   // guarded assets wait while it reports busy
  std::shared_ptr<lifecycle::Trigger> trigger;  // a cycle at once when it fires
};

class Module final : public module::Module {
 public:
  explicit Module(ModuleDeps deps, Clock clock = SystemClock());
  ~Module() override;

  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return kModuleName; }
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

  void SetGuard(const std::string& asset, std::shared_ptr<Guard> guard);
  std::shared_ptr<Guard> GuardOf(const std::string& asset) const;
  // Called after every cycle (at start, hourly, on the trigger): helpers that were missing look
  // for their programs again, which the cycle may have installed. Set before Start.
  void OnCycleEnd(std::function<void()> fn);

 private:
  const ModuleDeps deps_;
  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Guard>> guards_;
  std::function<void()> on_cycle_end_;
  lifecycle::TimerLoop loop_;
};

std::shared_ptr<Module> NewModule(ModuleDeps deps);

}  // namespace corvalt::client::provisioning
