// Encoding and decoding of schema messages in the two forms that peers speak: the Protocol
// Buffers wire format and its canonical JSON mapping.
//
// The JSON form is the canonical mapping with our peers' expectations pinned down: field names
// in lower camel case ("session_id" is written "sessionId", either spelling is read), enumeration
// values by name (a number the schema does not list stays a number), fields without presence left
// out at their zero value, `optional` fields written whenever they are set (zero included).
// Readers ignore keys the schema does not declare, so a newer peer's additions do no harm; an
// enumeration name that the schema does not list is dropped the same way and leaves the field at
// its zero value.
//
// google.protobuf.Any values are resolved through the program's registry of generated types;
// corvalt_proto links every schema file so that all of them are there.
#pragma once

#include <string>
#include <string_view>

#include "foundation/base/error.h"

namespace google::protobuf {
class Message;
}

namespace corvalt::wire {

// Every decoding failure wraps this error (compare with Error::Is).
extern const Error kErrDecode;  // "decode message"

// The JSON form of `message`, compact.
Result<std::string> ToJson(const google::protobuf::Message& message);

// Replaces the content of `message` with the JSON document `json`. On failure `message` is
// left empty and the error names the message type and the cause.
Status FromJson(std::string_view json, google::protobuf::Message& message);

// Replaces the content of `message` with the wire-format bytes `data`. Fields the schema does
// not declare are kept and written out again on re-encoding. On failure `message` is left empty.
Status FromBinary(std::string_view data, google::protobuf::Message& message);

}  // namespace corvalt::wire
