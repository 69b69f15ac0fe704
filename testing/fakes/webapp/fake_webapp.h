// Test helper around the fake web application (server.mjs beside this file): starts it as a
// child process in its own process group, declares routes, reads the request log and the
// presigned storage, and kills it when the helper goes away. Every admin call has a short
// time-out, so a broken fake fails a test instead of hanging it.
//
//   auto fake = fakes::FakeWebApp::Start().value();
//   fake->AddRoute({.method = "GET", .path = "/api/agents/test_case/5", .status = 404,
//                   .json = R"({"message":"gone"})"});
//   ... point the code under test at fake->URL() ...
//   auto requests = fake->Requests().value();
//
// Besides declared routes, the fake keeps the objects PUT to "/storage/<key>" and mints presigned
// URLs into that storage for the step-result page and asset routes (see server.mjs).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

struct FakeRoute {
  std::string method;  // "" matches any method
  std::string path;
  std::string match = "exact";  // "exact", "prefix" or "regex" (JavaScript syntax)
  int status = 200;
  std::string body;  // sent as it is
  // JSON text sent as the body with "Content-Type: application/json" (instead of `body`).
  std::optional<std::string> json;
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;    // the reply waits this long
  int times = 0;       // > 0: the route retires after that many uses
  bool close = false;  // drop the connection without a reply
  // Only delay the request by delay_ms, then serve it as if the route did not exist (a slow
  // storage that still stores).
  bool pass_through = false;
};

struct RecordedRequest {
  int64_t seq = 0;
  std::string scheme;  // "http" or "https"
  std::string method;
  std::string path;      // without the query
  std::string query;     // raw, without "?"
  std::string target;    // path and query as sent
  net::Headers headers;  // in arrival order, names as sent
  std::string body;      // the bytes (the first MiB of larger bodies)
  int64_t body_size = 0;
  std::string body_sha256;  // hex, of the whole body
};

struct FakeWebAppOptions {
  // The address to listen on (an IPv4 address); a non-loopback one serves tests of proxies,
  // which are never used for loopback addresses.
  std::string host = "127.0.0.1";
  // Also serve HTTPS with the loopback test certificate (testdata/localhost-cert.pem) or the
  // given pair.
  bool https = false;
  std::string cert_file;
  std::string key_file;
};

class FakeWebApp {
 public:
  static Result<std::unique_ptr<FakeWebApp>> Start(FakeWebAppOptions options = {});
  ~FakeWebApp();
  FakeWebApp(const FakeWebApp&) = delete;
  FakeWebApp& operator=(const FakeWebApp&) = delete;

  // "http://<host>:<port>" ("http://127.0.0.1:<port>" by default)
  std::string URL() const;
  // "https://localhost:<port>" (the certificate names localhost and 127.0.0.1); empty without
  // HTTPS.
  std::string HttpsURL() const;
  // The certificate the HTTPS listener presents: a client's trusted roots for it.
  const std::string& CertFile() const { return cert_file_; }

  Status AddRoute(const FakeRoute& route);
  Status ClearRoutes();
  // Everything received so far, oldest first (admin calls excluded).
  Result<std::vector<RecordedRequest>> Requests();
  Status ClearRequests();
  // Routes, log and storage.
  Status Reset();
  // An object PUT to "/storage/<key>", or nullopt.
  Result<std::optional<std::string>> StoredObject(std::string_view key);

  // The machine agent's scenario (see server.mjs): `scenario_json` is merged into it
  // (registration keys, known agents, heartbeat settings, streaming, upgrade, certificate).
  Status SetClientScenario(std::string_view scenario_json);
  // Queues one poll reply: the environments as JSON texts (sent byte for byte) and the reply
  // headers (the trace headers).
  Status QueueEnvironments(const std::vector<std::string>& items,
                           const std::vector<std::pair<std::string, std::string>>& headers = {});
  // The scenario's record as JSON text: agents, registrations, heartbeats, stops, ...
  Result<std::string> ClientState();
  // The web application forgets the agent: its calls answer 404 from now on.
  Status DeleteAgent(std::string_view uuid);

  int Pid() const;

  // The directory of server.mjs and testdata (the source tree).
  static std::string Dir();

 private:
  FakeWebApp() = default;
  Result<std::string> Admin(std::string_view method, std::string_view path, std::string body = {});

  std::unique_ptr<os::Process> process_;
  std::unique_ptr<net::Client> client_;
  std::string host_ = "127.0.0.1";
  int http_port_ = 0;
  int https_port_ = 0;
  std::string cert_file_;
};

}  // namespace corvalt::fakes
