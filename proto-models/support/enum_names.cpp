/*
 * Looks up enumeration values through their descriptor in both directions; a miss gives decimal
 * text for a number and nullopt for a name.
 */
#include "proto-models/support/enum_names.h"

#include <google/protobuf/descriptor.h>

namespace corvalt::wire {

std::string EnumName(const google::protobuf::EnumDescriptor& type, int number) {
  if (const auto* value = type.FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

std::optional<int> EnumNumber(const google::protobuf::EnumDescriptor& type, std::string_view name) {
  if (const auto* value = type.FindValueByName(std::string(name))) return value->number();
  return std::nullopt;
}

}  // namespace corvalt::wire
