// The web application's auto-heal context of a recorded element, read by the healing callbacks:
// the recorder's screenshots, earlier heals and, for unified applications, the element as the
// other native platform recorded it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/error.h"
#include "foundation/json/nlohmann.h"

namespace corvalt::agent::autoheal {

struct AutoHealContext {
  std::string page_screenshot, element_screenshot;
  nlohmann::json previous = nlohmann::json::array();
  struct Locator {
    std::string app_type, locator_type, value;
  };
  struct Screenshot {
    std::string app_type, page_url, element_url;
  };
  bool has_unified = false;
  std::vector<Locator> primary_locators;
  std::vector<Screenshot> screenshots;
};

// Reads the reply of the auto-heal context read; members of the wrong type fail.
Status DecodeAutoHealContext(std::string_view body, AutoHealContext& out);

// The other native platform's locators and (when the own platform has none) screenshots, for
// "IOSNative" and "AndroidNative"; nullopt for other types or when the context holds nothing.
std::optional<nlohmann::json> BuildOtherPlatformContext(const AutoHealContext& ahc,
                                                        const std::string& own);

}  // namespace corvalt::agent::autoheal
