// HTTP: the router's path and query handling. A request line taken from the input (method and
// target, split and unescaped as the HTTP/1.1 server does) is served by a mux whose patterns
// cover every kind: methods, hosts, literals, "{name}", "{name...}", subtrees and "/{$}".
#include <memory>

#include "foundation/net/http.h"
#include "foundation/net/internal/server_core.h"
#include "foundation/net/recorder.h"
#include "foundation/net/router.h"
#include "fuzz/input.h"

namespace {

namespace net = corvalt::net;

using corvalt::fuzz::Check;

net::ServeMux& Mux() {
  static net::ServeMux* mux = [] {
    auto* m = new net::ServeMux();
    const char* patterns[] = {
        "/",
        "GET /health",
        "POST /agent/run",
        "DELETE /agent/termination",
        "/agent/termination",
        "GET /items/{id}",
        "PUT /items/{id}/parts/{part}",
        "/files/{path...}",
        "/tree/",
        "/exact/{$}",
        "GET localhost/only-local",
        "GET /junit-report/{run}",
        "/a/b/c/d/{rest...}",
    };
    for (const char* p : patterns) {
      Check(m->HandleFunc(p, [](net::Request& req, net::ResponseWriter& w) {
               (void)req.PathValue("id");
               (void)req.PathValue("part");
               (void)req.PathValue("path");
               (void)req.PathValue("rest");
               (void)req.QueryValue("q");
               (void)req.QueryValue("");
               w.WriteHeader(200);
             }).has_value());
    }
    return m;
  }();
  return *mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvalt::fuzz::Input in(data, size);
  net::Request req;
  req.method = std::string(in.Field(" "));
  req.host = std::string(in.Field(" "));
  req.target = std::string(in.Field("\n"));
  std::string_view target = req.target;
  size_t q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  auto path = net::internal::UnescapePath(req.raw_path);
  if (!path) return 0;
  req.path = std::move(*path);
  net::StringBodyReader body("");
  req.body = &body;
  // Query names from the rest of the input.
  while (!in.empty()) (void)req.QueryValue(in.Field("&"));
  (void)Mux().MatchedPattern(req);
  net::ResponseRecorder w;
  Mux().Serve(req, w);
  Check(w.StatusCode() >= 200 && w.StatusCode() < 600);
  return 0;
}
