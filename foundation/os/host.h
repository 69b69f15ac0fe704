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

}  // namespace corvalt::os
