/*
 * Builds RPC errors as ordinary Error values with an RpcError attached, and reads that detail
 * back. ToRpcError is the meeting point: it returns a copy of the attached detail or makes one
 * from the error's code and text, and WithDetail extends that copy.
 */
#include "foundation/rpc/error.h"

#include <fmt/format.h>

namespace corvalt::rpc {

namespace {

std::string ErrorText(const RpcError& e) {
  if (e.message.empty()) return std::string(CodeName(e.code));
  return fmt::format("{}: {}", CodeName(e.code), e.message);
}

}  // namespace

Error NewError(Code code, std::string message) {
  RpcError e;
  e.code = code;
  e.message = std::move(message);
  return NewError(std::move(e));
}

Error NewError(RpcError detail) {
  // The text is built first because the next line moves from detail.
  std::string text = ErrorText(detail);
  return Error::New(std::move(text), std::make_shared<const RpcError>(std::move(detail)));
}

Error WithDetail(const Error& err, const google::protobuf::Message& detail) {
  RpcError e = ToRpcError(err);
  e.details.emplace_back().PackFrom(detail);
  return NewError(std::move(e));
}

Error Unimplemented(std::string_view full_method_name) {
  return NewError(Code::kUnimplemented, fmt::format("{} is not implemented", full_method_name));
}

const RpcError* AsRpcError(const Error& err) { return err.As<RpcError>(); }

Code CodeOf(const Error& err) {
  // An attached RPC code wins over context errors, so it is tested first.
  if (const auto* e = AsRpcError(err)) return e->code;
  if (err.Is(kErrDeadlineExceeded)) return Code::kDeadlineExceeded;
  if (err.Is(kErrCanceled)) return Code::kCanceled;
  return Code::kUnknown;
}

RpcError ToRpcError(const Error& err) {
  if (const auto* e = AsRpcError(err)) {
    // A wrapped RPC error keeps its code and details; the wrapping context is for logs only.
    return *e;
  }
  RpcError out;
  out.code = CodeOf(err);
  out.message = err.Message();
  return out;
}

}  // namespace corvalt::rpc
