// Files built into the agent web server: "dashboard.html" and the folder "static".
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace corvalt::client::agentweb {

using EmbeddedFiles = std::map<std::string, std::string_view>;

const EmbeddedFiles& EmbeddedAssets();

}  // namespace corvalt::client::agentweb
