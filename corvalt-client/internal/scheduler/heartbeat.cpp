#include <algorithm>
#include <string_view>

#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/logging/logging.h"
#include "corvalt-client/internal/migrate/migrate.h"
#include "corvalt-client/internal/scheduler/scheduler.h"
#include "foundation/os/host.h"

namespace corvalt::client::scheduler {

namespace {

// The operating-system codes and names the web application knows for this host. `systemType`
// 4 means "not given" on every platform.
#if defined(_WIN32)
constexpr char kHostOSType[] = "WINDOWS";
#else
constexpr char kHostOSType[] = "LINUX";
#endif
constexpr int64_t kSystemType = 4;

HeartbeatOptions WithDefaults(HeartbeatOptions o) {
  o.loop = scheduler::WithDefaults(std::move(o.loop));
  if (!o.detect) {
    o.detect = [](bool container_mode, const std::string& root_dir) {
      return devices::Detect(container_mode, root_dir);
    };
  }
  if (!o.hostname) {
    o.hostname = [] {
      auto h = os::Hostname();
      return h ? *h : std::string();
    };
  }
  if (!o.os_version) o.os_version = webapp::HostOSVersion;
  if (!o.legacy_data_dir) o.legacy_data_dir = [] { return config::LegacyDataDir(); };
  if (!o.docker_env) o.docker_env = devices::DockerEnabled;
  return o;
}

}  // namespace

HeartbeatScheduler::HeartbeatScheduler(std::shared_ptr<RunScheduler> runs,
                                       std::shared_ptr<DispatchToggle> stream, HeartbeatDeps deps,
                                       HeartbeatOptions options)
    : runs_(std::move(runs)),
      stream_(std::move(stream)),
      options_(WithDefaults(std::move(options))),
      deps_(std::move(deps)) {}

bool HeartbeatScheduler::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  return EnabledIn(cfg);
}

std::chrono::nanoseconds HeartbeatScheduler::HeartbeatInterval() const {
  return std::chrono::nanoseconds(interval_ns_.load());
}

Status HeartbeatScheduler::Start(const Context& ctx) {
  int64_t unset = 0;
  interval_ns_.compare_exchange_strong(
      unset,
      std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultHeartbeatInterval).count());
  task_.StartLoop(
      ctx, [this](const Context& c) { Tick(c); }, [this] { return interval_ns_.load(); },
      deps_.trigger, options_.loop);
  return Ok();
}

Status HeartbeatScheduler::Stop(const Context& ctx) {
  task_.Stop(ctx);
  return Ok();
}

std::vector<devices::Browser> HeartbeatScheduler::ScanBrowsers() {
  const config::Config& cfg = deps_.cfg;
  const bool container = options_.docker_env() || cfg.IsDocker;
  std::vector<devices::Browser> browsers;
  if (auto found = options_.detect(container, cfg.RootDir); found) {
    browsers = std::move(*found);
  } else {
    deps_.log.Warn("browser detection failed; heartbeat sent with empty list",
                   log::Err(found.error()));
  }
  if (deps_.progress) deps_.progress->SetState(lifecycle::kBrowserScan, lifecycle::kCompleted);
  return browsers;
}

webapp::AgentDTO HeartbeatScheduler::BuildAgentDTO(std::vector<devices::Browser> browsers) {
  const config::Config& cfg = deps_.cfg;
  const bool container = options_.docker_env() || cfg.IsDocker;
  webapp::AgentDTO dto;
  if (deps_.devices) dto.DeviceList = deps_.devices->Snapshot();
  std::string host = options_.hostname();
  std::string os_version = options_.os_version();
  dto.UniqueID = deps_.identity->UUID();
  dto.HostName = host;
  dto.OS = webapp::kHostOS;
  dto.OSVersion = os_version;
  dto.System = webapp::SystemDTO{.HostName = host,
                                 .OSType = kHostOSType,
                                 .OSVersion = os_version,
                                 .SystemType = kSystemType,
                                 .AgentHttpsPort = cfg.StarterPort};
  if (!browsers.empty()) dto.BrowserList = std::move(browsers);
  // Mobile support can be switched off while the registry still exists: report what runs.
  dto.MobileEnabled = deps_.devices != nullptr && !cfg.IsMobileDisabled;
  dto.IsDocker = container;
  dto.AgentHttpsPort = cfg.StarterPort;
  dto.AgentVersion = cfg.AgentVersion;
  dto.ExecutionMode = cfg.ExecutionMode;

  webapp::PathsDTO paths{.RootDir = cfg.RootDir, .DataDir = cfg.DataDir};
  if (auto legacy = options_.legacy_data_dir(); legacy && *legacy != cfg.DataDir) {
    paths.LegacyDataDirPresent = migrate::HasIdentity(*legacy);
  }
  paths.Migrated = migrate::Migrated(cfg.DataDir);
  dto.Paths = paths;
  return dto;
}

