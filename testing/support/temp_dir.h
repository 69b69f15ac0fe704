// Temporary folders for tests, each removed with all it holds when the test ends, passed or
// failed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvalt::testing {

// A fresh folder under the system's temporary folder ($TMPDIR, else /tmp), named
// "<prefix>-<pid>-<random>" so that runs side by side never share one. It is removed with its
// contents when the object goes away; a folder a whole suite shares can live in a function-local
// static, which goes away when the test program ends. To look at what a run left, set
// CORVALT_KEEP_TEMP=1: the folders are then kept and named on the error stream.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "corvalt-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empties the folder and keeps it, under the same name (a fixture set up again in a loop).
  void Clear() const;

  const std::string& path() const { return path_.native(); }
  std::string string() const { return path_.string(); }
  const char* c_str() const { return path_.c_str(); }
  std::string Join(const std::string& name) const { return path() + "/" + name; }
  // The folder stands where a filesystem path is asked for, and `dir / "name"` names a file in it.
  // NOLINTNEXTLINE(google-explicit-constructor)
  operator const std::filesystem::path&() const { return path_; }
  const std::filesystem::path& fs_path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  void Remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace corvalt::testing
