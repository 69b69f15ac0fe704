#include "corvalt-agent/internal/app/announce.h"

#include <fmt/format.h>

#include <ostream>

#include "foundation/json/json.h"
#include "foundation/net/client.h"
#include "foundation/os/host.h"

namespace corvalt::agent::app {

std::string EncodeAnnouncement(const Announcement& a) {
  json::Writer w;
  w.BeginObject().Member("pid", a.pid).Member("exec_uuid", a.exec_uuid);
  if (a.grpc_port != 0) w.Member("grpc_port", a.grpc_port);
  if (!a.endpoints.empty()) {
    w.Key("endpoints").SortedObject(a.endpoints, [](json::Writer& out, int64_t port) {
      out.Int(port);
    });
  }
  w.EndObject();
  // Only strings and integers go in, so the writer has nothing to refuse.
  return w.Finish().value_or("");
}

Status PostAnnouncement(const Context& ctx, std::string_view callback_url,
                        const Announcement& announcement, const AnnounceOptions& options) {
  // A client of its own: the announcement must not wait behind other traffic or pick up a
  // proxy meant for the platform. net::Client never reads proxy settings on its own.
  net::ClientOptions co;
  co.timeout = options.timeout;
  co.connect_timeout = co.timeout;
  co.ca_file = options.ca_file;
  net::Client client(co);

  net::ClientRequest req;
  req.method = "POST";
  req.url = std::string(callback_url);
  req.headers.Set("Content-Type", "application/json");
  req.body = net::RequestBody::Bytes(EncodeAnnouncement(announcement));
  req.proxy = "";
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  // The reply body carries nothing of interest; it is dropped unread.
  if (resp->status < 200 || resp->status > 299) {
    return Failf("starter callback: status {}", resp->status);
  }
  return Ok();
}

namespace {

int64_t PidFor(const AnnounceOptions& options) {
  return options.pid != 0 ? options.pid : os::CurrentProcessId();
}

}  // namespace

Status AnnounceToStarter(const Context& ctx, std::string_view callback_url,
                         std::string_view exec_uuid, int64_t grpc_port,
                         const AnnounceOptions& options) {
  Announcement a;
  a.pid = PidFor(options);
  a.exec_uuid = std::string(exec_uuid);
  a.grpc_port = grpc_port;
  return PostAnnouncement(ctx, callback_url, a, options);
}

Status AnnounceEndpoints(const Context& ctx, std::string_view callback_url,
                         std::string_view session_id,
                         const std::map<std::string, int64_t>& endpoints,
                         const AnnounceOptions& options) {
  Announcement a;
  a.pid = PidFor(options);
  a.exec_uuid = std::string(session_id);
  a.endpoints = endpoints;
  return PostAnnouncement(ctx, callback_url, a, options);
}

void WriteReady(std::ostream& out) {
  out << "ready\n";
  out.flush();
}

}  // namespace corvalt::agent::app
