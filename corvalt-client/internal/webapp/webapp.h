// The client's web-application client. This build only knows the base address: the calls of
// the cloud link (registration, heartbeat, runs, certificate) are not made yet.
#pragma once

#include <memory>
#include <string>

namespace corvalt::net {
class Client;
}

namespace corvalt::client::webapp {

class Client {
 public:
  Client(std::string base_url, std::shared_ptr<net::Client> http)
      : base_url_(std::move(base_url)), http_(std::move(http)) {}
  const std::string& BaseURL() const { return base_url_; }
  const std::shared_ptr<net::Client>& HTTP() const { return http_; }

 private:
  std::string base_url_;
  std::shared_ptr<net::Client> http_;
};

}  // namespace corvalt::client::webapp
