/*
 * Builds the context tree from shared State nodes, each derived one holding its parent and
 * starting from a copy of its deadline and values. Cancellation is pushed down through stop
 * callbacks, while a deadline is only compared with the clock when someone asks or sleeps, so its
 * expiry runs no callback. Each derivation goes through WithCancel and alters the new node before
 * returning it. After that, deadline and values stay unchanged, which is why they are read without
 * a lock.
 */
#include "foundation/base/context.h"

#include <condition_variable>
#include <mutex>

namespace corvalt {

struct Context::State {
  std::stop_source source;
  std::optional<SteadyTime> deadline;
  RequestValues values;
  std::shared_ptr<State> parent;  // keeps the parent's source alive while we listen to it
  // Declared last so that it is destroyed first: the callback is unregistered while the parent is
  // still held. Stays empty below the root, which can't be stopped.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
};

namespace {

class CallbackImpl final : public Context::Callback {
 public:
  CallbackImpl(std::stop_token token, std::function<void()> fn) : cb_(std::move(token), std::move(fn)) {}

 private:
  // Runs the function inside the constructor if the token is already stopped. Destruction
  // unregisters it, first waiting for a run in progress on another thread.
  std::stop_callback<std::function<void()>> cb_;
};

}  // namespace

Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    // Without a stop state stop_possible() is false, so children of the root register no callback
    // on it and this process-wide node gathers none.
    s->source = std::stop_source(std::nostopstate);
    return s;
  }();
  return Context(root);
}

Context::WithCancelResult Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  child->values = state_->values;
  child->parent = state_;
  std::stop_token parent_token = state_->source.get_token();
  if (parent_token.stop_possible()) {
    // The callback is stored inside the child, so a strong pointer here would form a cycle and the
    // child would never be freed. If the parent is already cancelled, emplace runs the callback at
    // once and the child starts out cancelled.
    std::weak_ptr<State> weak = child;
    child->parent_link.emplace(parent_token, [weak] {
      if (auto c = weak.lock()) c->source.request_stop();
    });
  }
  std::weak_ptr<State> weak = child;
  // A kept cancel function does not keep the context alive. Once the last copy is gone, calling it
  // does nothing.
  return {Context(child), [weak] {
            if (auto c = weak.lock()) c->source.request_stop();
          }};
}

Context::WithCancelResult Context::WithDeadline(SteadyTime deadline) const {
  auto r = WithCancel();
  // Under a parent that ends in 1h, asking for 2h keeps the 1h already copied.
  if (!r.ctx.state_->deadline || deadline < *r.ctx.state_->deadline) {
    r.ctx.state_->deadline = deadline;
  }
  return r;
}

Context::WithCancelResult Context::WithTimeout(SteadyClock::duration timeout) const {
  return WithDeadline(DeadlineAfter(SteadyClock::now(), timeout));
}

Context Context::WithValues(RequestValues values) const {
  // Cancellation follows this context; a values-only child has no cancel function of its own.
  auto r = WithCancel();
  r.ctx.state_->values = std::move(values);
  return r.ctx;
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  // Cancellation is tested first, so a context both cancelled and past its deadline reports
  // kErrCanceled.
  if (state_->source.stop_requested()) return kErrCanceled;
  if (state_->deadline && SteadyClock::now() >= *state_->deadline) return kErrDeadlineExceeded;
  return std::nullopt;
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return Ok();
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

std::optional<SteadyClock::duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - SteadyClock::now();
  return left < SteadyClock::duration::zero() ? SteadyClock::duration::zero() : left;
}

const RequestValues& Context::Values() const { return state_->values; }

bool Context::SleepFor(SteadyClock::duration d) const {
  auto until = DeadlineAfter(SteadyClock::now(), d);
  // Strictly earlier: when both times coincide, the sleep counts as full and returns true.
  bool deadline_first = state_->deadline && *state_->deadline < until;
  if (deadline_first) until = *state_->deadline;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = state_->source.get_token();
  // The predicate is never true, so spurious wake-ups go back to waiting and only a stop request
  // or `until` ends the wait. Its result is false either way, hence the separate look at the token
  // below.
  cv.wait_until(lock, token, until, [] { return false; });
  if (token.stop_requested()) return false;
  return !deadline_first;
}

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

std::unique_ptr<Context::Callback> Context::OnCancel(std::function<void()> fn) const {
  return std::make_unique<CallbackImpl>(state_->source.get_token(), std::move(fn));
}

}  // namespace corvalt
