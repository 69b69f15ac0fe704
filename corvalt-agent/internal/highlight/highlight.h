// Highlight rectangles that the runner reports for the elements a step touched, converted into
// the element positions of a step-result row (scaled by the device scale factor).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"

namespace corvalt::agent::highlight {

struct ElementPosition {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const ElementPosition&, const ElementPosition&) = default;
};

// Decodes a JSON list of {x, y, w, h, scrollX, scrollY, dsf}; each value is scaled by `dsf` (1
// when 0 or absent) and rounded half away from zero. Error "unmarshal highlightRects: ...".
Result<std::vector<ElementPosition>> Convert(std::string_view json_text);

}  // namespace corvalt::agent::highlight
