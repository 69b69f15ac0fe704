// agent.properties: a Java-style properties file, and the in-memory map it is the saved copy of.
// The map is the truth every reader asks; the file is rewritten whole on every save.
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "foundation/base/error.h"

namespace corvalt::client::identity {

using PropertyMap = std::map<std::string, std::string>;

// Reads properties text: comment lines ("#", "!"), "=", ":" or blanks between key and value,
// backslash escapes (\t \n \r \f \uXXXX, any other character as itself) and lines continued by
// an odd number of trailing backslashes. References to other properties are never expanded. The
// last of repeated keys wins. Errors name the line: "line 3: malformed \uXXXX encoding".
Result<PropertyMap> ParseProperties(std::string_view text);

// One "key=value\n" line per key in ascending byte order, no header. Tab, line feed, carriage
// return, form feed and backslash are escaped in keys and values; in keys also blanks, ":" and
// "=", and a leading "#" or "!"; a value's leading blank is escaped. Parsing the result gives
// back the same map.
std::string EncodeProperties(const PropertyMap& values);

class Properties {
 public:
  explicit Properties(std::string path) : path_(std::move(path)) {}
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;

  // Merges the file's keys into the map: the file's values win, keys only in memory stay. A
  // missing file is no error.
  Status Load();
  // Writes the whole map to "<path>.tmp" (0600) and renames it over the file. Saves run one at a
  // time, each writing the map as it stands when it starts, so two tasks saving at once never
  // interleave on the temporary file.
  Status Save();
  // Writes the map with `changes` applied and, only when that file is in place, applies them to
  // the map: a failed save leaves memory as it was, so readers never see a state the next start
  // will not find.
  Status Update(const PropertyMap& changes);

  // "" when absent.
  std::string Get(const std::string& key) const;
  void Set(const std::string& key, std::string value);
  // True when the value is "true" in any letter case.
  bool GetBool(const std::string& key) const;
  void SetBool(const std::string& key, bool value);

  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
  mutable std::shared_mutex mu_;
  PropertyMap values_;
  std::mutex save_mu_;  // held only by Save, around the copy and the file write
};

}  // namespace corvalt::client::identity
