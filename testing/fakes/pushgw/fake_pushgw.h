// Test helper around the fake push gateway (gateway.mjs beside this file): starts it as a child
// process, queues per-subscription scripts, freezes its relay and reads what it received.
//
//   auto gw = fakes::FakePushGateway::Start({.descriptor_set = ...}).value();
//   gw->Script(R"([{"push": "{\"environmentResultId\": 1}"}, {"end": {"eventId": "42"}}])");
//   ... hand gw->URL() out as the gateway of the streaming token ...
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/net/http.h"

namespace corvalt::os {
class Process;
}
namespace corvalt::net {
class Client;
}

namespace corvalt::fakes {

struct FakePushGatewayOptions {
  std::string descriptor_set;  // the schema's descriptor set (corvalt.binpb)
  std::string host = "127.0.0.1";
  // TLS with this pair when set; else cleartext HTTP/2.
  std::string cert_file;
  std::string key_file;
  // The name in the URLs (a certificate's name); the host when empty.
  std::string url_host;
};

struct PushRequest {
  int conn = 0;  // the TCP connection it came on, counted from 1
  net::Headers headers;
};

struct PushLog {
  std::vector<PushRequest> requests;
  int connections = 0;
  std::vector<int> ended;  // connections of the subscriptions that have ended, in order
};

class FakePushGateway {
 public:
  static Result<std::unique_ptr<FakePushGateway>> Start(FakePushGatewayOptions options);
  ~FakePushGateway();
  FakePushGateway(const FakePushGateway&) = delete;
  FakePushGateway& operator=(const FakePushGateway&) = delete;

  // The gateway itself, and the relay in front of it.
  std::string URL() const;
  std::string RelayURL() const;

  // Queues the script of the next subscription: a JSON array of steps (see gateway.mjs).
  Status Script(std::string_view steps_json);
  Status Release();
  Status Freeze(bool frozen);
  Result<PushLog> Log();

  static std::string Dir();

 private:
  FakePushGateway() = default;
  Result<std::string> Admin(std::string_view method, std::string_view path, std::string body = {});

  std::unique_ptr<os::Process> process_;
  std::unique_ptr<net::Client> client_;
  std::string scheme_;
  std::string url_host_;
  int port_ = 0;
  int relay_port_ = 0;
  int admin_port_ = 0;
};

}  // namespace corvalt::fakes
