#include "corvalt-client/internal/session/session.h"

#include <algorithm>
#include <filesystem>

#include "corvalt-client/internal/mode/mode.h"
#include "corvalt-client/internal/session/payloads.h"
#include "corvalt-client/internal/upgrade/upgrade.h"
#include "foundation/base/strings.h"

namespace corvalt::client::session {

const Error& kErrRuntimeUnavailable = control::kErrRuntimeUnavailable;
const Error& kErrTooManySessions = control::kErrTooManySessions;
const Error kErrSessionSpawnNotReady = Error::New("session payload builder not initialized");
const Error kErrSessionClosedWhileOpening =
    Error::New("interactive session closed while it was being opened");

std::shared_ptr<SharedResources> NewResources(std::shared_ptr<devices::Registry> devices,
                                              const config::Config& cfg, std::string temp_dir) {
  auto r = std::make_shared<SharedResources>();
  r->Devices = std::move(devices);
  r->Config = cfg;
  r->TempDir = std::move(temp_dir);
  return r;
}

Host::Host(std::shared_ptr<devices::Reservations> reservations, HostDeps deps)
    : reservations_(std::move(reservations)), deps_(std::move(deps)) {}

Host::~Host() = default;

bool Host::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon();
}

Status Host::Start(const Context&) {
  std::shared_ptr<PayloadBuilder> payloads;
  {
    std::lock_guard lock(mu_);
    log_ = deps_.log;
    if (deps_.cfg.MaxSessions > 0) max_sessions_ = deps_.cfg.MaxSessions;
    if (deps_.web && deps_.identity && shared_) {
      payloads_ = std::make_shared<PayloadBuilder>(deps_.cfg, shared_, deps_.web, deps_.identity);
    }
    payloads = payloads_;
  }
  if (payloads) RemoveStalePayloads(payloads->PathFor("session-0"));
  return Ok();
}

// Payloads that an earlier process left behind (it ended without closing its sessions) still
// hold that process's token; no session of this process exists yet.
void Host::RemoveStalePayloads(const std::string& any_path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(any_path).parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("session-") ||
        !(name.ends_with(".json") || name.ends_with(".json.tmp"))) {
      continue;
    }
    std::error_code rm;
    if (e.is_regular_file(rm) && !e.is_symlink(rm)) fs::remove(e.path(), rm);
  }
}

Status Host::Stop(const Context&) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : sessions_) ids.push_back(id);
  }
  for (const auto& id : ids) Close(id);
  return Ok();
}

void Host::SetSharedResources(std::shared_ptr<SharedResources> resources) {
  std::lock_guard lock(mu_);
  shared_ = std::move(resources);
}

void Host::SetSpawners(std::shared_ptr<Spawner> go, std::shared_ptr<Spawner> java) {
  std::lock_guard lock(mu_);
  go_ = std::move(go);
  java_ = std::move(java);
}

std::shared_ptr<Spawner> Host::GoSpawner() const {
  std::lock_guard lock(mu_);
  return go_;
}

std::shared_ptr<Spawner> Host::JavaSpawner() const {
  std::lock_guard lock(mu_);
  return java_;
}

log::Logger Host::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

Result<Host::Selected> Host::Select(const std::string& hint) const {
  std::shared_ptr<Spawner> go;
  std::shared_ptr<Spawner> java;
  {
    std::lock_guard lock(mu_);
    go = go_;
    java = java_;
  }
  auto unavailable = [&] {
    return Fail(Error::WrapWithMessage(kErrRuntimeUnavailable,
                                       kErrRuntimeUnavailable.Message() + ": " + Quote(hint)));
  };
  if (hint == "java") {
    if (!java || !java->Enabled()) return unavailable();
    return Selected{java, "java"};
  }
  if (hint == "go") {
    if (!go || !go->Enabled()) return unavailable();
    return Selected{go, "go"};
  }
  if (java && java->Enabled()) return Selected{java, "java"};
  return Selected{go, "go"};
}

