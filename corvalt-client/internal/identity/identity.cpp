#include "corvalt-client/internal/identity/identity.h"

#include "corvalt-client/internal/datadir/datadir.h"
#include "foundation/os/host.h"

namespace corvalt::client::identity {

Service::Service(log::Logger logger, std::shared_ptr<webapp::Client> web, config::Config cfg,
                 std::string properties_path)
    : cfg_(std::move(cfg)),
      log_(std::move(logger)),
      web_(std::move(web)),
      props_(std::move(properties_path)) {}

Status Service::Bootstrap(const Context& ctx) {
  if (auto st = props_.Load(); !st) return Fail(Error::Wrap(st.error(), "load agent.properties"));
  RefreshRuntimeInfo();
  if (IsRegistered() && !UUID().empty()) {
    log_.Info("using stored agent identity", log::String("uuid", UUID()));
    return Ok();
  }
  // One key is tried: a failed auto-registration is not followed by activation, so a machine
  // meant for one tenant's pool never lands elsewhere by its other key.
  if (!cfg_.AutoRegistrationKey.empty()) return AutoRegister(ctx);
  if (!cfg_.ActivationKey.empty()) return Activate(ctx);
  log_.Warn("agent unregistered and no registration key set; awaiting registration");
  return Ok();
}

// Keeps the mode, web-application address and install root of this start in the file, for the
// programs that read it without asking us.
void Service::RefreshRuntimeInfo() {
  if (props_.Get(kMode) == cfg_.ExecutionMode && props_.Get(kServerURL) == cfg_.AppServerURL &&
      props_.Get(kRootPath) == cfg_.RootDir) {
    return;
  }
  props_.Set(kMode, cfg_.ExecutionMode);
  props_.Set(kServerURL, cfg_.AppServerURL);
  props_.Set(kRootPath, cfg_.RootDir);
  if (auto st = props_.Save(); !st) {
    log_.Debug("refresh agent.properties runtime info failed", log::Err(st.error()));
  }
}

webapp::RegisterRequest Service::NewRegisterRequest(const std::string& key) const {
  return webapp::RegisterRequest{
      .Title = cfg_.AutoRegistrationTitle,
      .Hostname = os::Hostname().value_or(""),
      .OS = HostOS(),
      .Arch = HostArch(),
      .JwtAPIKey = key,
  };
}

Status Service::AutoRegister(const Context& ctx) {
  log_.Info("auto-registering agent");
  const std::string& key = cfg_.AutoRegistrationKey;
  auto resp = web_->AutoRegister(ctx, key, NewRegisterRequest(key));
  if (!resp) return Fail(Error::Wrap(resp.error(), "auto-register"));
  // The token the web application issues for this machine, when it issues one: the shared
  // bootstrap key must not become every machine's credential.
  return Persist(resp->UniqueID, resp->JwtAPIKey.empty() ? key : resp->JwtAPIKey);
}

Status Service::Activate(const Context& ctx) {
  log_.Info("activating agent");
  const std::string& key = cfg_.ActivationKey;
  auto resp = web_->Activate(ctx, key, NewRegisterRequest(key));
  if (!resp) return Fail(Error::Wrap(resp.error(), "activate"));
  return Persist(resp->UniqueID, resp->JwtAPIKey.empty() ? key : resp->JwtAPIKey);
}

Status Service::Register(const std::string& uuid, const std::string& token) {
  return Persist(uuid, token);
}

Status Service::Persist(const std::string& uuid, const std::string& token) {
  if (uuid.empty()) return Fail(Error::New("registration response missing uniqueId"));
  // A registration that is not on disk is lost at the next start: the process must not act
  // registered (heartbeats, provisioning, "registered" to the dashboard) on it meanwhile.
  if (auto st = props_.Update({{kUUID, uuid},
                               {kJWT, token},
                               {kRegistered, "true"},
                               {kIsActive, "true"},
                               {kMode, cfg_.ExecutionMode},
                               {kServerURL, cfg_.AppServerURL}});
      !st) {
    return Fail(Error::Wrap(st.error(), "persist agent.properties"));
  }
  log_.Info("agent registered", log::String("uuid", uuid));
  return Ok();
}

Status Service::Deregister() {
  props_.Set(kUUID, "");
  props_.Set(kJWT, "");
  props_.SetBool(kRegistered, false);
  props_.SetBool(kIsActive, false);
  if (auto st = props_.Save(); !st) {
    return Fail(Error::Wrap(st.error(), "persist deregistration"));
  }
  log_.Warn("agent deregistered");
  // What the user sees next, said once here: nothing reaches the web application until the
  // machine is registered again.
  log_.Warn(!cfg_.AutoRegistrationKey.empty() || !cfg_.ActivationKey.empty()
                ? "the web application no longer knows this machine: no heartbeat, run poll or "
                  "push stream until it is registered again (the next start registers it with "
                  "its registration key, or register it on the agent's dashboard)"
                : "the web application no longer knows this machine: no heartbeat, run poll or "
                  "push stream until it is registered again on the agent's dashboard");
  return Ok();
}

std::shared_ptr<Service> New(log::Logger logger, std::shared_ptr<webapp::Client> web,
                             const config::Config& cfg) {
  std::string path = datadir::Resolve(cfg.DataDir).AgentPropertiesFile;
  return std::make_shared<Service>(std::move(logger), std::move(web), cfg, std::move(path));
}

std::shared_ptr<Service> New() {
  return std::make_shared<Service>(log::Logger(), nullptr, config::Config{}, std::string());
}

std::string HostOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string HostArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace corvalt::client::identity
