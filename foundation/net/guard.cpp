#include "foundation/net/guard.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include "fmt/format.h"

#include "foundation/base/strings.h"
#include "foundation/log/log.h"
#include "foundation/net/loopback.h"
#include "foundation/net/peer.h"
#include "foundation/net/router.h"

namespace corvalt::net {

namespace {

// The host of "host[:port]" or "[v6][:port]"; nothing for a malformed value (an unbracketed
// IPv6 address, a port that is not a number).
std::optional<std::string_view> HostPart(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (size_t colon = value.find(':'); colon != std::string_view::npos) {
    if (value.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return host;
}

std::optional<boost::asio::ip::address> ParseAddress(std::string_view host) {
  // A zone ("fe80::1%eth0") is local to the sender's interfaces: never one of ours by name.
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return ip;
}

// A configured name in the form it is compared in: lower case, without brackets; empty for
// an entry that names no host (empty, or a wildcard listen address such as "0.0.0.0").
std::string ConfiguredName(std::string_view entry) {
  entry = TrimSpace(entry);
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
    entry = entry.substr(1, entry.size() - 2);
  }
  if (auto ip = ParseAddress(entry); ip && ip->is_unspecified()) return {};
  return ToLower(entry);
}

}  // namespace

bool HostAllowed(std::string_view host, const LocalGuardOptions& options) {
  if (host.empty()) return true;
  auto name = HostPart(host);
  if (!name) return false;
  std::string lower = ToLower(*name);
  const auto ip = ParseAddress(lower);
  // An address counts only bare, as ParseAddress reads it: IsLoopbackHost would also take one
  // with a zone or a port inside the brackets ("[::1%1]", "[127.0.0.1:80]"), a Host that no
  // client sends for this machine.
  if ((ip || lower.find_first_of(":%") == std::string::npos) && IsLoopbackHost(lower)) return true;
  if (ip && options.any_address && !ip->is_unspecified() && !ip->is_multicast()) return true;
  return std::any_of(options.local_hosts.begin(), options.local_hosts.end(),
                     [&](const std::string& entry) {
                       std::string configured = ConfiguredName(entry);
                       return !configured.empty() && configured == lower;
                     });
}

bool IsJSONContentType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  return ToLower(TrimSpace(media)) == "application/json";
}

Result<std::function<bool(const Request&)>> JSONRoutes(const std::vector<std::string>& patterns) {
  auto mux = std::make_shared<ServeMux>();
  auto marker = MakeHandler([](Request&, ResponseWriter&) {});
  for (const auto& p : patterns) {
    if (auto st = mux->Handle(p, marker); !st) return Fail(st.error());
  }
  return std::function<bool(const Request&)>(
      [mux](const Request& req) { return !mux->MatchedPattern(req).empty(); });
}

namespace {

// A refusal written while an HTTP/2 client is still sending its body ends the stream under the
// upload, and the client sees a reset instead of the answer: a small body is read first.
constexpr size_t kDrainBeforeRefusal = 1 << 20;

void Refuse(Request& req, ResponseWriter& w, std::string_view message, int status) {
  if (req.body && req.content_length != 0) (void)req.body->ReadAll(kDrainBeforeRefusal);
  WriteError(w, message, status);
}

}  // namespace

void HoldToLocalUsers(LocalGuardOptions& options, const log::Logger& logger,
                      std::vector<uint32_t> allowed, std::string listener) {
  // Filled member by member: GCC 12 takes the vector of a designated temporary for
  // uninitialised in a Release build.
  CallerGateOptions gate;
  gate.users.allowed = std::move(allowed);
  gate.listener = std::move(listener);
  gate.log = logger;
  options.callers = std::make_shared<CallerGate>(std::move(gate));
}

namespace {

class LocalGuard final : public Handler {
 public:
  LocalGuard(std::shared_ptr<Handler> next, LocalGuardOptions options)
      : next_(std::move(next)), options_(std::move(options)) {
    if (!options_.callers) options_.callers = std::make_shared<CallerGate>(CallerGateOptions{});
  }

  const std::shared_ptr<CallerGate>& callers() const { return options_.callers; }

  void Serve(Request& req, ResponseWriter& w) override {
    // Requests from the server always carry their connection's peer, judged as the connection
    // was accepted (or on its first request, where the server had no gate).
    if (req.peer && !options_.callers->Admit(req.peer->Get(), req.remote_addr, req.path)) {
      Refuse(req, w, "forbidden: caller runs as another user", 403);
      return;
    }
    if (!HostAllowed(req.host, options_)) {
      Refuse(req, w, "misdirected request: host not allowed", 421);
      return;
    }
    if (auto origin = req.headers.Get("Origin"); origin && !origin->empty()) {
      if (!options_.allowed_origin || !options_.allowed_origin(*origin)) {
        if (options_.answer_foreign_preflight && req.method == "OPTIONS") {
          w.WriteHeader(204);
          return;
        }
        Refuse(req, w, "origin not allowed", 403);
        return;
      }
    }
    if (req.content_length != 0 && options_.json_route && options_.json_route(req) &&
        !IsJSONContentType(req.headers.GetOr("Content-Type"))) {
      Refuse(req, w, "unsupported media type: send application/json", 415);
      return;
    }
    next_->Serve(req, w);
  }

 private:
  const std::shared_ptr<Handler> next_;
  LocalGuardOptions options_;
};

}  // namespace

std::shared_ptr<Handler> GuardLocal(std::shared_ptr<Handler> next, LocalGuardOptions options) {
  return std::make_shared<LocalGuard>(std::move(next), std::move(options));
}

std::shared_ptr<CallerGate> GuardCallers(const Handler& handler) {
  const auto* guard = dynamic_cast<const LocalGuard*>(&handler);
  return guard != nullptr ? guard->callers() : nullptr;
}

}  // namespace corvalt::net
