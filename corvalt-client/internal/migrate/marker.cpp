#include "corvalt-client/internal/migrate/marker.h"

#include <filesystem>
#include <system_error>

namespace corvalt::client::migrate {

namespace fs = std::filesystem;

namespace {

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

bool HasIdentity(const std::string& data_dir) {
  if (data_dir.empty()) return false;
  return Exists(fs::path(data_dir) / "config" / "agent.properties");
}

std::string MarkerPath(const std::string& data_dir) {
  fs::path dir(data_dir);
  // "a/b/" has an empty file name, and its parent would be "a/b" itself.
  if (!dir.has_filename()) dir = dir.parent_path();
  return (dir.parent_path() / kMarkerFile).string();
}

bool Migrated(const std::string& data_dir) {
  if (data_dir.empty()) return false;
  return Exists(MarkerPath(data_dir));
}

}  // namespace corvalt::client::migrate
