// RedisPublisher: the debugger's notification sink for cloud runs. Publishing never blocks: an
// event goes into a 128-slot queue (dropped with a warning when full) and one writer task
// appends it to the session's stream of its channel. Only that task writes the notification
// streams, so the entries of one channel keep the order in which they were queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/base/context.h"
#include "foundation/log/log.h"
#include "foundation/redis/client.h"

// The notifications are only passed through here (by pointer or reference); the step
// notification's generated header alone pulls in most of the models, so it stays with the
// sources that build or encode the messages.
namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf
namespace proto {
class DebuggerLaunchNotification;
class ElementSearchNotificationDTO;
class TestCaseResultNotificationDTO;
class TestStepStatusNotificationDTO;
}  // namespace proto

namespace corvalt::agent::debugger::cloud {

struct PublisherOptions {
  size_t queue_slots = 128;
  std::chrono::milliseconds write_timeout{5000};
  // How often a failed "cases" write is tried again.
  std::chrono::milliseconds retry_interval{5000};
  std::chrono::milliseconds drain_timeout{2000};
  std::chrono::milliseconds close_wait{2000};
};

class RedisPublisher {
 public:
  // With a client the writer task starts at once and ends when `ctx` is cancelled (queued events
  // are then lost) or at Close. Without one every publish does nothing.
  RedisPublisher(const Context& ctx, std::shared_ptr<redis::Client> rdb, std::string session_key,
                 int64_t max_len, const log::Logger& logger, PublisherOptions options = {});
  ~RedisPublisher();
  RedisPublisher(const RedisPublisher&) = delete;
  RedisPublisher& operator=(const RedisPublisher&) = delete;

  // Queue a notification for the "launch", "steps", "cases" or "elements" stream. A null message
  // is ignored.
  void PublishLaunch(const proto::DebuggerLaunchNotification* n);
  void PublishStep(const proto::TestStepStatusNotificationDTO* n);
  void PublishCase(const proto::TestCaseResultNotificationDTO* n);
  void PublishElement(const proto::ElementSearchNotificationDTO* n);
  void PublishLaunch(const proto::DebuggerLaunchNotification& n) { PublishLaunch(&n); }
  void PublishStep(const proto::TestStepStatusNotificationDTO& n) { PublishStep(&n); }
  void PublishCase(const proto::TestCaseResultNotificationDTO& n) { PublishCase(&n); }
  void PublishElement(const proto::ElementSearchNotificationDTO& n) { PublishElement(&n); }

  // Queue bytes that are already the notification's encoding.
  void PublishEncoded(std::string_view channel, std::string data);

  // Writes what is still queued (at most 2 s), then stops the writer. Runs once.
  void Close();

 private:
  struct Pending {
    std::string channel;
    std::string data;
  };
  void Publish(std::string_view channel, const google::protobuf::MessageLite* message);
  void Run();
  bool Write(const Context& ctx, const Pending& p);

  std::shared_ptr<redis::Client> rdb_;
  const std::string session_key_;
  const int64_t max_len_;
  const log::Logger log_;
  const PublisherOptions options_;
  Context ctx_;
  std::function<void()> cancel_;
  std::unique_ptr<Context::Callback> on_cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  bool closing_ = false;
  bool cancelled_ = false;
  bool done_ = false;
  bool close_started_ = false;

  std::thread writer_;
};

// Presents a RedisPublisher as an interface with the four publish operations taking messages by
// reference (the debugger's EventPublisher), without this package depending on it:
//   debugger::WithPublisher(std::make_shared<PublisherAs<debugger::EventPublisher>>(pub))
template <typename Interface>
class PublisherAs final : public Interface {
 public:
  explicit PublisherAs(std::shared_ptr<RedisPublisher> pub) : pub_(std::move(pub)) {}
  void PublishCase(const proto::TestCaseResultNotificationDTO& n) override { pub_->PublishCase(n); }
  void PublishElement(const proto::ElementSearchNotificationDTO& n) override {
    pub_->PublishElement(n);
  }
  void PublishLaunch(const proto::DebuggerLaunchNotification& n) override {
    pub_->PublishLaunch(n);
  }
  void PublishStep(const proto::TestStepStatusNotificationDTO& n) override { pub_->PublishStep(n); }

 private:
  std::shared_ptr<RedisPublisher> pub_;
};

std::unique_ptr<RedisPublisher> NewRedisPublisher(const Context& ctx,
                                                  std::shared_ptr<redis::Client> rdb,
                                                  std::string session_key, int64_t max_len,
                                                  const log::Logger& logger);

}  // namespace corvalt::agent::debugger::cloud
