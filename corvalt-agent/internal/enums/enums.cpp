/*
 * Sorts the platform's wire strings into the groups the agent branches on. A run's type goes
 * through ResolveApplicationType first and the result into the group checks, because "Unified"
 * itself belongs to no group. The checks are exact, case-sensitive lookups in small compile-time
 * arrays, so an empty or unknown string gives false.
 */
#include "corvalt-agent/internal/enums/enums.h"

#include <algorithm>
#include <array>

namespace corvalt::agent::enums {
namespace {

template <size_t N>
bool OneOf(std::string_view value, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

std::string_view ResolveApplicationType(std::string_view application_type,
                                        std::string_view resolved_app_type) {
  // The result is a view of one of the two arguments, so the caller's string must outlive it.
  if (application_type == ApplicationType::kUnified && !resolved_app_type.empty()) {
    return resolved_app_type;
  }
  return application_type;
}

bool IsMobileApplicationType(std::string_view type) {
  static constexpr std::array kMobile = {
      ApplicationType::kIOSWeb,        ApplicationType::kIOSNative,     ApplicationType::kIOSHybrid,
      ApplicationType::kAndroidNative, ApplicationType::kAndroidHybrid,
  };
  return OneOf(type, kMobile);
}

bool IsIOSApplicationType(std::string_view type) {
  static constexpr std::array kIOS = {
      ApplicationType::kIOSWeb,
      ApplicationType::kIOSNative,
      ApplicationType::kIOSHybrid,
  };
  return OneOf(type, kIOS);
}

bool IsExternal(std::string_view execution_lab_type) {
  static constexpr std::array kExternal = {
      ExecutionLabType::kBrowserStack,
      ExecutionLabType::kCorvaltLab,
      ExecutionLabType::kLambdaTest,
      ExecutionLabType::kSauceLabs,
  };
  return OneOf(execution_lab_type, kExternal);
}

}  // namespace corvalt::agent::enums
