#include "corvalt-client/internal/wda/marks.h"

#include "corvalt-client/internal/wda/mapfile.h"
#include "foundation/json/json.h"

namespace corvalt::client::wda {

namespace fs = std::filesystem;

WdaMarks::WdaMarks(const fs::path& data_dir) : path_(data_dir / kMarksFile) {
  auto j = LoadObject(path_);
  if (!j) return;
  for (const auto& [udid, v] : j->items()) {
    if (v.is_string()) by_udid_[udid] = v.get<std::string>();
  }
}

std::optional<std::string> WdaMarks::Recorded(const std::string& udid) const {
  std::lock_guard lock(mu_);
  auto it = by_udid_.find(udid);
  if (it == by_udid_.end()) return std::nullopt;
  return it->second;
}

bool WdaMarks::Matches(const std::string& udid, std::string_view validator) const {
  if (validator.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = by_udid_.find(udid);
  return it != by_udid_.end() && it->second == validator;
}

Status WdaMarks::Record(const std::string& udid, const std::string& validator) {
  std::lock_guard lock(mu_);
  by_udid_[udid] = validator;
  return SaveLocked();
}

Status WdaMarks::Forget(const std::string& udid) {
  std::lock_guard lock(mu_);
  if (by_udid_.erase(udid) == 0) return Ok();
  return SaveLocked();
}

Status WdaMarks::SaveLocked() {
  json::Writer w;
  w.SortedObject(by_udid_, [](json::Writer& jw, const std::string& v) { jw.String(v); });
  auto text = w.Finish();
  if (!text) return Fail(text.error());
  return WriteIndented(path_, *text);
}

}  // namespace corvalt::client::wda