void HeartbeatScheduler::Tick(const Context& ctx) {
  const auto& id = deps_.identity;
  if (!id || !deps_.web || !id->IsRegistered()) {
    deps_.log.Debug("heartbeat tick skipped (unregistered)");
    return;
  }
  // The first heartbeat waits for the browsers; later ones carry the list of the scan that
  // followed the heartbeat before, and the scan comes after the call.
  const bool scanned_now = !browsers_.has_value();
  if (scanned_now) browsers_ = ScanBrowsers();
  webapp::AgentDTO dto = BuildAgentDTO(*browsers_);
  // Looking for browsers takes a while, and the run poller may have seen the machine deleted
  // meanwhile: the id read for the call is the one the details carry, and an empty one (the
  // identity cleared since the check above) ends the tick without a call.
  const std::string uuid = dto.UniqueID;
  const std::string token = id->JWT();
  if (uuid.empty() || !id->IsRegistered()) {
    deps_.log.Debug("heartbeat tick skipped (unregistered)");
    return;
  }
  auto settings = deps_.web->UpdateAgentDetails(ctx, uuid, token, dto);
  if (!settings) {
    if (ctx.Done()) return;  // stopped during the call
    if (settings.error().Is(webapp::kErrAgentDeleted)) {
      if (auto st = id->Deregister(); !st) {
        deps_.log.Error("deregister failed", log::Err(st.error()));
      }
      return;
    }
    deps_.log.Warn("heartbeat sync failed", log::Err(settings.error()));
  } else {
    Apply(*settings);
  }
  if (!scanned_now && !ctx.Done()) browsers_ = ScanBrowsers();
}

void HeartbeatScheduler::Apply(const webapp::AgentSettings& s) {
  if (!s.LogLevel.empty()) {
    if (auto level = logging::LookupLevel(s.LogLevel)) {
      deps_.log_level.Set(*level);
    } else {
      deps_.log.Warn("ignoring invalid pushed log level", log::String("level", s.LogLevel));
    }
  }
  // Zero or less leaves the interval as it is.
  const auto clamped = [&](std::string_view name, int64_t seconds) {
    const int64_t lo = kMinServerInterval.count(), hi = kMaxServerInterval.count();
    const int64_t in_range = std::clamp(seconds, lo, hi);
    if (in_range != seconds) {
      deps_.log.Warn("clamping interval set by the web application", log::String("setting", name),
                     log::Int("seconds", seconds), log::Int("using", in_range));
    }
    return std::chrono::seconds(in_range);
  };
  if (s.PollIntervalSeconds > 0 && runs_) {
    runs_->SetPollInterval(clamped("pollIntervalSeconds", s.PollIntervalSeconds));
  }
  if (s.HeartbeatIntervalSeconds > 0) {
    interval_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           clamped("heartbeatIntervalSeconds", s.HeartbeatIntervalSeconds))
                           .count());
  }
  if (stream_) stream_->SetEnabled(s.DispatchMode == "push");
  if (deps_.skiff) deps_.skiff->Set(s.LatestSkiffVersion, s.ForceUpgradeSkiff);
  if (s.SendLogs && deps_.log_upload) deps_.log_upload->Fire();
  if (s.IsObsolete) deps_.log.Info("webapp reports agent obsolete; upgrade module will handle");
}

}  // namespace corvalt::client::scheduler
