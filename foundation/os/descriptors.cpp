#include "foundation/os/descriptors.h"

#include <sys/resource.h>

#include <cerrno>

#include "foundation/os/reason.h"

namespace corvalt::os {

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
  return CurrentDescriptorLimit();
}

}  // namespace corvalt::os
