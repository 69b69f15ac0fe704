// Files built into corvalt-client: "config.yml", the defaults of its deployment environment.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace corvalt::client::config {

using EmbeddedFiles = std::map<std::string, std::string_view>;

const EmbeddedFiles& BuiltinFiles();

}  // namespace corvalt::client::config
