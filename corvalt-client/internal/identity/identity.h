// The machine's identity with the web application: the agent UUID the web application assigned
// and the agent token every agent-scoped call sends. Kept in agent.properties in the data
// directory (the token in clear: the Java agent of mode "java" reads the same file; the file is
// 0600), restored at start, obtained by registering with a key from the configuration, accepted
// from the dashboard's registration callback, and cleared when the web application reports the
// agent deleted. Neither the token nor a registration key is ever logged.
#pragma once

#include <memory>
#include <string>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/identity/properties.h"
#include "corvalt-client/internal/identity/view.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"

namespace corvalt::client::identity {

inline constexpr char kUUID[] = "agent.UUID";
inline constexpr char kJWT[] = "agent.jwtApiKey";
inline constexpr char kRegistered[] = "agent.registered";
inline constexpr char kIsActive[] = "agent.isActive";
inline constexpr char kMode[] = "agent.mode";
inline constexpr char kServerURL[] = "agent.serverUrl";
inline constexpr char kRootPath[] = "agent.root.path";

class Service final : public View {
 public:
  Service(log::Logger logger, std::shared_ptr<webapp::Client> web, config::Config cfg,
          std::string properties_path);

  // Restores the stored identity, else registers with the auto-registration key, else with the
  // activation key; without a key the agent waits unregistered (success). Called once, by the
  // start-up road, which goes on unregistered when it fails.
  Status Bootstrap(const Context& ctx);

  std::string UUID() const override { return props_.Get(kUUID); }
  std::string JWT() const override { return props_.Get(kJWT); }
  bool IsRegistered() const override { return props_.GetBool(kRegistered); }
  bool IsActive() const { return props_.GetBool(kIsActive); }
  std::string Get(const std::string& key) const { return props_.Get(key); }
  bool GetBool(const std::string& key) const { return props_.GetBool(key); }

  // Stores a registration made elsewhere (the dashboard callback); replaces any existing one.
  Status Register(const std::string& uuid, const std::string& token);
  // Clears UUID and token and marks the agent unregistered and inactive; other keys stay.
  Status Deregister();

  Properties& Props() { return props_; }

 private:
  void RefreshRuntimeInfo();
  webapp::RegisterRequest NewRegisterRequest(const std::string& key) const;
  Status AutoRegister(const Context& ctx);
  Status Activate(const Context& ctx);
  Status Persist(const std::string& uuid, const std::string& token);

  const config::Config cfg_;
  const log::Logger log_;
  const std::shared_ptr<webapp::Client> web_;
  Properties props_;
};

// The identity of the data directory of `cfg` (config/agent.properties); nothing is read yet.
std::shared_ptr<Service> New(log::Logger logger, std::shared_ptr<webapp::Client> web,
                             const config::Config& cfg);
// An identity without file or web application that stays unregistered (for components tested
// without one).
std::shared_ptr<Service> New();

// The operating system and architecture in the names the web application knows ("linux",
// "windows", "darwin"; "amd64", "arm64").
std::string HostOS();
std::string HostArch();

}  // namespace corvalt::client::identity
