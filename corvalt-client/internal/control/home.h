// The home service that the Skiff desktop companion calls on the control server: health, the
// handshake with the agent's identity and ports, the registration page and the web-server
// certificate as a keystore.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "agent/AgentHomeService.rpc.h"
#include "corvalt-client/internal/control/control.h"
#include "foundation/crypto/pkcs12.h"

namespace corvalt::client::control {

class HomeServer final : public proto::UnimplementedAgentHomeServiceHandler {
 public:
  explicit HomeServer(const Deps& deps);

  Result<proto::StatusResponse> GetHealthStatus(rpc::ServerCall& call,
                                                const google::protobuf::Empty& request) override;
  Result<proto::AgentResponse> PerformHandshake(rpc::ServerCall& call,
                                                const proto::SkiffDetails& request) override;
  Result<google::protobuf::Empty> OpenAgentRegistrationPage(
      rpc::ServerCall& call, const google::protobuf::Empty& request) override;
  Result<proto::CertificateResponse> GetCertificate(
      rpc::ServerCall& call, const google::protobuf::Empty& request) override;

 private:
  std::shared_ptr<identity::Service> identity_;
  std::shared_ptr<executors::Executors> executors_;
  std::shared_ptr<lifecycle::SkiffRelease> skiff_;
  config::Config cfg_;
  std::string hostname_;
  std::string cert_pem_;
  std::string key_pem_;  // secret: never logged
  std::function<void()> open_registration_;
  log::Logger log_;

  // The keystore is built once per process: every caller gets the same bytes and password.
  std::once_flag ks_once_;
  Result<crypto::Keystore> ks_ = crypto::Keystore{};
};

// The prefix "/proto.AgentHomeService/" and the handler serving the four procedures in the
// Connect, gRPC and gRPC-Web protocols.
std::pair<std::string, std::shared_ptr<net::Handler>> HomeHandler(const Deps& deps);

}  // namespace corvalt::client::control
