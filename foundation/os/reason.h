// The system's text for an errno value ("No such file or directory"), as this library's errors
// give it. For the library's own sources.
#pragma once

#include <string>
#include <system_error>

namespace corvalt::os {

inline std::string Reason(int err) { return std::generic_category().message(err); }

}  // namespace corvalt::os
