#include "foundation/os/host.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace corvalt::os {

Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) {
    return Failf("hostname: {}", std::strerror(errno));
  }
  return std::string(buf);
}

int64_t CurrentProcessId() { return static_cast<int64_t>(getpid()); }

bool IsPrivileged() { return geteuid() == 0; }

Status SetEnv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return Failf("setenv {}: {}", name, std::strerror(errno));
  }
  return Ok();
}

}  // namespace corvalt::os
