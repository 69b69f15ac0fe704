// The two message encodings: the Protocol Buffers wire format and the canonical JSON mapping
// (default lower-camel field names, enum value names, unknown fields ignored when reading).
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "foundation/base/error.h"

namespace corvalt::rpc {

enum class Codec { kProto, kJson };

std::string_view CodecName(Codec codec);  // "proto" or "json"

Result<std::string> Marshal(Codec codec, const google::protobuf::Message& msg);
// Fills `msg` (cleared first); the text is the error's cause.
Status Unmarshal(Codec codec, std::string_view data, google::protobuf::Message& msg);

}  // namespace corvalt::rpc
