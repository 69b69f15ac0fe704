// The two folders of the one-time move of a legacy data directory.
#include <cstdlib>
#include <string_view>

#include "corvalt-client/internal/config/config.h"

namespace corvalt::client::config {

namespace {

std::string EnvValue(const LoadOptions& options, const std::string& name) {
  if (options.getenv) return options.getenv(name).value_or("");
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
}

bool NamesOption(std::string_view arg, std::string_view key) {
  if (arg.size() < 2 || arg.substr(0, 2) != "--") return false;
  arg.remove_prefix(2);
  if (arg.substr(0, key.size()) != key) return false;
  arg.remove_prefix(key.size());
  return arg.empty() || arg.front() == '=';
}

// A data directory the user chose, by environment or option, is never moved or pinned: even an
// empty "--CV_DATA_DIR=" counts, since the user named the key.
bool PinnedDataDir(const std::vector<std::string>& args, const LoadOptions& options) {
  for (const char* key : {"CV_DATA_DIR", "CV_HOME"}) {
    if (!EnvValue(options, key).empty()) return true;
    for (const auto& a : args) {
      if (NamesOption(a, key)) return true;
    }
  }
  return false;
}

}  // namespace

MigrationTarget MigrationPaths(const std::vector<std::string>& args, const LoadOptions& options) {
  if (PinnedDataDir(args, options)) return {};
  auto legacy = LegacyDataDir(options);
  auto target = DefaultDataDir(options);
  if (!legacy || !target || *legacy == *target) return {};
  return {*legacy, *target, true};
}

}  // namespace corvalt::client::config
