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

}  // namespace corvalt::client::ios
