// RPC status codes shared by the Connect, gRPC and gRPC-Web protocols, with their names and the
// HTTP status mappings that the Connect protocol defines.
#pragma once

#include <optional>
#include <string_view>

namespace corvalt::rpc {

// Numbered as in gRPC; 0 ("ok") never names an error.
enum class Code {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "invalid_argument", "unimplemented", ...; "ok" for kOk.
std::string_view CodeName(Code code);
// The code of a Connect name; nullopt for a name that is not one.
std::optional<Code> CodeFromName(std::string_view name);
// The code of a gRPC number; numbers outside 0..16 are kUnknown.
Code CodeFromNumber(int number);

// The HTTP status of a Connect unary error with this code (400, 404, 501, ...).
int HttpStatusFromCode(Code code);
// The code a client assumes for an HTTP error that carries no RPC error of its own (the gRPC
// mapping: 400 internal, 401 unauthenticated, 403 permission_denied, 404 unimplemented,
// 429/502/503/504 unavailable, anything else unknown).
Code CodeFromHttpStatus(int status);

}  // namespace corvalt::rpc
