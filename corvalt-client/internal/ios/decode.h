// Reading the tool's JSON replies the way a typed decoder does: other keys are ignored, a
// missing key leaves the field as it was, a value of the wrong kind is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/base/error.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::client::ios {

// One JSON object (through the foundation's bounded parser); anything else is an error.
Result<nlohmann::json> DecodeObject(std::string_view text);
Status StringField(const nlohmann::json& obj, const char* key, std::string& out);
// A JSON number without fraction that fits 64 bits.
Status IntField(const nlohmann::json& obj, const char* key, int64_t& out);

// One line of the tool's "listen" stream: a device attached or detached.
struct ListenEvent {
  std::string type;  // "MessageType"
  int64_t device_id = 0;
  std::string serial;
};
// An error when the line is not such a JSON object; the device id comes from "Properties" when
// the top level has none.
Result<ListenEvent> DecodeListenEvent(std::string_view line);

}  // namespace corvalt::client::ios
