/*
 * Turns protobuf messages into bytes and back in binary or JSON form, with failures reported as an
 * error that names the message type. Marshal and Unmarshal branch on the same Codec value, so both
 * ends of an exchange have to use the same one.
 */
#include "foundation/rpc/codec.h"

#include <google/protobuf/util/json_util.h>

namespace corvalt::rpc {

std::string_view CodecName(Codec codec) { return codec == Codec::kJson ? "json" : "proto"; }

Result<std::string> Marshal(Codec codec, const google::protobuf::Message& msg) {
  std::string out;
  if (codec == Codec::kProto) {
    if (!msg.SerializeToString(&out)) {
      return Failf("marshal {}: serialization failed", msg.GetTypeName());
    }
    return out;
  }
  // With the default print options a field without presence is left out when it holds its default,
  // such as an int32 of 0.
  google::protobuf::util::JsonPrintOptions opts;
  auto st = google::protobuf::util::MessageToJsonString(msg, &out, opts);
  if (!st.ok()) return Failf("marshal {} as JSON: {}", msg.GetTypeName(), st.ToString());
  return out;
}

Status Unmarshal(Codec codec, std::string_view data, google::protobuf::Message& msg) {
  msg.Clear();
  if (codec == Codec::kProto) {
    if (!msg.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
      return Failf("unmarshal into {}: invalid wire format", msg.GetTypeName());
    }
    return Ok();
  }
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto st = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(data.data(), data.size()), &msg, opts);
  if (!st.ok()) return Failf("unmarshal into {}: {}", msg.GetTypeName(), st.ToString());
  return Ok();
}

}  // namespace corvalt::rpc
