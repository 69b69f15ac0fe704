// Spans of time: written as text ("30s", "1m30s", "250ms", "1.5h"), converted between units and
// held to the range a wait may have without overflowing the clocks' counts.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/base/error.h"

namespace corvalt {

using Duration = std::chrono::nanoseconds;

// Parses a sequence of decimal numbers, each with an optional fraction and a unit ("ns", "us",
// "µs", "ms", "s", "m", "h"), with an optional leading sign. "0" alone needs no unit.
Result<Duration> ParseDuration(std::string_view text);

// Seconds with a fraction, as logs and JSON documents write spans of time.
double ToSeconds(Duration d);

// `d` in the units of `To`, held at To's least or greatest value where the exact one does not
// fit. A plain duration_cast overflows there: undefined, and in practice a huge time-out wraps
// into a negative one.
template <typename To, typename Rep, typename Period>
constexpr To SaturatingCast(std::chrono::duration<Rep, Period> d) {
  static_assert(std::is_integral_v<Rep> && std::is_signed_v<Rep> &&
                std::is_integral_v<typename To::rep> && std::is_signed_v<typename To::rep>);
  using Ratio = std::ratio_divide<Period, typename To::period>;
  intmax_t n = 0;
  if (__builtin_mul_overflow(static_cast<intmax_t>(d.count()), Ratio::num, &n)) {
    return d.count() < 0 ? To::min() : To::max();
  }
  n /= Ratio::den;
  if (n > static_cast<intmax_t>(To::max().count())) return To::max();
  if (n < static_cast<intmax_t>(To::min().count())) return To::min();
  return To(static_cast<typename To::rep>(n));
}

// The longest wait, time-out or deadline distance the programs arm on a clock. Spans that come
// from outside (headers, payloads, settings, the web application's replies) are held to it:
// longer has no practical meaning, and a deadline this far ahead leaves the clocks' 64-bit
// nanosecond count (about 292 years from its epoch) room for more arithmetic.
inline constexpr Duration kMaxWait = std::chrono::hours(24 * 365 * 100);

// A wait of `d` as a Duration within [0, kMaxWait]: a negative one is none, a longer one the
// longest, whatever its unit and count.
template <typename Rep, typename Period>
constexpr Duration ClampWait(std::chrono::duration<Rep, Period> d) {
  return std::clamp(SaturatingCast<Duration>(d), Duration::zero(), kMaxWait);
}

}  // namespace corvalt
