
/*
 * Parses one line of a sidecar's output as JSON and returns the port it announces, or nullopt,
 * without an exception, for text that is no such announcement.
 */
#include "foundation/base/strings.h"
#include "foundation/json/nlohmann.h"
#include "foundation/json/number.h"
#include "foundation/sidecar/sidecar.h"

namespace corvalt::sidecar {

std::optional<int> ParseListeningLine(std::string_view line) {
  auto v = nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  // Keys match in any letter case; of several that match, the last one counts.
  const nlohmann::ordered_json* event = nullptr;
  const nlohmann::ordered_json* port = nullptr;
  // ordered_json keeps the keys in the order of the text, so {"port":1,"PORT":2} gives 2; a sorted
  // object would visit "PORT" first and give 1.
  for (const auto& [key, value] : v.items()) {
    std::string k = ToLower(key);
    if (k == "event") event = &value;
    if (k == "port") port = &value;
  }
  if (event == nullptr || port == nullptr || !event->is_string() || *event != "listening") {
    return std::nullopt;
  }
  auto p = json::ReadInt(*port, {.min = 1, .max = 65535});
  if (!p) return std::nullopt;
  return static_cast<int>(*p);
}

}  // namespace corvalt::sidecar
