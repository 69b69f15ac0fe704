
/*
 * Sends one API step as a JSON POST to the sidecar and sorts what comes back into a result, an
 * error or both. Run asks for the address, builds the body, makes the call and passes the reply to
 * DecodeResult. An empty address, a connection that cannot be made and status 503 all become
 * ErrNotConfigured, so callers have one error to test for an absent sidecar.
 */
#include "corvalt-agent/internal/apiexecutor/apiexecutor.h"
#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/json/number.h"
#include "foundation/net/client.h"

namespace corvalt::agent::apiexecutor {

const Error ErrNotConfigured = Error::New("api-executor not configured");

namespace {

constexpr auto kCallLimit = std::chrono::seconds(150);
// 64 << 20 is 67,108,864 bytes, or 64 MiB.
constexpr size_t kMaxReply = 64 << 20;
constexpr size_t kBodyInError = 200;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Transport errors that mean nobody is there to take the step (as opposed to a step that failed
// or took too long once connected).
bool Unreachable(const Error& err) {
  // The kind of the error is tested first, then its text, for failures that carry no such kind.
  const std::string& text = err.Message();
  if (err.Is(net::kErrConnectionRefused)) return true;
  if (Contains(text, "connection refused") || Contains(text, "no such host") ||
      Contains(text, "dial tcp")) {
    return true;
  }
  // A deadline counts only if it passed while dialling. One that passes after the connection was
  // made may have interrupted a running step, so it stays a request error.
  return err.Is(kErrDeadlineExceeded) && Contains(text, "dial");
}

// Decodes the sidecar's reply: text members must be strings (or null), raw members keep their
// text as received.
corvalt::Result<Result> DecodeResult(std::string_view body) {
  auto members = json::SplitObject(body);
  if (!members) return Fail(members.error());
  Result out;
  for (const auto& m : *members) {
    std::string* text = nullptr;
    std::string* raw = nullptr;
    if (m.key == "result") text = &out.result;
    if (m.key == "message") text = &out.message;
    if (m.key == "apiStepResultDTO") raw = &out.apiStepResultDTO;
    if (m.key == "headerRuntimeData") raw = &out.headerRuntimeData;
    if (m.key == "bodyRuntimeData") raw = &out.bodyRuntimeData;
    // A raw null becomes "", the same as an absent member, so callers need to test only for empty.
    if (raw != nullptr) {
      *raw = m.value == "null" ? "" : m.value;
    } else if (text != nullptr) {
      auto v = json::Parse(m.value);
      if (!v) return Fail(v.error());
      if (v->is_null()) continue;
      if (!v->is_string()) {
        return Failf("json: cannot unmarshal {} into Go struct field Result.{} of type string",
                     json::TypeName(*v), m.key);
      }
      *text = v->get<std::string>();
    }
  }
  return out;
}

}  // namespace

SidecarClient::SidecarClient(AddressFunc addr, log::Logger logger)
    : addr_(std::move(addr)),
      http_(std::make_unique<net::Client>(net::ClientOptions{
          .timeout = kCallLimit,
          .idle_timeout = std::chrono::seconds(90),
          .max_idle_transfers = 4,
          .version = net::HttpVersion::kHttp1,
      })),
      log_(std::move(logger)) {}

// Defined here because the header only forward-declares net::Client, and unique_ptr needs the
// complete type to delete it.
SidecarClient::~SidecarClient() = default;

std::shared_ptr<SidecarClient> NewSidecarClient(AddressFunc addr, const log::Logger& logger) {
  return std::make_shared<SidecarClient>(std::move(addr), logger.Named("sidecar-client"));
}

RunOutcome SidecarClient::Run(const Context& ctx, const Envelope& envelope) {
  std::string addr = addr_ ? addr_() : "";
  if (addr.empty()) return {std::nullopt, ErrNotConfigured};

  json::Writer w;
  w.BeginObject();
  // Raw puts the text in unquoted: an entity of {"id":8} without settings gives
  // {"apiStepEntity":{"id":8},"executionSettings":null}.
  w.Key("apiStepEntity").Raw(envelope.apiStepEntity.empty() ? "null" : envelope.apiStepEntity);
  w.Key("executionSettings")
      .Raw(envelope.executionSettings.empty() ? "null" : envelope.executionSettings);
  w.EndObject();
  auto body = w.Finish();
  if (!body) return {std::nullopt, Error::Wrap(body.error(), "marshal envelope")};

  net::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://{}/run-step", addr);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  req.body = net::RequestBody::Bytes(std::move(*body));

  auto start = SteadyClock::now();
  auto resp = http_->Do(ctx, std::move(req));
  if (!resp) {
    if (Unreachable(resp.error())) return {std::nullopt, ErrNotConfigured};
    return {std::nullopt, Error::Wrap(resp.error(), "sidecar request")};
  }
  // The body is read before the status is looked at, so a 503 whose body cannot be read is
  // reported as a read error.
  auto reply = resp->ReadBody(kMaxReply);
  if (!reply) return {std::nullopt, Error::Wrap(reply.error(), "read sidecar response")};
  int status = resp->status;
  log_.Debug("sidecar /run-step", log::Int("status", status),
             log::Duration("elapsed", SteadyClock::now() - start),
             log::Int("respBytes", static_cast<int64_t>(reply->size())));

  // Tested before decoding, since a 503 body need not have the shape of a result.
  if (status == 503) return {std::nullopt, ErrNotConfigured};

  auto result = DecodeResult(*reply);
  if (!result) {
    std::string shown =
        reply->size() > kBodyInError ? reply->substr(0, kBodyInError) + "..." : *reply;
    return {std::nullopt,
            Error::WrapWithMessage(result.error(),
                                   fmt::format("decode sidecar result (status {}): {}: {}", status,
                                               result.error().Message(), shown))};
  }
  if (status >= 200 && status <= 299) return {std::move(*result), std::nullopt};
  // The error must be built before the next line moves the result out, because it copies the
  // message from it.
  auto err = Error::New(fmt::format("sidecar HTTP {}: {}", status, result->message));
  return {std::move(*result), std::move(err)};
}

}  // namespace corvalt::agent::apiexecutor
