/*
 * Sends protobuf requests over an HttpTransport and turns the answers into messages or RPC errors.
 * Both kinds of call go through NewRequest, then the transport, then the same order of checks:
 * HTTP status, content type, encoding. A unary call then reads, inflates and parses one body. A
 * server stream hands the open response to a RawClientStream, which takes one envelope per Receive
 * until ReadEnd handles the end-of-stream frame. The stream ends with done_ or final_error_ set,
 * and either way frames_ and response_ are released, so Receive must look at both before it
 * touches the reader.
 */
#include "foundation/rpc/client.h"

#include <algorithm>
#include <chrono>

#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/rpc/codec.h"
#include "foundation/rpc/wire.h"

namespace corvalt::rpc {

namespace {

// HttpError applies this bound twice, to the body as read and again to the inflated text.
constexpr size_t kMaxErrorBody = 64 << 10;
// A unary answer carries its trailers among the headers under this prefix: "Trailer-x-trailer:
// done" is the trailer x-trailer.
constexpr std::string_view kTrailerPrefix = "Trailer-";

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && net::EqualFold(s.substr(0, prefix.size()), prefix);
}

// The RPC error in a Connect error JSON ({"code", "message", "details"}); nullopt when the text
// is not one.
std::optional<RpcError> ParseErrorJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto code_it = j.find("code");
  if (code_it == j.end() || !code_it->is_string()) return std::nullopt;
  RpcError e;
  // A code name this client does not know still makes an error, with code unknown; only a missing
  // or non-string code means that the JSON is no RPC error.
  e.code = CodeFromName(code_it->get<std::string>()).value_or(Code::kUnknown);
  if (auto m = j.find("message"); m != j.end() && m->is_string()) e.message = m->get<std::string>();
  if (auto d = j.find("details"); d != j.end() && d->is_array()) {
    for (const auto& item : *d) {
      // A detail without a string type and value, or with bad base64, is dropped alone; the error
      // and its other details stay.
      if (!item.is_object()) continue;
      auto type = item.find("type");
      auto value = item.find("value");
      if (type == item.end() || !type->is_string() || value == item.end() ||
          !value->is_string()) {
        continue;
      }
      auto bytes = Base64Decode(value->get<std::string>());
      if (!bytes) continue;
      auto& any = e.details.emplace_back();
      // The JSON carries the bare message name, but Any wants a URL: UnpackTo compares the part
      // after the last slash with the full name of the message.
      any.set_type_url("type.googleapis.com/" + type->get<std::string>());
      any.set_value(std::move(*bytes));
    }
  }
  return e;
}

