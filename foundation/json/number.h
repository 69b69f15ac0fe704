// Whole numbers read from outside JSON (request bodies, peers' replies, pushed settings). Every
// integer taken from such a document goes through this one reader, so that none wraps, truncates
// or overflows on the way in: nlohmann's get<int64_t>() turns 1e300 into INT64_MIN, 5.7 into 5
// and 18446744073709551615 into -1 without a word.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/error.h"

namespace corvalt::json {

struct IntBounds {
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
  // Also take a number written with a fraction or an exponent when its value is whole ("5.0",
  // "1e3"), for peers that keep every number as a double. Off, only integer text is an integer,
  // as for Go's decoder reading an int64.
  bool whole_floats = false;
};

// The value of `v` when it is a whole number within `bounds`. Errors name the value (cut short):
// "json: cannot read number 5.7 as an integer", "json: cannot read string \"5\" as an integer",
// "json: number 1e+300 is out of range" (outside int64), "json: number 70000 is out of range
// [1, 65535]" (outside the bounds).
Result<int64_t> ReadInt(const nlohmann::json& v, IntBounds bounds = {});
Result<int64_t> ReadInt(const nlohmann::ordered_json& v, IntBounds bounds = {});

// The member `key` of the object `obj`: nothing when `obj` is not an object or the member is
// absent or null. Errors carry the key ("json: port: number 70000 is out of range [1, 65535]").
Result<std::optional<int64_t>> ReadIntMember(const nlohmann::json& obj, std::string_view key,
                                             IntBounds bounds = {});
Result<std::optional<int64_t>> ReadIntMember(const nlohmann::ordered_json& obj,
                                             std::string_view key, IntBounds bounds = {});

// Every element of the array `v` ("null" reads as none); the first element that is not a whole
// number within `bounds` fails the whole array ("json: [1]: cannot read number 5.7 as an
// integer").
Result<std::vector<int64_t>> ReadIntArray(const nlohmann::json& v, IntBounds bounds = {});

}  // namespace corvalt::json
