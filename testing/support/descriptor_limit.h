// The soft limit of open files of the test process lowered for the length of a test, so that a
// listener's use of descriptors meets the limit at a size a test can reach. Descriptors open
// already, whatever their number, stay usable; only new ones must fit below the limit.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace corvalt::testing {

class LowDescriptorLimit {
 public:
  explicit LowDescriptorLimit(uint64_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before_), 0) << std::strerror(errno);
    rlimit low = before_;
    low.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0) << std::strerror(errno);
  }
  ~LowDescriptorLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &before_), 0); }
  LowDescriptorLimit(const LowDescriptorLimit&) = delete;
  LowDescriptorLimit& operator=(const LowDescriptorLimit&) = delete;

  // The limits the test began with.
  const rlimit& Before() const { return before_; }

 private:
  rlimit before_{};
};

}  // namespace corvalt::testing
