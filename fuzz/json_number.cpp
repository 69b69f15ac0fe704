// JSON from outside: the whole-number readers on any document, with bounds and the whole-float
// mode chosen by the input. A value accepted must lie within its bounds.
#include <limits>

#include "foundation/json/json.h"
#include "foundation/json/nlohmann.h"
#include "foundation/json/number.h"
#include "fuzz/input.h"

namespace {

using corvalt::json::IntBounds;

using corvalt::fuzz::Check;

template <typename J>
void ReadAll(const J& doc, const IntBounds& bounds) {
  auto v = corvalt::json::ReadInt(doc, bounds);
  if (v) Check(*v >= bounds.min && *v <= bounds.max);
  if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      auto m = corvalt::json::ReadIntMember(doc, it.key(), bounds);
      if (m && *m) Check(**m >= bounds.min && **m <= bounds.max);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvalt::fuzz::Input in(data, size);
  IntBounds bounds;
  uint8_t mode = in.Byte();
  bounds.whole_floats = (mode & 1) != 0;
  if (mode & 2) {
    bounds.min = 1;
    bounds.max = 65535;
  } else if (mode & 4) {
    bounds.min = std::numeric_limits<int32_t>::min();
    bounds.max = std::numeric_limits<int32_t>::max();
  }
  std::string_view text = in.Rest();
  if (auto doc = corvalt::json::Parse(text)) {
    ReadAll(*doc, bounds);
    if (auto arr = corvalt::json::ReadIntArray(*doc, bounds)) {
      for (int64_t v : *arr) Check(v >= bounds.min && v <= bounds.max);
    }
  }
  if (auto doc = corvalt::json::ParseOrdered(text)) ReadAll(*doc, bounds);
  return 0;
}
