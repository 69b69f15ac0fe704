#include "corvalt-client/internal/identity/properties.h"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "foundation/base/strings.h"
#include "foundation/os/file.h"
#include "foundation/os/write_file.h"

namespace corvalt::client::identity {
namespace {

// The identity file holds a handful of keys; anything near this size is not ours.
constexpr size_t kMaxFileBytes = 4 << 20;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Splits the text into natural lines (ending in "\n", "\r" or "\r\n") and joins continued ones
// into logical lines, each with the number of its first natural line.
struct LogicalLine {
  int number;
  std::string text;
};

std::vector<LogicalLine> LogicalLines(std::string_view text) {
  std::vector<std::string_view> natural;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      natural.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) natural.push_back(text.substr(start));

  std::vector<LogicalLine> out;
  bool continuing = false;
  for (size_t n = 0; n < natural.size(); ++n) {
    std::string_view line = natural[n];
    size_t lead = 0;
    while (lead < line.size() && IsBlank(line[lead])) ++lead;
    line.remove_prefix(lead);
    if (!continuing) {
      // Blank and comment lines are skipped whole: a comment never continues.
      if (line.empty() || line[0] == '#' || line[0] == '!') continue;
      out.push_back({static_cast<int>(n) + 1, {}});
    }
    size_t slashes = 0;
    while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\') ++slashes;
    continuing = slashes % 2 == 1;
    if (continuing) line.remove_suffix(1);
    out.back().text.append(line);
  }
  return out;
}

// Removes the escapes of a key or value.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  uint32_t high = 0;  // a pending high surrogate of a \u pair, 0 when none
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = static_cast<unsigned char>(s[i]);
    bool escaped_unit = false;
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      switch (c) {
        case 't':
          cp = '\t';
          break;
        case 'n':
          cp = '\n';
          break;
        case 'r':
          cp = '\r';
          break;
        case 'f':
          cp = '\f';
          break;
        case 'u': {
          if (i + 4 >= s.size()) return Failf("malformed \\uxxxx encoding");
          cp = 0;
          for (int k = 1; k <= 4; ++k) {
            char h = s[i + k];
            int v = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
            if (v < 0) return Failf("malformed \\uxxxx encoding");
            cp = cp * 16 + static_cast<uint32_t>(v);
          }
          i += 4;
          escaped_unit = true;
          break;
        }
        default:
          cp = static_cast<unsigned char>(c);
      }
    } else if (s[i] == '\\') {
      continue;  // a lone backslash at the very end stands for nothing
    }
    if (escaped_unit && cp >= 0xD800 && cp <= 0xDBFF) {
      if (high != 0) AppendUTF8(out, 0xFFFD);
      high = cp;
      continue;
    }
    if (high != 0) {
      if (escaped_unit && cp >= 0xDC00 && cp <= 0xDFFF) {
        AppendUTF8(out, 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00));
        high = 0;
        continue;
      }
      AppendUTF8(out, 0xFFFD);
      high = 0;
    }
    if (escaped_unit) {
      AppendUTF8(out, (cp >= 0xDC00 && cp <= 0xDFFF) ? 0xFFFD : cp);
    } else {
      out.push_back(static_cast<char>(cp));
    }
  }
  if (high != 0) AppendUTF8(out, 0xFFFD);
  return out;
}

void Escape(std::string& out, std::string_view s, bool key) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    // A key must end at the separator, and must not read as a comment; a value must keep its
    // leading blank.
    if ((key && (c == ' ' || c == ':' || c == '=')) || (key && i == 0 && (c == '#' || c == '!')) ||
        (!key && i == 0 && c == ' ')) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
}

}  // namespace

Result<PropertyMap> ParseProperties(std::string_view text) {
  PropertyMap out;
  for (const auto& line : LogicalLines(text)) {
    const std::string& s = line.text;
    size_t i = 0;
    // The key ends at the first blank, "=" or ":" that no backslash escapes.
    while (i < s.size()) {
      char c = s[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '=' || c == ':' || IsBlank(c)) break;
      ++i;
    }
    size_t key_end = std::min(i, s.size());
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i < s.size() && (s[i] == '=' || s[i] == ':')) ++i;
    while (i < s.size() && IsBlank(s[i])) ++i;
    auto key = Unescape(std::string_view(s).substr(0, key_end));
    if (!key) return Failf("line {}: {}", line.number, key.error().Message());
    auto value = Unescape(std::string_view(s).substr(i));
    if (!value) return Failf("line {}: {}", line.number, value.error().Message());
    out[std::move(*key)] = std::move(*value);
  }
  return out;
}

std::string EncodeProperties(const PropertyMap& values) {
  std::string out;
  for (const auto& [key, value] : values) {  // std::map: ascending byte order
    Escape(out, key, true);
    out.push_back('=');
    Escape(out, value, false);
    out.push_back('\n');
  }
  return out;
}

Status Properties::Load() {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Failf("stat {}: {}", path_, ec.message());
  }
  if (!std::filesystem::exists(st)) return Ok();
  auto text = os::ReadFile(path_, kMaxFileBytes);
  if (!text) return Fail(text.error());
  auto parsed = ParseProperties(*text);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), "parse " + path_));
  std::unique_lock lock(mu_);
  for (auto& [k, v] : *parsed) values_[k] = std::move(v);
  return Ok();
}

Status Properties::Save() {
  std::lock_guard save(save_mu_);
  PropertyMap copy;
  {
    std::shared_lock lock(mu_);
    copy = values_;
  }
  return os::WriteFileAtomic(
      path_, EncodeProperties(copy),
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

Status Properties::Update(const PropertyMap& changes) {
  std::lock_guard save(save_mu_);
  PropertyMap copy;
  {
    std::shared_lock lock(mu_);
    copy = values_;
  }
  for (const auto& [k, v] : changes) copy[k] = v;
  auto st = os::WriteFileAtomic(
      path_, EncodeProperties(copy),
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (!st) return st;
  std::unique_lock lock(mu_);
  for (const auto& [k, v] : changes) values_[k] = v;
  return Ok();
}

std::string Properties::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

void Properties::Set(const std::string& key, std::string value) {
  std::unique_lock lock(mu_);
  values_[key] = std::move(value);
}

bool Properties::GetBool(const std::string& key) const { return ToLower(Get(key)) == "true"; }

void Properties::SetBool(const std::string& key, bool value) { Set(key, value ? "true" : "false"); }

}  // namespace corvalt::client::identity
