#include "corvalt-client/internal/mockproxy/manager.h"

#include <filesystem>
#include <future>

#include "corvalt-client/internal/mode/mode.h"
#include "corvalt-mock-proxy/pkg/mockproxy/certs.h"
#include "corvalt-mock-proxy/pkg/mockproxy/proxy.h"
#include "foundation/net/rawconn.h"

namespace corvalt::client::mockproxy {

namespace engine = corvalt::mockproxy;

Manager::Manager() = default;

Manager::Manager(const config::Config& cfg, log::Logger log) {
  Configure(std::move(log), cfg.DataDir, cfg.MockProxyPort, cfg.MockProxyAutoInstallCert,
            cfg.AllowedLocalUsers, cfg.MockProxyMaxConnections);
}

Manager::~Manager() { StopAll(); }

void Manager::Configure(log::Logger log, std::string data_dir, int64_t preferred_port,
                        bool auto_install_cert, std::vector<uint32_t> allowed_local_users,
                        int64_t max_connections) {
  std::lock_guard lock(mu_);
  settings_.log = std::move(log);
  settings_.data_dir = std::move(data_dir);
  settings_.preferred_port = preferred_port;
  settings_.auto_install = auto_install_cert;
  settings_.allowed_local_users = std::move(allowed_local_users);
  // The configuration bounds it; anything else leaves the engine's default.
  settings_.max_connections =
      max_connections > 0 && max_connections <= INT32_MAX ? static_cast<int>(max_connections) : 0;
}

void Manager::SetInstallOptions(certinstall::Options options) {
  std::lock_guard lock(mu_);
  settings_.install = std::move(options);
}

Manager::Settings Manager::Current() const {
  std::lock_guard lock(mu_);
  return settings_;
}

bool Manager::Enabled(const config::Config& cfg, const module::Capabilities&) const {
  auto m = mode::Parse(cfg.ExecutionMode);
  return m && m->StarterOwnsCommon();
}

Status Manager::Start(const Context&) { return Ok(); }

Status Manager::Stop(const Context&) {
  StopAll();
  return Ok();
}

std::string Manager::CACertPath() const {
  return (std::filesystem::path(Current().data_dir) / "certs" / "mitm-ca.crt").string();
}
std::string Manager::CAKeyPath() const {
  return (std::filesystem::path(Current().data_dir) / "certs" / "mitm-ca.key").string();
}

int Manager::ResolvePort(int64_t preferred) const {
  if (preferred <= 0 || preferred > 65535) return 0;
  auto probe = net::TcpListener::Listen("127.0.0.1", static_cast<int>(preferred));
  if (!probe) return 0;
  return static_cast<int>(preferred);  // the probe closes here
}

Result<int> Manager::StartProxy(const Context&, const control::MockProxyStartOptions& opts) {
  Settings s = Current();
  std::string cert = CACertPath(), key = CAKeyPath();
  if (opts.MITMEnabled) {
    {
      // Parallel first starts would each make an authority and overwrite the others' files:
      // the proxies that loaded an earlier one would then sign leaves nobody trusts.
      std::lock_guard ca_lock(ca_mu_);
      if (auto st = engine::EnsureMITMCA(cert, key, s.log); !st) {
        return Fail(Error::Wrap(st.error(), "generate MITM CA"));
      }
    }
    if (s.auto_install) {
      if (auto st = certinstall::InstallCACert(cert, s.install); !st) {
        s.log.Warn("auto-install MITM CA failed", log::Err(st.error()));
      }
    }
  }
  engine::Config c;
  c.Address = "127.0.0.1";
  c.Port = ResolvePort(s.preferred_port);
  c.MaxConnections = s.max_connections;
  c.MockServerHeaders = opts.MockServerHeaders;
  c.FallbackEnabled = opts.FallbackEnabled;
  c.FallbackOnStatus = 404;
  c.MITMEnabled = opts.MITMEnabled;
  c.CACertFile = cert;
  c.CAKeyFile = key;
  c.AllowedLocalUsers = s.allowed_local_users;
  auto proxy = engine::MockProxy::New(s.log, c);
  if (!proxy) return Fail(Error::Wrap(proxy.error(), "create proxy"));

  // The proxy's own scope: it outlives the request that started it.
  auto scope = Context::Background().WithCancel();
  auto outcome = std::make_shared<std::promise<Result<int>>>();
  auto once = std::make_shared<std::once_flag>();
  auto settle = [outcome, once](Result<int> r) {
    std::call_once(*once, [&] { outcome->set_value(std::move(r)); });
  };
  std::thread runner([p = *proxy, ctx = scope.ctx, settle] {
    auto st = p->Start(ctx, [&](int port) { settle(port); });
    if (!st) {
      settle(Fail(st.error()));
    }
  });
  auto result = outcome->get_future().get();
  if (!result) {
    scope.cancel();
    runner.join();
    return Fail(Error::Wrap(result.error(), "start proxy"));
  }
  int port = *result;
  std::optional<Entry> replaced;
  {
    std::lock_guard lock(mu_);
    auto& slot = running_[port];
    if (slot.proxy) replaced = std::move(slot);  // cannot happen while it still listens
    slot = Entry{*proxy, scope.cancel, std::move(runner)};
  }
  if (replaced) End(*replaced);
  s.log.Info("mock proxy started", log::Int("port", port));
  return port;
}

void Manager::End(Entry& e) {
  if (e.cancel) e.cancel();
  if (e.runner.joinable()) e.runner.join();
}

Status Manager::StopProxy(int64_t port) {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mu_);
    if (port > 0 && port <= 65535) {
      if (auto it = running_.find(static_cast<int>(port)); it != running_.end()) {
        entry = std::move(it->second);
        running_.erase(it);
      }
    }
  }
  if (!entry) return Fail(control::kErrProxyNotRunning);
  End(*entry);
  Current().log.Info("mock proxy stopped", log::Int("port", port));
  return Ok();
}

