// What the system tells about a running process that is not necessarily our child: the program
// file it runs and when it started. Used to make sure that a process named in a pid file is
// still the program that wrote it there before it is ended.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace corvalt::os {

// The path of the program file the process runs, or nullopt when it cannot be read (the process
// is gone, or belongs to someone we may not inspect). A program file that was removed or
// replaced since the start reads "<path> (deleted)".
std::optional<std::string> ProcessExecutable(int pid);

// When the process started, on the system clock (to about a hundredth of a second), or nullopt
// when it is gone.
std::optional<std::chrono::system_clock::time_point> ProcessStartedAt(int pid);

}  // namespace corvalt::os
