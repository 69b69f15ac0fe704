#include "corvalt-agent/internal/webapp/client.h"

#include <fmt/format.h>

#include "corvalt-agent/internal/webapp/urls.h"
#include "foundation/base/strings.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/os/host.h"

namespace corvalt::agent::webapp {
namespace {

constexpr std::string_view kJSONContentType = "application/json;charset=UTF-8";
constexpr size_t kLoggedErrorBody = 500;

// An error reply's body for the log: its first 500 bytes, "..." when there was more.
std::string CutForLog(std::string_view body) {
  if (body.size() <= kLoggedErrorBody) return std::string(body);
  return std::string(body.substr(0, kLoggedErrorBody)) + "...";
}

}  // namespace

BodyDecoder IntoJSON(nlohmann::json& out) {
  return [&out](std::string_view body) -> Status {
    auto parsed = json::Parse(body);
    if (!parsed) return Fail(parsed.error());
    out = std::move(*parsed);
    return Ok();
  };
}

BodyDecoder IntoBool(bool& out) {
  return [&out](std::string_view body) -> Status {
    std::string compact;
    if (auto st = json::AppendCompact(compact, body, false); !st) return st;
    if (compact == "true" || compact == "false") {
      out = compact == "true";
      return Ok();
    }
    if (compact == "null") return Ok();
    return Failf("json: cannot unmarshal {} into value of type bool", compact.substr(0, 40));
  };
}

std::string EncodeDebugPoints(int64_t test_case_result_id, const std::vector<int64_t>& step_ids) {
  json::Writer w;
  w.BeginObject().Member("id", test_case_result_id).Key("debugPoints").BeginArray();
  for (int64_t id : step_ids) w.Int(id);  // no ids is [], never null
  w.EndArray().EndObject();
  return w.Finish().value();
}

std::string Encode(const LocatorTierResultsRequest& r) {
  json::Writer w;
  w.BeginObject().Member("testCaseResultId", r.test_case_result_id).Key("elements").BeginArray();
  for (const auto& e : r.elements) {
    w.BeginObject().Member("elementId", e.element_id).Member("primaryStatus", e.primary_status);
    if (e.rule_id) w.Member("ruleId", *e.rule_id);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Finish().value();
}

std::string Encode(const FailedStepLocatorTreeRequest& r) {
  json::Writer w;
  w.BeginObject()
      .Member("stepResultUuid", r.step_result_uuid)
      .Member("runId", r.run_id)
      .Member("testCaseResultId", r.test_case_result_id)
      .Member("pageSource", r.page_source)
      .Member("isLearnedElement", r.is_learned_element);
  if (r.element_id) w.Member("elementId", *r.element_id);
  if (!r.app_type.empty()) w.Member("appType", r.app_type);
  if (r.is_agent_healed) w.Member("isAgentHealed", true);
  if (!r.healed_locator_type.empty()) w.Member("healedLocatorType", r.healed_locator_type);
  if (!r.healed_locator_value.empty()) w.Member("healedLocatorValue", r.healed_locator_value);
  if (!r.host_chain_bundle_storage_key.empty()) {
    w.Member("hostChainBundleStorageKey", r.host_chain_bundle_storage_key);
  }
  w.EndObject();
  return w.Finish().value();
}

std::string Encode(const MobileInspectionUpdateRequest& r) {
  json::Writer w;
  w.BeginObject()
      .Member("id", r.id)
      .Member("status", r.status)
      .Member("startedAt", r.started_at)
      .Member("lastActiveAt", r.last_active_at)
      .Key("rootSessionId");
  if (r.root_session_id) {
    w.String(*r.root_session_id);
  } else {
    w.Null();
  }
  w.Member("sessionId", r.session_id).Member("agentHostname", r.agent_hostname).EndObject();
  return w.Finish().value();
}

std::shared_ptr<Client> Client::New(std::string base_url, std::string agent_version,
                                    std::string agent_type, const log::Logger& logger,
                                    ClientOptions options) {
  std::string hostname;
  if (options.hostname) {
    hostname = *options.hostname;
  } else if (auto name = os::Hostname()) {
    hostname = std::move(*name);
  }
  return std::make_shared<Client>(std::move(base_url), std::move(agent_version),
                                  std::move(agent_type), std::move(hostname),
                                  logger.Named("webapp-client"), std::move(options));
}

Client::Client(std::string base_url, std::string agent_version, std::string agent_type,
               std::string hostname, log::Logger logger, ClientOptions options)
    : base_url_(std::move(base_url)),
      agent_version_(std::move(agent_version)),
      agent_type_(std::move(agent_type)),
      hostname_(std::move(hostname)),
      user_agent_(fmt::format("Corvalt Agent/{} {}", agent_type_, agent_version_)),
      logger_(std::move(logger)),
      options_(std::move(options)) {
  net::ClientOptions http;
  http.timeout = options_.timeout;
  http.idle_timeout = std::chrono::seconds(90);
  http.max_idle_transfers = 100;
  http.ca_file = options_.ca_file;
  // No proxy function: every call connects directly, whatever the environment says.
  http_ = std::make_unique<net::Client>(std::move(http));
}

std::chrono::milliseconds Client::UploadTimeout(int64_t size) const {
  if (size <= 0 || options_.min_upload_bytes_per_second <= 0) return options_.timeout;
  const int64_t transfer_ms = size * 1000 / options_.min_upload_bytes_per_second;
  return options_.timeout + std::chrono::milliseconds(transfer_ms);
}

Result<Response> Client::Get(const Context& ctx, std::string_view url, std::string_view token,
                             const BodyDecoder& out) const {
  return JSONCall(ctx, "GET", url, token, std::nullopt, out);
}

Result<Response> Client::Post(const Context& ctx, std::string_view url, std::string_view token,
                              std::optional<std::string_view> body, const BodyDecoder& out) const {
  return JSONCall(ctx, "POST", url, token, body, out);
}

Result<Response> Client::Put(const Context& ctx, std::string_view url, std::string_view token,
                             std::optional<std::string_view> body, const BodyDecoder& out) const {
  return JSONCall(ctx, "PUT", url, token, body, out);
}

Result<Response> Client::GetXML(const Context& ctx, std::string_view url,
                                std::string_view token) const {
  return Exchange(ctx,
                  Call{.method = "GET",
                       .url = url,
                       .token = token,
                       .content_type = kJSONContentType,
                       .accept = "application/xml"},
                  {});
}

Result<Response> Client::PostBody(const Context& ctx, std::string_view url, std::string_view token,
                                  std::string_view content_type, net::RequestBody body,
                                  const BodyDecoder& out) const {
  return Exchange(ctx,
                  Call{.method = "POST",
                       .url = url,
                       .token = token,
                       .content_type = content_type,
                       .body = std::move(body)},
                  out);
}

Result<Response> Client::PutRaw(const Context& ctx, std::string_view url,
                                std::string_view content_type, std::string body) const {
  const int64_t size = static_cast<int64_t>(body.size());
  return Exchange(ctx,
                  Call{.method = "PUT",
                       .url = url,
                       .content_type = content_type,
                       .body = net::RequestBody::Bytes(std::move(body)),
                       .agent_headers = false,
                       .timeout = UploadTimeout(size)},
                  {});
}

Result<Response> Client::PutFile(const Context& ctx, std::string_view url,
                                 std::string_view content_type,
                                 const std::filesystem::path& path) const {
  // The body streams the open file with its size as the declared length; the file closes with
  // the request body when this call returns.
  auto body = net::RequestBody::File(path);
  if (!body) {
    const bool stat_failed = body.error().Message().starts_with("stat ");
    return Fail(
        Error::Wrap(body.error(), stat_failed ? "stating upload file" : "opening upload file"));
  }
  const int64_t size = body->Length();
  return Exchange(ctx,
                  Call{.method = "PUT",
                       .url = url,
                       .content_type = content_type,
                       .body = std::move(*body),
                       .agent_headers = false,
                       .timeout = UploadTimeout(size)},
                  {});
}

Result<Response> Client::JSONCall(const Context& ctx, std::string_view method, std::string_view url,
                                  std::string_view token, std::optional<std::string_view> body,
                                  const BodyDecoder& out) const {
  net::RequestBody request_body;
  if (body) {
    std::string compact;
    if (auto st = json::AppendCompact(compact, *body); !st) {
      return Fail(Error::Wrap(st.error(), "marshaling request body"));
    }
    request_body = net::RequestBody::Bytes(std::move(compact));
  }
  return Exchange(ctx,
                  Call{.method = method,
                       .url = url,
                       .token = token,
                       .content_type = kJSONContentType,
                       .body = std::move(request_body)},
                  out);
}

Result<Response> Client::Exchange(const Context& ctx, Call call, const BodyDecoder& out) const {
  net::ClientRequest req;
  req.method = std::string(call.method);
  req.url = std::string(call.url);
  req.body = std::move(call.body);
  req.timeout = call.timeout;
  req.proxy = "";  // direct, whatever the environment says
  if (call.url.empty() || call.url.find("://") == std::string_view::npos) {
    return Failf("creating request: parse {}: missing scheme", Quote(call.url));
  }

  // The order matters to peers that log or sign headers: content type, credential, agent
  // identity, user agent, then the trace ids of the request this call is made for.
  net::Headers& h = req.headers;
  h.Set("Content-Type", std::string(call.content_type));
  if (call.agent_headers) {
    if (!call.token.empty()) h.Set("Authorization", fmt::format("Bearer {}", call.token));
    h.Set("X-Agent-Version", agent_version_);
    h.Set("X-Agent-Type", agent_type_);
    h.Set("X-Agent-Hostname", hostname_);
    h.Set("User-Agent", user_agent_);
    const RequestValues& values = ctx.Values();
    if (!values.request_id.empty()) h.Set("X-Request-Id", values.request_id);
    if (!values.origin_request_id.empty()) {
      h.Set("X-Origin-Request-Id", values.origin_request_id);
    }
  }
  if (!call.accept.empty()) h.Set("Accept", std::string(call.accept));

  auto resp = Execute(ctx, call.method, call.url, std::move(req));
  if (!resp) return resp;
  if (out && !resp->body.empty()) {
    if (auto st = out(resp->body); !st) {
      logger_.Warn("Failed to decode response body",
                   log::String("method", std::string(call.method)),
                   log::String("url", net::RedactURL(call.url)),
                   log::Int("statusCode", resp->status_code), log::Err(st.error()));
      auto detail = std::make_shared<UndecodedResponse>(*resp);
      return Fail(
          Error::Wrap(Error::New(st.error().Message(), std::move(detail)), "decoding response"));
    }
  }
  return resp;
}

Result<Response> Client::Execute(const Context& ctx, std::string_view method, std::string_view url,
                                 net::ClientRequest request) const {
  // Presigned addresses carry their signature in the query: logs and errors show only the
  // scheme, host and path.
  const std::string shown = net::RedactURL(url);
  logger_.Debug("HTTP request", log::String("method", std::string(method)),
                log::String("url", shown));

  auto reply = http_->Do(ctx, std::move(request));
  if (!reply) {
    return Fail(Error::Wrap(reply.error(), fmt::format("executing request {} {}", method, shown)));
  }
  Response resp;
  resp.status_code = reply->status;
  auto body = reply->ReadBody(options_.max_reply_body);
  if (!body) return Fail(Error::Wrap(body.error(), "reading response body"));
  resp.body = std::move(*body);

  if (resp.status_code >= 400) {
    logger_.Warn("HTTP error response", log::String("method", std::string(method)),
                 log::String("url", shown), log::Int("statusCode", resp.status_code),
                 log::String("body", CutForLog(resp.body)));
  }
  return resp;
}

Status Client::UpdateDebugPoints(const Context& ctx, std::string_view token,
                                 int64_t test_case_result_id,
                                 const std::vector<int64_t>& step_ids) const {
  auto resp = Put(ctx, UpdateDebugPointsURL(base_url_), token,
                  EncodeDebugPoints(test_case_result_id, step_ids));
  if (!resp) return Fail(Error::Wrap(resp.error(), "update debug points"));
  // A refusal must not pass for stored points: the debugger rolls the toggle back on it.
  if (!resp->IsSuccess()) return Failf("update debug points: status {}", resp->status_code);
  return Ok();
}

Status Client::PostLocatorTierResults(const Context& ctx, std::string_view token,
                                      const LocatorTierResultsRequest& request) const {
  auto resp = Post(ctx, BackupLocatorExecutionResultsURL(base_url_), token, Encode(request));
  if (!resp) return Fail(Error::Wrap(resp.error(), "post locator tier results"));
  if (!resp->IsSuccess()) return Failf("post locator tier results: status {}", resp->status_code);
  return Ok();
}

Status Client::PostFailedStepLocatorTree(const Context& ctx, std::string_view token,
                                         const FailedStepLocatorTreeRequest& request) const {
  auto resp = Post(ctx, FailedStepLocatorTreeURL(base_url_), token, Encode(request));
  if (!resp) return Fail(Error::Wrap(resp.error(), "post failed-step locator tree"));
  if (!resp->IsSuccess()) {
    return Failf("post failed-step locator tree: status {}", resp->status_code);
  }
  return Ok();
}

Status Client::UpdateMobileInspectionSession(const Context& ctx, std::string_view token,
                                             std::string_view agent_uuid, int64_t inspection_id,
                                             const MobileInspectionUpdateRequest& request) const {
  auto resp =
      Put(ctx, MobileInspectionURL(base_url_, agent_uuid, inspection_id), token, Encode(request));
  if (!resp) return Fail(Error::Wrap(resp.error(), "update mobile inspection session"));
  return Ok();  // any status counts as done
}

}  // namespace corvalt::agent::webapp
