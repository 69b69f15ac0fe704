#include "corvalt-agent/internal/debugger/cloud/control.h"

#include <limits>

#include "agent/DebuggerEventService.pb.h"
#include "corvalt-agent/internal/debugger/cloud/transport.h"

namespace corvalt::agent::debugger::cloud {

std::optional<int64_t> ParseNumberField(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative value: its range holds the magnitude of the minimum.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (!overflow && (value < (kMin + digit) / 10)) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  if (overflow) return negative ? kMin : kMax;
  if (negative) return value;
  if (value == kMin) return kMax;
  return -value;
}

ControlConsumer::ControlConsumer(std::shared_ptr<redis::Client> rdb, std::string session_key,
                                 ControlHandler* handler, const log::Logger& logger,
                                 ControlOptions options)
    : rdb_(std::move(rdb)),
      session_key_(std::move(session_key)),
      handler_(handler),
      log_(logger.Named("control-consumer")),
      options_(options),
      free_slots_(options.slots) {}

ControlConsumer::~ControlConsumer() { Stop(); }

void ControlConsumer::Start(const Context& ctx) {
  if (!rdb_ || handler_ == nullptr) return;
  auto derived = ctx.WithCancel();
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    cancel_ = derived.cancel;
  }
  // Cancellation wakes a reader waiting for a free slot.
  on_cancel_ = derived.ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  // Start after the newest command already in the stream: those were meant for an earlier agent.
  std::string seed = "0-0";
  auto seed_ctx = derived.ctx.WithTimeout(options_.seed_timeout);
  auto newest = rdb_->XRevRange(seed_ctx.ctx, SessionKeyName(session_key_, kControl), "+", "-", 1);
  seed_ctx.cancel();
  if (!newest) {
    log_.Warn("control stream seed failed; replaying from the start", log::Err(newest.error()));
  } else if (!newest->empty()) {
    seed = newest->front().id;
  }
  reader_ = std::thread([this, c = derived.ctx, seed] { Read(c, seed); });
}

void ControlConsumer::Stop() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopped_) return;
    stopped_ = true;
    cancel = cancel_;
  }
  cancel();
  if (reader_.joinable()) reader_.join();
  std::list<Worker> workers;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  on_cancel_.reset();
}

void ControlConsumer::Read(Context ctx, std::string last_id) {
  const std::string key = SessionKeyName(session_key_, kControl);
  while (!ctx.Done()) {
    auto entries = rdb_->XRead(ctx, key, last_id, options_.read_count, options_.block);
    if (!entries) {
      if (entries.error().Is(redis::kErrNil)) continue;
      if (ctx.Done()) return;
      log_.Warn("control XREAD failed", log::Err(entries.error()));
      if (!ctx.SleepFor(options_.error_pause)) return;
      continue;
    }
    for (auto& entry : *entries) {
      last_id = entry.id;
      Dispatch(ctx, std::move(entry));
    }
  }
}

void ControlConsumer::Dispatch(const Context& ctx, redis::StreamEntry entry) {
  std::list<Worker> finished;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_slots_ > 0 || ctx.Done(); });
    if (free_slots_ == 0 || ctx.Done()) return;  // stopping: the command is dropped
    --free_slots_;
    ++running_;
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->finished) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    workers_.emplace_back();
    auto self = std::prev(workers_.end());
    self->thread = std::thread([this, ctx, self, entry = std::move(entry)] {
      Handle(ctx, entry);
      std::lock_guard lock(mu_);
      self->finished = true;
      ++free_slots_;
      --running_;
      cv_.notify_all();
    });
  }
  for (auto& w : finished) w.thread.join();
}

void ControlConsumer::Handle(const Context& ctx, const redis::StreamEntry& entry) {
  const std::string* a = entry.Field("action");
  const std::string action = a != nullptr ? *a : std::string();
  auto text = [&](std::string_view name) {
    const std::string* v = entry.Field(name);
    return v != nullptr ? *v : std::string();
  };
  auto number = [&](std::string_view name) -> int64_t {
    const std::string* v = entry.Field(name);
    return v != nullptr ? ParseNumberField(*v).value_or(0) : 0;
  };

  // A debug point that is no number would arm, disarm or run to step 0, which no test has.
  std::optional<int64_t> debug_point;
  if (action == "insert-debug-point" || action == "run-till-debug-point") {
    const std::string* v = entry.Field("debug_point");
    if (v != nullptr) debug_point = ParseNumberField(*v);
    if (!debug_point) {
      log_.Warn("control refused; debug_point is not a number", log::String("action", action),
                log::String("debug_point", v != nullptr ? v->substr(0, 64) : std::string()));
      return;
    }
  }

  {
    auto ready_ctx = ctx.WithTimeout(options_.ready_wait);
    bool ready = handler_->WaitReady(ready_ctx.ctx);
    ready_ctx.cancel();
    if (!ready) {
      log_.Warn("control dropped; debug session never became ready", log::String("action", action));
      return;
    }
  }

  ControlHandler::Response response = proto::DebuggerEventResponse();
  if (action == "pause") {
    response = handler_->HandleOnDemandPauseAction(ctx);
  } else if (action == "rerun") {
    response = handler_->HandleRerunAction(ctx);
  } else if (action == "detach") {
    response = handler_->HandleDetachAction(ctx, proto::DetachEventRequest());
  } else if (action == "resume") {
    response = handler_->HandleResumeAction(ctx, proto::ResumeEventRequest());
  } else if (action == "restart") {
    response = handler_->HandleRestartSession(ctx);
  } else if (action == "skip-over") {
    response = handler_->HandleSkipOverAction(ctx, proto::SkipOverRequest());
  } else if (action == "step-over") {
    response = handler_->HandleStepOverAction(ctx, proto::StepOverRequest());
  } else if (action == "run-from-here") {
    proto::RunFromHereRequest r;
    r.set_target_step_id(number("target_step_id"));
    r.set_forward_step_count(static_cast<int32_t>(number("forward_step_count")));
    response = handler_->HandleRunFromHereAction(ctx, r);
  } else if (action == "run-this-step") {
    response = handler_->HandleRunThisStepAction(ctx);
  } else if (action == "element-search") {
    proto::ElementSearchRequest r;
    r.set_locatortype(text("locator_type"));
    r.set_definition(text("definition"));
    response = handler_->HandleElementSearchAction(ctx, r);
  } else if (action == "insert-debug-point") {
    proto::InsertDebugPointRequest r;
    r.set_newdebugpoint(*debug_point);
    response = handler_->HandleInsertDebugPointAction(ctx, r);
  } else if (action == "run-till-debug-point") {
    proto::RunTillDebugPointRequest r;
    r.set_newdebugpoint(*debug_point);
    response = handler_->HandleRunTillDebugPointAction(ctx, r);
  } else if (action == "resume-clear-breakpoint") {
    response = handler_->HandleResumeRemoveDebugPointAction(ctx);
  } else {
    log_.Debug("ignoring control action", log::String("action", action));
    return;
  }
  if (!response) {
    log_.Warn("control handler failed", log::String("action", action), log::Err(response.error()));
  } else if (response->result() == proto::FAILURE) {
    log_.Warn("control rejected", log::String("action", action),
              log::String("message", response->message()));
  }
}

}  // namespace corvalt::agent::debugger::cloud
