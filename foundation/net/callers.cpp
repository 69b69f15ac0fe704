/*
 * Decides what a listener does with a judged caller and keeps the record of refusals to a few
 * lines per user. A refusal opens an interval for its user in a map under a mutex, and later ones
 * add to that entry until the timer ends the interval. The gate owns the state by shared pointer
 * while timer calls hold it weakly, so a late call finds either live state or nothing. Log lines
 * are written after the mutex is released. The limit on waiting callers and the counter of refusal
 * bursts stand apart from the gate and share no state with it.
 */
#include "foundation/net/callers.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "foundation/os/descriptors.h"
#include "foundation/supervise/timer.h"

namespace corvalt::net {

std::string ForeignUserMessage(const PeerAnswer& answer) {
  if (answer.uid) return fmt::format("refused a local caller running as user {}", *answer.uid);
  return fmt::format("refused a local caller whose user is unknown: {}", answer.error);
}

void WarnForeignUser(const log::Logger& logger, const PeerAnswer& answer, std::string_view remote,
                     std::string_view listener, std::optional<std::string_view> path) {
  std::vector<log::Field> fields;
  if (answer.uid) {
    fields.push_back(log::Uint("uid", *answer.uid));
  } else {
    fields.push_back(log::String("uid", "unknown"));
    fields.push_back(log::String("error", answer.error));
  }
  fields.push_back(log::String("remote", remote));
  if (path) fields.push_back(log::String("path", *path));
  fields.push_back(log::String("listener", listener));
  logger.Warn("refused a local caller running as another user", fields);
}

namespace {

// The refusals of one user within the interval under way.
struct Interval {
  uint64_t later = 0;  // refused after the first one the interval began with
  // Set together with `later`, so it is empty while nothing has been counted.
  std::string last_remote;
  supervise::Timer::Id timer = 0;
};

}  // namespace

struct CallerGate::State {
  explicit State(CallerGateOptions o)
      : options(std::move(o)), timer(options.timer ? options.timer : supervise::SharedTimer()) {}

  const CallerGateOptions options;
  const std::shared_ptr<supervise::Timer> timer;
  std::mutex mu;
  // An entry here means an interval is under way, even when its count is still zero.
  std::map<std::string, Interval> open;  // by user: "65534", "unknown"
  bool closed = false;

  void First(const PeerAnswer& answer, std::string_view remote,
             std::optional<std::string_view> path) const {
    if (options.log) {
      WarnForeignUser(*options.log, answer, remote, options.listener, path);
    } else {
      // The view need not end in a zero byte, so its length is passed along.
      std::fprintf(stderr, "%s (from %.*s)\n", ForeignUserMessage(answer).c_str(),
                   static_cast<int>(remote.size()), remote.data());
    }
  }

  void Summary(const std::string& user, uint64_t count, const std::string& last_remote) const {
    if (options.log) {
      options.log->Warn("refused local callers running as another user", log::String("uid", user),
                        log::Uint("count", count), log::String("listener", options.listener),
                        log::String("last_remote", last_remote),
                        log::Duration("interval", options.interval));
    } else {
      std::fprintf(stderr, "refused %llu more local callers running as user %s (last from %s)\n",
                   static_cast<unsigned long long>(count), user.c_str(), last_remote.c_str());
    }
  }

  // Ends the interval of `user` that was due at `due` (called by the timer): its count is
  // logged and another interval begins, or, with nothing counted, it ends quietly.
  static void End(const std::weak_ptr<State>& weak, const std::string& user) {
    // The strong pointer keeps the state alive through Summary, even if the gate is destroyed
    // meanwhile.
    auto self = weak.lock();
    if (!self) return;
    uint64_t count = 0;
    std::string last_remote;
    {
      std::lock_guard lock(self->mu);
      auto it = self->open.find(user);
      if (self->closed || it == self->open.end()) return;
      count = std::exchange(it->second.later, 0);
      last_remote = std::move(it->second.last_remote);
      if (count == 0) {
        // With the entry gone, this user's next refusal counts as a first one and is logged at
        // once.
        self->open.erase(it);
        return;
      }
      // Stored under the same lock, so the destructor finds the id of the newest timer to cancel.
      it->second.timer = self->Schedule(weak, user);
    }
    self->Summary(user, count, last_remote);
  }

