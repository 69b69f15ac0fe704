#include "corvalt-client/internal/control/home.h"

#include "foundation/net/peer.h"
#include "foundation/rpc/error.h"

namespace corvalt::client::control {

HomeServer::HomeServer(const Deps& deps)
    : identity_(deps.Identity),
      executors_(deps.Executors),
      skiff_(deps.Skiff),
      cfg_(deps.Cfg),
      hostname_(deps.Hostname),
      cert_pem_(deps.CertPEM),
      key_pem_(deps.KeyPEM),
      open_registration_(deps.OpenRegistrationPage),
      log_(deps.Log) {}

Result<proto::StatusResponse> HomeServer::GetHealthStatus(rpc::ServerCall&,
                                                          const google::protobuf::Empty&) {
  proto::StatusResponse resp;
  resp.set_isactive(identity_->IsActive());
  resp.set_type(proto::SUCCESSFUL);
  resp.set_isupgradeinprogress(false);
  if (skiff_) {
    resp.set_latestskiffversion(skiff_->LatestVersion());
    resp.set_forceupgradeskiff(skiff_->ForceUpgrade());
  }
  return resp;
}

Result<proto::AgentResponse> HomeServer::PerformHandshake(rpc::ServerCall& call,
                                                          const proto::SkiffDetails& request) {
  // The answer carries the agent's bearer token: only programs on this machine get it.
  if (!net::IsLoopbackPeer(call.HttpRequest())) {
    return Fail(rpc::NewError(rpc::Code::kPermissionDenied, "caller is not on this machine"));
  }
  proto::AgentResponse resp;
  resp.set_uniqueid(identity_->UUID());
  resp.set_jwtapikey(identity_->JWT());
  resp.set_isregistered(identity_->IsRegistered());
  resp.set_isactive(identity_->IsActive());
  resp.set_hostname(hostname_);
  resp.set_serverurl(cfg_.AppServerURL);
  resp.set_httpsport(std::to_string(cfg_.StarterPort));
  if (executors_) {
    if (auto holder = executors_->EndpointOf(executors::kDebuggerGRPC)) {
      resp.set_debuggerport(std::to_string(holder->port));
    }
  }
  resp.set_skiffserverport(request.serverport());
  return resp;
}

Result<google::protobuf::Empty> HomeServer::OpenAgentRegistrationPage(
    rpc::ServerCall&, const google::protobuf::Empty&) {
  if (open_registration_) {
    open_registration_();
  } else {
    log_.Warn("registration page cannot be opened from this process");
  }
  return google::protobuf::Empty();
}

Result<proto::CertificateResponse> HomeServer::GetCertificate(rpc::ServerCall& call,
                                                              const google::protobuf::Empty&) {
  if (!net::IsLoopbackPeer(call.HttpRequest())) {
    return Fail(rpc::NewError(rpc::Code::kPermissionDenied, "caller is not on this machine"));
  }
  std::call_once(ks_once_, [this] { ks_ = crypto::EncodeKeystore(cert_pem_, key_pem_); });
  if (!ks_) return Fail(rpc::NewError(rpc::Code::kInternal, ks_.error().Message()));
  proto::CertificateResponse resp;
  resp.set_certificate(ks_->data);
  resp.set_key(ks_->password);
  return resp;
}

std::pair<std::string, std::shared_ptr<net::Handler>> HomeHandler(const Deps& deps) {
  return proto::NewAgentHomeServiceHandler(std::make_shared<HomeServer>(deps));
}

}  // namespace corvalt::client::control
