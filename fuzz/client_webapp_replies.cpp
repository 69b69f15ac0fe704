// JSON from outside: the web application's replies as the machine agent decodes them. The first
// byte picks the reply: the heartbeat's (settings the client applies: log level, intervals,
// dispatch mode), the run poll's (each environment kept as its raw text, with the trace headers
// that follow on the next lines) or the web-server certificate's (Base64 members).
#include "corvalt-client/internal/logging/logging.h"
#include "corvalt-client/internal/webapp/webapp.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "fuzz/input.h"

namespace {

using namespace corvalt::client;

using corvalt::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvalt::fuzz::Input in(data, size);
  uint8_t kind = in.Byte();
  switch (kind % 3) {
    case 0: {
      std::string_view body = in.Rest();
      if (auto s = webapp::DecodeAgentSettings(body)) (void)logging::LookupLevel(s->LogLevel);
      break;
    }
    case 1: {
      corvalt::net::Headers header;
      header.Set("X-Request-Id", std::string(in.Field()));
      header.Set("X-Tenant-Schema", std::string(in.Field()));
      std::string_view body = in.Rest();
      if (auto r = webapp::DecodeFetchResult(body, header)) {
        for (const auto& env : r->Environments) {
          Check(corvalt::json::Valid(env.Raw));
          Check(body.find(env.Raw) != std::string_view::npos);
          (void)env.TenantID(r->Trace);
          // A pushed environment is the same text on its own.
          Check(webapp::DecodeEnvironment(env.Raw).has_value());
        }
      }
      break;
    }
    default: {
      std::string_view body = in.Rest();
      if (auto c = webapp::DecodeWebServerConfig(body)) Check(c->Certificate.size() <= body.size());
      break;
    }
  }
  return 0;
}
