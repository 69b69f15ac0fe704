#include "foundation/os/procinfo.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "foundation/os/file.h"
#include "foundation/os/process.h"

namespace corvalt::os {

std::optional<std::string> ProcessExecutable(int pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return std::nullopt;
  return target.string();
}

std::optional<std::chrono::system_clock::time_point> ProcessStartedAt(int pid) {
  if (pid <= 0) return std::nullopt;
  // The start time counts clock ticks since boot and the uptime seconds since boot, on the same
  // clock: their difference is the process's age, which the wall clock turns into a moment.
  const auto ticks = ProcessStartTime(pid);
  const auto uptime_text = ReadFile("/proc/uptime", 256);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !uptime_text || hz <= 0) return std::nullopt;
  double uptime = 0;
  try {
    uptime = std::stod(*uptime_text);
  } catch (...) {
    return std::nullopt;
  }
  const double age = uptime - static_cast<double>(*ticks) / static_cast<double>(hz);
  const auto now = std::chrono::system_clock::now();
  if (age <= 0) return now;
  return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::duration<double>(age));
}

}  // namespace corvalt::os
