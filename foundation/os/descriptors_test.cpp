// A program raises its soft limit of open files to the hard one as it starts: descriptors past
// the soft limit it was started with can then be made.
#include "foundation/os/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

#include "testing/support/descriptor_limit.h"

namespace corvalt::os::descriptors_test {
namespace {

TEST(DescriptorLimit, RaiseTakesTheSoftLimitToTheHardOne) {
  auto start = CurrentDescriptorLimit();
  ASSERT_TRUE(start) << start.error().Message();
  const uint64_t hard = start->hard;
  if (hard < 256) GTEST_SKIP() << "the hard limit of open files is " << hard;
  struct Case {
    const char* name;
    uint64_t soft;
  };
  const Case cases[] = {
      {"the usual soft limit below the hard one", 64},
      {"at the hard one already", hard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvalt::testing::LowDescriptorLimit low(c.soft);
    auto raised = RaiseDescriptorLimit();
    ASSERT_TRUE(raised) << raised.error().Message();
    EXPECT_EQ(raised->soft, hard);
    EXPECT_EQ(raised->hard, hard);
    auto now = CurrentDescriptorLimit();
    ASSERT_TRUE(now) << now.error().Message();
    EXPECT_EQ(now->soft, hard);
    EXPECT_EQ(now->hard, hard);
    // A number past the low limit is there for the taking.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    const int past = ::fcntl(null, F_DUPFD_CLOEXEC, 200);
    EXPECT_GE(past, 200);
    if (past >= 0) ::close(past);
    ::close(null);
  }
}

}  // namespace
}  // namespace corvalt::os::descriptors_test
