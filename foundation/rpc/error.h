// RPC errors: an Error that carries a code, a message, details (google.protobuf.Any) and metadata.
// Handlers return them to choose what the caller sees; clients return them for failed calls and
// for streams that end with an error. Their text is "<code>: <message>" ("unimplemented:
// proto.AgentHomeService.getCertificate is not implemented"), or the code alone.
#pragma once

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/net/http.h"
#include "foundation/rpc/code.h"

namespace corvalt::rpc {

class RpcError final : public ErrorDetail {
 public:
  Code code = Code::kUnknown;
  std::string message;
  std::vector<google::protobuf::Any> details;
  // Headers (or trailers) that came with the error, or that a handler wants sent with it.
  net::Headers metadata;
};

// A new RPC error.
Error NewError(Code code, std::string message);
Error NewError(RpcError detail);
// The same error with one more detail packed as google.protobuf.Any.
Error WithDetail(const Error& err, const google::protobuf::Message& detail);
// The RPC error of `handler` for a procedure it does not implement: "<full name> is not
// implemented", where the full name is "<package>.<Service>.<method>".
Error Unimplemented(std::string_view full_method_name);

// The RPC error carried by `err`, or nullptr for a plain error.
const RpcError* AsRpcError(const Error& err);
// The code of `err`: its RPC code; kCanceled or kDeadlineExceeded for context errors; kUnknown
// for any other error.
Code CodeOf(const Error& err);
// The RPC view of any error: an RpcError as it is, any other error as CodeOf(err) with the
// error's text as its message.
RpcError ToRpcError(const Error& err);

}  // namespace corvalt::rpc
