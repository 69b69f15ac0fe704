#include "corvalt-client/internal/disconnect/disconnect.h"

#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <thread>

namespace corvalt::client::disconnect {

namespace {

class ThreadTimer final : public Timer {
 public:
  ThreadTimer(std::chrono::milliseconds after, std::function<void()> fn)
      : thread_([this, after, fn = std::move(fn)](std::stop_token stop) {
          {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, stop, after, [] { return false; });
          }
          if (!stop.stop_requested()) fn();
          finished_ = true;
        }) {}
  ~ThreadTimer() override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  void Cancel() override { thread_.request_stop(); }
  bool Finished() const override { return finished_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> finished_{false};
  std::jthread thread_;  // last: started once the members it uses exist
};

}  // namespace

std::unique_ptr<Timer> NewThreadTimer(std::chrono::milliseconds after, std::function<void()> fn) {
  return std::make_unique<ThreadTimer>(after, std::move(fn));
}

Coordinator::Coordinator(std::shared_ptr<Stopper> stopper, std::shared_ptr<Closer> closer,
                         log::Logger logger, std::chrono::milliseconds grace, TimerFactory timers)
    : stopper_(std::move(stopper)),
      closer_(std::move(closer)),
      log_(std::move(logger)),
      grace_(grace),
      timers_(std::move(timers)) {}

Coordinator::~Coordinator() { CancelAll(); }

std::vector<std::unique_ptr<Timer>> Coordinator::TakeFinishedLocked() {
  std::vector<std::unique_ptr<Timer>> done;
  for (auto it = retired_.begin(); it != retired_.end();) {
    if ((*it)->Finished()) {
      done.push_back(std::move(*it));
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
  return done;
}

void Coordinator::OnRemoved(const devices::Device& d) {
  const std::string udid = d.UniqueID;
  std::vector<std::unique_ptr<Timer>> finished;
  {
    std::lock_guard lock(mu_);
    finished = TakeFinishedLocked();
    // A running timer keeps running from its own start.
    if (stopped_ || pending_.count(udid) != 0) return;
    const uint64_t generation = ++next_generation_;
    // The timer's task may fire before the entry is stored: it waits for the lock.
    pending_[udid] = Entry{
        generation, timers_(grace_, [this, udid, generation] { Teardown(udid, generation); })};
  }
}

void Coordinator::OnAdded(const devices::Device& d) {
  std::vector<std::unique_ptr<Timer>> finished;
  bool canceled = false;
  {
    std::lock_guard lock(mu_);
    finished = TakeFinishedLocked();
    auto it = pending_.find(d.UniqueID);
    if (it != pending_.end()) {
      it->second.timer->Cancel();
      retired_.push_back(std::move(it->second.timer));
      pending_.erase(it);
      canceled = true;
    }
  }
  if (canceled) {
    log_.Debug("device reconnected within grace; teardown canceled",
               log::String("udid", d.UniqueID));
  }
}

void Coordinator::Teardown(const std::string& udid, uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    auto it = pending_.find(udid);
    if (it != pending_.end() && it->second.generation == generation) {
      retired_.push_back(std::move(it->second.timer));
      pending_.erase(it);
    }
  }
  std::string closed_session;
  std::string stopped_exec;
  // The session first: its child is the one that talks to the device.
  if (closer_) closed_session = closer_->CloseByDevice(udid);
  if (stopper_) stopped_exec = stopper_->StopByDevice(udid, kStopReason);
  if (closed_session.empty() && stopped_exec.empty()) return;
  log_.Info("device disconnected teardown", log::String("udid", udid),
            log::String("closed_session", closed_session),
            log::String("stopped_exec", stopped_exec));
}

void Coordinator::CancelAll() {
  std::vector<std::unique_ptr<Timer>> timers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [udid, e] : pending_) {
      e.timer->Cancel();
      timers.push_back(std::move(e.timer));
    }
    pending_.clear();
    for (auto& t : retired_) timers.push_back(std::move(t));
    retired_.clear();
  }
  // Joined outside the lock: a teardown under way takes it once more.
  timers.clear();
}

std::vector<std::string> Coordinator::Pending() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [udid, e] : pending_) out.push_back(udid);
  return out;
}

}  // namespace corvalt::client::disconnect
