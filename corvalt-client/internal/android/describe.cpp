// The parsers of adb's output and the device record built from a device's properties.
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "corvalt-client/internal/android/android.h"
#include "foundation/base/strings.h"

namespace corvalt::client::android {

namespace {

// The lines of `out`, each with white space removed at both ends.
std::vector<std::string_view> TrimmedLines(std::string_view out) {
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = out.find('\n');
    lines.push_back(TrimSpace(out.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return lines;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<int64_t> Decimal(std::string_view s) {
  s = TrimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// One code point of UTF-8 at `i`, with its length; an invalid byte is -1 with length 1.
std::pair<int32_t, size_t> DecodeUTF8(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

void AppendUTF8(std::string& out, int32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The C library's Unicode character classes (every script), independent of the process's own
// locale. Letters and digits of scripts other than Latin count as alphanumeric there.
locale_t UnicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::vector<DeviceEntry> ParseDevices(std::string_view out) {
  std::vector<DeviceEntry> entries;
  for (auto line : TrimmedLines(out)) {
    if (line.empty() || StartsWith(line, "List of devices")) continue;
    auto f = Fields(line);
    if (f.size() < 2) continue;
    entries.push_back({std::string(f[0]), std::string(f[1])});
  }
  return entries;
}

std::string ParseVersionName(std::string_view out) {
  for (auto line : TrimmedLines(out)) {
    if (StartsWith(line, "versionName=")) {
      return std::string(TrimSpace(line.substr(std::string_view("versionName=").size())));
    }
  }
  return {};
}

Result<ScreenSize> ParseScreenSize(std::string_view out) {
  ScreenSize size;
  for (auto line : TrimmedLines(out)) {
    auto at = line.find("size:");
    if (at == std::string_view::npos) continue;
    auto rest = TrimSpace(line.substr(at + 5));
    auto x = rest.find('x');
    if (x == std::string_view::npos) continue;
    auto w = Decimal(rest.substr(0, x));
    auto h = Decimal(rest.substr(x + 1));
    if (w && h) size = {*w, *h};
  }
  if (size.Width != 0 && size.Height != 0) return size;
  return Failf("could not parse screen size from {}", Quote(out));
}

namespace {

struct CodeRange {
  int32_t lo;
  int32_t hi;
};

constexpr CodeRange kNameChars[] = {
#include "corvalt-client/internal/android/name_chars.inc"
};

// A letter of any script or a decimal digit. The C library's alphanumeric class takes more
// (combining vowel signs, letter-numbers such as Roman numerals), so the classes come from the
// Unicode table.
bool LetterOrDigit(int32_t cp) {
  const auto* it = std::upper_bound(std::begin(kNameChars), std::end(kNameChars), cp,
                                    [](int32_t v, const CodeRange& r) { return v < r.lo; });
  return it != std::begin(kNameChars) && cp <= std::prev(it)->hi;
}

}  // namespace

std::string CleanNamePart(std::string_view s) {
  std::string out;
  locale_t loc = UnicodeLocale();
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = DecodeUTF8(s, i);
    i += len;
    if (cp < 0) {
      out += '_';
    } else if (cp < 0x80) {
      char c = static_cast<char>(cp);
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        out += c;
      } else if (c >= 'A' && c <= 'Z') {
        out += static_cast<char>(c - 'A' + 'a');
      } else {
        out += '_';
      }
    } else if (LetterOrDigit(cp)) {
      AppendUTF8(out, loc != static_cast<locale_t>(0)
                          ? static_cast<int32_t>(towlower_l(static_cast<wint_t>(cp), loc))
                          : cp);
    } else {
      out += '_';
    }
  }
  return out;
}

std::string PhysicalName(std::string_view manufacturer, std::string_view model,
                         std::string_view udid) {
  std::string m = CleanNamePart(manufacturer);
  std::string p = CleanNamePart(model);
  std::string name;
  if (!m.empty() && !StartsWith(p, m)) name += m + "-";
  if (!p.empty()) name += p + "-";
  name += udid;
  return name;
}

std::string BrowserSummary(const std::vector<devices::Browser>& list) {
  if (list.empty()) return "none";
  std::string out;
  for (const auto& b : list) {
    if (!out.empty()) out += ',';
    out += b.Name + "=" + b.Version;
  }
  return out;
}

devices::Device Describe(const Context& ctx, const Bridge& bridge, const std::string& udid,
                         const DeviceState& state) {
  devices::Device d;
  d.UniqueID = udid;
  d.OSName = "ANDROID";
  d.IsOnline = state == kStateDevice;
  if (!d.IsOnline) {
    d.Error = state;
    return d;
  }
  auto prop = [&](const char* name) {
    auto v = bridge.GetProp(ctx, udid, name);
    return v ? *v : std::string();
  };
  d.OSVersion = prop("ro.build.version.release");
  d.APILevel = prop("ro.build.version.sdk");
  d.ProductModel = prop("ro.product.model");
  d.ABI = prop("ro.product.cpu.abi");
  d.IsEmulator = StartsWith(udid, "emulator-");
  d.BrowserList = bridge.Browsers(ctx, udid);
  if (auto size = bridge.ScreenSizeOf(ctx, udid)) {
    d.ScreenWidth = size->Width;
    d.ScreenHeight = size->Height;
  }
  std::string manufacturer = prop("ro.product.manufacturer");
  if (d.IsEmulator) {
    std::string avd = prop("ro.boot.qemu.avd_name");
    if (avd.empty()) avd = prop("ro.kernel.qemu.avd_name");
    d.Name = avd.empty() ? udid : avd + " [" + udid + "]";
  } else {
    d.Name = PhysicalName(manufacturer, d.ProductModel, udid);
  }
  d.IsInitialised = true;
  return d;
}

}  // namespace corvalt::client::android
