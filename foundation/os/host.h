// Facts about the machine the program runs on.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/base/error.h"

namespace corvalt::os {

// The machine's host name as the system reports it.
Result<std::string> Hostname();

// The id of this process.
int64_t CurrentProcessId();

// True when the process runs with the system administrator's rights (root).
bool IsPrivileged();

// Sets a variable of this process's environment, inherited by every child started later. Only
// while no other thread reads the environment (the entry of a program, before its tasks start).
Status SetEnv(const std::string& name, const std::string& value);

}  // namespace corvalt::os
