// The machine's identity with the web application (agent UUID and token). This build keeps the
// machine unregistered: nothing is restored from or written to agent.properties and no
// registration is attempted, so every module that needs a registered agent waits.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/base/context.h"
#include "foundation/base/error.h"

namespace corvalt::client::identity {

inline constexpr char kUUID[] = "agent.UUID";
inline constexpr char kJWT[] = "agent.jwtApiKey";
inline constexpr char kRegistered[] = "agent.registered";
inline constexpr char kIsActive[] = "agent.isActive";

class Service {
 public:
  // Restores or obtains the identity. Here: nothing to restore, the agent stays unregistered.
  Status Bootstrap(const Context& ctx);

  std::string Get(const std::string& key) const;
  // "true" in any letter case.
  bool GetBool(const std::string& key) const;
  std::string UUID() const { return Get(kUUID); }
  std::string JWT() const { return Get(kJWT); }
  bool IsRegistered() const { return GetBool(kRegistered); }
  bool IsActive() const { return GetBool(kIsActive); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> props_;
};

std::shared_ptr<Service> New();

}  // namespace corvalt::client::identity
