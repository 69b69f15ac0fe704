#include "corvalt-client/internal/session/session.h"

#include <algorithm>

#include "corvalt-client/internal/mode/mode.h"

namespace corvalt::client::session {

std::shared_ptr<SharedResources> NewResources(std::shared_ptr<devices::Registry> devices,
                                              const config::Config& cfg, std::string temp_dir) {
  auto r = std::make_shared<SharedResources>();
  r->Devices = std::move(devices);
  r->Config = cfg;
  r->TempDir = std::move(temp_dir);
  return r;
}

Host::Host(std::shared_ptr<devices::Reservations> reservations)
    : reservations_(std::move(reservations)) {}

bool Host::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon();
}

Status Host::Start(const Context&, const module::Deps&) { return Ok(); }

Status Host::Stop(const Context&) {
  std::vector<Session> open;
  {
    std::lock_guard lock(mu_);
    open.swap(sessions_);
  }
  for (const auto& s : open) {
    if (reservations_ && !s.DeviceUUID.empty()) reservations_->Release(s.DeviceUUID, s.ID);
  }
  return Ok();
}

void Host::SetSharedResources(std::shared_ptr<SharedResources> resources) {
  std::lock_guard lock(mu_);
  resources_ = std::move(resources);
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

std::vector<Session> Host::List() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

void Host::Close(const std::string& id) {
  Session closed;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const Session& s) { return s.ID == id; });
    if (it == sessions_.end()) return;
    closed = *it;
    sessions_.erase(it);
  }
  if (reservations_ && !closed.DeviceUUID.empty()) {
    reservations_->Release(closed.DeviceUUID, closed.ID);
  }
}

}  // namespace corvalt::client::session
