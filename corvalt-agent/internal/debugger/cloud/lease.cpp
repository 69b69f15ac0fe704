#include "corvalt-agent/internal/debugger/cloud/lease.h"

#include "corvalt-agent/internal/debugger/cloud/transport.h"

namespace corvalt::agent::debugger::cloud {

namespace {

// KEYS: the session's stream keys, then its "owner" key (last); ARGV[1]: this pod's name.
// Deletes nothing when another pod owns the session.
const redis::Script& ReleaseScript() {
  static const redis::Script script(R"lua(
local owner = redis.call('GET', KEYS[#KEYS])
if owner and owner ~= ARGV[1] then
  return 0
end
return redis.call('DEL', unpack(KEYS))
)lua");
  return script;
}

}  // namespace

Lease::Lease(std::shared_ptr<redis::Client> rdb, std::string session_key, std::string pod_id,
             const log::Logger& logger, LeaseOptions options)
    : rdb_(std::move(rdb)),
      session_key_(std::move(session_key)),
      pod_id_(std::move(pod_id)),
      log_(logger.Named("session-lease")),
      options_(options) {}

Lease::~Lease() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  if (task_.joinable()) task_.join();
}

void Lease::Start(const Context& ctx) {
  if (!rdb_) return;
  auto derived = ctx.WithCancel();
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    cancel_ = derived.cancel;
  }
  Renew(derived.ctx);
  task_ = std::thread([this, ctx = derived.ctx] {
    while (ctx.SleepFor(options_.renew_interval)) Renew(ctx);
  });
}

void Lease::Renew(const Context& ctx) {
  auto limited = ctx.WithTimeout(options_.renew_timeout);
  std::string owner = SessionKeyName(session_key_, kOwner);
  // Unconditional: the latest renewer holds the session.
  if (auto st = rdb_->SetEx(limited.ctx, owner, pod_id_, options_.ttl); !st) {
    log_.Warn("lease renew failed", log::Err(st.error()));
  }
  // A stream that does not exist yet is untouched; it gets its expiry at the next renewal.
  for (const auto& stream : SessionStreamKeys(session_key_)) {
    if (auto r = rdb_->Expire(limited.ctx, stream, options_.ttl); !r) {
      log_.Debug("stream ttl refresh failed", log::String("stream", stream), log::Err(r.error()));
    }
  }
  limited.cancel();
}

void Lease::Stop() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopped_) return;
    stopped_ = true;
    cancel = cancel_;
  }
  cancel();
  if (task_.joinable()) task_.join();
  // A fresh limit: the run's context may already be cancelled, and the keys should still go.
  auto limited = Context::Background().WithTimeout(options_.cleanup_timeout);
  auto keys = SessionStreamKeys(session_key_);
  keys.push_back(SessionKeyName(session_key_, kOwner));
  auto r = rdb_->RunScript(limited.ctx, ReleaseScript(), keys, {pod_id_});
  limited.cancel();
  if (!r) {
    if (!r.error().Is(redis::kErrNil)) {
      log_.Warn("session key cleanup failed", log::Err(r.error()));
    }
    return;
  }
  log_.Debug("session keys released", log::Int("deleted", r->integer));
}

}  // namespace corvalt::agent::debugger::cloud
