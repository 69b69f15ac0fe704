// ControlConsumer: reads debugger commands from the session's "control" stream and hands each to
// the bridge on a task of its own (at most four at once). Commands written before the agent
// started are skipped; nothing is written back: clients see a command's effect only through the
// notifications.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvalt-agent/internal/debugger/commands_fwd.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/redis/client.h"
#include "models/DebuggerEventResponse.pb.h"

namespace corvalt::agent::debugger::cloud {

// What the consumer needs of the debugger bridge: its command operations and its readiness.
class ControlHandler {
 public:
  using Response = Result<proto::DebuggerEventResponse>;
  virtual ~ControlHandler() = default;
  virtual Response HandleDetachAction(const Context& ctx, const proto::DetachEventRequest& r) = 0;
  virtual Response HandleElementSearchAction(const Context& ctx,
                                             const proto::ElementSearchRequest& r) = 0;
  virtual Response HandleInsertDebugPointAction(const Context& ctx,
                                                const proto::InsertDebugPointRequest& r) = 0;
  virtual Response HandleOnDemandPauseAction(const Context& ctx) = 0;
  virtual Response HandleRerunAction(const Context& ctx) = 0;
  virtual Response HandleRestartSession(const Context& ctx) = 0;
  virtual Response HandleResumeAction(const Context& ctx, const proto::ResumeEventRequest& r) = 0;
  virtual Response HandleResumeRemoveDebugPointAction(const Context& ctx) = 0;
  virtual Response HandleRunFromHereAction(const Context& ctx,
                                           const proto::RunFromHereRequest& r) = 0;
  virtual Response HandleRunThisStepAction(const Context& ctx) = 0;
  virtual Response HandleRunTillDebugPointAction(const Context& ctx,
                                                 const proto::RunTillDebugPointRequest& r) = 0;
  virtual Response HandleSkipOverAction(const Context& ctx, const proto::SkipOverRequest& r) = 0;
  virtual Response HandleStepOverAction(const Context& ctx, const proto::StepOverRequest& r) = 0;
  // True once the first test case has attached its runner session; false when the bridge is
  // closed or `ctx` ends first.
  virtual bool WaitReady(const Context& ctx) = 0;
};

// Hands the consumer's commands to a bridge-like object whose operations have the same names
// and answer with a plain DebuggerEventResponse (the debugger's Bridge), without this package
// depending on it:  ControlConsumer(rdb, key, &forwarder, logger) with
//   BridgeControl<debugger::Bridge> forwarder(bridge);
template <typename B>
class BridgeControl final : public ControlHandler {
 public:
  explicit BridgeControl(std::shared_ptr<B> bridge) : b_(std::move(bridge)) {}
  Response HandleDetachAction(const Context& ctx, const proto::DetachEventRequest& r) override {
    return b_->HandleDetachAction(ctx, r);
  }
  Response HandleElementSearchAction(const Context& ctx,
                                     const proto::ElementSearchRequest& r) override {
    return b_->HandleElementSearchAction(ctx, r);
  }
  Response HandleInsertDebugPointAction(const Context& ctx,
                                        const proto::InsertDebugPointRequest& r) override {
    return b_->HandleInsertDebugPointAction(ctx, r);
  }
  Response HandleOnDemandPauseAction(const Context& ctx) override {
    return b_->HandleOnDemandPauseAction(ctx);
  }
  Response HandleRerunAction(const Context& ctx) override { return b_->HandleRerunAction(ctx); }
  Response HandleRestartSession(const Context& ctx) override {
    return b_->HandleRestartSession(ctx);
  }
  Response HandleResumeAction(const Context& ctx, const proto::ResumeEventRequest& r) override {
    return b_->HandleResumeAction(ctx, r);
  }
  Response HandleResumeRemoveDebugPointAction(const Context& ctx) override {
    return b_->HandleResumeRemoveDebugPointAction(ctx);
  }
  Response HandleRunFromHereAction(const Context& ctx,
                                   const proto::RunFromHereRequest& r) override {
    return b_->HandleRunFromHereAction(ctx, r);
  }
  Response HandleRunThisStepAction(const Context& ctx) override {
    return b_->HandleRunThisStepAction(ctx);
  }
  Response HandleRunTillDebugPointAction(const Context& ctx,
                                         const proto::RunTillDebugPointRequest& r) override {
    return b_->HandleRunTillDebugPointAction(ctx, r);
  }
  Response HandleSkipOverAction(const Context& ctx, const proto::SkipOverRequest& r) override {
    return b_->HandleSkipOverAction(ctx, r);
  }
  Response HandleStepOverAction(const Context& ctx, const proto::StepOverRequest& r) override {
    return b_->HandleStepOverAction(ctx, r);
  }
  bool WaitReady(const Context& ctx) override { return b_->WaitReady(ctx); }

 private:
  std::shared_ptr<B> b_;
};

struct ControlOptions {
  size_t slots = 4;
  int64_t read_count = 10;
  std::chrono::milliseconds block{1000};
  std::chrono::milliseconds error_pause{1000};
  std::chrono::milliseconds ready_wait{45000};
  std::chrono::milliseconds seed_timeout{5000};
};

// The text of a number field as a base-10 64-bit integer, clamped to the 64-bit range; nullopt
// when the text is not a number.
std::optional<int64_t> ParseNumberField(std::string_view text);

class ControlConsumer {
 public:
  ControlConsumer(std::shared_ptr<redis::Client> rdb, std::string session_key,
                  ControlHandler* handler, const log::Logger& logger, ControlOptions options = {});
  ~ControlConsumer();
  ControlConsumer(const ControlConsumer&) = delete;
  ControlConsumer& operator=(const ControlConsumer&) = delete;

  // Seeds the read position with the newest entry's id and starts reading. Without a client it
  // does nothing.
  void Start(const Context& ctx);
  // Stops reading and waits for the running commands.
  void Stop();

 private:
  void Read(Context ctx, std::string last_id);
  void Dispatch(const Context& ctx, redis::StreamEntry entry);
  void Handle(const Context& ctx, const redis::StreamEntry& entry);

  std::shared_ptr<redis::Client> rdb_;
  const std::string session_key_;
  ControlHandler* const handler_;
  const log::Logger log_;
  const ControlOptions options_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopped_ = false;
  size_t free_slots_;
  size_t running_ = 0;
  std::function<void()> cancel_;
  std::unique_ptr<Context::Callback> on_cancel_;
  std::thread reader_;
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  std::list<Worker> workers_;
};

}  // namespace corvalt::agent::debugger::cloud
