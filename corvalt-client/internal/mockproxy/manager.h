// The client's mock-proxy manager (module "mock-proxy"): starts intercepting mock proxies on
// demand, one loopback listener each, keeps the running ones by port, reports their state,
// installs the interception authority into the trusted roots, and stops them all with the
// client. It starts nothing by itself; the control server's "/mock-proxy/*" routes drive it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvalt-client/internal/certinstall/certinstall.h"
#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/module/module.h"
#include "foundation/base/context.h"
#include "foundation/log/log.h"

namespace corvalt::mockproxy {
class MockProxy;
}

namespace corvalt::client::mockproxy {

class Manager final : public module::Module, public control::MockProxyControl {
 public:
  // Unconfigured until Configure; the Java-mode runner's way.
  Manager();
  // Configured from the data folder, the preferred port, the automatic install and the
  // connection limit of `cfg`.
  Manager(const config::Config& cfg, log::Logger log);
  ~Manager() override;

  // `allowed_local_users`: who on this machine may use the proxies besides the client's user
  // and root, as for the client's other listeners (config AllowedLocalUsers).
  // `max_connections`: what each proxy serves at once (0: the engine's default).
  void Configure(log::Logger log, std::string data_dir, int64_t preferred_port,
                 bool auto_install_cert, std::vector<uint32_t> allowed_local_users,
                 int64_t max_connections = 0);
  // Where InstallCA and the automatic install put the authority (tests use their own database).
  void SetInstallOptions(certinstall::Options options);

  // module::Module: enabled in the modes "go" and "both".
  bool Enabled(const config::Config& cfg, const module::Capabilities& caps) const override;
  std::string Name() const override { return "mock-proxy"; }
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;

  // control::MockProxyControl. Errors of StartProxy: "generate MITM CA: ...", "create proxy:
  // ...", "start proxy: ...".
  Result<int> StartProxy(const Context& ctx, const control::MockProxyStartOptions& opts) override;
  Status StopProxy(int64_t port) override;
  control::MockProxyStatus StatusOf(int64_t port) const override;
  std::vector<control::MockProxyStatus> StatusAll() const override;
  Result<std::string> InstallCA() override;

  void StopAll();

  std::string CACertPath() const;
  std::string CAKeyPath() const;

 private:
  struct Entry {
    std::shared_ptr<corvalt::mockproxy::MockProxy> proxy;
    std::function<void()> cancel;
    std::thread runner;
  };
  struct Settings {
    log::Logger log;
    std::string data_dir;
    int64_t preferred_port = 0;
    bool auto_install = false;
    std::vector<uint32_t> allowed_local_users;
    int max_connections = 0;
    certinstall::Options install;
  };
  Settings Current() const;
  int ResolvePort(int64_t preferred) const;
  static void End(Entry& e);

  std::mutex ca_mu_;       // one creation of the interception authority at a time
  mutable std::mutex mu_;  // guards settings_ and running_
  Settings settings_;
  std::map<int, Entry> running_;
};

}  // namespace corvalt::client::mockproxy
