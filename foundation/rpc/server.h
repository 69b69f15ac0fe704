// The serving side of an RPC service. Generated handler code (our protoc plugin) lists the
// procedures of a service and NewServiceHandler turns them into one HTTP handler that answers
// the Connect protocol (unary and server streams, proto and JSON, gzip), gRPC (HTTP/2 trailers,
// grpc-timeout, Trailers-Only errors) and gRPC-Web (binary and base64 text, trailers in the body)
// on the same paths. Component code implements the generated interface and never sees the wire.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/net/http.h"
#include "foundation/rpc/codec.h"
#include "foundation/rpc/error.h"

namespace corvalt::rpc {

enum class Protocol { kConnect, kGrpc, kGrpcWeb };

std::string_view ProtocolName(Protocol p);  // "connect", "grpc", "grpcweb"

struct HandlerOptions {
  // Largest request message accepted (after decompression); larger ones fail with
  // resource_exhausted.
  size_t read_max_bytes = 32u << 20;
  // Responses at least this large are gzip-compressed when the caller accepts gzip.
  size_t compress_min_bytes = 1024;
};

// What an implementation sees of one call besides its request message.
class ServerCall {
 public:
  ServerCall(Context ctx, const net::Request& request, std::string_view procedure,
             Protocol protocol)
      : ctx_(std::move(ctx)), request_(request), procedure_(procedure), protocol_(protocol) {}

  // Cancelled when the caller goes away; carries the caller's deadline.
  const Context& ctx() const { return ctx_; }
  const net::Headers& RequestHeaders() const { return request_.headers; }
  const net::Request& HttpRequest() const { return request_; }
  // "/package.Service/method".
  std::string_view Procedure() const { return procedure_; }
  Protocol protocol() const { return protocol_; }

  // Sent with the response headers: before the first message of a stream, so later changes
  // reach the caller only on unary calls.
  net::Headers& ResponseHeaders() { return response_headers_; }
  // Sent at the end of the call.
  net::Headers& ResponseTrailers() { return response_trailers_; }

 private:
  Context ctx_;
  const net::Request& request_;
  std::string_view procedure_;
  Protocol protocol_;
  net::Headers response_headers_;
  net::Headers response_trailers_;
};

// Sends the messages of a server stream, each reaching the caller before Send returns. Fails
// once the caller has gone away or the deadline has passed.
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual Status Send(const google::protobuf::Message& msg) = 0;
};

template <typename T>
class ServerStream {
 public:
  explicit ServerStream(MessageSender& sender) : sender_(sender) {}
  Status Send(const T& msg) { return sender_.Send(msg); }

 private:
  MessageSender& sender_;
};

// One procedure as generated code describes it.
struct Procedure {
  std::string path;  // "/package.Service/method", matched whole and case-sensitively
  bool server_stream = false;
  const google::protobuf::Message* request_prototype = nullptr;
  std::function<Result<std::unique_ptr<google::protobuf::Message>>(
      ServerCall&, const google::protobuf::Message&)>
      unary;
  std::function<Status(ServerCall&, const google::protobuf::Message&, MessageSender&)> stream;
};

// The HTTP handler of one service, to be mounted on its prefix "/package.Service/". A path that
// names none of the procedures is answered 404 "404 page not found".
std::shared_ptr<net::Handler> NewServiceHandler(std::vector<Procedure> procedures,
                                                HandlerOptions options = {});

}  // namespace corvalt::rpc
