#include "foundation/net/proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "foundation/base/strings.h"

namespace corvalt::net {

namespace {

// Fields that describe one connection, not the message (RFC 9110 section 7.6.1).
constexpr std::array<std::string_view, 9> kHopByHop = {"Connection",
                                                       "Proxy-Connection",
                                                       "Keep-Alive",
                                                       "Proxy-Authenticate",
                                                       "Proxy-Authorization",
                                                       "Te",
                                                       "Trailer",
                                                       "Transfer-Encoding",
                                                       "Upgrade"};

// Removes the hop-by-hop fields and those that "Connection" names.
void RemoveHopByHop(Headers& h) {
  for (const std::string& conn : h.Values("Connection")) {
    size_t start = 0;
    while (start <= conn.size()) {
      size_t comma = conn.find(',', start);
      if (comma == std::string::npos) comma = conn.size();
      std::string_view name = TrimSpace(std::string_view(conn).substr(start, comma - start));
      if (!name.empty()) h.Del(name);
      start = comma + 1;
    }
  }
  for (auto name : kHopByHop) h.Del(name);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

std::string ClientIP(std::string_view remote_addr) {
  if (!remote_addr.empty() && remote_addr.front() == '[') {
    size_t close = remote_addr.find(']');
    if (close != std::string_view::npos) return std::string(remote_addr.substr(1, close - 1));
  }
  size_t colon = remote_addr.rfind(':');
  if (colon != std::string_view::npos && remote_addr.find(':') == colon) {
    return std::string(remote_addr.substr(0, colon));
  }
  return std::string(remote_addr);
}

class ReverseProxy final : public Handler {
 public:
  ReverseProxy(std::string base, std::string base_path, std::string base_query,
               std::shared_ptr<Client> client,
               std::function<void(const Request&, const Error&)> on_error)
      : base_(std::move(base)),
        base_path_(std::move(base_path)),
        base_query_(std::move(base_query)),
        client_(std::move(client)),
        on_error_(std::move(on_error)) {}

  void Serve(Request& req, ResponseWriter& w) override {
    ClientRequest out;
    out.method = req.method;
    out.url = base_ + JoinPath(base_path_, req.raw_path.empty() ? req.path : req.raw_path);
    std::string query = base_query_.empty() || req.raw_query.empty()
                            ? base_query_ + req.raw_query
                            : base_query_ + "&" + req.raw_query;
    if (!query.empty()) out.url += "?" + query;
    out.follow_redirects = false;

    for (const auto& f : req.headers) {
      if (!f.name.empty() && f.name.front() != ':') out.headers.Add(f.name, f.value);
    }
    bool te_trailers = false;
    for (const auto& te : req.headers.Values("Te"))
      te_trailers |= EqualFold(TrimSpace(te), "trailers");
    RemoveHopByHop(out.headers);
    if (te_trailers) out.headers.Add("Te", "trailers");
    // Like other single-host proxies, the upstream sees the host the client asked for.
    if (!req.host.empty()) out.headers.Set("Host", req.host);
    std::string ip = ClientIP(req.remote_addr);
    if (!ip.empty()) {
      auto prior = req.headers.Values("X-Forwarded-For");
      std::string xff;
      for (const auto& p : prior) xff += p + ", ";
      out.headers.Set("X-Forwarded-For", xff + ip);
    }
    if (req.content_length != 0 && req.body) {
      // The server owns the body reader for the whole call, which outlives the upstream call.
      out.body = RequestBody::Stream(std::shared_ptr<BodyReader>(req.body, [](BodyReader*) {}),
                                     req.content_length);
    }

    auto resp = client_->Do(req.ctx, std::move(out));
    if (!resp) {
      if (on_error_) on_error_(req, resp.error());
      WriteError(w, "upstream error: " + resp.error().Message(), 502);
      return;
    }

    Headers& h = w.Header();
    std::vector<std::string> trailer_names;
    for (const auto& t : resp->headers.Values("Trailer")) trailer_names.push_back(t);
    Headers upstream = resp->headers;
    RemoveHopByHop(upstream);
    for (const auto& f : upstream) {
      if (f.name.size() >= 15 && EqualFold(f.name.substr(0, 15), "Access-Control-")) continue;
      h.Add(f.name, f.value);
    }
    for (const auto& t : trailer_names) h.Add("Trailer", t);
    w.WriteHeader(resp->status);
    (void)w.Flush();

    char buf[32 * 1024];
    for (;;) {
      auto n = resp->Body().Read(buf, sizeof buf);
      // An upstream that fails half-way leaves a cut-off answer; nothing more can be said to the
      // client once the status is out.
      if (!n || *n == 0) break;
      if (!w.Write(std::string_view(buf, *n)) || !w.Flush()) return;  // the client went away
    }
    for (const auto& f : resp->Trailers()) w.Trailer().Add(f.name, f.value);
  }

 private:
  std::string base_;       // scheme://host[:port]
  std::string base_path_;  // escaped, "" or starting with "/"
  std::string base_query_;
  std::shared_ptr<Client> client_;
  std::function<void(const Request&, const Error&)> on_error_;
};

}  // namespace

Result<std::shared_ptr<Handler>> NewReverseProxy(std::string_view target,
                                                 ReverseProxyOptions options) {
  std::string_view t = target;
  size_t sep = t.find("://");
  std::string scheme = sep == std::string_view::npos ? "" : ToLower(t.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return Failf("reverse proxy target {}: not an http or https URL", Quote(RedactURL(target)));
  }
  std::string_view rest = t.substr(sep + 3);
  size_t frag = rest.find('#');
  rest = rest.substr(0, frag);
  size_t q = rest.find('?');
  std::string query = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  rest = rest.substr(0, q);
  size_t slash = rest.find('/');
  std::string host(rest.substr(0, slash));
  std::string path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (host.empty() || host.find('@') != std::string::npos) {
    return Failf("reverse proxy target {}: missing or invalid host", Quote(RedactURL(target)));
  }
  auto client = options.client;
  if (!client) {
    ClientOptions co;
    co.follow_redirects = false;
    client = std::make_shared<Client>(co);
  }
  return std::shared_ptr<Handler>(std::make_shared<ReverseProxy>(
      scheme + "://" + host, path, query, std::move(client), std::move(options.on_error)));
}

}  // namespace corvalt::net
