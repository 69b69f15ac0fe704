#include "corvalt-client/internal/ios/listener.h"

#include <algorithm>
#include <thread>

#include "corvalt-client/internal/ios/decode.h"
#include "corvalt-client/internal/mode/mode.h"

namespace corvalt::client::ios {

namespace {

// Lines from the tool go into log entries cut to this length.
constexpr size_t kMaxLoggedLine = 1024;

std::string Cut(std::string_view s) {
  return std::string(s.substr(0, std::min(s.size(), kMaxLoggedLine)));
}

}  // namespace

Listener::Listener(std::shared_ptr<CLI> cli, ListenerDeps deps, Options options)
    : cli_(std::move(cli)),
      options_(std::move(options)),
      log_(std::move(deps.log)),
      registry_(deps.devices ? std::move(deps.devices) : devices::NewRegistry()),
      progress_(std::move(deps.progress)),
      http_(std::move(deps.http)),
      mount_settings_(MountSettingsFor(deps.cfg)) {
  mount_settings_.http = http_.get();
}

Listener::~Listener() {
  // Its calls use the members below it.
  if (sup_) sup_->Stop();
}

bool Listener::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon() && !cfg.IsMobileDisabled;
}

Status Listener::Start(const Context& ctx) {
  if (progress_) progress_->SetState(lifecycle::kIOSDeviceScan, lifecycle::kInProgress);
  auto run = ctx.WithCancel();
  run_ctx_ = run.ctx;
  cancel_run_ = run.cancel;
  supervise::Program p =
      ToolProgram("ios listen", log_, Backoff(kListenBackoffMin, kListenBackoffMax),
                  [this](const Context& ctx) { return Launch(ctx); });
  p.on_line = [this](supervise::Stream, std::string_view line, size_t) { OnLine(line); };
  p.on_read_error = [this](supervise::Stream, const Error&) {
    // A line past the bound (or a failed read): the rest of this stream is not read, so this
    // listen process is ended and another one follows.
    std::lock_guard lock(mu_);
    if (listening_) (void)listening_->Kill();
  };
  p.timer = options_.timer;
  sup_ = std::make_unique<supervise::Supervisor>(std::move(p), log_);
  sup_->Start(run_ctx_);
  return Ok();
}

Status Listener::Stop(const Context& ctx) {
  // Ending the run's context also ends the attach work bound to it.
  if (cancel_run_) cancel_run_();
  if (sup_) sup_->Stop();
  std::unique_lock lock(mu_);
  for (auto& [udid, a] : attaches_) a.cancel();
  auto done = [this] { return attach_tasks_ == 0; };
  if (auto deadline = ctx.Deadline()) {
    attach_cv_.wait_until(lock, *deadline, done);
  } else {
    attach_cv_.wait(lock, done);
  }
  return Ok();
}

Result<std::unique_ptr<os::Process>> Listener::Launch(const Context& ctx) {
  auto started = cli_->StartLong(ctx, {"listen"});
  if (!started) return started;
  std::call_once(scan_once_, [this] {
    if (progress_) progress_->SetState(lifecycle::kIOSDeviceScan, lifecycle::kCompleted);
  });
  // The process lives until its life has read all of its output: the supervisor reaps it only
  // after its readers are done, and the next launch replaces this.
  std::lock_guard lock(mu_);
  listening_ = started->get();
  return started;
}

void Listener::OnLine(std::string_view line) {
  auto ev = DecodeListenEvent(line);
  if (!ev) {
    log_.Warn("ios listen: non-JSON output", log::String("line", Cut(line)));
    return;
  }
  // A stream that delivered an event is followed by the shortest wait.
  sup_->ResetBackoff();
  if (ev->type == "Attached") {
    RememberDevice(ev->device_id, ev->serial);
    StartAttach(run_ctx_, ev->serial);
  } else if (ev->type == "Detached") {
    HandleDetached(ev->device_id);
  } else {
    log_.Debug("ios listen: ignored message", log::String("type", Cut(ev->type)));
  }
}

void Listener::RememberDevice(int64_t id, const std::string& udid) {
  if (id == 0 || udid.empty()) return;
  std::lock_guard lock(mu_);
  by_device_id_[id] = udid;
}

void Listener::StartAttach(const Context& ctx, const std::string& udid) {
  if (udid.empty()) return;
  auto work = ctx.WithCancel();
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = ++next_generation_;
    // A newer attach of the same device supersedes work still running for it.
    if (auto it = attaches_.find(udid); it != attaches_.end()) it->second.cancel();
    attaches_[udid] = Attach{generation, work.cancel};
    ++attach_tasks_;
  }
  std::thread([self = shared_from_this(), work, udid, generation] {
    self->HandleAttached(work.ctx, udid, generation);
    work.cancel();
    std::lock_guard lock(self->mu_);
    --self->attach_tasks_;
    self->attach_cv_.notify_all();
  }).detach();
}

bool Listener::TakeCurrent(const std::string& udid, uint64_t generation) {
  std::lock_guard lock(mu_);
  auto it = attaches_.find(udid);
  if (it == attaches_.end() || it->second.generation != generation) return false;
  attaches_.erase(it);
  return true;
}

void Listener::HandleAttached(const Context& ctx, const std::string& udid, uint64_t generation) {
  auto probed = Probe(ctx, *cli_, udid);
  devices::Device device = std::move(probed.device);
  if (!probed.status) {
    log_.Warn("ios probe failed", log::String("udid", udid), log::Err(probed.status.error()));
    device.Error = probed.status.error().Message();
  } else {
    Status mounted = options_.mount ? options_.mount(ctx, udid)
                                    : MountIfNeeded(ctx, *cli_, log_, mount_settings_, udid);
    if (!mounted) {
      log_.Warn("ios image mount failed", log::String("udid", udid), log::Err(mounted.error()));
      device.Error = mounted.error().Message();
    }
  }
  // Work that a detach (or a newer attach) cancelled writes nothing: the device is gone, or the
  // newer work writes it.
  std::lock_guard write(write_mu_);
  if (!TakeCurrent(udid, generation) || ctx.Done()) return;
  registry_->Upsert(device);
  if (device.Error.empty()) {
    log_.Info("ios device attached", log::String("udid", udid), log::String("name", device.Name),
              log::String("os_version", device.OSVersion));
  }
}

void Listener::HandleDetached(int64_t id) {
  std::string udid;
  {
    std::lock_guard lock(mu_);
    auto it = by_device_id_.find(id);
    if (it != by_device_id_.end()) {
      udid = it->second;
      by_device_id_.erase(it);
    }
  }
  if (udid.empty()) {
    log_.Info("ios device detached (device id not tracked)", log::Int("device_id", id));
    return;
  }
  std::lock_guard write(write_mu_);
  {
    std::lock_guard lock(mu_);
    if (auto it = attaches_.find(udid); it != attaches_.end()) {
      it->second.cancel();
      attaches_.erase(it);
    }
  }
  bool was_tracked = registry_->Remove(udid);
  log_.Info("ios device detached", log::String("udid", udid), log::Int("device_id", id),
            log::Bool("was_tracked", was_tracked));
}

}  // namespace corvalt::client::ios
