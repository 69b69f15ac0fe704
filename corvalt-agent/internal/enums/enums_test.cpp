/*
 * Pins the group checks and the resolving of "Unified", with string literals in place of the
 * constants, so a changed wire value fails here too.
 */
#include "corvalt-agent/internal/enums/enums.h"

#include <gtest/gtest.h>

namespace corvalt::agent::enums {
namespace {

TEST(ExecutionLabTypeTest, ExternalLabsOnly) {
  EXPECT_TRUE(IsExternal("BrowserStack"));
  EXPECT_TRUE(IsExternal("CorvaltLab"));
  EXPECT_TRUE(IsExternal("LambdaTest"));
  EXPECT_TRUE(IsExternal("SauceLabs"));
  EXPECT_FALSE(IsExternal("Hybrid"));
  EXPECT_FALSE(IsExternal(""));
  EXPECT_FALSE(IsExternal("browserstack"));  // comparisons are case-sensitive
}

// The third line shows that a resolved type is ignored unless the run is "Unified"; the last one
// feeds an unresolved "Unified" into the mobile check.
TEST(ApplicationTypeTest, UnifiedDefersToResolvedTypeUnlessEmpty) {
  EXPECT_EQ(ResolveApplicationType("Unified", "IOSNative"), "IOSNative");
  EXPECT_EQ(ResolveApplicationType("Unified", ""), "Unified");
  EXPECT_EQ(ResolveApplicationType("AndroidNative", "IOSNative"), "AndroidNative");
  EXPECT_FALSE(IsMobileApplicationType(ResolveApplicationType("Unified", "")));
}

// The iOS types must be in both groups and the Android ones in the mobile group alone; "iosnative"
// differs from a member by case only.
TEST(ApplicationTypeTest, MobileAndIOSGroups) {
  for (auto t : {"IOSWeb", "IOSNative", "IOSHybrid"}) {
    EXPECT_TRUE(IsMobileApplicationType(t)) << t;
    EXPECT_TRUE(IsIOSApplicationType(t)) << t;
  }
  for (auto t : {"AndroidNative", "AndroidHybrid"}) {
    EXPECT_TRUE(IsMobileApplicationType(t)) << t;
    EXPECT_FALSE(IsIOSApplicationType(t)) << t;
  }
  for (auto t : {"WebApplication", "MobileWeb", "Rest", "Unified", "iosnative"}) {
    EXPECT_FALSE(IsMobileApplicationType(t)) << t;
    EXPECT_FALSE(IsIOSApplicationType(t)) << t;
  }
}

}  // namespace
}  // namespace corvalt::agent::enums
