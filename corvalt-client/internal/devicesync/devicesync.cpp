#include "corvalt-client/internal/devicesync/devicesync.h"

#include <set>

#include "corvalt-client/internal/identity/identity.h"
#include "corvalt-client/internal/mode/mode.h"
#include "corvalt-client/internal/webapp/webapp.h"

namespace corvalt::client::devicesync {

namespace {

// The length of the UTF-8 sequence at `i`, or 1 for a byte that does not begin a valid one.
size_t SequenceLength(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80             ? 1
               : (b & 0xE0) == 0xC0 ? 2
               : (b & 0xF0) == 0xE0 ? 3
               : (b & 0xF8) == 0xF0 ? 4
                                    : 0;
  if (len <= 1) return 1;
  if (i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

devices::Device ForCloud(const devices::Device& d) {
  devices::Device out = d;
  out.Error = CutCodePoints(d.Error, kMaxErrorCodePoints);
  return out;
}

}  // namespace

std::string CutCodePoints(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) i += SequenceLength(s, i);
  return std::string(s.substr(0, i));
}

struct Syncer::Hook {
  std::mutex mu;
  Syncer* syncer = nullptr;
};

Syncer::Syncer(std::shared_ptr<devices::Registry> registry, log::Logger logger,
               std::shared_ptr<webapp::Client> web, std::shared_ptr<identity::View> identity,
               Options options)
    : registry_(std::move(registry)),
      options_(std::move(options)),
      timers_(options_.timers ? *options_.timers : *lifecycle::SharedTimer()),
      hook_(std::make_shared<Hook>()),
      log_(std::move(logger)),
      web_(std::move(web)),
      identity_(std::move(identity)) {
  hook_->syncer = this;
}

Syncer::~Syncer() {
  {
    std::lock_guard lock(hook_->mu);
    hook_->syncer = nullptr;
  }
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (tick_ != 0) timers_.Cancel(tick_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

bool Syncer::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon() && !cfg.IsMobileDisabled;
}

Status Syncer::Start(const Context& ctx) {
  auto [run, cancel] = ctx.WithCancel();
  {
    std::lock_guard lock(mu_);
    run_ctx_ = run;
    cancel_ = cancel;
    stopped_ = false;
  }
  // The watcher only asks for a pass; it never waits for one.
  registry_->OnChange([hook = hook_] {
    std::lock_guard lock(hook->mu);
    if (hook->syncer) hook->syncer->Request();
  });
  status_task_.Start(run, [this](const Context& c) {
    if (!web_ || !identity_ || !identity_->IsRegistered()) return;
    if (auto st = web_->SyncDeviceStatus(c, identity_->UUID(), identity_->JWT()); !st) {
      if (!c.Done()) log_.Warn("initial device status sync failed", log::Err(st.error()));
    }
  });
  Tick(SteadyClock::now() + options_.tick);
  Request();
  return Ok();
}

void Syncer::Tick(SteadyTime at) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  // The ticker keeps its own beat from the start: a pass for a change does not move it.
  auto next = at + options_.tick;
  tick_ = timers_.After(at - SteadyClock::now(), [hook = hook_, next] {
    std::lock_guard lock(hook->mu);
    if (!hook->syncer) return;
    hook->syncer->Tick(next);
    hook->syncer->Request();
  });
}

void Syncer::Request() {
  // Read outside our lock: the registry calls its watchers (which come here) outside its own.
  const bool no_devices = registry_->Snapshot().empty();
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (running_) {
      pending_ = true;
      return;
    }
    // No device now and none sent before: a pass would have nothing to do, so no task is started
    // for it (the ticker of a machine without devices). A device added meanwhile asks again.
    if (!no_devices || !known_.empty()) {
      running_ = true;
      pending_ = false;
      pass_task_.Start(run_ctx_, [this](const Context& c) { Work(c); });
      return;
    }
  }
  if (options_.after_pass) options_.after_pass();
}

void Syncer::Work(const Context& ctx) {
  while (true) {
    Pass(ctx);
    if (options_.after_pass) options_.after_pass();
    std::lock_guard lock(mu_);
    if (stopped_ || ctx.Done() || !pending_) {
      running_ = false;
      return;
    }
    pending_ = false;
  }
}

Status Syncer::Stop(const Context& ctx) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (tick_ != 0) timers_.Cancel(tick_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  status_task_.Stop(ctx);
  pass_task_.Stop(ctx);
  if (pass_task_.Running()) {
    log_.Warn("device sync pass still running; offline reports skipped");
    return Ok();
  }
  if (!web_ || !identity_) return Ok();
  for (const auto& [udid, d] : known_) {
    if (!d.IsOnline) continue;
    devices::Device off = d;
    off.IsOnline = false;
    if (auto st = Update(ctx, off); !st) {
      log_.Warn("device offline on shutdown failed", log::String("udid", udid),
                log::Err(st.error()));
    }
  }
  return Ok();
}

Status Syncer::Update(const Context& ctx, const devices::Device& d) {
  return web_->UpdateDevice(ctx, identity_->UUID(), identity_->JWT(), d.UniqueID, ForCloud(d));
}

Status Syncer::Create(const Context& ctx, const devices::Device& d) {
  if (web_->CreateDevice(ctx, identity_->UUID(), identity_->JWT(), ForCloud(d))) return Ok();
  // A device the web application already has (from an earlier run of this client) is refused
  // on create; the update carries the same record.
  return Update(ctx, d);
}

void Syncer::Pass(const Context& ctx) {
  if (!web_ || !identity_ || !identity_->IsRegistered()) return;
  std::set<std::string> listed;
  for (const auto& d : registry_->Snapshot()) {
    if (ctx.Done()) return;
    listed.insert(d.UniqueID);
    auto known = known_.find(d.UniqueID);
    if (known != known_.end()) {
      if (known->second.Equal(d)) continue;
      if (auto st = Update(ctx, d); !st) {
        if (!ctx.Done()) {
          log_.Warn("device update failed", log::String("udid", d.UniqueID), log::Err(st.error()));
        }
        continue;
      }
      known->second = d;
      continue;
    }
    if (auto st = Create(ctx, d); !st) {
      if (!ctx.Done()) {
        log_.Warn("device create failed", log::String("udid", d.UniqueID), log::Err(st.error()));
      }
      continue;
    }
    known_[d.UniqueID] = d;
  }
  for (auto it = known_.begin(); it != known_.end();) {
    if (listed.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (!it->second.IsOnline) {
      it = known_.erase(it);
      continue;
    }
    if (ctx.Done()) return;
    devices::Device off = it->second;
    off.IsOnline = false;
    if (auto st = Update(ctx, off); !st) {
      if (!ctx.Done()) {
        log_.Warn("device offline update failed", log::String("udid", it->first),
                  log::Err(st.error()));
      }
      ++it;
      continue;
    }
    it = known_.erase(it);
  }
}

}  // namespace corvalt::client::devicesync
