#include "foundation/redis/testing/redis_server.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/net/dial.h"
#include "testing/support/ports.h"

namespace corvalt::redis::testing {

namespace {

// redis-server is told its port (its "port 0" means no TCP listener at all). The port stays
// reserved while the test runs, so that no other test takes it before the server binds it, nor
// between a Restart's stop and start.
Result<int> FreePort() {
  const int port = corvalt::testing::UnusedFixedPort();
  if (port == 0) return Failf("free port: none found");
  return port;
}

Status WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  f.close();
  if (!f) return Failf("write {}", path);
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return Ok();
}

}  // namespace

Result<std::unique_ptr<RedisServer>> RedisServer::Start(ServerOptions options) {
  std::unique_ptr<RedisServer> s(new RedisServer());
  s->options_ = std::move(options);
  // A port may still be busy for a program outside the reservation: try a few.
  Status last = Failf("redis test server: not started");
  for (int i = 0; i < 5; ++i) {
    auto port = FreePort();
    if (!port) return Fail(port.error());
    s->port_ = *port;
    last = s->Launch();
    if (last) return s;
  }
  return Fail(last.error());
}

RedisServer::~RedisServer() { (void)Stop(); }

Options RedisServer::ClientOptions() const {
  Options o;
  o.host = "127.0.0.1";
  o.port = port_;
  o.password = options_.password;
  o.tls = options_.tls;
  return o;
}

Status RedisServer::Launch() {
  std::string conf = fmt::format(
      "bind 127.0.0.1\ndir {}\nsave \"\"\nappendonly no\nlogfile {}/redis.log\n"
      "daemonize no\n",
      dir_.path(), dir_.path());
  if (!options_.password.empty()) conf += fmt::format("requirepass \"{}\"\n", options_.password);
  if (options_.tls) {
    if (auto st = WriteFile(dir_.path() + "/cert.pem", options_.cert_pem); !st) return st;
    if (auto st = WriteFile(dir_.path() + "/key.pem", options_.key_pem); !st) return st;
    conf += fmt::format(
        "port 0\ntls-port {}\ntls-cert-file {}/cert.pem\ntls-key-file {}/key.pem\n"
        "tls-auth-clients no\ntls-protocols \"TLSv1.2 TLSv1.3\"\n",
        port_, dir_.path(), dir_.path());
  } else {
    conf += fmt::format("port {}\n", port_);
  }
  // The configuration holds the password, so it goes into a 0600 file, not the command line.
  if (auto st = WriteFile(dir_.path() + "/redis.conf", conf); !st) return st;
  os::ProcessOptions po;
  po.program = "redis-server";
  po.args = {dir_.path() + "/redis.conf"};
  po.dir = dir_.path();
  po.stdout_mode = os::Stdio::kNull;
  po.stderr_mode = os::Stdio::kNull;
  auto p = os::Process::Start(po);
  if (!p) return Fail(p.error());
  process_ = std::move(*p);
  // Ready once its log says it accepts connections (bounded by 10 s). A connection to the port
  // proves nothing: another program may have taken the port first, and then this server exits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_->Alive()) {
      process_.reset();
      return Failf("redis test server: exited at start (port {})", port_);
    }
    std::ifstream log(dir_.path() + "/redis.log");
    std::stringstream text;
    text << log.rdbuf();
    if (text.str().find("Ready to accept connections") != std::string::npos &&
        net::DialTCP(Context::Background(), fmt::format("127.0.0.1:{}", port_),
                     std::chrono::milliseconds(200))) {
      return Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)process_->TerminateGroup(std::chrono::seconds(2));
  process_.reset();
  return Failf("redis test server: not ready within 10 s");
}

Status RedisServer::Stop() {
  if (!process_) return Ok();
  auto r = process_->TerminateGroup(std::chrono::seconds(5));
  process_.reset();
  if (!r) return Fail(r.error());
  return Ok();
}

Status RedisServer::Restart() {
  if (auto st = Stop(); !st) return st;
  return Launch();
}

}  // namespace corvalt::redis::testing
