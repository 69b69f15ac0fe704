#include "corvalt-client/internal/webapp/webapp.h"

#include <openssl/evp.h>

#include <charconv>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "corvalt-client/internal/httpclient/httpclient.h"
#include "foundation/base/strings.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/json/number.h"
#include "foundation/net/client.h"
#include "foundation/net/multipart.h"
#include "foundation/os/file.h"

namespace corvalt::client::webapp {

const Error kErrUnauthorized = Error::New("webapp rejected credential");
const Error kErrAgentDeleted = Error::New("agent deleted on webapp");

namespace {

using httpclient::BodyDecoder;

// ---- status mapping ----

Error MapAuth(Error err) {
  if (httpclient::IsStatus(err, 401)) return kErrUnauthorized;
  return err;
}

Error AgentScoped(Error err) {
  err = MapAuth(std::move(err));
  if (httpclient::IsStatus(err, 404)) return kErrAgentDeleted;
  return err;
}

template <typename T>
Result<T> Mapped(Result<T> r, bool agent_scoped) {
  if (r) return r;
  return Fail(agent_scoped ? AgentScoped(r.error()) : MapAuth(r.error()));
}

Status MappedStatus(Status s, bool agent_scoped) {
  if (s) return s;
  return Fail(agent_scoped ? AgentScoped(s.error()) : MapAuth(s.error()));
}

// ---- URLs ----

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// One path segment from an outside value (a UUID, a device id, a result id): everything but
// the unreserved characters is percent-escaped, so that a "/" or "?" in the value cannot reach
// another endpoint; an empty, "." or ".." value is refused, as it would name another path.
Result<std::string> Segment(std::string_view v) {
  if (v.empty() || v == "." || v == "..") {
    return Failf("webapp: invalid path segment {}", Quote(v));
  }
  std::string out;
  out.reserve(v.size());
  for (unsigned char c : v) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A query value as a form encodes it: blanks as '+', everything else outside the unreserved
// characters percent-escaped.
std::string QueryEscape(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// ---- lenient decoding ----

// Reads the members of one JSON object as Go's decoder fills a struct: missing and null members
// leave the field as it is, unknown members are ignored, a member of the wrong kind is an error
// naming the struct and the key.
class ObjectReader {
 public:
  ObjectReader(const nlohmann::json& j, std::string_view type) : j_(j), type_(type) {}

  void Str(const char* key, std::string& out) {
    const auto* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Mismatch(key, *v, "string");
    out = v->get<std::string>();
  }
  void Int(const char* key, int64_t& out) {
    const auto* v = Find(key);
    if (v == nullptr) return;
    if (auto n = json::ReadInt(*v)) {
      out = *n;
      return;
    }
    Mismatch(key, *v, "int64");
  }
  void Bool(const char* key, bool& out) {
    const auto* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Mismatch(key, *v, "bool");
    out = v->get<bool>();
  }
  // Standard Base64 text into bytes, as Go decodes a []byte member.
  void Bytes(const char* key, std::string& out) {
    const auto* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Mismatch(key, *v, "[]uint8");
    auto decoded = DecodeBase64(v->get<std::string>());
    if (!decoded) {
      if (!err_) err_ = decoded.error();
      return;
    }
    out = std::move(*decoded);
  }
  // A nested object; nullptr when missing or null.
  const nlohmann::json* Object(const char* key, std::string_view go_type) {
    const auto* v = Find(key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      Mismatch(key, *v, go_type);
      return nullptr;
    }
    return v;
  }
  void Merge(Status s) {
    if (!s && !err_) err_ = s.error();
  }
  Status Done() const {
    if (err_) return Fail(*err_);
    return Ok();
  }

 private:
  const nlohmann::json* Find(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Mismatch(const char* key, const nlohmann::json& v, std::string_view go_type) {
    if (err_) return;
    std::string what = json::TypeName(v);
    if (v.is_number()) what = "number " + v.dump();
    err_ = Error::New(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                  what, type_, key, go_type));
  }
  static Result<std::string> DecodeBase64(const std::string& text) {
    std::string in;
    in.reserve(text.size());
    // Go's decoder skips line breaks inside the text.
    for (char c : text) {
      if (c != '\r' && c != '\n') in.push_back(c);
    }
    if (in.size() % 4 != 0) return Failf("illegal base64 data at input byte {}", in.size());
    std::string out(in.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0) return Failf("illegal base64 data at input byte 0");
    size_t pad = 0;
    if (!in.empty() && in.back() == '=') ++pad;
    if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
  }

  const nlohmann::json& j_;
  std::string type_;
  std::optional<Error> err_;
};

// The top of a reply: an object to read, or null for nothing; anything else is an error.
Result<std::optional<nlohmann::json>> ParseTop(std::string_view body, std::string_view go_type) {
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return std::optional<nlohmann::json>{};
  if (!parsed->is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type webapp.{}",
                 json::TypeName(*parsed), go_type);
  }
  return std::optional<nlohmann::json>(std::move(*parsed));
}

template <typename T, typename Fill>
BodyDecoder Into(T& out, std::string_view go_type, Fill fill) {
  return [&out, go_type = std::string(go_type), fill](std::string_view body) -> Status {
    auto top = ParseTop(body, go_type);
    if (!top) return Fail(top.error());
    if (!*top) return Ok();
    ObjectReader r(**top, go_type);
    fill(r, out);
    return r.Done();
  };
}

BodyDecoder IntoString(std::string& out) {
  return [&out](std::string_view body) -> Status {
    auto parsed = json::Parse(body);
    if (!parsed) return Fail(parsed.error());
    if (parsed->is_null()) return Ok();
    if (!parsed->is_string()) {
      return Failf("json: cannot unmarshal {} into Go value of type string",
                   json::TypeName(*parsed));
    }
    out = parsed->get<std::string>();
    return Ok();
  };
}

void FillRegister(ObjectReader& r, RegisterResponse& out) {
  r.Str("uniqueId", out.UniqueID);
  r.Str("jwtApiKey", out.JwtAPIKey);
}

void FillSettings(ObjectReader& r, AgentSettings& s) {
  r.Str("logLevel", s.LogLevel);
  r.Bool("isActive", s.IsActive);
  r.Bool("isObsolete", s.IsObsolete);
  r.Int("pollIntervalSeconds", s.PollIntervalSeconds);
  r.Int("heartbeatIntervalSeconds", s.HeartbeatIntervalSeconds);
  r.Bool("useChromeForTesting", s.UseChromeForTesting);
  r.Bool("sendLogs", s.SendLogs);
  r.Str("latestSkiffVersion", s.LatestSkiffVersion);
  r.Bool("forceUpgradeSkiff", s.ForceUpgradeSkiff);
  r.Str("dispatchMode", s.DispatchMode);
}

void FillEnvironment(ObjectReader& r, Environment& e) {
  r.Int("environmentResultId", e.EnvironmentResultID);
  r.Str("dedupId", e.DedupID);
  r.Int("executionRunId", e.ExecutionRunID);
  r.Str("name", e.Name);
  r.Str("agentDeviceUuid", e.AgentDeviceUUID);
  if (const auto* wda = r.Object("iosWdaDetails", "devices.IosWdaDetails")) {
    ObjectReader w(*wda, "IosWdaDetails");
    devices::IosWdaDetails d;
    w.Str("wdaPresignedUrl", d.WdaPresignedURL);
    w.Str("xcTestRemoteUrl", d.XcTestRemoteURL);
    w.Str("xcTestRunFileUrl", d.XcTestRunFileURL);
    w.Str("integrationAppUrl", d.IntegrationAppURL);
    r.Merge(w.Done());
    e.IosWdaDetails = std::move(d);
  }
  r.Str("runtime", e.Runtime);
  if (const auto* es = r.Object("envSettings", "webapp.EnvSettings")) {
    ObjectReader s(*es, "EnvSettings");
    s.Str("tenant_id", e.EnvSettings.TenantID);
    r.Merge(s.Done());
  }
}

void FillToken(ObjectReader& r, StreamingToken& t) {
  r.Str("token", t.Token);
  r.Str("gatewayUrl", t.GatewayURL);
  r.Int("expiresInSeconds", t.ExpiresInSeconds);
}

void FillUpgrade(ObjectReader& r, UpgradeDetails& u) {
  r.Bool("upgradeAvailable", u.UpgradeAvailable);
  r.Bool("shouldUpgradeAgentStarter", u.ShouldUpgradeAgentStarter);
  r.Str("latestAgentVersion", u.LatestAgentVersion);
  r.Str("upgradePackageDownloadUrl", u.UpgradePackageDownloadURL);
  r.Str("upgradeManagerDownloadUrl", u.UpgradeManagerDownloadURL);
}

void FillServerConfig(ObjectReader& r, WebServerConfig& c) {
  r.Str("certificatePresignedURL", c.CertificatePresignedURL);
  r.Bytes("certificate", c.Certificate);
  r.Bytes("key", c.Key);
  r.Int("httpPort", c.HttpPort);
  r.Int("httpsPort", c.HttpsPort);
}

void FillLogURLs(ObjectReader& r, LogUploadURLs& u) {
  r.Str("writeAccessUrl", u.WriteAccessURL);
  r.Str("readAccessUrl", u.ReadAccessURL);
}

void FillAsset(ObjectReader& r, AssetVersion& a) {
  r.Str("url", a.URL);
  r.Str("extensionUrl", a.ExtensionURL);
  r.Str("zipUrl", a.ZipURL);
  r.Str("zipSha256Url", a.ZipSha256URL);
  r.Str("version", a.Version);
  r.Str("ieRecorderContentScriptUrl", a.IeRecorderContentScriptURL);
}

// ---- request bodies (Go's encoder, members in declaration order) ----

Result<std::string> EncodeRegister(const RegisterRequest& r) {
  json::Writer w;
  w.BeginObject();
  if (!r.Title.empty()) w.Member("title", r.Title);
  w.Member("hostname", r.Hostname).Member("os", r.OS).Member("arch", r.Arch);
  if (!r.JwtAPIKey.empty()) w.Member("jwtApiKey", r.JwtAPIKey);
  w.EndObject();
  return w.Finish();
}

Result<std::string> EncodeAgent(const AgentDTO& a) {
  json::Writer w;
  w.BeginObject();
  w.Member("uniqueId", a.UniqueID).Member("hostName", a.HostName).Member("os", a.OS);
  w.Member("osVersion", a.OSVersion);
  if (a.System) {
    const SystemDTO& s = *a.System;
    w.Key("system").BeginObject();
    if (!s.HostName.empty()) w.Member("hostName", s.HostName);
    if (!s.OSType.empty()) w.Member("osType", s.OSType);
    if (!s.OSVersion.empty()) w.Member("osVersion", s.OSVersion);
    w.Member("systemType", s.SystemType);
    if (s.AgentHttpsPort != 0) w.Member("agentHttpsPort", s.AgentHttpsPort);
    w.EndObject();
  }
  w.Key("browserList");
  if (a.BrowserList) {
    w.BeginArray();
    for (const auto& b : *a.BrowserList) b.WriteJson(w);
    w.EndArray();
  } else {
    w.Null();
  }
  if (!a.DeviceList.empty()) {
    w.Key("deviceList").BeginArray();
    for (const auto& d : a.DeviceList) d.WriteJson(w);
    w.EndArray();
  }
  w.Member("mobileEnabled", a.MobileEnabled).Member("isDocker", a.IsDocker);
  w.Member("agentHttpsPort", a.AgentHttpsPort);
  if (!a.AgentVersion.empty()) w.Member("agentVersion", a.AgentVersion);
  if (!a.ExecutionMode.empty()) w.Member("executionMode", a.ExecutionMode);
  if (a.Paths) {
    const PathsDTO& p = *a.Paths;
    w.Key("paths").BeginObject();
    w.Member("rootDir", p.RootDir).Member("dataDir", p.DataDir);
    w.Member("legacyDataDirPresent", p.LegacyDataDirPresent).Member("migrated", p.Migrated);
    w.EndObject();
  }
  w.EndObject();
  return w.Finish();
}

Result<std::string> EncodeStop(int64_t id, std::string_view result, std::string_view message,
                               int64_t now_ms) {
  json::Writer w;
  w.BeginObject()
      .Member("id", id)
      .Member("result", result)
      .Member("message", message)
      .Member("errorCode", int64_t{0})
      .Member("startTime", now_ms)
      .Member("endTime", now_ms)
      .EndObject();
  return w.Finish();
}

Result<std::string> EncodeDevice(const devices::Device& d) {
  json::Writer w;
  d.WriteJson(w);
  return w.Finish();
}

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string Environment::TenantID(const TraceHeaders& trace) const {
  if (!EnvSettings.TenantID.empty()) return EnvSettings.TenantID;
  return trace.TenantSchema;
}

std::string AssetVersion::DownloadURL() const {
  if (!URL.empty()) return URL;
  if (!ExtensionURL.empty()) return ExtensionURL;
  return ZipURL;
}

Client::Client(std::string base_url, std::shared_ptr<httpclient::Client> http, Options options)
    : base_(std::move(base_url)), http_(std::move(http)), options_(std::move(options)) {
  if (!options_.now_ms) options_.now_ms = SystemNowMs;
}

std::shared_ptr<Client> New(std::string base_url, std::shared_ptr<httpclient::Client> h,
                            Options options) {
  return std::make_shared<Client>(std::move(base_url), std::move(h), std::move(options));
}

Result<RegisterResponse> Client::AutoRegister(const Context& ctx, std::string_view key,
                                              const RegisterRequest& req) const {
  auto body = EncodeRegister(req);
  if (!body) return Fail(body.error());
  RegisterResponse out;
  auto st = http_->PostJSON(ctx, base_ + "/api/v1/agent_auto_register", key, *body,
                            Into(out, "RegisterResponse", FillRegister));
  if (!st) return Fail(MapAuth(st.error()));
  return out;
}

Result<RegisterResponse> Client::Activate(const Context& ctx, std::string_view key,
                                          const RegisterRequest& req) const {
  auto body = EncodeRegister(req);
  if (!body) return Fail(body.error());
  RegisterResponse out;
  auto st = http_->PutJSON(ctx, base_ + "/api/agents/activate", key, *body,
                           Into(out, "RegisterResponse", FillRegister));
  if (!st) return Fail(MapAuth(st.error()));
  return out;
}

Result<AgentSettings> Client::UpdateAgentDetails(const Context& ctx, std::string_view uuid,
                                                 std::string_view token,
                                                 const AgentDTO& dto) const {
  auto seg = Segment(uuid);
  if (!seg) return Fail(seg.error());
  auto body = EncodeAgent(dto);
  if (!body) return Fail(body.error());
  AgentSettings out;
  auto st = http_->PutJSON(ctx, base_ + "/api/agents/" + *seg, token, *body,
                           Into(out, "AgentSettings", FillSettings));
  if (!st) return Fail(AgentScoped(st.error()));
  return out;
}

Result<FetchResult> Client::FetchPendingExecutions(const Context& ctx, std::string_view uuid,
                                                   std::string_view token,
                                                   int64_t active_count) const {
  auto seg = Segment(uuid);
  if (!seg) return Fail(seg.error());
  const std::string url = fmt::format("{}/api/agents/executions/{}?activeExecutionsCount={}", base_,
                                      *seg, active_count);
  const std::string auth = "Bearer " + std::string(token);
  // Credentials always go along here, even an empty token, and no "Accept" is sent.
  auto build = [&]() -> Result<net::ClientRequest> {
    net::ClientRequest req;
    req.method = "GET";
    req.url = url;
    req.headers.Set("Authorization", auth);
    return req;
  };
  std::string body;
  httpclient::JSONResponse resp;
  auto st = http_->DoJSON(
      ctx, build,
      [&body](std::string_view b) -> Status {
        body.assign(b);
        return Ok();
      },
      &resp);
  if (!st) return Fail(AgentScoped(st.error()));

  return DecodeFetchResult(body, resp.header);
}

Result<FetchResult> DecodeFetchResult(std::string_view body, const net::Headers& header) {
  FetchResult out;
  out.Trace.RequestID = header.GetOr("X-Request-Id");
  out.Trace.TenantSchema = header.GetOr("X-Tenant-Schema");
  out.Trace.OriginRequestID = header.GetOr("X-Origin-Request-Id");

  // Each element is kept as the text it arrived in: the engine reads members this client does
  // not know, with their number text and order.
  if (auto valid = json::Validate(body); !valid) return Fail(valid.error());
  std::string_view trimmed = TrimSpace(body);
  if (trimmed == "null") return out;
  if (json::RawTypeName(trimmed) != "object") {
    return Failf("json: cannot unmarshal {} into Go value of type webapp.fetchResponse",
                 json::RawTypeName(trimmed));
  }
  auto members = json::SplitObjectViews(trimmed);
  if (!members) return Fail(members.error());
  std::string_view list;
  for (const auto& m : *members) {
    if (m.key == "environments") list = m.value;
  }
  if (list.empty()) return out;
  if (list != "null" && json::RawTypeName(list) != "array") {
    return Failf(
        "json: cannot unmarshal {} into Go struct field fetchResponse.environments of type "
        "[]json.RawMessage",
        json::RawTypeName(list));
  }
  auto elements = json::SplitArrayViews(list);
  if (!elements) return Fail(elements.error());
  std::vector<Environment> envs;
  envs.reserve(elements->size());
  for (std::string_view raw : *elements) {
    Environment env;
    auto st2 = Into(env, "Environment", FillEnvironment)(raw);
    if (!st2) return Fail(Error::Wrap(st2.error(), "decode environment"));
    env.Raw.assign(raw);
    envs.push_back(std::move(env));
  }
  out.Environments = std::move(envs);
  return out;
}

Result<AgentSettings> DecodeAgentSettings(std::string_view body) {
  AgentSettings out;
  if (auto st = Into(out, "AgentSettings", FillSettings)(body); !st) return Fail(st.error());
  return out;
}

Result<WebServerConfig> DecodeWebServerConfig(std::string_view body) {
  WebServerConfig out;
  if (auto st = Into(out, "WebServerConfig", FillServerConfig)(body); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<Environment> DecodeEnvironment(std::string_view raw) {
  Environment env;
  auto st = Into(env, "Environment", FillEnvironment)(raw);
  if (!st) return Fail(st.error());
  env.Raw.assign(raw);
  return env;
}

namespace {

Status EndEnvironment(const httpclient::Client& http, const Context& ctx, const std::string& url,
                      int64_t id, std::string_view token, std::string_view result,
                      std::string_view message, int64_t now_ms) {
  auto body = EncodeStop(id, result, message, now_ms);
  if (!body) return Fail(body.error());
  return MappedStatus(http.PutJSON(ctx, url, token, *body, nullptr), false);
}

}  // namespace

Status Client::FailEnvironmentResult(const Context& ctx, int64_t id, std::string_view token,
                                     std::string_view message) const {
  return EndEnvironment(*http_, ctx, base_ + "/api/agents/environment_results/stop_environment", id,
                        token, "FAILURE", message, options_.now_ms());
}

Status Client::StopEnvironmentResult(const Context& ctx, int64_t id, std::string_view token,
                                     std::string_view message) const {
  return EndEnvironment(*http_, ctx, base_ + "/api/agents/environment_results/stop_environment", id,
                        token, "STOPPED", message, options_.now_ms());
}

Result<StreamingToken> Client::FetchStreamingToken(const Context& ctx, std::string_view uuid,
                                                   std::string_view token) const {
  auto seg = Segment(uuid);
  if (!seg) return Fail(seg.error());
  StreamingToken out;
  auto st = http_->GetJSON(ctx, base_ + "/api/agents/" + *seg + "/streaming-token", token,
                           Into(out, "StreamingToken", FillToken));
  if (!st) return Fail(AgentScoped(st.error()));
  return out;
}

Result<UpgradeDetails> Client::FetchUpgradeDetails(const Context& ctx, std::string_view uuid,
                                                   std::string_view token,
                                                   std::string_view current_version,
                                                   std::string_view arch) const {
  auto seg = Segment(uuid);
  if (!seg) return Fail(seg.error());
  std::string query;
  if (!arch.empty()) query = "arch=" + QueryEscape(arch) + "&";
  query += "currentVersion=" + QueryEscape(current_version) + "&force=false";
  UpgradeDetails out;
  auto st = http_->GetJSON(ctx, base_ + "/api/agents/upgrade/" + *seg + "/details?" + query, token,
                           Into(out, "UpgradeDetails", FillUpgrade));
  if (!st) return Fail(AgentScoped(st.error()));
  return out;
}

Status Client::ReportUpgradeStatus(const Context& ctx, std::string_view uuid,
                                   std::string_view token,
                                   const UpgradeStatusUpdate& update) const {
  auto seg = Segment(uuid);
  if (!seg) return Fail(seg.error());
  json::Writer w;
  w.BeginObject().Member("status", update.Status).Member("message", update.Message).EndObject();
  auto body = w.Finish();
  if (!body) return Fail(body.error());
  return MappedStatus(http_->PostJSON(ctx, base_ + "/api/agents/upgrade/" + *seg + "/status", token,
                                      *body, nullptr),
                      true);
}

Result<std::string> Client::FetchWebDriverSettings(const Context& ctx, std::string_view request,
                                                   std::string_view token) const {
  std::string out;
  auto st = http_->PostJSON(ctx, base_ + "/api/agents/webdriver-settings", token, request,
                            [&out](std::string_view body) -> Status {
                              if (auto v = json::Validate(body); !v) return v;
                              out.assign(TrimSpace(body));
                              return Ok();
                            });
  if (!st) return Fail(MapAuth(st.error()));
  return out;
}

Result<webapp::WebServerConfig> Client::WebServerConfig(const Context& ctx) const {
  // No credentials: the certificate is fetched before any identity is loaded, and the web
  // application answers this call without one.
  webapp::WebServerConfig out;
  auto st = http_->GetJSON(ctx, base_ + "/api/agents/certificate", "",
                           Into(out, "WebServerConfig", FillServerConfig));
  if (!st) return Fail(MapAuth(st.error()));
  return out;
}

Status Client::CreateDevice(const Context& ctx, std::string_view uuid, std::string_view token,
                            const devices::Device& device) const {
  auto seg = Segment(uuid);
  if (!seg) return Fail(seg.error());
  auto body = EncodeDevice(device);
  if (!body) return Fail(body.error());
  return MappedStatus(
      http_->PostJSON(ctx, base_ + "/api/agents/" + *seg + "/devices", token, *body, nullptr),
      false);
}

Status Client::UpdateDevice(const Context& ctx, std::string_view uuid, std::string_view token,
                            std::string_view udid, const devices::Device& device) const {
  auto seg = Segment(uuid);
  if (!seg) return Fail(seg.error());
  auto dev = Segment(udid);
  if (!dev) return Fail(dev.error());
  auto body = EncodeDevice(device);
  if (!body) return Fail(body.error());
  return MappedStatus(http_->PutJSON(ctx, base_ + "/api/agents/" + *seg + "/devices/" + *dev, token,
                                     *body, nullptr),
                      false);
}

Status Client::SyncDeviceStatus(const Context& ctx, std::string_view uuid,
                                std::string_view token) const {
  auto seg = Segment(uuid);
  if (!seg) return Fail(seg.error());
  return MappedStatus(
      http_->PutJSON(ctx, base_ + "/api/agents/" + *seg + "/devices/status", token, "{}", nullptr),
      false);
}

Result<webapp::LogUploadURLs> Client::LogUploadURLs(const Context& ctx, std::string_view uuid,
                                                    std::string_view token) const {
  auto seg = Segment(uuid);
  if (!seg) return Fail(seg.error());
  webapp::LogUploadURLs out;
  auto st = http_->GetJSON(ctx, base_ + "/api/agents/reports/" + *seg + "/attachments/upload-url",
                           token, Into(out, "LogUploadURLs", FillLogURLs));
  if (!st) return Fail(MapAuth(st.error()));
  return out;
}

Status Client::NotifyLogBundle(const Context& ctx, std::string_view uuid, std::string_view token,
                               const BundleNotice& notice) const {
  auto seg = Segment(uuid);
  if (!seg) return Fail(seg.error());
  json::Writer w;
  w.BeginObject()
      .Member("readUrl", notice.ReadURL)
      .Member("sizeBytes", notice.SizeBytes)
      .Member("truncated", notice.Truncated);
  if (notice.Parts != 0) w.Member("parts", notice.Parts);
  w.EndObject();
  auto body = w.Finish();
  if (!body) return Fail(body.error());
  return MappedStatus(
      http_->PostJSON(ctx, base_ + "/api/agents/" + *seg + "/logs/uploaded", token, *body, nullptr),
      false);
}

Status Client::UploadLogBundle(const Context& ctx, const BundleUploadRequest& req) const {
  const std::string url = base_ + "/api/agents/reportAgentLogs";
  const std::string auth = "Bearer " + req.JWT;
  // The form is built afresh for every attempt: the file is opened again and sent from its
  // start, under a new boundary.
  auto build = [&]() -> Result<net::ClientRequest> {
    net::MultipartWriter form;
    if (auto st = form.AddFileFromPath("file", "logs.zip", req.Path, "application/octet-stream");
        !st) {
      return Fail(st.error());
    }
    form.AddField("agentId", req.AgentUUID);
    net::ClientRequest r;
    r.method = "POST";
    r.url = url;
    r.headers.Set("Content-Type", form.ContentType());
    r.headers.Set("Authorization", auth);
    r.body = form.Finish();
    return r;
  };
  return MappedStatus(http_->DoJSON(ctx, build, nullptr), false);
}

Result<std::string> Client::DeviceLogUploadURL(const Context& ctx, std::string_view uuid,
                                               int64_t env_result_id,
                                               std::string_view token) const {
  auto seg = Segment(uuid);
  if (!seg) return Fail(seg.error());
  std::string out;
  auto st = http_->GetJSON(ctx,
                           fmt::format("{}/api/agents/{}/environment-results/{}/log-upload-url",
                                       base_, *seg, env_result_id),
                           token, IntoString(out));
  if (!st) return Fail(MapAuth(st.error()));
  return out;
}

Result<AssetVersion> Client::FetchAssetVersion(const Context& ctx, std::string_view path,
                                               std::string_view token) const {
  AssetVersion out;
  auto st =
      http_->GetJSON(ctx, base_ + std::string(path), token, Into(out, "AssetVersion", FillAsset));
  if (!st) return Fail(MapAuth(st.error()));
  return out;
}

Result<std::string> Client::FetchPresignedURL(const Context& ctx, std::string_view path,
                                              std::string_view token) const {
  std::string out;
  auto st = http_->GetJSON(ctx, base_ + std::string(path), token, IntoString(out));
  if (!st) return Fail(MapAuth(st.error()));
  return out;
}

Status Client::Ping(const Context& ctx, std::string_view path) const {
  return http_->Ping(ctx, base_ + std::string(path));
}

// ---- host version ----

std::string WindowsVersionName(std::string_view version) {
  if (StartsWith(version, "6.1")) return "7";
  if (StartsWith(version, "6.2")) return "8";
  if (StartsWith(version, "6.3")) return "8.1";
  if (StartsWith(version, "10.0")) {
    // The third part is the build number; Windows 11 kept the major version 10.
    std::string_view rest = version;
    int64_t build = 0;
    for (int i = 0; i < 2; ++i) {
      size_t dot = rest.find('.');
      rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    std::string_view third = rest.substr(0, rest.find('.'));
    auto [p, ec] = std::from_chars(third.data(), third.data() + third.size(), build);
    if (ec != std::errc() || p != third.data() + third.size()) build = 0;
    return build >= 22000 ? "11" : "10";
  }
  return std::string(version);
}

std::string OSReleaseVersionID(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    constexpr std::string_view kKey = "VERSION_ID=";
    if (!StartsWith(line, kKey)) continue;
    std::string_view v = TrimSpace(line.substr(kKey.size()));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
  }
  return {};
}

std::string HostOSVersion() {
  static std::once_flag once;
  static std::string version;
  std::call_once(once, [] {
    // The freedesktop location first, then the distribution's own copy.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
      auto text = os::ReadFile(path, 64 << 10);
      if (!text) continue;
      version = OSReleaseVersionID(*text);
      return;
    }
  });
  return version;
}

}  // namespace corvalt::client::webapp
