#include "testing/support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace corvalt::testing {

TempDir::TempDir(std::string_view prefix) {
  // The programs refuse a data folder that group or others can write, and tests make theirs in
  // here: whatever umask the test runs under (002 on some hosts), the folders and files made in
  // it are not group- or world-writable.
  const mode_t mask = ::umask(022);
  ::umask(mask | 022);
  const auto base = std::filesystem::temp_directory_path();
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / fmt::format("{}-{}-{:08x}", prefix, ::getpid(), rd());
    // Writable by us alone; readable by others, as a test that runs a peer as another user
    // needs.
    if (::mkdir(candidate.c_str(), 0755) == 0) {
      path_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST) break;
  }
  throw std::runtime_error("cannot create a temporary folder under " + base.string());
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  const char* keep = std::getenv("CORVALT_KEEP_TEMP");
  if (keep != nullptr && *keep != '\0' && std::string_view(keep) != "0") {
    std::fprintf(stderr, "kept %s\n", path_.c_str());
    return;
  }
  Remove();
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDir::Clear() const {
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    std::filesystem::remove_all(entry.path());
  }
}

void TempDir::Remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace corvalt::testing
