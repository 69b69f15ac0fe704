#include "foundation/os/host.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace corvalt::os {
namespace {

TEST(HostnameTest, MatchesKernelName) {
  auto name = Hostname();
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_FALSE(name->empty());
  std::ifstream kernel("/proc/sys/kernel/hostname");
  std::string want;
  if (std::getline(kernel, want)) {
    EXPECT_EQ(*name, want);
  }
}

}  // namespace
}  // namespace corvalt::os
