// A real redis-server for tests: started on a free loopback port in a temporary folder of its
// own (plain or TLS, with or without a password), stopped and the folder removed at the end.
#pragma once

#include <memory>
#include <string>

#include "foundation/base/error.h"
#include "foundation/os/process.h"
#include "foundation/redis/client.h"
#include "testing/support/temp_dir.h"

namespace corvalt::redis::testing {

struct ServerOptions {
  std::string password;
  bool tls = false;
  // PEM material for TLS; tests make it with net::testing::GenerateTestCerts.
  std::string cert_pem;
  std::string key_pem;
};

class RedisServer {
 public:
  static Result<std::unique_ptr<RedisServer>> Start(ServerOptions options);
  ~RedisServer();

  int port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }
  // Client options that reach this server (the CA for TLS must be added by the caller).
  Options ClientOptions() const;

  // Stops the server (SIGTERM, then SIGKILL) and starts it again on the same port with an empty
  // data set.
  Status Stop();
  Status Restart();

 private:
  RedisServer() = default;
  Status Launch();

  ServerOptions options_;
  ::corvalt::testing::TempDir dir_{"redis-test"};  // goes after the server has stopped
  int port_ = 0;
  std::unique_ptr<os::Process> process_;
};

}  // namespace corvalt::redis::testing
