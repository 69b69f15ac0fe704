#include "corvalt-agent/internal/debugger/cloud/publisher.h"

#include "corvalt-agent/internal/debugger/cloud/transport.h"
#include "models/DebuggerLaunchNotification.pb.h"
#include "models/ElementSearchNotificationDTO.pb.h"
#include "models/TestCaseResultNotificationDTO.pb.h"
#include "models/TestStepStatusNotificationDTO.pb.h"

namespace corvalt::agent::debugger::cloud {

RedisPublisher::RedisPublisher(const Context& ctx, std::shared_ptr<redis::Client> rdb,
                               std::string session_key, int64_t max_len, const log::Logger& logger,
                               PublisherOptions options)
    : rdb_(std::move(rdb)),
      session_key_(std::move(session_key)),
      max_len_(max_len),
      log_(logger.Named("redis-publisher")),
      options_(options),
      ctx_(Context::Background()) {
  if (!rdb_) {
    done_ = true;
    return;
  }
  auto derived = ctx.WithCancel();
  ctx_ = derived.ctx;
  cancel_ = derived.cancel;
  on_cancel_ = ctx_.OnCancel([this] {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  });
  writer_ = std::thread([this] { Run(); });
}

RedisPublisher::~RedisPublisher() {
  Close();
  if (writer_.joinable()) {
    if (cancel_) cancel_();
    writer_.join();
  }
  on_cancel_.reset();
}

void RedisPublisher::PublishLaunch(const proto::DebuggerLaunchNotification* n) {
  Publish(kLaunch, n);
}
void RedisPublisher::PublishStep(const proto::TestStepStatusNotificationDTO* n) {
  Publish(kSteps, n);
}
void RedisPublisher::PublishCase(const proto::TestCaseResultNotificationDTO* n) {
  Publish(kCases, n);
}
void RedisPublisher::PublishElement(const proto::ElementSearchNotificationDTO* n) {
  Publish(kElements, n);
}

void RedisPublisher::Publish(std::string_view channel,
                             const google::protobuf::MessageLite* message) {
  if (!rdb_ || message == nullptr) return;
  std::string data;
  if (!message->SerializeToString(&data)) {
    log_.Warn("marshal event failed", log::String("channel", channel),
              log::String("error", "protobuf encoding failed"));
    return;
  }
  PublishEncoded(channel, std::move(data));
}

void RedisPublisher::PublishEncoded(std::string_view channel, std::string data) {
  if (!rdb_) return;
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= options_.queue_slots) {
      dropped = true;
    } else {
      queue_.push_back({std::string(channel), std::move(data)});
      cv_.notify_all();
    }
  }
  if (dropped) {
    log_.Warn("cloud debug publish buffer full, dropping event", log::String("channel", channel));
  }
}

bool RedisPublisher::Write(const Context& ctx, const Pending& p) {
  auto limited = ctx.WithTimeout(options_.write_timeout);
  std::string stream = SessionKeyName(session_key_, p.channel);
  auto r = rdb_->XAdd(limited.ctx, stream, max_len_, {{"data", p.data}});
  limited.cancel();
  if (!r) {
    log_.Warn("XADD failed", log::String("stream", stream), log::Err(r.error()));
    return false;
  }
  return true;
}

void RedisPublisher::Run() {
  // The newest "cases" notice whose write failed; tried again on every tick until it is written
  // or a newer one is.
  std::optional<Pending> held;
  auto next_tick = SteadyClock::now() + options_.retry_interval;
  bool drain = false;
  for (;;) {
    std::optional<Pending> item;
    bool tick = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, next_tick, [&] { return cancelled_ || closing_ || !queue_.empty(); });
      if (cancelled_) break;
      if (!queue_.empty()) {
        item = std::move(queue_.front());
        queue_.pop_front();
      } else if (closing_) {
        drain = true;
      } else if (SteadyClock::now() >= next_tick) {
        tick = true;
        next_tick = SteadyClock::now() + options_.retry_interval;
      }
    }
    if (drain) break;
    if (item) {
      bool ok = Write(ctx_, *item);
      if (item->channel == kCases) {
        if (ok) {
          held.reset();
        } else {
          held = std::move(item);
        }
      }
    } else if (tick && held) {
      if (Write(ctx_, *held)) held.reset();
    }
  }
  if (drain) {
    // What is still queued is written once; a held case notice is not tried again.
    auto limited = ctx_.WithTimeout(options_.drain_timeout);
    for (;;) {
      std::optional<Pending> item;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) break;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      Write(limited.ctx, *item);
    }
    limited.cancel();
  }
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

void RedisPublisher::Close() {
  if (!rdb_) return;
  {
    std::unique_lock lock(mu_);
    if (close_started_) return;
    close_started_ = true;
    closing_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, options_.close_wait, [&] { return done_; });
  }
  cancel_();
  if (writer_.joinable()) writer_.join();
}

std::unique_ptr<RedisPublisher> NewRedisPublisher(const Context& ctx,
                                                  std::shared_ptr<redis::Client> rdb,
                                                  std::string session_key, int64_t max_len,
                                                  const log::Logger& logger) {
  return std::make_unique<RedisPublisher>(ctx, std::move(rdb), std::move(session_key), max_len,
                                          logger);
}

}  // namespace corvalt::agent::debugger::cloud