std::optional<nlohmann::json> ParseJson(std::string_view text) {
  auto j = json::Parse(text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

Error ProtocolViolation(std::string message) {
  return NewError(Code::kInternal, "protocol error: " + std::move(message));
}

// The error of a non-200 answer: the Connect error it carries, or the code of its HTTP status.
Error HttpError(int status, const net::Headers& headers, net::BodyReader& body) {
  if (MediaType(headers.GetOr("Content-Type")) == "application/json") {
    // A body that cannot be read, or is over the limit, is not reported itself: the HTTP status
    // still gives an error below.
    auto text = body.ReadAll(kMaxErrorBody);
    if (text) {
      std::string data = std::move(*text);
      if (net::EqualFold(headers.GetOr("Content-Encoding"), "gzip")) {
        auto plain = GzipDecompress(data, kMaxErrorBody);
        // Failed inflation leaves an empty text, which is not JSON, so the status decides here
        // too.
        data = plain ? std::move(*plain) : std::string();
      }
      if (auto j = ParseJson(data)) {
        if (auto e = ParseErrorJson(*j)) {
          for (const auto& f : headers) e->metadata.Add(f.name, f.value);
          return NewError(std::move(*e));
        }
      }
    }
  }
  RpcError e;
  e.code = CodeFromHttpStatus(status);
  e.message = "HTTP status " + std::to_string(status) + " " + std::string(net::StatusText(status));
  e.metadata = headers;
  return NewError(std::move(e));
}

}  // namespace

Error TransportError(const Context& ctx, const Error& err) {
  // The context is asked first, because ending it also breaks the exchange, and err may then speak
  // only of a broken connection.
  if (auto ctx_err = ctx.Err()) {
    Code code = ctx_err->Is(kErrDeadlineExceeded) ? Code::kDeadlineExceeded : Code::kCanceled;
    return NewError(code, ctx_err->Message());
  }
  // An error that already has an RPC code keeps it instead of becoming unavailable.
  if (AsRpcError(err)) return err;
  return NewError(Code::kUnavailable, err.Message());
}

ClientConn::ClientConn(std::shared_ptr<HttpTransport> http, std::string_view base_url,
                       ClientOptions options)
    : http_(std::move(http)), base_url_(base_url), options_(std::move(options)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// Builds the request for both kinds of call. When it fails, nothing has been handed to the
// transport.
Result<HttpRequest> ClientConn::NewRequest(const Context& ctx, std::string_view procedure,
                                           const google::protobuf::Message& request, bool stream,
                                           const CallOptions& options) const {
  if (auto err = ctx.Err()) return Fail(TransportError(ctx, *err));
  HttpRequest req;
  req.url = ProcedureUrl(procedure);
  auto& h = req.headers;
  h.Add("Content-Type", stream ? "application/connect+proto" : "application/proto");
  h.Add("Connect-Protocol-Version", "1");
  // In a stream the envelopes are compressed one by one, not the HTTP body as a whole, so the
  // offer goes under a header name of its own.
  h.Add(stream ? "Connect-Accept-Encoding" : "Accept-Encoding", "gzip");
  if (auto left = ctx.Remaining()) {
    // Rounded up, so 0.2 ms left is sent as 1 and not as 0. Zero or less means that the deadline
    // passed after the check at the top.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    if (ms <= 0) return Fail(NewError(Code::kDeadlineExceeded, kErrDeadlineExceeded.Message()));
    // The header allows ten digits; longer deadlines are as good as none.
    if (ms < 10'000'000'000LL) h.Add("Connect-Timeout-Ms", std::to_string(ms));
  }
  // Add keeps values already there, so these stand beside the protocol's headers and do not
  // replace them.
  for (const auto& f : options_.headers) h.Add(f.name, f.value);
  for (const auto& f : options.headers) h.Add(f.name, f.value);

  auto data = Marshal(Codec::kProto, request);
  if (!data) return Fail(NewError(Code::kInternal, data.error().Message()));
  // Without the first test a threshold of 0 would compress every message, since any size is at
  // least 0.
  bool gzip = options_.send_gzip_min_bytes > 0 && data->size() >= options_.send_gzip_min_bytes;
  if (gzip) {
    auto z = GzipCompress(*data);
    if (!z) return Fail(NewError(Code::kInternal, z.error().Message()));
    *data = std::move(*z);
  }
  if (stream) {
    // The header names the encoding, and the flag in the envelope says that this message uses it.
    if (gzip) h.Add("Connect-Content-Encoding", "gzip");
    AppendEnvelope(req.body, gzip ? kFlagCompressed : 0, *data);
  } else {
    if (gzip) h.Add("Content-Encoding", "gzip");
    req.body = std::move(*data);
  }
  return req;
}

Status ClientConn::CallUnary(const Context& ctx, std::string_view procedure,
                             const google::protobuf::Message& request,
                             google::protobuf::Message& response,
                             const CallOptions& options) const {
  auto req = NewRequest(ctx, procedure, request, /*stream=*/false, options);
  if (!req) return Fail(req.error());
  auto resp = http_->Do(ctx, std::move(*req));
  if (!resp) return Fail(TransportError(ctx, resp.error()));
  HttpResponse& r = **resp;
  // Comes before the content type check: a Connect error is JSON, and that check would hide its
  // code behind a protocol error.
  if (r.StatusCode() != 200) return Fail(HttpError(r.StatusCode(), r.Headers(), r.Body()));

  // Copied before the body is read, so the caller has them even if the message then fails to
  // decode. A non-200 answer leaves both untouched; there the headers are in the error's metadata.
  if (options.response_headers || options.response_trailers) {
    for (const auto& f : r.Headers()) {
      // A trailer never lands in response_headers, even when the caller did not ask for trailers.
      if (HasPrefixFold(f.name, kTrailerPrefix)) {
        if (options.response_trailers) {
          options.response_trailers->Add(f.name.substr(kTrailerPrefix.size()), f.value);
        }
      } else if (options.response_headers) {
        options.response_headers->Add(f.name, f.value);
      }
    }
  }
  std::string type = MediaType(r.Headers().GetOr("Content-Type"));
  if (type != "application/proto") {
    return Fail(ProtocolViolation("unexpected content type \"" + type + "\""));
  }
  std::string encoding = r.Headers().GetOr("Content-Encoding");
  bool gzip = net::EqualFold(encoding, "gzip");
  if (!gzip && !encoding.empty() && !net::EqualFold(encoding, "identity")) {
    return Fail(ProtocolViolation("unsupported response encoding \"" + encoding + "\""));
  }
  auto body = r.Body().ReadAll(options_.read_max_bytes);
  if (!body) {
    if (body.error().Is(net::kErrBodyTooLarge)) {
      return Fail(NewError(Code::kResourceExhausted, std::string(kErrMessageTooLarge)));
    }
    return Fail(TransportError(ctx, body.error()));
  }
  std::string data = std::move(*body);
  if (gzip) {
    // The limit applies again here, since a small gzip body can expand far past it.
    auto plain = GzipDecompress(data, options_.read_max_bytes);
    if (!plain) {
      if (plain.error().Is(kErrFrameTooLarge)) {
        return Fail(NewError(Code::kResourceExhausted, std::string(kErrMessageTooLarge)));
      }
      return Fail(NewError(Code::kInternal, "decompress response: " + plain.error().Message()));
    }
    data = std::move(*plain);
  }
  if (auto st = Unmarshal(Codec::kProto, data, response); !st) {
    return Fail(NewError(Code::kInternal, st.error().Message()));
  }
  return Ok();
}

Result<std::unique_ptr<RawClientStream>> ClientConn::CallServerStream(
    const Context& ctx, std::string_view procedure, const google::protobuf::Message& request,
    const CallOptions& options) const {
  auto req = NewRequest(ctx, procedure, request, /*stream=*/true, options);
  if (!req) return Fail(req.error());
  auto resp = http_->Do(ctx, std::move(*req));
  if (!resp) return Fail(TransportError(ctx, resp.error()));
  HttpResponse& r = **resp;
  if (r.StatusCode() != 200) return Fail(HttpError(r.StatusCode(), r.Headers(), r.Body()));
  std::string type = MediaType(r.Headers().GetOr("Content-Type"));
  if (type != "application/connect+proto") {
    return Fail(ProtocolViolation("unexpected content type \"" + type + "\""));
  }
  std::string encoding = r.Headers().GetOr("Connect-Content-Encoding");
  if (!encoding.empty() && !net::EqualFold(encoding, "gzip") &&
      !net::EqualFold(encoding, "identity")) {
    return Fail(ProtocolViolation("unsupported response encoding \"" + encoding + "\""));
  }
  // No message has been read yet; the stream takes over the response, and with it the exchange.
  return std::make_unique<RawClientStream>(ctx, std::move(*resp), options_.read_max_bytes);
}

RawClientStream::RawClientStream(Context ctx, std::unique_ptr<HttpResponse> response,
                                 size_t read_max_bytes)
    : ctx_(std::move(ctx)), response_(std::move(response)), read_max_bytes_(read_max_bytes) {
  // A copy, so that ResponseHeaders still works once response_ is gone.
  headers_ = response_->Headers();
  gzip_ = net::EqualFold(headers_.GetOr("Connect-Content-Encoding"), "gzip");
  frames_ = std::make_unique<EnvelopeReader>(response_->Body(), read_max_bytes_);
}

RawClientStream::~RawClientStream() { Close(); }

const net::Headers& RawClientStream::ResponseHeaders() const { return headers_; }

// May be called repeatedly. A stream that has ended keeps its result; one still open answers later
// Receive calls with canceled.
void RawClientStream::Close() {
  // The reader goes first, because it was built on the body that response_ owns.
  frames_.reset();
  response_.reset();
  if (!done_ && !final_error_) final_error_ = NewError(Code::kCanceled, "stream closed");
}

// Makes an error final and gives it back, so that callers can return it in one expression.
// Failures in Receive and ReadEnd pass through here; otherwise the next Receive would read on
// after a broken frame.
Error RawClientStream::Failed(Error err) {
  final_error_ = err;
  frames_.reset();
  response_.reset();
  return err;
}

Result<bool> RawClientStream::Receive(google::protobuf::Message& msg) {
  // These two checks also guard frames_, which is null once either state is set.
  if (final_error_) return Fail(*final_error_);
  if (done_) return false;
  auto next = frames_->Next();
  if (!next) {
    const Error& err = next.error();
    if (err.Is(kErrTruncated)) {
      return Fail(Failed(ProtocolViolation("stream ended inside a message")));
    }
    if (err.Is(kErrFrameTooLarge)) {
      return Fail(Failed(NewError(Code::kResourceExhausted, std::string(kErrMessageTooLarge))));
    }
    return Fail(Failed(TransportError(ctx_, err)));
  }
  if (!*next) {
    // A clean end of the body without the end-of-stream frame: the server (or something in
    // between) cut the stream short.
    if (auto ctx_err = ctx_.Err()) return Fail(Failed(TransportError(ctx_, *ctx_err)));
    return Fail(Failed(ProtocolViolation("stream ended without an end-of-stream message")));
  }
  Envelope& env = **next;
  bool compressed = env.flags & kFlagCompressed;
  if (env.flags & kFlagEndStream) return ReadEnd(std::move(env.data), compressed);
  // End frames have been handled above, so a bit left over here has no meaning to this client.
  if (env.flags & ~kFlagCompressed) {
    return Fail(Failed(ProtocolViolation("invalid envelope flags")));
  }
  if (compressed) {
    // The flag does not say which compression was used; only the response header does. A frame
    // without the flag is read as it is, even in a gzip stream.
    if (!gzip_) return Fail(Failed(ProtocolViolation("compressed message without an encoding")));
    auto plain = GzipDecompress(env.data, read_max_bytes_);
    if (!plain && plain.error().Is(kErrFrameTooLarge)) {
      // A small frame that expands past the limit is as much too large as a big one.
      return Fail(Failed(NewError(Code::kResourceExhausted, std::string(kErrMessageTooLarge))));
    }
    if (!plain) {
      return Fail(Failed(NewError(Code::kInternal, "decompress message: " +
                                                        plain.error().Message())));
    }
    env.data = std::move(*plain);
  }
  if (auto st = Unmarshal(Codec::kProto, env.data, msg); !st) {
    return Fail(Failed(NewError(Code::kInternal, st.error().Message())));
  }
  return true;
}

// Settles how the stream ends: "{}" is a clean end and returns false, while an "error" object
// fails the stream.
Result<bool> RawClientStream::ReadEnd(std::string data, bool compressed) {
  if (compressed) {
    if (!gzip_) return Fail(Failed(ProtocolViolation("compressed message without an encoding")));
    auto plain = GzipDecompress(data, read_max_bytes_);
    if (!plain) return Fail(Failed(ProtocolViolation("invalid end-of-stream message")));
    data = std::move(*plain);
  }
  auto j = ParseJson(data);
  if (!j || !j->is_object()) {
    return Fail(Failed(ProtocolViolation("invalid end-of-stream message")));
  }
  // Trailers are gathered before the error is looked at, because the error takes a copy of them as
  // its metadata. Each string in a name's array becomes an entry of its own.
  if (auto m = j->find("metadata"); m != j->end() && m->is_object()) {
    for (const auto& [name, values] : m->items()) {
      if (!values.is_array()) continue;
      for (const auto& v : values) {
        if (v.is_string()) trailers_.Add(name, v.get<std::string>());
      }
    }
  }
  if (auto e = j->find("error"); e != j->end() && !e->is_null()) {
    auto rpc = ParseErrorJson(*e);
    if (!rpc) return Fail(Failed(ProtocolViolation("invalid end-of-stream error")));
    rpc->metadata = trailers_;
    return Fail(Failed(NewError(std::move(*rpc))));
  }
  done_ = true;
  frames_.reset();
  response_.reset();
  return false;
}

}  // namespace corvalt::rpc
