// HTTP: the loopback guard's Host and Origin parsing and the cross-origin policy. Host, Origin,
// Content-Type and method come from the input; the guard answers 421, 403, 415 or lets the
// request through, and the origin policies decide on the same Origin.
#include <memory>

#include "foundation/net/cors.h"
#include "foundation/net/guard.h"
#include "foundation/net/recorder.h"
#include "fuzz/input.h"

namespace {

namespace net = corvalt::net;

using corvalt::fuzz::Check;

const net::OriginPolicy& Policy() {
  static const net::OriginPolicy policy{{"https://app.corvalt.com", "http://localhost:3000"},
                                        {"corvalt.com"},
                                        {"localhost", "127.0.0.1", "::1"}};
  return policy;
}

std::shared_ptr<net::Handler> Guard(bool any_address) {
  net::LocalGuardOptions options;
  options.allowed_origin = [](std::string_view origin) { return Policy().Allows(origin); };
  options.local_hosts = {"my-host", "[fe80::1]", "10.0.0.5", "0.0.0.0"};
  options.any_address = any_address;
  options.answer_foreign_preflight = any_address;
  auto routes = net::JSONRoutes({"POST /agent/run", "/json/"});
  Check(routes.has_value());
  options.json_route = *routes;
  auto next = std::make_shared<net::FuncHandler>(
      [](net::Request&, net::ResponseWriter& w) { w.WriteHeader(204); });
  return net::GuardLocal(next, options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto strict = Guard(false);
  static auto open = Guard(true);
  corvalt::fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  net::Request req;
  req.method = std::string(in.Field());
  req.host = std::string(in.Field());
  std::string origin(in.Field());
  std::string content_type(in.Field());
  req.path = req.raw_path = req.target = std::string(in.Field());
  if (mode & 1) req.headers.Add("Origin", origin);
  if (mode & 2) req.headers.Add("Content-Type", content_type);
  if (mode & 4) req.headers.Add("Host", req.host);
  std::string body_text(in.Rest());
  net::StringBodyReader body(body_text);
  req.body = &body;
  req.content_length = static_cast<int64_t>(body_text.size());

  net::LocalGuardOptions plain;
  bool host_ok = net::HostAllowed(req.host, plain);
  (void)net::IsJSONContentType(content_type);
  // An accepted Origin is in the plain "scheme://host[:port]" form (pages of this machine with
  // any scheme, the web application's over https).
  bool allowed = Policy().Allows(origin);
  if (allowed) {
    size_t sep = origin.find("://");
    Check(sep != std::string::npos && sep > 0);
    std::string_view host = std::string_view(origin).substr(sep + 3);
    Check(!host.empty() && host.find_first_of("/?#@") == std::string_view::npos);
  }

  net::ResponseRecorder w;
  ((mode & 8) ? open : strict)->Serve(req, w);
  int status = w.StatusCode();
  Check(status == 204 || status == 421 || status == 403 || status == 415 || status == 200);
  // A loopback Host passes the guard whatever names it adds.
  if (host_ok) Check(status != 421);
  return 0;
}
