#include "corvalt-client/internal/lifecycle/progress.h"

#include <array>
#include <utility>

namespace corvalt::client::lifecycle {
namespace {

struct TaskInfo {
  std::string_view name;
  std::string_view label;
};

constexpr std::array<TaskInfo, 4> kTaskOrder = {{
    {kBrowserScan, "Scanning for browsers"},
    {kAndroidDeviceScan, "Scanning for Android devices"},
    {kIOSDeviceScan, "Scanning for iOS devices"},
    {kGRPCStartup, "Opening debugger port"},
}};

}  // namespace

Tracker::Tracker() {
  for (const auto& t : kTaskOrder) states_.emplace(std::string(t.name), std::string(kPending));
}

void Tracker::SetState(std::string_view task, std::string_view state) {
  std::lock_guard lock(mu_);
  auto it = states_.find(task);
  if (it == states_.end()) return;
  it->second = std::string(state);
}

Snapshot Tracker::Snapshot() const {
  std::lock_guard lock(mu_);
  lifecycle::Snapshot snap;
  bool all_settled = true;
  for (const auto& t : kTaskOrder) {
    const State& state = states_.find(t.name)->second;
    if (state != kCompleted && state != kSkipped) all_settled = false;
    snap.tasks.push_back({std::string(t.name), std::string(t.label), state});
  }
  snap.init_errors = init_errors_;
  snap.device_errors = device_errors_;
  snap.done = init_errors_.empty() && all_settled;
  return snap;
}

void Tracker::AddInitError(std::string key, std::string message) {
  std::lock_guard lock(mu_);
  init_errors_.push_back({std::move(key), std::move(message)});
}

void Tracker::AddDeviceError(std::string device, std::string code) {
  std::lock_guard lock(mu_);
  device_errors_.push_back({std::move(device), std::move(code), {}, {}});
}

void Snapshot::WriteJson(json::Writer& w) const {
  w.BeginObject().Key("tasks").BeginArray();
  for (const auto& t : tasks) {
    w.BeginObject().Member("name", t.name).Member("label", t.label).Member("state", t.state);
    w.EndObject();
  }
  w.EndArray().Key("initErrors");
  if (init_errors.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : init_errors) {
      w.BeginObject().Member("key", e.key).Member("message", e.message).EndObject();
    }
    w.EndArray();
  }
  w.Key("deviceErrors");
  if (device_errors.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : device_errors) {
      w.BeginObject()
          .Member("device", e.device)
          .Member("code", e.code)
          .Member("message", e.message)
          .Member("troubleshootUrl", e.troubleshoot_url)
          .EndObject();
    }
    w.EndArray();
  }
  w.Member("done", done).EndObject();
}

std::string Snapshot::ToJson() const {
  json::Writer w;
  WriteJson(w);
  return w.Finish().value_or(std::string());
}

}  // namespace corvalt::client::lifecycle
