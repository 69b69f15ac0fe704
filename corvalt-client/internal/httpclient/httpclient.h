// The one HTTP client through which the machine agent reaches the cloud: the web application's
// REST API, presigned storage, the static-asset host and the asset proxy. It adds the agent's
// identifying headers, repeats transient failures with a short doubling back-off, turns error
// statuses into StatusError values, reports each call's outcome to the egress-proxy
// self-correction, uploads files and downloads them through a validating cache. Prober answers
// reachability and health probes: one plain GET, no repeats, no added headers.
//
// Nothing changes after construction: one Client serves every thread without locking.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/backoff.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/net/client.h"
#include "foundation/net/http.h"

namespace corvalt::client::httpclient {

inline constexpr std::chrono::milliseconds kDefaultTimeout{std::chrono::seconds(30)};
inline constexpr int kDefaultRetries = 2;
inline constexpr std::chrono::milliseconds kDefaultBackoff{100};
// Upload replies are read only this far into a StatusError.
inline constexpr size_t kMaxErrBodyBytes = 4096;
inline constexpr std::chrono::minutes kDownloadDefault{10};
// JSON replies and whole error bodies are held in memory; this bounds what a peer can make us
// hold.
inline constexpr size_t kMaxJSONBodyBytes = 64 << 20;

// The proxy for one outgoing request: a proxy URL, std::nullopt for a direct connection, or an
// error, which fails the attempt as a transport error would.
using ProxyFunc = std::function<Result<std::optional<std::string>>(std::string_view url)>;

// Identifying header values; each is sent only when not empty.
struct Headers {
  std::string agent_version;   // "X-Agent-Version"
  std::string agent_type;      // "X-Agent-Type"
  std::string agent_hostname;  // "X-Agent-Hostname"
  std::string user_agent;      // "User-Agent"
};

struct TLSConfig {
  // PEM bundle of trusted roots used instead of the machine's. Certificates are verified
  // whatever is set here.
  std::string ca_file;
};

struct Options {
  // A whole call; zero means kDefaultTimeout.
  std::chrono::milliseconds timeout{0};
  Headers headers;
  // Repeats after the first attempt; zero means kDefaultRetries.
  int max_retries = 0;
  // Base of the back-off; zero means kDefaultBackoff.
  std::chrono::milliseconds retry_delay{0};
  std::optional<TLSConfig> tls;
  // Without one, proxies come from the process's standard proxy variables.
  ProxyFunc proxy;
  // Called once per call with true when it ended in a transport failure.
  std::function<void(bool transport_failure)> on_result;
  // Default: the context's own interruptible wait.
  Wait wait;
};

// A reply whose status the call does not accept. The error's message is "http <code>: <body>".
class StatusError final : public ErrorDetail {
 public:
  StatusError(int code, std::string body) : code(code), body(std::move(body)) {}
  static Error Make(int code, std::string body);
  int code;
  std::string body;
};

// True when `err` (or an error it wraps) is a StatusError with that code.
bool IsStatus(const Error& err, int code);

// What DoJSON saw of a reply.
struct JSONResponse {
  int status_code = 0;
  net::Headers header;
};

// Decodes a 2xx reply body into the caller's record; an error is returned unchanged.
using BodyDecoder = std::function<Status(std::string_view body)>;
// Any JSON value, read with the foundation's size and depth limits.
BodyDecoder IntoJSON(nlohmann::json& out);

// Builds a fresh request for each attempt.
using RequestBuilder = std::function<Result<net::ClientRequest>()>;

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` (the same request on every attempt, so only requests without a body) with the
  // common headers and repeats. Returns the first reply that is not retryable, whatever its
  // status.
  Result<net::ClientResponse> Do(const Context& ctx, net::ClientRequest req) const;

  // `build` makes each attempt's request (its error ends the call at once). A 2xx body is given
  // to `out` when set; another status is a StatusError with the whole body. `resp` is filled
  // whenever a reply arrived, with or without an error.
  Status DoJSON(const Context& ctx, const RequestBuilder& build, const BodyDecoder& out,
                JSONResponse* resp = nullptr) const;

  // GET with "Accept: application/json" and, with a bearer token, "Authorization".
  Status GetJSON(const Context& ctx, std::string_view url, std::string_view bearer,
                 const BodyDecoder& out) const;
  // `body` is the JSON text of the request, compacted once before the first attempt (invalid
  // JSON ends the call at once).
  Status PostJSON(const Context& ctx, std::string_view url, std::string_view bearer,
                  std::string_view body, const BodyDecoder& out) const;
  Status PutJSON(const Context& ctx, std::string_view url, std::string_view bearer,
                 std::string_view body, const BodyDecoder& out) const;

  // PUT of a file's bytes, streamed and reopened for every attempt. No overall time-out: the
  // context bounds it. Another status than 2xx is a StatusError with at most kMaxErrBodyBytes.
  Status PutFile(const Context& ctx, std::string_view url, const std::string& path,
                 std::string_view content_type) const;

  // HEAD; any reply counts as success.
  Status Ping(const Context& ctx, std::string_view url) const;

  // Downloads `url` into `dst` through the cache folder `cache_dir`: the server is asked every
  // time, with the recorded validators, and a 304 copies the cached body. One GET, no repeats,
  // no outcome report, at most kDownloadDefault. A body larger than `max_bytes` is refused: at
  // once when the server announces its size, else when the bytes pass the bound; nothing of it
  // stays.
  Status DownloadFile(const Context& ctx, std::string_view url, const std::string& dst,
                      const std::string& cache_dir,
                      uint64_t max_bytes = std::numeric_limits<uint64_t>::max()) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Removes the cached data and metadata of `url`; missing files are no error.
Status InvalidateCache(const std::string& cache_dir, std::string_view url);
// The recorded ETag, else the recorded Last-Modified, else "" (also when nothing is readable).
Result<std::string> CachedValidator(const std::string& cache_dir, std::string_view url);
// The cache key of a URL: the SHA-256 of its text without the fragment, 64 lower-case hex.
Result<std::string> CacheKey(std::string_view url);

// One plain GET per probe: no common headers, no repeats, no outcome report.
class Prober {
 public:
  // Its own transport whose proxy is exactly `proxy` (none: direct), verifying TLS.
  static std::unique_ptr<Prober> NewProbe(std::chrono::milliseconds timeout, ProxyFunc proxy,
                                          std::optional<TLSConfig> tls);
  // Proxies from the process's standard proxy variables, loopback direct.
  static std::unique_ptr<Prober> NewProber(std::chrono::milliseconds timeout);

  Result<net::ClientResponse> Get(const Context& ctx, std::string_view url) const;
  // Any reply, whatever its status, counts; a transport error does not.
  bool Reachable(const Context& ctx, std::string_view url) const;

 private:
  Prober(std::unique_ptr<net::Client> inner, ProxyFunc proxy);
  std::unique_ptr<net::Client> inner_;
  ProxyFunc proxy_;
};

}  // namespace corvalt::client::httpclient
