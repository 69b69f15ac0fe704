// Reply and request helpers shared by the execution agent's HTTP handlers (the HTTP surface and
// the BT Runner callback handlers).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/base/error.h"
#include "foundation/json/json.h"
#include "foundation/net/http.h"

namespace corvalt::agent::httpx {

// True when the request's method is exactly `method`; otherwise answers 405 "method not allowed"
// (plain text) and returns false.
bool RequireMethod(net::ResponseWriter& w, const net::Request& req, std::string_view method);

// Answers `status` with "Content-Type" "application/json" and the value encoded the way Go's
// encoder does ("<", ">" and "&" escaped), followed by one line feed. `encode` writes one value.
void WriteJSON(net::ResponseWriter& w, int status,
               const std::function<void(json::Writer&)>& encode);
// The same for a parsed value (ordered_json keeps its member order).
void WriteJSON(net::ResponseWriter& w, int status, const nlohmann::ordered_json& value);

// Reads the request body up to `limit` bytes and returns the text of its first JSON value;
// anything after that value is ignored. The errors read like Go's decoder: "EOF" for an empty
// body, "unexpected EOF" for a cut-off value, "invalid character ..." otherwise.
Result<std::string> ReadFirstJSONValue(net::Request& req, size_t limit);
// The same on text already read.
Result<std::string_view> FirstJSONValue(std::string_view text);

}  // namespace corvalt::agent::httpx
