// The execution agent's client of the platform's web application: one per process, shared by
// every task. It stamps the agent's identity and the caller's trace ids on each call, sends and
// receives JSON, and hands every reply back with its status: what a status means is the
// caller's decision. It also stores bytes and files at presigned storage addresses (with
// nothing but the content type), fetches XML, and offers the typed operations of the debugger,
// the recorder and the runner callbacks. Nothing is retried and no proxy is consulted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvalt-agent/internal/models/models.h"
#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/log/log.h"
#include "foundation/net/client.h"

namespace corvalt::agent::webapp {

struct Response {
  int status_code = 0;
  std::string body;  // the whole reply body

  bool IsSuccess() const { return status_code >= 200 && status_code <= 299; }
};

// Carried by a "decoding response" error: the reply arrived, its body did not decode. Lets the
// caller still read the status (error.As<UndecodedResponse>()).
class UndecodedResponse final : public ErrorDetail {
 public:
  explicit UndecodedResponse(Response r) : response(std::move(r)) {}
  Response response;
};

// Decodes a reply body into the caller's record. Called only for a non-empty body, whatever
// the status.
using BodyDecoder = std::function<Status(std::string_view body)>;

// Any JSON value.
BodyDecoder IntoJSON(nlohmann::json& out);
// A JSON boolean (the "is last completed" checks).
BodyDecoder IntoBool(bool& out);
// A payload record (TestCaseEntity, TestSuiteEntity, a list of TestCaseEntity, ...).
template <typename T>
BodyDecoder Into(T& out) {
  return [&out](std::string_view body) -> Status {
    auto decoded = models::Decode<T>(body);
    if (!decoded) return Fail(decoded.error());
    out = std::move(*decoded);
    return Ok();
  };
}

// Request bodies of the typed operations.
struct LocatorTierElementResult {
  int64_t element_id = 0;
  std::string primary_status;
  std::optional<int64_t> rule_id;
};

struct LocatorTierResultsRequest {
  int64_t test_case_result_id = 0;
  std::vector<LocatorTierElementResult> elements;
};

struct FailedStepLocatorTreeRequest {
  std::string step_result_uuid;
  int64_t run_id = 0;
  int64_t test_case_result_id = 0;
  std::string page_source;
  bool is_learned_element = false;
  std::optional<int64_t> element_id;
  std::string app_type;
  bool is_agent_healed = false;
  std::string healed_locator_type;
  std::string healed_locator_value;
  std::string host_chain_bundle_storage_key;
};

struct MobileInspectionUpdateRequest {
  int64_t id = 0;
  std::string status;
  int64_t started_at = 0;      // epoch milliseconds
  int64_t last_active_at = 0;  // epoch milliseconds
  std::optional<std::string> root_session_id;
  std::string session_id;
  std::string agent_hostname;
};

// JSON forms of the request bodies (declaration order, the omissions of the shared definition).
std::string EncodeDebugPoints(int64_t test_case_result_id, const std::vector<int64_t>& step_ids);
std::string Encode(const LocatorTierResultsRequest& request);
std::string Encode(const FailedStepLocatorTreeRequest& request);
std::string Encode(const MobileInspectionUpdateRequest& request);

// Transport settings; the defaults are the production ones.
struct ClientOptions {
  // Limit for a whole exchange, reply body included.
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  // Uploads of a known size get at least this rate before their time-out runs out, so that a
  // large video is not cut off by the 120 s limit meant for JSON calls.
  int64_t min_upload_bytes_per_second = 256 * 1024;
  // Replies larger than this are refused rather than held in memory.
  size_t max_reply_body = 64 << 20;
  // Trusted roots for HTTPS ("" for the system's).
  std::string ca_file;
  // The machine's name for "X-Agent-Hostname"; nullopt reads it from the system.
  std::optional<std::string> hostname;
};

class Client {
 public:
  // Base URL as configured, without a trailing slash (paths are appended to it as it stands).
  // A host name that cannot be read is left empty.
  static std::shared_ptr<Client> New(std::string base_url, std::string agent_version,
                                     std::string agent_type, const log::Logger& logger,
                                     ClientOptions options = {});

  const std::string& BaseURL() const { return base_url_; }
  const std::string& Hostname() const { return hostname_; }

  // Generic JSON calls. `body` is JSON text (sent compacted; invalid text fails with
  // "marshaling request body: ..."). An error means no reply arrived, or it could not be read
  // or decoded; a reply of any status is a Response.
  Result<Response> Get(const Context& ctx, std::string_view url, std::string_view token,
                       const BodyDecoder& out = {}) const;
  Result<Response> Post(const Context& ctx, std::string_view url, std::string_view token,
                        std::optional<std::string_view> body = std::nullopt,
                        const BodyDecoder& out = {}) const;
  Result<Response> Put(const Context& ctx, std::string_view url, std::string_view token,
                       std::optional<std::string_view> body = std::nullopt,
                       const BodyDecoder& out = {}) const;
  // A GET asking for XML; the body comes back unparsed.
  Result<Response> GetXML(const Context& ctx, std::string_view url, std::string_view token) const;
  // A POST with another content type (a multipart form with its boundary), with the agent
  // headers and the token like the JSON calls.
  Result<Response> PostBody(const Context& ctx, std::string_view url, std::string_view token,
                            std::string_view content_type, net::RequestBody body,
                            const BodyDecoder& out = {}) const;

  // Presigned storage: only "Content-Type" is sent, no credential and no agent headers.
  Result<Response> PutRaw(const Context& ctx, std::string_view url, std::string_view content_type,
                          std::string body) const;
  Result<Response> PutFile(const Context& ctx, std::string_view url, std::string_view content_type,
                           const std::filesystem::path& path) const;

  // Typed operations.
  Status UpdateDebugPoints(const Context& ctx, std::string_view token, int64_t test_case_result_id,
                           const std::vector<int64_t>& step_ids) const;
  Status PostLocatorTierResults(const Context& ctx, std::string_view token,
                                const LocatorTierResultsRequest& request) const;
  Status PostFailedStepLocatorTree(const Context& ctx, std::string_view token,
                                   const FailedStepLocatorTreeRequest& request) const;
  Status UpdateMobileInspectionSession(const Context& ctx, std::string_view token,
                                       std::string_view agent_uuid, int64_t inspection_id,
                                       const MobileInspectionUpdateRequest& request) const;

  // The time-out of an upload of `size` bytes: the call limit plus the time the size takes at
  // the minimum upload rate.
  std::chrono::milliseconds UploadTimeout(int64_t size) const;

  Client(std::string base_url, std::string agent_version, std::string agent_type,
         std::string hostname, log::Logger logger, ClientOptions options);

 private:
  struct Call {
    std::string_view method;
    std::string_view url;
    std::string_view token;
    std::string_view content_type;
    net::RequestBody body;
    std::string_view accept;  // "" for none
    bool agent_headers = true;
    std::optional<std::chrono::milliseconds> timeout;
  };
  Result<Response> JSONCall(const Context& ctx, std::string_view method, std::string_view url,
                            std::string_view token, std::optional<std::string_view> body,
                            const BodyDecoder& out) const;
  Result<Response> Exchange(const Context& ctx, Call call, const BodyDecoder& out) const;
  Result<Response> Execute(const Context& ctx, std::string_view method, std::string_view url,
                           net::ClientRequest request) const;

  const std::string base_url_;
  const std::string agent_version_;
  const std::string agent_type_;
  const std::string hostname_;
  const std::string user_agent_;
  const log::Logger logger_;
  const ClientOptions options_;
  std::unique_ptr<net::Client> http_;
};

}  // namespace corvalt::agent::webapp
