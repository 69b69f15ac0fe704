/*
 * Maps RPC status codes to and from their names, their numbers and HTTP statuses. The enum value
 * is the index into the name table, so lookups by name and by number share that one order. The two
 * HTTP mappings are separate tables and not inverses: kInvalidArgument goes out as 400, while a
 * bare 400 comes back as kInternal.
 */
#include "foundation/rpc/code.h"

#include <array>

namespace corvalt::rpc {

namespace {

// The position of a name is its code's number, so a new code needs its entry at the matching
// index; kNames[5] is "not_found" for kNotFound.
constexpr std::array<std::string_view, 17> kNames = {
    "ok",
    "canceled",
    "unknown",
    "invalid_argument",
    "deadline_exceeded",
    "not_found",
    "already_exists",
    "permission_denied",
    "resource_exhausted",
    "failed_precondition",
    "aborted",
    "out_of_range",
    "unimplemented",
    "internal",
    "unavailable",
    "data_loss",
    "unauthenticated",
};

}  // namespace

std::string_view CodeName(Code code) {
  // A negative value turns into a huge size_t here, so the one upper-bound test covers both ends.
  auto n = static_cast<size_t>(code);
  if (n < kNames.size()) return kNames[n];
  return "unknown";
}

std::optional<Code> CodeFromName(std::string_view name) {
  // "ok" is no error code on the wire.
  for (size_t i = 1; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Code>(i);
  }
  return std::nullopt;
}

Code CodeFromNumber(int number) {
  if (number < 0 || number >= static_cast<int>(kNames.size())) return Code::kUnknown;
  return static_cast<Code>(number);
}

int HttpStatusFromCode(Code code) {
  switch (code) {
    case Code::kOk: return 200;
    case Code::kCanceled: return 499;
    case Code::kUnknown: return 500;
    case Code::kInvalidArgument: return 400;
    case Code::kDeadlineExceeded: return 504;
    case Code::kNotFound: return 404;
    case Code::kAlreadyExists: return 409;
    case Code::kPermissionDenied: return 403;
    case Code::kResourceExhausted: return 429;
    case Code::kFailedPrecondition: return 400;
    case Code::kAborted: return 409;
    case Code::kOutOfRange: return 400;
    case Code::kUnimplemented: return 501;
    case Code::kInternal: return 500;
    case Code::kUnavailable: return 503;
    case Code::kDataLoss: return 500;
    case Code::kUnauthenticated: return 401;
  }
  return 500;
}

Code CodeFromHttpStatus(int status) {
  switch (status) {
    case 400: return Code::kInternal;
    case 401: return Code::kUnauthenticated;
    case 403: return Code::kPermissionDenied;
    case 404: return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return Code::kUnavailable;
    default: return Code::kUnknown;
  }
}

}  // namespace corvalt::rpc
