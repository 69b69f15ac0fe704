/*
 * Turns text such as "1m30s" into nanoseconds, and nanoseconds into fractional seconds. The parser
 * eats number and unit pairs from the front, sums them as a long double, and applies the sign once
 * at the end. Error texts quote the whole input, not the rest still to be read.
 */
#include "foundation/base/duration.h"

#include <cstdint>
#include <limits>

#include "foundation/base/strings.h"

namespace corvalt {

namespace {

struct Unit {
  std::string_view name;
  int64_t nanos;
};

// Microseconds have three spellings: plain "us", the micro sign and the Greek letter mu, the last
// two as UTF-8 bytes.
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},          {"\xC2\xB5s", 1000},        {"\xCE\xBCs", 1000},
    {"ms", 1000000},     {"s", 1000000000},     {"m", 60LL * 1000000000},  {"h", 3600LL * 1000000000},
};

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Failf("time: invalid duration {}", Quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" also pass, while "00" still needs a unit.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    // Digits on either side of the point are enough: ".5s" and "1.s" parse, a lone "." does not.
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    // The unit runs up to the next digit or point, so "1m30s" yields "m" and leaves "30s".
    std::string_view unit = s.substr(0, u);
    if (unit.empty()) return Failf("time: missing unit in duration {}", Quote(text));
    const Unit* found = nullptr;
    for (const auto& k : kUnits) {
      if (k.name == unit) found = &k;
    }
    if (found == nullptr) {
      return Failf("time: unknown unit {} in duration {}", Quote(unit), Quote(text));
    }
    total += value * found->nanos;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // Drops any fraction of a nanosecond: "1.5ns" gives 1.
  auto n = static_cast<int64_t>(total);
  return Duration(negative ? -n : n);
}

double ToSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace corvalt
