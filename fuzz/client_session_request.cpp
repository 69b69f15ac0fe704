// JSON from outside: the requests that pages of the web application and local programs send to
// the machine agent's control server with a JSON body: the session request ("/session/start",
// "/session/stop") and the mock-proxy requests, through the mounted routes with fake session and
// mock-proxy hosts. Method, Origin, the "runtime" query and the body come from the input.
#include "corvalt-client/internal/control/control.h"
#include "corvalt-client/internal/devices/devices.h"
#include "foundation/net/recorder.h"
#include "fuzz/input.h"

namespace {

using namespace corvalt;
using namespace corvalt::client;

using corvalt::fuzz::Check;

// Keeps no state: the reply to Open depends on the request alone, and List stays empty even after
// a session was opened, so one input's sessions don't show up in the next.
class Sessions final : public control::SessionHost {
 public:
  Result<control::SessionInfo> Open(const Context&,
                                    const control::SessionOpenRequest& req) override {
    // The device is looked at first, so a request with both "busy" and "java" gets the busy error.
    if (req.DeviceUUID == "busy") return Fail(devices::kErrDeviceBusy);
    if (req.Runtime == "java") return Fail(control::kErrRuntimeUnavailable);
    return control::SessionInfo{"s-1", req.DeviceUUID, req.Kind, req.Runtime, "2026-01-01"};
  }
  void Close(const std::string&) override {}
  std::vector<control::SessionInfo> List() const override { return {}; }
};

class MockProxies final : public control::MockProxyControl {
 public:
  Result<int> StartProxy(const Context&, const control::MockProxyStartOptions& opts) override {
    // The header has to be among the options by the time they reach the host, whatever the body
    // held.
    Check(opts.MockServerHeaders.count("X-CV-Mock-Endpoint") == 1);
    return 18080;
  }
  Status StopProxy(int64_t port) override {
    // 18080 is the port StartProxy hands out, so a stop succeeds for that number even if nothing
    // was started before.
    if (port != 18080) return Fail(control::kErrProxyNotRunning);
    return Ok();
  }
  control::MockProxyStatus StatusOf(int64_t) const override { return {}; }
  std::vector<control::MockProxyStatus> StatusAll() const override { return {}; }
  Result<std::string> InstallCA() override { return Failf("not here"); }
};

control::Server& TheServer() {
  // Built and mounted once, on the first input, then shared by all later ones; it is never
  // deleted.
  static control::Server* server = [] {
    auto* s = new control::Server(log::Logger(), control::ServerOptions{});
    control::Deps deps;
    deps.SessionHost = std::make_shared<Sessions>();
    deps.MockProxy = std::make_shared<MockProxies>();
    control::Mount(*s, deps);
    return s;
  }();
  return *server;
}

constexpr const char* kSessionPaths[] = {"/session/start",     "/session/stop",
                                         "/mock-proxy/start",  "/mock-proxy/stop",
                                         "/mock-proxy/status", "/session/list"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  control::Server& server = TheServer();
  corvalt::fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  net::Request req;
  req.method = (mode & 0x80) ? "OPTIONS" : (mode & 0x40) ? "GET" : "POST";
  // Six paths for eight values: 6 and 7 wrap round to the first two entries.
  req.path = kSessionPaths[(mode & 7) % std::size(kSessionPaths)];
  req.raw_query = std::string(in.Field());
  req.raw_path = req.path;
  req.target = req.path + "?" + req.raw_query;
  req.host = "localhost:8585";
  req.remote_addr = (mode & 8) ? "192.168.1.9:4000" : "127.0.0.1:4000";
  // Read even when bit 16 is off, so that the mode doesn't change where the body begins.
  std::string origin(in.Field());
  if (mode & 16) req.headers.Set("Origin", origin);
  req.headers.Set("Content-Type", "application/json");
  std::string body(in.Rest());
  net::StringBodyReader reader(body);
  // The request holds just the reader's address, so the reader must outlive Serve.
  req.body = &reader;
  req.content_length = static_cast<int64_t>(body.size());
  net::ResponseRecorder w;
  server.Mux().Serve(req, w);
  // Refusals count as good answers too: 403 passes, 600 would not.
  Check(w.StatusCode() >= 200 && w.StatusCode() < 600);
  return 0;
}
