// The calling side: the Connect protocol with the protobuf encoding, unary calls and server
// streams, over any HttpTransport (HTTP/1.1 or HTTP/2). Generated clients (our protoc plugin)
// wrap a ClientConn; component code sees typed calls only.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/context.h"
#include "foundation/base/error.h"
#include "foundation/net/http.h"
#include "foundation/rpc/error.h"

namespace corvalt::rpc {

class EnvelopeReader;

// One POST exchange of the RPC client.
struct HttpRequest {
  std::string url;
  net::Headers headers;
  std::string body;
};

// A response whose body is read as it arrives. Destroying it ends the exchange (a stream still
// open is cancelled at the server).
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int StatusCode() const = 0;
  virtual const net::Headers& Headers() const = 0;
  // Fails once the call's context is done, and when the connection breaks.
  virtual net::BodyReader& Body() = 0;
};

// What the RPC client needs of an HTTP client. Do() returns once the response headers are in;
// the exchange ends when the call's context is cancelled or its deadline passes.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Result<std::unique_ptr<HttpResponse>> Do(const Context& ctx, HttpRequest request) = 0;
};

// The message of the resource_exhausted error a call or stream ends with when a response
// message (as sent, or once decompressed) is larger than read_max_bytes.
inline constexpr std::string_view kErrMessageTooLarge = "response message larger than limit";

struct ClientOptions {
  // Largest response message accepted (after decompression).
  size_t read_max_bytes = 256u << 20;
  // Request messages at least this large are gzip-compressed; 0 never compresses.
  size_t send_gzip_min_bytes = 0;
  // Extra headers sent with every call (after the protocol's own).
  net::Headers headers;
};

struct CallOptions {
  // Request headers of this call: a bearer token, "Last-Event-Id".
  net::Headers headers;
  // Filled with the response headers and trailers of a unary call when set.
  net::Headers* response_headers = nullptr;
  net::Headers* response_trailers = nullptr;
};

// A server stream as it is read, untyped. Messages come one at a time; the stream ends with the
// server's end-of-stream frame, whose error (if any) Receive returns and whose metadata becomes
// the trailers. A stream that stops without that frame, or inside a message, fails after the
// complete messages: it never reads as a clean end. One task reads and closes a stream; any task
// may cancel the call's context, which ends a Receive that is waiting.
class RawClientStream {
 public:
  RawClientStream(Context ctx, std::unique_ptr<HttpResponse> response, size_t read_max_bytes);
  ~RawClientStream();

  // True with the next message in `msg`; false at the clean end; the error of a failed stream
  // (the same error again on later calls).
  Result<bool> Receive(google::protobuf::Message& msg);
  const net::Headers& ResponseHeaders() const;
  // The end-of-stream metadata; complete once Receive has returned false or an error.
  const net::Headers& ResponseTrailers() const { return trailers_; }
  // Ends the exchange; a stream still open is cancelled.
  void Close();

 private:
  Result<bool> ReadEnd(std::string data, bool compressed);
  Error Failed(Error err);

  Context ctx_;
  std::unique_ptr<HttpResponse> response_;
  net::Headers headers_;
  net::Headers trailers_;
  size_t read_max_bytes_;
  bool gzip_ = false;
  std::unique_ptr<EnvelopeReader> frames_;
  std::optional<Error> final_error_;
  bool done_ = false;
};

template <typename T>
class ClientStream {
 public:
  explicit ClientStream(std::unique_ptr<RawClientStream> raw) : raw_(std::move(raw)) {}
  Result<bool> Receive(T& msg) { return raw_->Receive(msg); }
  const net::Headers& ResponseHeaders() const { return raw_->ResponseHeaders(); }
  const net::Headers& ResponseTrailers() const { return raw_->ResponseTrailers(); }
  void Close() { raw_->Close(); }

 private:
  std::unique_ptr<RawClientStream> raw_;
};

// The procedures of one server: the base URL and the transport. Thread-safe.
class ClientConn {
 public:
  ClientConn(std::shared_ptr<HttpTransport> http, std::string_view base_url,
             ClientOptions options);

  // The URL of a procedure path: the base URL without its trailing "/" characters, then the path.
  std::string ProcedureUrl(std::string_view procedure) const {
    return base_url_ + std::string(procedure);
  }

  Status CallUnary(const Context& ctx, std::string_view procedure,
                   const google::protobuf::Message& request, google::protobuf::Message& response,
                   const CallOptions& options) const;
  Result<std::unique_ptr<RawClientStream>> CallServerStream(
      const Context& ctx, std::string_view procedure, const google::protobuf::Message& request,
      const CallOptions& options) const;

 private:
  Result<HttpRequest> NewRequest(const Context& ctx, std::string_view procedure,
                                 const google::protobuf::Message& request, bool stream,
                                 const CallOptions& options) const;

  std::shared_ptr<HttpTransport> http_;
  std::string base_url_;
  ClientOptions options_;
};

// The error of a failed exchange: the context's error as canceled or deadline_exceeded when the
// context ended it, else unavailable with the transport's text.
Error TransportError(const Context& ctx, const Error& err);

}  // namespace corvalt::rpc
