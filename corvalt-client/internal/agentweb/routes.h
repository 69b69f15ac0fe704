// The agent web server's route table (shared by both listeners), apart from the listeners.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corvalt-client/internal/agentweb/dashboard.h"
#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/module/module.h"
#include "corvalt-client/internal/wda/webdriveragent.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/net/guard.h"
#include "foundation/net/http.h"

namespace corvalt::client::identity {
class Service;
}
namespace corvalt::client::webapp {
class Client;
}

namespace corvalt::client::agentweb {

// The client's parts that the routes read, which the module holds and hands on; any may be
// absent.
struct Services {
  config::Config cfg;
  log::Logger log;
  std::shared_ptr<webapp::Client> web;
  std::shared_ptr<identity::Service> identity;
  std::shared_ptr<devices::Registry> devices;
  std::shared_ptr<wda::WebDriverAgent> wda;
};

struct RouteDeps : Services {
  std::function<void()> fire_heartbeat;  // either may be empty
  std::function<void()> fire_provision;
  std::function<std::string()> hostname;
  std::function<std::string()> local_address;  // "" when unknown
  std::string web_app_domain;
  const Template* dashboard = nullptr;
};

// The routes, without the guard.
Result<std::shared_ptr<net::Handler>> NewRoutes(RouteDeps deps);

// The guard of a listener reached under `local_hosts` (besides the loopback names); `any_address`
// for one bound beyond loopback.
net::LocalGuardOptions GuardOptions(const std::string& web_app_domain,
                                    std::vector<std::string> local_hosts, bool any_address);

// A value for a query string, as the web application decodes it (spaces as "+").
std::string QueryEscape(std::string_view value);

}  // namespace corvalt::client::agentweb
