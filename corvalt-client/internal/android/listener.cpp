#include "corvalt-client/internal/android/android.h"
#include "corvalt-client/internal/mode/mode.h"

namespace corvalt::client::android {

struct Listener::Hook {
  std::mutex mu;
  Listener* listener = nullptr;
};

namespace {

ListenerOptions WithDefaults(ListenerOptions options) {
  if (!options.timer) options.timer = lifecycle::SharedTimer();
  return options;
}

}  // namespace

Listener::Listener(std::shared_ptr<Bridge> bridge, std::shared_ptr<devices::Registry> registry,
                   log::Logger logger, std::shared_ptr<lifecycle::Tracker> progress,
                   ListenerOptions options)
    : bridge_(std::move(bridge)),
      registry_(std::move(registry)),
      options_(WithDefaults(std::move(options))),
      log_(std::move(logger)),
      progress_(std::move(progress)),
      hook_(std::make_shared<Hook>()) {
  hook_->listener = this;
}

Listener::~Listener() {
  {
    std::lock_guard lock(hook_->mu);
    hook_->listener = nullptr;
  }
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (timer_ != 0) options_.timer->Cancel(timer_);
  if (cancel_) cancel_();
}

bool Listener::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon() && !cfg.IsMobileDisabled;
}

Status Listener::Start(const Context& ctx) {
  if (progress_) progress_->SetState(lifecycle::kAndroidDeviceScan, lifecycle::kInProgress);
  auto [run, cancel] = ctx.WithCancel();
  {
    std::lock_guard lock(mu_);
    run_ctx_ = run;
    cancel_ = cancel;
    stopped_ = false;
    server_started_ = false;
  }
  Launch();
  return Ok();
}

Status Listener::Stop(const Context& ctx) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (timer_ != 0) options_.timer->Cancel(timer_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  task_.Stop(ctx);
  return Ok();
}

void Listener::Launch() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  task_.Start(run_ctx_, [this](const Context& c) { Step(c); });
}

void Listener::Step(const Context& ctx) {
  if (!server_started_) {
    server_started_ = true;
    previous_.clear();
    if (auto st = bridge_->StartServer(ctx); !st) {
      if (ctx.Done()) return;
      log_.Warn("adb start-server failed; device polls may be slow until it recovers",
                log::Err(st.error()));
    }
  }
  Poll(ctx);
  // The pause counts from the end of this poll.
  auto next = [hook = hook_] {
    std::lock_guard lock(hook->mu);
    if (hook->listener) hook->listener->Launch();
  };
  std::lock_guard lock(mu_);
  if (stopped_ || ctx.Done()) return;
  timer_ = options_.timer->After(kPollInterval, next);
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
