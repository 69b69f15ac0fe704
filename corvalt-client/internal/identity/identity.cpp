#include "corvalt-client/internal/identity/identity.h"

#include "foundation/base/strings.h"

namespace corvalt::client::identity {

Status Service::Bootstrap(const Context&) { return Ok(); }

std::string Service::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = props_.find(key);
  return it == props_.end() ? std::string() : it->second;
}

bool Service::GetBool(const std::string& key) const { return ToLower(Get(key)) == "true"; }

std::shared_ptr<Service> New() { return std::make_shared<Service>(); }

}  // namespace corvalt::client::identity
