/*
 * Turns a JSON array of rectangles into integer positions, multiplying each coordinate by that
 * rectangle's own scale factor. Convert parses and checks the shapes, and Number reads the
 * individual fields. The first bad value fails the whole call, so no partial list is returned.
 */
#include "corvalt-agent/internal/highlight/highlight.h"

#include <cmath>

#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::agent::highlight {
namespace {

Result<double> Number(const nlohmann::json& rect, const char* key) {
  auto it = rect.find(key);
  // An absent key and an explicit null both read as zero, so neither is an error.
  if (it == rect.end() || it->is_null()) return 0.0;
  if (!it->is_number()) {
    return Failf(
        "unmarshal highlightRects: json: cannot unmarshal {} into field {} of type "
        "float64",
        it->type_name(), key);
  }
  return it->get<double>();
}

}  // namespace

Result<std::vector<ElementPosition>> Convert(std::string_view json_text) {
  // The bounded reader: the runner's text nests no deeper than any outside JSON may.
  auto parsed = json::Parse(json_text);
  if (!parsed) return Failf("unmarshal highlightRects: {}", parsed.error().Message());
  nlohmann::json doc = std::move(*parsed);
  std::vector<ElementPosition> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) {
    return Failf(
        "unmarshal highlightRects: json: cannot unmarshal {} into value of type "
        "[]highlightRect",
        doc.type_name());
  }
  for (const auto& rect : doc) {
    if (rect.is_null()) {
      // A null entry still takes a slot, keeping output indexes aligned with the input.
      out.push_back({});
      continue;
    }
    // Without this check, find on a non-object would match nothing and yield a zero rectangle.
    if (!rect.is_object()) {
      return Failf(
          "unmarshal highlightRects: json: cannot unmarshal {} into value of type "
          "highlightRect",
          rect.type_name());
    }
    double v[5];
    const char* keys[5] = {"x", "y", "w", "h", "dsf"};
    for (int i = 0; i < 5; ++i) {
      auto n = Number(rect, keys[i]);
      if (!n) return Fail(n.error());
      v[i] = *n;
    }
    // A missing, null or zero dsf means unscaled; with dsf 1.5, an x of 10.5 becomes 15.75 and is
    // stored as 16.
    double scale = v[4] == 0 ? 1 : v[4];
    // std::llround rounds halves away from zero.
    out.push_back({std::llround(v[0] * scale), std::llround(v[1] * scale),
                   std::llround(v[2] * scale), std::llround(v[3] * scale)});
  }
  return out;
}

}  // namespace corvalt::agent::highlight
