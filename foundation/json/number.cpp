/*
 * Turns one nlohmann value into an int64_t or an error, with the same result for json and
 * ordered_json because both overloads forward to shared templates. ReadIntOf chooses a path by how
 * the number is stored, makes sure it fits int64_t, and leaves the caller's range to Bounded as
 * the last step. The member and array readers run ReadIntOf on each value and put the key or index
 * into its error.
 */
#include "foundation/json/nlohmann.h"
#include "foundation/json/number.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace corvalt::json {

namespace {

// Counts bytes of the dumped text, including a string's quotes; the "..." comes on top, so a cut
// value takes 43.
constexpr size_t kMaxShown = 40;

template <class J>
std::string Shown(const J& v) {
  std::string text = v.dump();
  if (text.size() > kMaxShown) text = text.substr(0, kMaxShown) + "...";
  return text;
}

template <class J>
Error NotAnInteger(const J& v) {
  const char* kind = v.is_number()    ? "number"
                     : v.is_string()  ? "string"
                     : v.is_boolean() ? "bool"
                     : v.is_array()   ? "array"
                     : v.is_object()  ? "object"
                                      : "null";
  return Error::New(fmt::format("json: cannot read {} {} as an integer", kind, Shown(v)));
}

template <class J>
Result<int64_t> Bounded(const J& v, int64_t n, const IntBounds& b) {
  if (n < b.min || n > b.max) {
    return Failf("json: number {} is out of range [{}, {}]", Shown(v), b.min, b.max);
  }
  return n;
}

template <class J>
Result<int64_t> ReadIntOf(const J& v, const IntBounds& b) {
  // Must come before the is_number_integer() test, which is also true for unsigned values: there
  // get<int64_t>() would wrap 18446744073709551615 to -1.
  if (v.is_number_unsigned()) {
    const auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Failf("json: number {} is out of range", Shown(v));
    }
    return Bounded(v, static_cast<int64_t>(u), b);
  }
  if (v.is_number_integer()) return Bounded(v, v.template get<int64_t>(), b);
  if (v.is_number_float() && b.whole_floats) {
    const double d = v.template get<double>();
    // Infinity equals its own trunc(), so it needs the isfinite() test; 5.7 fails because trunc()
    // gives 5.
    if (!std::isfinite(d) || std::trunc(d) != d) return Fail(NotAnInteger(v));
    // 2^63 is exactly representable; every double below it in magnitude converts exactly.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return Failf("json: number {} is out of range", Shown(v));
    }
    // Casting a double outside int64_t is undefined behaviour, so the range check has to precede
    // this line.
    return Bounded(v, static_cast<int64_t>(d), b);
  }
  return Fail(NotAnInteger(v));
}

template <class J>
Result<std::optional<int64_t>> ReadIntMemberOf(const J& obj, std::string_view key,
                                               const IntBounds& b) {
  if (!obj.is_object()) return std::optional<int64_t>();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<int64_t>();
  auto n = ReadIntOf(*it, b);
  if (!n) {
    std::string msg = n.error().Message();
    // Drops the inner prefix so that "json: " appears once, ahead of the key.
    if (msg.rfind("json: ", 0) == 0) msg = msg.substr(6);
    return Failf("json: {}: {}", key, msg);
  }
  return std::optional<int64_t>(*n);
}

}  // namespace

Result<int64_t> ReadInt(const nlohmann::json& v, IntBounds bounds) { return ReadIntOf(v, bounds); }
Result<int64_t> ReadInt(const nlohmann::ordered_json& v, IntBounds bounds) {
  return ReadIntOf(v, bounds);
}

Result<std::optional<int64_t>> ReadIntMember(const nlohmann::json& obj, std::string_view key,
                                             IntBounds bounds) {
  return ReadIntMemberOf(obj, key, bounds);
}
Result<std::optional<int64_t>> ReadIntMember(const nlohmann::ordered_json& obj,
                                             std::string_view key, IntBounds bounds) {
  return ReadIntMemberOf(obj, key, bounds);
}

Result<std::vector<int64_t>> ReadIntArray(const nlohmann::json& v, IntBounds bounds) {
  std::vector<int64_t> out;
  // Null is not an array to is_array(), so it has to be handled first.
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(Error::New("json: cannot read " + Shown(v) + " as an array"));
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    auto n = ReadIntOf(v[i], bounds);
    if (!n) {
      std::string msg = n.error().Message();
      if (msg.rfind("json: ", 0) == 0) msg = msg.substr(6);
      return Failf("json: [{}]: {}", i, msg);
    }
    out.push_back(*n);
  }
  return out;
}

}  // namespace corvalt::json