namespace {

control::MockProxyStatus ToControl(const engine::ProxyStatus& s) {
  control::MockProxyStatus out;
  out.Running = s.Running;
  out.Port = s.Port;
  out.MockServerHeaders = s.MockServerHeaders;
  out.MITMEnabled = s.MITMEnabled;
  out.ActiveConnections = s.ActiveConnections;
  out.TotalConnections = s.TotalConnections;
  out.ErrorCount = s.ErrorCount;
  return out;
}

}  // namespace

control::MockProxyStatus Manager::StatusOf(int64_t port) const {
  std::lock_guard lock(mu_);
  if (port <= 0 || port > 65535) return {};
  auto it = running_.find(static_cast<int>(port));
  if (it == running_.end()) return {};
  return ToControl(it->second.proxy->GetStatus());
}

std::vector<control::MockProxyStatus> Manager::StatusAll() const {
  std::lock_guard lock(mu_);
  std::vector<control::MockProxyStatus> all;
  all.reserve(running_.size());
  for (const auto& [port, e] : running_) all.push_back(ToControl(e.proxy->GetStatus()));
  return all;
}

Result<std::string> Manager::InstallCA() {
  Settings s = Current();
  std::string cert = CACertPath();
  if (auto st = certinstall::InstallCACert(cert, s.install); !st) return Fail(st.error());
  s.log.Info("MITM CA cert installed into OS trust store");
  return cert;
}

void Manager::StopAll() {
  std::map<int, Entry> all;
  log::Logger log;
  {
    std::lock_guard lock(mu_);
    all.swap(running_);
    log = settings_.log;
  }
  for (auto& [port, e] : all) {
    log.Info("stopping mock proxy during shutdown", log::Int("port", port));
    End(e);
  }
}

}  // namespace corvalt::client::mockproxy
