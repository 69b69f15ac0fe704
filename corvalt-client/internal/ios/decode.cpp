#include "corvalt-client/internal/ios/decode.h"

#include "foundation/json/json.h"

namespace corvalt::client::ios {

Result<nlohmann::json> DecodeObject(std::string_view text) {
  auto j = json::Parse(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) {
    return Failf("json: cannot unmarshal {} into a record", json::TypeName(*j));
  }
  return std::move(*j);
}

Status StringField(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) {
    return Failf("json: cannot unmarshal {} into field {} of type string", json::TypeName(*it),
                 key);
  }
  out = it->get<std::string>();
  return Ok();
}

Status IntField(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return Failf("json: cannot unmarshal number into field {} of type int", key);
    }
    out = it->get<int64_t>();
    return Ok();
  }
  return Failf("json: cannot unmarshal {} into field {} of type int", json::TypeName(*it), key);
}

Result<ListenEvent> DecodeListenEvent(std::string_view line) {
  auto obj = DecodeObject(line);
  if (!obj) return Fail(obj.error());
  ListenEvent e;
  int64_t prop_id = 0;
  if (auto st = StringField(*obj, "MessageType", e.type); !st) return Fail(st.error());
  if (auto st = IntField(*obj, "DeviceID", e.device_id); !st) return Fail(st.error());
  if (auto it = obj->find("Properties"); it != obj->end() && !it->is_null()) {
    if (!it->is_object()) return Failf("json: cannot unmarshal Properties");
    if (auto st = IntField(*it, "DeviceID", prop_id); !st) return Fail(st.error());
    if (auto st = StringField(*it, "SerialNumber", e.serial); !st) return Fail(st.error());
  }
  if (e.device_id == 0) e.device_id = prop_id;
  return e;
}

}  // namespace corvalt::client::ios
