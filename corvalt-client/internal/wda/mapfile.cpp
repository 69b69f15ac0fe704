#include "corvalt-client/internal/wda/mapfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "foundation/json/json.h"
#include "foundation/os/file.h"

namespace corvalt::client::wda {

namespace fs = std::filesystem;

namespace {

// The maps hold a handful of devices; a file far beyond that is not ours.
constexpr size_t kMaxMapFile = 4 << 20;

}  // namespace

std::optional<nlohmann::json> LoadObject(const fs::path& path) {
  auto text = os::ReadFile(path, kMaxMapFile);
  if (!text || !json::Valid(*text)) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

Status WriteIndented(const fs::path& path, const std::string& json) {
  std::error_code ec;
  if (const fs::path dir = path.parent_path(); !dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Failf("mkdir {}: {}", dir.string(), ec.message());
  }
  auto text = json::Indent(json, "", "  ");
  if (!text) return Fail(text.error());
  const fs::path tmp = path.string() + ".tmp";
  auto f = os::CreateFreshFile(tmp, fs::perms::owner_read | fs::perms::owner_write);
  if (!f) return Fail(f.error());
  if (std::fwrite(text->data(), 1, text->size(), f->get()) != text->size() ||
      std::fflush(f->get()) != 0) {
    Error err = Error::New(fmt::format("write {}: {}", tmp.string(), std::strerror(errno)));
    f->reset();
    fs::remove(tmp, ec);
    return Fail(err);
  }
  f->reset();
  fs::rename(tmp, path, ec);
  if (ec) return Failf("rename {}: {}", tmp.string(), ec.message());
  return Ok();
}

}  // namespace corvalt::client::wda
