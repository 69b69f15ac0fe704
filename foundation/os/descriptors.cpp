#include "foundation/os/descriptors.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "foundation/os/reason.h"

namespace corvalt::os {

namespace {

// No soft limit below a hard one is infinite, so this tells "never raised".
constexpr uint64_t kNeverRaised = std::numeric_limits<uint64_t>::max();

// The soft limit in force before the first raise: the process's, like the limit itself.
std::atomic<uint64_t>& SoftLimitBeforeRaise() {
  static std::atomic<uint64_t> soft{kNeverRaised};
  return soft;
}

}  // namespace

Result<DescriptorLimit> CurrentDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    return Failf("read the limit of open files: {}", Reason(errno));
  }
  return DescriptorLimit{.soft = files.rlim_cur, .hard = files.rlim_max};
}

Result<DescriptorLimit> RaiseDescriptorLimit() {
  auto now = CurrentDescriptorLimit();
  if (!now || now->soft >= now->hard) return now;
  const rlimit raised{.rlim_cur = now->hard, .rlim_max = now->hard};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return Failf("raise the limit of open files from {} to {}: {}", now->soft, now->hard,
                 Reason(errno));
  }
  // Only the first raise tells what we were started with; a later one finds what somebody set
  // in between.
  uint64_t never = kNeverRaised;
  SoftLimitBeforeRaise().compare_exchange_strong(never, now->soft);
  return CurrentDescriptorLimit();
}

std::optional<uint64_t> DescriptorLimitForChildren() {
  const uint64_t soft = SoftLimitBeforeRaise().load();
  if (soft == kNeverRaised) return std::nullopt;
  return soft;
}

}  // namespace corvalt::os
