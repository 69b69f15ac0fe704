// The guard every listener on this machine puts in front of its routes. A web page in the user's
// browser can reach loopback too: it sends "simple" requests (text/plain or form bodies, no
// preflight) with its own Origin, and through DNS rebinding it can make its own host name point
// at 127.0.0.1 and read the answers (the browser then sends that name as Host). So a request is
// served only when
//   - its caller, when it runs on this machine, runs as this program's user, as root or as one
//     of the users the listener allows: being on loopback is no credential on a machine other
//     people use, and an Origin proves nothing (curl sends any); a caller on another machine
//     (a listener opened to the network) is left to the rules below;          -> else 403
//   - its Host (":authority" over HTTP/2) names this machine: a loopback address (127.0.0.0/8,
//     ::1), "localhost", or one of the listener's configured names; any port;     -> else 421
//   - it carries no Origin, or the Origin of a page the listener allows;          -> else 403
//   - on a JSON route, its body (if any) is "application/json", which a page can only send
//     after a preflight that the Origin check answers.                             -> else 415
// Programs (curl, the BT Runner, our own clients) send no Origin and pass the second check.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/net/callers.h"
#include "foundation/net/http.h"
#include "foundation/net/peer.h"

namespace corvalt::net {

struct LocalGuardOptions {
  // Who on this machine may call, and where refusals are logged; when unset, this program's
  // user and root, refusals on stderr. A server whose handler is the guard judges each
  // connection by it as soon as it is accepted (ServerOptions::callers); the guard applies it to
  // requests that come another way.
  std::shared_ptr<CallerGate> callers;
  // Whether a page of this origin may call the listener; empty: no page may.
  std::function<bool(std::string_view origin)> allowed_origin;
  // Names besides the loopback ones under which the listener is reached: the machine's host
  // name, the configured listen address. Compared without regard to case, port ignored.
  std::vector<std::string> local_hosts;
  // Accepts a Host that is any IP address: for a listener the configuration opened to the
  // network, which other machines reach by address. An address cannot be rebound to another
  // machine, so this keeps the protection against rebound names.
  bool any_address = false;
  // Answers an OPTIONS request (a browser's preflight) from a page it does not allow with a bare
  // 204 and no cross-origin headers instead of 403; the browser then refuses the page's real
  // request itself. The request never reaches the routes either way.
  bool answer_foreign_preflight = false;
  // Whether the request goes to a route that reads a JSON body; empty: none does.
  std::function<bool(const Request&)> json_route;
};

// Whether a Host value ("name", "name:port", "[v6]:port", "1.2.3.4") names this machine under
// `options`. An empty Host (HTTP/1.0, never a browser) is accepted.
bool HostAllowed(std::string_view host, const LocalGuardOptions& options);

// Whether a Content-Type value is "application/json", parameters (charset) allowed.
bool IsJSONContentType(std::string_view content_type);

// A `json_route` predicate from router patterns ("[METHOD ]/path", "{name}" segments, a
// trailing "/" for a subtree; see router.h). Fails on a malformed pattern.
Result<std::function<bool(const Request&)>> JSONRoutes(const std::vector<std::string>& patterns);

// Holds `options` to this program's user, root and the users in `allowed` (the programs'
// allowed-local-users setting) for callers on this machine; refused callers are logged to
// `logger` as CallerGate logs them, under the name `listener`.
void HoldToLocalUsers(LocalGuardOptions& options, const log::Logger& logger,
                      std::vector<uint32_t> allowed, std::string listener);

// Wraps `next` in the checks above: 403 "forbidden: caller runs as another user", 421 "misdirected
// request: host not allowed", 403 "origin not allowed", 415 "unsupported media type: send
// application/json", each a plain-text error that never reaches `next`.
std::shared_ptr<Handler> GuardLocal(std::shared_ptr<Handler> next, LocalGuardOptions options);

// The callers' gate of `handler` when it is a guard made by GuardLocal; null otherwise.
std::shared_ptr<CallerGate> GuardCallers(const Handler& handler);

}  // namespace corvalt::net
