/*
 * Turns schema messages into compact JSON and fills them from JSON text or wire bytes, reporting
 * failures as values. Both readers fail the same way: they empty the target, then wrap one shared
 * sentinel in an error that names the message type, the form and the cause, so callers can match
 * it with Is. An encoding failure does not carry that sentinel.
 */
#include "proto-models/support/codec.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <fmt/format.h>

#include <climits>

namespace corvalt::wire {

const Error kErrDecode = Error::New("decode message");

namespace {

std::string_view View(google::protobuf::StringPiece s) { return {s.data(), s.size()}; }

Error DecodeError(const google::protobuf::Message& message, std::string_view form,
                  std::string_view cause) {
  return Error::WrapWithMessage(
      kErrDecode, fmt::format("decode {} from {}: {}", message.GetTypeName(), form, cause));
}

}  // namespace

Result<std::string> ToJson(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = false;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = false;
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(message, &out, options);
  if (!status.ok()) {
    return Failf("encode {} as JSON: {}", message.GetTypeName(), View(status.message()));
  }
  return out;
}

Status FromJson(std::string_view json, google::protobuf::Message& message) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  options.case_insensitive_enum_parsing = false;
  message.Clear();
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), &message, options);
  if (!status.ok()) {
    // A failed parse may already have set some fields. The type name used in the error belongs to
    // the type, so it survives the clearing.
    message.Clear();
    return Fail(DecodeError(message, "JSON", View(status.message())));
  }
  return Ok();
}

// The size test must come first: ParseFromArray takes an int, and 2147483648 bytes would narrow to
// a negative length.
Status FromBinary(std::string_view data, google::protobuf::Message& message) {
  // The runtime counts sizes in int; anything larger is no message it could have written.
  if (data.size() > static_cast<size_t>(INT_MAX) ||
      !message.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    message.Clear();
    return Fail(DecodeError(message, "wire format", "invalid encoding"));
  }
  return Ok();
}

}  // namespace corvalt::wire
