// Small text helpers used across components.
#pragma once

#include <string>
#include <string_view>

namespace corvalt {

// Quotes `s` as a double-quoted literal with backslash escapes (the "%q" form of error texts).
std::string Quote(std::string_view s);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string_view TrimSpace(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

// "&", "<", ">", '"' and "'" as character references, for text put into HTML.
std::string HTMLEscape(std::string_view text);

}  // namespace corvalt
