// Spans of time written as text ("30s", "1m30s", "250ms", "1.5h").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "foundation/base/error.h"

namespace corvalt {

using Duration = std::chrono::nanoseconds;

// Parses a sequence of decimal numbers, each with an optional fraction and a unit ("ns", "us",
// "µs", "ms", "s", "m", "h"), with an optional leading sign. "0" alone needs no unit.
Result<Duration> ParseDuration(std::string_view text);

// Seconds with a fraction, as logs and JSON documents write spans of time.
double ToSeconds(Duration d);

}  // namespace corvalt
