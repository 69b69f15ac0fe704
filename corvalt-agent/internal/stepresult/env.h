// The two outside sources that rendering needs, injected so that a whole document can be
// produced without the system clock or the random source (tests and golden documents).
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace corvalt::agent::stepresult {

struct Env {
  // A new row identity: a random version-4 UUID in text form.
  std::function<std::string()> new_uuid;
  // The current time, for rows that no runner event times.
  std::function<std::chrono::system_clock::time_point()> now;

  // Random UUIDs and the system clock.
  static Env System();
};

}  // namespace corvalt::agent::stepresult