Result<Session> Host::Open(const Context& ctx, const StartSpec& spec) {
  auto sel = Select(spec.Runtime);
  if (!sel) return Fail(sel.error());
  // A place among the open sessions is taken before anything is fetched, reserved or written, so
  // a burst of opens cannot start more children (nor write more token files) than the bound.
  int64_t refused_at = 0;
  {
    std::lock_guard lock(mu_);
    if (static_cast<int64_t>(sessions_.size()) + opening_ >= max_sessions_) {
      refused_at = max_sessions_;
    } else {
      ++opening_;
    }
  }
  if (refused_at > 0) {
    Log().Warn("interactive session refused: too many open sessions", log::Int("max", refused_at));
    return Fail(kErrTooManySessions);
  }
  struct Place {
    Host* host;
    bool held = true;
    ~Place() {
      if (!held) return;
      std::lock_guard lock(host->mu_);
      --host->opening_;
    }
  } place{this};
  const int64_t number = seq_.fetch_add(1) + 1;
  const std::string id = "session-" + std::to_string(number);
  const bool enabled = sel->spawner && sel->spawner->Enabled();

  std::shared_ptr<PayloadBuilder> payloads;
  {
    std::lock_guard lock(mu_);
    payloads = payloads_;
  }
  StartSpec resolved = spec;
  std::string settings;
  if (enabled && payloads) {
    auto r = payloads->ResolveDeviceAndCaps(ctx, spec);
    if (!r) return Fail(r.error());
    resolved.DeviceUUID = r->udid;
    settings = std::move(r->settings);
  }
  const std::string& udid = resolved.DeviceUUID;
  if (!udid.empty() && reservations_) {
    if (auto st = reservations_->Reserve(udid, id); !st) return Fail(st.error());
  }

  Entry entry;
  entry.session = Session{.ID = id,
                          .DeviceUUID = udid,
                          .Kind = spec.Kind,
                          .Runtime = sel->runtime,
                          .StartedAt = upgrade::FormatTime(std::chrono::system_clock::now())};
  entry.runtime = sel->runtime;
  entry.spawning = enabled;
  if (payloads) entry.payload_path = payloads->PathFor(id);
  const Session recorded = entry.session;
  {
    std::lock_guard lock(mu_);
    // One session per device, also when no reservation table guards the devices.
    const bool taken =
        !udid.empty() && std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& kv) {
          return kv.second.session.DeviceUUID == udid;
        });
    if (!taken) {
      sessions_[id] = entry;
      --opening_;
      place.held = false;
    }
  }
  if (place.held) {
    if (reservations_) reservations_->Release(udid, id);
    return Fail(devices::kErrDeviceBusy);
  }
  log::Logger logger = Log();
  logger.Info("interactive session opened", log::String("id", id), log::String("kind", spec.Kind),
              log::String("device", udid), log::String("runtime", sel->runtime));
  if (!enabled) return recorded;

  std::string payload_path;
  Status st = Spawn(*sel, id, number, settings, resolved, payloads, &payload_path);
  if (!st && !st.error().Is(kErrSessionSpawnNotReady)) {
    // Given up: nothing of the session stays, whether or not a Close came meanwhile.
    {
      std::lock_guard lock(mu_);
      sessions_.erase(id);
    }
    Finish(entry, /*stop_child=*/false);
    return Fail(st.error());
  }
  if (!st) {
    logger.Info("session payload builder not ready; reserve+track only", log::String("id", id));
  }
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      closed = it->second.closing;
      if (closed) {
        sessions_.erase(it);
      } else {
        it->second.spawning = false;
      }
    }
  }
  if (closed) {
    Finish(entry, /*stop_child=*/st.has_value());
    logger.Info("interactive session closed", log::String("id", id));
    return Fail(kErrSessionClosedWhileOpening);
  }
  return recorded;
}

Status Host::Spawn(const Selected& sel, const std::string& id, int64_t number,
                   const std::string& settings, const StartSpec& spec,
                   const std::shared_ptr<PayloadBuilder>& payloads, std::string* payload_path) {
  if (!payloads) return Fail(kErrSessionSpawnNotReady);
  auto path = payloads->Build(id, number, settings, spec);
  if (!path) return Fail(path.error());
  *payload_path = *path;
  return sel.spawner->Spawn(id, *path);
}

void Host::Finish(const Entry& e, bool stop_child) {
  std::shared_ptr<Spawner> spawner;
  std::shared_ptr<SharedResources> shared;
  {
    std::lock_guard lock(mu_);
    spawner = e.runtime == "java" ? java_ : go_;
    shared = shared_;
  }
  if (stop_child && spawner) spawner->Stop(e.session.ID);
  const std::string& udid = e.session.DeviceUUID;
  if (shared) {
    if (shared->WDA && !udid.empty()) shared->StopSessionWDA(udid);
    shared->StopSessionWindows(e.session.ID);
  }
  if (!udid.empty() && reservations_) reservations_->Release(udid, e.session.ID);
  // The payload holds the agent token: it goes once the child was told to stop.
  if (!e.payload_path.empty()) {
    std::error_code ec;
    std::filesystem::remove(e.payload_path, ec);
    std::filesystem::remove(e.payload_path + ".tmp", ec);
  }
}

void Host::Close(const std::string& id) {
  Entry closed;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.closing) return;
    if (it->second.spawning) {
      // Open ends it as soon as the child's start returns.
      it->second.closing = true;
      return;
    }
    closed = std::move(it->second);
    sessions_.erase(it);
  }
  Finish(closed, /*stop_child=*/true);
  Log().Info("interactive session closed", log::String("id", id));
}

std::string Host::CloseByDevice(const std::string& udid) {
  if (udid.empty()) return {};
  std::string id;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sid, e] : sessions_) {
      if (!e.closing && e.session.DeviceUUID == udid) {
        id = sid;
        break;
      }
    }
  }
  if (id.empty()) return {};
  Close(id);
  return id;
}

std::vector<Session> Host::List() const {
  std::lock_guard lock(mu_);
  std::vector<Session> out;
  for (const auto& [id, e] : sessions_) {
    if (!e.closing) out.push_back(e.session);
  }
  return out;
}

}  // namespace corvalt::client::session
