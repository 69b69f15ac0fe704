// JSON from outside: the announcement body an execution agent posts to the machine agent's
// control server (pid, exec_uuid, grpc_port, endpoints), through the announcement handler with a
// lookup that knows the announcing child. Accepted ports must be in range.
#include "corvalt-client/internal/dispatch/dispatch.h"
#include "corvalt-client/internal/executors/executors.h"
#include "foundation/net/recorder.h"
#include "fuzz/input.h"

namespace {

using namespace corvalt;
using namespace corvalt::client;

using corvalt::fuzz::Check;

class Sink final : public executors::ExecutorSink {
 public:
  void Announce(const std::string& id, int64_t pid, executors::EndpointMap endpoints) override {
    Check(!id.empty() && pid != 0);
    for (const auto& [kind, port] : endpoints) Check(port >= 0 && port <= 65535);
  }
  void Clear(const std::string&) override {}
};

class Children final : public executors::ChildLookup {
 public:
  bool IsOwnChild(const std::string&, int64_t pid) const override { return pid > 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto handler = dispatch::NewCallbackHandler(log::Logger(), std::make_shared<Sink>(),
                                                     std::make_shared<Children>());
  corvalt::fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  std::string_view body = in.Rest();
  net::Request req;
  req.method = (mode & 1) ? "GET" : "POST";
  req.remote_addr = (mode & 2) ? "10.0.0.1:5000" : "127.0.0.1:5000";
  req.path = req.raw_path = req.target = "/internal/executor/announce";
  net::StringBodyReader reader{std::string(body)};
  req.body = &reader;
  req.content_length = static_cast<int64_t>(body.size());
  net::ResponseRecorder w;
  handler->Serve(req, w);
  int status = w.StatusCode();
  Check(status == 204 || status == 400 || status == 403 || status == 405);
  return 0;
}
