/*
 * Serves RPC procedures over HTTP for the Connect, gRPC and gRPC-Web protocols. Serve finds the
 * procedure by path, checks method and content type, derives a context from the timeout header and
 * runs a Call. The Call decodes the one request message, invokes the handler and writes the
 * answer; streaming handlers send through the same Call as their MessageSender. The media entry
 * picked by Negotiate fixes protocol, codec and base64 text mode for the exchange. ReadRequest
 * must settle send_gzip_ before the first frame, and headers_sent_ decides how an error can still
 * be reported.
 */
#include "foundation/rpc/server.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "foundation/json/nlohmann.h"
#include "foundation/rpc/wire.h"

namespace corvalt::rpc {

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::kConnect: return "connect";
    case Protocol::kGrpc: return "grpc";
    case Protocol::kGrpcWeb: return "grpcweb";
  }
  return "connect";
}

namespace {

using google::protobuf::Message;

// Which procedures a content type may address.
enum class Shape { kAny, kUnaryOnly, kStreamOnly };

struct MediaEntry {
  std::string_view type;
  Protocol protocol;
  Codec codec;
  bool text;
  Shape shape;
};

// Each type is matched whole, and its spelling is also sent back as the Content-Type of message
// responses and in Accept-Post. The static storage lets a Call keep a reference to its entry.
constexpr MediaEntry kMediaTypes[] = {
    {"application/grpc", Protocol::kGrpc, Codec::kProto, false, Shape::kAny},
    {"application/grpc+proto", Protocol::kGrpc, Codec::kProto, false, Shape::kAny},
    {"application/grpc+json", Protocol::kGrpc, Codec::kJson, false, Shape::kAny},
    {"application/grpc-web", Protocol::kGrpcWeb, Codec::kProto, false, Shape::kAny},
    {"application/grpc-web+proto", Protocol::kGrpcWeb, Codec::kProto, false, Shape::kAny},
    {"application/grpc-web+json", Protocol::kGrpcWeb, Codec::kJson, false, Shape::kAny},
    {"application/grpc-web-text", Protocol::kGrpcWeb, Codec::kProto, true, Shape::kAny},
    {"application/grpc-web-text+proto", Protocol::kGrpcWeb, Codec::kProto, true, Shape::kAny},
    {"application/grpc-web-text+json", Protocol::kGrpcWeb, Codec::kJson, true, Shape::kAny},
    {"application/json", Protocol::kConnect, Codec::kJson, false, Shape::kUnaryOnly},
    {"application/proto", Protocol::kConnect, Codec::kProto, false, Shape::kUnaryOnly},
    {"application/connect+json", Protocol::kConnect, Codec::kJson, false, Shape::kStreamOnly},
    {"application/connect+proto", Protocol::kConnect, Codec::kProto, false, Shape::kStreamOnly},
};

// Away from kAny, the shape fits when being stream-only equals being a stream: kUnaryOnly with
// stream false compares false to false and fits, kStreamOnly with stream false does not.
bool ShapeFits(Shape shape, bool stream) {
  return shape == Shape::kAny || (shape == Shape::kStreamOnly) == stream;
}

const MediaEntry* Negotiate(std::string_view media, bool stream) {
  for (const auto& e : kMediaTypes) {
    if (e.type == media && ShapeFits(e.shape, stream)) return &e;
  }
  return nullptr;
}

std::string AcceptPost(bool stream) {
  std::string out;
  for (const auto& e : kMediaTypes) {
    if (!ShapeFits(e.shape, stream)) continue;
    if (!out.empty()) out += ", ";
    out += e.type;
  }
  return out;
}

// Whether a comma-separated encoding list ("gzip, br", "identity,deflate,gzip") names gzip.
bool ListsGzip(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // Parameters are cut off, so "gzip;q=0.5" is compared as "gzip".
    item = item.substr(0, item.find(';'));
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (net::EqualFold(item, "gzip")) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// google.rpc.Status in the wire format, for grpc-status-details-bin.
std::string EncodeStatusProto(const RpcError& e) {
  std::string out;
  {
    // The streams live in their own block because their destructors flush and trim `out`; it is
    // complete only after the closing brace.
    google::protobuf::io::StringOutputStream sos(&out);
    google::protobuf::io::CodedOutputStream cos(&sos);
    if (e.code != Code::kOk) {
      // A tag is the field number shifted left by 3 plus the wire type, 0 for varint and 2 for
      // length-delimited. Code 5 with message "x" gives the bytes 08 05 12 01 78.
      cos.WriteTag(1 << 3);
      cos.WriteVarint32(static_cast<uint32_t>(e.code));
    }
    if (!e.message.empty()) {
      cos.WriteTag((2 << 3) | 2);
      cos.WriteVarint32(static_cast<uint32_t>(e.message.size()));
      cos.WriteString(e.message);
    }
    for (const auto& d : e.details) {
      std::string b = d.SerializeAsString();
      cos.WriteTag((3 << 3) | 2);
      cos.WriteVarint32(static_cast<uint32_t>(b.size()));
      cos.WriteString(b);
    }
  }
  return out;
}

// Takes what follows the last slash, so "host/a.B" gives "a.B"; without a slash the whole url is
// returned. The view points into `any` and must not outlive it.
std::string_view DetailTypeName(const google::protobuf::Any& any) {
  std::string_view url = any.type_url();
  size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

nlohmann::json ErrorJson(const RpcError& e) {
  nlohmann::json j = nlohmann::json::object();
  j["code"] = CodeName(e.code);
  if (!e.message.empty()) j["message"] = e.message;
  if (!e.details.empty()) {
    auto& arr = j["details"] = nlohmann::json::array();
    for (const auto& d : e.details) {
      arr.push_back({{"type", DetailTypeName(d)}, {"value", Base64Encode(d.value(), false)}});
    }
  }
  return j;
}

std::string DumpJson(const nlohmann::json& j) {
  // An indent of -1 prints on one line. The replace handler puts U+FFFD for invalid UTF-8 where
  // the default would throw, and errors are written outside Invoke, where Call catches nothing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error ProtocolError(Code code, std::string message) { return NewError(code, std::move(message)); }

// Carries one request from its body to the final status. It holds references to the procedure,
// options, request and writer, so it must not outlive the Serve call that created it. Run is meant
// for a single use, as headers_sent_ is not reset.
class Call final : public MessageSender {
 public:
  Call(const Procedure& proc, const HandlerOptions& opts, net::Request& req,
       net::ResponseWriter& w, const MediaEntry& media, Context ctx)
      : proc_(proc),
        opts_(opts),
        req_(req),
        w_(w),
        media_(media),
        call_(std::move(ctx), req, proc.path, media.protocol) {}

  // Every path through here ends in Finish or FinishUnary, which is what gives the caller a
  // status. An error from Prepare comes in as early_error so that it is written in the caller's
  // own protocol, before the body is read.
  void Run(std::optional<Error> early_error) {
    if (early_error) return Finish(ToRpcError(*early_error));
    std::unique_ptr<Message> request(proc_.request_prototype->New());
    if (auto st = ReadRequest(*request); !st) return Finish(ToRpcError(st.error()));
    if (proc_.server_stream) {
      // By the time the handler fails, messages may already be out; Finish then adds the error
      // behind them.
      Status st = Invoke([&] { return proc_.stream(call_, *request, *this); });
      if (!st) return Finish(ToRpcError(st.error()));
      return Finish(std::nullopt);
    }
    std::unique_ptr<Message> response;
    Status st = Invoke([&]() -> Status {
      auto r = proc_.unary(call_, *request);
      if (!r) return Fail(r.error());
      response = std::move(*r);
      return Ok();
    });
    if (st && call_.ctx().Err() && call_.ctx().Err()->Is(kErrDeadlineExceeded)) {
      // The caller stopped waiting: an answer now would contradict what it already reported.
      st = Fail(*call_.ctx().Err());
    }
    if (st && !response) st = Fail(NewError(Code::kInternal, "handler returned no response"));
    if (!st) return Finish(ToRpcError(st.error()));
    FinishUnary(*response);
  }

  Status Send(const Message& msg) override {
    // Stops a handler that keeps sending after cancellation or timeout. The context error goes
    // back as it is, and CodeOf later turns it into canceled or deadline_exceeded if the handler
    // returns it.
    if (auto err = call_.ctx().Err()) return Fail(*err);
    auto data = Marshal(media_.codec, msg);
    if (!data) return Fail(NewError(Code::kInternal, data.error().Message()));
    std::string frame;
    if (auto st = AppendMessageFrame(frame, *data); !st) return st;
    // Headers wait until encoding and compression have succeeded, so a failure on the first
    // message can still go out as a gRPC Trailers-Only response.
    WriteHeadersOnce();
    if (auto st = WriteBody(frame); !st) return st;
    if (auto st = w_.Flush(); !st) return st;
    return Ok();
  }

  // Settles the call's protocol, codec, compression and deadline from the request headers.
  static std::optional<Error> Prepare(const net::Request& req, const MediaEntry& media,
                                      std::optional<std::chrono::nanoseconds>& timeout) {
    // The protocol picks both the header and its format: Connect sends plain milliseconds, gRPC
    // and gRPC-Web send digits with a unit letter, such as "100m" for 100 ms. With no header,
    // `timeout` stays empty and no deadline is added.
    const bool connect = media.protocol == Protocol::kConnect;
    std::optional<std::string> t =
        req.headers.Get(connect ? "Connect-Timeout-Ms" : "Grpc-Timeout");
    if (t) {
      if (connect) {
        auto ms = ParseConnectTimeout(*t);
        if (!ms) return ProtocolError(Code::kInvalidArgument, "protocol error: invalid timeout");
        timeout = *ms;
      } else {
        auto ns = ParseGrpcTimeout(*t);
        if (!ns) return ProtocolError(Code::kInvalidArgument, "protocol error: invalid timeout");
        timeout = *ns;
      }
    }
    return std::nullopt;
  }

 private:
  template <typename F>
  Status Invoke(F&& fn) {
    // Implementations are component code: an exception must not take the server thread down.
    try {
      return fn();
    } catch (const std::exception& e) {
      return Fail(NewError(Code::kInternal, std::string("handler failed: ") + e.what()));
    } catch (...) {
      return Fail(NewError(Code::kInternal, "handler failed"));
    }
  }

  // Connect unary is the one form without envelopes: the body is the bare message and the outcome
  // shows in the HTTP status. The header choices, reading and finishing below branch on this.
  bool IsConnectUnary() const {
    return media_.protocol == Protocol::kConnect && !proc_.server_stream;
  }
  bool Enveloped() const { return !IsConnectUnary(); }

  std::string_view RequestEncodingHeader() const {
    if (IsConnectUnary()) return "Content-Encoding";
    if (media_.protocol == Protocol::kConnect) return "Connect-Content-Encoding";
    return "Grpc-Encoding";
  }
  std::string_view AcceptEncodingHeader() const {
    if (IsConnectUnary()) return "Accept-Encoding";
    if (media_.protocol == Protocol::kConnect) return "Connect-Accept-Encoding";
    return "Grpc-Accept-Encoding";
  }

  Status ReadRequest(Message& msg) {
    std::string encoding = req_.headers.GetOr(RequestEncodingHeader());
    bool gzip = false;
    if (net::EqualFold(encoding, "gzip")) {
      gzip = true;
    } else if (!encoding.empty() && !net::EqualFold(encoding, "identity")) {
      return Fail(ProtocolError(
          Code::kUnimplemented,
          "unknown compression \"" + encoding + "\": supported encodings are gzip"));
    }
    // A client that compressed its request is taken to read gzip too, even if it lists nothing.
    // Until this line send_gzip_ is false, so the response to an earlier error does not announce
    // gzip.
    send_gzip_ = gzip || ListsGzip(req_.headers.GetOr(AcceptEncodingHeader()));

    // Requests of unary and server-stream procedures hold one message: read the body whole.
    size_t limit = opts_.read_max_bytes + 1024;
    // Base64 turns 3 bytes into 4 characters, and the extra 4 cover the remainder lost by the
    // division: a limit of 5120 gives 1706 * 4 + 4 = 6828, exactly its encoded size.
    if (media_.text) limit = limit / 3 * 4 + 4;
    auto body = req_.body->ReadAll(limit);
    if (!body) {
      if (body.error().Is(net::kErrBodyTooLarge)) return Fail(TooLarge());
      return Fail(NewError(Code::kCanceled, "read request: " + body.error().Message()));
    }
    std::string payload = std::move(*body);
    if (media_.text) {
      std::string compact;
      compact.reserve(payload.size());
      for (char c : payload) {
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') compact += c;
      }
      auto decoded = Base64Decode(compact);
      if (!decoded) {
        return Fail(NewError(Code::kInvalidArgument, "decode grpc-web-text body: " +
                                                         decoded.error().Message()));
      }
      payload = std::move(*decoded);
    }

    if (!Enveloped()) {
      if (gzip) {
        auto plain = GzipDecompress(payload, opts_.read_max_bytes);
        if (!plain) return Fail(DecompressError(plain.error()));
        payload = std::move(*plain);
      }
      // The read above allowed 1024 bytes extra, so the exact limit is enforced here: with
      // read_max_bytes at 4096, a plain body of 4097 bytes is read and then refused.
      if (payload.size() > opts_.read_max_bytes) return Fail(TooLarge());
      return Decode(payload, msg);
    }

    net::StringBodyReader reader(std::move(payload));
    // The slack lets a frame through whose gzip form is a little larger than its content; the
    // exact limit is checked on the plain data below.
    EnvelopeReader frames(reader, opts_.read_max_bytes + 1024);
    auto first = frames.Next();
    if (!first) return Fail(FrameError(first.error()));
    if (!*first) {
      return Fail(NewError(Code::kInvalidArgument, "protocol error: request has no message"));
    }
    auto extra = frames.Next();
    if (!extra) return Fail(FrameError(extra.error()));
    if (*extra) {
      return Fail(
          NewError(Code::kInvalidArgument, "protocol error: request has more than one message"));
    }
    Envelope& env = **first;
    // Any bit but the compression one is refused, so an end-of-stream frame is not taken for a
    // message.
    if (env.flags & ~kFlagCompressed) {
      return Fail(NewError(Code::kInvalidArgument, "protocol error: invalid envelope flags"));
    }
    if (env.flags & kFlagCompressed) {
      // The flag names no algorithm, so it has to agree with the encoding header. The reverse is
      // allowed: with gzip declared, a frame without the flag is read as plain.
      if (!gzip) {
        return Fail(NewError(Code::kInternal,
                             "protocol error: compressed message without an encoding"));
      }
      auto plain = GzipDecompress(env.data, opts_.read_max_bytes);
      if (!plain) return Fail(DecompressError(plain.error()));
      env.data = std::move(*plain);
    }
    if (env.data.size() > opts_.read_max_bytes) return Fail(TooLarge());
    return Decode(env.data, msg);
  }

  Status Decode(std::string_view data, Message& msg) {
    if (auto st = Unmarshal(media_.codec, data, msg); !st) {
      return Fail(NewError(Code::kInvalidArgument, st.error().Message()));
    }
    return Ok();
  }

  Error TooLarge() const {
    return NewError(Code::kResourceExhausted,
                    "request message larger than " + std::to_string(opts_.read_max_bytes) +
                        " bytes");
  }
  Error FrameError(const Error& err) const {
    if (err.Is(kErrFrameTooLarge)) return TooLarge();
    return NewError(Code::kInvalidArgument, "protocol error: " + err.Message());
  }
  Error DecompressError(const Error& err) const {
    if (err.Is(kErrFrameTooLarge)) return TooLarge();
    return NewError(Code::kInvalidArgument, "decompress request: " + err.Message());
  }

  Status AppendMessageFrame(std::string& out, const std::string& data) {
    // Compression is decided per frame: a message below compress_min_bytes goes out plain with
    // flags 0 even when the headers announced gzip.
    if (send_gzip_ && data.size() >= opts_.compress_min_bytes) {
      auto z = GzipCompress(data);
      if (!z) return Fail(NewError(Code::kInternal, z.error().Message()));
      AppendEnvelope(out, kFlagCompressed, *z);
    } else {
      AppendEnvelope(out, 0, data);
    }
    return Ok();
  }

  void CopyHeaders(const net::Headers& from, std::string_view prefix = {}) {
    for (const auto& f : from) {
      w_.Header().Add(prefix.empty() ? f.name : std::string(prefix) + f.name, f.value);
    }
  }

  // Response headers of an enveloped response (stream, gRPC, gRPC-Web).
  void WriteHeadersOnce() {
    // Send, FinishUnary and Finish can all come here and the first call wins, so response headers
    // that a handler sets after its first Send are not copied.
    if (headers_sent_) return;
    headers_sent_ = true;
    CopyHeaders(call_.ResponseHeaders());
    w_.Header().Set("Content-Type", std::string(media_.type));
    if (media_.protocol == Protocol::kConnect) {
      if (send_gzip_) w_.Header().Set("Connect-Content-Encoding", "gzip");
    } else {
      if (send_gzip_) w_.Header().Set("Grpc-Encoding", "gzip");
      w_.Header().Set("Grpc-Accept-Encoding", "gzip");
    }
    w_.WriteHeader(200);
  }

  Status WriteBody(std::string_view data) {
    if (media_.text) return w_.Write(Base64Encode(data));
    return w_.Write(data);
  }

  void FinishUnary(const Message& response) {
    auto data = Marshal(media_.codec, response);
    if (!data) return Finish(ToRpcError(NewError(Code::kInternal, data.error().Message())));
    if (Enveloped()) {
      std::string frame;
      if (auto st = AppendMessageFrame(frame, *data); !st) return Finish(ToRpcError(st.error()));
      WriteHeadersOnce();
      if (media_.protocol == Protocol::kGrpc) {
        (void)w_.Write(frame);
        return Finish(std::nullopt);
      }
      // gRPC-Web carries the end in the body: one write for the message and the trailers.
      EndFrame(frame, std::nullopt);
      (void)WriteBody(frame);
      return;
    }
    // Connect unary: the message is the whole body; trailers travel as prefixed headers.
    std::string body = std::move(*data);
    bool compressed = false;
    if (send_gzip_ && body.size() >= opts_.compress_min_bytes) {
      auto z = GzipCompress(body);
      // A failed compression is not an error: the plain body is sent and Content-Encoding is left
      // off.
      if (z) {
        body = std::move(*z);
        compressed = true;
      }
    }
    CopyHeaders(call_.ResponseHeaders());
    CopyHeaders(call_.ResponseTrailers(), "Trailer-");
    w_.Header().Set("Content-Type", std::string(media_.type));
    if (compressed) w_.Header().Set("Content-Encoding", "gzip");
    w_.Header().Set("Content-Length", std::to_string(body.size()));
    w_.WriteHeader(200);
    (void)w_.Write(body);
  }

  // Appends the frame that closes an enveloped Connect or gRPC-Web response.
  void EndFrame(std::string& out, const std::optional<RpcError>& err) {
    if (media_.protocol == Protocol::kConnect) {
      nlohmann::json end = nlohmann::json::object();
      // Success without trailers still yields "{}", as the client needs the end frame to tell a
      // finished stream from a cut one.
      if (err) end["error"] = ErrorJson(*err);
      net::Headers meta = call_.ResponseTrailers();
      if (err) {
        for (const auto& f : err->metadata) meta.Add(f.name, f.value);
      }
      if (!meta.Empty()) {
        auto& m = end["metadata"] = nlohmann::json::object();
        // Indexing a new name creates null, and push_back turns null into an array, so two x-a
        // fields with 1 and 2 become {"x-a":["1","2"]}.
        for (const auto& f : meta) m[f.name].push_back(f.value);
      }
      AppendEnvelope(out, kFlagEndStream, DumpJson(end));
      return;
    }
    std::string block;
    auto add = [&](std::string_view name, std::string_view value) {
      for (char c : name) block += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      block.append(": ").append(value).append("\r\n");
    };
    for (const auto& [name, value] : GrpcStatusFields(err)) add(name, value);
    for (const auto& f : call_.ResponseTrailers()) add(f.name, f.value);
    AppendEnvelope(out, kFlagTrailers, block);
  }

  // Shared by the Trailers-Only headers, the HTTP trailers and the gRPC-Web end frame, so the
  // three agree. kNotFound with message "x" gives grpc-status 5 and grpc-message x, followed by
  // the details, if there are some, and the error's metadata.
  std::vector<std::pair<std::string, std::string>> GrpcStatusFields(
      const std::optional<RpcError>& err) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!err) {
      out.emplace_back("grpc-status", "0");
      return out;
    }
    out.emplace_back("grpc-status", std::to_string(static_cast<int>(err->code)));
    out.emplace_back("grpc-message", PercentEncode(err->message));
    if (!err->details.empty()) {
      out.emplace_back("grpc-status-details-bin", Base64Encode(EncodeStatusProto(*err), false));
    }
    for (const auto& f : err->metadata) out.emplace_back(f.name, f.value);
    return out;
  }

  // Ends the call: success (no error) after the messages, or the error.
  void Finish(const std::optional<RpcError>& err) {
    if (IsConnectUnary()) {
      if (err) WriteConnectUnaryError(*err);
      return;
    }
    if (media_.protocol == Protocol::kGrpc) {
      // The status can join the header block only while that block is unsent; once a message has
      // gone out it must travel as trailers.
      if (err && !headers_sent_) {
        // Trailers-Only: status in the one header block, no body.
        headers_sent_ = true;
        CopyHeaders(call_.ResponseHeaders());
        w_.Header().Set("Content-Type", std::string(media_.type));
        for (const auto& [name, value] : GrpcStatusFields(err)) w_.Header().Add(name, value);
        CopyHeaders(call_.ResponseTrailers());
        w_.WriteHeader(200);
        return;
      }
      WriteHeadersOnce();
      for (const auto& [name, value] : GrpcStatusFields(err)) w_.Trailer().Add(name, value);
      for (const auto& f : call_.ResponseTrailers()) w_.Trailer().Add(f.name, f.value);
      return;
    }
    WriteHeadersOnce();
    std::string frame;
    EndFrame(frame, err);
    (void)WriteBody(frame);
  }

  void WriteConnectUnaryError(const RpcError& err) {
    CopyHeaders(call_.ResponseHeaders());
    CopyHeaders(err.metadata);
    CopyHeaders(call_.ResponseTrailers(), "Trailer-");
    std::string body = DumpJson(ErrorJson(err));
    w_.Header().Set("Content-Type", "application/json");
    w_.Header().Set("Content-Length", std::to_string(body.size()));
    // Several codes share a status, such as 400 for kInvalidArgument and kOutOfRange, so the exact
    // code is the name in the JSON body.
    w_.WriteHeader(HttpStatusFromCode(err.code));
    (void)w_.Write(body);
  }

  const Procedure& proc_;
  const HandlerOptions& opts_;
  net::Request& req_;
  net::ResponseWriter& w_;
  const MediaEntry& media_;
  ServerCall call_;
  bool send_gzip_ = false;
  bool headers_sent_ = false;
};

// Reads what is left of a small request body that will not be used, so an HTTP/1.1 connection
// can carry the next request; larger bodies are left to the server (which then closes).
void DiscardBody(net::Request& req) {
  char buf[4096];
  // This is 65536 bytes. Asking for no more than `left` at a time keeps the subtraction below from
  // wrapping around zero.
  size_t left = 64 << 10;
  while (left > 0) {
    auto n = req.body->Read(buf, std::min(left, sizeof buf));
    if (!n || *n == 0) return;
    left -= *n;
  }
}

class ServiceHandler final : public net::Handler {
 public:
  ServiceHandler(std::vector<Procedure> procedures, HandlerOptions options)
      : options_(options) {
    for (auto& p : procedures) {
      // The path is copied for the key before p is moved into the map. If two procedures share a
      // path, emplace keeps the first.
      std::string path = p.path;
      procedures_.emplace(std::move(path), std::move(p));
    }
  }

  void Serve(net::Request& req, net::ResponseWriter& w) override {
    auto it = procedures_.find(req.path);
    if (it == procedures_.end()) {
      DiscardBody(req);
      net::WriteError(w, "404 page not found", 404);
      return;
    }
    const Procedure& proc = it->second;
    if (req.method != "POST") {
      DiscardBody(req);
      w.Header().Set("Allow", "POST");
      w.WriteHeader(405);
      return;
    }
    const MediaEntry* media =
        Negotiate(MediaType(req.headers.GetOr("Content-Type")), proc.server_stream);
    if (media == nullptr) {
      DiscardBody(req);
      w.Header().Set("Accept-Post", AcceptPost(proc.server_stream));
      w.WriteHeader(415);
      return;
    }
    std::optional<std::chrono::nanoseconds> timeout;
    std::optional<Error> early = Call::Prepare(req, *media, timeout);
    Context ctx = req.ctx;
    std::function<void()> cancel;
    // With a timeout the call runs on a child of the request context, so it ends at the caller's
    // deadline or with the request, whichever comes first.
    if (timeout) {
      auto child = req.ctx.WithTimeout(*timeout);
      ctx = child.ctx;
      cancel = std::move(child.cancel);
    }
    Call call(proc, options_, req, w, *media, std::move(ctx));
    call.Run(std::move(early));
    // Released after Run, because cancelling sooner would show Send and the handler a cancelled
    // context.
    if (cancel) cancel();
  }

 private:
  HandlerOptions options_;
  std::unordered_map<std::string, Procedure> procedures_;
};

}  // namespace

std::shared_ptr<net::Handler> NewServiceHandler(std::vector<Procedure> procedures,
                                                HandlerOptions options) {
  return std::make_shared<ServiceHandler>(std::move(procedures), options);
}

}  // namespace corvalt::rpc
