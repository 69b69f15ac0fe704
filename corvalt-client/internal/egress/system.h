// Settings of the machine's system proxy resolver, for tests and special set-ups.
#pragma once

#include <memory>
#include <string>

#include "corvalt-client/internal/egress/egress.h"

namespace corvalt::client::egress {

struct SystemResolverOptions {
  net::EnvLookup env = net::LookupProcessEnv;
  // Answer from the process's proxy variables when they name a proxy (the default); off, every
  // URL is asked of libproxy, which reads the same variables among its other sources.
  bool follow_env = true;
  // The program that reads the desktop's proxy settings; "" reads none.
  std::string gsettings = "gsettings";
};

std::shared_ptr<SystemResolver> NewSystemResolver(SystemResolverOptions options);

}  // namespace corvalt::client::egress