  // The end of the interval of `user` that begins now (mu held).
  supervise::Timer::Id Schedule(const std::weak_ptr<State>& weak, const std::string& user) {
    return timer->After(options.interval, [weak, user] { End(weak, user); });
  }
};

CallerGate::CallerGate(CallerGateOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

CallerGate::~CallerGate() {
  std::map<std::string, Interval> open;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    // End takes counts under the same mutex, so each count is reported either there or here, not
    // twice.
    open.swap(state_->open);
  }
  for (auto& [user, interval] : open) {
    state_->timer->Cancel(interval.timer);
    if (interval.later > 0) state_->Summary(user, interval.later, interval.last_remote);
  }
}

const LocalUserPolicy& CallerGate::users() const { return state_->options.users; }
const std::string& CallerGate::listener() const { return state_->options.listener; }

Admission CallerGate::Decide(const PeerAnswer& answer, std::string_view remote,
                             std::optional<std::string_view> path) {
  // Whoever called, nobody is left to answer, or what came is not a caller's whole connection:
  // closed unread, and no user is named for it.
  if (answer.close_unread) return Admission::kCloseUnread;
  // Tested after close_unread, so even an allowed user's connection is not served once it is
  // marked to be closed unread.
  if (state_->options.users.Allows(answer)) return Admission::kServe;
  const std::string user = answer.uid ? std::to_string(*answer.uid) : "unknown";
  {
    std::lock_guard lock(state_->mu);
    if (!state_->closed) {
      auto [it, first] = state_->open.try_emplace(user);
      if (!first) {
        ++it->second.later;
        it->second.last_remote = std::string(remote);
        return Admission::kRefuse;
      }
      // Scheduled with mu held: an End on another thread waits until the entry has its timer id.
      it->second.timer = state_->Schedule(state_, user);
    }
  }
  state_->First(answer, remote, path);
  return Admission::kRefuse;
}

bool CallerGate::Admit(const PeerAnswer& answer, std::string_view remote,
                       std::optional<std::string_view> path) {
  return Decide(answer, remote, path) == Admission::kServe;
}

// With nothing reserved, a soft limit of 1024 gives 128 and one of 65536 gives 8192, cut to 1024.
// With 1000 of 1024 reserved, 24 / 8 = 3 is raised to 16.
size_t JudgingQueueLimit(uint64_t reserved) {
  constexpr uint64_t kLeast = 16, kMost = 1024;
  // Where the limit cannot be read, the usual one.
  const uint64_t soft = os::CurrentDescriptorLimit().value_or(os::DescriptorLimit{1024, 1024}).soft;
  // Unsigned subtraction would wrap to a huge number if `reserved` exceeded the limit.
  const uint64_t left = soft > reserved ? soft - reserved : 0;
  return static_cast<size_t>(std::clamp(left / 8, kLeast, kMost));
}

// Counts before any return, so unannounced refusals are kept too.
bool RefusalBursts::Refused(Clock::time_point now) {
  ++refused_;
  if (refusing_) return false;
  refusing_ = true;
  if (now < next_announcement_) return false;
  announced_ = true;
  next_announcement_ = now + every_;
  return true;
}

// With `every` at 10 s, three refusals from 0 s are announced and give 3 here. Two at 5 s are not
// announced and give nothing, but stay counted. One at 12 s is announced, and the next call gives
// 3.
std::optional<int64_t> RefusalBursts::LetThrough() {
  if (!refusing_) return std::nullopt;
  refusing_ = false;
  if (!announced_) return std::nullopt;
  announced_ = false;
  return std::exchange(refused_, 0);
}

// Leaves `refusing_` as it is, so a burst under way is not announced a second time.
int64_t RefusalBursts::Take() {
  announced_ = false;
  return std::exchange(refused_, 0);
}

}  // namespace corvalt::net
