// RPC framing as a server receives it: one request to a service of a unary and a server-stream
// procedure, in the Connect protocol (unary and streaming envelopes, proto and JSON), gRPC or
// gRPC-Web (binary and base64 text), compressed or not, with the timeout header and the body
// taken from the input. The body reaches the handler in pieces of an input-chosen size.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wrappers.pb.h>

#include <memory>

#include "foundation/net/recorder.h"
#include "foundation/rpc/server.h"
#include "fuzz/input.h"

namespace {

namespace net = corvalt::net;
namespace rpc = corvalt::rpc;
using google::protobuf::StringValue;

using corvalt::fuzz::Check;

// Builds a handler with one unary and one server-stream procedure. Both handlers treat the request
// as the StringValue that their prototype names, so a prototype of another type would make their
// casts invalid.
std::shared_ptr<net::Handler> Service() {
  // Static because both procedures keep its address, and the handler built from them outlives this
  // call.
  static const StringValue prototype;
  std::vector<rpc::Procedure> procs;
  rpc::Procedure unary;
  unary.path = "/fuzz.v1.Echo/Say";
  unary.request_prototype = &prototype;
  unary.unary = [](rpc::ServerCall& call, const google::protobuf::Message& req)
      -> corvalt::Result<std::unique_ptr<google::protobuf::Message>> {
    auto out = std::make_unique<StringValue>();
    out->set_value(static_cast<const StringValue&>(req).value());
    call.ResponseHeaders().Set("X-Echo", "1");
    call.ResponseTrailers().Set("X-Done", "1");
    return std::unique_ptr<google::protobuf::Message>(std::move(out));
  };
  procs.push_back(std::move(unary));
  rpc::Procedure stream;
  stream.path = "/fuzz.v1.Echo/Repeat";
  stream.server_stream = true;
  stream.request_prototype = &prototype;
  stream.stream = [](rpc::ServerCall&, const google::protobuf::Message& req,
                     rpc::MessageSender& sender) -> corvalt::Status {
    const auto& in = static_cast<const StringValue&>(req);
    // Sends at most three messages, each one byte shorter at the front: "abcd" gives "abcd",
    // "bcd", "cd". An empty value sends none and still ends with success.
    for (size_t i = 0; i < std::min<size_t>(in.value().size(), 3); ++i) {
      StringValue out;
      out.set_value(in.value().substr(i));
      // A failed send ends the stream with that status.
      if (auto st = sender.Send(out); !st) return st;
    }
    return {};
  };
  procs.push_back(std::move(stream));
  rpc::HandlerOptions options;
  options.read_max_bytes = 4096;
  options.compress_min_bytes = 16;
  return rpc::NewServiceHandler(std::move(procs), options);
}

constexpr const char* kContentTypes[] = {
    "application/proto",
    "application/json",
    "application/connect+proto",
    "application/connect+json",
    "application/grpc",
    "application/grpc+json",
    "application/grpc-web",
    "application/grpc-web+json",
    "application/grpc-web-text",
    "application/grpc-web-text+proto",
    "application/json; charset=utf-8",
};
// The last path matches no registered procedure, so unknown paths are exercised too.
constexpr const char* kPaths[] = {"/fuzz.v1.Echo/Say", "/fuzz.v1.Echo/Repeat",
                                  "/fuzz.v1.Echo/Nope"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Invalid UTF-8 in a string field is refused with a log line per message: noise here.
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  // Built on the first run and shared by later ones; the request and recorder are fresh each time.
  static auto service = Service();
  corvalt::fuzz::Input in(data, size);
  uint8_t kind = in.Byte();
  uint8_t flags = in.Byte();
  // The sum is an int, so a byte of 255 gives 256 and does not wrap to 0.
  size_t step = in.Byte() + 1;
  net::Request req;
  req.method = (flags & 0x80) ? "GET" : "POST";
  req.proto = (flags & 0x40) ? "HTTP/2.0" : "HTTP/1.1";
  // The high four bits pick the path: 0x50 gives 5 % 3 = 2, the unregistered one.
  req.path = req.raw_path = req.target = kPaths[(kind >> 4) % 3];
  std::string_view content_type = kContentTypes[(kind & 15) % std::size(kContentTypes)];
  // Both fields are taken even when unused, so the flags never shift where the body starts.
  std::string custom_type(in.Field());
  std::string timeout(in.Field());
  // Low four bits 0 to 10 pick a table entry; 11 to 15 send the input's own text instead.
  req.headers.Set("Content-Type", (kind & 15) >= std::size(kContentTypes)
                                      ? custom_type
                                      : std::string(content_type));
  if (flags & 1) req.headers.Set("Content-Encoding", "gzip");
  if (flags & 2) req.headers.Set("Connect-Content-Encoding", "gzip");
  // Bit 8 matters only together with bit 4.
  if (flags & 4) req.headers.Set("Grpc-Encoding", (flags & 8) ? "gzip" : "br");
  if (flags & 16) {
    req.headers.Set("Connect-Timeout-Ms", timeout);
    req.headers.Set("Grpc-Timeout", timeout);
  }
  if (flags & 32) {
    req.headers.Set("Accept-Encoding", "gzip");
    req.headers.Set("Connect-Accept-Encoding", "gzip");
    req.headers.Set("Grpc-Accept-Encoding", "gzip");
  }
  req.headers.Set("Connect-Protocol-Version", "1");
  std::string_view body = in.Rest();
  // The request holds a plain pointer to this reader, so it must live until Serve returns.
  corvalt::fuzz::PieceBodyReader reader(body, step);
  req.body = &reader;
  // The full body length, however small the pieces are.
  req.content_length = static_cast<int64_t>(body.size());
  net::ResponseRecorder w;
  service->Serve(req, w);
  // Error replies pass as well; only a status outside 200 to 599 aborts.
  Check(w.StatusCode() >= 200 && w.StatusCode() < 600);
  return 0;
}
