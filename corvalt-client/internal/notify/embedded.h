// Files built into the notifications: "logo.png", the icon of every desktop notification.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace corvalt::client::notify {

using EmbeddedFiles = std::map<std::string, std::string_view>;

const EmbeddedFiles& BuiltinFiles();

}  // namespace corvalt::client::notify
