#include "corvalt-client/internal/payload/payload.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include "foundation/base/strings.h"
#include "foundation/os/file.h"

namespace corvalt::client::payload {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBlockKey = "shared_resources";

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// One member of an object being rewritten: the key as decoded and the value's JSON text.
struct Member {
  std::string key;
  std::string_view view;  // a view into the payload, unless the value was replaced
  std::optional<std::string> owned;
  std::string_view Text() const { return owned ? std::string_view(*owned) : view; }
};

// Sets string members in an object's members, replacing earlier values of the same key.
void SetStrings(std::vector<Member>& members,
                const std::vector<std::pair<std::string, std::string>>& edits) {
  for (const auto& [key, value] : edits) {
    std::string text;
    json::AppendString(text, value);
    // A lambda capturing a structured binding is C++20 that clang before 16 does not take.
    const std::string& wanted = key;
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const Member& m) { return m.key == wanted; });
    if (it == members.end()) it = members.insert(members.end(), Member{key, {}, {}});
    it->owned = std::move(text);
  }
}

std::vector<Member> FromViews(const std::vector<json::RawMemberView>& views) {
  std::vector<Member> out;
  out.reserve(views.size() + 1);
  for (const auto& v : views) out.push_back(Member{v.key, v.value, {}});
  return out;
}

// Writes the members as an object with the keys in ascending byte order, values compacted.
void WriteSorted(json::Writer& w, std::vector<Member>& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  w.BeginObject();
  for (const auto& m : members) w.Key(m.key).Raw(m.Text());
  w.EndObject();
}

// The object member `name` rebuilt with the edits: its own members when it is an object, none
// otherwise (a string, an array, null).
Result<std::string> EditedObject(const std::vector<Member>& outer, std::string_view name,
                                 const std::vector<std::pair<std::string, std::string>>& edits) {
  std::vector<Member> inner;
  auto it =
      std::find_if(outer.begin(), outer.end(), [&](const Member& m) { return m.key == name; });
  if (it != outer.end() && !it->Text().empty()) {
    if (auto views = json::SplitObjectViews(it->Text())) inner = FromViews(*views);
  }
  SetStrings(inner, edits);
  json::Writer w;
  WriteSorted(w, inner);
  return w.Finish();
}

bool IsNull(std::string_view raw) { return TrimSpace(raw) == "null"; }

}  // namespace

void SharedResources::WriteJson(json::Writer& w) const {
  w.BeginObject();
  if (!AppiumURL.empty()) w.Member("appium_url", AppiumURL);
  if (ADB) {
    w.Key("adb").BeginObject().Member("host", ADB->Host).Member("port", ADB->Port).EndObject();
  }
  if (!DeviceUDID.empty()) w.Member("device_udid", DeviceUDID);
  if (IOS) {
    w.Key("ios").BeginObject();
    if (IOS->WdaPort != 0) w.Member("wda_port", IOS->WdaPort);
    if (IOS->MjpegPort != 0) w.Member("mjpeg_port", IOS->MjpegPort);
    if (!IOS->TunneldURL.empty()) w.Member("tunneld_url", IOS->TunneldURL);
    if (!IOS->SupervisionP12Path.empty()) {
      w.Member("supervision_p12_path", IOS->SupervisionP12Path);
    }
    if (!IOS->SupervisionP12Password.empty()) {
      w.Member("supervision_p12_password", IOS->SupervisionP12Password);
    }
    w.EndObject();
  }
  if (Browser) {
    w.Key("browser")
        .BeginObject()
        .Member("name", Browser->Name)
        .Member("binary", Browser->Binary)
        .Member("version", Browser->Version)
        .EndObject();
  }
  if (Windows) {
    w.Key("windows").BeginObject();
    if (!Windows->WinAppDriverURL.empty()) w.Member("winappdriver_url", Windows->WinAppDriverURL);
    if (Windows->Tarnwick) {
      w.Key("tarnwick")
          .BeginObject()
          .Member("host", Windows->Tarnwick->Host)
          .Member("port", Windows->Tarnwick->Port)
          .EndObject();
    }
    w.EndObject();
  }
  if (!AssetProxyURL.empty()) w.Member("asset_proxy_url", AssetProxyURL);
  if (!APISidecarURL.empty()) w.Member("api_sidecar_url", APISidecarURL);
  if (!NuvoURL.empty()) w.Member("nuvo_url", NuvoURL);
  w.EndObject();
}

