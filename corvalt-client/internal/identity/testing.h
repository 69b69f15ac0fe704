// An identity for tests of the components that read one.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "corvalt-client/internal/identity/view.h"

namespace corvalt::client::identity {

// Registered with a fixed UUID and token until the test says otherwise; read from any thread.
class FakeIdentity final : public View {
 public:
  explicit FakeIdentity(std::string uuid = "agent-1", std::string jwt = "tok")
      : uuid_(std::move(uuid)), jwt_(std::move(jwt)) {}
  bool IsRegistered() const override {
    if (on_look) on_look();
    return registered.load();
  }
  std::string UUID() const override {
    std::lock_guard lock(mu_);
    return uuid_;
  }
  std::string JWT() const override {
    std::lock_guard lock(mu_);
    return jwt_;
  }

  std::atomic<bool> registered{true};
  // Called by every IsRegistered; set before the identity is handed out.
  std::function<void()> on_look;

 private:
  mutable std::mutex mu_;
  std::string uuid_;
  std::string jwt_;
};

}  // namespace corvalt::client::identity
