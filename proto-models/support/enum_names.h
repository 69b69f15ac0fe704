// Name <-> number lookups for the schema's enumerations.
//
// Our enumerations are open: a number that this build's schema does not list survives decoding
// (a newer peer may send it), so every lookup must cope with it. Protobuf's own C++ name lookup
// answers "" for such a number; logs and documents need something readable and stable instead,
// so EnumName answers the decimal number ("2" for the missing ResultConstant value).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/generated_enum_reflection.h>

namespace corvalt::wire {

// The value name of `number` in `type`, or the number in decimal when `type` lists no such value.
std::string EnumName(const google::protobuf::EnumDescriptor& type, int number);

template <typename E>
std::string EnumName(E value) {
  return EnumName(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The number of the value named exactly `name` (letter case counts), or nullopt.
std::optional<int> EnumNumber(const google::protobuf::EnumDescriptor& type, std::string_view name);

template <typename E>
std::optional<E> EnumFromName(std::string_view name) {
  auto number = EnumNumber(*google::protobuf::GetEnumDescriptor<E>(), name);
  if (!number) return std::nullopt;
  return static_cast<E>(*number);
}

}  // namespace corvalt::wire