std::string SharedResources::Json() const {
  json::Writer w;
  WriteJson(w);
  return w.Finish().value_or("{}");
}

SharedResources Build(const std::string& udid, const Sources& src) {
  SharedResources b;
  b.AppiumURL = src.AppiumURL;
  b.DeviceUDID = udid;
  b.AssetProxyURL = src.AssetProxyURL;
  b.APISidecarURL = src.APISidecarURL;
  b.NuvoURL = src.NuvoURL;
  if (!src.AppiumURL.empty()) b.ADB = ADBEndpoint{};
  if (!udid.empty() && src.Registry) {
    if (auto d = src.Registry->Get(udid); d && d->OSName == "IOS") {
      b.IOS = IOSEndpoints{.WdaPort = WdaPort(src.WdaURL),
                           .MjpegPort = src.MjpegPort,
                           .SupervisionP12Path = src.IOSSupervisionP12Path,
                           .SupervisionP12Password = src.IOSSupervisionP12Password};
    }
  }
  if (!src.WinAppDriverURL.empty() || src.TarnwickPort != 0) {
    b.Windows = WindowsEndpoints{.WinAppDriverURL = src.WinAppDriverURL};
    if (src.TarnwickPort != 0) b.Windows->Tarnwick = HostPort{src.TarnwickHost, src.TarnwickPort};
  }
  return b;
}

int64_t WdaPort(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || !ValidScheme(url.substr(0, sep))) return 0;
  std::string_view host = url.substr(sep + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return 0;
  if (!host.empty() && host[0] == '[' && host.find(']') > colon)
    return 0;  // inside an IPv6 address
  std::string_view port = host.substr(colon + 1);
  if (port.empty() || port.size() > 18 || !AllDigits(port)) return 0;
  int64_t n = 0;
  for (char c : port) n = n * 10 + (c - '0');
  return n;
}

Split SplitPayload(std::string_view raw) {
  Split split{raw, std::nullopt};
  if (raw.empty() || IsNull(raw)) return split;
  if (auto views = json::SplitObjectViews(raw)) split.Members = std::move(*views);
  return split;
}

std::string Apply(std::string_view raw, const Edits& edits) {
  return Apply(SplitPayload(raw), edits);
}

std::string Apply(const Split& payload, const Edits& edits) {
  std::string_view raw = payload.Raw;
  if (!payload.Members) return std::string(raw);
  std::vector<Member> members = FromViews(*payload.Members);
  auto replace = [&](std::string_view key, std::string text) {
    auto it =
        std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.key == key; });
    if (it == members.end()) it = members.insert(members.end(), Member{std::string(key), {}, {}});
    it->owned = std::move(text);
  };
  // The inner objects are built before any member's text moves, since they read the originals.
  std::optional<std::string> web, env;
  if (!edits.WebDriverSettings.empty()) {
    auto r = EditedObject(members, "webDriverSettings", edits.WebDriverSettings);
    if (!r) return std::string(raw);
    web = std::move(*r);
  }
  if (!edits.EnvSettings.empty()) {
    auto r = EditedObject(members, "envSettings", edits.EnvSettings);
    if (!r) return std::string(raw);
    env = std::move(*r);
  }
  if (web) replace("webDriverSettings", std::move(*web));
  if (env) replace("envSettings", std::move(*env));
  if (edits.Block != nullptr) replace(kBlockKey, edits.Block->Json());
  json::Writer w;
  WriteSorted(w, members);
  auto out = w.Finish();
  if (!out) return std::string(raw);
  return std::move(*out);
}

std::string InjectSharedResources(std::string_view raw, const SharedResources& block) {
  return Apply(raw, Edits{.Block = &block});
}

Status WriteRaw(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    auto f = os::CreateFreshFile(tmp, fs::perms::owner_read | fs::perms::owner_write);
    if (!f) return Fail(f.error());
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f->get()) != data.size()) {
      return Failf("write {}: {}", tmp.string(), std::strerror(errno));
    }
    if (std::fflush(f->get()) != 0)
      return Failf("write {}: {}", tmp.string(), std::strerror(errno));
    std::FILE* raw_file = f->release();
    if (std::fclose(raw_file) != 0) {
      return Failf("close {}: {}", tmp.string(), std::strerror(errno));
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return Failf("rename {} {}: {}", tmp.string(), path.string(), ec.message());
  return Ok();
}

}  // namespace corvalt::client::payload
