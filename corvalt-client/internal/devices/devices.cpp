/*
 * Turns device and browser records into JSON and keeps two tables in memory: the known devices by
 * id, and which holder has reserved which device. Upsert and Remove change the device table and
 * copy the callback lists under one exclusive lock, then call the copies after letting it go.
 * Snapshot and Get take the same lock shared and return copies, so a caller keeps no reference
 * into the table. The reservations have a mutex of their own and do not consult the registry, so
 * an id can be reserved that no device has.
 */
#include "corvalt-client/internal/devices/devices.h"

#include <mutex>
#include <utility>

namespace corvalt::client::devices {

void Browser::WriteJson(json::Writer& w) const {
  w.BeginObject()
      .Member("name", Name)
      .Member("version", Version)
      .Member("arch", Arch)
      .Member("majorVersion", MajorVersion)
      .EndObject();
}

// Empty optional texts, a zero screen size and an empty browser list leave their keys out; name,
// osName, osVersion and the three flags are written even when empty or false. Keys come out in the
// order of the calls.
void Device::WriteJson(json::Writer& w) const {
  w.BeginObject().Member("uniqueId", UniqueID).Member("name", Name).Member("osName", OSName);
  w.Member("osVersion", OSVersion);
  if (!APILevel.empty()) w.Member("apiLevel", APILevel);
  if (!ProductModel.empty()) w.Member("productModel", ProductModel);
  if (!ABI.empty()) w.Member("abi", ABI);
  w.Member("isEmulator", IsEmulator).Member("isOnline", IsOnline);
  w.Member("isInitialised", IsInitialised);
  if (ScreenWidth != 0) w.Member("screenWidth", ScreenWidth);
  if (ScreenHeight != 0) w.Member("screenHeight", ScreenHeight);
  if (!Error.empty()) w.Member("error", Error);
  if (!BrowserList.empty()) {
    w.Key("browserList").BeginArray();
    for (const auto& b : BrowserList) b.WriteJson(w);
    w.EndArray();
  }
  w.EndObject();
}

bool Registry::Upsert(const Device& device) {
  bool added = false;
  bool changed = false;
  std::vector<DeviceHook> hooks;
  std::vector<std::function<void()>> watchers;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(device.UniqueID);
    if (it == devices_.end()) {
      devices_.emplace(device.UniqueID, device);
      added = changed = true;
    } else if (!(it->second == device)) {
      it->second = device;
      changed = true;
    }
    // The lists are copied while the lock is held, so a hook that attaches another callback does
    // not disturb the loops below; the new one is first called at a later change.
    if (added) hooks = added_;
    if (changed) watchers = watchers_;
  }
  for (const auto& hook : hooks) hook(device);
  for (const auto& watch : watchers) watch();
  return changed;
}

bool Registry::Remove(const std::string& udid) {
  Device removed;
  std::vector<DeviceHook> hooks;
  std::vector<std::function<void()>> watchers;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(udid);
    if (it == devices_.end()) return false;
    // The record is moved out before the erase because the hooks still need it once it has left
    // the map.
    removed = std::move(it->second);
    devices_.erase(it);
    hooks = removed_;
    watchers = watchers_;
  }
  for (const auto& hook : hooks) hook(removed);
  for (const auto& watch : watchers) watch();
  return true;
}

std::vector<Device> Registry::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<Device> out;
  out.reserve(devices_.size());
  for (const auto& [udid, d] : devices_) out.push_back(d);
  return out;
}

std::optional<Device> Registry::Get(const std::string& udid) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(udid);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

void Registry::OnChange(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  watchers_.push_back(std::move(fn));
}

void Registry::OnDeviceAdded(DeviceHook fn) {
  std::unique_lock lock(mu_);
  added_.push_back(std::move(fn));
}

void Registry::OnDeviceRemoved(DeviceHook fn) {
  std::unique_lock lock(mu_);
  removed_.push_back(std::move(fn));
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

const Error kErrDeviceBusy = Error::New("device reserved by another execution");

Status Reservations::Reserve(const std::string& udid, const std::string& holder) {
  std::lock_guard lock(mu_);
  // An existing entry stays as it is and is returned, so one lookup tells a free device, a repeat
  // by the same holder and a conflict apart.
  auto [it, inserted] = holders_.emplace(udid, holder);
  if (!inserted && it->second != holder) return Fail(kErrDeviceBusy);
  return Ok();
}

void Reservations::Release(const std::string& udid, const std::string& holder) {
  std::lock_guard lock(mu_);
  auto it = holders_.find(udid);
  if (it != holders_.end() && it->second == holder) holders_.erase(it);
}

std::string Reservations::Holder(const std::string& udid) const {
  std::lock_guard lock(mu_);
  auto it = holders_.find(udid);
  return it == holders_.end() ? std::string() : it->second;
}

std::shared_ptr<Reservations> NewReservations() { return std::make_shared<Reservations>(); }

}  // namespace corvalt::client::devices
