// Which WebDriverAgent build each device got last, by the validator (ETag, else Last-Modified)
// of the IPA download it was installed from, kept in "ios-wda-installs.json" in the data
// directory. The validators are kept as received: an ETag keeps its quotation marks.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/error.h"

namespace corvalt::client::wda {

inline constexpr std::string_view kMarksFile = "ios-wda-installs.json";

class WdaMarks {
 public:
  // Loads the marks at once; a missing, unreadable or invalid file counts as empty.
  explicit WdaMarks(const std::filesystem::path& data_dir);

  // The device's validator (possibly empty), or nothing when the device has no mark.
  std::optional<std::string> Recorded(const std::string& udid) const;
  // True only for a non-empty validator equal byte for byte to the device's mark.
  bool Matches(const std::string& udid, std::string_view validator) const;
  // Sets the device's mark and rewrites the file.
  Status Record(const std::string& udid, const std::string& validator);
  // Removes the device's mark and rewrites the file; nothing (no write) when it has none.
  Status Forget(const std::string& udid);

  const std::filesystem::path& Path() const { return path_; }

 private:
  Status SaveLocked();

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> by_udid_;
};

}  // namespace corvalt::client::wda
