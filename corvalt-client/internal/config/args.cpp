// args.yml: the keys given at earlier starts, kept for the next ones.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <ostream>
#include <system_error>

#include "corvalt-client/internal/config/config.h"
#include "corvalt-client/internal/config/protect.h"
#include "foundation/os/file.h"
#include "foundation/os/write_file.h"

namespace corvalt::client::config {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxArgsFileBytes = 1 << 20;

// The values stored protected; everything else is plain text.
bool IsSecretKey(std::string_view key) {
  return key == "CV_PROXY_PASSWORD" || key == "CV_IOS_SUPERVISION_P12_PASSWORD";
}

}  // namespace

Result<ArgsMap> LoadArgs(const std::string& path, std::ostream* warnings) {
  std::error_code ec;
  const fs::file_status entry = fs::symlink_status(path, ec);
  if (!fs::exists(entry)) return ArgsMap{};
  // A link whose file is gone: the file is missing, which reads as empty.
  if (fs::is_symlink(entry) && fs::status(path, ec).type() == fs::file_type::not_found) {
    if (warnings != nullptr) {
      *warnings << fmt::format("agent: {} links to a missing file; reading it as empty\n", path);
    }
    return ArgsMap{};
  }
  // A named pipe (or anything else that is no file) would hold the start for ever.
  auto text = os::ReadRegularFile(path, kMaxArgsFileBytes);
  if (!text) return Fail(text.error());
  ArgsMap out;
  try {
    const YAML::Node root = YAML::Load(*text);
    if (root.IsNull()) return out;
    if (!root.IsMap()) return Failf("parse {}: yaml: the file is not a mapping of keys", path);
    for (const auto& entry : root) {
      if (!entry.first.IsScalar()) return Failf("parse {}: yaml: a key is not a string", path);
      const std::string key = entry.first.Scalar();
      const YAML::Node& value = entry.second;
      if (value.IsNull()) {
        out[key] = "";
      } else if (value.IsScalar()) {
        out[key] = value.Scalar();
      } else {
        return Failf("parse {}: yaml: the value of {} is not a string", path, key);
      }
    }
  } catch (const YAML::Exception& e) {
    return Failf("parse {}: yaml: {}", path, e.what());
  }
  return out;
}

Status SaveArgs(const std::string& path, const ArgsMap& values) {
  auto merged = LoadArgs(path);
  if (!merged) return Fail(merged.error());
  std::erase_if(*merged, [](const auto& entry) { return IsNeverKept(entry.first); });
  for (const auto& [key, value] : values) {
    if (value.empty() || IsNeverKept(key)) continue;
    (*merged)[key] = value;
  }

  const fs::path file(path);
  const std::string dir = file.has_parent_path() ? file.parent_path().string() : ".";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Failf("create {}: {}", dir, ec.message());
    fs::permissions(dir, fs::perms(0700), fs::perm_options::replace, ec);
    if (ec) return Failf("chmod {}: {}", dir, ec.message());
  }

  // Passwords never reach the disk readable: a plain one (given now, or written by hand or an
  // older release) is protected before the text is built.
  for (auto& [key, value] : *merged) {
    if (!IsSecretKey(key) || value.empty() || IsProtected(value)) continue;
    auto sealed = Protect(value, key, dir);
    if (!sealed) return Fail(Error::Wrap(sealed.error(), "save " + key));
    value = std::move(*sealed);
  }

  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [key, value] : *merged) {  // std::map: sorted by key
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
  }
  out << YAML::EndMap;
  std::string text = out.c_str();
  text += '\n';
  return os::WriteFileAtomic(path, text, fs::perms(0600));
}

}  // namespace corvalt::client::config
