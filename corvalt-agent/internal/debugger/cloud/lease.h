// Lease: holds the debug session's keys for this pod while the run lasts. The "owner" key names
// the pod and lives 30 s unless renewed; every renewal also gives the session's streams the
// same expiry, so the keys of a run whose agent died vanish on their own. At stop the keys are
// deleted, unless another pod has taken the session over meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/base/context.h"
#include "foundation/log/log.h"
#include "foundation/redis/client.h"

namespace corvalt::agent::debugger::cloud {

struct LeaseOptions {
  std::chrono::milliseconds renew_interval{10000};
  std::chrono::milliseconds renew_timeout{5000};
  std::chrono::seconds ttl{30};
  std::chrono::milliseconds cleanup_timeout{5000};
};

class Lease {
 public:
  Lease(std::shared_ptr<redis::Client> rdb, std::string session_key, std::string pod_id,
        const log::Logger& logger, LeaseOptions options = {});
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Renews once, then every 10 s on a task of its own until `ctx` ends or Stop. Without a client
  // it does nothing.
  void Start(const Context& ctx);
  // Ends the renewals and deletes the session's keys when no other pod owns them. Runs once, and
  // only after Start with a client.
  void Stop();

 private:
  void Renew(const Context& ctx);

  std::shared_ptr<redis::Client> rdb_;
  const std::string session_key_;
  const std::string pod_id_;
  const log::Logger log_;
  const LeaseOptions options_;

  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
  std::function<void()> cancel_;
  std::thread task_;
};

}  // namespace corvalt::agent::debugger::cloud
