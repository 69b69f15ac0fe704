#include "corvalt-client/internal/mode/mode.h"

#include <string>

#include "foundation/base/strings.h"

namespace corvalt::client::mode {

std::string_view Mode::String() const {
  switch (value_) {
    case kGo:
      return "go";
    case kBoth:
      return "both";
    case kJava:
      break;
  }
  return "java";
}

Result<Mode> Parse(std::string_view raw) {
  const std::string text = ToLower(TrimSpace(raw));
  if (text == "java") return Mode(Mode::kJava);
  if (text == "go") return Mode(Mode::kGo);
  if (text == "both") return Mode(Mode::kBoth);
  return Failf("invalid execution mode {} (want java, go, or both)", Quote(raw));
}

}  // namespace corvalt::client::mode
