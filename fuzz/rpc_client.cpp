// RPC framing as the client receives it: the reply of a Connect server to a unary call and to a
// server stream (status, content type, compression, envelopes, end-of-stream JSON with its error
// and metadata), taken from the input and handed out in pieces of an input-chosen size.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wrappers.pb.h>

#include <memory>

#include "foundation/rpc/client.h"
#include "fuzz/input.h"

namespace {

namespace net = corvalt::net;
namespace rpc = corvalt::rpc;
using google::protobuf::StringValue;

class Reply final : public rpc::HttpResponse {
 public:
  Reply(int status, net::Headers headers, std::string_view body, size_t step)
      : status_(status), headers_(std::move(headers)), body_(body, step) {}
  int StatusCode() const override { return status_; }
  const net::Headers& Headers() const override { return headers_; }
  net::BodyReader& Body() override { return body_; }

 private:
  int status_;
  net::Headers headers_;
  corvalt::fuzz::PieceBodyReader body_;
};

class Transport final : public rpc::HttpTransport {
 public:
  corvalt::Result<std::unique_ptr<rpc::HttpResponse>> Do(const corvalt::Context&,
                                                         rpc::HttpRequest) override {
    return std::unique_ptr<rpc::HttpResponse>(std::make_unique<Reply>(status, headers, body, step));
  }
  int status = 200;
  net::Headers headers;
  std::string_view body;
  size_t step = 1;
};

constexpr int kStatuses[] = {200, 400, 401, 404, 408, 415, 429, 500, 502, 503, 504, 304};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Invalid UTF-8 in a string field is refused with a log line per message: noise here.
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  corvalt::fuzz::Input in(data, size);
  uint8_t flags = in.Byte();
  auto transport = std::make_shared<Transport>();
  transport->status = kStatuses[(flags >> 4) % std::size(kStatuses)];
  transport->step = in.Byte() + 1;
  transport->headers.Set("Content-Type", std::string(in.Field()));
  if (flags & 1) transport->headers.Set("Content-Encoding", "gzip");
  if (flags & 2) transport->headers.Set("Connect-Content-Encoding", "gzip");
  if (flags & 4) transport->headers.Set("Connect-Content-Encoding", std::string(in.Field()));
  transport->headers.Set("Trailer-X-Fuzz", "1");
  transport->body = in.Rest();

  rpc::ClientOptions options;
  options.read_max_bytes = 4096;
  rpc::ClientConn conn(transport, "http://127.0.0.1:1/", options);
  StringValue request;
  request.set_value("hello");
  auto ctx = corvalt::Context::Background();
  if (flags & 8) {
    StringValue reply;
    net::Headers headers, trailers;
    rpc::CallOptions call;
    call.response_headers = &headers;
    call.response_trailers = &trailers;
    (void)conn.CallUnary(ctx, "/fuzz.v1.Echo/Say", request, reply, call);
  } else {
    auto stream = conn.CallServerStream(ctx, "/fuzz.v1.Echo/Repeat", request, {});
    if (!stream) return 0;
    StringValue msg;
    for (int i = 0; i < 1000; ++i) {
      auto more = (*stream)->Receive(msg);
      if (!more || !*more) break;
    }
    (void)(*stream)->ResponseTrailers();
    (*stream)->Close();
  }
  return 0;
}
