// Small helpers used across the execution agent: ids from the system's cryptographic random
// source, a free loopback port, and the nullable-value helpers of the payload model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/base/error.h"

namespace corvalt::agent::util {

// A TCP port on 127.0.0.1 that was free a moment ago (free when returned, not reserved).
// Fails with "finding free port: ...".
Result<int> FindFreePort();

// 16 lower-case hexadecimal characters from 8 random bytes, high half of each byte first.
std::string GenerateRequestID();

// A random version-4 UUID in lower case ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx").
std::string GenerateUUID();

inline bool DerefBool(const std::optional<bool>& v) { return v.value_or(false); }
inline int64_t DerefInt64(const std::optional<int64_t>& v) { return v.value_or(0); }
inline std::optional<bool> MarkBool() { return true; }

}  // namespace corvalt::agent::util
