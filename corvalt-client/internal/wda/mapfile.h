// The small JSON maps the WebDriverAgent support keeps per device in the data directory: read
// once when loaded (anything unreadable counts as empty) and rewritten whole on each change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/base/error.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::client::wda {

// The file's JSON object, or nothing when it is missing, unreadable, too large or not an object.
std::optional<nlohmann::json> LoadObject(const std::filesystem::path& path);

// Writes `json` (one compact JSON document) with two-space indentation: the folder is created
// (0755), the text goes to "<path>.tmp" (0600) and that is renamed over `path`.
Status WriteIndented(const std::filesystem::path& path, const std::string& json);

}  // namespace corvalt::client::wda
