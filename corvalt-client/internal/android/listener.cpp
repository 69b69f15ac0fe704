#include "corvalt-client/internal/android/android.h"
#include "corvalt-client/internal/mode/mode.h"

namespace corvalt::client::android {

Listener::Listener(std::shared_ptr<Bridge> bridge, std::shared_ptr<devices::Registry> registry,
                   ListenerOptions options)
    : bridge_(std::move(bridge)), registry_(std::move(registry)), options_(std::move(options)) {}

bool Listener::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon() && !cfg.IsMobileDisabled;
}

Status Listener::Start(const Context& ctx, const module::Deps& deps) {
  log_ = deps.Log;
  progress_ = deps.Progress;
  if (progress_) progress_->SetState(lifecycle::kAndroidDeviceScan, lifecycle::kInProgress);
  task_.Start(ctx, [this](const Context& c) { Loop(c); });
  return Ok();
}

Status Listener::Stop(const Context& ctx) {
  task_.Stop(ctx);
  return Ok();
}

void Listener::Loop(const Context& ctx) {
  if (auto st = bridge_->StartServer(ctx); !st) {
    if (ctx.Done()) return;
    log_.Warn("adb start-server failed; device polls may be slow until it recovers",
              log::Err(st.error()));
  }
  previous_.clear();
  while (!ctx.Done()) {
    Poll(ctx);
    bool waited = options_.wait ? options_.wait(ctx, kPollInterval) : ctx.SleepFor(kPollInterval);
    if (!waited) return;
  }
}

bool Listener::Poll(const Context& ctx) {
  auto listed = bridge_->Devices(ctx);
  if (!listed) {
    // A stop that interrupts the command is no failure of adb.
    if (!ctx.Done()) log_.Warn("adb devices failed", log::Err(listed.error()));
    return false;
  }
  std::map<std::string, DeviceState> current;
  for (auto& e : *listed) current[e.UDID] = e.State;
  Diff(ctx, current);
  if (progress_) {
    std::call_once(scan_reported_, [this] {
      progress_->SetState(lifecycle::kAndroidDeviceScan, lifecycle::kCompleted);
    });
  }
  previous_ = std::move(current);
  return true;
}

void Listener::Diff(const Context& ctx, const std::map<std::string, DeviceState>& current) {
  for (const auto& [udid, state] : previous_) {
    if (current.count(udid) != 0) continue;
    registry_->Remove(udid);
    log_.Info("android device removed", log::String("udid", udid));
  }
  for (const auto& [udid, state] : current) {
    auto prev = previous_.find(udid);
    if (prev != previous_.end() && prev->second == state && registry_->Get(udid)) continue;
    devices::Device d = Describe(ctx, *bridge_, udid, state);
    // A stop in the middle of describing leaves a half-read record: it is not stored.
    if (ctx.Done()) return;
    registry_->Upsert(d);
    log_.Info("android device upserted", log::String("udid", udid), log::String("state", state),
              log::String("model", d.ProductModel),
              log::String("browsers", BrowserSummary(d.BrowserList)));
  }
}

}  // namespace corvalt::client::android
